// The engine's questions, the progress window and the report views without
// a screen: keys go into the toolkit's input queue, which the windows' loops
// take like real input; a window's last picture stays on the canvas after it
// closes and is saved as an artefact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/HandleTable.h"
#include "engine/model/VObject.h"
#include "gui/GuiEnv.h"
#include "gui/ProgressWindow.h"
#include "gui/Questions.h"
#include "gui/regional/CodePage.h"
#include "gui/ReportViews.h"
#include "gui/tests/HeadlessRig.h"
#include "platform/masking/AllegroApi.h"
#include "tests/fixtures/Fixtures.h"
#include "vossel/vossel.h"


namespace {
using MAS::Input::PushKey;

struct Key {
  int scan, ch, shifts;
};
const Key kEnter{KEY_ENTER, 13, 0}, kEsc{KEY_ESC, 27, 0}, kTab{KEY_TAB, '\t', 0};

// A caller record handed to the handler as the engine hands it: a
// registered buffer whose handle is the additional code.
struct Buffer {
  explicit Buffer(std::size_t n) : bytes(n, 0) {
    rb = ZRecordBuffer{bytes.data(), static_cast<std::uint32_t>(n)};
    handle = RegisterBuffer(&rb);
  }
  ~Buffer() { UnregisterBuffer(handle); }
  int Code() const { return static_cast<int>(handle); }
  std::vector<std::uint8_t> bytes;
  ZRecordBuffer rb;
  ZHandle handle;
};

class ShotScreen;
void ProgressWindowChecks(ShotScreen& screen);

// The test body's screen, which also answers the progress window and takes
// pictures of message windows.
class ShotScreen : public guitest::BodyScreen {
 public:
  // Presses Close once the progress window waits for it.
  bool pressClose = false;
  // A picture of the next message window: the first idle step of its loop
  // queues the keys that end it and the second (after it was drawn) saves
  // the canvas.
  std::vector<std::pair<int, int>> keysAfterShot;
  const char* shot = nullptr;
  int shotStep = 0;
  bool armed = false;
  void MsgIdle() override {
    Dialog::MsgIdle();
    if (pressClose && ProgressWindow && ProgressWindow->finished) {
      pressClose = false;
      PushKey(KEY_ENTER, 13);
    }
    if (!armed) return;
    if (++shotStep == 1) {
      for (auto [scan, ch] : keysAfterShot) PushKey(scan, ch);
    } else if (shotStep == 2) {
      if (shot) guitest::SaveCanvas(shot, MAS::Canvas());
      shot = nullptr;
      armed = false;
    }
  }
  // The keys for the next message window that comes up while this screen runs.
  void KeysForNextWindow(std::vector<std::pair<int, int>> keys, const char* picture = nullptr) {
    keysAfterShot = std::move(keys);
    shot = picture;
    shotStep = 0;
    armed = true;
  }
};

class Questions : public guitest::HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    screen = std::make_unique<ShotScreen>();
    screen->Shape(0, 0, 640, 480);
    screen->SetBackground(MAS::Color(236, 233, 216));
    SetMainDialog(screen.get());
  }
  void TearDown() override {
    SetMainDialog(nullptr);
    EXPECT_EQ(MAS::Input::Pending(), 0u) << "keys left over: a window ended early";
  }
  static void Push(const std::vector<Key>& keys) {
    for (const Key& k : keys) PushKey(k.scan, k.ch, k.shifts);
  }
  void Run(std::function<void()> body) { screen->Run(std::move(body)); }
  std::unique_ptr<ShotScreen> screen;
};

