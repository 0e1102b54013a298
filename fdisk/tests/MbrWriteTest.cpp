// Changes through the MBR items, checked with sfdisk: the table verifies, the
// disk signature stays, and partitions that were not touched keep their bytes.
#include <gtest/gtest.h>

#include "fdisk/src/MbrRecords.h"
#include "fdisk/tests/FDiskTestUtil.h"

using namespace fdtest;
using testrig::kMiB;

namespace {

class MbrWrite : public ImageWriteTest {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("sfdisk");
    img = dir.File("mbr.img");
    testrig::MakeImage(img, 256 * kMiB);
    ASSERT_TRUE(testrig::Sfdisk(img,
                                "label: dos\nlabel-id: 0x5eed5eed\n"
                                "p1 : start=2048, size=40MiB, type=83\n"
                                "p2 : start=100MiB, size=150MiB, type=5\n"
                                "p5 : size=20MiB, type=83\np6 : size=30MiB, type=7\np7 : size=40MiB, type=c\n"));
    OpenImage();
    ASSERT_NE(fdisk, nullptr);
    disk = FirstDisk(fdisk);
    ASSERT_NE(disk, nullptr);
  }
  // The table verifies, the signature is kept and the tree, once reloaded,
  // shows what sfdisk shows.
  void ExpectConsistent() {
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(img, &report)) << report;
    EXPECT_EQ(DiskSignature(img), 0x5eed5eedu);
    ASSERT_EQ(disk->Control(1, nullptr, 0, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(TreePartitions(disk), SfdiskPartitions(img));
  }
  IFDiskItem* Extended() { return FindItem(disk, 204800); }
};

}  // namespace

TEST_F(MbrWrite, CreatePrimaryAndLogical) {
  auto free = FreeItems(disk);
  ASSERT_EQ(free.size(), 1u);  // between the first partition and the extended one
  DriveLayoutExEntry created;
  ASSERT_EQ(Create(free[0], 0, 20 * kMiB, 0, &created), 0u);
  EXPECT_EQ(created.StartingOffset % (255 * 63 * 512), 0u) << "a primary partition starts on a cylinder";
  ExpectConsistent();
  ExpectUntouched(img, sums);
  // The new partition's first sectors were cleared.
  EXPECT_EQ(testrig::ReadRange(img, created.StartingOffset, 1536), std::string(1536, '\0'));

  auto inner = FreeItems(Extended());
  ASSERT_EQ(inner.size(), 1u);
  ASSERT_EQ(Create(inner[0], 0, 10 * kMiB, 2, &created), 0u);
  ExpectConsistent();
  ExpectUntouched(img, sums);
  EXPECT_EQ(testrig::ListPartitions(img).size(), 7u);

  // A fifth primary-area partition and a second extended one are refused.
  free = FreeItems(disk);
  if (!free.empty()) {
    EXPECT_EQ(Create(free[0], 0, kMiB, 1), fdr::kExtendedExists);
  }
  EXPECT_EQ(Create(FindItem(disk, 2048), 0, kMiB, 0), fdr::kNotFreeSpace);
}

TEST_F(MbrWrite, DeleteMiddleAndFirstLogical) {
  const auto parts = testrig::ListPartitions(img);  // 1, 2, 5, 6, 7
  ASSERT_EQ(parts.size(), 5u);
  ASSERT_EQ(FindItem(disk, parts[3].start)->Control(18, nullptr, 0, nullptr, 0, nullptr), 0u);
  ExpectConsistent();
  EXPECT_EQ(testrig::ListPartitions(img).size(), 4u);
  ExpectUntouched(img, sums);
  // With the first logical gone the chain starts with a table that only links on.
  ASSERT_EQ(FindItem(disk, parts[2].start)->Control(18, nullptr, 0, nullptr, 0, nullptr), 0u);
  ExpectConsistent();
  const auto now = testrig::ListPartitions(img);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[2].start, parts[4].start);
  ExpectUntouched(img, sums);
  // The extended partition still holds a logical: it may not be deleted.
  std::uint8_t can[4];
  ASSERT_EQ(Extended()->Control(17, nullptr, 0, can, 4, nullptr), 0u);
  EXPECT_EQ(zbits::GetLE32(can), 0u);
  EXPECT_NE(Extended()->Control(18, nullptr, 0, nullptr, 0, nullptr), 0u);
  ExpectConsistent();
}

