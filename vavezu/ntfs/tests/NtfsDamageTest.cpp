// Damaged and hostile volumes: each is refused with its error, touching
// nothing, and the engine never reads or writes outside the volume.
#include <gtest/gtest.h>

#include <cstring>

#include "vavezu/ntfs/tests/NtfsTestRig.h"

using namespace ntfstest;

namespace {

struct DamageCopy {
  testrig::TempDir dir;
  std::string image = testrig::PrivateCopy("ntfs-damage", dir);
};

}  // namespace

TEST(VolumeDamage, BootSectorChecks) {
  DamageCopy copy;
  ASSERT_FALSE(copy.image.empty());
  const std::string good = testrig::ReadRange(copy.image, 0, 512);
  const std::uint64_t sectors = FileSectors(copy.image);
  struct Case {
    const char* what;
    std::size_t offset;
    std::string bytes;
    std::uint64_t sizeLimit;
    EngineError expected;
    std::uint32_t recordSize;  // when accepted
  };
  auto le32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto le64 = [](std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  const Case cases[] = {
      {"as made", 0, "", 0, 0, 1024},
      {"OEM name in lower case", 3, "ntfs    ", 0, 0, 1024},
      {"foreign OEM name", 3, "MSDOS5.0", 0, 0x10014, 0},
      {"no boot signature", 510, std::string("\0\0", 2), 0, 0x10014, 0},
      {"sectors of 256 bytes", 0x0B, std::string("\x00\x01", 2), 0, 0x10014, 0},
      {"3 sectors per cluster", 0x0D, "\x03", 0, 0x10015, 0},
      {"boot sector larger than the limit", 0, "", sectors / 2, 0x10014, 0},
      {"$MFT past the end", 0x30, le64(1ull << 40), 0, 0x10014, 0},
      {"$MFTMirr past the end", 0x38, le64(sectors), 0, 0x10014, 0},
      {"records of 4 KiB", 0x40, "\xF4", 0, 0, 4096},
      {"records of one cluster", 0x40, "\x01", 0, 0, 4096},
      {"records of 0 bytes", 0x40, std::string("\0", 1), 0, 0x10018, 0},
      {"records of 2^127 bytes", 0x40, "\x81", 0, 0x10018, 0},
      {"index blocks with upper bytes set", 0x44, le32(0xFFFFFFF4u), 0, 0x10018, 0},
      {"index blocks of 8 KiB", 0x44, le32(0xF3), 0, 0, 1024},
  };
  CNtfsDisk disk(copy.image, true);
  ASSERT_TRUE(disk.ok());
  for (const Case& c : cases) {
    std::string sector = good;
    sector.replace(c.offset, c.bytes.size(), c.bytes);
    testrig::WriteRange(copy.image, 0, sector);
    VolumePtr v(new CNtfsVolume);
    const EngineError e = v->OpenBootSector(0x80, 0, c.sizeLimit, sectors);
    EXPECT_EQ(e, c.expected) << c.what;
    if (e == 0) EXPECT_EQ(v->mftRecordSize, c.recordSize) << c.what;
  }
  testrig::WriteRange(copy.image, 0, good);
}

TEST(VolumeDamage, MirrorThatDiffersIsRefused) {
  DamageCopy copy;
  ASSERT_FALSE(copy.image.empty());
  std::uint64_t mirror = 0;
  {
    CNtfsDisk disk(copy.image, false);
    VolumePtr v = Mount(disk);
    ASSERT_TRUE(v);
    mirror = v->mftMirrLcn.Value() * v->clusterSize;
  }
  testrig::WriteRange(copy.image, mirror + 100, "x");
  CNtfsDisk disk(copy.image, false);
  EngineError error = 0;
  EXPECT_FALSE(Mount(disk, ntfs::kModeOpen, &error));
  EXPECT_EQ(error, 0x10018u);
}

TEST(VolumeDamage, TornRecordIsRefusedAndKeptAsItIs) {
  DamageCopy copy;
  ASSERT_FALSE(copy.image.empty());
  std::uint64_t victim = 0;
  std::uint64_t at = 0;
  std::uint32_t recordSize = 0;
  {
    CNtfsDisk disk(copy.image, false);
    VolumePtr v = Mount(disk);
    ASSERT_TRUE(v);
    victim = FindInRoot(*v, "victim.txt");
    ASSERT_GE(victim, 16u);
    at = RecordOffset(*v, victim);
    recordSize = v->mftRecordSize;
    ASSERT_GT(v->recordsPerCluster, 1u);
  }
  // The end of the record's second sector no longer carries its sequence
  // number: the write of that sector never reached the disk.
  std::string tail = testrig::ReadRange(copy.image, at + 1022, 2);
  tail[0] = static_cast<char>(tail[0] ^ 0x5A);
  testrig::WriteRange(copy.image, at + 1022, tail);
  const std::string torn = testrig::ReadRange(copy.image, at, recordSize);
  {
    CNtfsDisk disk(copy.image, true);
    VolumePtr v = Mount(disk);
    ASSERT_TRUE(v);
    CMftRecord r(v.get());
    EXPECT_EQ(r.Read(CUInt64::FromValue(victim)), 0x10018u);
    EXPECT_EQ(r.Read(CUInt64::FromValue(victim)), 0x10018u);  // also when its cluster is held
    // A neighbour in the same cluster is read and written back; the torn
    // record goes back with it exactly as it was.
    const std::uint64_t neighbour = victim ^ 1;
    ASSERT_EQ(v->ReadRecord(CUInt64::FromValue(neighbour), ntfs::kRead, 0, nullptr), 0u);
    ASSERT_EQ(v->ReadRecord(CUInt64::FromValue(neighbour), ntfs::kWrite, 0, nullptr), 0u);
  }
  EXPECT_EQ(testrig::ReadRange(copy.image, at, recordSize), torn);
}

TEST(VolumeDamage, CrossLinkedClustersAreRefused) {
  DamageCopy copy;
  ASSERT_FALSE(copy.image.empty());
  std::uint64_t victim = 0;
  {
    CNtfsDisk disk(copy.image, true);
    VolumePtr v = Mount(disk);
    ASSERT_TRUE(v);
    victim = FindInRoot(*v, "victim.txt");
    // The file's data run is pointed at the first cluster of $MFT.
    ASSERT_EQ(v->ReadRecord(CUInt64::FromValue(victim), ntfs::kRead, 0, nullptr), 0u);
    std::uint8_t* data = v->FindAttribute(ntfs::kData, nullptr, 0);
    ASSERT_TRUE(data);
    NtfsAttrHeader h(data);
    ASSERT_TRUE(h.IsNonResident());
    CRunList runs(nullptr, false);
    ASSERT_EQ(runs.AddRun(v->mftLcn, CUInt64(1u), false), 0u);
    std::uint8_t* out = data + h.PairsOffset();
    std::uint32_t space = h.Length() - h.PairsOffset();
    CUInt64 next(0u);
    ASSERT_EQ(runs.PackMappingPairs(out, space, next, nullptr, false), nullptr);
    ASSERT_EQ(v->ReadRecord(CUInt64::FromValue(victim), ntfs::kWrite, 0, nullptr), 0u);
  }
  CNtfsDisk disk(copy.image, false);
  VolumePtr v = Mount(disk);
  ASSERT_TRUE(v);
  // The scan's claim bitmaps.
  std::vector<std::uint8_t> clusters(v->volumeBitmapSize), records(v->mftBitmapSize);
  v->claimedClusters = clusters.data();
  v->visitedRecords = records.data();
  CMftRecord mft(v.get());
  ASSERT_EQ(mft.Read(CUInt64(0u)), 0u);
  EXPECT_EQ(mft.VerifyAndClaim(true, true), 0u);
  CMftRecord file(v.get());
  ASSERT_EQ(file.Read(CUInt64::FromValue(victim)), 0u);
  EXPECT_EQ(file.VerifyAndClaim(true, true), 0x10018u);
  // A record claimed twice is a directory error.
  CMftRecord again(v.get());
  ASSERT_EQ(again.Read(CUInt64(0u)), 0u);
  EXPECT_EQ(again.VerifyAndClaim(true, true), 0x10021u);
  v->claimedClusters = nullptr;
  v->visitedRecords = nullptr;
}

TEST(VolumeDamage, VolumePastTwoTebibytesIsReadAtItsPlace) {
  const std::string source = testrig::SharedImage("ntfs-damage");
  ASSERT_FALSE(source.empty());
  testrig::TempDir dir;
  const std::string image = dir.File("big-disk.img");
  // Sector 2^32 + 2048: every sector number of the volume needs more than 32 bits.
  const std::uint64_t start = (1ull << 32) + 2048;
  const std::uint64_t bytes = 16 * testrig::kMiB;
  testrig::MakeImage(image, start * 512 + bytes + testrig::kMiB);
  testrig::CopyRange(source, 0, image, start * 512, bytes);
  CNtfsDisk disk(image, false);
  ASSERT_TRUE(disk.ok());
  VolumePtr v(new CNtfsVolume);
  ASSERT_EQ(v->Mount(0x80, 127, start, start, bytes / 512, 0, ntfs::kModeOpen, 0), 0u);
  const std::uint64_t victim = FindInRoot(*v, "victim.txt");
  CMftRecord r(v.get());
  ASSERT_EQ(r.Read(CUInt64::FromValue(victim)), 0u);
  ASSERT_EQ(r.LoadAttributes(false, true), 0u);
  CAttribute* data = r.FindAttribute(ntfs::kData);
  ASSERT_TRUE(data && data->IsNonResident());
  std::vector<std::uint8_t> content(data->Runs().GetClusterCount().Value() * v->clusterSize);
  ASSERT_EQ(data->Runs().Io(CUInt64(0u), data->Runs().GetClusterCount(), content.data(), ntfs::kRead, 0), 0u);
  EXPECT_EQ(std::string(content.begin(), content.begin() + 3000), std::string(3000, 'v'));
}
