// A shrink of a FAT32 volume that holds a file of 2 GiB and cuts into it:
// the part of the file behind the new end moves into the free space before
// it. The volume passes fsck.fat -n and sfdisk --verify; mtools gives back
// the big file byte for byte (compared as it streams with the same file made
// again, sparse, so nothing of 2 GiB is written or hashed), then every other
// file by one mcopy -s.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/Packed.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fat/tests/FatEngineFixtures.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"
#include "vavezu/fsengines/tests/FatResizeRig.h"

namespace {

TEST(FatResizeBigFile, AShrinkThatCutsIntoA2GiBFileKeepsItWhole) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("sfdisk");
  const fateng::VolumeCase& v = fateng::kBigVolume;
  const std::uint32_t sectors = fateng::kBigShrinkTo;
  testrig::TempDir dir;
  const std::string copy = testrig::PrivateCopy("fateng-bigfile", dir, "copy");
  ASSERT_FALSE(copy.empty());
  const std::string image = copy + "/disk.img";
  const std::string big = dir.File("BIG.BIN");
  ASSERT_TRUE(fateng::WriteBigFile(big));
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    PartitionRecord r = fatresize::Record(v, sectors, 8, true);
    ASSERT_EQ(fatresize::ResizeAsPartitionObject(&r), 0u);
  }
  ASSERT_TRUE(fatresize::SetPartitionSize(image, v, sectors));
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  const std::string boot = testrig::ReadRange(image, std::uint64_t{fateng::kFirst} * 512, 512);
  EXPECT_EQ(zbits::GetLE32(boot.data() + 32), sectors);
  const std::string volume = corefix::VolumeFile(image, fateng::kFirst, sectors, dir.File("volume"));
  EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kFat32, &report)) << report;
  std::filesystem::remove(image);
  const std::map<std::string, std::string> mtools = {{"MTOOLS_SKIP_CHECK", "1"}};
  std::string why;
  EXPECT_TRUE(testrig::ToolOutputIsFile({"mcopy", "-n", "-i", volume, "::/BIG.BIN", "-"}, mtools, big, &why)) << why;
  ASSERT_TRUE(testrig::RunTool({"mdel", "-i", volume, "::/BIG.BIN"}, "", mtools).ok());
  const std::string tree = dir.File("tree");
  std::filesystem::create_directories(tree);
  const testrig::RunResult run = testrig::RunTool({"mcopy", "-s", "-n", "-i", volume, "::/*", tree}, "", mtools);
  ASSERT_TRUE(run.ok()) << run.err;
  std::filesystem::remove(volume);
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(fateng::BigSmallFiles(), v.fs),
                                        testrig::TreeManifest(tree)),
            "");
}

}  // namespace
