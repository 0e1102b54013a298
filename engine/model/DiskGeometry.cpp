// The geometry conversions over a disk object: the disk's heads and sectors
// per track (none for a null disk).
#include "engine/model/Geometry.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionEntry.h"

namespace {
CChsGeometry Of(const CHardDisk* disk) { return disk ? disk->Geometry() : CChsGeometry{}; }
}  // namespace

std::uint32_t ChsToLba(const CHardDisk* d, std::uint32_t c, std::uint8_t h, std::uint8_t s) { return ChsToLba(Of(d), c, h, s); }
std::uint32_t LbaToCylinder(const CHardDisk* d, std::uint32_t lba) { return LbaToCylinder(Of(d), lba); }
std::uint8_t LbaToHead(const CHardDisk* d, std::uint32_t lba) { return LbaToHead(Of(d), lba); }
std::uint8_t LbaToSector(const CHardDisk* d, std::uint32_t lba) { return LbaToSector(Of(d), lba); }
std::uint32_t CylinderStart(const CHardDisk* d, std::uint32_t lba) { return CylinderStart(Of(d), lba); }
std::uint32_t NextCylinderStart(const CHardDisk* d, std::uint32_t lba) { return NextCylinderStart(Of(d), lba); }
std::uint32_t LastSectorOfCylinder(const CHardDisk* d, std::uint32_t lba) { return LastSectorOfCylinder(Of(d), lba); }
std::uint32_t AlignEndBefore(const CHardDisk* d, std::uint32_t lba) { return AlignEndBefore(Of(d), lba); }
std::uint8_t GetExtendedPartitionType(const CHardDisk* d, std::uint32_t start, std::uint32_t size) {
  return GetExtendedPartitionType(Of(d), start, size);
}

void SetEntryChs(const CHardDisk* disk, std::uint32_t first, std::uint32_t last, PartitionEntry* e) {
  if (!e) return;
  const CChsGeometry g = Of(disk);
  e->firstSector = first;
  e->lastSector = last;
  e->startCylinder = static_cast<std::uint16_t>(LbaToCylinder(g, first));
  e->startHead = LbaToHead(g, first);
  e->startSector = LbaToSector(g, first);
  e->endCylinder = static_cast<std::uint16_t>(LbaToCylinder(g, last));
  e->endHead = LbaToHead(g, last);
  e->endSector = LbaToSector(g, last);
}

std::uint32_t SetHeads(CHardDisk* disk, std::uint32_t heads) {
  if (disk) disk->SetGeometryHeads(heads);
  return 0;
}

CPartitionBase* GetNextAllocatedPartition(const CHardDisk*, CPartitionBase* p) { return GetNextAllocatedPartition(p); }
CPartitionBase* GetPrevAllocatedPartition(const CHardDisk*, CPartitionBase* p) { return GetPrevAllocatedPartition(p); }
