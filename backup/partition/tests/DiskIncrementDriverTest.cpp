// An increment of a whole disk, driven from outside through engine_driver
// on disks sfdisk, mkfs.fat and mtools made: a full disk archive, files
// changed on one volume, a counting run that writes nothing, the increment
// beside the full archive, and the increment restored onto a blank disk.
// sfdisk and fsck.fat judge the restored disk; manifests compare the files
// with the changed source's. Then NTFS, FAT32 and ext3 volumes whose
// increments are held to what changed on them, restored over a disk of
// other bytes, the increment and the base alone, judged by ntfsfix,
// fsck.fat and e2fsck too.
#include <gtest/gtest.h>

#include <algorithm>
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

// The bytes of the 512-byte sectors in which two files of one size differ.
std::uint64_t DifferingSectorBytes(const std::string& a, const std::string& b) {
  const std::string x = testrig::ReadFile(a), y = testrig::ReadFile(b);
  EXPECT_EQ(x.size(), y.size());
  std::uint64_t bytes = 0;
  for (std::size_t at = 0; at + 512 <= std::min(x.size(), y.size()); at += 512)
    if (x.compare(at, 512, y, at, 512) != 0) bytes += 512;
  return bytes;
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

  // Opens a step ($s) and takes disk 0's handle ($d).
  static std::vector<std::string> OpenDisk() {
    return {"act 258 len=4 s:u32@0", "keep s u32@0",
            "act 302 step=$s len=160 u32@0=8 u32@4=0 u32@8=0 u32@24=0 h:u32@156", "expect 0", "keep d u32@156"};
  }

  // Restores the disk archive at `path` onto disk 1, applied.
  static std::vector<std::string> RestoreOntoTarget(const std::string& path) {
    const std::string handle = std::to_string(185 + path.size());
    return {"act 278 len=" + handle + " u32@0=" + handle + " u32@4=0 str@184=" + path, "expect 0", "keep a u32@4",
            "act 258 len=4 s:u32@0", "keep s u32@0",
            "act 302 step=$s len=160 u32@0=8 u32@4=1 u32@8=0 u32@24=0 h:u32@156", "expect 0", "keep t u32@156",
            "act 272 step=$s len=205 u32@0=205 u32@4=$t u32@12=$a", "expect 0", "act 262 step=$s len=4", "expect 0"};
  }

  // The files of each volume of the image, the volumes of these kinds.
  static std::vector<std::map<std::string, std::string>> Manifests(const std::string& image,
                                                                   const std::vector<Fs>& kinds) {
    const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
    std::vector<std::map<std::string, std::string>> all(kinds.size());
    EXPECT_EQ(parts.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size() && i < parts.size(); ++i)
      EXPECT_TRUE(testrig::VolumeManifest(image, kinds[i], &all[i], parts[i].offset())) << i;
    return all;
  }

  // The target has the source's partition table, and its volumes, each
  // clean by its checker, hold the files of `want`.
  void ExpectTargetHolds(const std::vector<Fs>& kinds, const std::vector<std::map<std::string, std::string>>& want) {
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(m_target, &report)) << report;
    EXPECT_EQ(testrig::SfdiskTable(m_target), testrig::SfdiskTable(m_source));
    const std::vector<testrig::PartSpan> now = testrig::ListPartitions(m_target);
    ASSERT_EQ(now.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i)
      EXPECT_TRUE(testrig::CheckPartition(m_target, now[i], kinds[i], &report)) << i << ": " << report;
    const auto got = Manifests(m_target, kinds);
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(testrig::ManifestDifference(want[i], got[i]), "") << i;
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
  const std::vector<std::string> open = OpenDisk();
  std::vector<std::string> full = open;
  full.insert(full.end(), {BackupLine(base, 0x400), "expect 0", "act 262 step=$s len=4", "expect 0"});
  Drive(full);
  ASSERT_TRUE(std::filesystem::exists(m_dir.File("full_02.zqa")));

  // A new file and a changed one on the FAT32 volume.
  const std::string volume = m_dir.File("fat32.vol");
  testrig::ExtractPartition(m_source, parts[1], volume);
  ASSERT_TRUE(testrig::FatPut(volume, {{"/new.bin", std::string(500000, 'n')}, {"/old.txt", "now short"}}));
  testrig::CopyRange(volume, 0, m_source, parts[1].offset(), parts[1].bytes());
  const std::vector<Fs> kinds = {Fs::kFat16, Fs::kFat32};
  const auto now = Manifests(m_source, kinds);

  std::vector<std::string> inc = open;
  inc.insert(inc.end(), {BackupLine(increment, 0x400 | 0x10000 | 0x80000, base) + " c:u64@718", "expect 0",
                         BackupLine(increment, 0x400 | 0x10000, base), "expect 0", "act 262 step=$s len=4",
                         "expect 0"});
  const std::string out = Drive(inc);
  EXPECT_NE(out.find("  c = "), std::string::npos) << out;
  for (const char* child : {"inc_01.zqa", "inc_02.zqa"}) EXPECT_TRUE(std::filesystem::exists(m_dir.File(child)));
  // The steady volume's increment stores no block of it.
  EXPECT_LT(std::filesystem::file_size(m_dir.File("inc_01.zqa")) * 10, std::filesystem::file_size(m_dir.File("full_01.zqa")));

  Drive(RestoreOntoTarget(increment));
  ExpectTargetHolds(kinds, now);
}

