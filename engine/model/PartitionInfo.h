#pragma once
// The 1,312-byte information record of one partition object (the answer of
// the engine action that describes a partition). Object fields hold handles
// of the handle table.
#include "common/Packed.h"
#include "engine/model/VObject.h"

struct ZPACKED ChsTriple {
  LE32 cylinder;
  LE32 head;
  LE32 sector;
};
ZRECORD_SIZE(ChsTriple, 12);

struct ZPACKED PartitionInfo {
  LE32 size;       // 1312, set by the caller
  LE32 partition;  // handle of the partition object
  LE32 target;     // in: optional handle of a target partition
  ObjectInfo info;
  std::uint8_t reserved168[156];
  LE32 flags;  // in: kInfoUseMinSectors, kInfoShowHidden
  LE32 disk;
  LE32 extended;
  LE32 prevAllocated;
  LE32 nextAllocated;
  std::uint8_t typeId;
  std::uint8_t shownTypeId;
  std::uint8_t fsKind;
  std::uint8_t biosDisk;
  LE32 sectorCount;
  LE32 maxSize;
  LE32 minSectors;
  LE64 sectorCount64;
  LE64 fsSectors64;
  LE32 firstSector;
  LE32 lastSector;
  ChsTriple firstChs;
  ChsTriple lastChs;
  LE32 minFirst;
  LE32 maxFirst;
  LE32 minLast;
  LE32 maxLast;
  LE16 deviceNumber;
  char devicePath[256];
  char mountPath[256];
  LE32 volumeOrder;
  LE32 partitionNumber;
  std::uint8_t reservedSectorsLow;
  LE32 rootEntries;
  std::uint8_t sectorsPerCluster;
  std::uint8_t fatCount;
  LE32 fsParam7;
  LE32 usedSectors;
  LE32 fsSectors;
  LE16 fsParam1;
  LE16 fsParam2;
  LE32 fsParam4;
  LE32 fsParam5;
  std::uint8_t clusterParam1;
  std::uint8_t clusterParam2;
  LE16 bootCodeState;  // NTFS: boot code state, or the version word in a converted record
  LE32 bytesPerCylinder;
  std::uint8_t stateFlags;
  std::uint8_t moreFlags;
  LE16 installedOs;  // the installed system the identification found (record word 92), 0 none
  LE32 sizeOptions;
  LE32 conversionOptions;
  LE32 fsFlags;
  std::uint8_t availableOperations[8];
  std::uint8_t volumeSerial[8];
  char label[258];
  std::uint8_t reserved1275;
  std::uint8_t partitionGuid[16];
  std::uint8_t typeGuid[16];
  LE32 typeName;  // message number of the name of a known GPT type, else 0
};
ZRECORD_SIZE(PartitionInfo, 1312);
ZRECORD_OFFSET(PartitionInfo, info, 12);
ZRECORD_OFFSET(PartitionInfo, flags, 324);
ZRECORD_OFFSET(PartitionInfo, disk, 328);
ZRECORD_OFFSET(PartitionInfo, typeId, 344);
ZRECORD_OFFSET(PartitionInfo, fsKind, 346);
ZRECORD_OFFSET(PartitionInfo, sectorCount, 348);
ZRECORD_OFFSET(PartitionInfo, sectorCount64, 360);
ZRECORD_OFFSET(PartitionInfo, firstSector, 376);
ZRECORD_OFFSET(PartitionInfo, firstChs, 384);
ZRECORD_OFFSET(PartitionInfo, minFirst, 408);
ZRECORD_OFFSET(PartitionInfo, deviceNumber, 424);
ZRECORD_OFFSET(PartitionInfo, devicePath, 426);
ZRECORD_OFFSET(PartitionInfo, mountPath, 682);
ZRECORD_OFFSET(PartitionInfo, volumeOrder, 938);
ZRECORD_OFFSET(PartitionInfo, reservedSectorsLow, 946);
ZRECORD_OFFSET(PartitionInfo, rootEntries, 947);
ZRECORD_OFFSET(PartitionInfo, usedSectors, 957);
ZRECORD_OFFSET(PartitionInfo, clusterParam2, 978);
ZRECORD_OFFSET(PartitionInfo, bootCodeState, 979);
ZRECORD_OFFSET(PartitionInfo, stateFlags, 985);
ZRECORD_OFFSET(PartitionInfo, installedOs, 987);
ZRECORD_OFFSET(PartitionInfo, sizeOptions, 989);
ZRECORD_OFFSET(PartitionInfo, availableOperations, 1001);
ZRECORD_OFFSET(PartitionInfo, volumeSerial, 1009);
ZRECORD_OFFSET(PartitionInfo, label, 1017);
ZRECORD_OFFSET(PartitionInfo, partitionGuid, 1276);
ZRECORD_OFFSET(PartitionInfo, typeGuid, 1292);
ZRECORD_OFFSET(PartitionInfo, typeName, 1308);

// PartitionInfo::flags (in).
enum : std::uint32_t {
  kInfoUseMinSectors = 0x100,
  kInfoShowHidden = 0x2000000,
};
// PartitionInfo::stateFlags.
enum : std::uint8_t {
  kStatePrimary = 0x01,
  kStateExtended = 0x02,
  kStateHidden = 0x04,
  kStateActive = 0x08,
  kStateFormatted = 0x10,
  kStateKnownType = 0x20,
  kStateFree = 0x40,
  kStateLocked = 0x80,
};
// PartitionInfo::moreFlags.
enum : std::uint8_t {
  kMoreFromInfo = 0x01,
  kMoreActive = 0x02,
  kMoreServiceType = 0x08,
  kMoreGptDisk = 0x10,
};

// Fills a record from an information record (the reverse of
// CPartitionBase::RecordToPartitionInfo for the fields both carry).
EngineError PartitionInfoToRecord(struct PartitionRecord* record, const PartitionInfo* info);
