// A whole-disk archive copied to another folder is a set of its own,
// driven from outside through engine_driver on disks sfdisk, mkfs.fat and
// mtools made: deleting the copy (or a lone copy of the disk archive)
// leaves the original's members where they are, and the original still
// restores. sfdisk and fsck.fat judge the restored disk; manifests compare
// the files and the original's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup/partition/tests/DriverScripts.h"
#include "tests/fixtures/Fixtures.h"

namespace {

namespace fs = std::filesystem;
using testrig::Fs;

TEST(ArchiveSetDriverTest, DeletingACopyOfADiskArchiveLeavesTheOriginalWhole) {
  testrig::TempDir dir;
  const std::string source = dir.File("source.img"), target = dir.File("target.img");
  testrig::MakeImage(source, 64 * testrig::kMiB);
  testrig::MakeImage(target, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(source, "label: dos\nstart=2048, size=32768, type=6\nstart=34816, size=69632, type=c\n"));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(source);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(
      testrig::FormatPartition(source, parts[0], Fs::kFat16, {"ONE", {{"a.bin", drivertest::Noise(300000, 1)}}, {}}));
  ASSERT_TRUE(
      testrig::FormatPartition(source, parts[1], Fs::kFat32, {"TWO", {{"b/c.bin", drivertest::Noise(400000, 2)}}, {}}));
  std::map<std::string, std::string> first, second;
  ASSERT_TRUE(testrig::VolumeManifest(source, Fs::kFat16, &first, parts[0].offset()));
  ASSERT_TRUE(testrig::VolumeManifest(source, Fs::kFat32, &second, parts[1].offset()));

  fs::create_directories(dir.File("A"));
  std::vector<std::string> lines = drivertest::StepWithDisk("d", 0);
  lines.insert(lines.end(),
               {drivertest::BackupLine("d", dir.File("A/g.zqa")), "expect 0", "act 262 step=$s len=4", "expect 0"});
  auto r = drivertest::Drive(dir, {source, target}, lines);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* member : {"A/g_01.zqa", "A/g_02.zqa", "A/g_01.kxw", "A/g_02.kxw"})
    ASSERT_TRUE(fs::exists(dir.File(member))) << member;
  const std::map<std::string, std::string> original = testrig::TreeManifest(dir.File("A"));

  // B: the whole set copied; C: the disk archive alone, its members only
  // where its references name them.
  fs::copy(dir.File("A"), dir.File("B"), fs::copy_options::recursive);
  fs::create_directories(dir.File("C"));
  fs::copy_file(dir.File("A/g.zqa"), dir.File("C/g.zqa"));
  lines = {"act 258 len=4 s:u32@0", "keep s u32@0"};
  for (const char* copy : {"B/g.zqa", "C/g.zqa"}) {
    const std::string path = dir.File(copy), length = std::to_string(185 + path.size());
    lines.insert(lines.end(),
                 {"act 312 step=$s len=" + length + " u32@0=" + length + " u32@4=0 str@184=" + path, "expect 0"});
  }
  lines.insert(lines.end(), {"act 262 step=$s len=4", "expect 0"});
  r = drivertest::Drive(dir, {source, target}, lines);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_empty(dir.File("B"))) << "the copy goes whole";
  EXPECT_TRUE(fs::is_empty(dir.File("C")));
  EXPECT_EQ(testrig::ManifestDifference(original, testrig::TreeManifest(dir.File("A"))), "");

  lines = drivertest::HandleLines(dir.File("A/g.zqa"));
  const std::vector<std::string> step = drivertest::StepWithDisk("t", 1);
  lines.insert(lines.end(), step.begin(), step.end());
  lines.insert(lines.end(), {drivertest::RestoreLine(), "expect 0", "act 262 step=$s len=4", "expect 0"});
  r = drivertest::Drive(dir, {source, target}, lines);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(target, &report)) << report;
  EXPECT_EQ(testrig::SfdiskTable(target), testrig::SfdiskTable(source));
  const std::vector<testrig::PartSpan> now = testrig::ListPartitions(target);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_TRUE(testrig::CheckPartition(target, now[0], Fs::kFat16, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(target, now[1], Fs::kFat32, &report)) << report;
  std::map<std::string, std::string> restored;
  ASSERT_TRUE(testrig::VolumeManifest(target, Fs::kFat16, &restored, now[0].offset()));
  EXPECT_EQ(testrig::ManifestDifference(first, restored), "");
  ASSERT_TRUE(testrig::VolumeManifest(target, Fs::kFat32, &restored, now[1].offset()));
  EXPECT_EQ(testrig::ManifestDifference(second, restored), "");
}

}  // namespace
