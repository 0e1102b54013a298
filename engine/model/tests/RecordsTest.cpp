// Golden offsets of the model's records and the type-id rules.
#include <gtest/gtest.h>

#include <cstddef>

#include "engine/model/DiskRecords.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionEntry.h"
#include "engine/model/PartitionInfo.h"
#include "engine/model/PartitionRecord.h"
#include "engine/model/TypeIds.h"

namespace {

struct Field {
  const char* name;
  std::size_t offset, expected;
};

#define F(T, f, off) Field{#T "." #f, offsetof(T, f), off}

TEST(Records, GoldenOffsets) {
  const Field fields[] = {
      F(PartitionRecord, biosDisk, 0), F(PartitionRecord, typeId, 1), F(PartitionRecord, flagsA, 2),
      F(PartitionRecord, flagsB, 3), F(PartitionRecord, flagsC, 4), F(PartitionRecord, flagsD, 5),
      F(PartitionRecord, mbrSlot, 7), F(PartitionRecord, entryRef, 8), F(PartitionRecord, hiddenSectors, 12),
      F(PartitionRecord, firstSector, 16), F(PartitionRecord, sectorCount, 20), F(PartitionRecord, maxSectorCount, 24),
      F(PartitionRecord, driveNumber, 32), F(PartitionRecord, reservedSectors, 34), F(PartitionRecord, rootEntries, 36),
      F(PartitionRecord, sectorsPerCluster, 40), F(PartitionRecord, fatCount, 41), F(PartitionRecord, label, 42),
      F(PartitionRecord, fsKind, 53), F(PartitionRecord, usedSectors, 56), F(PartitionRecord, fsSectors, 60),
      F(PartitionRecord, fsParam1, 64), F(PartitionRecord, fsParam2, 66), F(PartitionRecord, fsParam3, 68),
      F(PartitionRecord, fsParam4, 72), F(PartitionRecord, fsParam5, 76), F(PartitionRecord, clusterParam1, 80),
      F(PartitionRecord, clusterParam2, 81), F(PartitionRecord, fsParam6, 82), F(PartitionRecord, minSectorCount, 84),
      F(PartitionRecord, fsParam7, 88), F(PartitionRecord, fsParam8, 92), F(PartitionRecord, newStart, 116),
      F(PartitionRecord, secondHandle, 120), F(PartitionRecord, fsFlags, 124), F(PartitionRecord, availability, 128),
      F(PartitionRecord, sizeOptions, 132), F(PartitionRecord, conversionOptions, 136), F(PartitionRecord, idsValid, 140),
      F(PartitionRecord, source, 141), F(PartitionRecord, target, 297), F(PartitionRecord, handle, 453),
      F(PartitionEntry, typeId, 0), F(PartitionEntry, startCylinder, 1), F(PartitionEntry, startHead, 3),
      F(PartitionEntry, startSector, 4), F(PartitionEntry, endCylinder, 5), F(PartitionEntry, endHead, 7),
      F(PartitionEntry, endSector, 8), F(PartitionEntry, firstSector, 9), F(PartitionEntry, lastSector, 13),
      F(PartitionEntry, flags, 17), F(PartitionEntry, next, 18), F(PartitionEntry, prev, 22),
      F(PartitionInfo, size, 0), F(PartitionInfo, partition, 4), F(PartitionInfo, target, 8), F(PartitionInfo, info, 12),
      F(PartitionInfo, flags, 324), F(PartitionInfo, disk, 328), F(PartitionInfo, extended, 332),
      F(PartitionInfo, prevAllocated, 336), F(PartitionInfo, nextAllocated, 340), F(PartitionInfo, typeId, 344),
      F(PartitionInfo, shownTypeId, 345), F(PartitionInfo, fsKind, 346), F(PartitionInfo, biosDisk, 347),
      F(PartitionInfo, sectorCount, 348), F(PartitionInfo, maxSize, 352), F(PartitionInfo, minSectors, 356),
      F(PartitionInfo, sectorCount64, 360), F(PartitionInfo, fsSectors64, 368), F(PartitionInfo, firstSector, 376),
      F(PartitionInfo, lastSector, 380), F(PartitionInfo, firstChs, 384), F(PartitionInfo, lastChs, 396),
      F(PartitionInfo, minFirst, 408), F(PartitionInfo, maxFirst, 412), F(PartitionInfo, minLast, 416),
      F(PartitionInfo, maxLast, 420), F(PartitionInfo, deviceNumber, 424), F(PartitionInfo, devicePath, 426),
      F(PartitionInfo, mountPath, 682), F(PartitionInfo, volumeOrder, 938), F(PartitionInfo, partitionNumber, 942),
      F(PartitionInfo, reservedSectorsLow, 946), F(PartitionInfo, rootEntries, 947), F(PartitionInfo, sectorsPerCluster, 951),
      F(PartitionInfo, fatCount, 952), F(PartitionInfo, fsParam7, 953), F(PartitionInfo, usedSectors, 957),
      F(PartitionInfo, fsSectors, 961), F(PartitionInfo, fsParam1, 965), F(PartitionInfo, fsParam2, 967),
      F(PartitionInfo, fsParam4, 969), F(PartitionInfo, fsParam5, 973), F(PartitionInfo, clusterParam1, 977),
      F(PartitionInfo, clusterParam2, 978), F(PartitionInfo, bootCodeState, 979), F(PartitionInfo, bytesPerCylinder, 981),
      F(PartitionInfo, stateFlags, 985), F(PartitionInfo, moreFlags, 986), F(PartitionInfo, sizeOptions, 989),
      F(PartitionInfo, conversionOptions, 993), F(PartitionInfo, fsFlags, 997), F(PartitionInfo, availableOperations, 1001),
      F(PartitionInfo, volumeSerial, 1009), F(PartitionInfo, label, 1017), F(PartitionInfo, partitionGuid, 1276),
      F(PartitionInfo, typeGuid, 1292), F(PartitionInfo, typeName, 1308),
      F(PartitionInfoEx, startingOffset, 4), F(PartitionInfoEx, length, 12), F(PartitionInfoEx, partitionNumber, 20),
      F(PartitionInfoEx, rewrite, 24), F(PartitionInfoEx, mbr, 28), F(PartitionInfoEx, gpt, 28),
      F(DiskInfo, handle, 4), F(DiskInfo, targetDisk, 8), F(DiskInfo, info, 12), F(DiskInfo, diskIndex, 324),
      F(DiskInfo, biosNumber, 328), F(DiskInfo, cylinders, 332), F(DiskInfo, heads, 336), F(DiskInfo, sectorsPerTrack, 340),
      F(DiskInfo, sectorsPerCylinder, 344), F(DiskInfo, chsTotal, 348), F(DiskInfo, fullTotal, 352),
      F(DiskInfo, requiredSectors, 356), F(DiskInfo, targetSectors, 360), F(DiskInfo, bootDrive, 364),
      F(DiskInfo, flags1, 366), F(DiskInfo, flags2, 367), F(DiskInfo, allocatedCount, 370), F(DiskInfo, guidOrCounts, 374),
      F(DiskInfo, retainedMbr, 390), F(DiskInfo, allowedOperations, 394), F(DiskInfo, serial, 402), F(DiskInfo, model, 422),
      F(DiskRecord, biosNumber, 0), F(DiskRecord, options, 2), F(DiskRecord, sectorCount, 8),
      F(DiskRecord, sectorsPerCylinder, 12), F(DiskRecord, cylinders, 16), F(DiskRecord, heads, 20),
      F(DiskRecord, sectorsPerTrack, 24), F(DiskRecord, marker49, 49), F(DiskRecord, bootDrive, 51),
      F(DiskRecord, info, 53), F(DiskRecord, targetDisk, 365), F(DiskRecord, sourceDisk, 369),
      F(MovePartitionParams, newFirst, 4), F(MovePartitionParams, newLength, 12), F(MovePartitionParams, partition, 20),
      F(DeletedPartitionSearch, firstSector, 0), F(DeletedPartitionSearch, lastSector, 4), F(DeletedPartitionSearch, mode, 12),
      F(DeletedPartitionSearch, fsMask, 16), F(DeletedPartitionSearch, record, 24), F(DeletedPartitionSearch, info, 481),
      F(MbrTableRecord, type, 4), F(MbrTableRecord, relativeSector, 8), F(MbrTableRecord, sectorCount, 12),
  };
  for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
  EXPECT_EQ(sizeof(PartitionRecord), 457u);
  EXPECT_EQ(sizeof(PartitionEntry), 26u);
  EXPECT_EQ(sizeof(PartitionInfo), 1312u);
  EXPECT_EQ(sizeof(PartitionInfoEx), 140u);
  EXPECT_EQ(sizeof(DiskInfo), 462u);
  EXPECT_EQ(sizeof(DiskRecord), 373u);
  EXPECT_EQ(sizeof(MovePartitionParams), 181u);
  EXPECT_EQ(offsetof(PartitionInfoEx, gpt) + offsetof(decltype(PartitionInfoEx::gpt), partitionGuid), 44u);
  EXPECT_EQ(offsetof(PartitionInfoEx, gpt) + offsetof(decltype(PartitionInfoEx::gpt), name), 68u);
}

TEST(TypeIds, HiddenFormsByClass) {
  struct Row {
    std::uint8_t id, hidden, unhidden;
    TypeIdClass cls;
  };
  const Row rows[] = {
      {0x07, 0x17, 0x07, TypeIdClass::kOrdinary}, {0x17, 0x17, 0x07, TypeIdClass::kOrdinary},
      {0x13, 0x03, 0x13, TypeIdClass::kInverted}, {0x03, 0x03, 0x13, TypeIdClass::kInverted},
      {0x1F, 0x1F, 0x1F, TypeIdClass::kFixed},    {0x05, 0x05, 0x05, TypeIdClass::kFixed},
      {0x0C, 0x1C, 0x0C, TypeIdClass::kOrdinary}, {0xBC, 0xBC, 0xAC, TypeIdClass::kOrdinary},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ClassOfTypeId(r.id), r.cls) << int(r.id);
    EXPECT_EQ(HiddenTypeId(r.id), r.hidden) << int(r.id);
    EXPECT_EQ(UnhiddenTypeId(r.id), r.unhidden) << int(r.id);
  }
  EXPECT_TRUE(IsKnownTypeId(0xAF));
  EXPECT_FALSE(IsKnownTypeId(0x17));
  EXPECT_TRUE(IsServiceTypeId(0xDE));
  EXPECT_TRUE(IsExtendedTypeId(0x0F));
  EXPECT_FALSE(IsExtendedTypeId(0x85));
  EXPECT_EQ(GptTypeNameMessage(kEfiSystemTypeGuid), 1757u);
  EXPECT_EQ(GptTypeNameMessage(kVorlaneTypeGuid), 1755u);
  const std::uint8_t zero[16] = {};
  EXPECT_EQ(GptTypeNameMessage(zero), 1756u);
  const std::uint8_t unknown[16] = {1, 2, 3};
  EXPECT_EQ(GptTypeNameMessage(unknown), 0u);
}