TEST_F(Questions, EveryQuestionShowsItsWindowAndGivesTheTabledAnswer) {
  Buffer password(16), placement(40), fragText(64), longText(64), range(8), volume(16), disc(2048), noLabel(2048),
      mapRecord(4116), mapPath(64), archivePath(64), check(sizeof(ZYNK::CHKDSK_INFO)), report(sizeof(FsReport)),
      fileText(64), codePage(18);
  zbits::PutLE32(placement.bytes.data(), 7);
  zbits::PutLE16(placement.bytes.data() + 4, 1);
  placement.bytes[6] = 1;
  std::strcpy(reinterpret_cast<char*>(placement.bytes.data() + 7), "DOCS");
  std::memset(fragText.bytes.data(), 'a', 62);
  std::memset(longText.bytes.data(), 'a', 63);
  zbits::PutLE32(range.bytes.data(), 100);
  zbits::PutLE32(range.bytes.data() + 4, 200);
  zbits::PutLE32(volume.bytes.data(), 81);
  volume.bytes[8] = 'C';
  std::strcpy(reinterpret_cast<char*>(disc.bytes.data() + 20), "host:backup:3");
  std::strcpy(reinterpret_cast<char*>(mapPath.bytes.data()), "/mnt/disk/backup.zqa");
  std::strcpy(reinterpret_cast<char*>(archivePath.bytes.data()), "/mnt/disk/backup.zqa");
  zbits::PutLE32(mapRecord.bytes.data(), archivePath.handle);
  zbits::PutLE32(mapRecord.bytes.data() + 4, mapPath.handle);
  std::strcpy(reinterpret_cast<char*>(fileText.bytes.data()), "C:\\images\\disk.zqa");
  zbits::PutLE16(codePage.bytes.data(), 437);
  codePage.bytes[5] = 1;
  auto* chk = reinterpret_cast<ZYNK::CHKDSK_INFO*>(check.bytes.data());
  chk->status = 3;
  chk->fsType = 0x40;

  struct Case {
    const char* what;
    int question;
    int code;
    std::vector<Key> keys;
    int answer;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"lilo note not pending", 0, 0, {}, 0, nullptr},
      {"lilo note set", 36, 0, {}, 0, [] { EXPECT_TRUE(LiloNotePending); }},
      {"lilo note shown once", 0, 0, {kEnter}, 0, [] { EXPECT_FALSE(LiloNotePending); }},
      {"confirmed by the engine", 1, 0, {}, 1, nullptr},
      {"i/o fault: abort", 2, 1, {kEnter}, 0, nullptr},
      {"i/o fault: retry", 2, 1, {kTab, kEnter}, 1, nullptr},
      {"i/o fault: ignore", 2, 1, {kTab, kTab, kEnter}, 2, nullptr},
      {"i/o fault: fail", 2, 1, {kTab, kTab, kTab, kEnter}, 3, nullptr},
      {"break: yes", 3, 0, {kEnter}, 1, nullptr},
      {"break: no", 3, 0, {kEsc}, 0, nullptr},
      {"break a partition: yes twice", 3, 2, {kEnter, kEnter}, 1, nullptr},
      {"break a partition: no to the second", 3, 2, {kEnter, kEsc}, 0, nullptr},
      {"break images", 3, 1, {kEnter}, 1, nullptr},
      {"unconditional stop", 3, 4, {}, 1, nullptr},
      {"target not empty", 5, 0, {kEnter}, 1, nullptr},
      {"bad target sectors", 6, 1, {kEsc}, 0, nullptr},
      {"fat16 too large", 7, 0, {kEnter}, 1, nullptr},
      {"next disk", 8, 0, {kEnter}, 1, nullptr},
      {"next disk with a file", 8, fileText.Code(), {kEsc}, 0, nullptr},
      {"engine error", 22, 65570, {kEnter}, 0, nullptr},
      {"password entered", 32, password.Code(), {{KEY_S, 's', 0}, {KEY_E, 'e', 0}, kTab, kEnter}, 1,
       [&] { EXPECT_STREQ(reinterpret_cast<char*>(password.bytes.data()), "se"); }},
      {"password cancelled", 32, password.Code(), {kEsc}, 0, nullptr},
      {"code page named by the record", 37, codePage.Code(), {}, 1,
       [&] {
         const CCodePage* cp = CodePageOfHandle(zbits::GetLE32(codePage.bytes.data() + 6));
         ASSERT_NE(cp, nullptr);
         EXPECT_EQ(EncodeChar(cp, 0x2592), 0xB1u) << "the code page of CP 437";
       }},
      {"mft fragments asked", 49, 0x0302, {kEnter}, 1, nullptr},
      {"mft fragments: fewer now than possible", 49, 0x0203, {}, 0, nullptr},
      {"mft fragments: one now", 49, 0x0102, {}, 0, nullptr},
      {"bad blocks on target", 51, 4, {kEnter}, 1, nullptr},
      {"placement", 52, placement.Code(), {kEsc}, 0, nullptr},
      {"fragmentation report closed", 53, report.Code(), {kEsc}, 0, nullptr},
      {"not fragmented", 54, 0, {kEnter}, 1, nullptr},
      {"62-byte text takes a 0", 55, fragText.Code(), {}, 1,
       [&] { EXPECT_EQ(std::strlen(reinterpret_cast<char*>(fragText.bytes.data())), 63u); }},
      {"63-byte text left", 55, longText.Code(), {}, 0, nullptr},
      {"no text", 55, 0, {}, 0, nullptr},
      {"security descriptors", 56, 3, {kEnter}, 1, nullptr},
      {"object ids", 57, 3, {kEsc}, 0, nullptr},
      {"saving the next volume", 256, 0, {}, 0, nullptr},
      {"opening the next volume", 257, 0, {}, 0, nullptr},
      {"medium not writable", 258, 1, {kEnter}, 1, nullptr},
      {"erase quickly", 258, 2, {kEnter}, 1, nullptr},
      {"erase cancelled", 258, 2, {{KEY_C, 'c', KB_ALT_FLAG}}, 0, nullptr},
      {"other medium code", 258, 3, {}, 0, nullptr},
      {"integrity: ignore", 259, range.Code(), {kEnter}, 0, nullptr},
      {"integrity: break", 259, range.Code(), {kTab, kTab, kEnter}, 2, nullptr},
      {"integrity: ignore all", 259, range.Code(), {kTab, kEnter}, 1, nullptr},
      {"264", 264, 0, {}, 0, nullptr},
      {"archive fails to load", 265, fileText.Code(), {kEnter}, 1, nullptr},
      {"kxw not loaded", 266, 0, {kEnter}, 0, nullptr},
      {"map file: cancelled", 267, mapRecord.Code(), {kEsc}, 0,
       [&] { EXPECT_EQ(zbits::GetLE32(mapRecord.bytes.data() + 12), 1u); }},
      {"map file: skip", 267, mapRecord.Code(), {{KEY_O, 'o', KB_ALT_FLAG}}, 0,
       [&] {
         EXPECT_EQ(zbits::GetLE32(mapRecord.bytes.data() + 12), 0u);
         EXPECT_EQ(zbits::GetLE32(mapRecord.bytes.data() + 16), 2u);
       }},
      {"archive info missing", 268, 0, {kEnter}, 0, nullptr},
      {"disc: retry", 269, disc.Code(), {kEnter}, 1, nullptr},
      {"disc: select", 269, disc.Code(), {kTab, kTab, kEnter}, 0, nullptr},
      {"disc: cancel", 269, disc.Code(), {kTab, kEnter}, -1, nullptr},
      {"disc without a label", 269, noLabel.Code(), {}, 0, nullptr},
      {"new disc to burn", 270, 2, {kEnter}, 1, nullptr},
      {"volume in use: retry", 271, volume.Code(), {kTab, kEnter}, 1, nullptr},
      {"volume in use: cancel", 271, volume.Code(), {kEnter}, 2, nullptr},
      {"described box, safe default", 273, static_cast<int>(0xD800003F), {kEnter}, 0, nullptr},
      {"described box, yes", 273, static_cast<int>(0xD000003F), {kEnter}, 1, nullptr},
      {"described box, ok alone", 273, static_cast<int>(0x8000003F), {kEnter}, 1, nullptr},
      {"276", 276, 0, {}, 0, nullptr},
      {"check report", 277, check.Code(), {kTab, kEnter}, 0, nullptr},
      {"check status alone", 277, 0, {kEsc}, 0, nullptr},
      {"target disk not found", 279, 0, {kEnter}, 1, nullptr},
      {"partitioning differs", 280, 0, {kEsc}, 0, nullptr},
      {"unknown", 300, 5, {kEnter}, 0, nullptr},
  };
  for (const Case& c : cases) {
    MAS::Input::Clear();
    MAS::Input::ResetStarved();
    Push(c.keys);
    EXPECT_EQ(CritAnsHandler(c.question, c.code), c.answer) << c.what;
    EXPECT_EQ(MAS::Input::Pending(), 0u) << c.what << ": keys left, a window ended early or never came";
    EXPECT_EQ(MAS::Input::Starved(), 0) << c.what << ": a window waited for more keys than given";
    if (c.check) c.check();
  }
  // Every question code the handler knows has its case above (the restart
  // question below), and an unknown code is answered without a window.
  const std::set<int> listed = {0,   1,   2,   3,   4,   5,   6,   7,   8,   22,  32,  36,  37,
                                49,  51,  52,  53,  54,  55,  56,  57,  256, 257, 258, 259, 264,
                                265, 266, 267, 268, 269, 270, 271, 273, 276, 277, 279, 280};
  std::set<int> walked = {4};
  for (const Case& c : cases)
    if (c.question != 300) walked.insert(c.question);
  EXPECT_EQ(walked, listed);
  // The restart question opens the progress window when accepted.
  PushKey(KEY_ENTER, 13);
  EXPECT_EQ(CritAnsHandler(4, 0), 1);
  EXPECT_TRUE(RestartAnswered);
  ASSERT_NE(ProgressWindow, nullptr);
  EXPECT_TRUE(ProgressWindow->closeWhenDone->Hidden());
  EXPECT_FALSE(CloseProgressWindow(true, false));
  EXPECT_EQ(ProgressWindow, nullptr);
}

