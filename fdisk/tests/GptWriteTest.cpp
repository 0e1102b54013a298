// Changes through the GPT items, checked with sgdisk -v: identifiers stay or
// are fresh and random, sizes are exactly those asked for, untouched
// partitions keep their bytes.
#include <gtest/gtest.h>

#include <set>

#include "fdisk/tests/FDiskTestUtil.h"

using namespace fdtest;
using testrig::kMiB;

namespace {

std::string GuidOf(IFDiskItem* item, bool disk) {
  std::uint8_t info[kItemInfoSize];
  Kind(item, info);
  Guid g;
  std::memcpy(g.bytes, info + 4 + (disk ? 108 : 44), 16);
  char text[40];
  GuidToText(g, text, sizeof text);
  return text;
}

class GptWrite : public ImageWriteTest {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("sgdisk");
    ZREQUIRE_TOOL("sfdisk");
    img = dir.File("gpt.img");
    testrig::MakeImage(img, 128 * kMiB);
    ASSERT_TRUE(testrig::Sgdisk(img, {"-o", "-n", "1:2048:+16M", "-n", "2:0:+16M", "-n", "4:+16M:+16M"}));
    OpenImage();
    ASSERT_NE(fdisk, nullptr);
    disk = FirstDisk(fdisk);
    ASSERT_EQ(Kind(disk), fdkind::kGptDisk);
    diskGuid = GuidOf(disk, true);
  }
  void ExpectConsistent() {
    std::string report;
    EXPECT_TRUE(testrig::CheckGpt(img, &report)) << report;
    ASSERT_EQ(disk->Control(1, nullptr, 0, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(GuidOf(disk, true), diskGuid);
    EXPECT_EQ(TreePartitions(disk), SfdiskPartitions(img));
    std::set<std::string> ids;
    for (IFDiskItem* c = disk->GetFirstChild(); c; c = c->GetNext()) {
      std::uint8_t info[kItemInfoSize];
      Kind(c, info);
      DriveLayoutExEntry e;
      std::memcpy(&e, info + 4, sizeof e);
      if (GuidEmpty(e.Gpt.PartitionType)) continue;
      EXPECT_FALSE(GuidEmpty(e.Gpt.PartitionId));
      EXPECT_TRUE(ids.insert(GuidOf(c, false)).second) << "duplicate partition GUID";
    }
  }

  std::string diskGuid;
};

}  // namespace

TEST_F(GptWrite, CreateGivesExactSizeAndNewIdentifiers) {
  auto free = FreeItems(disk);
  ASSERT_EQ(free.size(), 2u);  // the gap before partition 4 and the end
  DriveLayoutExEntry created;
  ASSERT_EQ(Create(free[0], 0, 10 * kMiB, 0, &created), 0u);
  EXPECT_EQ(created.PartitionLength, 10 * kMiB);
  EXPECT_EQ(created.PartitionNumber, 3u);  // the lowest free number
  EXPECT_FALSE(GuidEmpty(created.Gpt.PartitionId));
  ExpectConsistent();
  ExpectUntouched(img, sums);
  const auto parts = testrig::ListPartitions(img);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2].sectors, 10 * kMiB / 512);
  EXPECT_EQ(parts[2].type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  const auto r = testrig::RunTool({"sgdisk", "-i", "3", img});
  EXPECT_NE(r.out.find("Basic data partition"), std::string::npos) << r.out;

  free = FreeItems(disk);
  ASSERT_FALSE(free.empty());
  ASSERT_EQ(Create(free.back(), 0, 7 * kMiB + 1000, 0, &created), 0u);
  EXPECT_EQ(created.PartitionLength, 7 * kMiB + 512);
  ExpectConsistent();
  ExpectUntouched(img, sums);
}

TEST_F(GptWrite, DeleteAndResize) {
  const auto parts = testrig::ListPartitions(img);  // 1, 2, 4
  ASSERT_EQ(FindItem(disk, parts[1].start)->Control(18, nullptr, 0, nullptr, 0, nullptr), 0u);
  ExpectConsistent();
  EXPECT_EQ(testrig::ListPartitions(img).size(), 2u);
  ExpectUntouched(img, sums);

  IFDiskItem* last = FindItem(disk, parts[2].start);
  std::uint64_t s = 0, l = 0;
  ASSERT_EQ(ResizeMove(last, ~0ull, 24 * kMiB, &s, &l), 0u);
  EXPECT_EQ(l, 24 * kMiB);
  ExpectConsistent();
  const auto now = testrig::ListPartitions(img);
  EXPECT_EQ(now.back().sectors, 24 * kMiB / 512);
  ExpectUntouched(img, sums, {parts[2].start});
}

