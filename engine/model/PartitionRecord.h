#pragma once
// The 457-byte record of one partition, free-space object or extended
// partition at the engine interface. Its first 94 bytes are the head that the
// file-system operation core reads and fills. Object fields hold handles of
// the handle table, not addresses.
#include "common/Packed.h"
#include "engine/model/VObject.h"

// File-system kinds (byte 53), in the file-system core's numbering.
enum : std::uint8_t {
  kFsFat16 = 0,
  kFsFat12 = 1,
  kFsFat32 = 2,
  kFsHpfs = 3,
  kFsNtfs = 4,
  kFsExt2 = 5,
  kFsSwap0 = 6,
  kFsSwap1 = 7,
  kFsExt3 = 8,
  kFsReiser = 9,
  kFsBackupVorlane = 22,
  kFsHfsPlus = 23,
};

// flagsA bits.
enum : std::uint8_t {
  kPrActive = 0x01,
  kPrHidden = 0x02,
  kPrPrimary = 0x04,
  kPrFillFs = 0x10,
  kPrSurfaceTest = 0x20,
  kPrVerify = 0x40,
  kPrLocked = 0x80,
};
// flagsB bits.
enum : std::uint8_t {
  kPrExtended = 0x01,
  kPrFromInfo = 0x02,
  kPrBeyondChs = 0x04,
  kPrFree = 0x10,
  kPrKnownType = 0x20,
  kPrFormatted = 0x40,
  kPrMove = 0x80,
};
// flagsC bits.
enum : std::uint8_t {
  kPrBegin = 0x01,
  kPrAutoresize = 0x02,
};

struct ZPACKED PartitionRecord {
  std::uint8_t biosDisk;
  std::uint8_t typeId;
  std::uint8_t flagsA;
  std::uint8_t flagsB;
  std::uint8_t flagsC;
  std::uint8_t flagsD;
  std::uint8_t reserved6;
  std::uint8_t mbrSlot;
  LE32 entryRef;
  LE32 hiddenSectors;
  LE32 firstSector;
  LE32 sectorCount;
  LE32 maxSectorCount;
  LE32 reserved28;
  LE16 driveNumber;
  LE16 reservedSectors;
  LE32 rootEntries;
  std::uint8_t sectorsPerCluster;
  std::uint8_t fatCount;
  char label[11];
  std::uint8_t fsKind;
  LE16 reserved54;
  LE32 usedSectors;
  LE32 fsSectors;
  LE16 fsParam1;
  LE16 fsParam2;
  LE32 fsParam3;
  LE32 fsParam4;
  LE32 fsParam5;
  std::uint8_t clusterParam1;
  std::uint8_t clusterParam2;
  LE16 fsParam6;
  LE32 minSectorCount;
  LE32 fsParam7;
  LE16 fsParam8;
  std::uint8_t reserved94[22];
  LE32 newStart;
  LE32 secondHandle;  // a request's second object (free space of a copy target)
  LE32 fsFlags;
  LE32 availability;
  LE32 sizeOptions;
  LE32 conversionOptions;
  std::uint8_t idsValid;  // 1 once the handles were turned into identity records
  ObjectInfo source;
  ObjectInfo target;
  LE32 handle;
};
ZRECORD_SIZE(PartitionRecord, 457);
ZRECORD_OFFSET(PartitionRecord, entryRef, 8);
ZRECORD_OFFSET(PartitionRecord, hiddenSectors, 12);
ZRECORD_OFFSET(PartitionRecord, firstSector, 16);
ZRECORD_OFFSET(PartitionRecord, sectorCount, 20);
ZRECORD_OFFSET(PartitionRecord, maxSectorCount, 24);
ZRECORD_OFFSET(PartitionRecord, driveNumber, 32);
ZRECORD_OFFSET(PartitionRecord, reservedSectors, 34);
ZRECORD_OFFSET(PartitionRecord, rootEntries, 36);
ZRECORD_OFFSET(PartitionRecord, sectorsPerCluster, 40);
ZRECORD_OFFSET(PartitionRecord, fatCount, 41);
ZRECORD_OFFSET(PartitionRecord, label, 42);
ZRECORD_OFFSET(PartitionRecord, fsKind, 53);
ZRECORD_OFFSET(PartitionRecord, usedSectors, 56);
ZRECORD_OFFSET(PartitionRecord, fsSectors, 60);
ZRECORD_OFFSET(PartitionRecord, fsParam1, 64);
ZRECORD_OFFSET(PartitionRecord, fsParam2, 66);
ZRECORD_OFFSET(PartitionRecord, fsParam4, 72);
ZRECORD_OFFSET(PartitionRecord, fsParam5, 76);
ZRECORD_OFFSET(PartitionRecord, clusterParam1, 80);
ZRECORD_OFFSET(PartitionRecord, clusterParam2, 81);
ZRECORD_OFFSET(PartitionRecord, minSectorCount, 84);
ZRECORD_OFFSET(PartitionRecord, fsParam8, 92);
ZRECORD_OFFSET(PartitionRecord, newStart, 116);
ZRECORD_OFFSET(PartitionRecord, secondHandle, 120);
ZRECORD_OFFSET(PartitionRecord, fsFlags, 124);
ZRECORD_OFFSET(PartitionRecord, availability, 128);
ZRECORD_OFFSET(PartitionRecord, sizeOptions, 132);
ZRECORD_OFFSET(PartitionRecord, conversionOptions, 136);
ZRECORD_OFFSET(PartitionRecord, idsValid, 140);
ZRECORD_OFFSET(PartitionRecord, source, 141);
ZRECORD_OFFSET(PartitionRecord, target, 297);
ZRECORD_OFFSET(PartitionRecord, handle, 453);

// Size of the head shared with the file-system core's job record.
inline constexpr std::size_t kPartitionRecordFsHead = 94;
