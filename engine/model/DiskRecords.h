#pragma once
// The information records of a disk object: the 462-byte DiskInfo it keeps
// and hands out. Object fields hold handles of the handle table.
#include "common/Packed.h"
#include "engine/model/VObject.h"

struct ZPACKED DiskInfo {
  LE32 reserved0;
  LE32 handle;
  LE32 targetDisk;  // in: target disk for the size calculation
  ObjectInfo info;  // the short record; its word at 156 (record offset 168) is an input handle
  std::uint8_t infoTail[156];
  LE32 diskIndex;
  LE32 biosNumber;
  LE32 cylinders;
  LE32 heads;
  LE32 sectorsPerTrack;
  LE32 sectorsPerCylinder;
  LE32 chsTotal;
  LE32 fullTotal;
  LE32 requiredSectors;
  LE32 targetSectors;
  LE16 bootDrive;
  std::uint8_t flags1;  // kDiskHasActive, kDiskDynamic, kDiskEmpty
  std::uint8_t flags2;  // kDiskHasExtended ...
  std::uint8_t reserved368[2];
  LE32 allocatedCount;
  std::uint8_t guidOrCounts[16];
  LE32 retainedMbr;
  std::uint8_t allowedOperations[8];
  char serial[20];
  char model[40];
};
ZRECORD_SIZE(DiskInfo, 462);
ZRECORD_OFFSET(DiskInfo, info, 12);
ZRECORD_OFFSET(DiskInfo, diskIndex, 324);
ZRECORD_OFFSET(DiskInfo, chsTotal, 348);
ZRECORD_OFFSET(DiskInfo, bootDrive, 364);
ZRECORD_OFFSET(DiskInfo, flags1, 366);
ZRECORD_OFFSET(DiskInfo, flags2, 367);
ZRECORD_OFFSET(DiskInfo, allocatedCount, 370);
ZRECORD_OFFSET(DiskInfo, guidOrCounts, 374);
ZRECORD_OFFSET(DiskInfo, retainedMbr, 390);
ZRECORD_OFFSET(DiskInfo, allowedOperations, 394);
ZRECORD_OFFSET(DiskInfo, serial, 402);
ZRECORD_OFFSET(DiskInfo, model, 422);

enum : std::uint8_t {
  kDiskHasActive = 0x01,
  kDiskDynamic = 0x02,
  kDiskEmpty = 0x04,
};
enum : std::uint8_t {
  kDiskHasExtended = 0x01,
  kDiskVirtual = 0x02,
  kDiskGpt = 0x04,
  kDiskMisaligned = 0x08,
  kDiskHasFree = 0x10,
  kDiskCanMakeRoom = 0x20,
};

// The 373-byte disk record of the engine interface (copy requests and the
// disk handle actions).
struct ZPACKED DiskRecord {
  std::uint8_t biosNumber;
  std::uint8_t reserved1;
  std::uint8_t options[4];  // bytes 2-5: copy options
  std::uint8_t reserved6[2];
  LE32 sectorCount;  // a request's target size is the u64 at 8
  LE32 sectorsPerCylinder;
  LE32 cylinders;
  LE32 heads;
  LE32 sectorsPerTrack;
  std::uint8_t reserved28[21];
  std::uint8_t marker49;  // 255
  std::uint8_t reserved50;
  std::uint8_t bootDrive;
  std::uint8_t reserved52;
  ObjectInfo info;
  std::uint8_t reserved209[156];
  LE32 targetDisk;
  LE32 sourceDisk;
};
ZRECORD_SIZE(DiskRecord, 373);
ZRECORD_OFFSET(DiskRecord, options, 2);
ZRECORD_OFFSET(DiskRecord, sectorCount, 8);
ZRECORD_OFFSET(DiskRecord, sectorsPerCylinder, 12);
ZRECORD_OFFSET(DiskRecord, cylinders, 16);
ZRECORD_OFFSET(DiskRecord, heads, 20);
ZRECORD_OFFSET(DiskRecord, sectorsPerTrack, 24);
ZRECORD_OFFSET(DiskRecord, marker49, 49);
ZRECORD_OFFSET(DiskRecord, bootDrive, 51);
ZRECORD_OFFSET(DiskRecord, info, 53);
ZRECORD_OFFSET(DiskRecord, targetDisk, 365);
ZRECORD_OFFSET(DiskRecord, sourceDisk, 369);

// Builds the disk record of a disk from its information record.
EngineError DiskRecordFromDiskInfo(DiskRecord* record, const DiskInfo* info);

// The 181-byte move and resize request (movePartition 513, its check 514,
// and what resizes and moves of the partition record become).
struct ZPACKED MovePartitionParams {
  std::uint8_t options;  // bit 0 verify, 3 move right, 4 move left, 5 autoresize
  std::uint8_t zero[3];
  LE64 newFirst;
  LE64 newLength;
  LE32 partition;  // handle of the partition object; 0 once the id is filled
  ObjectInfo partitionId;
  std::uint8_t surfaceTest;
};
ZRECORD_SIZE(MovePartitionParams, 181);
ZRECORD_OFFSET(MovePartitionParams, newFirst, 4);
ZRECORD_OFFSET(MovePartitionParams, newLength, 12);
ZRECORD_OFFSET(MovePartitionParams, partition, 20);
ZRECORD_OFFSET(MovePartitionParams, partitionId, 24);
ZRECORD_OFFSET(MovePartitionParams, surfaceTest, 180);
inline constexpr std::uint32_t kMovePartitionParamsSize = sizeof(MovePartitionParams);
