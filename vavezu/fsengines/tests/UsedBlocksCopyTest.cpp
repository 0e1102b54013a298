// The sector mover with the core registered copies a half-full FAT32
// volume to another disk: only the sectors sleuthkit calls allocated (the
// boot area, the tables, the used clusters) and the short gaps between them
// are written, and the copy passes fsck.fat with every file sha256-equal.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/SectorMover.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

namespace {

using corefix::kHalfFirst;
using corefix::kHalfSectors;
using testrig::Fs;

TEST(UsedBlocksCopy, HalfFullFat32CopiesOnlyUsedSectorsAndPassesTheChecker) {
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("blkls");
  ZREQUIRE_TOOL("fsck.fat");
  testrig::TempDir dir;
  // The source is the shared image, only read; the target a new disk.
  const std::string source = testrig::SharedImage("fscore-fat32-half");
  ASSERT_FALSE(source.empty());
  const std::string target = dir.File("target.img");
  testrig::MakeImage(target, (std::uint64_t{kHalfFirst} + kHalfSectors) * 512);

  std::set<std::uint64_t> allocated;
  {
    const testrig::RunResult r = testrig::RunTool({"blkls", "-o", std::to_string(kHalfFirst), "-a", "-l", source});
    ASSERT_TRUE(r.ok()) << r.err;
    std::istringstream list(r.out);
    for (std::string line; std::getline(list, line);)
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) allocated.insert(std::stoull(line));
  }
  ASSERT_GT(allocated.size(), kHalfSectors / 3);
  ASSERT_LT(allocated.size(), kHalfSectors * 2 / 3);

  std::shared_ptr<bio::CUndoDisk> written;
  {
    CCoreDisks disks;
    disks.AddImage(source);
    std::shared_ptr<bio::IDiskDevice> dev(bio::CFdDiskDevice::Open(target).release());
    ASSERT_TRUE(dev);
    written = std::make_shared<bio::CUndoDisk>(dev);
    disks.AddDevice(written);
    disks.Start();
    RegisterFsCore();
    SectorMoveJob job{};
    job.sourceDisk = 0x80;
    job.targetDisk = 0x81;
    job.sourceFirstSector = job.targetFirstSector = kHalfFirst;
    job.sectorCount = kHalfSectors;
    job.hiddenSectors = kHalfFirst;
    EXPECT_EQ(MovePartSectors(&job), 0u);
    UnregisterFsCore();
  }
  // What reached the target: every allocated sector, and of the rest only
  // the short gaps a run takes along.
  std::set<std::uint64_t> copied;
  for (std::uint64_t s : written->WrittenSectors())
    if (s >= kHalfFirst) copied.insert(s - kHalfFirst);
  std::uint64_t missing = 0, extra = 0;
  for (std::uint64_t s : allocated) missing += copied.count(s) == 0;
  for (std::uint64_t s : copied) extra += allocated.count(s) == 0;
  EXPECT_EQ(missing, 0u);
  EXPECT_LT(extra, (kHalfSectors - allocated.size()) / 20) << "free sectors copied";

  const std::string copy = dir.File("copy.img");
  testrig::PartSpan span;
  span.start = kHalfFirst;
  span.sectors = kHalfSectors;
  testrig::ExtractPartition(target, span, copy);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(copy, Fs::kFat32, &report)) << report;
  ASSERT_TRUE(testrig::ExtractVolume(copy, Fs::kFat32, dir.File("files")));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(corefix::HalfFiles(), Fs::kFat32),
                                        testrig::TreeManifest(dir.File("files"))),
            "");
}

}  // namespace
