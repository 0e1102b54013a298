#pragma once
// Conversions between sector numbers and cylinder/head/sector triples of a
// disk's geometry. Arithmetic is unsigned 32-bit, as in the partition entries;
// a geometry with no sectors per cylinder converts everything to 0/0/0.
#include <cstdint>

struct CChsGeometry {
  std::uint32_t heads = 0;
  std::uint32_t sectorsPerTrack = 0;
  std::uint32_t SectorsPerCylinder() const { return heads * sectorsPerTrack; }
};

// The classic MBR entry limit: cylinders at or beyond this are not addressable
// by CHS, and entries then carry the 1023/254/63 marker.
inline constexpr std::uint32_t kChsCylinderLimit = 1024;

std::uint32_t ChsToLba(const CChsGeometry& g, std::uint32_t cylinder, std::uint8_t head, std::uint8_t sector);
std::uint32_t LbaToCylinder(const CChsGeometry& g, std::uint32_t lba);
std::uint8_t LbaToHead(const CChsGeometry& g, std::uint32_t lba);
std::uint8_t LbaToSector(const CChsGeometry& g, std::uint32_t lba);
bool LbaToChs(const CChsGeometry& g, std::uint32_t lba, std::uint16_t* cylinder, std::uint8_t* head,
              std::uint8_t* sector);
std::uint32_t CylinderStart(const CChsGeometry& g, std::uint32_t lba);
std::uint32_t NextCylinderStart(const CChsGeometry& g, std::uint32_t lba);
std::uint32_t LastSectorOfCylinder(const CChsGeometry& g, std::uint32_t lba);
std::uint32_t AlignEndBefore(const CChsGeometry& g, std::uint32_t lba);
// MBR type id of an extended partition: 5 below cylinder 1024, else 0x0F.
std::uint8_t GetExtendedPartitionType(const CChsGeometry& g, std::uint32_t start, std::uint32_t size);
std::uint32_t FloorLog2(std::uint32_t value);

// The three CHS bytes of an MBR entry for a sector: one rule everywhere, so a
// sector at or beyond cylinder 1024 is always written as 1023/254/63 (the
// heads and sectors of the geometry's last addressable cylinder are not used).
void EncodeEntryChs(const CChsGeometry& g, std::uint32_t lba, std::uint8_t out[3]);

// ---- the same over a disk object's geometry ----
class CHardDisk;
class CPartitionBase;
struct PartitionEntry;

std::uint32_t ChsToLba(const CHardDisk* disk, std::uint32_t cylinder, std::uint8_t head, std::uint8_t sector);
std::uint32_t LbaToCylinder(const CHardDisk* disk, std::uint32_t lba);
std::uint8_t LbaToHead(const CHardDisk* disk, std::uint32_t lba);
std::uint8_t LbaToSector(const CHardDisk* disk, std::uint32_t lba);
std::uint32_t CylinderStart(const CHardDisk* disk, std::uint32_t lba);
std::uint32_t NextCylinderStart(const CHardDisk* disk, std::uint32_t lba);
std::uint32_t LastSectorOfCylinder(const CHardDisk* disk, std::uint32_t lba);
std::uint32_t AlignEndBefore(const CHardDisk* disk, std::uint32_t lba);
std::uint8_t GetExtendedPartitionType(const CHardDisk* disk, std::uint32_t start, std::uint32_t size);
// Writes first and last sector and their cylinder, head and sector into an entry.
void SetEntryChs(const CHardDisk* disk, std::uint32_t first, std::uint32_t last, PartitionEntry* entry);
// Gives the disk a new head count; cylinders follow from its CHS-addressable total.
std::uint32_t SetHeads(CHardDisk* disk, std::uint32_t heads);
CPartitionBase* GetNextAllocatedPartition(const CHardDisk* disk, CPartitionBase* partition);
CPartitionBase* GetPrevAllocatedPartition(const CHardDisk* disk, CPartitionBase* partition);
