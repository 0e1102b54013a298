// The session over an image disk: an operation applied through the engine
// reports to the progress window through the registered callbacks, whose
// bars move; the window closes by itself or waits for Close as settings
// byte 40 says; the model's confirmations reach the question handler; the
// code-page question answers from the settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/HandleTable.h"
#include "common/Packed.h"
#include "engine/core/EngineServices.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/StubAct.h"
#include "engine/model/VObject.h"
#include "gui/EngineClient.h"
#include "gui/GuiEnv.h"
#include "gui/ProgressWindow.h"
#include "gui/Questions.h"
#include "gui/regional/CodePage.h"
#include "gui/regional/RegionalDialog.h"
#include "gui/tests/CopySource.h"
#include "gui/tests/HeadlessRig.h"
#include "gui/tests/SessionRig.h"
#include "platform/masking/AllegroApi.h"
#include "tests/fixtures/Fixtures.h"


namespace {
std::vector<int> g_samples;  // the operation bar as the main screen's idle steps saw it
std::vector<std::string> g_toCopy;  // the "To copy" value, likewise

class ApplyScreen : public guitest::BodyScreen {
 public:
  bool pressClose = false;  // presses Close once the window waits for it
  void MsgIdle() override {
    Dialog::MsgIdle();
    if (ProgressWindow && !ProgressWindow->finished) {
      g_samples.push_back(ProgressWindow->overallBar->Position());
      g_toCopy.push_back(ProgressWindow->valueLabels[3]->Text(1));
    }
    if (pressClose && ProgressWindow && ProgressWindow->finished) {
      pressClose = false;
      MAS::Input::PushKey(KEY_ENTER, 13);
    }
  }
};

// The session over the test's image disks, its main screen serving the
// test's body.
class ApplySession : public guitest::HeadlessTest {
 protected:
  // Once the disks are named.
  void StartSession() {
    screen = std::make_unique<ApplyScreen>();
    screen->SetBackground(MAS::Color(236, 233, 216));
    SetMainDialog(screen.get());
    ASSERT_NO_FATAL_FAILURE(guitest::StartQuietSession());
  }
  void TearDown() override {
    CloseEngine();
    SetMainDialog(nullptr);
    ::unsetenv("ZDISK_IMAGES");
  }
  void Run(std::function<void()> body) { screen->Run(std::move(body)); }
  testrig::TempDir dir;
  std::unique_ptr<ApplyScreen> screen;
};

class ProgressApply : public ApplySession {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    image = dir.File("disk.img");
    ASSERT_NO_FATAL_FAILURE(
        guitest::PrepareEngineDisk(dir, image, "label: dos\nstart=2048, size=20480, type=83\n"));
    ASSERT_NO_FATAL_FAILURE(StartSession());
  }
  // Queues the creation of a partition in the free space after the first
  // one and applies the step: the progress window is open meanwhile.
  EngineError CreateAndApply() {
    CEngineClient* c = EngineClient();
    EXPECT_EQ(c->OpenStep(), 0u);
    CGuiComputer* model = c->GetCurrentModel(true);
    std::int32_t freeHandle = -1;
    for (const auto& p : model->disks.front()->partitions)
      if (p->info.firstSector.Get() > 2048) freeHandle = p->handle;
    delete model;
    EXPECT_NE(freeHandle, -1);
    std::vector<std::uint8_t> rec(457, 0);
    zbits::PutLE32(&rec[20], 40960);
    rec[53] = 0;
    zbits::PutLE32(&rec[116], 22528);
    zbits::PutLE32(&rec[453], static_cast<std::uint32_t>(freeHandle));
    EXPECT_EQ(c->Execute(80, rec.data(), 457), 0u);
    OpenProgressWindow(true, false);
    return c->ApplyStep();
  }
  std::string image;
};

