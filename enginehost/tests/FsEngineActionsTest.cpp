// File-system work the engine's actions hand to the file-system engines,
// through engine_driver on volumes the real tools made, judged by the real
// checkers: an NTFS volume given a new cluster size and a new size in one
// request (power cuts included), FAT volumes turned into NTFS of an asked
// cluster size, ext3 turned into ext2, a swap area shrunk to about a
// cylinder, and the installed system getPartitionInfo reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/EngineError.h"
#include "enginehost/tests/MoveVolumes.h"

#ifndef ENGINE_DRIVER_PATH
#error "the build names the driver program"
#endif

namespace {

using testrig::Fs;
using testrig::PartSpan;

testrig::RunResult Driver(const std::string& image, const std::string& engine, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ENGINE_DRIVER_PATH, "-q", "-m", engine};
  argv.insert(argv.end(), args.begin(), args.end());
  return testrig::RunTool(argv, "", {{"ZDISK_IMAGES", image}});
}

// The script's first lines: yes to every question, a step, the handle of
// the disk's object `number` in $part.
std::string OnPartition(int number) {
  return "answer 1 1\n"
         "act 524 len=4 u32@0=2\n"
         "act 258 len=4 step:u32@0\n"
         "expect 0\n"
         "keep step u32@0\n"
         "act 302 step=$step len=160 u32@0=13 u32@8=" + std::to_string(number) + " u32@24=1 handle:u32@156\n"
         "expect 0\n"
         "keep part u32@156\n";
}

std::string Apply(EngineError expected = 0) {
  return "act 262 step=$step len=4\nexpect " + std::to_string(expected) + "\n";
}

std::uint64_t Le(const std::string& bytes, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n; i-- > 0;) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// ---- a new cluster size with a new size -------------------------------------------

// modifyPartition (85): the NTFS volume of the partition object takes the
// record's size and cluster size; the table stays.
std::string ClusterAndSizeScript(const PartSpan& at, std::uint64_t sectors, int spc) {
  const std::string first = std::to_string(at.start);
  return OnPartition(0) + "act 85 step=$step len=457 u32@453=$part u8@0=128 u8@1=7 u32@12=" + first + " u32@16=" +
         first + " u32@20=" + std::to_string(sectors) + " u32@24=" + std::to_string(at.sectors) +
         " u16@32=256 u8@40=" + std::to_string(spc) + " u8@53=4\nexpect 0\n" + Apply();
}

class NtfsShape : public ::testing::Test {
 protected:
  void SetUp() override { m_files = testrig::ManifestOfFiles(movecut::Files(movecut::kNtfs.fileBytes), Fs::kNtfs); }

  // The volume at `start` has the cluster size and sectors, passes ntfsfix
  // and ntfsresize, and holds every file.
  void ExpectVolume(const std::string& image, std::uint64_t start, int spc, std::uint64_t sectors) {
    const std::string boot = testrig::ReadRange(image, start * 512, 512);
    EXPECT_EQ(static_cast<std::uint8_t>(boot[13]), spc);
    EXPECT_EQ(Le(boot, 40, 8) + 1, sectors);
    const PartSpan volume{start, sectors, "7"};
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(image, volume, Fs::kNtfs, &report)) << report;
    testrig::ExtractPartition(image, volume, m_dir.File("volume"));
    const testrig::RunResult info = testrig::RunTool({"ntfsresize", "-i", "-f", "-n", m_dir.File("volume")});
    EXPECT_TRUE(info.ok()) << info.out << info.err;
    EXPECT_NE(info.out.find("Cluster size       : " + std::to_string(spc * 512) + " bytes"), std::string::npos)
        << info.out;
    std::filesystem::remove(m_dir.File("volume"));
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kNtfs, &got, start * 512));
    EXPECT_EQ(testrig::ManifestDifference(m_files, got), "");
  }

  testrig::TempDir m_dir;
  std::map<std::string, std::string> m_files;
};