TEST_F(Questions, QuestionWindowOverTheMainScreen) {
  Buffer range(8);
  zbits::PutLE32(range.bytes.data(), 0x100);
  zbits::PutLE32(range.bytes.data() + 4, 0x200);
  Run([&] {
    screen->KeysForNextWindow({{KEY_TAB, '\t'}, {KEY_ENTER, 13}}, "question-integrity");
    EXPECT_EQ(CritAnsHandler(259, range.Code()), 1);  // Ignore all
    EXPECT_EQ(screen->shot, nullptr) << "no picture was taken";
    EXPECT_EQ(MAS::Input::Starved(), 0) << "inside";
  });
  EXPECT_EQ(MAS::Input::Starved(), 0);
}

// The questions that open the file browser: the next volume is saved where
// the engine proposes; a chosen path longer than the engine's record is
// refused, never cut; a file of an archive is browsed for in its folder,
// and a cancelled browse asks the choice again.
TEST_F(Questions, TheBrowserAnswersTheVolumeAndMapQuestions) {
  testrig::TempDir dir;
  const std::string vols = dir.File("vols"), maps = dir.File("maps");
  testrig::WriteFile(vols + "/backup.zqa", "first");
  testrig::WriteFile(maps + "/old.kxw", "map");
  auto pathAt = [](Buffer& b, std::size_t at) { return std::string(reinterpret_cast<char*>(b.bytes.data() + at)); };
  const Key altO{KEY_O, 'o', KB_ALT_FLAG};
  {
    Buffer next(2048);
    std::strcpy(reinterpret_cast<char*>(next.bytes.data() + 56), (vols + "/backup.001").c_str());
    Push({kEnter});
    EXPECT_EQ(CritAnsHandler(256, next.Code()), 1);
    EXPECT_EQ(pathAt(next, 56), vols + "/backup.001");
    EXPECT_EQ(zbits::GetLE32(next.bytes.data() + 4), 0u) << "a path of the running system";
  }
  {
    Buffer small(56 + 1 + vols.size());
    std::strcpy(reinterpret_cast<char*>(small.bytes.data() + 56), vols.c_str());
    Push({kEnter, kEnter});
    EXPECT_EQ(CritAnsHandler(256, small.Code()), 0) << "the chosen path does not fit the record";
    EXPECT_EQ(pathAt(small, 56), vols);
  }
  Buffer mapRecord(4116), mapPath(512), archivePath(512);
  std::strcpy(reinterpret_cast<char*>(mapPath.bytes.data()), (maps + "/backup.map").c_str());
  std::strcpy(reinterpret_cast<char*>(archivePath.bytes.data()), (vols + "/backup.zqa").c_str());
  zbits::PutLE32(mapRecord.bytes.data(), archivePath.handle);
  zbits::PutLE32(mapRecord.bytes.data() + 4, mapPath.handle);
  // Browse for the archive: the browser opens in its folder with its name;
  // Open takes it.
  Push({kTab, {KEY_DOWN, 0, 0}, altO, kEnter});
  EXPECT_EQ(CritAnsHandler(267, mapRecord.Code()), 0);
  EXPECT_EQ(zbits::GetLE32(mapRecord.bytes.data() + 16), 1u);
  EXPECT_EQ(pathAt(mapRecord, 20), vols + "/backup.zqa");
  // A cancelled browse brings the choice back; then the default, skip.
  std::memset(mapRecord.bytes.data() + 12, 0, 4116 - 12);
  Push({kTab, {KEY_DOWN, 0, 0}, altO, kEsc, altO});
  EXPECT_EQ(CritAnsHandler(267, mapRecord.Code()), 0);
  EXPECT_EQ(zbits::GetLE32(mapRecord.bytes.data() + 16), 2u);
  EXPECT_EQ(pathAt(mapRecord, 20), "");
  EXPECT_EQ(MAS::Input::Starved(), 0);
}

