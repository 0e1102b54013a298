// Restores that change the extended partition, driven from outside through
// engine_driver on disks sfdisk and mkfs.fat made: onto the extended
// partition itself (it goes with its logical partitions), and onto an exact
// range that crosses its start, where it shrinks and keeps the logical
// partition past the range. The real checkers judge the tables and volumes;
// manifests compare the files.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"

#ifndef ENGINE_DRIVER_PATH
#error "the build names the driver program"
#endif

namespace {

using testrig::Fs;

// A 64 MiB disk: a FAT16 primary (the archive's source, with files), free
// space, and an extended partition holding a FAT16 logical partition of
// 24 MiB and one of 16 MiB with files of its own.
constexpr const char* kExtendedLayout =
    "label: dos\n"
    "start=2048, size=32768, type=e\n"
    "start=40960, size=86016, type=5\n"
    "start=43008, size=49152, type=6\n"
    "start=94208, size=32768, type=6\n";

class ExtendedRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_image = m_dir.File("disk.img");
    testrig::MakeImage(m_image, 64 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(m_image, kExtendedLayout));
    m_parts = testrig::ListPartitions(m_image);
    ASSERT_EQ(m_parts.size(), 4u);
    ASSERT_TRUE(testrig::FormatPartition(m_image, m_parts[0], Fs::kFat16,
                                         {"SOURCE", {{"docs/a.txt", std::string(300000, 'a')},
                                                     {"b.bin", std::string(70000, '\x5a')}}, {}}));
    ASSERT_TRUE(testrig::FormatPartition(m_image, m_parts[2], Fs::kFat16, {"GOING", {{"gone.txt", "old"}}, {}}));
    ASSERT_TRUE(testrig::FormatPartition(m_image, m_parts[3], Fs::kFat16,
                                         {"KEPT", {{"kept/data.txt", std::string(90000, 'k')}}, {}}));
    ASSERT_TRUE(testrig::VolumeManifest(m_image, Fs::kFat16, &m_source, m_parts[0].offset()));
    m_archive = m_dir.File("p1.zqa");
  }

  // Backs the first primary up, then restores the archive with the target
  // and fields given, checked first and then applied in a step of its own.
  std::string Run(const std::string& target, const std::string& restoreFields) {
    const std::size_t backupLength = 1211 + m_archive.size();
    const std::vector<std::string> lines = {
        "act 258 len=4 s:u32@0", "keep s u32@0",
        "act 302 step=$s len=160 u32@0=13 u32@4=0 u32@8=0 u32@24=1 h:u32@156", "keep p u32@156",
        "act 274 step=$s len=" + std::to_string(backupLength) + " u32@0=" + std::to_string(backupLength) +
            " u32@4=$p u32@16=0x400 u32@24=1 str@1210=" + m_archive,
        "expect 0", "act 262 step=$s len=4", "expect 0",
        "act 278 len=" + std::to_string(185 + m_archive.size()) + " u32@0=" + std::to_string(185 + m_archive.size()) +
            " u32@4=0 str@184=" + m_archive,
        "expect 0", "keep a u32@4",
        "act 258 len=4 s:u32@0", "keep s u32@0",
        "act 302 step=$s len=160 " + target + " h:u32@156", "expect 0", "keep t u32@156",
        "act 273 step=$s len=205 u32@0=205 u32@4=$t u32@12=$a u32@16=4 " + restoreFields, "expect 0",
        "act 272 step=$s len=205 u32@0=205 u32@4=$t u32@12=$a u32@16=4 " + restoreFields, "expect 0",
        "act 262 step=$s len=4", "expect 0"};
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    const std::string script = m_dir.File("restore.txt");
    testrig::WriteFile(script, text);
    const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-m", m_dir.File("eng"), script}, "",
                                    {{"ZDISK_IMAGES", m_image}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  }

  // The restored partition at `start`: the archived FAT16 volume, clean,
  // with the source's files.
  void ExpectRestoredAt(std::uint64_t start, const std::vector<testrig::PartSpan>& now) {
    const testrig::PartSpan* restored = nullptr;
    for (const testrig::PartSpan& p : now)
      if (p.start == start) restored = &p;
    ASSERT_NE(restored, nullptr) << testrig::SfdiskDump(m_image);
    EXPECT_EQ(restored->sectors, m_parts[0].sectors);
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(m_image, *restored, Fs::kFat16, &report)) << report;
    std::map<std::string, std::string> files;
    ASSERT_TRUE(testrig::VolumeManifest(m_image, Fs::kFat16, &files, restored->offset()));
    EXPECT_EQ(files, m_source);
  }

  testrig::TempDir m_dir;
  std::string m_image, m_archive;
  std::vector<testrig::PartSpan> m_parts;
  std::map<std::string, std::string> m_source;
};

// The extended partition (the disk's second entry) as
// the target: it goes with both logical partitions, the archived primary
// takes its first sector.
TEST_F(ExtendedRestoreTest, OntoTheExtendedPartitionItsLogicalPartitionsGo) {
  Run("u32@0=17 u32@4=0 u32@8=1 u32@24=1", "");
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  const std::vector<testrig::PartSpan> now = testrig::ListPartitions(m_image);
  ASSERT_EQ(now.size(), 2u) << testrig::SfdiskDump(m_image);
  EXPECT_EQ(now[1].type, "1e") << "a restored primary stays hidden unless the settings show it";
  ExpectRestoredAt(40960, now);
}

// An exact range from the free space into the first logical partition: the
// logical partition it overlaps goes, the extended partition begins after
// the range, and the other logical partition keeps every sector.
TEST_F(ExtendedRestoreTest, APrimaryRangeAcrossTheExtendedStartKeepsTheLaterLogical) {
  const std::string keptBefore = testrig::Sha256(m_image, m_parts[3].offset(), m_parts[3].bytes());
  Run("u32@0=17 u32@4=0 u32@8=1 u32@24=1", "u8@20=0x20 u32@24=36864 u32@28=32768");
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  const std::vector<testrig::PartSpan> now = testrig::ListPartitions(m_image);
  ASSERT_EQ(now.size(), 4u) << testrig::SfdiskDump(m_image);
  ExpectRestoredAt(36864, now);
  bool extendedAfter = false, keptThere = false;
  for (const testrig::PartSpan& p : now) {
    extendedAfter = extendedAfter || ((p.type == "5" || p.type == "f") && p.start >= 36864 + 32768 && p.start < 94208);
    keptThere = keptThere || (p.start == 94208 && p.sectors == 32768);
  }
  EXPECT_TRUE(extendedAfter) << testrig::SfdiskDump(m_image);
  EXPECT_TRUE(keptThere) << testrig::SfdiskDump(m_image);
  EXPECT_EQ(testrig::Sha256(m_image, m_parts[3].offset(), m_parts[3].bytes()), keptBefore);
  EXPECT_TRUE(testrig::CheckPartition(m_image, m_parts[3], Fs::kFat16, &report)) << report;
}

}  // namespace