TEST_F(MbrWrite, ResizeTypeAndEbrBound) {
  const auto parts = testrig::ListPartitions(img);
  IFDiskItem* last = FindItem(disk, parts[4].start);
  std::uint64_t s = 0, l = 0;
  ASSERT_EQ(ResizeMove(last, ~0ull, 20 * kMiB, &s, &l), 0u);
  EXPECT_EQ(s, parts[4].offset());
  ExpectConsistent();
  ExpectUntouched(img, sums, {parts[4].start});

  // Moving a logical partition as far left as it goes keeps it behind its
  // own extended table.
  IFDiskItem* second = FindItem(disk, parts[3].start);
  ASSERT_NE(second, nullptr);
  const std::string ebr1 = testrig::ReadRange(img, parts[1].offset(), 512);
  const std::uint64_t ebr2 = parts[1].start + zbits::GetLE32(&ebr1[446 + 16 + 8]);
  std::uint8_t req[16], out[16];
  zbits::PutLE64(req, 0);
  zbits::PutLE64(req + 8, parts[3].bytes());
  ASSERT_EQ(second->Control(8, req, 16, out, 16, nullptr), 0u);
  EXPECT_GT(zbits::GetLE64(out) / 512, ebr2);

  ASSERT_EQ(FindItem(disk, parts[2].start)->Control(11, "\x0b", 1, nullptr, 0, nullptr), 0u);
  ExpectConsistent();
  EXPECT_EQ(testrig::ListPartitions(img)[2].type, "b");
  // A link type would make a data partition read as a chain link.
  EXPECT_EQ(FindItem(disk, parts[2].start)->Control(11, "\x05", 1, nullptr, 0, nullptr), fdr::kBadArgument);
  EXPECT_EQ(FindItem(disk, parts[2].start)->Control(11, "\x00", 1, nullptr, 0, nullptr), fdr::kBadArgument);
  ExpectUntouched(img, sums, {parts[4].start});
}

TEST_F(MbrWrite, ChangedBehindTheLibraryIsRefused) {
  ASSERT_TRUE(testrig::Sfdisk(img, "label: dos\nlabel-id: 0x5eed5eed\np1 : start=2048, size=30MiB, type=83\n"));
  const std::string before = testrig::Sha256(img);
  const int writes = device->writes;
  EXPECT_EQ(FindItem(disk, 2048)->Control(18, nullptr, 0, nullptr, 0, nullptr), fdr::kLayoutChanged);
  EXPECT_EQ(device->writes, writes);
  EXPECT_EQ(testrig::Sha256(img), before);
}

TEST_F(MbrWrite, FailedWriteLeavesItemsAndDisk) {
  auto free = FreeItems(Extended());
  ASSERT_EQ(free.size(), 1u);
  const auto tree = TreePartitions(disk);
  device->failWriteAt = device->writes + 1;
  EXPECT_NE(Create(free[0], 0, 10 * kMiB, 2), 0u);
  device->failWriteAt = 0;
  EXPECT_EQ(TreePartitions(disk), tree);
  EXPECT_EQ(FreeItems(Extended()).size(), 1u);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(img, &report)) << report;
  ExpectUntouched(img, sums);
}