TEST_F(Questions, DefragmentIsTheOnlyWayToGoOnAndAFinalReportOnlySaysOk) {
  FsReport r{};
  r.totalBytes = 100u << 20;
  r.usedBytes = 40u << 20;
  r.largestFreeBytes = 30u << 20;
  r.clusterBytes = 4096;
  r.files = 10;
  r.fragmentedFiles = 2;
  r.driveLetter = 'D';
  // "Disk" and U+1F4BE, a character beyond U+FFFF: one surrogate pair.
  for (std::size_t i = 0; i < 4; ++i) r.label[i] = static_cast<std::uint16_t>("Disk"[i]);
  r.label[4] = 0xD83D;
  r.label[5] = 0xDCBE;
  std::vector<FatFragNode> nodes = {{5, 1234567, "DOCS/README.TXT"},
                                    {3, 10, std::string(120, 'n') + ".BIN"}};
  const ZHandle list = CHandleTable::Instance().Add(&nodes, fatdefrag::kFragListKind);
  r.fragList = list;
  {
    CFragmentationReportWindow w(r);
    ASSERT_EQ(w.fileList->list.Size(), 2);
    EXPECT_FALSE(w.defragmentButton->Hidden());
    // A long name makes the columns wider than the view: the scroller shows.
    w.fileList->UpdateSize();
    EXPECT_FALSE(w.fileList->scroller.Hidden());
    bool freeFragmentation = false, mft = false;
    const std::string text = w.text->GetText();
    freeFragmentation = text.find(getMessage(1635)) != std::string::npos;
    mft = text.find(getMessage(1091)) != std::string::npos;
    EXPECT_TRUE(freeFragmentation);
    EXPECT_FALSE(mft);
    EXPECT_NE(text.find("Disk\xF0\x9F\x92\xBE"), std::string::npos) << text;
    PushKey(KEY_ESC, 27);
    EXPECT_EQ(w.Run(screen.get()), -1);
    guitest::SaveCanvas("report-fragmentation", MAS::Canvas());
    // Defragment: press it where it will be when the window is centred.
    const MAS::Point offset = w.ClientOffset();
    const int wx = (640 - w.w()) / 2, wy = (480 - w.h()) / 2;
    MAS::Input::PushClick(wx + offset.x + w.defragmentButton->x() + 5, wy + offset.y + w.defragmentButton->y() + 5);
    EXPECT_EQ(w.Run(screen.get()), 0);
  }
  r.phase = 1;
  r.elapsedSeconds = 3725;
  r.usedBytes = r.totalBytes;  // nothing free: no free-space fragmentation
  {
    CFragmentationReportWindow w(r);
    EXPECT_TRUE(w.defragmentButton->Hidden());
    EXPECT_EQ(w.closeButton->GetText(), getMessage(378));
    const std::string text = w.text->GetText();
    EXPECT_NE(text.find("1:02:05"), std::string::npos) << text;
    EXPECT_EQ(text.find(getMessage(1635)), std::string::npos);
    PushKey(KEY_ENTER, 13);
    EXPECT_EQ(w.Run(screen.get()), -1);
  }
  CHandleTable::Instance().Remove(list);
  EXPECT_EQ(ReportPercent(1, 3), 33u);
  EXPECT_EQ(ReportPercent(2, 3), 67u);
  EXPECT_EQ(ReportPercent(5, 0), 0u);
}

