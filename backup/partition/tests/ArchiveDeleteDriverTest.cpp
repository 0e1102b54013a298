// Archives that lie in partitions, deleted from outside through
// engine_driver: made by the backup into FAT16, FAT32 and NTFS volumes of
// another disk (the holder named by its handle or by its identity), opened
// there, and deleted (by the archive's handle, by the holder's identity, by
// the holder's handle); the volumes keep only what was theirs and their
// checkers accept them. A volume the driver only reads (a hibernated NTFS)
// refuses the delete with the driver's reason, and the archive is left as
// it was, the disk's bytes too, and still checks whole.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "backup/partition/tests/DriverScripts.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::Fs;

constexpr std::uint32_t kWriteProtected = 0xA0000120;  // the driver's "the volume is write protected"

// The holder partition of disk 1 in the 278/312 record's identity fields
// (at `at`): a partition, its disk, its number in the table, its start.
std::string Identity(std::size_t at, int number, std::uint64_t first) {
  const auto field = [at](std::size_t offset, std::uint64_t value) {
    return " u32@" + std::to_string(at + offset) + "=" + std::to_string(value);
  };
  return field(0, 13) + field(4, 1) + field(8, std::uint64_t(number)) + field(12, first);
}

// A 278 or 312 record of the path with the fields (in the step $s for a
// queued delete).
std::string HandleRecord(int code, const std::string& path, const std::string& fields, bool inStep = false) {
  const std::string length = std::to_string(185 + path.size());
  return "act " + std::to_string(code) + (inStep ? " step=$s" : "") + " len=" + length + " u32@0=" + length + fields +
         " str@184=" + path;
}

// The holder disk (1) in $hd and its partitions at the starts in the vars,
// in the step $s.
std::vector<std::string> Holders(const std::vector<std::string>& vars, const std::vector<testrig::PartSpan>& parts) {
  std::vector<std::string> lines = {"act 302 step=$s len=160 u32@0=8 u32@4=1 h:u32@156", "expect 0", "keep hd u32@156"};
  for (std::size_t i = 0; i < vars.size(); ++i)
    for (const std::string& l : drivertest::ObjectAt(vars[i], "hd", parts[i].start)) lines.push_back(l);
  return lines;
}

// The source disk: a FAT16 volume with a file that does not compress.
struct SourceDisk {
  explicit SourceDisk(testrig::TempDir& dir) : image(dir.File("source.img")) {
    testrig::MakeImage(image, 24 * testrig::kMiB);
    EXPECT_TRUE(testrig::Sfdisk(image, "label: dos\n2048,,6\n"));
    EXPECT_TRUE(testrig::FormatPartition(image, testrig::ListPartitions(image).at(0), Fs::kFat16,
                                         {"SOURCE", {{"a.bin", drivertest::Noise(300000, 7)}}, {}}));
  }
  std::string image;
};