TEST_F(NtfsShape, ANewClusterSizeAndANewSizeInOneRequest) {
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  const PartSpan from = movecut::Span(movecut::kNtfs);
  struct Case {
    const char* name;
    std::uint64_t partition, sectors;  // the table's and the request's
    int spc;
  } cases[] = {
      {"shrunk with larger clusters", from.sectors, 45056, 16},
      {"grown with smaller clusters", 81920, 81920, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = testrig::PrivateCopy(movecut::kNtfs.fixture, m_dir, "disk.img");
    ASSERT_FALSE(image.empty());
    const PartSpan part{from.start, c.partition, "7"};
    if (c.partition != from.sectors)
      ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=" + std::to_string(part.start) +
                                             ", size=" + std::to_string(part.sectors) + ", type=7\n"));
    const std::string table = testrig::SfdiskTable(image);
    testrig::WriteFile(m_dir.File("s.txt"), ClusterAndSizeScript(part, c.sectors, c.spc));
    const testrig::RunResult r = Driver(image, m_dir.File("eng"), {m_dir.File("s.txt")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testrig::SfdiskTable(image), table);
    ExpectVolume(image, part.start, c.spc, c.sectors);
    std::filesystem::remove_all(m_dir.File("eng"));
  }
}

// The shrink and the cluster-size change are two jobs in a row: a power cut
// anywhere leaves a sound volume, and the next start finishes the request.
TEST_F(NtfsShape, APowerCutDuringANewClusterSizeAndSizeIsFinishedByTheNextStart) {
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  const PartSpan from = movecut::Span(movecut::kNtfs);
  const std::string script = m_dir.File("s.txt"), resume = m_dir.File("resume.txt");
  testrig::WriteFile(script, ClusterAndSizeScript(from, 45056, 16));
  testrig::WriteFile(resume, "");
  std::string work = testrig::PrivateCopy(movecut::kNtfs.fixture, m_dir, "work.img");
  ASSERT_FALSE(work.empty());
  const testrig::RunResult whole = Driver(work, m_dir.File("eng"), {"-k", "0", script});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const std::size_t at = whole.out.find("disk writes ");
  ASSERT_NE(at, std::string::npos) << whole.out;
  const int writes = std::stoi(whole.out.substr(at + 12));
  ASSERT_GT(writes, 10);
  std::set<int> cuts = {1, writes};
  for (int k = 1; k < 6; ++k) cuts.insert(writes * k / 6);
  for (const int n : cuts) {
    SCOPED_TRACE("power cut at write " + std::to_string(n) + " of " + std::to_string(writes));
    std::filesystem::remove_all(m_dir.File("eng"));
    ASSERT_FALSE(testrig::PrivateCopy(movecut::kNtfs.fixture, m_dir, "work.img").empty());
    const testrig::RunResult cut = Driver(work, m_dir.File("eng"), {"-k", std::to_string(n), script});
    ASSERT_EQ(cut.status, 128 + 9) << cut.out << cut.err;
    const testrig::RunResult next = Driver(work, m_dir.File("eng"), {resume});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    const std::string boot = testrig::ReadRange(work, from.start * 512, 512);
    const bool untouched = static_cast<std::uint8_t>(boot[13]) == 8 && Le(boot, 40, 8) + 1 == from.sectors;
    EXPECT_TRUE(!untouched || n == 1) << "the request was not finished";
    if (untouched) ExpectVolume(work, from.start, 8, from.sectors);
    else ExpectVolume(work, from.start, 16, 45056);
    if (HasFailure()) return;
  }
}

// ---- FAT into NTFS with an asked cluster size ---------------------------------------------

