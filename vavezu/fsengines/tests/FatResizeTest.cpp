// Resizes of populated FAT volumes through the core's job entry point, with
// the partition object's restart wrapping: grow, shrink, other cluster
// sizes and conversions between FAT16 and FAT32. Afterwards fsck.fat -n
// finds nothing, one mcopy -s gives back every file byte for byte, and the
// partition table passes sfdisk --verify.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/Packed.h"
#include "vavezu/fat/Restart.h"
#include "vavezu/fat/tests/CoreTestRig.h"
#include "vavezu/fat/tests/FatEngineFixtures.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"
#include "vavezu/fsengines/tests/FatResizeRig.h"

namespace {

using fateng::kFirst;
using fateng::kVolumes;

struct ResizeCase {
  const char* name;
  std::size_t volume;        // row of kVolumes
  std::uint32_t sectors;     // new size
  std::uint8_t spc;          // new sectors per cluster
  bool fat32;                // the type the new size calls for
};

const ResizeCase kCases[] = {
    {"fat16_grow", 0, 98304, 4, false},
    {"fat16_shrink", 0, 45056, 4, false},
    {"fat16_halve_clusters", 0, 65536, 2, false},
    {"fat16_double_clusters", 0, 65536, 8, false},
    {"fat16_to_fat32", 0, 98304, 1, true},
    {"fat32_grow", 1, 131072, 1, true},
    {"fat32_shrink", 1, 73728, 1, true},
    {"fat32_to_fat16", 1, 81920, 2, false},
};

class FatResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(FatResize, KeepsEveryFileAndPassesTheCheckers) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("sfdisk");
  const ResizeCase& c = GetParam();
  const fateng::VolumeCase& v = kVolumes[c.volume];
  testrig::TempDir dir;
  const std::string copy = testrig::PrivateCopy("fateng-volumes", dir, "copy");
  ASSERT_FALSE(copy.empty());
  const std::string image = copy + "/" + v.name + ".img";
  fatresize::CSmallClusters allowance;
  // A larger partition first; a smaller one after the volume shrank.
  if (c.sectors > v.sectors) {
    ASSERT_TRUE(fatresize::SetPartitionSize(image, v, c.sectors));
  }
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    PartitionRecord r = fatresize::Record(v, c.sectors, c.spc, c.fat32);
    PartitionRecord check = r;
    ASSERT_EQ(CheckFsParams(&check), 0u) << "the dry run";
    ASSERT_EQ(fatresize::ResizeAsPartitionObject(&r), 0u);
  }
  if (c.sectors < v.sectors) {
    ASSERT_TRUE(fatresize::SetPartitionSize(image, v, c.sectors));
  }
  fatresize::ExpectSound(image, v, c.sectors, c.spc, c.fat32, dir, fateng::TreeFiles(v));
}

