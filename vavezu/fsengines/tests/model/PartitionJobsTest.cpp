// Partition jobs through the engine's entry point on a disk with NTFS,
// FAT32 and ext3 volumes holding files, free space behind them, with the file-system
// core connected: format, resize with the file system following its
// partition, label and check, queued in a step and applied, or left for the
// reboot and carried out by the engine started with the restart flag. The
// real tools judge every result.
#include <gtest/gtest.h>

#include "engine/model/FsServices.h"
#include "vavezu/fsengines/FsEngineTable.h"
#include "vavezu/fsengines/tests/model/ModelJobsImages.h"
#include "vavezu/fsengines/tests/model/ModelJobsRig.h"

using namespace modeljobs;

namespace {

constexpr std::uint32_t kMiBSectors = 2048;  // sectors
constexpr const Fs kDemoFs[3] = {Fs::kNtfs, Fs::kFat32, Fs::kExt3};

class PartitionJobsTest : public CoreEngineTest {
 protected:
  void StartOnDemo() {
    m_image = testrig::PrivateCopy("model-jobs-mbr", m_dir, "disk.img");
    ASSERT_FALSE(m_image.empty());
    m_parts = testrig::ListPartitions(m_image);
    ASSERT_EQ(m_parts.size(), 3u);
    StartOnImages({m_image});
  }

  void NoteFiles() {
    for (int i = 0; i < 3; ++i) m_files[i] = testrig::ManifestOfFiles(VolumeFiles(i), kDemoFs[i]);
  }

  // The table passes sfdisk --verify, every volume its checker, keeps its
  // files and has the size its partition gives it (NTFS leaves the last
  // sector to its backup boot sector).
  void ExpectVolumesFill() {
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
    const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
    ASSERT_EQ(now.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("partition " + std::to_string(i + 1));
      const std::string name = "after" + std::to_string(i);
      ExpectSoundVolume(m_image, now[i], kDemoFs[i], m_dir, name);
      const std::uint64_t bytes = VolumeBytes(m_dir.File(name + ".vol"), kDemoFs[i]);
      const std::uint64_t want = now[i].bytes() - (kDemoFs[i] == Fs::kNtfs ? 512 : 0);
      // ext3 counts whole blocks; FAT and NTFS the partition's sectors.
      EXPECT_LE(bytes, want);
      EXPECT_GT(bytes + 4096, want);
      EXPECT_EQ(testrig::ManifestDifference(m_files[i], Files(m_image, now[i], kDemoFs[i], m_dir, name)), "");
    }
  }

  // The disk's partitions: NTFS shrinks by 32 MiB, FAT32 shrinks to
  // 40 MiB, ext3 grows into the free space behind it.
  // (The partitions are named by their objects: the free space a shrink
  // leaves takes a place in the disk's list.)
  void QueueResizes(std::uint32_t step) {
    const std::uint32_t p[3] = {Partition(step, 1), Partition(step, 2), Partition(step, 3)};
    ASSERT_EQ(MoveResizeObject(step, p[0], m_parts[0].start, m_parts[0].sectors - 32 * kMiBSectors), 0u);
    ASSERT_EQ(MoveResizeObject(step, p[1], m_parts[1].start, 40 * kMiBSectors), 0u);
    ASSERT_EQ(MoveResizeObject(step, p[2], m_parts[2].start, m_parts[2].sectors + 24 * kMiBSectors), 0u);
  }
  void ExpectResized() {
    const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0].sectors, m_parts[0].sectors - 32 * kMiBSectors);
    EXPECT_EQ(now[1].sectors, 40u * kMiBSectors);
    EXPECT_EQ(now[2].sectors, m_parts[2].sectors + 24 * kMiBSectors);
    ExpectVolumesFill();
  }

  std::string m_image;
  std::vector<PartSpan> m_parts;
  std::map<std::string, std::string> m_files[3];
};

// Applied at once, or left for the reboot.
class PartitionJobsByApplyTest : public PartitionJobsTest, public ::testing::WithParamInterface<bool> {};

}  // namespace

