// A restore from an archive damaged in the middle of its largest volume,
// driven from outside through engine_driver on disks sfdisk, mkfs.fat and
// mtools made: the apply answers "The archive is damaged" and the disk's
// tables are exactly as they were (into free space only sectors no entry
// names may have been written); and a sound restore into free space cut by
// a power loss, whose table names the partition only over a whole volume.
// sfdisk --verify, sgdisk -v and fsck.fat judge the tables and volumes; the
// bytes outside the free space are compared whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "backup/partition/tests/DriverScripts.h"
#include "tests/fixtures/Fixtures.h"

namespace {

namespace fs = std::filesystem;
using testrig::Fs;

constexpr const char* kDamaged = "131264";
constexpr std::uint64_t kDiskBytes = 128 * testrig::kMiB;

// Flips one byte in the middle of the largest volume of the archives named
// stem* in the folder.
void DamageLargestVolume(const std::string& folder, const std::string& stem) {
  std::string largest;
  std::uintmax_t size = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.rfind(stem, 0) != 0 || e.path().extension() == ".kxw" || e.file_size() <= size)
      continue;
    largest = e.path().string();
    size = e.file_size();
  }
  ASSERT_FALSE(largest.empty());
  const std::string byte = testrig::ReadRange(largest, size / 2, 1);
  testrig::WriteRange(largest, size / 2, std::string(1, char(byte[0] ^ 0x5A)));
}

// The digest of the image outside [first, last] (sectors).
std::string Outside(const std::string& image, std::uint64_t first, std::uint64_t last) {
  return testrig::Sha256(image, 0, first * testrig::kSector) + " " +
         testrig::Sha256(image, (last + 1) * testrig::kSector, kDiskBytes - (last + 1) * testrig::kSector);
}

// Whether the engine folder holds the mark of a restore left unfinished.
bool RestoreMarked(const std::string& engine) {
  for (const auto& e : fs::directory_iterator(engine))
    if (e.path().filename().string().rfind("restore-unfinished-", 0) == 0) return true;
  return false;
}

struct Damaged {
  const char* name;
  const char* layout;  // sfdisk script
  std::size_t source;  // the archived partition, in sfdisk's listing
  Fs fs;
  std::uint64_t freeFirst, freeLast;  // the free space restored into
  const char* fields;                 // of the restore request
};

void PrintTo(const Damaged& c, std::ostream* os) { *os << c.name; }

class DamagedRestore : public ::testing::TestWithParam<Damaged> {};

// The case's disk in `image`, its source partition formatted with files
// and backed up into `archive`.
void PrepareDisk(testrig::TempDir& dir, const Damaged& c, const std::string& image, const std::string& archive,
                 testrig::PartSpan* source) {
  testrig::MakeImage(image, kDiskBytes);
  ASSERT_TRUE(testrig::Sfdisk(image, c.layout));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_GT(parts.size(), c.source);
  *source = parts[c.source];
  ASSERT_TRUE(testrig::FormatPartition(image, *source, c.fs,
                                       {"SOURCE", {{"a.bin", drivertest::Noise(3000000, 3)}, {"b.txt", "small"}}, {}}));
  std::vector<std::string> lines = drivertest::StepWithDisk("d", 0);
  const std::vector<std::string> at = drivertest::ObjectAt("p", "d", source->start + 1);
  lines.insert(lines.end(), at.begin(), at.end());
  lines.insert(lines.end(), {drivertest::BackupLine("p", archive), "expect 0", "act 262 step=$s len=4", "expect 0"});
  const auto r = drivertest::Drive(dir, {image}, lines);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// The archive restored into the case's free space, the apply answering `result`.
std::vector<std::string> RestoreIntoFreeSpace(const Damaged& c, const std::string& archive, const std::string& result) {
  std::vector<std::string> lines = drivertest::HandleLines(archive);
  const std::vector<std::string> step = drivertest::StepWithDisk("d", 0);
  const std::vector<std::string> space = drivertest::ObjectAt("t", "d", (c.freeFirst + c.freeLast) / 2);
  lines.insert(lines.end(), step.begin(), step.end());
  lines.insert(lines.end(), space.begin(), space.end());
  lines.insert(lines.end(),
               {drivertest::RestoreLine(c.fields), "expect 0", "act 262 step=$s len=4", "expect " + result});
  return lines;
}

// The writes of an uncut run of the lines over the image (-k 0), -1 when
// the run failed.
int CountedWrites(testrig::TempDir& dir, const std::string& image, const std::vector<std::string>& lines) {
  const auto whole = drivertest::Drive(dir, {image}, lines, {"-k", "0"}, "eng-whole");
  EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
  const std::size_t at = whole.out.find("disk writes ");
  EXPECT_NE(at, std::string::npos) << whole.out;
  return whole.status == 0 && at != std::string::npos ? std::stoi(whole.out.substr(at + 12)) : -1;
}

TEST_P(DamagedRestore, IntoFreeSpaceLeavesTheTablesAsTheyWere) {
  const Damaged& c = GetParam();
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img"), archive = dir.File("p.zqa");
  testrig::PartSpan source;
  ASSERT_NO_FATAL_FAILURE(PrepareDisk(dir, c, image, archive, &source));
  DamageLargestVolume(dir.path(), "p");
  const std::string table = testrig::SfdiskTable(image), before = Outside(image, c.freeFirst, c.freeLast);

  const auto r = drivertest::Drive(dir, {image}, RestoreIntoFreeSpace(c, archive, kDamaged));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testrig::SfdiskTable(image), table);
  EXPECT_EQ(Outside(image, c.freeFirst, c.freeLast), before) << "only the free space may have been written";
  std::string report;
  if (std::string(c.layout).find("label: gpt") == 0)
    EXPECT_TRUE(testrig::CheckGpt(image, &report)) << report;
  else
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  EXPECT_FALSE(RestoreMarked(dir.File("eng"))) << "no partition is left to finish";
}