TEST(ArchiveDeleteDriverTest, ArchivesInFatAndNtfsPartitionsAreDeletedThroughTheDriver) {
  testrig::TempDir dir;
  SourceDisk source(dir);
  const std::string holder = dir.File("holder.img");
  testrig::MakeImage(holder, 72 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(holder, "label: dos\nstart=2048, size=32768, type=6\nstart=34816, size=69632, type=c\n"
                                      "start=104448, size=40960, type=7\n"));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(holder);
  ASSERT_EQ(parts.size(), 3u);
  const Fs kinds[3] = {Fs::kFat16, Fs::kFat32, Fs::kNtfs};
  const char* names[3] = {"/f16.zqa", "/f32.zqa", "/ntfs.zqa"};
  const std::string keep = "not an archive\n";
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(testrig::FormatPartition(holder, parts[i], kinds[i], {"HOLD", {{"keep.txt", keep}}, {}}));

  // The backups: into the FAT16 and NTFS volumes by the holder's handle,
  // into the FAT32 one by its identity.
  std::vector<std::string> lines = drivertest::StepWithDisk("src", 0);
  for (const std::string& l : drivertest::ObjectAt("p", "src", 2048)) lines.push_back(l);
  const std::vector<std::string> vars = {"h16", "h32", "hn"};
  for (const std::string& l : Holders(vars, parts)) lines.push_back(l);
  for (int i = 0; i < 3; ++i) {
    const std::string path = names[i], length = std::to_string(1211 + path.size());
    const std::string where = i == 1 ? Identity(882, 2, parts[1].start) : " u32@8=$" + vars[i];
    lines.push_back("act 274 step=$s len=" + length + " u32@0=" + length + " u32@4=$p" + where +
                    " u32@16=1024 u32@24=1 str@1210=" + path);
    lines.push_back("expect 0");
  }
  lines.insert(lines.end(), {"act 262 step=$s len=4", "expect 0", "act 258 len=4 s:u32@0", "keep s u32@0"});
  for (const std::string& l : Holders(vars, parts)) lines.push_back(l);
  // Each archive opens where it lies; then the FAT16 one goes by its
  // handle, the FAT32 one by the holder's identity, the NTFS one by the
  // holder's handle.
  for (int i = 0; i < 3; ++i)
    lines.insert(lines.end(), {HandleRecord(278, names[i], " u32@24=$" + vars[i]), "expect 0",
                               "keep a" + std::to_string(i) + " u32@4"});
  lines.insert(lines.end(), {HandleRecord(312, names[0], " u32@4=$a0", true), "expect 0",
                             HandleRecord(312, names[1], Identity(28, 2, parts[1].start), true), "expect 0",
                             HandleRecord(312, names[2], " u32@24=$hn", true), "expect 0",
                             "act 262 step=$s len=4", "expect 0"});
  const testrig::RunResult r = drivertest::Drive(dir, {source.image, holder}, lines);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // Only the marker is left in each volume, and the checkers accept them.
  for (int i = 0; i < 3; ++i) {
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(holder, parts[i], kinds[i], &report)) << names[i] << "\n" << report;
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(holder, kinds[i], &got, parts[i].offset()));
    if (kinds[i] == Fs::kNtfs) got.erase("/System Volume Information");
    EXPECT_EQ(testrig::ManifestDifference({{"/keep.txt", testrig::Sha256Of(keep)}}, got), "") << names[i];
  }
}

TEST(ArchiveDeleteDriverTest, AVolumeTheDriverOnlyReadsRefusesTheDeleteAndTheArchiveStaysWhole) {
  testrig::TempDir dir;
  SourceDisk source(dir);
  std::vector<std::string> lines = drivertest::StepWithDisk("src", 0);
  for (const std::string& l : drivertest::ObjectAt("p", "src", 2048)) lines.push_back(l);
  lines.insert(lines.end(), {drivertest::BackupLine("p", dir.File("arch.zqa")), "expect 0", "act 262 step=$s len=4",
                             "expect 0"});
  testrig::RunResult r = drivertest::Drive(dir, {source.image}, lines);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The archive in the NTFS volume of a Windows that hibernated.
  const std::string holder = dir.File("holder.img");
  testrig::MakeImage(holder, 40 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(holder, "label: dos\n2048,,7\n"));
  const testrig::PartSpan part = testrig::ListPartitions(holder).at(0);
  ASSERT_TRUE(testrig::FormatPartition(
      holder, part, Fs::kNtfs,
      {"HOLD", {{"arch.zqa", testrig::ReadFile(dir.File("arch.zqa"))}, {"hiberfil.sys", "hibr" + std::string(4092, '\0')}}, {}}));
  const std::string before = testrig::Sha256(holder);

  lines = {"act 258 len=4 s:u32@0", "keep s u32@0"};
  for (const std::string& l : Holders({"hn"}, {part})) lines.push_back(l);
  lines.insert(lines.end(),
               {HandleRecord(278, "/arch.zqa", " u32@24=$hn"), "expect 0", "keep a u32@4",
                HandleRecord(312, "/arch.zqa", " u32@4=$a", true), "expect 0", "act 262 step=$s len=4",
                "expect " + std::to_string(kWriteProtected),
                // The archive still reads whole, every record of it.
                "act 294 len=205 u32@0=205 u32@12=$a u32@16=16384", "expect 0"});
  r = drivertest::Drive(dir, {source.image, holder}, lines);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testrig::Sha256(holder), before) << "a refused delete changes nothing";
}

}  // namespace