TEST_P(PartitionJobsByApplyTest, FormatMakesTheVolumeTheRealToolsSee) {
  ZREQUIRE_TOOL("blkid");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("e2fsck");
  struct Case {
    std::uint32_t number;
    std::uint8_t kind;
    const char* label;
    Fs fs;
    const char* type;     // as blkid names it
    const char* version;  // blkid's VERSION: the FAT type
  };
  const Case cases[] = {
      {1, 2, "NEW_FAT32", Fs::kFat32, "vfat", "FAT32"},  // one sector per cluster
      {2, 0, "NEW_FAT16", Fs::kFat16, "vfat", "FAT16"},
      {3, 5, "new_ext2", Fs::kExt2, "ext2", ""},
  };
  StartOnDemo();
  const std::uint32_t step = OpenStep();
  for (const Case& c : cases) ASSERT_EQ(Format(step, c.number, c.kind, c.label, c.kind == 2 ? 1 : 0), 0u) << c.label;
  // The plan writes nothing.
  EXPECT_EQ(Blkid(m_image, m_parts[0])["TYPE"], "ntfs");
  ASSERT_EQ(ApplyOrRestart(step, GetParam()), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto id = Blkid(m_image, now[c.number - 1]);
    EXPECT_EQ(id.count("TYPE") ? id.at("TYPE") : "", c.type);
    EXPECT_EQ(id.count("LABEL") ? id.at("LABEL") : "", c.label);
    if (*c.version) EXPECT_EQ(id.count("VERSION") ? id.at("VERSION") : "", c.version);
    ExpectSoundVolume(m_image, now[c.number - 1], c.fs, m_dir, c.label);
  }
  EXPECT_EQ(now[0].type, "b");  // the type id follows the kind
  EXPECT_EQ(now[2].type, "83");
}

// FAT32 asked for on the 96 MiB partition, where the defaults are FAT16's:
// with the cluster size left open it is FAT32 with clusters small enough
// for it; with 2 KiB clusters, which FAT32 cannot count there, the format
// is refused while planned rather than written as FAT16.
TEST_F(PartitionJobsTest, Fat32AskedForIsFat32OrRefused) {
  ZREQUIRE_TOOL("blkid");
  ZREQUIRE_TOOL("fsck.fat");
  StartOnDemo();
  const std::string before = testrig::Sha256(m_image);
  std::uint32_t step = OpenStep();
  EXPECT_EQ(Format(step, 1, 2, "TOO_LARGE", 4), 65557u);
  ASSERT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(m_image), before);
  step = OpenStep();
  ASSERT_EQ(Format(step, 1, 2, "NEW_FAT32"), 0u);
  ASSERT_EQ(Apply(step), 0u);
  const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
  const auto id = Blkid(m_image, now[0]);
  EXPECT_EQ(id.count("VERSION") ? id.at("VERSION") : "", "FAT32");
  EXPECT_EQ(id.count("LABEL") ? id.at("LABEL") : "", "NEW_FAT32");
  ExpectSoundVolume(m_image, now[0], Fs::kFat32, m_dir, "fat32");
}