constexpr Damaged kPrimary{"Primary", "label: dos\nstart=2048, size=69632, type=c\n", 0, Fs::kFat32, 71680, 262143, ""};

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedRestore,
    ::testing::Values(kPrimary,
                      Damaged{"PrimaryByFiles", "label: dos\nstart=2048, size=69632, type=c\n", 0, Fs::kFat32, 71680,
                              262143, "u8@20=4"},
                      Damaged{"Logical",
                              "label: dos\nstart=2048, size=32768, type=6\nstart=34816, size=192512, type=5\n"
                              "start=36864, size=69632, type=c\n",
                              2, Fs::kFat32, 106496, 227327, ""},
                      Damaged{"Gpt", "label: gpt\nstart=2048, size=69632, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
                              0, Fs::kFat32, 71680, 262143 - 34, ""}),
    [](const ::testing::TestParamInfo<Damaged>& info) { return std::string(info.param.name); });

// A whole-disk archive with a damaged member never touches the disk it
// would replace.
TEST(DamagedDiskRestore, LeavesTheTargetDiskAsItWas) {
  testrig::TempDir dir;
  const std::string source = dir.File("source.img"), target = dir.File("target.img"), archive = dir.File("d.zqa");
  testrig::MakeImage(source, kDiskBytes);
  testrig::MakeImage(target, kDiskBytes);
  ASSERT_TRUE(testrig::Sfdisk(source, "label: dos\nstart=2048, size=32768, type=6\nstart=34816, size=69632, type=c\n"));
  ASSERT_TRUE(testrig::Sfdisk(target, "label: dos\nstart=2048, size=131072, type=6\n"));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(source);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(
      testrig::FormatPartition(source, parts[0], Fs::kFat16, {"ONE", {{"a.bin", drivertest::Noise(500000, 4)}}, {}}));
  ASSERT_TRUE(
      testrig::FormatPartition(source, parts[1], Fs::kFat32, {"TWO", {{"b.bin", drivertest::Noise(3000000, 5)}}, {}}));
  ASSERT_TRUE(testrig::FormatPartition(target, testrig::ListPartitions(target)[0], Fs::kFat16,
                                       {"KEPT", {{"kept.txt", "kept"}}, {}}));
  std::vector<std::string> lines = drivertest::StepWithDisk("d", 0);
  lines.insert(lines.end(), {drivertest::BackupLine("d", archive), "expect 0", "act 262 step=$s len=4", "expect 0"});
  auto r = drivertest::Drive(dir, {source, target}, lines);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  DamageLargestVolume(dir.path(), "d");
  const std::string before = testrig::Sha256(target);

  lines = drivertest::HandleLines(archive);
  const std::vector<std::string> step = drivertest::StepWithDisk("t", 1);
  lines.insert(lines.end(), step.begin(), step.end());
  lines.insert(lines.end(),
               {drivertest::RestoreLine(), "expect 0", "act 262 step=$s len=4", std::string("expect ") + kDamaged});
  r = drivertest::Drive(dir, {source, target}, lines);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testrig::Sha256(target), before);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(target, &report)) << report;
}