TEST_F(Questions, CheckReportShowsTheNtfsLinesOnlyForNtfs) {
  ZYNK::CHKDSK_INFO info{};
  info.fsType = 0x2;
  info.unitSize = 4096;
  info.totalUnits = 100u * 1024 * 1024 / 4;  // 100 GB
  info.majorVersion = 3;
  info.minorVersion = 1;
  CCheckReportWindow ntfs(info);
  const std::string t = ntfs.text->GetText();
  EXPECT_NE(t.find("3.01"), std::string::npos) << t;
  EXPECT_NE(t.find("NTFS"), std::string::npos);
  EXPECT_NE(t.find("100"), std::string::npos);
  PushKey(KEY_TAB, '\t');
  PushKey(KEY_ENTER, 13);
  EXPECT_EQ(ntfs.Run(screen.get()), 0);
  EXPECT_EQ(MAS::Input::Starved(), 0);
  guitest::SaveCanvas("report-check", MAS::Canvas());
  info.fsType = 0x40;
  CCheckReportWindow fat(info);
  const std::string f = fat.text->GetText();
  EXPECT_EQ(f.find("3.01"), std::string::npos);
  EXPECT_NE(f.find("FAT32"), std::string::npos);
  info.fsType = 0x1000;
  CCheckReportWindow other(info);
  EXPECT_NE(other.text->GetText().find(getMessage(199)), std::string::npos);
}

