// Conversions of FAT volumes into NTFS, and of an NTFS volume into FAT32,
// queued and applied through the engine's entry point (convertFs, 105), at
// once or at the restart after a reboot, and with the power lost at writes
// spread over the apply: the partition takes the new type, the checkers
// accept its volume and every file is there under its long name.
#include <gtest/gtest.h>

#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fsengines/tests/FatNtfsRig.h"
#include "vavezu/fsengines/tests/model/ModelJobsImages.h"
#include "vavezu/fsengines/tests/model/ModelJobsRig.h"

using namespace modeljobs;

namespace {

// A FAT32 volume of 4 KiB clusters and a FAT16 volume of 2 KiB clusters.
constexpr std::uint32_t kFat32First = 2048, kFat32Sectors = 600000;
constexpr std::uint32_t kFat16First = 604160, kFat16Sectors = 200000;

std::map<std::string, std::string> Fat16Files() {
  return {{"OLD.TXT", "an old file\n"}, {"Docs/Long Name Document.doc", fatntfs::Noise(40000, 9)}};
}

std::string MakeDisk(const testrig::TempDir& dir, const std::string& name) {
  return fatntfs::MakeFatDisk(dir, name,
                              {{kFat32First, kFat32Sectors, Fs::kFat32, {"-s", "8"}, fatntfs::TreeFiles(500)},
                               {kFat16First, kFat16Sectors, Fs::kFat16, {"-s", "4"}, Fat16Files()}});
}

// convertFs (105): the partition's record with the new kind.
EngineError Convert(std::uint32_t step, std::uint32_t handle, std::uint8_t kind) {
  std::vector<std::uint8_t> rec(457, 0);
  rec[53] = kind;
  zbits::PutLE32(&rec[453], handle);
  return stubAct(step, 105, rec.data(), static_cast<std::uint32_t>(rec.size()));
}

void ExpectConverted(const std::string& image, const testrig::TempDir& dir) {
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].type, "7");
  EXPECT_EQ(parts[1].type, "7");
  testrig::ExtractPartition(image, parts[0], dir.File("fat32"));
  fatntfs::ExpectNtfsVolume(dir.File("fat32"), fatntfs::TreeFiles(500));
  testrig::ExtractPartition(image, parts[1], dir.File("fat16"));
  fatntfs::ExpectNtfsVolume(dir.File("fat16"), Fat16Files());
}

class FatToNtfsJobs : public CoreEngineTest, public ::testing::WithParamInterface<bool> {};

}  // namespace

TEST_P(FatToNtfsJobs, QueuedConversionsBecomeNtfsVolumes) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("mcopy");
  const std::string image = MakeDisk(m_dir, "disk");
  ASSERT_FALSE(image.empty());
  StartOnImages({image});
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(Convert(step, Partition(step, 1), kFsNtfs), 0u);
  ASSERT_EQ(Convert(step, Partition(step, 2), kFsNtfs), 0u);
  // The planned partitions are NTFS already.
  EXPECT_EQ(static_cast<CPartitionBase*>(ResolvePartition(Partition(step, 1)))->GetFsKind(), kFsNtfs);
  ASSERT_EQ(ApplyOrRestart(step, GetParam()), 0u);
  ExpectConverted(image, m_dir);
}

INSTANTIATE_TEST_SUITE_P(Apply, FatToNtfsJobs, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AtRestart" : "AtOnce"; });

namespace {
class NtfsToFatJobs : public CoreEngineTest, public ::testing::WithParamInterface<bool> {};
}  // namespace

// NTFS into FAT32 through the same action: type 0x0B, fsck.fat clean, every
// file there; FAT12 and FAT16 are refused at this cluster count.
TEST_P(NtfsToFatJobs, QueuedConversionBecomesAFat32Volume) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  const auto files = fatntfs::NtfsFiles(300);
  const std::string image = fatntfs::MakeNtfsDisk(m_dir, 2048, 600000, {}, files);
  ASSERT_FALSE(image.empty());
  StartOnImages({image});
  const std::uint32_t step = OpenStep();
  EXPECT_EQ(Convert(step, Partition(step, 1), kFsFat12), 65557u);  // 75,000 clusters
  EXPECT_EQ(Convert(step, Partition(step, 1), kFsFat16), 65559u);  // more than FAT16 counts
  ASSERT_EQ(Convert(step, Partition(step, 1), kFsFat32), 0u);
  EXPECT_EQ(static_cast<CPartitionBase*>(ResolvePartition(Partition(step, 1)))->GetFsKind(), kFsFat32);
  ASSERT_EQ(ApplyOrRestart(step, GetParam()), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].type, "b");  // FAT32 below the large-disk limit
  testrig::ExtractPartition(image, parts[0], m_dir.File("fat"));
  EXPECT_TRUE(testrig::CheckFs(m_dir.File("fat"), Fs::kFat32, &report)) << report;
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(m_dir.File("fat"), Fs::kFat32, &got));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, Fs::kFat32), got), "");
}

