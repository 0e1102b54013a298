#pragma once
// Records of the computer, disk and handle actions. Fields that name model
// objects or caller memory hold handles of the handle table, never addresses.
// (The 373-byte disk record is engine/model/DiskRecords.h.)
#include "common/Packed.h"
#include "engine/model/VObject.h"

// buildPcHandle: the computer's disks and its two special partitions.
struct ZPACKED PcRecord {
  std::uint8_t diskCount;
  std::uint8_t reserved1[3];
  LE32 bootPartition;
  std::uint8_t bootDriveNumber;
  LE32 vorlanePartition;
  LE32 reserved13;
  LE32 disks[128];
};
ZRECORD_SIZE(PcRecord, 529);
ZRECORD_OFFSET(PcRecord, bootPartition, 4);
ZRECORD_OFFSET(PcRecord, bootDriveNumber, 8);
ZRECORD_OFFSET(PcRecord, vorlanePartition, 9);
ZRECORD_OFFSET(PcRecord, disks, 17);
inline constexpr std::uint32_t kPcRecordDiskRoom = 128;

// getPartitionHandle: a partition of a disk by position, start or sector.
struct ZPACKED PartitionHandleQuery {
  LE32 byPosition;
  LE32 position;  // in: position; out: the number of a partition found by start or sector
  LE32 startSector;
  LE32 sector;
  LE32 disk;
  LE32 result;
  std::uint8_t flags;
  std::uint8_t reserved25[3];
};
ZRECORD_SIZE(PartitionHandleQuery, 28);
ZRECORD_OFFSET(PartitionHandleQuery, disk, 16);
ZRECORD_OFFSET(PartitionHandleQuery, result, 20);
ZRECORD_OFFSET(PartitionHandleQuery, flags, 24);
enum : std::uint8_t {
  kPhqByStart = 0x01,
  kPhqBySector = 0x02,
};

// getAddressInfo: CHS <-> LBA on a disk's geometry.
struct ZPACKED AddressInfo {
  LE32 disk;
  ObjectInfo diskId;
  LE32 toChs;  // non-zero: LBA to CHS
  LE32 cylinder;
  LE32 head;
  LE32 sector;  // 1-based
  LE32 lba;
};
ZRECORD_SIZE(AddressInfo, 180);
ZRECORD_OFFSET(AddressInfo, diskId, 4);
ZRECORD_OFFSET(AddressInfo, toChs, 160);
ZRECORD_OFFSET(AddressInfo, cylinder, 164);
ZRECORD_OFFSET(AddressInfo, head, 168);
ZRECORD_OFFSET(AddressInfo, sector, 172);
ZRECORD_OFFSET(AddressInfo, lba, 176);

// getPrimarySlots / setPrimarySlots: the partitions of the four table slots,
// by handle and by id. (The disk's own five-word slot record is the model's
// PrimarySlotsRecord; this is the action's form of it.)
struct ZPACKED PrimarySlotsActionRecord {
  LE32 disk;
  LE32 partitions[4];
  ObjectInfo diskId;
  ObjectInfo partitionIds[4];
};
ZRECORD_SIZE(PrimarySlotsActionRecord, 800);
ZRECORD_OFFSET(PrimarySlotsActionRecord, partitions, 4);
ZRECORD_OFFSET(PrimarySlotsActionRecord, diskId, 20);
ZRECORD_OFFSET(PrimarySlotsActionRecord, partitionIds, 176);

// readDirect / writeDirect: sectors of a disk to or from a caller buffer.
// The buffer is a handle from RegisterBuffer; its capacity bounds the transfer.
struct ZPACKED DirectIoRecord {
  LE32 disk;
  LE32 firstSector;
  LE32 sectorCount;
  LE32 flags;  // writeDirect: kDirectIoForce writes even while the disk's partitions are mounted
  std::uint8_t reserved16[152];
  LE32 buffer;
};
ZRECORD_SIZE(DirectIoRecord, 172);
ZRECORD_OFFSET(DirectIoRecord, firstSector, 4);
ZRECORD_OFFSET(DirectIoRecord, sectorCount, 8);
ZRECORD_OFFSET(DirectIoRecord, flags, 12);
ZRECORD_OFFSET(DirectIoRecord, buffer, 168);
inline constexpr std::uint32_t kDirectIoForce = 0x01;

// getNeighbourPartition: the neighbour of a partition, or the first or last
// object of a disk.
struct ZPACKED NeighbourQuery {
  LE32 partition;
  LE32 disk;
  LE32 result;
  std::uint8_t flags;
  std::uint8_t reserved13[3];
};
ZRECORD_SIZE(NeighbourQuery, 16);
ZRECORD_OFFSET(NeighbourQuery, result, 8);
ZRECORD_OFFSET(NeighbourQuery, flags, 12);
enum : std::uint8_t {
  kNbPrevious = 0x01,
  kNbNext = 0x02,
  kNbSkipFree = 0x04,
  kNbOnDiskOrder = 0x08,
};

// Code 330: the partition's block device, handed out as a handle.
struct ZPACKED OpenBlockRecord {
  LE32 partition;
  std::uint8_t flags;  // bit 0 read only, bit 1 release the volume first
  std::uint8_t reserved5[3];
  LE32 device;
};
ZRECORD_SIZE(OpenBlockRecord, 12);
ZRECORD_OFFSET(OpenBlockRecord, device, 8);
// The handle-table kind of a partition's block device handed out by code 330.
inline constexpr std::uint32_t kRWBlockHandleKind = zkind::Make(zkind::kDriver, 0x0330);
