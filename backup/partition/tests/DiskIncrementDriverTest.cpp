// An increment of a whole disk, driven from outside through engine_driver
// on disks sfdisk, mkfs.fat and mtools made: a full disk archive, files
// changed on one volume, a counting run that writes nothing, the increment
// beside the full archive, and the increment restored onto a blank disk.
// sfdisk and fsck.fat judge the restored disk; manifests compare the files
// with the changed source's.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"

#ifndef ENGINE_DRIVER_PATH
#error "the build names the driver program"
#endif

namespace {

using testrig::Fs;

constexpr const char* kIncrementLayout =
    "label: dos\n"
    "start=2048, size=32768, type=6\n"
    "start=34816, size=69632, type=c\n";

// Bytes that do not compress.
std::string Noise(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = char(seed >> 24);
  }
  return out;
}

class DiskIncrementDriverTest : public ::testing::Test {
 protected:
  // Runs the script's lines over both disks; its output.
  std::string Drive(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    const std::string script = m_dir.File("script" + std::to_string(++m_scripts) + ".txt");
    testrig::WriteFile(script, text);
    const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-m", m_dir.File("eng"), script}, "",
                                    {{"ZDISK_IMAGES", m_source + ":" + m_target}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  }

  // A backup request of disk 0 (its handle kept in $d) into `path`, with a
  // base when given.
  static std::string BackupLine(const std::string& path, std::uint32_t flags, const std::string& base = "") {
    const std::size_t at = 1210 + path.size() + 1;
    const std::size_t length = base.empty() ? at : at + base.size() + 1;
    std::string line = "act 274 step=$s len=" + std::to_string(length) + " u32@0=" + std::to_string(length) +
                       " u32@4=$d u32@16=" + std::to_string(flags) + " u32@24=1 str@1210=" + path;
    if (!base.empty()) line += " u32@1202=" + std::to_string(at) + " str@" + std::to_string(at) + "=" + base;
    return line;
  }

  testrig::TempDir m_dir;
  std::string m_source = m_dir.File("source.img"), m_target = m_dir.File("target.img");
  int m_scripts = 0;
};

TEST_F(DiskIncrementDriverTest, AnIncrementOfADiskRestoresTheDiskAsItNowIs) {
  testrig::MakeImage(m_source, 64 * testrig::kMiB);
  testrig::MakeImage(m_target, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(m_source, kIncrementLayout));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_source);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(testrig::FormatPartition(m_source, parts[0], Fs::kFat16,
                                       {"STEADY", {{"keep/a.bin", Noise(400000, 7)}}, {}}));
  ASSERT_TRUE(testrig::FormatPartition(m_source, parts[1], Fs::kFat32,
                                       {"CHANGING", {{"old.txt", std::string(300000, 'o')}}, {}}));
  const std::string base = m_dir.File("full.zqa"), increment = m_dir.File("inc.zqa");
  const std::vector<std::string> open = {"act 258 len=4 s:u32@0", "keep s u32@0",
                                         "act 302 step=$s len=160 u32@0=8 u32@4=0 u32@8=0 u32@24=0 h:u32@156",
                                         "expect 0", "keep d u32@156"};
  std::vector<std::string> full = open;
  full.insert(full.end(), {BackupLine(base, 0x400), "expect 0", "act 262 step=$s len=4", "expect 0"});
  Drive(full);
  ASSERT_TRUE(std::filesystem::exists(m_dir.File("full_02.zqa")));

  // A new file and a changed one on the FAT32 volume.
  const std::string volume = m_dir.File("fat32.vol");
  testrig::ExtractPartition(m_source, parts[1], volume);
  ASSERT_TRUE(testrig::FatPut(volume, {{"/new.bin", std::string(500000, 'n')}, {"/old.txt", "now short"}}));
  testrig::CopyRange(volume, 0, m_source, parts[1].offset(), parts[1].bytes());
  std::map<std::string, std::string> steady, changed;
  ASSERT_TRUE(testrig::VolumeManifest(m_source, Fs::kFat16, &steady, parts[0].offset()));
  ASSERT_TRUE(testrig::VolumeManifest(m_source, Fs::kFat32, &changed, parts[1].offset()));

  std::vector<std::string> inc = open;
  inc.insert(inc.end(), {BackupLine(increment, 0x400 | 0x10000 | 0x80000, base) + " c:u64@718", "expect 0",
                         BackupLine(increment, 0x400 | 0x10000, base), "expect 0", "act 262 step=$s len=4",
                         "expect 0"});
  const std::string out = Drive(inc);
  EXPECT_NE(out.find("  c = "), std::string::npos) << out;
  for (const char* child : {"inc_01.zqa", "inc_02.zqa"}) EXPECT_TRUE(std::filesystem::exists(m_dir.File(child)));
  // The steady volume's increment stores no block of it.
  EXPECT_LT(std::filesystem::file_size(m_dir.File("inc_01.zqa")) * 10, std::filesystem::file_size(m_dir.File("full_01.zqa")));

  const std::string handle = std::to_string(185 + increment.size());
  Drive({"act 278 len=" + handle + " u32@0=" + handle + " u32@4=0 str@184=" + increment, "expect 0", "keep a u32@4",
         "act 258 len=4 s:u32@0", "keep s u32@0",
         "act 302 step=$s len=160 u32@0=8 u32@4=1 u32@8=0 u32@24=0 h:u32@156", "expect 0", "keep t u32@156",
         "act 272 step=$s len=205 u32@0=205 u32@4=$t u32@12=$a", "expect 0", "act 262 step=$s len=4", "expect 0"});
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_target, &report)) << report;
  EXPECT_EQ(testrig::SfdiskTable(m_target), testrig::SfdiskTable(m_source));
  const std::vector<testrig::PartSpan> now = testrig::ListPartitions(m_target);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_TRUE(testrig::CheckPartition(m_target, now[0], Fs::kFat16, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(m_target, now[1], Fs::kFat32, &report)) << report;
  std::map<std::string, std::string> first, second;
  ASSERT_TRUE(testrig::VolumeManifest(m_target, Fs::kFat16, &first, now[0].offset()));
  ASSERT_TRUE(testrig::VolumeManifest(m_target, Fs::kFat32, &second, now[1].offset()));
  EXPECT_EQ(testrig::ManifestDifference(steady, first), "");
  EXPECT_EQ(testrig::ManifestDifference(changed, second), "");
}

}  // namespace