TEST_F(MbrWrite, GrowIsRefused) {
  const std::string before = testrig::Sha256(img);
  std::uint8_t len[8];
  zbits::PutLE64(len, 60 * kMiB);
  EXPECT_EQ(FindItem(disk, 2048)->Control(9, len, 8, nullptr, 0, nullptr), fdr::kDriverNotSupported);
  EXPECT_EQ(disk->Control(99, nullptr, 0, nullptr, 0, nullptr), fdr::kUnknownControl);
  EXPECT_EQ(FindItem(disk, 2048)->Control(99, nullptr, 0, nullptr, 0, nullptr), fdr::kBadArgument);
  EXPECT_EQ(testrig::Sha256(img), before);
}

TEST_F(MbrWrite, ConvertToGptAndBack) {
  ZREQUIRE_TOOL("sgdisk");
  // The partitions are dropped by the conversion; start from an empty table.
  ASSERT_TRUE(testrig::Sfdisk(img, "label: dos\nlabel-id: 0x5eed5eed\n"));
  ASSERT_EQ(disk->Control(1, nullptr, 0, nullptr, 0, nullptr), 0u);
  ASSERT_EQ(disk->Control(24, nullptr, 0, nullptr, 0, nullptr), 0u);  // the item is rebuilt
  disk = FirstDisk(fdisk);
  std::uint8_t info[kItemInfoSize];
  ASSERT_EQ(Kind(disk, info), fdkind::kGptDisk);
  Guid id;
  std::memcpy(id.bytes, info + 4 + 108, 16);
  EXPECT_FALSE(GuidEmpty(id));
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(img, &report)) << report;
  const auto parts = SfdiskPartitions(img);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].start, 34u);
  EXPECT_EQ(parts[0].sectors, 32 * kMiB / 512);
  EXPECT_EQ(parts[0].type, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE");

  ASSERT_EQ(disk->Control(22, nullptr, 0, nullptr, 0, nullptr), 0u);
  disk = FirstDisk(fdisk);
  EXPECT_EQ(Kind(disk), fdkind::kMbrDisk);
  EXPECT_TRUE(testrig::CheckMbr(img, &report)) << report;
  EXPECT_NE(DiskSignature(img), 0u);
}

// Layout writing checks the whole layout before it writes a single sector.
TEST(MbrLayoutWrite, InvalidLayoutsWriteNothing) {
  testrig::TempDir dir;
  const std::string img = dir.File("disk.img");
  testrig::MakeImage(img, 64 * kMiB);
  CFileDisk disk(img);
  ZYNK::CMemoryManager* mm = ZYNK_GetMemoryManager();
  auto* l = static_cast<DriveLayout*>(mm->Malloc(DriveLayoutSize(8)));
  std::memset(l, 0, DriveLayoutSize(8));
  l->PartitionCount = 8;
  l->Signature = 0x11223344;
  for (int i = 0; i < 8; ++i) l->PartitionEntry[i].RewritePartition = 1;
  auto set = [](DriveLayoutEntry& e, std::uint64_t start, std::uint64_t len, std::uint8_t type) {
    e.StartingOffset = start * 512;
    e.PartitionLength = len * 512;
    e.PartitionType = type;
  };
  // Two tables, the first without a link to the second.
  set(l->PartitionEntry[0], 2048, 4096, 0x83);
  set(l->PartitionEntry[4], 10000, 100, 0x83);
  EXPECT_EQ(SetDriveLayout(&disk, mm, l), fdr::kBadArgument);
  EXPECT_EQ(disk.writes, 0);
  // A partition that does not fit a 32-bit table entry.
  l->PartitionCount = 4;
  set(l->PartitionEntry[0], 0x100000000ull, 4096, 0x83);
  EXPECT_EQ(SetDriveLayout(&disk, mm, l), fdr::kBadArgument);
  EXPECT_EQ(disk.writes, 0);
  // A logical entry before its own table.
  l->PartitionCount = 8;
  set(l->PartitionEntry[0], 2048, 4096, 0x83);
  set(l->PartitionEntry[1], 8192, 8192, 0x05);
  set(l->PartitionEntry[4], 8000, 100, 0x83);
  EXPECT_EQ(SetDriveLayout(&disk, mm, l), fdr::kBadArgument);
  EXPECT_EQ(disk.writes, 0);
  // The same layout with the logical behind its table is written.
  set(l->PartitionEntry[4], 8192 + 63, 100, 0x83);
  ASSERT_EQ(SetDriveLayout(&disk, mm, l), 0u);
  EXPECT_EQ(disk.writes, 2);
  mm->Free(l);
  ZREQUIRE_TOOL("sfdisk");
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(img, &report)) << report;
  const auto parts = testrig::ListPartitions(img);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].start, 8192u + 63);
}