TEST_F(GptWrite, FullAndRetainedLimits) {
  // Codes 10 and 11 have no meaning on GPT.
  EXPECT_EQ(FindItem(disk, 2048)->Control(11, "\x07", 1, nullptr, 0, nullptr), fdr::kBadArgument);
  EXPECT_EQ(FindItem(disk, 2048)->Control(10, nullptr, 0, nullptr, 0, nullptr), fdr::kBadArgument);
  std::uint8_t can[4];
  ASSERT_EQ(disk->Control(29, nullptr, 0, can, 4, nullptr), 0u);
  EXPECT_EQ(zbits::GetLE32(can), 1u);
  // Retain: the MBR shows the partitions; sgdisk still verifies.
  ASSERT_EQ(disk->Control(30, nullptr, 0, nullptr, 0, nullptr), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(img, &report)) << report;
  ASSERT_EQ(disk->Control(1, nullptr, 0, nullptr, 0, nullptr), 0u);
  std::uint8_t info[kItemInfoSize];
  Kind(disk, info);
  EXPECT_EQ(zbits::GetLE32(info + 4 + 144), 1u);
  // With a retained MBR a fourth partition is allowed, a fifth is not.
  auto free = FreeItems(disk);
  ASSERT_EQ(Create(free[0], 0, 4 * kMiB, 0), 0u);
  ASSERT_EQ(disk->Control(1, nullptr, 0, nullptr, 0, nullptr), 0u);
  free = FreeItems(disk);
  ASSERT_FALSE(free.empty());
  EXPECT_EQ(Create(free.back(), 0, 4 * kMiB, 0), fdr::kNoPrimarySlot);
  EXPECT_TRUE(testrig::CheckGpt(img, &report)) << report;
  ExpectUntouched(img, sums);
  // Deleting a partition the retained MBR shows clears its MBR entry too.
  const auto parts = testrig::ListPartitions(img);
  const std::uint64_t gone = parts.back().start;
  ASSERT_EQ(FindItem(disk, gone)->Control(18, nullptr, 0, nullptr, 0, nullptr), 0u);
  const std::string mbr = testrig::ReadRange(img, 0, 512);
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t type = static_cast<std::uint8_t>(mbr[446 + 16 * i + 4]);
    if (type != 0 && type != 0xEE) {
      EXPECT_NE(zbits::GetLE32(&mbr[446 + 16 * i + 8]), gone) << "MBR entry " << i << " still shows it";
    }
  }
  EXPECT_TRUE(testrig::CheckGpt(img, &report)) << report;
  ExpectUntouched(img, sums);
}

TEST(GptReadOnly, AttributeBit60OpensReadOnly) {
  ZREQUIRE_TOOL("sgdisk");
  testrig::TempDir dir;
  const std::string img = dir.File("ro.img");
  testrig::MakeImage(img, 16 * kMiB);
  ASSERT_TRUE(testrig::Sgdisk(img, {"-o", "-n", "1:2048:+4M", "-A", "1:set:60"}));
  CFileDisk device(img);
  IFDisk* fdisk = OpenLibrary(&device);
  ASSERT_NE(fdisk, nullptr);
  IFDiskItem* part = FindItem(FirstDisk(fdisk), 2048);
  ASSERT_NE(part, nullptr);
  CRWBlockEx* block = nullptr;
  ASSERT_EQ(part->OpenBlockDevice(&block, 0), 0u);
  std::uint8_t buf[512] = {};
  const std::uint64_t zero = 0;
  EXPECT_TRUE(block->IsReadOnly());
  EXPECT_EQ(block->WriteBlocks(zero, buf, 1), fdr::kDriverReadOnly);
  block->SetReadOnly(0);
  EXPECT_EQ(block->WriteBlocks(zero, buf, 1), 0u);
  block->Release();
  fdisk->Release();
}