TEST(Records, InfoRecordRoundTrip) {
  PartitionInfo info{};
  info.biosDisk = 0x81;
  info.typeId = 0x0B;
  info.stateFlags = kStatePrimary | kStateActive | kStateFormatted | kStateKnownType;
  info.moreFlags = kMoreFromInfo;
  info.reservedSectorsLow = 1;
  info.firstSector = 2048;
  info.sectorCount = 100000;
  info.maxSize = 200000;
  info.fsKind = kFsFat32;
  info.usedSectors = 5000;
  info.sectorsPerCluster = 8;
  std::memcpy(info.label, "DATA", 5);
  PartitionRecord r{};
  ASSERT_EQ(PartitionInfoToRecord(&r, &info), zerr::kSuccess);
  EXPECT_EQ(r.biosDisk, 0x81);
  EXPECT_EQ(r.flagsA, kPrActive | kPrPrimary);
  EXPECT_EQ(r.flagsB, kPrFromInfo | kPrKnownType | kPrFormatted);
  EXPECT_EQ(r.flagsD, 0x02);
  EXPECT_EQ(r.firstSector, 2048u);
  EXPECT_EQ(r.maxSectorCount, 200000u);
  EXPECT_EQ(std::string(r.label, 4), "DATA");
  EXPECT_EQ(PartitionInfoToRecord(nullptr, &info), zerr::kBadParameter);
  EXPECT_EQ(PartitionInfoToRecord(&r, nullptr), zerr::kBadParameter);

  // The reverse limits the used sectors to the partition.
  CPartition p;
  r.usedSectors = 999999;
  PartitionInfo back{};
  ASSERT_EQ(p.RecordToPartitionInfo(&back, &r), zerr::kSuccess);
  EXPECT_EQ(back.usedSectors, 100000u);
  EXPECT_EQ(back.lastSector, 2048u + 100000 - 1);
  EXPECT_EQ(back.stateFlags, info.stateFlags);
  EXPECT_EQ(back.partitionNumber, 1u);
}

}  // namespace

#undef F