TEST_F(Questions, ProgressWindowBarsLogAndSizes) {
  Run([this] {
    ProgressWindowChecks(*screen);
    // Not ticked: the window waits for Close.
    screen->pressClose = true;
    EXPECT_FALSE(CloseProgressWindow(false, false));
    EXPECT_FALSE(screen->pressClose) << "Close was never waited for";
    EXPECT_EQ(ProgressWindow, nullptr);
    EXPECT_EQ(MAS::Input::Starved(), 0);
    EXPECT_FALSE(CloseProgressWindow(false, false));
  });
}

void ProgressWindowChecks(ShotScreen& screen) {
  OpenProgressWindow(true, false);
  ASSERT_NE(ProgressWindow, nullptr);
  OpenProgressWindow(true, true);  // already open: nothing
  CProgressWindow& w = *ProgressWindow;
  EXPECT_FALSE(w.closeWhenDone->Selected());
  EXPECT_TRUE(SetProgressPercent(1, 150));
  EXPECT_EQ(w.operationBar->Position(), 100);
  EXPECT_FALSE(SetProgressPercent(1, 100));
  // Four words on single line feeds are four lines, a double line feed adds
  // no empty line, a replaceable line is replaced by the next one.
  OnLogLine(0, 1, -1, "one\ntwo\n\nthree\nfour", 0);
  EXPECT_EQ(w.logList->Size(), 4);
  OnLogLine(0, 1, -1, "50%", 1);
  OnLogLine(0, 1, -1, "60%", 1);
  EXPECT_EQ(w.logList->Size(), 5);
  EXPECT_STREQ(w.logList->GetItem(4)->GetText(), "60%");
  {
    // A line longer than the list is wide goes on in the rows below it,
    // each row within the list beside its scroll bar, no word lost; a
    // replaceable one is replaced with all its rows.
    std::string line = "Copying";
    for (int i = 0; i < 30; ++i) line += " /home/user/folder" + std::to_string(i);
    line += " \xc3\xa9t\xc3\xa9";
    const int before = w.logList->Size() - 1;  // the replaceable "60%" gives way
    const int room = w.logList->w() - MAS::Scroller::Thickness();
    OnLogLine(0, 1, -1, line.c_str(), 1);
    const int rows = w.logList->Size() - before;
    ASSERT_GT(rows, 1);
    std::string joined;
    for (int i = before; i < w.logList->Size(); ++i) {
      const char* row = w.logList->GetItem(i)->GetText();
      EXPECT_LE(MAS::TheSkin().GetFont(0).TextLength(row), room) << row;
      joined += std::string(joined.empty() ? "" : " ") + row;
    }
    EXPECT_EQ(joined, line);
    OnLogLine(0, 1, -1, "70%", 1);
    EXPECT_EQ(w.logList->Size(), before + 1);
    EXPECT_STREQ(w.logList->GetItem(before)->GetText(), "70%");
    OnLogLine(0, 1, -1, "80%", 0);
    EXPECT_EQ(w.logList->Size(), before + 1) << "the replaceable line gave way";
    EXPECT_STREQ(w.logList->GetItem(before)->GetText(), "80%");
  }
  std::uint8_t list[20] = {};
  zbits::PutLE32(list, 20);
  zbits::PutLE32(list + 4, 2);
  zbits::PutLE32(list + 8, 80);
  zbits::PutLE32(list + 12, 81);
  OnBeginOperations(list, nullptr);
  ASSERT_EQ(w.operationList->Size(), 2);
  EXPECT_EQ(std::string(w.operationList->GetItem(0)->GetText()).rfind("1: ", 0), 0u);
  OnBeginStep(0, 1);
  EXPECT_EQ(w.operationList->Selection(), 1);
  OnBeginStep(0, 9);
  EXPECT_EQ(w.operationList->Selection(), 1);
  std::uint32_t counters[15] = {};
  counters[9] = 1, counters[10] = 2, counters[11] = 3;
  OnTimes(0, 0, counters);
  EXPECT_STREQ(w.valueLabels[0]->Text(1), "01:02:03");
  counters[7] = 2048, counters[8] = 1024;
  OnTimes(0, 1, counters);
  EXPECT_FALSE(w.valueLabels[2]->IsHidden());
  EXPECT_TRUE(w.valueLabels[3]->IsHidden()) << "nothing left to copy";
  {
    // No label draws over its neighbour, and every value ends inside the window.
    counters[5] = 4096, counters[2] = 2048, counters[6] = 4096, counters[3] = 2048;
    OnTimes(0, 1, counters);
    const MAS::Font& valueFont = MAS::TheSkin().GetFont(1);
    const MAS::Font& captionFont = MAS::TheSkin().GetFont(0);
    for (const auto& pair : {std::pair<int, int>{0, 1}, {2, 4}, {3, 5}}) {
      CValueLabel* a = w.valueLabels[pair.first];
      CValueLabel* b = w.valueLabels[pair.second];
      for (CValueLabel* v : {a, b}) {
        const std::string value = v->Text(1) ? v->Text(1) : "";
        EXPECT_GE(v->ValueTextX(), captionFont.TextLength(v->Text(0))) << v->Text(0);
        // A value cut at the window's edge only when the window is as wide as the screen.
        if (w.w() < MAS::ScreenW())
          EXPECT_LE(v->ValueTextX() + valueFont.TextLength(value.c_str()), v->w()) << v->Text(0) << " " << value;
        EXPECT_LE(v->x() + v->w(), w.ClientSize().w) << v->Text(0);
      }
      EXPECT_LE(a->x() + a->w(), b->x()) << a->Text(0) << " / " << b->Text(0);
    }
    // The times always fit.
    for (CValueLabel* v : {w.valueLabels[0], w.valueLabels[1]})
      EXPECT_LE(v->ValueTextX() + valueFont.TextLength("00:00:00"), v->w()) << v->Text(0);
    EXPECT_LE(w.x() + w.w(), MAS::ScreenW());
  }
  // Cancel pressed twice: two requests, the state stays at 2.
  PushKey(KEY_ENTER, 13);
  PushKey(KEY_ENTER, 13);
  PushKey(KEY_ENTER, 13);
  MAS::Dialog::Step();
  EXPECT_EQ(w.cancelState, 2);
  // The engine's confirmation: asked in a Yes/No window (No is the default),
  // or, when the engine does not ask, a stop at once.
  screen.KeysForNextWindow({{KEY_ENTER, 13}});
  EXPECT_EQ(OnAskBreak(81, 1, 1), 0);
  screen.KeysForNextWindow({{KEY_TAB, '\t'}, {KEY_ENTER, 13}});
  EXPECT_EQ(OnAskBreak(81, 1, 0), 1);
  EXPECT_EQ(OnAskBreak(81, 0, 0), 1);
  EXPECT_EQ(MAS::Input::Starved(), 0);
  EXPECT_EQ(FormatProgressSize(2096127, 0, false), "1023.5 Mb");
  EXPECT_EQ(FormatProgressSize(2096128, 0, false), " 1.0 Gb");
  EXPECT_EQ(FormatProgressSize(100, 0, false), " 0.05 Mb");
  EXPECT_EQ(FormatProgressSize(2048, 4096, true), "1.0 Mb (2.0 Mb/s)");
  EXPECT_EQ(FormatProgressSize(0, 0, true), "");
}
}  // namespace