TEST(GptLayoutWrite, NumbersSlotsAndReservedPartition) {
  ZREQUIRE_TOOL("sgdisk");
  testrig::TempDir dir;
  const std::string img = dir.File("big.img");
  testrig::MakeImage(img, 20ull << 30);  // sparse
  CFileDisk disk(img);
  ZYNK::CMemoryManager* mm = ZYNK_GetMemoryManager();
  ASSERT_EQ(FormatGpt(&disk, mm, &disk.m_info), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(img, &report)) << report;
  auto parts = testrig::ListPartitions(img);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].start, 34u);
  EXPECT_EQ(parts[0].bytes(), 64 * kMiB);

  // Two entries numbered 3: the first takes slot 3, the second the first free slot.
  DriveLayoutEx* l = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(GetDriveLayoutEx(&disk, mm, &l, &size), 0u);
  auto* big = static_cast<DriveLayoutEx*>(mm->Malloc(DriveLayoutExSize(3)));
  std::memcpy(big, l, DriveLayoutExSize(1));
  mm->Free(l);
  big->PartitionCount = 3;
  for (int i = 1; i < 3; ++i) {
    DriveLayoutExEntry& e = big->PartitionEntry[i];
    e = big->PartitionEntry[0];
    e.StartingOffset = (1ull << 30) * i;
    e.PartitionLength = 1ull << 30;
    e.PartitionNumber = 3;
    e.Gpt.PartitionType = kGuidBasicData;
    std::memset(e.Gpt.PartitionId.bytes, 0, 16);
  }
  ASSERT_EQ(SetDriveLayoutEx(&disk, mm, big), 0u);
  mm->Free(big);
  EXPECT_TRUE(testrig::CheckGpt(img, &report)) << report;
  const auto r3 = testrig::RunTool({"sgdisk", "-i", "3", img});
  EXPECT_NE(r3.out.find("First sector: 2097152"), std::string::npos) << r3.out;
  const auto r2 = testrig::RunTool({"sgdisk", "-i", "2", img});
  EXPECT_NE(r2.out.find("First sector: 4194304"), std::string::npos) << r2.out;
  EXPECT_EQ(r2.out.find("00000000-0000-0000-0000-000000000000"), std::string::npos) << "identifier given";
}

// A power loss inside a table write, as a device that fails every write from
// the n-th on: each copy takes its entries before the header that names
// them, and the backup copy, the one a reader falls back to, is whole and new
// before the primary copy is touched. So the disk reads back, through the
// library and through sfdisk, as the old table until the primary's entries
// are written over, and as the new one from then on.
TEST(GptLayoutWrite, ACutAtAnyWriteLeavesTheOldOrTheNewTableWhole) {
  ZREQUIRE_TOOL("sgdisk");
  ZREQUIRE_TOOL("sfdisk");
  testrig::TempDir dir;
  const std::string pristine = dir.File("pristine.img"), img = dir.File("gpt.img");
  testrig::MakeImage(pristine, 64 * kMiB);
  ASSERT_TRUE(testrig::Sgdisk(pristine, {"-o", "-n", "1:2048:+16M", "-n", "2:0:+16M"}));
  ZYNK::CMemoryManager* mm = ZYNK_GetMemoryManager();
  const std::uint64_t oldLength = 16 * kMiB, newLength = 8 * kMiB;
  // The new layout: the second partition halved.
  const auto newLayout = [&](CFileDisk* disk) {
    DriveLayoutEx* l = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(GetDriveLayoutEx(disk, mm, &l, &size), 0u);
    EXPECT_TRUE(l && l->PartitionStyle == kStyleGpt && l->PartitionCount == 2);
    if (l && l->PartitionCount == 2) l->PartitionEntry[1].PartitionLength = newLength;
    return l;
  };
  // The second partition's length as the library and sfdisk read the disk.
  const auto readBack = [&]() -> std::uint64_t {
    CFileDisk disk(img);
    DriveLayoutEx* l = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(GetDriveLayoutEx(&disk, mm, &l, &size), 0u);
    const bool gpt = l && l->PartitionStyle == kStyleGpt && l->PartitionCount == 2;
    EXPECT_TRUE(gpt) << "no whole table is left";
    const std::uint64_t length = gpt ? std::uint64_t{l->PartitionEntry[1].PartitionLength} : 0;
    mm->Free(l);
    const auto parts = testrig::ListPartitions(img);
    EXPECT_EQ(parts.size(), 2u) << testrig::SfdiskDump(img);
    if (parts.size() == 2) {
      EXPECT_EQ(parts[1].bytes(), length) << testrig::SfdiskDump(img);
    }
    return length;
  };

  ASSERT_TRUE(testrig::CopySparse(pristine, img));
  int writes = 0;
  {
    CFileDisk disk(img);
    DriveLayoutEx* l = newLayout(&disk);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(SetDriveLayoutEx(&disk, mm, l), 0u);
    mm->Free(l);
    writes = disk.writes;
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(img, &report)) << report;
  ASSERT_EQ(readBack(), newLength);
  ASSERT_EQ(writes, 4) << "two copies of entries and header each";
  for (int cut = 1; cut <= writes; ++cut) {
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(writes));
    ASSERT_TRUE(testrig::CopySparse(pristine, img));
    {
      CFileDisk disk(img);
      DriveLayoutEx* l = newLayout(&disk);
      ASSERT_NE(l, nullptr);
      disk.failWriteAt = cut;
      EXPECT_NE(SetDriveLayoutEx(&disk, mm, l), 0u);
      mm->Free(l);
    }
    EXPECT_EQ(readBack(), cut < writes ? oldLength : newLength);
  }
}