// Twelve new files on each of an NTFS, a FAT32 and an ext3 volume (added
// with ntfs-3g, mtools and debugfs): each volume's increment holds about
// what changed, the new files' bytes and a few sectors of the metadata the
// tools rewrote, not the blocks those sit in. Restored over a disk full of
// other bytes, the increment gives the disk as it now is, and the base
// alone the disk as it was; the checkers find every volume clean.
TEST_F(DiskIncrementDriverTest, EachVolumesIncrementHoldsAboutWhatChangedOnIt) {
  constexpr std::uint64_t kDisk = 72 * testrig::kMiB;
  testrig::MakeImage(m_source, kDisk);
  testrig::MakeImage(m_target, kDisk);
  ASSERT_TRUE(testrig::Sfdisk(m_source, "label: dos\nstart=2048, size=16MiB, type=7\nsize=34MiB, type=c\n"
                                        "size=16MiB, type=83\n"));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_source);
  ASSERT_EQ(parts.size(), 3u);
  const std::vector<Fs> kinds = {Fs::kNtfs, Fs::kFat32, Fs::kExt3};
  for (std::size_t i = 0; i < 3; ++i) {
    std::map<std::string, std::string> files;
    for (std::uint32_t k = 0; k < 4; ++k) files["old/f" + std::to_string(k) + ".bin"] = Noise(256 * 1024, 10 * i + k);
    ASSERT_TRUE(testrig::FormatPartition(m_source, parts[i], kinds[i], {"V" + std::to_string(i), files, {}})) << i;
  }
  const auto before = Manifests(m_source, kinds);
  const std::string base = m_dir.File("full.zqa"), increment = m_dir.File("inc.zqa");
  std::vector<std::string> full = OpenDisk();
  full.insert(full.end(), {BackupLine(base, 0x400), "expect 0", "act 262 step=$s len=4", "expect 0"});
  Drive(full);

  // Eleven files of noise, and one of zeros: from the base its clusters
  // read as the zeros of sectors it never held, which a restore leaves as
  // the target had them.
  constexpr std::uint64_t kNoise = 11 * 24 * 1024;
  std::uint64_t changed[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    std::map<std::string, std::string> added;
    for (std::uint32_t k = 0; k < 11; ++k)
      added["added/n" + std::to_string(k) + ".bin"] = Noise(24 * 1024, 100 * i + k);
    added["added/zeros.bin"] = std::string(4 * testrig::kMiB, '\0');
    const std::string volume = m_dir.File("vol" + std::to_string(i));
    testrig::ExtractPartition(m_source, parts[i], volume);
    testrig::ExtractPartition(m_source, parts[i], volume + ".was");
    ASSERT_TRUE(i == 0 ? testrig::NtfsPut(volume, added) : i == 1 ? testrig::FatPut(volume, added)
                                                                : testrig::ExtPut(volume, added)) << i;
    testrig::CopyRange(volume, 0, m_source, parts[i].offset(), parts[i].bytes());
    changed[i] = DifferingSectorBytes(volume + ".was", volume);
  }
  const auto after = Manifests(m_source, kinds);
  std::vector<std::string> inc = OpenDisk();
  inc.insert(inc.end(),
             {BackupLine(increment, 0x400 | 0x10000, base), "expect 0", "act 262 step=$s len=4", "expect 0"});
  Drive(inc);
  // Each increment holds the noise, and at most the sectors that differ
  // (the new files and the file system's own records the tools rewrote:
  // MFT records, index, bitmap and mirror; both FATs and a directory; inode
  // table, bitmaps and group descriptors), the zeros, which compress to
  // little, and 16 KiB for the archive's header, index and record heads.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t size = std::filesystem::file_size(m_dir.File("inc_0" + std::to_string(i + 1) + ".zqa"));
    EXPECT_LE(size, changed[i] + 16 * 1024) << i;
    EXPECT_GE(size, kNoise) << i;
  }

  auto expectRestored = [&](const std::string& archive, const std::vector<std::map<std::string, std::string>>& want) {
    testrig::WriteRange(m_target, 0, std::string(kDisk, '\xA5'));
    Drive(RestoreOntoTarget(archive));
    ExpectTargetHolds(kinds, want);
  };
  {
    SCOPED_TRACE("the increment");
    expectRestored(increment, after);
  }
  {
    SCOPED_TRACE("the base alone");
    expectRestored(base, before);
  }
}

}  // namespace
