// Extended partitions read from images made by sfdisk, and damaged chains.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "bio/BlockDevices.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "engine/model/tests/ModelRig.h"
#include "tests/fixtures/Fixtures.h"

using namespace testrig;

namespace {

TEST(ExtendedPartition, LogicalsFromSfdiskAgreeWithItsDump) {
  ZREQUIRE_TOOL("sfdisk");
  ZREQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  const std::string image = dir.File("ext.img");
  MakeImage(image, 20 * kCyl * kSector);
  // Logicals start one track into their cylinder, as their EBR needs.
  ASSERT_TRUE(Sfdisk(image,
                     "label: dos\n"
                     "start=16065, size=32130, type=83\n"
                     "start=48195, size=192780, type=5\n"
                     "start=48258, size=32067, type=6\n"
                     "start=112455, size=48132, type=83\n"));
  const auto parts = ListPartitions(image);
  ASSERT_EQ(parts.size(), 4u);
  ASSERT_TRUE(FormatPartition(image, parts[2], Fs::kFat16, {"LOGONE"}));

  CScopedImages images(image);
  CPc pc;
  CHardDisk* disk = AdoptDrive(pc);
  ASSERT_NE(disk, nullptr);
  CExtendedPartition* ext = disk->GetExtendedPartition();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->GetFirstSector(), 48195u);
  EXPECT_EQ(ext->GetSectorCount(), 192780u);
  EXPECT_FALSE(ext->IsLocked());

  std::vector<CPartitionBase*> volumes;
  for (CPartitionBase* p = disk->GetNextVolumePartition(nullptr); p; p = disk->GetNextVolumePartition(p)) volumes.push_back(p);
  ASSERT_EQ(volumes.size(), 3u);
  const std::size_t order[] = {0, 2, 3};  // sfdisk lists the extended partition as the second
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    EXPECT_EQ(volumes[i]->GetFirstSector(), parts[order[i]].start) << i;
    EXPECT_EQ(volumes[i]->GetSectorCount(), parts[order[i]].sectors) << i;
  }
  EXPECT_FALSE(volumes[1]->IsPrimary());
  EXPECT_EQ(volumes[1]->GetOwnerExtended(), ext);
  EXPECT_EQ(volumes[1]->GetHiddenSectors(), 63u) << "a logical's hidden sectors are one track";

  PartitionInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(volumes[1]->GetPartitionInfo(&info), zerr::kSuccess);
  EXPECT_EQ(info.partitionNumber, 5u);
  EXPECT_EQ(info.extended, ext->GetHandle());
  EXPECT_EQ(std::string(info.label), "LOGONE");
  EXPECT_EQ(info.fsKind, kFsFat16);
  ASSERT_EQ(volumes[2]->GetPartitionInfo(&info), zerr::kSuccess);
  EXPECT_EQ(info.partitionNumber, 6u);
  EXPECT_EQ(info.volumeOrder, 3u);

  // The extended partition's limits keep its logicals inside it.
  PartitionInfo xi{};
  xi.size = sizeof xi;
  ASSERT_EQ(ext->GetPartitionInfo(&xi), zerr::kSuccess);
  EXPECT_EQ(xi.minLast, volumes[2]->GetLastSector());
  EXPECT_EQ(xi.minSectors, (volumes[2]->GetLastSector() - volumes[1]->GetFirstSector() + 1 + kCyl - 1) / kCyl * kCyl);
  EXPECT_EQ(xi.maxFirst, volumes[1]->GetFirstSector() / kCyl * kCyl);
  EXPECT_TRUE(xi.stateFlags & kStateExtended);
  EXPECT_GE(ext->GetMinimumSectors(nullptr), 2 * kCyl);

  // The free space at the end of the extended partition, and the copy.
  CPartitionBase* tail = static_cast<CPartitionBase*>(ext->GetLastChild());
  ASSERT_TRUE(tail->IsFreeSpace());
  EXPECT_EQ(tail->GetLastSector(), ext->GetLastSector());
  CPc pc2;
  auto* copy = new CHardDisk();
  ASSERT_EQ(copy->InitAsCopyOf(&pc2, disk), zerr::kSuccess);
  ASSERT_EQ(pc2.AdoptDisk(copy), zerr::kSuccess);
  ASSERT_NE(copy->GetExtendedPartition(), nullptr);
  EXPECT_EQ(copy->GetExtendedPartition()->GetChildCount(), ext->GetChildCount());
  EXPECT_EQ(copy->GetExtendedPartition()->GetLogicalAt(0)->GetId(), ext->GetLogicalAt(0)->GetId());
}

TEST(ExtendedPartition, ALoopingChainIsBoundedAndLocked) {
  ZREQUIRE_TOOL("sfdisk");
  TempDir dir;
  const std::string image = dir.File("loop.img");
  MakeImage(image, 10 * kCyl * kSector);
  ASSERT_TRUE(Sfdisk(image,
                     "label: dos\n"
                     "start=16065, size=128520, type=5\n"
                     "start=16128, size=16002, type=83\n"
                     "start=32193, size=16002, type=83\n"));
  // Point the second EBR's link back at itself.
  const std::uint64_t secondEbr = 32192;  // where sfdisk puts it: one sector before its logical
  std::string ebr = ReadRange(image, secondEbr * kSector, 512);
  ASSERT_EQ(static_cast<std::uint8_t>(ebr[446 + 4]), 0x83);
  ebr[462 + 4] = 0x05;
  const std::uint32_t self = static_cast<std::uint32_t>(secondEbr - 16065), count = 16002;
  std::memcpy(&ebr[462 + 8], &self, 4);
  std::memcpy(&ebr[462 + 12], &count, 4);
  WriteRange(image, secondEbr * kSector, ebr);

  CScopedImages images(image);
  CPc pc;
  CHardDisk* disk = AdoptDrive(pc);
  ASSERT_NE(disk, nullptr);
  CExtendedPartition* ext = disk->GetExtendedPartition();
  ASSERT_NE(ext, nullptr);
  EXPECT_TRUE(ext->IsLocked()) << "a damaged chain is shown but not changed";
  EXPECT_NE(ext->GetLastError(), 0u);
  std::uint32_t logicals = 0;
  for (CVObject* o = ext->GetFirstChild(); o; o = ext->GetNextChild(o))
    if (!static_cast<CPartitionBase*>(o)->IsFreeSpace()) ++logicals;
  EXPECT_EQ(logicals, 2u);
}

}  // namespace