TEST_F(ProgressApply, AnAppliedStepMovesTheBarsAndTheWindowWaitsForClose) {
  Session()->settings.closeProgress = 0;
  g_samples.clear();
  bool checked = true;
  std::size_t operations = 0;
  Run([&] {
    ASSERT_EQ(CreateAndApply(), 0u);
    ASSERT_NE(ProgressWindow, nullptr);
    operations = static_cast<std::size_t>(ProgressWindow->operationList->Size());
    MAS::Dialog::Step();
    guitest::SaveCanvas("progress-window", MAS::Canvas());
    screen->pressClose = true;
    checked = CloseProgressWindow(false, false);
  });
  EXPECT_FALSE(checked);
  EXPECT_FALSE(screen->pressClose) << "the window closed without waiting for Close";
  EXPECT_EQ(MAS::Input::Starved(), 0);
  EXPECT_EQ(MAS::Input::Pending(), 0u);
  EXPECT_EQ(operations, 1u);
  ASSERT_FALSE(g_samples.empty());
  EXPECT_EQ(g_samples.front(), 0);
  EXPECT_GT(*std::max_element(g_samples.begin(), g_samples.end()), 0) << "the bar never moved";
  EXPECT_EQ(testrig::ListPartitions(image).size(), 2u) << testrig::SfdiskDump(image);
  // The engine gave its cancel function: Cancel pressed twice asks it twice.
  ASSERT_NE(ProgressCancelQuery(), nullptr);
  Run([&] {
    OpenProgressWindow(true, false);
    MAS::Input::PushKey(KEY_ENTER, 13);
    MAS::Input::PushKey(KEY_ENTER, 13);
    MAS::Dialog::Step();
    EXPECT_EQ(ProgressWindow->cancelState, 2);
    CloseProgressWindow(true, false);
  });
  EXPECT_NE(engine::IsBreak(), 0u);
  engine::SetBreak(0);
}

// A copy of a partition's sectors, over in a moment: the window shows the
// amounts copied, read and written, and the time, not empty values.
TEST_F(ProgressApply, AShortCopyShowsItsAmountsAndTime) {
  Session()->settings.closeProgress = 0;
  std::string copied, read, written, elapsed;
  Run([&] {
    CEngineClient* c = EngineClient();
    ASSERT_EQ(c->OpenStep(), 0u);
    CGuiComputer* model = c->GetCurrentModel(true);
    std::int32_t source = -1, space = -1;
    for (const auto& p : model->disks.front()->partitions)
      (p->info.firstSector.Get() == 2048 ? source : space) = p->handle;
    delete model;
    ASSERT_NE(source, -1);
    ASSERT_NE(space, -1);
    std::vector<std::uint8_t> rec(457, 0);
    zbits::PutLE32(&rec[453], static_cast<std::uint32_t>(source));
    zbits::PutLE32(&rec[120], static_cast<std::uint32_t>(space));
    ASSERT_EQ(c->Execute(88, rec.data(), 457), 0u);
    OpenProgressWindow(true, false);
    ASSERT_EQ(c->ApplyStep(), 0u);
    ASSERT_NE(ProgressWindow, nullptr);
    copied = ProgressWindow->valueLabels[2]->Text(1);
    read = ProgressWindow->valueLabels[4]->Text(1);
    written = ProgressWindow->valueLabels[5]->Text(1);
    elapsed = ProgressWindow->valueLabels[0]->Text(1);
    MAS::Dialog::Step();
    guitest::SaveCanvas("progress-short-copy", MAS::Canvas());
    CloseProgressWindow(true, false);
  });
  // The 10 MiB partition, copied whole.
  EXPECT_EQ(copied, "10.0 Mb");
  EXPECT_EQ(read.rfind("10.0 Mb (", 0), 0u) << read;
  EXPECT_EQ(written.rfind("10.0 Mb (", 0), 0u) << written;
  EXPECT_EQ(elapsed.size(), 8u) << elapsed;
  EXPECT_EQ(testrig::ListPartitions(image).size(), 2u) << testrig::SfdiskDump(image);
}