// A sound restore into free space cut by a power loss at chosen writes: the
// table names the new partition only once its volume is whole, so after
// every cut it is either as it was (nothing outside the free space
// written) or it names a clean volume with the source's files.
TEST(FreeSpaceRestoreCut, TheTableNamesThePartitionOnlyOnceItsVolumeIsWhole) {
  const Damaged& c = kPrimary;
  testrig::TempDir dir;
  const std::string base = dir.File("base.img"), work = dir.File("work.img"), archive = dir.File("p.zqa");
  testrig::PartSpan source;
  ASSERT_NO_FATAL_FAILURE(PrepareDisk(dir, c, base, archive, &source));
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(base, c.fs, &files, source.offset()));
  const std::string table = testrig::SfdiskTable(base), outside = Outside(base, c.freeFirst, c.freeLast);
  const std::vector<std::string> lines = RestoreIntoFreeSpace(c, archive, "0");
  ASSERT_TRUE(testrig::CopySparse(base, work));
  const int writes = CountedWrites(dir, work, lines);
  ASSERT_GT(writes, 4);
  for (const int cut : testrig::CutPoints(writes, 6, 3)) {
    SCOPED_TRACE("cut at write " + std::to_string(cut) + " of " + std::to_string(writes));
    ASSERT_TRUE(testrig::CopySparse(base, work));
    const auto r = drivertest::Drive(dir, {work}, lines, {"-k", std::to_string(cut)}, "eng-" + std::to_string(cut));
    EXPECT_NE(r.status, 0) << "the cut ends the run";
    if (testrig::SfdiskTable(work) == table) {
      EXPECT_EQ(Outside(work, c.freeFirst, c.freeLast), outside);
      continue;
    }
    const std::vector<testrig::PartSpan> now = testrig::ListPartitions(work);
    ASSERT_EQ(now.size(), 2u) << testrig::SfdiskDump(work);
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(work, now[1], c.fs, &report)) << report;
    std::map<std::string, std::string> restored;
    ASSERT_TRUE(testrig::VolumeManifest(work, c.fs, &restored, now[1].offset()));
    EXPECT_EQ(testrig::ManifestDifference(files, restored), "");
  }
}

// A sound restore into logical free space cut at each write of its table
// (the writes outside the partition it makes, all after its data): the
// mark stays to the last of them, so the next start reports the restore as
// cut by a power loss and says what it left: no partition and the space
// free, or a partition whose volume is whole (fsck.fat, the files). Either
// way the table is sound and the mark is gone.
TEST(FreeSpaceRestoreCut, ACutAtTheTableWritesIsReportedAndLeavesNoPartitionOrAWholeOne) {
  const Damaged c{"Logical",
                  "label: dos\nstart=2048, size=32768, type=6\nstart=34816, size=192512, type=5\n"
                  "start=36864, size=69632, type=c\n",
                  2, Fs::kFat32, 106496, 227327, ""};
  testrig::TempDir dir;
  const std::string base = dir.File("base.img"), work = dir.File("work.img"), archive = dir.File("p.zqa");
  testrig::PartSpan source;
  ASSERT_NO_FATAL_FAILURE(PrepareDisk(dir, c, base, archive, &source));
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(base, c.fs, &files, source.offset()));
  const std::string table = testrig::SfdiskTable(base);
  const std::vector<std::string> lines = RestoreIntoFreeSpace(c, archive, "0");
  // The uncut restore, its writes listed: the partition it makes, and the
  // table writes that come after its data.
  ASSERT_TRUE(testrig::CopySparse(base, work));
  const std::string list = dir.File("writes.txt");
  const auto whole = drivertest::Drive(dir, {work}, lines, {"-k", "0", "-l", list}, "eng-whole");
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const std::vector<testrig::PartSpan> made = testrig::ListPartitions(work);
  ASSERT_EQ(made.size(), 4u) << testrig::SfdiskDump(work);
  const testrig::PartSpan part = made[3];
  std::vector<int> tableWrites;
  {
    std::istringstream in(testrig::ReadFile(list));
    int n = 0;
    std::uint64_t offset = 0, length = 0;
    while (in >> n >> offset >> length)
      if (offset + length <= part.offset() || offset >= part.offset() + part.bytes()) tableWrites.push_back(n);
  }
  ASSERT_FALSE(tableWrites.empty()) << testrig::ReadFile(list);
  const std::string cut = ": Cut short by a power loss or a stop of the program before it was done (sectors ";
  for (const int n : tableWrites) {
    SCOPED_TRACE("cut at table write " + std::to_string(n));
    const std::string engine = "eng-" + std::to_string(n);
    ASSERT_TRUE(testrig::CopySparse(base, work));
    const auto r = drivertest::Drive(dir, {work}, lines, {"-k", std::to_string(n)}, engine);
    EXPECT_NE(r.status, 0) << "the cut ends the run";
    EXPECT_TRUE(RestoreMarked(dir.File(engine))) << "the mark stays to the table's last write";
    const auto next = drivertest::Drive(dir, {work}, {}, {}, engine);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    const std::string said = testrig::ReadFile(dir.File(engine) + "/vxlog.txt");
    EXPECT_NE(said.find("from file: " + archive + cut), std::string::npos) << said;
    EXPECT_FALSE(RestoreMarked(dir.File(engine))) << "nothing is left to restore again";
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(work, &report)) << report;
    const std::vector<testrig::PartSpan> now = testrig::ListPartitions(work);
    if (now.size() == 3) {
      EXPECT_EQ(testrig::SfdiskTable(work), table);
      EXPECT_NE(said.find("no partition was made and the space stays free"), std::string::npos) << said;
      continue;
    }
    ASSERT_EQ(now.size(), 4u) << testrig::SfdiskDump(work);
    EXPECT_EQ(now[3].start, part.start);
    EXPECT_NE(said.find("the table names the partition, whose volume is whole"), std::string::npos) << said;
    EXPECT_TRUE(testrig::CheckPartition(work, now[3], c.fs, &report)) << report;
    std::map<std::string, std::string> restored;
    ASSERT_TRUE(testrig::VolumeManifest(work, c.fs, &restored, now[3].offset()));
    EXPECT_EQ(testrig::ManifestDifference(files, restored), "");
  }
}

