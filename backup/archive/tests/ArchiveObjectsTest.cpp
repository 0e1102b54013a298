/*
 * Archives are written to a temporary folder through CArchive, opened again with new objects, and
 * compared with what went in, with some files removed, renamed or damaged in between. The
 * fixture's Write keeps the sectors it stored in `data`, and ExpectSectors holds a later read
 * against them. Questions raised by the library arrive at Answer, which notes them in g_asked and
 * replies from the g_ variables, so a test sets those variables before the step that asks and then
 * checks which questions came, and in what order. Break flags, settings and the question handler
 * are shared by the whole process, so SetUp and TearDown put them back around each test.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveRWBlock.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using namespace backup;
namespace fs = std::filesystem;

// The vector is returned by value, so in a call such as SetReference(Ref(path).data()) the bytes
// live only until the end of that statement. A caller that needs the reference for longer must
// keep the vector in a variable, as the tests that step or reuse one do.
std::vector<std::uint8_t> Ref(const std::string& path) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom);
  trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", path.c_str());
  return ref;
}

// ---- names --------------------------------------------------------------------------

TEST(VolumeNames, TheCounterIsHexadecimalAndShortNamesKeepEightThree) {
  // In the long form the whole extension gives way to the counter. The short form keeps eight
  // bytes of the name and the first letter of the extension with two digits, so zqa at step 16
  // gives z10. An extension that starts with a digit, or a name that had to be cut, gets three
  // digits instead: abcdefgh.zqa keeps its z, while abcdefghij.zqa becomes abcdefgh.001. The last
  // case holds two-byte letters, which must come through whole.
  struct Case {
    const char* name;
    bool shortNames;
    int steps;
    const char* want;
  } cases[] = {
      {"/d/backup.zqa", false, 1, "/d/backup.001"},
      {"/d/backup.zqa", false, 10, "/d/backup.00a"},
      {"/d/backup.zqa", false, 16, "/d/backup.010"},
      {"/d/backup", false, 1, "/d/backup.001"},
      {"/d.x/backup", false, 1, "/d.x/backup.001"},
      {"/d/backup.zqa", true, 1, "/d/backup.z01"},
      {"/d/backup.zqa", true, 16, "/d/backup.z10"},
      {"/d/backup.5x", true, 1, "/d/backup.001"},
      {"/d/elevenchars", true, 1, "/d/elevench.001"},
      {"/d/abcdefgh.zqa", true, 2, "/d/abcdefgh.z02"},
      {"/d/abcdefghij.zqa", true, 1, "/d/abcdefgh.001"},
      {"/d/\xc3\xa9t\xc3\xa9.zqa", true, 1, "/d/\xc3\xa9t\xc3\xa9.z01"},
  };
  for (const Case& c : cases) {
    auto ref = Ref(c.name);
    char counter[kVolumeCounterSize] = {'0', '0', '0', 0};
    // Only the reference is renewed between steps; the counter carries on, so ten steps from 000
    // give 00a. The reference is left alone after the last step because the checks below read it.
    for (int i = 0; i < c.steps; ++i) {
      ASSERT_EQ(NextVolumeName(ref.data(), counter, c.shortNames, true), 0u) << c.name;
      // Each step starts from the archive's own name, as each new volume does.
      if (i + 1 < c.steps) ref = Ref(c.name);
    }
    EXPECT_STREQ(imgRef_GetFileName(ref.data()), c.want) << c.name << " x" << c.steps;
    // The first two bytes hold the reference's whole length, low byte first, and must follow the
    // name. "/d/backup" has 9 characters and "/d/backup.001" has 13, so that reference has to grow
    // by 4. The name's terminator is counted too.
    EXPECT_EQ(std::size_t(ref[0] | ref[1] << 8), trannic::kRefLabel + 1 + std::strlen(c.want) + 1);
  }
}

// Starting at ffe leaves room for exactly one more volume. The step after fff must be refused with
// both the counter and the name untouched, since a wrap to 000 would name a volume that may
// already exist.
TEST(VolumeNames, TheCounterNeverOverflowsItsThreeDigits) {
  auto ref = Ref("/d/backup.zqa");
  char counter[kVolumeCounterSize] = {'f', 'f', 'e', 0};
  ASSERT_EQ(NextVolumeName(ref.data(), counter, false, true), 0u);
  EXPECT_STREQ(imgRef_GetFileName(ref.data()), "/d/backup.fff");
  EXPECT_EQ(NextVolumeName(ref.data(), counter, false, true), trannic::kTooManyVolumes);
  EXPECT_STREQ(counter, "fff");
  EXPECT_STREQ(imgRef_GetFileName(ref.data()), "/d/backup.fff");
}

// A map name needs an extension in the last part of the path, so the dot in "/d.x/backup" does not
// count and the result is empty. The library folder stands beside the engine's folder, not inside
// it, and a path without a slash has no such place.
TEST(MapNames, BesideTheArchiveAndInTheLibrary) {
  EXPECT_EQ(MakeMapFileName("/d/backup.zqa"), "/d/backup.kxw");
  EXPECT_EQ(MakeMapFileName("/d/backup"), "");
  EXPECT_EQ(MakeMapFileName("/d.x/backup"), "");
  EXPECT_EQ(GetMapLibraryFolder("/opt/zynk/engine/"), "/opt/zynk/KxwLibr");
  EXPECT_EQ(GetMapLibraryFolder("/"), "/KxwLibr");
  EXPECT_EQ(GetMapLibraryFolder(""), "");
  EXPECT_EQ(GetMapLibraryFolder("engine"), "");
  // The second number fills the upper four digits and the first the lower four: 0x10 and 0x2 give
  // 00020010.
  EXPECT_EQ(AppendMapLibraryName("/l", 0x10, 0x2), "/l/00020010.kxw");
}

// ---- archives through the engine's callback ---------------------------------------

struct Asked {
  // What `path` holds depends on the question: the volume wanted, the map that was rejected, or
  // the place beside the archive where the map was expected. For other questions it stays empty.
  int question;
  std::string path;
};
std::vector<Asked> g_asked;
// This counts only for the question that also hands out g_mapPath; with no path set, Answer
// overwrites it with 2, which ends the search.
std::uint32_t g_mapAnswer = 2;
std::string g_mapPath;  // answered with answer 0, once
bool g_cancelMap = false;
// Returned for a request to open a volume. With 0 the operation ends as aborted; with 1 the
// library tries the path now in the request, which is the one asked for unless g_answerPath
// replaced it.
int g_volumeAnswer = 0;
int g_confirmAnswer = 0;   // to question 3, "stop?"
std::string g_answerPath;  // written into a volume request answered 1

// Stands in for the user. `additional` is taken as a buffer handle, and it may not resolve, so
// each use of the record checks `b` first. Replies go back in two ways: through the return value,
// and through fields written into the record that the handle names.
int Answer(int question, int additional) {
  ZRecordBuffer* b = ResolveBuffer(ZHandle(additional));
  Asked a{question, ""};
  if (b && question == kQuestionOpenVolume) {
    // The wanted path has to be copied before the next line writes the answer over the same field;
    // otherwise g_asked would show the answer instead of the request.
    a.path = reinterpret_cast<const char*>(static_cast<std::uint8_t*>(b->data) + kVrPath);
    if (!g_answerPath.empty()) std::strcpy(reinterpret_cast<char*>(b->data) + kVrPath, g_answerPath.c_str());
  }
  if (b && question == kQuestionMapRejected) a.path = static_cast<const char*>(b->data);
  if (b && question == kQuestionMapNotFound) {
    auto* r = static_cast<std::uint8_t*>(b->data);
    std::memcpy(r + kMqAnswer, &g_mapAnswer, 4);
    if (!g_mapPath.empty()) {
      std::strcpy(reinterpret_cast<char*>(r + kMqPath), g_mapPath.c_str());
      // Emptied after one use, so that the same question asked again gets "give up". Without this
      // a rejected map would be offered again each time and the search would not end.
      g_mapPath.clear();
    } else {
      const std::uint32_t giveUp = 2;
      std::memcpy(r + kMqAnswer, &giveUp, 4);
    }
    if (g_cancelMap) {
      const std::uint32_t one = 1;
      std::memcpy(r + kMqCancel, &one, 4);
    }
    // The record holds a handle to the expected path, not the text, so a second lookup is needed
    // to reach it.
    ZHandle beside;
    std::memcpy(&beside, r + kMqBeside, 4);
    if (ZRecordBuffer* p = ResolveBuffer(beside)) a.path = static_cast<const char*>(p->data);
  }
  g_asked.push_back(a);
  if (question == kQuestionConfirmCancel) return g_confirmAnswer;
  return question == kQuestionOpenVolume ? g_volumeAnswer : 0;
}

// Opens the archive at path; the result of loading its map.
EngineError LoadMapOf(CArchive* a, const std::string& path) {
  // The first error wins and skips the steps after it. On success the archive stays open with its
  // map loaded, which is the state ExpectSectors reads from.
  EngineError e = a->SetReference(Ref(path).data());
  if (e == 0) e = a->Open();
  return e ? e : a->LoadMap();
}

class ArchiveObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsForTest();
    // The program is placed at root/engine/bin/prog so that the map library, which lies beside the
    // engine folder, becomes root/KxwLibr inside this test's own folder.
    const std::string bin = dir.File("root/engine/bin");
    fs::create_directories(bin);
    testrig::WriteFile(bin + "/prog", "");
    SetModuleName((bin + "/prog").c_str());
    SetCritAnsHandler(Answer);
    // The answers are process-wide, so values left by an earlier test are put back here.
    // g_answerPath is not among them: a test that fills it empties it again itself.
    g_asked.clear();
    g_mapAnswer = 2;
    g_mapPath.clear();
    g_cancelMap = false;
    g_volumeAnswer = 0;
    g_confirmAnswer = 0;
  }
  void TearDown() override {
    // A break request or handler left behind would reach whatever runs next in this process, so
    // they are cleared even when a test stopped early at a failed ASSERT.
    engine::SetBreak(0);
    engine::SetSoftBreak(0);
    SetCritAnsHandler(nullptr);
    ResetSettingsForTest();
  }

  // Writes blocks of 32 sectors; volumes of 64 sectors, so many volumes.
  void Write(CArchive* a, const char* password, int blocks, const std::vector<std::uint8_t>& area = {}) {
    // The parameter block starts with its own length, has its flags word at offset 16 and the
    // password at 32. An ASSERT that fails in this helper returns from the helper only, not from
    // the test that called it.
    std::vector<std::uint8_t> params(1211, 0);
    const std::uint32_t length = 1211, flags = 0x400;  // names chosen automatically
    std::memcpy(&params[0], &length, 4);
    std::memcpy(&params[16], &flags, 4);
    // At most 13 characters are copied into a block already filled with zeros, so a terminator
    // follows even the longest password.
    std::strncpy(reinterpret_cast<char*>(&params[32]), password, 13);
    std::vector<std::uint8_t> header(3000, 0);
    const std::uint32_t hl = 3000, bs = 32, handle = std::uint32_t(area.size());
    std::memcpy(&header[trannic::kHdrLength], &hl, 4);
    std::memcpy(&header[trannic::kHdrBlockSize], &bs, 4);
    std::memcpy(&header[trannic::kHdrHandleLength], &handle, 4);
    std::copy(area.begin(), area.end(), header.begin() + trannic::kHdrHandleArea);
    // Create receives the finished header, so lengths, block size and handle area must be in place
    // before this call. Blocks can be written only after it.
    ASSERT_EQ(a->Create(params.data(), 64, 3, header.data(), nullptr), 0u);
    std::mt19937 rng(3);
    // Kept in the fixture for the later comparison; 40 blocks make 40 * 32 * 512 = 655360 bytes.
    // The fixed seed gives the same bytes on each run, and because such bytes hardly compress, a
    // few blocks are enough to fill several volumes.
    data.assign(std::size_t(blocks) * 32 * 512, 0);
    for (auto& b : data) b = std::uint8_t(rng());
    for (int i = 0; i < blocks; ++i) {
      std::uint8_t rec[trannic::kBlockRecordSize] = {};
      // Blocks follow one another without gaps: block 3 covers sectors 96 to 127, and its bytes
      // start at 3 * 32 * 512 in `data`.
      const std::uint32_t first = std::uint32_t(i) * 32, count = 32;
      std::memcpy(rec + trannic::kBlockFirst, &first, 4);
      std::memcpy(rec + trannic::kBlockCount, &count, 4);
      std::uint8_t speed[60] = {};
      ASSERT_EQ(a->WriteNextBlock(rec, nullptr, &data[std::size_t(i) * 32 * 512], speed, nullptr), 0u);
      EXPECT_GE(std::uint32_t(speed[4]), 1u);
    }
  }

  // Reads the whole image by sector number in one call, so it crosses volume borders. It needs an
  // earlier Write for the expected bytes and an open archive with its map loaded.
  void ExpectSectors(CArchive* a) {
    std::vector<std::uint8_t> got(data.size());
    std::uint32_t done = 0;
    ASSERT_EQ(naArchAbsRW2(0, a->GetLibraryArchive(), 0, std::uint32_t(data.size() / 512), got.data(), &done), 0u)
        << a->GetLibraryArchive()->LastProblem();
    EXPECT_TRUE(got == data);
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the list and
  // the data.
  testrig::TempDir dir;
  std::vector<std::uint8_t> data;
  // Used only as an object that is not an archive, to check that IsArchiveObject tells the two
  // apart.
  CArchiveList list_{nullptr};
};

// One archive goes through the whole map search in turn: both maps present, both gone, the one
// beside it damaged, a map of another archive offered by the user, and a cancelled search. Each
// stage builds on the files the one before it left, so their order matters.
TEST_F(ArchiveObjects, VolumesAreNamedByTheCounterAndADeletedMapIsAskedForAndRebuilt) {
  const std::string path = dir.File("out/backup.zqa");
  fs::create_directories(dir.File("out"));
  {
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
    Write(&a, "", 40);
    // Maps are written from the open archive, so this has to come before Close.
    ASSERT_EQ(a.WriteMaps(true, true), 0u);
    EXPECT_EQ(a.Close(), 0u);
  }
  EXPECT_TRUE(g_asked.empty()) << "the names were chosen without asking";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.File("out"))) names.push_back(e.path().filename().string());
  // Digits sort before the letters of kxw and zqa, so index n holds counter n + 1: index 9 is
  // volume 10, written 00a, and index 15 is volume 16, written 010. Sixteen numbered volumes, the
  // map and the first volume make 18 names, hence the bound of more than 17.
  std::sort(names.begin(), names.end());
  ASSERT_GT(names.size(), 17u);
  EXPECT_EQ(names[9], "backup.00a");
  EXPECT_EQ(names[15], "backup.010");
  EXPECT_TRUE(std::find(names.begin(), names.end(), "backup.kxw") != names.end());
  // The map library: the owner's folder, maps that nobody else can change.
  const std::string library = dir.File("root/KxwLibr");
  struct stat st {};
  ASSERT_EQ(::stat(library.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> maps;
  for (const auto& e : fs::directory_iterator(library)) maps.push_back(e.path().string());
  ASSERT_EQ(maps.size(), 1u);
  ASSERT_EQ(::stat(maps[0].c_str(), &st), 0);
  // Neither group nor others may have write permission; the read bits are left open by this check.
  EXPECT_EQ(st.st_mode & 0022, 0u);

  {
    // With its map, random reads need no walk and no question.
    CArchive a(nullptr);
    ASSERT_EQ(LoadMapOf(&a, path), 0u);
    EXPECT_TRUE(g_asked.empty());
    ExpectSectors(&a);
  }
  // Both maps gone: question 267, the answer "search no more", a rebuild, and both maps written again.
  fs::remove(dir.File("out/backup.kxw"));
  fs::remove(maps[0]);
  {
    CArchive a(nullptr);
    // The handler's default answer ends the search at the first question, so the map has to be
    // rebuilt by reading the archive itself. The path in the question shows where the map was
    // expected.
    ASSERT_EQ(LoadMapOf(&a, path), 0u);
    ASSERT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(g_asked[0].question, kQuestionMapNotFound);
    EXPECT_EQ(g_asked[0].path, dir.File("out/backup.kxw"));
    ExpectSectors(&a);
  }
  EXPECT_TRUE(fs::exists(dir.File("out/backup.kxw")));
  EXPECT_TRUE(fs::exists(maps[0]));
  // A damaged map beside the archive is reported (266), the library's map taken.
  g_asked.clear();
  const std::string beside = dir.File("out/backup.kxw");
  // Its last byte, in the index its check covers (the archive's folder, at
  // its start, is not compared: only the name is).
  const std::uint64_t last = fs::file_size(beside) - 1;
  const std::string bytes = testrig::ReadRange(beside, last, 1);
  // One flipped bit leaves the file's length as it was, so the damage can be found only by
  // checking the contents.
  testrig::WriteRange(beside, last, std::string(1, char(bytes[0] ^ 1)));
  {
    CArchive a(nullptr);
    ASSERT_EQ(LoadMapOf(&a, path), 0u);
    // Exactly one question: the rejection is reported, and the library's map is then taken without
    // a "not found".
    ASSERT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(g_asked[0].question, kQuestionMapRejected);
    EXPECT_EQ(g_asked[0].path, beside);
    ExpectSectors(&a);
  }
  // A sound map written for another archive's name is not taken: the user
  // named it, it is reported, and the next answer ends in a rebuild.
  g_asked.clear();
  // Renaming takes the map away from its expected place while keeping it readable, and with the
  // library's copy removed below, the search has to ask.
  fs::rename(beside, dir.File("out/other.kxw"));
  {
    // other.kxw says it belongs to backup.zqa; make it name another archive.
    std::string bytes = testrig::ReadFile(dir.File("out/other.kxw"));
    const std::size_t at = bytes.find("backup.zqa");
    ASSERT_NE(at, std::string::npos);
    // "nobody" is as long as "backup", so nothing after the name moves and the name alone differs.
    bytes.replace(at, 6, "nobody");
    testrig::WriteFile(dir.File("out/other.kxw"), bytes);
  }
  fs::remove(maps[0]);
  // Answer 0 offers g_mapPath once. The sequence is then: not found, other.kxw offered, rejected
  // for its name, not found again, and this time the reply is 2, which leads to the rebuild. That
  // makes the three questions checked below.
  g_mapAnswer = 0;
  g_mapPath = dir.File("out/other.kxw");
  {
    CArchive a(nullptr);
    ASSERT_EQ(LoadMapOf(&a, path), 0u);
    ASSERT_EQ(g_asked.size(), 3u);
    EXPECT_EQ(g_asked[0].question, kQuestionMapNotFound);
    EXPECT_EQ(g_asked[1].question, kQuestionMapRejected);
    EXPECT_EQ(g_asked[1].path, dir.File("out/other.kxw"));
    EXPECT_EQ(g_asked[2].question, kQuestionMapNotFound);
    ExpectSectors(&a);
  }
  // Cancelling the search gives 73731.
  fs::remove(beside);
  fs::remove(maps[0]);
  g_cancelMap = true;
  {
    CArchive a(nullptr);
    // The cancel flag outranks the answer in the same record: the handler still writes 2, which
    // without the flag would start a rebuild.
    EXPECT_EQ(LoadMapOf(&a, path), kMapSearchCancelled);
  }
}

TEST_F(ArchiveObjects, AMissingVolumeIsAskedForByName) {
  const std::string path = dir.File("backup.zqa");
  {
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
    Write(&a, "", 6);
    EXPECT_EQ(a.Close(), 0u);
  }
  // The third file of the set goes, so reading starts well and fails only when the sequence
  // reaches it.
  fs::remove(dir.File("backup.002"));
  CArchive a(nullptr);
  ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
  ASSERT_EQ(a.Open(), 0u);
  std::vector<std::uint8_t> buffer(32 * 512);
  EngineError e = 0;
  // Ten rounds are more than the six blocks written. If the gap went unnoticed, the loop would
  // still end, and the check after it would fail.
  for (int i = 0; i < 10 && e == 0; ++i) {
    std::uint8_t rec[trannic::kBlockRecordSize] = {};
    e = a.ReadNextBlock(rec, nullptr, buffer.data(), nullptr, nullptr);
  }
  EXPECT_EQ(e, zerr::kAborted);
  ASSERT_EQ(g_asked.size(), 1u);
  EXPECT_EQ(g_asked[0].question, kQuestionOpenVolume);
  // The request already carries the full path of the volume that should come next, so the user can
  // be told which file is missing.
  EXPECT_EQ(g_asked[0].path, dir.File("backup.002"));
}

TEST_F(ArchiveObjects, AProtectedArchiveIsOnlyHandedOutAndDeletedWithItsPassword) {
  const std::string path = dir.File("backup.zqa");
  {
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
    Write(&a, "pw", 4);
    EXPECT_EQ(a.Close(), 0u);
  }
  CArchiveList list(nullptr);
  const auto ref = Ref(path);
  // The same reference with the right password must give back the same object, and the refused
  // attempts in between must add nothing, which is why the count stays at 1 after four calls.
  CArchive* opened = list.FindOrOpen(nullptr, ref.data(), "pw", true, false);
  ASSERT_NE(opened, nullptr) << list.GetLastError();
  EXPECT_NE(opened->GetHandle(), kNullHandle);
  EXPECT_EQ(ResolveArchive(opened->GetHandle()), opened);
  EXPECT_EQ(list.FindOrOpen(nullptr, ref.data(), "", true, false), nullptr);
  EXPECT_EQ(list.GetLastError(), kArchiveWrongPassword);
  EXPECT_EQ(list.FindOrOpen(nullptr, ref.data(), "other", true, false), nullptr);
  EXPECT_EQ(list.FindOrOpen(nullptr, ref.data(), "pw", true, false), opened);
  EXPECT_EQ(list.GetCount(), 1u);

  // The number of directory entries is taken before the attempts, so a deletion that stops halfway
  // on a wrong password would show as well as a complete one.
  const auto before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{});
  for (const char* wrong : {"", "nope"}) {
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(ref.data()), 0u);
    ASSERT_TRUE(a.SetPassword(wrong));
    EXPECT_EQ(a.DeleteFiles(), kArchiveWrongPassword) << wrong;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), before);
  }
  // Fourteen characters are one more than a password may have, so it is refused rather than
  // shortened.
  EXPECT_FALSE(opened->SetPassword("fourteen-chars"));
  // The handle is copied out first because `opened` belongs to the list and must not be used once
  // ReleaseArchives has run. Looking up the old number must then find nothing.
  const ZHandle handle = opened->GetHandle();
  list.ReleaseArchives();
  EXPECT_EQ(ResolveArchive(handle), nullptr) << "a released archive's handle is stale";

  // Listed without its password, it takes one only once an open proved it.
  CArchiveList listed(nullptr);
  // With no password given and the fourth argument false, the object is listed without proof. The
  // attempts below show the two states: while it has no password, a given one is tried by opening
  // the archive; once one is kept, a given one must equal it.
  CArchive* bare = listed.FindOrOpen(nullptr, ref.data(), "", false, false);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(listed.FindOrOpen(nullptr, ref.data(), "nope", false, false), nullptr);
  EXPECT_EQ(listed.GetLastError(), kArchiveWrongPassword);
  EXPECT_EQ(bare->GetPassword(), nullptr) << "a wrong password is not kept";
  EXPECT_EQ(listed.FindOrOpen(nullptr, ref.data(), "pw", false, false), bare);
  ASSERT_NE(bare->GetPassword(), nullptr);
  EXPECT_STREQ(bare->GetPassword(), "pw");
  // The open that proved the password must be closed again, so listing leaves no archive open
  // behind it.
  EXPECT_EQ(bare->GetOpenCount(), 0u);
  EXPECT_EQ(listed.FindOrOpen(nullptr, ref.data(), "nope", false, false), nullptr) << "now it must match";
  listed.ReleaseArchives();

  CArchive a(nullptr);
  ASSERT_EQ(a.SetReference(ref.data()), 0u);
  ASSERT_TRUE(a.SetPassword("pw"));
  EXPECT_EQ(a.DeleteFiles(), 0u);
  EXPECT_TRUE(fs::is_empty(dir.path()) || !fs::exists(path));
  EXPECT_FALSE(fs::exists(dir.File("backup.001")));
}

}  // namespace

#include "backup/archive/ArchiveRWBlock.h"

namespace {

TEST_F(ArchiveObjects, TheBlockDeviceReadsThePartitionImageThroughWindows) {
  const std::string path = dir.File("part.zqa");
  // 9000 sectors are not a whole number of 1024-sector blocks, so the last stretch is a short one.
  constexpr std::uint32_t kSectors = 9000;
  std::vector<std::uint8_t> image(std::size_t(kSectors) * 512);
  std::mt19937 rng(9);
  // Only each fourth byte is random and the rest stay zero, which leaves the stored blocks
  // something to compress.
  for (std::size_t i = 0; i < image.size(); i += 4) image[i] = std::uint8_t(rng());
  {
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
    std::vector<std::uint8_t> header(3000, 0);
    const std::uint32_t hl = 3000, bs = 1024, handle = 457;
    std::memcpy(&header[trannic::kHdrLength], &hl, 4);
    std::memcpy(&header[trannic::kHdrBlockSize], &bs, 4);
    std::memcpy(&header[trannic::kHdrHandleLength], &handle, 4);
    header[trannic::kHdrKind] = 0;
    // Offsets 20 and 53 of the partition record hold the size and the file system kind that the
    // device later reports through TotalSectors and FsKind.
    std::memcpy(&header[trannic::kHdrHandleArea + 20], &kSectors, 4);
    header[trannic::kHdrHandleArea + 53] = 7;
    ASSERT_EQ(a.Create(nullptr, 0, 1, header.data(), nullptr), 0u);
    // The used parts only, as an image writer stores them.
    for (std::uint32_t first = 0; first < kSectors; first += 2048) {
      // Stretches begin at 0, 2048, 4096, 6144 and 8192. The first four store 1000 sectors each;
      // the last stores min(1000, 9000 - 8192) = 808 and so ends exactly at the partition's end.
      const std::uint32_t count = std::min<std::uint32_t>(1000, kSectors - first);
      std::uint8_t rec[trannic::kBlockRecordSize] = {};
      std::memcpy(rec + trannic::kBlockFirst, &first, 4);
      std::memcpy(rec + trannic::kBlockCount, &count, 4);
      ASSERT_EQ(a.WriteNextBlock(rec, nullptr, &image[std::size_t(first) * 512], nullptr, nullptr), 0u);
      // Sectors left out of the archive must read back as zeros, so the expected image is cleared
      // there: after the first stretch, sectors 1000 to 2047. The last stretch has nothing to
      // clear, since both ends of its range are 9000.
      std::fill(image.begin() + std::size_t(first + count) * 512,
                image.begin() + std::size_t(std::min(first + 2048, kSectors)) * 512, 0);
    }
    ASSERT_EQ(a.WriteMaps(false, true), 0u);
    ASSERT_EQ(a.Close(), 0u);
  }
  CArchiveRWBlock device;
  CArchiveList notAnArchive(nullptr);
  // A live object of another class is passed, so Init has to check what it was given rather than
  // only whether the pointer is null.
  EXPECT_EQ(device.Init(&notAnArchive), CArchiveRWBlock::kBadArgument);
  CArchive a(nullptr);
  ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
  // The archive has only its reference at this point; Init opens it and finds the map. Release at
  // the end must give that open back, which the final open count checks.
  ASSERT_EQ(device.Init(&a), 0u);
  EXPECT_TRUE(g_asked.empty()) << "the map beside the archive was taken";
  EXPECT_EQ(device.TotalSectors(), kSectors);
  EXPECT_EQ(device.FsKind(), 7);
  EXPECT_TRUE(device.IsReadOnly());
  std::uint8_t sector[512];
  EXPECT_EQ(device.WriteBlocks(0, sector, 1), CArchiveRWBlock::kReadOnly);
  // Setters that would make a block of no sectors are refused.
  device.SetBlockSize(0);
  device.SetBlockSize(100);
  // Both refused values leave the block size at 512, so the block count still equals the sector
  // count.
  EXPECT_EQ(device.GetBlockSize(), 512u);
  EXPECT_EQ(device.GetNumberOfBlocks(), kSectors);
  device.SetBlockSize(4096);
  // A 4096-byte block takes 8 sectors, so 9000 sectors give 1125 blocks. The size goes back to 512
  // below because the reads that follow count in sectors.
  EXPECT_EQ(device.GetNumberOfBlocks(), kSectors / 8);
  device.SetBlockSize(512);
  // Across the first window's end: two loads; inside the second: none more.
  std::vector<std::uint8_t> got(200 * 512);
  // Sectors 4000 to 4199 mix both kinds: up to 4095 they lie in a gap and read as zeros, and from
  // 4096 on they come from a stored stretch.
  ASSERT_EQ(device.ReadBlocks(4000, got.data(), 200), 0u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 4000 * 512));
  EXPECT_EQ(device.Loads(), 2u);
  ASSERT_EQ(device.ReadBlocks(4200, got.data(), 200), 0u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 4200 * 512));
  // Loads counts over the device's whole life, so an unchanged 2 proves that this read was served
  // from the window already held.
  EXPECT_EQ(device.Loads(), 2u);
  // Ends exactly at sector 9000, the furthest a read may go. The next one would end at 9050 and is
  // refused instead of being cut short.
  ASSERT_EQ(device.ReadBlocks(8900, got.data(), 100), 0u);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100 * 512, image.begin() + 8900 * 512));
  EXPECT_EQ(device.ReadBlocks(8950, got.data(), 100), CArchiveRWBlock::kBadArgument) << "past the partition";
  device.Release();
  EXPECT_EQ(a.GetOpenCount(), 0u);
}

}  // namespace

#include "backup/archive/ArchiveInfo.h"

namespace {

// An archive of one small block whose header carries the given handle area.
void WriteWithHandleArea(const std::string& path, const std::vector<std::uint8_t>& area, std::uint8_t kind,
                         std::uint8_t flags = 0) {
  // The time, version and comment are fixed because tests look for these same values in the
  // information record. No parameters are passed, so the archive has no password. `kind` and
  // `flags` go into the header as given, which lets a caller build archives that are to be
  // refused.
  CArchive a(nullptr);
  ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
  std::vector<std::uint8_t> header(3000, 0);
  const std::uint32_t hl = 3000, bs = 8, handle = std::uint32_t(area.size()), time = 1234567, version = 0x20001;
  std::memcpy(&header[trannic::kHdrLength], &hl, 4);
  std::memcpy(&header[trannic::kHdrBlockSize], &bs, 4);
  std::memcpy(&header[trannic::kHdrHandleLength], &handle, 4);
  std::memcpy(&header[trannic::kHdrTime], &time, 4);
  std::memcpy(&header[trannic::kHdrVersion], &version, 4);
  std::strcpy(reinterpret_cast<char*>(&header[trannic::kHdrComment]), "nightly");
  header[trannic::kHdrKind] = kind;
  header[trannic::kHdrFlags] = flags;
  std::copy(area.begin(), area.end(), header.begin() + trannic::kHdrHandleArea);
  ASSERT_EQ(a.Create(nullptr, 0, 1, header.data(), nullptr), 0u);
  ASSERT_EQ(a.Close(), 0u);
}

// Copies the bytes because many of the offsets read here, such as 957, are not multiples of four.
std::uint32_t At32(const std::uint8_t* p, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}

TEST_F(ArchiveObjects, TheInformationRecordComesFromTheHeaderOnceAndIsKeptAfterwards) {
  const std::string path = dir.File("info.zqa");
  std::vector<std::uint8_t> record(457, 0);
  record[0] = 0x81;
  record[1] = 21;   // a dynamic volume
  record[2] = 0x05; // active, primary
  record[3] = 0x02;
  // The record claims 2000 used sectors in a partition of 1000. The information must keep the 2000
  // as stored at offset 356 while the figure at 957 is limited to 1000.
  const std::uint32_t start = 63, size = 1000, used = 2000;  // more used than there is
  std::memcpy(&record[16], &start, 4);
  std::memcpy(&record[20], &size, 4);
  std::memcpy(&record[56], &used, 4);
  std::memcpy(&record[42], "LABEL      ", 11);
  record[53] = 7;
  WriteWithHandleArea(path, record, 0);
  CArchive a(nullptr);
  ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
  std::vector<std::uint8_t> info(kArchiveInfoSize);
  ASSERT_EQ(a.GetArchiveInfo(info.data()), 0u);
  EXPECT_EQ(a.GetOpenCount(), 0u);
  EXPECT_EQ(At32(info.data(), kAiHandle), a.GetHandle());
  // The header was written with kind 0, but the record reports 1: the two use different numbering,
  // so a header kind must not be compared with a kKind value directly.
  EXPECT_EQ(At32(info.data(), kAiKind), 1u);
  EXPECT_EQ(a.GetContentKind(), 1);
  EXPECT_EQ(At32(info.data(), kAiTime), 1234567u);
  EXPECT_EQ(At32(info.data(), kAiVersion), 0x20001u);
  EXPECT_EQ(At32(info.data(), kAiStamp), 0x90091FC2u);
  EXPECT_STREQ(reinterpret_cast<char*>(&info[kAiComment]), "nightly");
  EXPECT_EQ(info[kAiFlags], 0x02 | 0x80) << "compressed, signed";
  EXPECT_EQ(std::memcmp(&info[kAiRecord], record.data(), 457), 0) << "the whole partition record";
  const std::uint8_t* p = &info[kAiInfo];
  EXPECT_EQ(At32(p, 0), 1312u);
  EXPECT_EQ(At32(p, 12), 21u);
  EXPECT_EQ(At32(p, 16), 1u);
  EXPECT_EQ(At32(p, 356), 2000u);
  EXPECT_EQ(At32(p, 957), 1000u);
  EXPECT_EQ(At32(p, 376), 63u);
  // The last sector is inclusive: 63 + 1000 - 1 = 1062.
  EXPECT_EQ(At32(p, 380), 1062u);
  EXPECT_EQ(p[985], 0x09);
  EXPECT_EQ(p[986], 0x03);
  EXPECT_EQ(p[1002], 0);
  EXPECT_EQ(std::memcmp(p + 1017, "LABEL", 5), 0);
  // The record carries a handle to the file name, not the text, so the name has to be fetched
  // through ResolveBuffer.
  ZRecordBuffer* name = ResolveBuffer(At32(info.data(), kAiFileName));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(name->data)), path);
  // Kept: a second call opens nothing, even with the files gone.
  fs::remove(path);
  std::vector<std::uint8_t> again(kArchiveInfoSize);
  EXPECT_EQ(a.GetArchiveInfo(again.data()), 0u);
  EXPECT_TRUE(again == info);

  // A handle area of one byte: no record, no partition information.
  const std::string empty = dir.File("empty.zqa");
  WriteWithHandleArea(empty, std::vector<std::uint8_t>(1, 0x42), 0);
  CArchive b(nullptr);
  ASSERT_EQ(b.SetReference(Ref(empty).data()), 0u);
  // `info` still holds the first archive's data, so the two checks below prove that these areas
  // are filled anew and not just left alone.
  ASSERT_EQ(b.GetArchiveInfo(info.data()), 0u);
  EXPECT_TRUE(std::all_of(info.begin() + kAiRecord, info.begin() + kAiRecord + 457, [](std::uint8_t c) { return c == 0xFF; }));
  EXPECT_TRUE(std::all_of(info.begin() + kAiInfo, info.begin() + kAiInfo + 1312, [](std::uint8_t c) { return c == 0; }));
  // A record of type 7 and FAT kind gives kind 13 and the FAT flag.
  record[1] = 7;
  record[53] = 1;
  // Called directly, the conversion writes from the start of the buffer, so the offsets here are
  // those used above with `p`, without kAiInfo added.
  PartitionRecordToInfo(record.data(), info.data());
  EXPECT_EQ(At32(info.data(), 12), 13u);
  EXPECT_EQ(info[1002], 0x10);
}

}  // namespace

namespace {

// An archive marked as of the old format is described by the library's
// old-format reader, which ours does not have: it is refused as "not
// supported", never read as an archive of today's format.
TEST_F(ArchiveObjects, AnOldFormatArchiveIsRefusedAsNotSupported) {
  const std::string path = dir.File("old.zqa");
  WriteWithHandleArea(path, std::vector<std::uint8_t>(457, 0), 0, 0x40);
  CArchive a(nullptr);
  ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
  // The pattern 0xAB makes any write visible; a buffer of zeros could not show that a refused call
  // had stored zeros.
  std::vector<std::uint8_t> info(kArchiveInfoSize, 0xAB);
  EXPECT_EQ(a.GetArchiveInfo(info.data()), zerr::kInvalidOpcode);
  EXPECT_EQ(a.GetOpenCount(), 0u) << "closed again";
  EXPECT_TRUE(std::all_of(info.begin(), info.end(), [](std::uint8_t c) { return c == 0xAB; })) << "nothing filled";
  // A refused archive leaves the content kind undetermined, which reads as -1; a successful call
  // would have set it.
  EXPECT_EQ(a.GetContentKind(), -1);
  // The same header without the mark reads.
  const std::string today = dir.File("today.zqa");
  WriteWithHandleArea(today, std::vector<std::uint8_t>(457, 0), 0, 0);
  CArchive b(nullptr);
  ASSERT_EQ(b.SetReference(Ref(today).data()), 0u);
  EXPECT_EQ(b.GetArchiveInfo(info.data()), 0u);
}

TEST_F(ArchiveObjects, VerifyReadsEveryRecordAndReportsDamageAndTruncation) {
  const std::string path = dir.File("v.zqa");
  std::vector<std::uint8_t> record(457, 0);
  WriteWithHandleArea(path, record, 0);
  {
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
    EXPECT_EQ(a.Verify(), 0u);
    EXPECT_EQ(a.GetOpenCount(), 0u);
  }
  const auto size = fs::file_size(path);
  const std::string byte = testrig::ReadRange(path, size - 100, 1);
  // Flips a single bit near the end of the file and keeps the old byte, so the file can be made
  // whole again for the next step.
  testrig::WriteRange(path, size - 100, std::string(1, char(byte[0] ^ 8)));
  {
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
    EXPECT_EQ(a.Verify(), trannic::kDamaged);
  }
  // The damaged byte is put back before the cut, so the shortened file has one fault only and the
  // two results cannot be mixed up.
  testrig::WriteRange(path, size - 100, byte);
  fs::resize_file(path, size - 30);
  {
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
    EXPECT_EQ(a.Verify(), trannic::kIncomplete);
  }
  // A merged archive (header kind 2) is not verified, and says so.
  WriteWithHandleArea(path, record, 2);
  CArchive a(nullptr);
  ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
  EXPECT_EQ(a.Verify(), trannic::kNotAnArchive);
}

}  // namespace

namespace {

TEST_F(ArchiveObjects, PredicatesReadTheParametersOrTheHeader) {
  CArchive a(nullptr);
  // No reference and no parameters are set here, so these are the answers of an empty object. Some
  // of them are true, and the flags below have to turn signing off, not on.
  EXPECT_FALSE(a.IsMultiDisc());
  EXPECT_TRUE(a.SignsArchive());
  EXPECT_TRUE(a.BacksUpTempFiles());
  EXPECT_TRUE(a.SkipsExclusionHook());
  EXPECT_FALSE(a.IsCompressed());
  std::vector<std::uint8_t> params(1211, 0);
  const std::uint32_t length = 1211, flags = 0x200 | 0x40 | 0x100000 | 0x80000;
  std::memcpy(&params[0], &length, 4);
  std::memcpy(&params[16], &flags, 4);
  params[24] = 5;
  ASSERT_EQ(a.SetBackupParams(params.data()), 0u);
  EXPECT_TRUE(a.IsMultiDisc());
  EXPECT_TRUE(a.IsSizePrediction());
  EXPECT_TRUE(a.IsSectorBySector());
  EXPECT_TRUE(a.IsCompressed());
  EXPECT_FALSE(a.SignsArchive());
  EXPECT_TRUE(a.BacksUpTempFiles());
  EXPECT_FALSE(a.HasBaseArchive());
  // A 14-character password in the parameters is refused, not cut.
  std::memcpy(&params[32], "fourteen-chars", 14);
  EXPECT_EQ(a.SetBackupParams(params.data()), trannic::kPasswordTooLong);
  EXPECT_EQ(a.GetPassword(), nullptr);
}

TEST_F(ArchiveObjects, ArchivesFitTheirKindOfTargetAndSortByTheirPartitionsStart) {
  CArchiveList list(nullptr);
  // The starts are given out of order, and sorting by file name would give p2000, p500, p63, the
  // reverse of what is wanted. Only a numeric comparison of the starts passes.
  for (std::uint32_t start : {500u, 63u, 2000u}) {
    std::vector<std::uint8_t> record(457, 0);
    const std::uint32_t size = 100;
    std::memcpy(&record[16], &start, 4);
    std::memcpy(&record[20], &size, 4);
    const std::string path = dir.File("p" + std::to_string(start) + ".zqa");
    WriteWithHandleArea(path, record, 0);
    CArchive* a = list.FindOrOpen(nullptr, Ref(path).data(), "", false, false);
    ASSERT_NE(a, nullptr);
  }
  ASSERT_EQ(list.SortByStart(), 0u);
  std::vector<std::string> order;
  for (CArchive* a = list.GetFirst(); a; a = list.GetNext(a)) order.push_back(fs::path(a->GetFileName()).filename());
  EXPECT_EQ(order, (std::vector<std::string>{"p63.zqa", "p500.zqa", "p2000.zqa"}));
  // The first after sorting is p63.zqa, a partition archive. A partition and a dynamic volume may
  // take it; a whole disk, an archive and the unlisted kind 4 may not.
  CArchive* a = list.GetFirst();
  EXPECT_EQ(a->CheckFits(kKindPartition), 0u);
  EXPECT_EQ(a->CheckFits(kKindDynamicVolume), 0u);
  EXPECT_EQ(a->CheckFits(kKindHardDisk), kArchiveDoesNotFit);
  EXPECT_EQ(a->CheckFits(4), kArchiveDoesNotFit);
  EXPECT_EQ(a->CheckFits(kKindArchive), kArchiveDoesNotFit);
  list.ReleaseArchives();
}

}  // namespace

namespace {

// A disk archive: its disk record, a primary partition, an extended
// container and a logical partition, each partition in a volume of its own.
TEST_F(ArchiveObjects, ADiskArchiveListsItsPartitionsWithAContainerForTheExtendedOne) {
  fs::create_directories(dir.File("moved"));
  for (const char* name : {"p1.zqa", "p5.zqa"}) WriteWithHandleArea(dir.File(std::string("moved/") + name), std::vector<std::uint8_t>(457, 0), 0);
  // After the 373-byte disk record come four partition records of 457 bytes: the primary at 373,
  // the extended one at 830, the logical one at 1287, and at 1744 one whose first two bytes are
  // FF, which yields no child.
  std::vector<std::uint8_t> area(373 + 4 * 457, 0);
  std::uint8_t* primary = &area[373];
  primary[2] = 0x04;
  std::uint8_t* extended = &area[373 + 457];
  extended[3] = 0x01;
  std::uint8_t* logical = &area[373 + 2 * 457];
  logical[1] = 7;
  area[373 + 3 * 457] = 0xFF;
  area[373 + 3 * 457 + 1] = 0xFF;
  const std::string disk = dir.File("moved/disk.zqa");
  {
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(Ref(disk).data()), 0u);
    std::vector<std::uint8_t> header(6000, 0);
    const std::uint32_t hl = 6000, bs = 8, handle = std::uint32_t(area.size()), version = 0x20001;
    std::memcpy(&header[trannic::kHdrLength], &hl, 4);
    std::memcpy(&header[trannic::kHdrBlockSize], &bs, 4);
    std::memcpy(&header[trannic::kHdrHandleLength], &handle, 4);
    std::memcpy(&header[trannic::kHdrVersion], &version, 4);
    header[trannic::kHdrKind] = 3;
    const std::uint32_t time = 1234567;
    std::memcpy(&header[trannic::kHdrTime], &time, 4);
    std::strcpy(reinterpret_cast<char*>(&header[trannic::kHdrComment]), "nightly");
    std::copy(area.begin(), area.end(), header.begin() + trannic::kHdrHandleArea);
    // The references still name the folder the archive was written in.
    auto r1 = Ref("/gone/p1.zqa"), r5 = Ref("/gone/p5.zqa");
    // References are paired with partitions in order, and the extended record takes none: p1 goes
    // to the primary and p5 to the logical partition. They must be in the header before Create
    // writes it.
    ASSERT_EQ(naInsertRef(header.data(), r1.data(), 0), 1);
    ASSERT_EQ(naInsertRef(header.data(), r5.data(), 0), 1);
    ASSERT_EQ(a.Create(nullptr, 0, 1, header.data(), nullptr), 0u);
    ASSERT_EQ(a.Close(), 0u);
  }
  CArchive a(nullptr);
  ASSERT_EQ(a.SetReference(Ref(disk).data()), 0u);
  CArchive** children = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(a.ListChildren(&children, &count, true), 0u);
  EXPECT_TRUE(g_asked.empty()) << "found beside the disk archive";
  // The logical partition is not counted here, since it is listed under the container: three real
  // records give two children at this level.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(children[0]->GetContentKind(), 1);
  EXPECT_STREQ(children[0]->GetFileName(), dir.File("moved/p1.zqa").c_str());
  EXPECT_EQ(children[0]->GetParentArchive(), &a);
  CArchive* container = children[1];
  EXPECT_TRUE(container->IsVirtual());
  EXPECT_EQ(container->GetContentKind(), 2);
  EXPECT_EQ(container->Open(), 0u) << "a virtual archive never opens the library";
  EXPECT_EQ(container->GetLibraryArchive(), nullptr);
  EXPECT_EQ(container->Close(), 0u);
  // The caller frees the array but not the archives in it; they stay with their parent, which is
  // why `container` can still be used on the lines below.
  delete[] children;
  CArchive** members = nullptr;
  ASSERT_EQ(container->ListChildren(&members, &count, true), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(members[0]->GetFileName(), dir.File("moved/p5.zqa").c_str());
  // p5.zqa was written with a record of zeros, so the 7 can come only from the disk archive's
  // table. A member's record is the one its parent holds.
  EXPECT_EQ(members[0]->GetObjectRecord()[1], 7);
  // A member's information: its own record, the disk archive's time and comment.
  std::vector<std::uint8_t> info(kArchiveInfoSize);
  ASSERT_EQ(members[0]->GetChildArchiveInfo(info.data()), 0u);
  EXPECT_EQ(At32(info.data(), kAiKind), 1u);
  EXPECT_EQ(At32(info.data(), kAiTime), 1234567u);
  EXPECT_STREQ(reinterpret_cast<char*>(&info[kAiComment]), "nightly");
  EXPECT_EQ(info[kAiRecord + 1], 7);
  EXPECT_EQ(At32(info.data(), kAiInfo + 12), 13u);
  EXPECT_EQ(At32(info.data(), kAiHandle), members[0]->GetHandle());
  delete[] members;
  // A child moved after listing is found again and takes the old one's place.
  CArchive** top = nullptr;
  // Lists again to get the primary's object, because the first array has been freed. The same
  // archive object `a` must answer repeated listings.
  ASSERT_EQ(a.ListChildren(&top, &count, true), 0u);
  CArchive* first = top[0];
  delete[] top;
  fs::create_directories(dir.File("later"));
  fs::rename(dir.File("moved/p1.zqa"), dir.File("later/p1.zqa"));
  g_asked.clear();
  g_volumeAnswer = 1;
  // The listed object still has the old path, so the library asks for the volume; answer 1
  // together with this path sends it to the new place.
  g_answerPath = dir.File("later/p1.zqa");
  CArchive* reopened = nullptr;
  ASSERT_EQ(a.ReopenChild(first, &reopened, true), 0u);
  ASSERT_NE(reopened, nullptr);
  EXPECT_STREQ(reopened->GetFileName(), dir.File("later/p1.zqa").c_str());
  EXPECT_EQ(reopened->GetContentKind(), 1);
  // The replacement comes back already open, so the caller has to close it, as happens below.
  EXPECT_EQ(reopened->GetOpenCount(), 1u);
  EXPECT_EQ(GetArchiveFileName(reopened), reopened->GetFileName());
  EXPECT_TRUE(IsArchiveObject(reopened));
  EXPECT_FALSE(IsArchiveObject(&list_));
  reopened->Close();
  fs::rename(dir.File("later/p1.zqa"), dir.File("moved/p1.zqa"));
  g_volumeAnswer = 0;
  // SetUp does not clear this, and a path left here would be written into volume requests of later
  // tests.
  g_answerPath.clear();
  g_asked.clear();
  // A missing member volume is asked for; giving up ends the listing.
  fs::remove(dir.File("moved/p5.zqa"));
  // A new object is needed: `a` has its children listed already and might answer without looking
  // for the files. Counting has to find the children first, so the missing p5 is noticed here, and
  // the handler's 0 gives up.
  CArchive b(nullptr);
  ASSERT_EQ(b.SetReference(Ref(disk).data()), 0u);
  EXPECT_EQ(b.GetChildCount(&count), zerr::kAborted);
  ASSERT_EQ(g_asked.size(), 1u);
  EXPECT_EQ(g_asked[0].question, kQuestionOpenVolume);
}

}  // namespace

namespace {

TEST_F(ArchiveObjects, TheCallbackAsksAboutADamagedStretchWithItsSectors) {
  std::uint8_t block[trannic::kBlockRecordSize] = {};
  const std::uint32_t first = 100, count = 28;
  std::memcpy(block + trannic::kBlockFirst, &first, 4);
  std::memcpy(block + trannic::kBlockCount, &count, 4);
  // Static because a lambda that is to serve as a plain function pointer cannot capture local
  // variables.
  static std::uint32_t seen[2];
  SetCritAnsHandler([](int question, int additional) {
    ZRecordBuffer* b = ResolveBuffer(ZHandle(additional));
    if (question == 259 && b && b->capacity == 8) std::memcpy(seen, b->data, 8);
    // The 7 is an arbitrary value that must come back unchanged as the callback's result, showing
    // that the user's answer is passed on.
    return question == 259 ? 7 : 0;
  });
  EXPECT_EQ(ArchiveVolumeCallback(6, block, 0), 7u);
  EXPECT_EQ(seen[0], 100u);
  // The question carries the first sector and the one after the last: 100 and 100 + 28 = 128.
  EXPECT_EQ(seen[1], 128u);
  // Events of parts not built here answer "not supported".
  EXPECT_EQ(ArchiveVolumeCallback(5, Ref("/x").data(), 0), zerr::kInvalidOpcode);
  EXPECT_EQ(ArchiveVolumeCallback(11, Ref("/x").data(), 0), zerr::kInvalidOpcode);
  // Without an archive the name's last character is raised.
  auto ref = Ref("/d/backup.zq1");
  // The third argument is 0, so no archive and no counter are at hand; the name itself is changed
  // in place, from zq1 to zq2.
  EXPECT_EQ(ArchiveVolumeCallback(0, ref.data(), 0), 0u);
  EXPECT_STREQ(imgRef_GetFileName(ref.data()), "/d/backup.zq2");
}

}  // namespace

namespace {

// A progress sink that keeps what it is told.
class CRecordingSink final : public CProgressSink {
 public:
  void BeginSubStep() override { ++subSteps; }
  void SetSubPercent(float percent) override { sub.push_back(percent); }
  void SetOperationPercent(float percent, std::uint32_t* = nullptr) override { operation.push_back(percent); }
  EngineError Log(std::int32_t, std::int32_t, const char* text, std::uint32_t) override {
    // A null text is kept as an empty line, because building a string from a null pointer is not
    // allowed and dropping the call would hide it from the checks.
    logs.emplace_back(text ? text : "");
    return 0;
  }
  int Count(const std::string& prefix) const {
    // rfind with position 0 looks only at the start of the line, so this counts lines that begin
    // with the prefix, not those that contain it further on.
    return int(std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

  int subSteps = 0;
  std::vector<float> sub, operation;
  std::vector<std::string> logs;
};

TEST_F(ArchiveObjects, VerifyReportsEachVolumeAndItsShareAndStopsOnABreakOrAConfirmedCancel) {
  const std::string path = dir.File("out/backup.zqa");
  fs::create_directories(dir.File("out"));
  std::vector<std::uint8_t> record(457, 0);
  // 40 blocks of 32 sectors make 1280. It is stored as both the used sectors and the size, so the
  // amount the progress is measured against matches what Write stores, and the share can end at
  // exactly 100.
  const std::uint32_t used = 40 * 32;
  std::memcpy(&record[kRecordUsedSectors], &used, 4);
  std::memcpy(&record[20], &used, 4);  // the partition's size
  {
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
    Write(&a, "", 40, record);
    ASSERT_EQ(a.Close(), 0u);
  }
  int volumeFiles = 0;
  for (const auto& entry : fs::directory_iterator(dir.File("out"))) volumeFiles += entry.path().filename() != "backup.kxw";
  ASSERT_GT(volumeFiles, 4);

  {
    // The sink is not passed to the archive anywhere; creating it is enough for the reports to
    // reach it, so it must exist before Verify runs.
    CRecordingSink sink;
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
    ASSERT_EQ(a.Verify(), 0u);
    EXPECT_EQ(sink.Count("Check archive integrity: " + path + " "), 1);
    EXPECT_EQ(sink.Count("Processing file: "), volumeFiles) << "each volume once";
    EXPECT_EQ(sink.Count("Processing file: " + dir.File("out/backup.001")), 1);
    EXPECT_EQ(sink.subSteps, volumeFiles);
    ASSERT_FALSE(sink.operation.empty());
    EXPECT_TRUE(std::is_sorted(sink.operation.begin(), sink.operation.end()));
    // The overall share may stand still but not fall, and its last report must be exactly 100. The
    // share within a volume starts again with each file, so that one is checked for its range and
    // for one 100 per volume.
    EXPECT_EQ(sink.operation.back(), 100.0f);
    ASSERT_FALSE(sink.sub.empty());
    EXPECT_TRUE(std::all_of(sink.sub.begin(), sink.sub.end(), [](float p) { return p >= 0 && p <= 100; }));
    EXPECT_EQ(std::count(sink.sub.begin(), sink.sub.end(), 100.0f), volumeFiles) << "every volume read to its end";
    EXPECT_TRUE(g_asked.empty());

    // Reads by sector through the block device open volumes without a word.
    CArchiveRWBlock device;
    ASSERT_EQ(device.Init(&a), 0u);
    // Emptied after Verify, so that the count below covers only the sector reads.
    sink.logs.clear();
    std::vector<std::uint8_t> buffer(std::size_t(used) * 512);
    ASSERT_EQ(device.ReadBlocks(0, buffer.data(), used), 0u);
    EXPECT_TRUE(buffer == data);
    EXPECT_EQ(sink.Count("Processing file: "), 0);
    device.Release();
  }

  // A hard break ends Verify without a question and is used up by it. A soft break asks first:
  // when taken back, the check runs to its end with result 0; when confirmed, it aborts and leaves
  // the hard break set for the operation around it, hence breakAfter 1 in the last case only.
  struct Case {
    const char* what;
    bool hardBreak;
    int confirm;
    EngineError want;
    std::uint32_t breakAfter;
  } cases[] = {
      {"a break of the step", true, 0, zerr::kAborted, 0},
      {"a cancel the user takes back", false, 0, 0, 0},
      {"a cancel the user confirms", false, 1, zerr::kAborted, 1},
  };
  for (const Case& c : cases) {
    CRecordingSink sink;
    g_asked.clear();
    g_confirmAnswer = c.confirm;
    if (c.hardBreak) engine::SetBreak(1);
    else engine::SetSoftBreak(1);
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
    EXPECT_EQ(a.Verify(), c.want) << c.what;
    EXPECT_EQ(a.GetOpenCount(), 0u) << c.what;
    EXPECT_EQ(engine::IsBreak(), c.breakAfter) << c.what;
    EXPECT_EQ(engine::IsSoftBreak(), 0u) << c.what << ": the request is taken";
    const auto asked = std::count_if(g_asked.begin(), g_asked.end(), [](const Asked& x) { return x.question == kQuestionConfirmCancel; });
    EXPECT_EQ(asked, c.hardBreak ? 0 : 1) << c.what;
    if (c.want) {
      EXPECT_EQ(sink.operation.size(), 1u) << c.what << ": it ends after the first block";
    }
    // The confirmed cancel leaves the break set, which would otherwise reach the device or archive
    // used next.
    engine::SetBreak(0);
  }
}

}  // namespace

namespace {

TEST_F(ArchiveObjects, DiscSessionEventsBecomeLogLinesQuestionsAndTheBurnsProgress) {
  CRecordingSink sink;
  char file[] = "/d/backup.zqa";
  std::string a = "first", b = "second", c = "drive";
  // The buffers point into the local strings, and the capacity includes the terminator. The
  // strings must not change or go away until the handles are unregistered below.
  ZRecordBuffer ba{a.data(), std::uint32_t(a.size() + 1)}, bb{b.data(), std::uint32_t(b.size() + 1)},
      bc{c.data(), std::uint32_t(c.size() + 1)};
  const ZHandle ha = RegisterBuffer(&ba), hb = RegisterBuffer(&bb), hc = RegisterBuffer(&bc);
  std::uint8_t pair[8], speed[12];
  std::memcpy(pair, &ha, 4);
  std::memcpy(pair + 4, &hb, 4);
  // The free space goes in as 10 << 9 = 5120 and appears in the line as 10, so the callback
  // divides it by 512. The rate is printed as given.
  const std::uint32_t rate = 4, bytes = 10 << 9;
  std::memcpy(speed, &rate, 4);
  std::memcpy(speed + 4, &bytes, 4);
  std::memcpy(speed + 8, &hc, 4);
  struct Case {
    std::uint8_t event;
    // Depending on the event this is a pointer to a record or text, or a plain number carried in
    // the pointer itself, such as 700 for event 14. Those values must not be dereferenced.
    void* data;
    const char* line;  // the log line, or null for none
  } cases[] = {
      {0, nullptr, "Session opening..."},
      {1, pair, "Recorder: first second"},
      {2, speed, "drive disc: writing at 4 KB/s, 10 Mb free"},
      {6, file, "Backup to file: /d/backup.zqa"},
      {7, nullptr, "Finishing the disc..."},
      {9, nullptr, "Session closing (it may take about a minute)..."},
      {11, reinterpret_cast<void*>(1), "Erasing the whole disc (it may take a long time)..."},
      {11, nullptr, "Quick erasing the disc..."},
      {12, file, "Form ISO9660 file: /d/backup.zqa"},
      {13, file, "/d/backup.zqa file open error"},
      {14, reinterpret_cast<void*>(700), "700 Mb remained to burn..."},
      {14, nullptr, nullptr},
      {16, nullptr, "The operation was aborted by user"},
      {3, file, nullptr},
      {99, file, nullptr},
  };
  for (const Case& k : cases) {
    sink.logs.clear();
    // Each case must return 0, including the unknown event 99, which is passed over without a log
    // line.
    EXPECT_EQ(DiscSessionCallback(k.event, nullptr, k.data, 0), 0u) << int(k.event);
    if (k.line) {
      EXPECT_EQ(sink.logs, std::vector<std::string>{k.line}) << int(k.event);
    } else {
      EXPECT_TRUE(sink.logs.empty()) << int(k.event);
    }
  }
  // Event 14 occurs twice in the table, but the one with nothing remaining neither logs nor begins
  // a sub-step, so the total is 1.
  EXPECT_EQ(sink.subSteps, 1) << "a burn's remaining amount begins a sub-step";
  EXPECT_EQ(DiscSessionCallback(2, nullptr, nullptr, 0), zerr::kBadParameter);
  UnregisterBuffer(ha);
  UnregisterBuffer(hb);
  UnregisterBuffer(hc);

  // The burn's percentage; a confirmed cancel or a break ends it with 1.
  g_asked.clear();
  EXPECT_EQ(DiscSessionCallback(15, nullptr, reinterpret_cast<void*>(40), 0), 0u);
  // The percentage arrives as a number in the data pointer: 40 becomes 40.0 in the sink.
  EXPECT_EQ(sink.sub, std::vector<float>{40.0f});
  engine::SetSoftBreak(1);
  g_confirmAnswer = 0;
  EXPECT_EQ(DiscSessionCallback(15, nullptr, reinterpret_cast<void*>(50), 0), 0u);
  EXPECT_EQ(engine::IsSoftBreak(), 0u);
  engine::SetSoftBreak(1);
  g_confirmAnswer = 1;
  EXPECT_EQ(DiscSessionCallback(15, nullptr, reinterpret_cast<void*>(60), 0), 1u);
  // Here the confirmed cancel is handed over through the return value 1 and the break flag is
  // cleared, unlike in Verify, which leaves it set.
  EXPECT_EQ(engine::IsBreak(), 0u) << "the break is taken";
  // The two soft breaks asked one question each, the first taken back and the second confirmed;
  // the plain percentage before them asked nothing.
  ASSERT_EQ(g_asked.size(), 2u);
  EXPECT_EQ(g_asked[0].question, kQuestionConfirmCancel);
  engine::SetBreak(1);
  EXPECT_EQ(DiscSessionCallback(15, nullptr, reinterpret_cast<void*>(70), 0), 1u);
  EXPECT_EQ(engine::IsBreak(), 0u);

  // Event 10 asks question 258 with its data word, or 270 with the extra word.
  g_asked.clear();
  // The data word 5 with no extra word selects question 258; an empty data word with 9 as the
  // extra selects 270. The handler answers 0 to both, and that is what the callback returns.
  EXPECT_EQ(DiscSessionCallback(10, nullptr, reinterpret_cast<void*>(5), 0), 0u);
  EXPECT_EQ(DiscSessionCallback(10, nullptr, nullptr, 9), 0u);
  ASSERT_EQ(g_asked.size(), 2u);
  EXPECT_EQ(g_asked[0].question, 258);
  EXPECT_EQ(g_asked[1].question, 270);
}

}  // namespace
