// Power losses during a FAT shrink that moves every file: the disk drops
// every write from the n-th on, the engine starts again over what the disk
// kept and finishes the job from its restart record. At write points spread
// evenly over the whole job the volume ends as fsck.fat -n wants it, with
// every file byte for byte, the master boot record back and the table
// passing sfdisk --verify.
#include <gtest/gtest.h>

#include <string>

#include "common/Packed.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fat/tests/FatEngineFixtures.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/tests/FatResizeRig.h"

namespace {

constexpr int kShrinkPoints = 100;
constexpr int kShrinkShards = 4;

// Writes of the whole shrink, counted on a first run.
int CountShrinkWrites() {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
  if (image.empty()) return 0;
  CCoreDisks disks;
  const auto faulty = disks.AddImage(image, true);
  disks.Start();
  PartitionRecord r = fatresize::Record(fateng::kShrinkVolume, fateng::kShrinkTo, 4, false);
  EXPECT_EQ(fatresize::ResizeAsPartitionObject(&r), 0u);
  return faulty->writes();
}

class FatShrinkPowerLoss : public ::testing::TestWithParam<int> {};

TEST_P(FatShrinkPowerLoss, EveryCutIsFinishedAtTheNextStart) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("sfdisk");
  static const int total = CountShrinkWrites();
  ASSERT_GT(total, 20);
  ForEachPowerCut(GetParam(), kShrinkShards, kShrinkPoints, total, [&](int cut) {
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
    ASSERT_FALSE(image.empty());
    bool pending = false;
    {
      CCoreDisks disks;
      const auto faulty = disks.AddImage(image, true);
      faulty->CrashAtWrite(cut);
      disks.Start();
      PartitionRecord r = fatresize::Record(fateng::kShrinkVolume, fateng::kShrinkTo, 4, false);
      // A cut after the job's own end (while the master boot record comes
      // back) lets the job succeed.
      (void)fatresize::ResizeAsPartitionObject(&r);
      // The reboot: only the disk and the CMOS keep what they had.
      disks.Reboot({image});
      fatresize::CEngineStart engine;
      pending = RestartIsPending();
      if (pending) {
        EXPECT_EQ(RestartResume(), 0u);
      }
      // The partition object ends restart support after the job, also a
      // resumed one (a cut after the job's own end leaves only that to do).
      RestartOpenBootDisk();
      EXPECT_FALSE(RestartRemove());
      EXPECT_FALSE(RestartIsPending());
    }
    // A cut before restart support was in place leaves the old volume.
    const std::string sector0 = testrig::ReadRange(image, 0, 512);
    EXPECT_EQ(sector0.find("Kvrt"), std::string::npos) << "the restart program stayed in sector 0";
    const std::string boot = testrig::ReadRange(image, std::uint64_t{fateng::kFirst} * 512, 512);
    const std::uint32_t size = zbits::GetLE16(boot.data() + 19) ? zbits::GetLE16(boot.data() + 19)
                                                                : zbits::GetLE32(boot.data() + 32);
    if (pending) {
      EXPECT_EQ(size, fateng::kShrinkTo);
    }
    fatresize::ExpectSound(image, fateng::kShrinkVolume, size, 4, false, dir, fateng::ShrinkFiles());
  });
}

INSTANTIATE_TEST_SUITE_P(Shards, FatShrinkPowerLoss, ::testing::Range(0, kShrinkShards));

// The resumed job is the one an uninterrupted shrink does: same result.
TEST(FatShrink, WithoutACutTheVolumeIsHalvedAndSound) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
  ASSERT_FALSE(image.empty());
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    PartitionRecord r = fatresize::Record(fateng::kShrinkVolume, fateng::kShrinkTo, 4, false);
    ASSERT_EQ(fatresize::ResizeAsPartitionObject(&r), 0u);
  }
  fatresize::ExpectSound(image, fateng::kShrinkVolume, fateng::kShrinkTo, 4, false, dir, fateng::ShrinkFiles());
}

}  // namespace
