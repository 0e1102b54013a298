// Copies of populated FAT volumes onto another partition through the core's
// job entry point, with a new size, cluster size or type: the target passes
// fsck.fat -n and sfdisk --verify and gives back every file through one
// mcopy -s, while the source partition stays byte for byte as it was. Power
// losses cut at write points spread over the copy are finished at the next
// start.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fat/tests/FatEngineFixtures.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/tests/FatResizeRig.h"

namespace {

using fateng::kFirst;
using fateng::kVolumes;

struct CopyCase {
  const char* name;
  std::size_t volume;        // row of kVolumes
  std::uint32_t sectors;     // size of the copy
  std::uint8_t spc;
  bool fat32;
  std::uint32_t sameDisk;    // first sector of the target on the source's disk; 0: another disk
};

const CopyCase kCopyCases[] = {
    {"fat16_grow_onto_another_disk", 0, 98304, 4, false, 0},
    {"fat16_to_fat32_onto_another_disk", 0, 98304, 1, true, 0},
    {"fat32_to_fat16_onto_another_disk", 1, 81920, 2, false, 0},
    {"fat32_grow_onto_another_disk", 1, 131072, 1, true, 0},
    {"fat16_halve_clusters_behind_itself", 0, 65536, 2, false, 100352},
};

std::string TableLine(std::uint32_t first, std::uint32_t sectors, const char* type) {
  return "start=" + std::to_string(first) + ", size=" + std::to_string(sectors) + ", type=" + type + "\n";
}

// A disk of its own for the target: one partition at kFirst.
std::string TargetDisk(const testrig::TempDir& dir, std::uint32_t sectors, bool fat32) {
  const std::string image = dir.File("target.img");
  testrig::MakeImage(image, (std::uint64_t{kFirst} + sectors + 2048) * 512);
  EXPECT_TRUE(testrig::Sfdisk(image, "label: dos\n" + TableLine(kFirst, sectors, fat32 ? "c" : "6")));
  return image;
}

PartitionRecord TargetRecord(std::uint8_t disk, std::uint32_t first, std::uint32_t sectors) {
  PartitionRecord t{};
  t.biosDisk = disk;
  t.firstSector = first;
  t.sectorCount = sectors;
  return t;
}

class FatCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FatCopy, TheTargetHoldsEveryFileAndTheSourceIsUnchanged) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("sfdisk");
  const CopyCase& c = GetParam();
  const fateng::VolumeCase& v = kVolumes[c.volume];
  testrig::TempDir dir;
  const std::string copy = testrig::PrivateCopy("fateng-volumes", dir, "copy");
  ASSERT_FALSE(copy.empty());
  const std::string image = copy + "/" + v.name + ".img";
  std::string target = image;
  if (c.sameDisk)
    ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\n" + TableLine(kFirst, v.sectors, v.type) +
                                           TableLine(c.sameDisk, c.sectors, c.fat32 ? "c" : "6")));
  else
    target = TargetDisk(dir, c.sectors, c.fat32);
  const std::uint32_t first = c.sameDisk ? c.sameDisk : kFirst;
  const std::string source = testrig::Sha256(image, std::uint64_t{kFirst} * 512, std::uint64_t{v.sectors} * 512);
  {
    CCoreDisks disks;
    disks.AddImage(image);
    if (!c.sameDisk) disks.AddImage(target);
    disks.Start();
    PartitionRecord r = fatresize::Record(v, c.sectors, c.spc, c.fat32);
    const PartitionRecord t = TargetRecord(c.sameDisk ? 0x80 : 0x81, first, c.sectors);
    ASSERT_EQ(fatresize::ResizeAsPartitionObject(&r, &t), 0u);
  }
  EXPECT_EQ(testrig::Sha256(image, std::uint64_t{kFirst} * 512, std::uint64_t{v.sectors} * 512), source);
  EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos) << "the restart program stayed";
  // The copy's boot sector tells where it lies on its disk.
  EXPECT_EQ(zbits::GetLE32(testrig::ReadRange(target, std::uint64_t{first} * 512 + 28, 4).data()), first);
  fatresize::ExpectSound(target, v, c.sectors, c.spc, c.fat32, dir, fateng::TreeFiles(v), first);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatCopy, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Targets the copy cannot use are refused before anything is written: one