// A small NTFS volume into FAT12 through the same action: the table's
// type is the model's small-FAT id, 0x04.
TEST_F(CoreEngineTest, QueuedConversionOfASmallVolumeBecomesFat12) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  const auto files = fatntfs::NtfsFiles(20);
  const std::string image = fatntfs::MakeNtfsDisk(m_dir, 2048, 30000, {"-c", "4096"}, files);
  ASSERT_FALSE(image.empty());
  StartOnImages({image});
  const std::uint32_t step = OpenStep();
  EXPECT_EQ(Convert(step, Partition(step, 1), kFsFat16), 65564u);  // 3,750 clusters: too few
  ASSERT_EQ(Convert(step, Partition(step, 1), kFsFat12), 0u);
  ASSERT_EQ(ApplyOrRestart(step, false), 0u);
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].type, "1");  // the FAT12 type id
  testrig::ExtractPartition(image, parts[0], m_dir.File("fat"));
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(m_dir.File("fat"), Fs::kFat12, &report)) << report;
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(m_dir.File("fat"), Fs::kFat12, &got));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, Fs::kFat12), got), "");
}

INSTANTIATE_TEST_SUITE_P(Apply, NtfsToFatJobs, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AtRestart" : "AtOnce"; });

namespace {

constexpr int kConvertPoints = 10;
constexpr int kConvertShards = 2;

class FatToNtfsJobsPowerLoss : public CoreEngineTest, public ::testing::WithParamInterface<int> {
 protected:
  // Both conversions applied with the power lost at write `cut` of the
  // apply (0: never); the writes the apply made.
  int ConvertWithCut(const std::string& image, int cut) {
    return ApplyWithCut(image, cut, [this](std::uint32_t step) {
      EXPECT_EQ(Convert(step, Partition(step, 1), kFsNtfs), 0u);
      EXPECT_EQ(Convert(step, Partition(step, 2), kFsNtfs), 0u);
    });
  }
};

}  // namespace

TEST_P(FatToNtfsJobsPowerLoss, EveryCutIsFinishedAtTheNextStart) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  ::mkdir(EngineFolder().c_str(), 0700);
  static int total = 0;
  if (!total) {
    testrig::TempDir dir;
    total = ConvertWithCut(MakeDisk(dir, "count"), 0);
    RestartForgetState();
  }
  ASSERT_GT(total, 20);
  for (int point = GetParam(); point < kConvertPoints; point += kConvertShards) {
    const int cut = 1 + static_cast<int>(std::int64_t{point} * (total - 1) / (kConvertPoints - 1));
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(total));
    testrig::TempDir dir;
    const std::string image = MakeDisk(dir, "disk");
    ASSERT_FALSE(image.empty());
    ConvertWithCut(image, cut);
    StartAgainOver(image);
    // A cut during the first conversion finishes it; the second, never
    // begun, stays FAT; a cut during the second finishes that one.
    const std::vector<PartSpan> parts = testrig::ListPartitions(image);
    ASSERT_EQ(parts.size(), 2u);
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
    testrig::ExtractPartition(image, parts[0], dir.File("fat32"));
    if (parts[0].type == "7") {
      fatntfs::ExpectNtfsVolume(dir.File("fat32"), fatntfs::TreeFiles(500));
    } else {
      EXPECT_TRUE(testrig::CheckFs(dir.File("fat32"), Fs::kFat32, &report)) << report;
    }
    testrig::ExtractPartition(image, parts[1], dir.File("fat16"));
    if (parts[1].type == "7") {
      fatntfs::ExpectNtfsVolume(dir.File("fat16"), Fat16Files());
    } else {
      EXPECT_TRUE(testrig::CheckFs(dir.File("fat16"), Fs::kFat16, &report)) << report;
    }
    EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, FatToNtfsJobsPowerLoss, ::testing::Range(0, kConvertShards));