TEST(MbrLayoutWrite, EzDriveKeepsTheTableInSectorOne) {
  testrig::TempDir dir;
  const std::string img = dir.File("ez.img");
  testrig::MakeImage(img, 16 * kMiB);
  std::string s0(512, '\0'), s1(512, '\0');
  s0[446 + 4] = 0x55;
  zbits::PutLE32(&s0[446 + 8], 1);
  zbits::PutLE32(&s0[446 + 12], 62);
  s0[510] = s1[510] = 0x55;
  s0[511] = s1[511] = static_cast<char>(0xAA);
  zbits::PutLE32(&s1[440], 0xE2D00001u);
  s1[446 + 4] = 0x06;
  zbits::PutLE32(&s1[446 + 8], 63);
  zbits::PutLE32(&s1[446 + 12], 16000);
  testrig::WriteRange(img, 0, s0);
  testrig::WriteRange(img, 512, s1);
  CFileDisk disk(img);
  ZYNK::CMemoryManager* mm = ZYNK_GetMemoryManager();
  DriveLayout* l = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(GetDriveLayout(&disk, mm, &l, &size), 0u);
  ASSERT_EQ(l->PartitionCount, 4u);
  EXPECT_EQ(l->Signature, 0xE2D00001u);
  EXPECT_EQ(l->PartitionEntry[0].StartingOffset, 63u * 512) << "first sectors stay relative to sector 0";
  l->PartitionEntry[0].PartitionType = 0x0B;
  l->PartitionEntry[0].RewritePartition = 1;
  ASSERT_EQ(SetDriveLayout(&disk, mm, l), 0u);
  mm->Free(l);
  EXPECT_EQ(testrig::ReadRange(img, 0, 512), s0) << "sector 0 untouched";
  EXPECT_EQ(static_cast<unsigned char>(testrig::ReadRange(img, 512 + 446 + 4, 1)[0]), 0x0Bu);
}

TEST(MbrItems, PartitionInTheFirstTrackBlocksCreateAndDeleteOnly) {
  testrig::TempDir dir;
  const std::string img = dir.File("t.img");
  testrig::MakeImage(img, 64 * kMiB);
  std::string s0(512, '\0');
  s0[446 + 4] = 0x83;
  zbits::PutLE32(&s0[446 + 8], 1);
  zbits::PutLE32(&s0[446 + 12], 20000);
  s0[510] = 0x55;
  s0[511] = static_cast<char>(0xAA);
  testrig::WriteRange(img, 0, s0);
  CFileDisk disk(img);
  IFDisk* fdisk = OpenLibrary(&disk);
  ASSERT_NE(fdisk, nullptr);
  IFDiskItem* d = FirstDisk(fdisk);
  IFDiskItem* part = FindItem(d, 1);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->Control(18, nullptr, 0, nullptr, 0, nullptr), fdr::kBadArgument);
  auto free = FreeItems(d);
  ASSERT_FALSE(free.empty());
  EXPECT_EQ(Create(free[0], 0, kMiB, 0), fdr::kBadArgument);
  EXPECT_EQ(part->Control(11, "\x07", 1, nullptr, 0, nullptr), 0u);
  fdisk->Release();
}