// The core formats NTFS through the driver's formatter and the swap and
// ReiserFS engines' formats: each volume is what blkid and its own
// checker see, with the label asked for.
TEST_P(PartitionJobsByApplyTest, NtfsReiserAndSwapFormatsAreWhatTheirToolsSee) {
  ZREQUIRE_TOOL("blkid");
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("reiserfsck");
  ZREQUIRE_TOOL("swaplabel");
  struct Case {
    std::uint32_t number;
    std::uint8_t kind;
    const char* label;
    Fs fs;
    const char* type;    // as blkid names it
    const char* typeId;  // of the table entry
    const char* shown;   // blkid's LABEL
  };
  const Case cases[] = {
      // The core formats ReiserFS in the 3.5 format, which keeps no label.
      {1, 9, "new_reiser", Fs::kReiser, "reiserfs", "83", ""},
      {2, 4, "NEW_NTFS", Fs::kNtfs, "ntfs", "7", "NEW_NTFS"},
      {3, 7, "new_swap", Fs::kSwap, "swap", "82", "new_swap"},
  };
  StartOnDemo();
  const std::uint32_t step = OpenStep();
  for (const Case& c : cases) ASSERT_EQ(Format(step, c.number, c.kind, c.label), 0u) << c.label;
  ASSERT_EQ(ApplyOrRestart(step, GetParam()), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
  ASSERT_EQ(now.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const PartSpan& p = now[c.number - 1];
    const auto id = Blkid(m_image, p);
    EXPECT_EQ(id.count("TYPE") ? id.at("TYPE") : "", c.type);
    EXPECT_EQ(id.count("LABEL") ? id.at("LABEL") : "", c.shown);
    EXPECT_EQ(p.type, c.typeId);
    ExpectSoundVolume(m_image, p, c.fs, m_dir, c.label);
    const std::string volume = m_dir.File(std::string(c.label) + ".vol");
    if (c.fs == Fs::kNtfs) {
      // The whole partition but the last sector, which keeps the boot sector's copy.
      EXPECT_EQ(VolumeBytes(volume, Fs::kNtfs) + 512, p.bytes());
      const testrig::RunResult info = testrig::RunTool({"ntfsinfo", "-m", volume});
      EXPECT_NE(info.out.find("Volume Name: NEW_NTFS"), std::string::npos) << info.out << info.err;
    } else if (c.fs == Fs::kSwap) {
      const testrig::RunResult label = testrig::RunTool({"swaplabel", volume});
      EXPECT_NE(label.out.find("LABEL: new_swap"), std::string::npos) << label.out << label.err;
      EXPECT_NE(label.out.find("UUID:  " + (id.count("UUID") ? id.at("UUID") : "?")), std::string::npos) << label.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, PartitionJobsByApplyTest, ::testing::Bool(), ApplyName);

TEST_F(PartitionJobsTest, AKindTheCoreCannotFormatIsRefusedWhilePlanned) {
  // Without the driver, NTFS and ext3 (which needs the driver's journal) cannot be formatted.
  UnregisterDriverServices();
  StartOnDemo();
  const std::string before = testrig::Sha256(m_image);
  const std::uint32_t step = OpenStep();
  // Every kind the core cannot format: refused, nothing queued.
  std::size_t rows = 0;
  const FsEngineOps* table = FsEngineRows(&rows);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    if (GetFsJobServices().capabilities(table[i].type) & kFsCanFormat) continue;
    EXPECT_EQ(Format(step, 2, table[i].type, "X"), 65683u) << table[i].name;
    ++refused;
  }
  EXPECT_EQ(refused, 2u);
  ASSERT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(m_image), before);
}

TEST_F(PartitionJobsTest, FileSystemsGrowAndShrinkWithTheirPartitions) {
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("dumpe2fs");
  StartOnDemo();
  NoteFiles();
  const std::string before = testrig::Sha256(m_image);
  const std::uint32_t step = OpenStep();
  QueueResizes(step);
  EXPECT_EQ(testrig::Sha256(m_image), before);
  ASSERT_EQ(Apply(step), 0u);
  ExpectResized();
}

TEST_F(PartitionJobsTest, ResizeLabelAndCheckLeftForTheRebootRunAtTheRestart) {
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("blkid");
  StartOnDemo();
  NoteFiles();
  const std::uint32_t step = OpenStep();
  QueueResizes(step);
  const char* labels[3] = {"RENAMED_NTFS", "RENAMED", "renamed_ext3"};
  // NTFS, free space, FAT32, free space, ext3.
  for (std::uint32_t n : {1u, 3u, 5u}) {
    ASSERT_EQ(Label(step, n, labels[n / 2]), 0u) << n;
    ASSERT_EQ(Check(step, n), 0u) << n;
  }
  std::uint8_t rec[4] = {};
  ASSERT_EQ(stubAct(step, 298, rec, 4), 69643u);
  // The machine restarts; the program is started with "/restart".
  ASSERT_EQ(Restart(1), 0u);
  ExpectResized();
  const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Blkid(m_image, now[i])["LABEL"], labels[i]);
}

TEST_F(PartitionJobsTest, AShrinkBelowTheUsedSpaceIsRefusedWhilePlanned) {
  StartOnDemo();
  const std::string before = testrig::Sha256(m_image);
  const std::uint32_t step = OpenStep();
  EXPECT_EQ(MoveResize(step, 2, m_parts[1].start, 64), 65539u);
  ASSERT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(m_image), before);
}

// A format result is a success only when it is a core result with 0 in its
// low byte; an engine error stays one whatever its low byte holds.
TEST(FormatResult, OnlyACoreCodeOfZeroIsSuccess) {
  struct Case {
    std::uint32_t code;
    EngineError error;
  };
  const Case cases[] = {
      {0x0000, 0},          {0x0200, 0},          // FAT16, FAT32 made
      {0x0003, 65683},      {0x0103, 65683},      // not this file system: not supported
      {0x000E, 0x1001E},    {0x0280, 0x10090},    // core codes + 16
      {0x10100, 0x10100},   {0x10093, 0x10093},   // engine errors pass unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(FormatResultToError(c.code), c.error) << std::hex << c.code;
}