// The same restore cut amid its data, before the table took its
// partition: the next start says that no partition was made and the space
// stays free (never that a partition holds no volume), the tables are as
// they were, and the start after it has nothing more to say.
TEST(FreeSpaceRestoreCut, TheNextStartSaysNoPartitionWasMade) {
  const Damaged& c = kPrimary;
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img"), archive = dir.File("p.zqa");
  testrig::PartSpan source;
  ASSERT_NO_FATAL_FAILURE(PrepareDisk(dir, c, image, archive, &source));
  const std::string table = testrig::SfdiskTable(image), outside = Outside(image, c.freeFirst, c.freeLast);
  const std::vector<std::string> lines = RestoreIntoFreeSpace(c, archive, "0");
  const std::string base = dir.File("base.img");
  ASSERT_TRUE(testrig::CopySparse(image, base));
  const int writes = CountedWrites(dir, image, lines);
  ASSERT_GT(writes, 4);
  ASSERT_TRUE(testrig::CopySparse(base, image));
  const auto cut = drivertest::Drive(dir, {image}, lines, {"-k", std::to_string(writes / 2)}, "eng-cut");
  EXPECT_NE(cut.status, 0) << "the cut ends the run";
  ASSERT_EQ(testrig::SfdiskTable(image), table) << "the cut came after the table took the partition";
  ASSERT_TRUE(RestoreMarked(dir.File("eng-cut")));
  const std::string log = dir.File("eng-cut") + "/vxlog.txt";
  const std::string freeSpace =
      "; the restore was cut before the partition table took its partition: no partition was made and the space "
      "stays free";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the first start after the cut" : "the start after it");
    const std::size_t before = testrig::ReadFile(log).size();
    const auto r = drivertest::Drive(dir, {image}, {}, {}, "eng-cut");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string said = testrig::ReadFile(log).substr(before);
    EXPECT_EQ(said.find("holds no volume"), std::string::npos) << said;
    const std::string line = "from file: " + archive + ": Cut short by a power loss or a stop of the program before it was done (sectors ";
    if (start == 0) {
      EXPECT_NE(said.find(line), std::string::npos) << said;
      EXPECT_NE(said.find(freeSpace), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find(line), std::string::npos) << "reported again\n" << said;
    }
    EXPECT_FALSE(RestoreMarked(dir.File("eng-cut"))) << "nothing is left to restore again";
  }
  EXPECT_EQ(testrig::SfdiskTable(image), table);
  EXPECT_EQ(Outside(image, c.freeFirst, c.freeLast), outside);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
}

}  // namespace