// over the source itself, one past the end of its disk.
TEST(FatCopyRefusal, ATargetOverTheSourceOrPastItsDiskWritesNothing) {
  const fateng::VolumeCase& v = kVolumes[0];
  testrig::TempDir dir;
  const std::string copy = testrig::PrivateCopy("fateng-volumes", dir, "copy");
  ASSERT_FALSE(copy.empty());
  const std::string image = copy + "/" + v.name + ".img";
  const std::string before = testrig::Sha256(image);
  struct Refusal {
    std::uint32_t first, sectors;
    std::uint32_t code;
  };
  const Refusal kRefusals[] = {
      {kFirst + 40000, 65536, fscore::kCodeDenied},
      {150000, 65536, fscore::kCodeNoRoom},
  };
  for (const Refusal& x : kRefusals) {
    SCOPED_TRACE(x.first);
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    PartitionRecord r = fatresize::Record(v, x.sectors, 4, false);
    const PartitionRecord t = TargetRecord(0x80, x.first, x.sectors);
    EXPECT_EQ(fatresize::ResizeAsPartitionObject(&r, &t), CoreCodeToError(x.code));
  }
  EXPECT_EQ(testrig::Sha256(image), before);
}

// One power supply for both disks: from the n-th write on, counted over
// both, every write and sync fails and nothing more reaches either disk.
struct CPower {
  int writes = 0;
  int cutAt = 0;
  bool off() const { return cutAt != 0 && writes >= cutAt; }
};

class CPoweredDisk : public bio::CWrappedDisk {
 public:
  CPoweredDisk(std::shared_ptr<bio::IDiskDevice> inner, CPower* power)
      : bio::CWrappedDisk(std::move(inner)), m_power(power) {}
  std::int64_t WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) override {
    ++m_power->writes;
    return m_power->off() ? -1 : m_inner->WriteAt(buffer, length, offset);
  }
  bool Sync() override { return !m_power->off() && m_inner->Sync(); }

 private:
  CPower* m_power;
};

constexpr int kCopyPoints = 40;
constexpr int kCopyShards = 2;
const fateng::VolumeCase& kShrink = fateng::kShrinkVolume;

// The copy of the shrink fixture onto another disk at half its size;
// returns the writes it made on both disks.
int CopyWithPower(CCoreDisks& disks, const std::string& image, const std::string& target, CPower* power) {
  for (const std::string& file : {image, target})
    disks.AddDevice(std::make_shared<CPoweredDisk>(
        std::shared_ptr<bio::IDiskDevice>(bio::CFdDiskDevice::Open(file).release()), power));
  disks.Start();
  PartitionRecord r = fatresize::Record(kShrink, fateng::kShrinkTo, 4, false);
  const PartitionRecord t = TargetRecord(0x81, kFirst, fateng::kShrinkTo);
  const EngineError e = fatresize::ResizeAsPartitionObject(&r, &t);
  if (!power->off()) EXPECT_EQ(e, 0u);
  return power->writes;
}

int CountCopyWrites() {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
  if (image.empty()) return 0;
  CPower power;
  CCoreDisks disks;
  return CopyWithPower(disks, image, TargetDisk(dir, fateng::kShrinkTo, false), &power);
}

class FatCopyPowerLoss : public ::testing::TestWithParam<int> {};

TEST_P(FatCopyPowerLoss, EveryCutIsFinishedAtTheNextStart) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("sfdisk");
  static const int total = CountCopyWrites();
  // Its data goes a MiB at a time: a dozen writes hold every stage.
  ASSERT_GT(total, 12);
  // Every write when the copy makes fewer than kCopyPoints.
  ForEachPowerCut(GetParam(), kCopyShards, std::min(kCopyPoints, total), total, [&](int cut) {
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
    ASSERT_FALSE(image.empty());
    const std::string target = TargetDisk(dir, fateng::kShrinkTo, false);
    const std::string source = testrig::Sha256(image, std::uint64_t{kFirst} * 512, std::uint64_t{kShrink.sectors} * 512);
    CPower power;
    power.cutAt = cut;
    bool pending = false;
    {
      CCoreDisks disks;
      CopyWithPower(disks, image, target, &power);
      disks.Reboot({image, target});
      fatresize::CEngineStart engine;
      pending = RestartIsPending();
      if (pending) {
        EXPECT_EQ(RestartResume(), 0u);
      }
      RestartOpenBootDisk();
      EXPECT_FALSE(RestartRemove());
      EXPECT_FALSE(RestartIsPending());
    }
    EXPECT_EQ(testrig::Sha256(image, std::uint64_t{kFirst} * 512, std::uint64_t{kShrink.sectors} * 512), source);
    EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos) << "the restart program stayed";
    // Only a cut among the three writes that install restart support leaves
    // no job to finish; the target then was never written.
    if (cut <= 3 && !pending) return;
    EXPECT_TRUE(pending);
    fatresize::ExpectSound(target, kShrink, fateng::kShrinkTo, 4, false, dir, fateng::ShrinkFiles());
  });
}

INSTANTIATE_TEST_SUITE_P(Shards, FatCopyPowerLoss, ::testing::Range(0, kCopyShards));

}  // namespace