// The copy wizard's source disk (NTFS and ext3 volumes holding files)
// and an empty disk of its size as the engine's two disks.
class ProgressDiskCopy : public ApplySession {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    source = testrig::PrivateCopy("gui-copy-source", dir, "source.img");
    ASSERT_FALSE(source.empty());
    target = dir.File("target.img");
    testrig::MakeImage(target, guicopy::kSourceBytes);
    ASSERT_NO_FATAL_FAILURE(guitest::UseEngineDisks(dir, source + ":" + target));
    ASSERT_NO_FATAL_FAILURE(StartSession());
  }
  std::string source, target;
};

// Megabytes of a "To copy" text ("12.3 Mb", " 1.05 Gb"); 0 for the hidden
// label's empty text.
double Megabytes(const std::string& text) {
  double value = 0;
  char unit[8] = {};
  if (std::sscanf(text.c_str(), "%lf %7s", &value, unit) != 2) return 0;
  return std::string(unit) == "Gb" ? value * 1024 : value;
}

// The second volume begins after the first one is written: "To copy"
// never shows more than the disk holds and never grows back.
TEST_F(ProgressDiskCopy, ToCopyOnlyShrinksAsTheSecondVolumeBegins) {
  Session()->settings.closeProgress = 0;
  g_toCopy.clear();
  Run([&] {
    CEngineClient* c = EngineClient();
    ASSERT_EQ(c->OpenStep(), 0u);
    std::unique_ptr<CGuiComputer> model(c->GetCurrentModel(true));
    ASSERT_EQ(model->disks.size(), 2u);
    DiskRecord r{};
    ASSERT_EQ(c->FillDiskHandle(model->disks.front()->handle, &r), 0u);
    r.sourceDisk = static_cast<std::uint32_t>(model->disks.front()->handle);
    r.targetDisk = static_cast<std::uint32_t>(model->disks.back()->handle);
    ASSERT_EQ(c->Execute(33, &r, sizeof r), 0u);
    OpenProgressWindow(true, false);
    ASSERT_EQ(c->ApplyStep(), 0u);
    CloseProgressWindow(true, false);
  });
  const double disk = double(guicopy::kSourceBytes >> 20);
  double least = disk;
  std::size_t shown = 0;
  for (const std::string& text : g_toCopy) {
    if (text.empty()) continue;
    ++shown;
    const double mb = Megabytes(text);
    EXPECT_LE(mb, disk) << text;
    // One rounding of the shown tenth, never a volume's worth.
    EXPECT_LE(mb, least + 0.5) << text;
    least = std::min(least, mb);
  }
  EXPECT_GT(shown, 2u);
  EXPECT_EQ(testrig::ListPartitions(target).size(), 2u) << testrig::SfdiskDump(target);
}

TEST_F(ProgressApply, WithSettingsByte40TheWindowClosesByItself) {
  Session()->settings.closeProgress = 1;
  bool checked = false;
  Run([&] {
    ASSERT_EQ(CreateAndApply(), 0u);
    ASSERT_NE(ProgressWindow, nullptr);
    EXPECT_TRUE(ProgressWindow->closeWhenDone->Selected());
    checked = CloseProgressWindow(false, false);
  });
  EXPECT_TRUE(checked);
  EXPECT_EQ(ProgressWindow, nullptr);
  EXPECT_EQ(MAS::Input::Starved(), 0) << "it waited";
}

