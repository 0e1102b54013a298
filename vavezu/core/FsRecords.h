#pragma once
// Records of the file-system operation core: the probe record of a volume
// and the wipe options. Fields that held addresses hold handles of the
// process-wide handle table.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

namespace fscore {
// File-system type codes (FsJobParams::fsType, FsVolumeInfo::fsType).
inline constexpr std::uint8_t kFsFat16 = 0;
inline constexpr std::uint8_t kFsFat12 = 1;
inline constexpr std::uint8_t kFsFat32 = 2;
inline constexpr std::uint8_t kFsHpfs = 3;
inline constexpr std::uint8_t kFsNtfs = 4;
inline constexpr std::uint8_t kFsExt2 = 5;
inline constexpr std::uint8_t kFsSwap0 = 6;
inline constexpr std::uint8_t kFsSwap1 = 7;
inline constexpr std::uint8_t kFsExt3 = 8;
inline constexpr std::uint8_t kFsReiser = 9;
inline constexpr std::uint8_t kFsTypeCount = 10;
// An NTFS request of the backup code, treated as NTFS.
inline constexpr std::uint8_t kFsNtfsAlias = 22;
constexpr bool IsFat(std::uint8_t t) { return t <= kFsFat32; }
}  // namespace fscore

// What a probe learnt of a volume, with the engine's open context.
struct ZPACKED FsVolumeInfo {
  LE32 reservedSectors;        // FAT: reserved sectors; HPFS 16; NTFS 8
  LE32 rootEntries;            // FAT12/16 root entries (multiple of 16); 0 for FAT32
  LE32 rootFiles;              // FAT: root entries in use; NTFS: MFT records in use
  LE32 fatSectors;             // sectors of one FAT
  LE32 clusters;               // data clusters (blocks)
  LE32 freeSectors;            // when counted
  LE32 totalSectors;           // the size the file system records
  std::uint8_t sectorsPerCluster;
  std::uint8_t fatCount;
  std::uint8_t fsType;
  LE32 context;                // handle of the open volume, 0: none
  LE16 fat32Flags;             // FAT32 extended flags
  LE32 rootCluster;            // FAT32 root-directory cluster (0 for FAT12/16)
  LE32 fsVersion;              // FAT32 version; a GetUsedBlockMap record: handle of its bitmap
  LE16 fsInfoSector;
  std::uint8_t reserved47[2];
  LE16 backupBootSector;
  std::uint8_t reserved51[2];
  LE32 osCode;                 // installed system, when identified in full
  std::uint8_t probeFlags;
};
ZRECORD_SIZE(FsVolumeInfo, 58);
ZRECORD_OFFSET(FsVolumeInfo, rootEntries, 4);
ZRECORD_OFFSET(FsVolumeInfo, rootFiles, 8);
ZRECORD_OFFSET(FsVolumeInfo, fatSectors, 12);
ZRECORD_OFFSET(FsVolumeInfo, clusters, 16);
ZRECORD_OFFSET(FsVolumeInfo, freeSectors, 20);
ZRECORD_OFFSET(FsVolumeInfo, totalSectors, 24);
ZRECORD_OFFSET(FsVolumeInfo, sectorsPerCluster, 28);
ZRECORD_OFFSET(FsVolumeInfo, fatCount, 29);
ZRECORD_OFFSET(FsVolumeInfo, fsType, 30);
ZRECORD_OFFSET(FsVolumeInfo, context, 31);
ZRECORD_OFFSET(FsVolumeInfo, fat32Flags, 35);
ZRECORD_OFFSET(FsVolumeInfo, rootCluster, 37);
ZRECORD_OFFSET(FsVolumeInfo, fsVersion, 41);
ZRECORD_OFFSET(FsVolumeInfo, fsInfoSector, 45);
ZRECORD_OFFSET(FsVolumeInfo, backupBootSector, 49);
ZRECORD_OFFSET(FsVolumeInfo, osCode, 53);
ZRECORD_OFFSET(FsVolumeInfo, probeFlags, 57);

// The options of a wipe, filled by the caller.
struct ZPACKED WipeOptions {
  std::uint8_t fill;           // the byte written
  std::uint8_t passes;
  std::uint8_t percent;        // share of runs checked, 1-100
  std::uint8_t flags;          // fscore::kWipe* bits
  std::uint8_t unused4[4];
  LE32 logSize;                // bytes of the caller's log
  LE32 log;                    // handle of the log buffer (a record buffer), 0: none
};
ZRECORD_SIZE(WipeOptions, 16);
ZRECORD_OFFSET(WipeOptions, logSize, 8);
ZRECORD_OFFSET(WipeOptions, log, 12);

namespace fscore {
inline constexpr std::uint8_t kWipeWrite = 0x01;
inline constexpr std::uint8_t kWipeCheck = 0x02;
inline constexpr std::uint8_t kWipeFreeSpace = 0x04;
inline constexpr std::uint8_t kWipeComplement = 0x08;
}  // namespace fscore