INSTANTIATE_TEST_SUITE_P(Cases, FatResize, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A resize whose data cannot fit the new size is refused before anything is
// written.
TEST(FatResizeRefusal, DataThatDoesNotFitLeavesTheVolumeAsItWas) {
  const fateng::VolumeCase& v = kVolumes[0];
  testrig::TempDir dir;
  const std::string copy = testrig::PrivateCopy("fateng-volumes", dir, "copy");
  ASSERT_FALSE(copy.empty());
  const std::string image = copy + "/" + v.name + ".img";
  const std::string before = testrig::Sha256(image);
  CCoreDisks disks;
  disks.AddImage(image);
  disks.Start();
  PartitionRecord r = fatresize::Record(v, 6144, 4, false);
  PartitionRecord check = r;
  EXPECT_EQ(CheckFsParams(&check), fscore::kCodeDataTooLarge);
  EXPECT_EQ(fatresize::ResizeAsPartitionObject(&r), CoreCodeToError(fscore::kCodeDataTooLarge));
  disks.Clear();
  EXPECT_EQ(testrig::Sha256(image), before);
}

// A volume with the OS/2 extended-attribute file keeps its cluster size:
// another one is not supported (the file's tables count in clusters) and
// nothing is written.
TEST(FatResizeRefusal, AnotherClusterSizeWithOs2ExtendedAttributesIsNotSupported) {
  ZREQUIRE_TOOL("mcopy");
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
  ASSERT_FALSE(image.empty());
  // mcopy writes "EADATA.SF"; its entry then gets the file's own name.
  const std::string volume = corefix::VolumeFile(image, kFirst, v.sectors, dir.File("volume"));
  ASSERT_TRUE(testrig::FatPut(volume, {{"EADATA.SF", std::string(4096, 'E')}}));
  const std::string boot = testrig::ReadRange(volume, 0, 512);
  const std::uint64_t root =
      (zbits::GetLE16(boot.data() + 14) + std::uint64_t{2} * zbits::GetLE16(boot.data() + 22)) * 512;
  const std::string region = testrig::ReadRange(volume, root, std::uint64_t{zbits::GetLE16(boot.data() + 17)} * 32);
  std::size_t at = 0;
  while (at < region.size() && region.compare(at, 11, "EADATA  SF ") != 0) at += 32;
  ASSERT_LT(at, region.size());
  testrig::WriteRange(volume, root + at, "EA DATA  SF");
  testrig::CopyRange(volume, 0, image, std::uint64_t{kFirst} * 512, std::uint64_t{v.sectors} * 512);
  const std::string sum = testrig::Sha256(image);
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    PartitionRecord r = fatresize::Record(v, v.sectors, 8, false);
    PartitionRecord check = r;
    EXPECT_EQ(CheckFsParams(&check), zerr::kInvalidOpcode);
    EXPECT_EQ(fatresize::ResizeAsPartitionObject(&r), zerr::kInvalidOpcode);
  }
  EXPECT_EQ(testrig::Sha256(image), sum);
}

// A grow with the surface test: the cluster of a bad sector in the added
// area is marked bad in the new table and holds nothing; the volume is
// sound with every file.
TEST(FatResizeSurfaceTest, ABadSectorOfTheAddedAreaBecomesABadCluster) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("sfdisk");
  const fateng::VolumeCase& v = kVolumes[0];
  constexpr std::uint32_t kGrown = 98304, kBad = 80000;  // volume-relative, behind the old end
  testrig::TempDir dir;
  const std::string copy = testrig::PrivateCopy("fateng-volumes", dir, "copy");
  ASSERT_FALSE(copy.empty());
  const std::string image = copy + "/" + v.name + ".img";
  ASSERT_TRUE(fatresize::SetPartitionSize(image, v, kGrown));
  {
    CCoreDisks disks;
    const auto faulty = disks.AddImage(image, true);
    faulty->AddBadSector(kFirst + kBad);
    disks.Start();
    PartitionRecord r = fatresize::Record(v, kGrown, 4, false);
    r.flagsA |= 0x20;
    ASSERT_EQ(fatresize::ResizeAsPartitionObject(&r), 0u);
  }
  const std::string boot = testrig::ReadRange(image, std::uint64_t{kFirst} * 512, 512);
  const std::uint32_t reserved = zbits::GetLE16(boot.data() + 14), fatSectors = zbits::GetLE16(boot.data() + 22);
  const std::uint32_t data = reserved + 2 * fatSectors + zbits::GetLE16(boot.data() + 17) / 16;
  const std::uint32_t cluster = (kBad - data) / 4 + 2;
  const std::string entry = testrig::ReadRange(image, (std::uint64_t{kFirst} + reserved) * 512 + cluster * 2, 2);
  EXPECT_EQ(zbits::GetLE16(entry.data()), 0xFFF7) << "cluster " << cluster;
  fatresize::ExpectSound(image, v, kGrown, 4, false, dir, fateng::TreeFiles(v));
}

}  // namespace