TEST_F(ProgressApply, CtrlATicksCloseAfterFinishingIntoTheSettings) {
  Session()->settings.closeProgress = 0;
  Run([&] {
    OpenProgressWindow(true, false);
    ASSERT_NE(ProgressWindow, nullptr);
    MAS::Input::PushKey(KEY_A, 'a');  // a plain A is no shortcut
    MAS::Dialog::Step();
    EXPECT_FALSE(ProgressWindow->closeWhenDone->Selected());
    MAS::Input::PushKey(KEY_A, 1, KB_CTRL_FLAG);
    MAS::Dialog::Step();
    EXPECT_TRUE(ProgressWindow->closeWhenDone->Selected());
    EXPECT_EQ(Session()->settings.closeProgress, 1);
    EXPECT_FALSE(CloseProgressWindow(true, false));
  });
  // Without the check box the resumption's window has no shortcut either.
  Run([&] {
    OpenProgressWindow(false, false);
    EXPECT_TRUE(ProgressWindow->closeWhenDone->Hidden());
    MAS::Input::PushKey(KEY_A, 1, KB_CTRL_FLAG);
    MAS::Dialog::Step();
    EXPECT_FALSE(ProgressWindow->closeWhenDone->Selected());
    CloseProgressWindow(true, false);
  });
}

TEST_F(ProgressApply, ModelConfirmationsReachTheHandler) {
  // Deleting a partition in a step asks question 1, which the handler
  // answers yes; a handler that refuses makes the engine give up.
  CEngineClient* c = EngineClient();
  ASSERT_EQ(c->OpenStep(), 0u);
  const std::int32_t disk = c->GetCurrentModel(false)->disks.front()->handle;
  const std::int32_t part = c->GetPartitionHandle(disk, 0, 1);
  std::vector<std::uint8_t> rec(457, 0);
  zbits::PutLE32(&rec[453], static_cast<std::uint32_t>(part));
  ASSERT_EQ(CEngineClient::SetCritAns(+[](int q, int) { return q == 1 ? 0 : 1; }), 0u);
  EXPECT_EQ(c->Execute(81, rec.data(), 457), 65681u) << "refused: aborted by the user";
  ASSERT_EQ(CEngineClient::SetCritAns(CritAnsHandler), 0u);
  EXPECT_EQ(c->Execute(81, rec.data(), 457), 0u);
  EXPECT_EQ(c->CloseStep(), 0u);
}