// convertFilesystem (105) with 4 KiB clusters: data areas out of line with
// them move down onto them, also where cluster 2 would land on the end of
// a full FAT16 root directory or of the only FAT, and clusters after bad
// ones would land on their bad sectors. FAT clusters smaller than the asked
// ones are refused at apply, the disk as it was.
TEST(FatToNtfsAsked, OutOfLineDataMovesOntoTheAskedClusters) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  struct Case {
    const char* name;
    Fs fs;
    const char* type;
    std::vector<std::string> args;  // mkfs.fat
    int rootFiles;
    const char* badBlocks;  // mkfs.fat -l, 1 KiB blocks
    EngineError applied;
  } cases[] = {
      {"FAT16, full root", Fs::kFat16, "6", {"-a", "-s", "16", "-R", "3"}, 475, "", 0},
      {"FAT32, one FAT, bad clusters", Fs::kFat32, "c", {"-a", "-s", "8", "-R", "33", "-f", "1"}, 0, "50000\n50001\n",
       0},
      {"FAT32 of 512-byte clusters", Fs::kFat32, "c", {"-s", "1"}, 0, "", 65570},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testrig::TempDir dir;
    const std::string image = dir.File("disk.img");
    testrig::MakeImage(image, 320 * testrig::kMiB);
    const PartSpan part{2048, 600000, c.type};
    ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=600000, type=" + std::string(c.type) + "\n"));
    testrig::FormatOptions fat;
    fat.extraArgs = c.args;
    if (*c.badBlocks) {
      testrig::WriteFile(dir.File("bad.txt"), c.badBlocks);
      fat.extraArgs.insert(fat.extraArgs.end(), {"-l", dir.File("bad.txt")});
    }
    for (int i = 0; i < 30; ++i) fat.files["data/file" + std::to_string(i) + ".bin"] = std::string(7000 * (i + 1), char('a' + i % 26));
    for (int i = 0; i < c.rootFiles; ++i) fat.files["R" + std::to_string(i) + ".TXT"] = "root " + std::to_string(i);
    ASSERT_TRUE(testrig::FormatPartition(image, part, c.fs, fat));
    const std::string before = testrig::Sha256(image);
    testrig::WriteFile(dir.File("s.txt"), OnPartition(0) +
                                              "act 105 step=$step len=457 u32@453=$part u8@53=4 u8@40=8\nexpect 0\n" +
                                              Apply(c.applied));
    const testrig::RunResult r = Driver(image, dir.File("eng"), {dir.File("s.txt")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (c.applied != 0) {
      EXPECT_EQ(testrig::Sha256(image), before);
      continue;
    }
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(image, part, Fs::kNtfs, &report)) << report;
    testrig::ExtractPartition(image, part, dir.File("volume"));
    const testrig::RunResult info = testrig::RunTool({"ntfsresize", "-i", "-f", "-n", dir.File("volume")});
    EXPECT_NE(info.out.find("Cluster size       : 4096 bytes"), std::string::npos) << info.out;
    // Two bad blocks: one 8 KiB FAT cluster, three 4 KiB NTFS ones once shifted.
    if (*c.badBlocks)
      EXPECT_NE((info.out + info.err).find("has at least 3 bad sectors"), std::string::npos) << info.out << info.err;
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kNtfs, &got, part.offset()));
    EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(fat.files, Fs::kNtfs), got), "");
  }
}

// ---- ext3 into ext2 -------------------------------------------------------------------

TEST(Ext3ToExt2, TheConversionActionRemovesTheJournal) {
  ZREQUIRE_TOOL("dumpe2fs");
  ZREQUIRE_TOOL("e2fsck");
  testrig::TempDir dir;
  const movecut::Volume& v = movecut::kExt3;
  const std::string image = testrig::PrivateCopy(v.fixture, dir, "disk.img");
  ASSERT_FALSE(image.empty());
  const PartSpan part = movecut::Span(v);
  testrig::WriteFile(dir.File("s.txt"), OnPartition(0) + "act 105 step=$step len=457 u32@453=$part u8@53=5\nexpect 0\n" +
                                            Apply());
  const testrig::RunResult r = Driver(image, dir.File("eng"), {dir.File("s.txt")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, part, Fs::kExt2, &report)) << report;
  testrig::ExtractPartition(image, part, dir.File("volume"));
  const testrig::RunResult header = testrig::RunTool({"dumpe2fs", "-h", dir.File("volume")});
  ASSERT_TRUE(header.ok()) << header.err;
  EXPECT_EQ(header.out.find("has_journal"), std::string::npos) << header.out;
  EXPECT_EQ(header.out.find("Journal inode"), std::string::npos) << header.out;
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kExt2, &got, part.offset()));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(movecut::Files(v.fileBytes), Fs::kExt2), got), "");
  EXPECT_EQ(testrig::ListPartitions(image).at(0).type, "83");
}

// ---- swap -------------------------------------------------------------------------------

