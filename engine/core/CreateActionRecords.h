#pragma once
// Request records of the partition creation, format and conversion actions.
// The recovery-environment request at the end of the create and format
// records belongs to the Windows tools; here it is carried as bytes.
#include <cstdint>

#include "common/Packed.h"
#include "engine/model/VObject.h"

inline constexpr std::uint32_t kKvtInstallParamsSize = 1237;
// Fields of the recovery-environment request the handlers set or read.
inline constexpr std::uint32_t kKvtTargetSet = 433;        // byte: 1 when the target below is set
inline constexpr std::uint32_t kKvtTargetPartition = 434;  // handle of the target partition
inline constexpr std::uint32_t kKvtBlockPresent = 1130;    // word: the block at 1134 is set
inline constexpr std::uint32_t kKvtBlock = 1134;           // 85 bytes
inline constexpr std::uint32_t kKvtBlockSize = 85;
inline constexpr std::uint32_t kKvtInstalled = 1233;       // word: an installation exists

// Flags of CreatePartitionParams.
enum : std::uint8_t {
  kCreateExtended = 0x01,
  kCreateMustBePrimary = 0x02,
  kCreateMustBeLogical = 0x04,
  kCreateBackupPartition = 0x08,
  kCreateInstallRecovery = 0x10,
  kCreateMayMoveExtended = 0x20,
  kCreateExactPosition = 0x40,
};

// createPartition (515).
struct ZPACKED CreatePartitionParams {
  LE32 start;  // 0: the free space's first sector
  std::uint8_t reserved4[4];
  LE32 count;
  std::uint8_t reserved12[4];
  LE32 freeSpace;     // handle
  LE32 newPartition;  // out: handle
  ObjectInfo freeSpaceId;
  std::uint8_t flags;
  std::uint8_t reserved181[3];
  std::uint8_t kvt[kKvtInstallParamsSize];
};
ZRECORD_SIZE(CreatePartitionParams, 1421);
ZRECORD_OFFSET(CreatePartitionParams, count, 8);
ZRECORD_OFFSET(CreatePartitionParams, freeSpace, 16);
ZRECORD_OFFSET(CreatePartitionParams, newPartition, 20);
ZRECORD_OFFSET(CreatePartitionParams, freeSpaceId, 24);
ZRECORD_OFFSET(CreatePartitionParams, flags, 180);
ZRECORD_OFFSET(CreatePartitionParams, kvt, 184);

// formatPartition (516) and getDefaultFormatInfo (517); "out" fields are
// answers of 517.
struct ZPACKED FormatPartitionParams {
  LE32 partition;  // handle
  ObjectInfo partitionId;
  std::uint8_t options;  // bit 0 verify, bit 1 the record's byte 131 bit 0
  std::uint8_t reserved161[3];
  std::uint8_t surfaceTest;
  std::uint8_t fsKind;  // 22: the hidden backup partition
  LE32 clusterValue;
  LE32 outClusterParam2;  // record byte 81
  LE32 outClusterParam1;  // record byte 80
  LE32 bootAreaSize;
  LE32 outFsParam2;  // record field 66
  LE32 outFsParam1;  // record field 64
  LE32 rootEntries;
  LE32 outFsParam5;  // record field 76
  LE32 outFsParam4;  // record field 72
  LE32 fatCount;     // record byte 41
  std::uint8_t optionFlags[8];
  char label[12];
  std::uint8_t reserved226[244];
  std::uint8_t kvt[kKvtInstallParamsSize];
};
ZRECORD_SIZE(FormatPartitionParams, 1707);
ZRECORD_OFFSET(FormatPartitionParams, partitionId, 4);
ZRECORD_OFFSET(FormatPartitionParams, options, 160);
ZRECORD_OFFSET(FormatPartitionParams, surfaceTest, 164);
ZRECORD_OFFSET(FormatPartitionParams, fsKind, 165);
ZRECORD_OFFSET(FormatPartitionParams, clusterValue, 166);
ZRECORD_OFFSET(FormatPartitionParams, outClusterParam2, 170);
ZRECORD_OFFSET(FormatPartitionParams, outClusterParam1, 174);
ZRECORD_OFFSET(FormatPartitionParams, bootAreaSize, 178);
ZRECORD_OFFSET(FormatPartitionParams, outFsParam2, 182);
ZRECORD_OFFSET(FormatPartitionParams, outFsParam1, 186);
ZRECORD_OFFSET(FormatPartitionParams, rootEntries, 190);
ZRECORD_OFFSET(FormatPartitionParams, outFsParam5, 194);
ZRECORD_OFFSET(FormatPartitionParams, outFsParam4, 198);
ZRECORD_OFFSET(FormatPartitionParams, fatCount, 202);
ZRECORD_OFFSET(FormatPartitionParams, optionFlags, 206);
ZRECORD_OFFSET(FormatPartitionParams, label, 214);
ZRECORD_OFFSET(FormatPartitionParams, kvt, 470);

// convertPartition (521) and getDefaultConvertInfo (522).
struct ZPACKED ConvertPartitionParams {
  LE32 partition;  // handle
  ObjectInfo partitionId;
  std::uint8_t options;  // bit 0: verify
  std::uint8_t reserved161[3];
  LE32 outConversionOptions;  // record field 136
  std::uint8_t surfaceTest;   // bit 0
  std::uint8_t fsKind;        // target kind
  LE32 clusterValue;          // in: low byte; out: record byte 40
  LE32 outClusterParam2;      // record byte 81
  LE32 outClusterParam1;      // record byte 80
};
ZRECORD_SIZE(ConvertPartitionParams, 182);
ZRECORD_OFFSET(ConvertPartitionParams, options, 160);
ZRECORD_OFFSET(ConvertPartitionParams, outConversionOptions, 164);
ZRECORD_OFFSET(ConvertPartitionParams, surfaceTest, 168);
ZRECORD_OFFSET(ConvertPartitionParams, fsKind, 169);
ZRECORD_OFFSET(ConvertPartitionParams, clusterValue, 170);
ZRECORD_OFFSET(ConvertPartitionParams, outClusterParam2, 174);
ZRECORD_OFFSET(ConvertPartitionParams, outClusterParam1, 178);