TEST_F(ProgressApply, CodePageQuestionAnswersEachBranchWithALoadedCodePage) {
  LayoutSettings& s = Session()->settings;
  s.oemCodePage = 866;
  s.timeShift = static_cast<std::int16_t>(60);
  s.confirmRegional = 0;
  // The settings answer: their code page loaded, its converters through the
  // handles the engine is given.
  std::uint8_t r[kQuestion37Size] = {};
  r[4] = 1;
  EXPECT_EQ(AnswerRegionalQuestion(r), 1);
  EXPECT_EQ(zbits::GetLE16(r), 866u);
  EXPECT_EQ(static_cast<std::int16_t>(zbits::GetLE16(r + 2)), 60);
  const std::uint32_t cp866 = zbits::GetLE32(r + 6);
  ASSERT_NE(CodePageOfHandle(cp866), nullptr);
  char16_t wide[8];
  EXPECT_EQ(CodePageToUtf16(cp866, "\x80", 8, wide), 1);
  EXPECT_EQ(wide[0], u'\u0410');
  char narrow[8];
  const char16_t cyr[] = {u'\u0410', u'\u4e2d', 0};
  EXPECT_EQ(CodePageFromUtf16(cp866, cyr, 8, narrow), 1);
  EXPECT_EQ(std::string(narrow), "\x80?");
  EXPECT_EQ(CodePageToUtf16(0x7777, "\x80", 8, wide), -1) << "a handle that names no code page converts nothing";
  // The record names its own code page: cached apart, and found first.
  std::uint8_t named[kQuestion37Size] = {};
  zbits::PutLE16(named, 1251);
  named[5] = 1;
  EXPECT_EQ(AnswerRegionalQuestion(named), 1);
  EXPECT_EQ(GetCodePage(1251, 0, false), CodePageOfHandle(zbits::GetLE32(named + 6)));

  // Confirmation asked for: the dialog. A remembered time zone past the
  // table's end selects the first one; Escape answers 0 and changes nothing.
  s.confirmRegional = 1;
  s.timeZone = 200;
  std::uint8_t ask[kQuestion37Size] = {};
  ask[4] = 1;
  MAS::Input::PushKey(KEY_ESC, 27);
  EXPECT_EQ(AnswerRegionalQuestion(ask), 0) << "cancelled";
  EXPECT_EQ(s.timeZone, 200);
  EXPECT_EQ(zbits::GetLE32(ask + 6), 0u);
  // OK: the remembered language ([CP 866] Russian) and the first zone; the
  // whole choice is remembered.
  MAS::Input::PushKey(KEY_ENTER, 13);
  EXPECT_EQ(AnswerRegionalQuestion(ask), 1);
  EXPECT_EQ(zbits::GetLE16(ask), 866u);
  EXPECT_EQ(static_cast<std::int16_t>(zbits::GetLE16(ask + 2)), -720);
  EXPECT_EQ(CodePageOfHandle(zbits::GetLE32(ask + 6)), CodePageOfHandle(cp866));
  EXPECT_EQ(s.timeZone, 0);
  EXPECT_EQ(s.timeShift.Get(), -720);
  EXPECT_EQ(s.oemCodePage.Get(), 866);
  // Another language: the first in name order, Bulgarian, the second name
  // of 1251's file; the box unticked, so the next question does not ask.
  for (int i = 0; i < 3; ++i) MAS::Input::PushKey(KEY_TAB, '\t');  // OK -> Cancel -> zones -> languages
  MAS::Input::PushKey(KEY_HOME, 0);
  MAS::Input::PushKey(KEY_TAB, '\t');  // -> the check box
  MAS::Input::PushKey(KEY_SPACE, ' ');
  MAS::Input::PushKey(KEY_TAB, '\t');  // -> OK
  MAS::Input::PushKey(KEY_ENTER, 13);
  EXPECT_EQ(AnswerRegionalQuestion(ask), 1);
  EXPECT_EQ(zbits::GetLE16(ask), 1251u);
  EXPECT_EQ(s.oemCodePage.Get(), 1251);
  EXPECT_EQ(s.langNumber, 1);
  EXPECT_EQ(s.confirmRegional, 0);
  EXPECT_EQ(MAS::Input::Pending(), 0u);
  EXPECT_EQ(MAS::Input::Starved(), 0);
  std::uint8_t again[kQuestion37Size] = {};
  again[4] = 1;
  EXPECT_EQ(AnswerRegionalQuestion(again), 1) << "answered from the settings without a window";
  EXPECT_EQ(zbits::GetLE16(again), 1251u);

  // A code page that cannot be loaded is no answer, in every branch.
  s.oemCodePage = 9999;
  std::uint8_t none[kQuestion37Size] = {};
  EXPECT_EQ(AnswerRegionalQuestion(none), 0);
  EXPECT_EQ(zbits::GetLE32(none + 6), 0u);
  // A code-page file that cannot be read gives no language: the box is off.
  testrig::TempDir other;
  std::filesystem::create_directories(other.File("bin/nls"));
  testrig::WriteFile(other.File("bin/nls/900.CPI"), "not a code-page file");
  SetProgramFolder(other.File("bin").c_str());
  s.confirmRegional = 1;
  MAS::Input::PushKey(KEY_ENTER, 13);  // the dialog
  MAS::Input::PushKey(KEY_ENTER, 13);  // the error box: "Invalid code page file"
  std::uint8_t unloadable[kQuestion37Size] = {};
  unloadable[4] = 1;
  EXPECT_EQ(AnswerRegionalQuestion(unloadable), 0) << "confirmed, but nothing loaded";
  EXPECT_EQ(zbits::GetLE32(unloadable + 6), 0u);
  EXPECT_EQ(MAS::Input::Pending(), 0u);
  SetProgramFolder(nullptr);
  ReleaseCodePages();
}
}  // namespace