// A swap area shrinks down to about a cylinder (16,065 sectors here): its
// header is what mkswap writes for that size with the same UUID and label;
// one too small to hold ten pages is refused and the disk stays as it was.
TEST(SwapShrink, ASwapAreaShrinksToACylinder) {
  ZREQUIRE_TOOL("mkswap");
  ZREQUIRE_TOOL("blkid");
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  const PartSpan part{2048, 100000, "82"};
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=100000, type=82\n"));
  testrig::FormatOptions label;
  label.label = "myswap";
  ASSERT_TRUE(testrig::FormatPartition(image, part, Fs::kSwap, label));
  const auto move = [&](std::uint64_t sectors, EngineError applied) {
    testrig::WriteFile(dir.File("s.txt"), OnPartition(0) + "act 513 step=$step len=181 u64@4=2048 u64@12=" +
                                              std::to_string(sectors) + " u32@20=$part\nexpect 0\n" + Apply(applied));
    return Driver(image, dir.File("eng"), {dir.File("s.txt")});
  };
  const std::string before = testrig::Sha256(image);
  // Nine pages: the data would not fit.
  const testrig::RunResult small = move(72, 65561);
  EXPECT_EQ(small.status, 0) << small.out << small.err;
  EXPECT_EQ(testrig::Sha256(image), before);
  const testrig::RunResult shrink = move(16065, 0);
  ASSERT_EQ(shrink.status, 0) << shrink.out << shrink.err;
  const auto parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].sectors, 16065u);
  testrig::ExtractPartition(image, parts[0], dir.File("swap"));
  const testrig::RunResult id = testrig::RunTool({"blkid", "-p", "-o", "export", dir.File("swap")});
  ASSERT_TRUE(id.ok()) << id.err;
  EXPECT_NE(id.out.find("TYPE=swap"), std::string::npos) << id.out;
  EXPECT_NE(id.out.find("LABEL=myswap"), std::string::npos) << id.out;
  const std::size_t u = id.out.find("UUID=");
  ASSERT_NE(u, std::string::npos) << id.out;
  const std::string uuid = id.out.substr(u + 5, 36);
  // mkswap's header for the same size, UUID and label.
  testrig::MakeImage(dir.File("theirs"), 16065 * 512);
  const testrig::RunResult made = testrig::RunTool({"mkswap", "-U", uuid, "-L", "myswap", dir.File("theirs")});
  ASSERT_TRUE(made.ok()) << made.err;
  EXPECT_EQ(testrig::ReadRange(dir.File("swap"), 0, 4096), testrig::ReadRange(dir.File("theirs"), 0, 4096));
}

// ---- the installed system ---------------------------------------------------------------

// getPartitionInfo reports what the identification found (word 987): a FAT
// volume whose boot code loads NTLDR, with an NT 4.0 loader and BOOT.INI,
// and a plain one.
TEST(InstalledSystem, GetPartitionInfoReportsIt) {
  ZREQUIRE_TOOL("mcopy");
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=40000, type=6\nstart=43008, size=40000, type=6\n"));
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  testrig::FormatOptions nt;
  nt.files = {{"NTLDR", "loader NTDETECT V4 text"}, {"BOOT.INI", "[boot loader]\r\n"}};
  ASSERT_TRUE(testrig::FormatPartition(image, parts[0], Fs::kFat16, nt));
  ASSERT_TRUE(testrig::FormatPartition(image, parts[1], Fs::kFat16, nt));
  // The first one's boot code names its loader, as NT's does.
  testrig::WriteRange(image, parts[0].offset() + 0x1A0, std::string("NTLDR      BOOT"));
  std::string script;
  for (int n : {0, 1})
    script += "act 302 len=160 u32@0=13 u32@8=" + std::to_string(n) + " u32@24=1 handle:u32@156\n"
              "keep part u32@156\n"
              "act 110 len=1312 u32@0=1312 u32@4=$part os:u16@987\nexpect 0\n";
  testrig::WriteFile(dir.File("s.txt"), script);
  const testrig::RunResult r = Driver(image, dir.File("eng"), {dir.File("s.txt")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::size_t first = r.out.find("  os = ");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(first, 9), "  os = 5\n") << r.out;  // Windows NT 4.0
  EXPECT_NE(r.out.find("  os = 0\n", first + 1), std::string::npos) << r.out;
}

}  // namespace
