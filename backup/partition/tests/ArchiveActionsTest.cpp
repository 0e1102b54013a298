// The archive actions as a whole: every row of the archive family is built
// and keeps its length rule; the queries on handed-out archives answer from
// outside, through engine_driver, on archives of a disk the real tools made.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/partition/tests/ArchiveRequests.h"
#include "engine/core/ActionTable.h"
#include "engine/core/StubAct.h"
#include "engine/core/tests/EngineFixture.h"
#include "enginehost/WholeEngine.h"
#include "tests/fixtures/Fixtures.h"

#ifndef ENGINE_DRIVER_PATH
#error "the build names the driver program"
#endif

namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kNotBuilt = 65683;

class ArchiveActionsTest : public EngineTest {};

// Every archive row, registered with the whole engine, answers its short and
// null records by its rule and does real work (whatever its verdict on a
// zeroed record) for a record of its length; nothing reaches a disk.
TEST_F(ArchiveActionsTest, EveryArchiveRowIsBuiltAndKeepsItsLengthRule) {
  RegisterWholeEngine();
  const std::string image = m_dir.File("disk.img");
  testrig::MakeImage(image, 16 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, type=c\n"));
  const std::string before = testrig::Sha256(image);
  StartOnImages({image});
  std::size_t count = 0;
  const ActionRow* rows = ActionRows(&count);
  std::size_t archiveRows = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ActionRow& row = rows[i];
    if (!row.archive) continue;
    ++archiveRows;
    SCOPED_TRACE("action " + std::to_string(row.code));
    // The length argument of 319-321 is an archive handle: 3 is too small a one.
    const std::uint32_t exact = row.minimum ? row.minimum : 16;
    std::vector<std::uint8_t> rec(exact, 0);
    if (row.minimum) {
      EXPECT_EQ(stubAct(0, row.code, rec.data(), row.minimum - 1), row.shortAnswer);
      EXPECT_EQ(stubAct(0, row.code, nullptr, exact), row.nullAnswer ? row.nullAnswer : row.shortAnswer);
    }
    std::fill(rec.begin(), rec.end(), 0);
    EXPECT_NE(stubAct(0, row.code, rec.data(), exact), kNotBuilt);
  }
  // restore, checkRestore, backup, the handle, parent, children, merge,
  // information, both burner lists, integrity, prediction, its second
  // information, the increment check, transform, delete, rearrange, state,
  // both readers, release, the database and the file backup.
  EXPECT_EQ(archiveRows, 23u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_EQ(testrig::Sha256(image), before) << "a refused request wrote to the disk";
}

// One script for engine_driver: lines joined.
std::string Script(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

std::string Len(std::size_t fixed, const std::string& path) { return std::to_string(fixed + path.size() + 1); }

// getArchiveHandle of a path: its record with the handle kept as $VAR.
std::vector<std::string> HandleOf(const std::string& var, const std::string& path) {
  return {"act 278 len=" + Len(184, path) + " u32@0=" + Len(184, path) + " " + var + ":u32@4 str@184=" + path,
          "expect 0", "keep " + var + " u32@4"};
}

// The identity fields of getObjectHandle (302): the disk, or its n-th primary.
const std::string kDiskIdentity = "u32@0=8 u32@4=0", kFatIdentity = "u32@0=13 u32@4=0 u32@8=0 u32@24=1",
                  kNtfsIdentity = "u32@0=13 u32@4=0 u32@8=1 u32@24=1";

// The handle of the object in the step (0: the root) as $VAR. An applied
// backup rebuilds the model, so handles are taken anew after one.
std::vector<std::string> ObjectOf(const std::string& var, const std::string& identity, const std::string& step = "0") {
  return {"act 302 step=" + step + " len=160 " + identity + " h:u32@156", "expect 0", "keep " + var + " u32@156"};
}

// A backup of the object into the path, in a step of its own, applied;
// flags as given (volumes named by the engine).
std::vector<std::string> BackupOf(const std::string& identity, const std::string& path, const std::string& flags,
                                  const std::string& base = "") {
  const std::size_t declared = 1211 + path.size() + (base.empty() ? 0 : base.size() + 1);
  std::string act = "act 274 step=$s len=" + std::to_string(declared) + " u32@0=" + std::to_string(declared) +
                    " u32@4=$o u32@16=" + flags + " u32@24=1 str@1210=" + path;
  if (!base.empty())
    act += " u32@1202=" + std::to_string(1211 + path.size()) + " str@" + std::to_string(1211 + path.size()) + "=" + base;
  std::vector<std::string> lines = {"act 258 len=4 s:u32@0", "keep s u32@0"};
  for (const std::string& l : ObjectOf("o", identity, "$s")) lines.push_back(l);
  for (const std::string& l : {act, std::string("expect 0"), std::string("act 262 step=$s len=4"), std::string("expect 0")})
    lines.push_back(l);
  return lines;
}

// The queries on the archives of a whole-disk backup and of an increment,
// as a program outside the engine sends them: children (with the length
// they need first), a member's information and state, its reader, its
// parent; the increment's base and the increment checks; the database;
// then the disk archive deleted with its members in an applied step.
TEST(ArchiveQueries, HandedOutArchivesAnswerFromOutside) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("backup-disk", dir, "disk.img");
  ASSERT_FALSE(image.empty());
  const std::string backups = dir.File("backups");
  fs::create_directories(backups);
  const std::string disk = backups + "/disk.zqa", base = backups + "/base.zqa", increment = backups + "/incr.zqa";
  std::vector<std::string> lines;
  auto add = [&](const std::vector<std::string>& more) { lines.insert(lines.end(), more.begin(), more.end()); };
  add(BackupOf(kDiskIdentity, disk, "0x400"));
  add(HandleOf("d", disk));
  add({// Four volumes: 17 bytes are too few, 33 hold their handles.
       "act 280 len=17 u32@0=17 u8@4=0 u32@5=$d needed:u32@0 count:u32@9", "expect 65562",
       "act 280 len=33 u32@0=33 u8@4=0 u32@5=$d count:u32@9 second:u32@17", "expect 0", "keep m u32@17",
       "act 280 len=33 u32@0=33 u8@4=1 u32@5=$d all:u32@9", "expect 0",
       // The NTFS member as its disk archive describes it.
       "act 306 len=2069 u32@0=$m kind:u32@8 drive:u8@28 first:u32@44", "expect 0",
       "act 306 len=2068 u32@0=$m", "expect 65683",
       "act 279 len=8 u32@0=$m parent:u32@4", "expect 0",
       "act 319 len=4 arg=$m state:u8@0", "expect 0",
       "act 319 len=4 arg=3", "expect 65683",
       "act 320 len=4 arg=$m reader:u32@0", "expect 0", "keep r u32@0",
       "act 321 len=4 arg=$m u32@0=$r", "expect 0",
       "act 321 len=4 arg=$m u32@0=$r", "expect 69642",
       "act 328 len=4 u32@0=$d", "expect 0", "act 328 len=4 u32@0=7", "expect 65573", "act 328 len=3",
       "expect 65683"});
  // An increment of the FAT32 volume on a full backup of it.
  add(BackupOf(kFatIdentity, base, "0x400"));
  add(BackupOf(kFatIdentity, increment, "0x10400", base));
  add(HandleOf("i", increment));
  add(ObjectOf("fat", kFatIdentity));
  add(ObjectOf("ntfs", kNtfsIdentity));
  add({"act 279 len=8 u32@0=$i baseof:u32@4", "expect 0", "keep parent u32@4",
       "act 282 len=2069 u32@0=$parent basekind:u32@8", "expect 0",
       // The FAT32 volume's record, as a buffer the check names.
       "act 130 len=457 u32@453=$fat", "expect 0", "buffer fatrec", "act 130 len=457 u32@453=$ntfs", "expect 0",
       "buffer ntfsrec",
       "act 308 len=" + Len(8, base) + " u32@0=$fatrec str@8=" + base, "expect 0",
       "act 308 len=" + Len(8, increment) + " u32@0=$fatrec str@8=" + increment, "expect 131257",
       "act 308 len=" + Len(8, disk) + " u32@0=$fatrec str@8=" + disk, "expect 131253",
       "act 308 len=" + Len(8, base) + " u32@0=$ntfsrec str@8=" + base, "expect 131254",
       "act 308 len=" + Len(8, backups + "/none.zqa") + " u32@0=$fatrec str@8=" + backups + "/none.zqa",
       "expect 131252",
       // The disk archive goes with its members when its step is applied.
       "act 258 len=4 s:u32@0", "keep s u32@0",
       "act 312 step=$s len=" + Len(184, disk) + " u32@0=" + Len(184, disk) + " u32@4=$d", "expect 0",
       "act 262 step=$s len=4", "expect 0",
       "act 306 len=2069 u32@0=$m", "expect 65573"});
  const std::string script = dir.File("queries.txt");
  testrig::WriteFile(script, Script(lines));
  // Before the deletion the disk archive and its four members are there.
  const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-m", dir.File("eng"), script}, "", {{"ZDISK_IMAGES", image}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line : {"  needed = 33", "  count = 0", "  count = 4", "  all = 4", "  kind = 1", "  drive = 128",
                           "  first = 133120", "  parent = 0", "  state = 0", "  basekind = 1"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_NE(r.out.find("  baseof = "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  baseof = 0\n"), std::string::npos) << "the increment names its base\n" << r.out;
  // Only the partition archives' files are left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(backups)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  for (const std::string& name : left) EXPECT_EQ(name.rfind("disk", 0), std::string::npos) << name;
  EXPECT_FALSE(left.empty());
}

}  // namespace
