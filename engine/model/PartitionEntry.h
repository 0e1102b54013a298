#pragma once
// The 26-byte place of a partition, free-space object or extended partition
// in its disk's table: type id, CHS and LBA bounds, flags and the links to the
// neighbours' entries. The links hold the neighbours' object handles.
#include "common/Packed.h"

struct ZPACKED PartitionEntry {
  std::uint8_t typeId;
  LE16 startCylinder;
  std::uint8_t startHead;
  std::uint8_t startSector;  // 1-based
  LE16 endCylinder;
  std::uint8_t endHead;
  std::uint8_t endSector;
  LE32 firstSector;
  LE32 lastSector;  // inclusive
  std::uint8_t flags;
  LE32 next;
  LE32 prev;
};
ZRECORD_SIZE(PartitionEntry, 26);
ZRECORD_OFFSET(PartitionEntry, startCylinder, 1);
ZRECORD_OFFSET(PartitionEntry, startHead, 3);
ZRECORD_OFFSET(PartitionEntry, startSector, 4);
ZRECORD_OFFSET(PartitionEntry, endCylinder, 5);
ZRECORD_OFFSET(PartitionEntry, endHead, 7);
ZRECORD_OFFSET(PartitionEntry, endSector, 8);
ZRECORD_OFFSET(PartitionEntry, firstSector, 9);
ZRECORD_OFFSET(PartitionEntry, lastSector, 13);
ZRECORD_OFFSET(PartitionEntry, flags, 17);
ZRECORD_OFFSET(PartitionEntry, next, 18);
ZRECORD_OFFSET(PartitionEntry, prev, 22);

// PartitionEntry::flags.
enum : std::uint8_t {
  kEntryFree = 0x01,
  kEntryInMbr = 0x02,
  kEntryActive = 0x04,
  kEntryLocked = 0x08,
  kEntryLba = 0x10,  // the CHS values are not trusted
  kEntrySlotShift = 5,
  kEntrySlotMask = 0xE0,
  kEntryNoSlot = 7,
};

inline std::uint8_t EntrySlot(const PartitionEntry& e) { return static_cast<std::uint8_t>(e.flags >> kEntrySlotShift); }
inline void SetEntrySlot(PartitionEntry& e, std::uint8_t slot) {
  e.flags = static_cast<std::uint8_t>((e.flags & ~kEntrySlotMask) | ((slot & 7) << kEntrySlotShift));
}

// A 16-byte record of an MBR or EBR table.
struct ZPACKED MbrTableRecord {
  std::uint8_t bootIndicator;
  std::uint8_t startChs[3];
  std::uint8_t type;
  std::uint8_t endChs[3];
  LE32 relativeSector;
  LE32 sectorCount;
};
ZRECORD_SIZE(MbrTableRecord, 16);
ZRECORD_OFFSET(MbrTableRecord, type, 4);
ZRECORD_OFFSET(MbrTableRecord, relativeSector, 8);
ZRECORD_OFFSET(MbrTableRecord, sectorCount, 12);
