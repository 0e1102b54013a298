// The sector mover with the core registered copies a half-full FAT32
// volume to another disk: only the sectors sleuthkit calls allocated (the
// boot area, the tables, the used clusters) and the short gaps between them
// are written, and the copy passes fsck.fat with every file sha256-equal.
// Damaged maps are not followed to a loss: a first FAT that lost its start
// has the second one's clusters taken along, and NTFS and ext2 bitmaps
// that leave the volume's own records free have every sector copied.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/SectorMover.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

namespace {

using corefix::kHalfFirst;
using corefix::kHalfSectors;
using testrig::Fs;

// The sector mover with the core registered copies the volume at `first`
// of an image to the same place of another disk.
void CopyWithTheCore(const std::string& source, std::shared_ptr<bio::IDiskDevice> target, std::uint32_t first,
                     std::uint32_t sectors) {
  ASSERT_TRUE(target);
  CCoreDisks disks;
  disks.AddImage(source);
  disks.AddDevice(std::move(target));
  disks.Start();
  RegisterFsCore();
  SectorMoveJob job{};
  job.sourceDisk = 0x80;
  job.targetDisk = 0x81;
  job.sourceFirstSector = job.targetFirstSector = job.hiddenSectors = first;
  job.sectorCount = sectors;
  EXPECT_EQ(MovePartSectors(&job), 0u);
  UnregisterFsCore();
}
std::shared_ptr<bio::IDiskDevice> OpenImage(const std::string& path) {
  return std::shared_ptr<bio::IDiskDevice>(bio::CFdDiskDevice::Open(path).release());
}

// A copy of the half-full FAT32 volume passes fsck.fat with every file
// sha256-equal.
void ExpectTheHalfFiles(const std::string& copy, const testrig::TempDir& dir) {
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(copy, Fs::kFat32, &report)) << report;
  ASSERT_TRUE(testrig::ExtractVolume(copy, Fs::kFat32, dir.File("files")));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(corefix::HalfFiles(), Fs::kFat32),
                                        testrig::TreeManifest(dir.File("files"))),
            "");
}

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

  const std::shared_ptr<bio::IDiskDevice> dev = OpenImage(target);
  ASSERT_TRUE(dev);
  const auto written = std::make_shared<bio::CUndoDisk>(dev);
  CopyWithTheCore(source, written, kHalfFirst, kHalfSectors);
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
  ExpectTheHalfFiles(copy, dir);
}

// A volume whose first FAT lost its start marks the clusters there free;
// fsck.fat reads the second FAT then. The copy takes along what either FAT
// marks: once fsck.fat has written the second FAT over the first, the copy
// passes it with every file sha256-equal.
TEST(UsedBlocksCopy, ACopyKeepsWhatTheSecondFatMarksWhenTheFirstLostItsStart) {
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("fsck.fat");
  testrig::TempDir dir;
  const std::string source = testrig::PrivateCopy("fscore-fat32-half", dir);
  ASSERT_FALSE(source.empty());
  const std::uint64_t volume = std::uint64_t{kHalfFirst} * 512;
  const std::string boot = testrig::ReadRange(source, volume, 512);
  const std::uint64_t fat = zbits::GetLE16(reinterpret_cast<const std::uint8_t*>(boot.data()) + 14);
  ASSERT_GT(fat, 0u);
  testrig::WriteRange(source, volume + fat * 512, std::string(512, '\0'));
  const std::string target = dir.File("target.img");
  testrig::MakeImage(target, (std::uint64_t{kHalfFirst} + kHalfSectors) * 512);
  CopyWithTheCore(source, OpenImage(target), kHalfFirst, kHalfSectors);
  testrig::PartSpan span;
  span.start = kHalfFirst;
  span.sectors = kHalfSectors;
  const std::string copy = dir.File("copy.img");
  testrig::ExtractPartition(target, span, copy);
  (void)testrig::RunTool({"fsck.fat", "-a", copy});
  ExpectTheHalfFiles(copy, dir);
}

// The first cluster of the NTFS $Bitmap's data, as sleuthkit lists it.
std::uint64_t NtfsBitmapCluster(const std::string& volume) {
  const testrig::RunResult r = testrig::RunTool({"istat", "-f", "ntfs", volume, "6"});
  EXPECT_TRUE(r.ok()) << r.err;
  const std::size_t data = r.out.find("$DATA");
  const std::size_t line = data == std::string::npos ? data : r.out.find('\n', data);
  return line == std::string::npos ? 0 : std::strtoull(r.out.c_str() + line + 1, nullptr, 10);
}

// Where the bitmap that marks a volume's own first records lies, in bytes:
// NTFS's $Bitmap (cluster 0 on), the ext2 block bitmap of group 0 as its
// first descriptor names it.
std::uint64_t OwnRecordsBitmap(const std::string& volume, Fs fs) {
  const std::string head = testrig::ReadRange(volume, 0, 2048);
  const auto* b = reinterpret_cast<const std::uint8_t*>(head.data());
  if (fs == Fs::kNtfs) return NtfsBitmapCluster(volume) * b[13] * zbits::GetLE16(b + 11);
  const std::uint64_t block = 1024u << zbits::GetLE32(b + 1024 + 24), firstData = zbits::GetLE32(b + 1024 + 20);
  const std::string desc = testrig::ReadRange(volume, (firstData + 1) * block, 4);
  return zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(desc.data())) * block;
}

// A map that marks the volume's own records free (its boot file and MFT,
// or a group's super block, descriptors and bitmaps) is damaged, and no
// map of it: the copy takes every sector rather than leave no volume
// (the test of the whole copy is that it is the source's, byte for byte).
TEST(UsedBlocksCopy, AMapThatLeavesTheVolumesOwnRecordsFreeIsNotFollowed) {
  ZREQUIRE_TOOL("istat");
  constexpr std::uint32_t kFirst = 2048;
  for (const corefix::ProbeVolume& c : corefix::kProbeVolumes) {
    if (c.fs != Fs::kNtfs && c.fs != Fs::kExt2) continue;
    SCOPED_TRACE(int{c.kind});
    testrig::TempDir dir;
    const std::string volume = dir.File("volume.img");
    ASSERT_TRUE(testrig::CopySparse(testrig::SharedImage("fscore-probe-volumes") + "/" + std::to_string(c.kind), volume));
    const std::uint64_t bitmap = OwnRecordsBitmap(volume, c.fs);
    ASSERT_GT(bitmap, 0u);
    testrig::WriteRange(volume, bitmap, std::string(8, '\0'));
    const std::uint64_t offset = std::uint64_t{kFirst} * 512;
    const std::string source = dir.File("source.img"), target = dir.File("target.img");
    testrig::MakeImage(source, offset + c.bytes);
    testrig::MakeImage(target, offset + c.bytes);
    testrig::CopyRange(volume, 0, source, offset, c.bytes);
    CopyWithTheCore(source, OpenImage(target), kFirst, static_cast<std::uint32_t>(c.bytes / 512));
    // Every sector but the boot sectors, whose geometry the copy sets.
    EXPECT_EQ(testrig::Sha256(target, offset + 512, c.bytes - 1024), testrig::Sha256(volume, 512, c.bytes - 1024));
  }
}

}  // namespace
