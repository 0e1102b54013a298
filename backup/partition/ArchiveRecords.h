#pragma once
// The request records of the archive actions as the user interface sends
// them through stubAct, and the descriptor stored with every data record of
// a partition image. Lengths and offsets are interface; little-endian.
#include <cstddef>
#include <cstdint>

#include "backup/archive/ArchiveInfo.h"
#include "common/Packed.h"

namespace backup {

// Identity of a model object (GetObjectId), as records carry it.
inline constexpr std::size_t kIdentitySize = 156;

// restore (272), checkRestore (273), checkIntegrity (294).
struct ZPACKED RestoreParams {
  LE32 length;            // 205 from the user interface
  LE32 target;            // partition, free space or disk handle
  LE32 result;            // the partition that received the data
  LE32 archive;           // CArchive handle, or 0: the reference at 204
  LE32 mode;
  std::uint8_t flags;     // kRestore*
  std::uint8_t spare[3];
  LE32 newStart;          // first sector with kRestoreAsIs
  LE32 newSize;           // sectors (0: the archived size)
  std::uint8_t targetId[kIdentitySize];
  char password[16];
};
ZRECORD_SIZE(RestoreParams, 204);
ZRECORD_OFFSET(RestoreParams, mode, 16);
ZRECORD_OFFSET(RestoreParams, flags, 20);
ZRECORD_OFFSET(RestoreParams, newStart, 24);
ZRECORD_OFFSET(RestoreParams, newSize, 28);
ZRECORD_OFFSET(RestoreParams, targetId, 32);
ZRECORD_OFFSET(RestoreParams, password, 188);
inline constexpr std::uint32_t kRestoreParamsMinimum = 205;
inline constexpr std::size_t kRestoreReference = 204;
inline constexpr std::uint8_t kRestoreRecreate = 0x01, kRestoreByFiles = 0x04, kRestoreEject = 0x08,
                              kRestoreAsIs = 0x20, kRestoreBootSector = 0x40;
inline constexpr std::uint32_t kCheckImmediately = 0x4000;

// backup (274), predictArchiveSize (297).
struct ZPACKED BackupParams {
  LE32 length;            // 1,210 + path length + 1 (+ extra data)
  LE32 source;
  LE32 targetPartition;   // 0: the path alone names the place
  LE32 baseArchive;
  LE32 flags;             // kBackup*
  std::uint8_t discFlags;
  std::uint8_t spare1[3];
  LE32 level;             // compression 0-9 (low byte)
  LE32 splitSectors;      // volume size; 0xFFFFFFFF unlimited
  char password[14];      // 13 characters; byte 45 forced to 0
  std::uint8_t spare2[2];
  char label[128];
  LE32 burner;
  LE32 burnSpeed;
  LE32 discWriter;
  std::uint8_t bootableDiscs;
  std::uint8_t spare3[3];
  char bootImage[256];
  char isoFolder[256];
  LE32 disc704;
  LE32 disc708;
  LE32 diskInUseTest;
  std::uint8_t spare4;
  std::uint8_t estimateMode;
  LE64 predictedBytes;
  std::uint8_t sourceId[kIdentitySize];
  std::uint8_t targetId[kIdentitySize];
  std::uint8_t baseId[kIdentitySize];
  LE32 exclusionLength;
  LE32 exclusionList;
  LE32 basePathOffset;
  LE32 extraOffset;       // equal to the length when there is no extra data
};
ZRECORD_SIZE(BackupParams, 1210);
ZRECORD_OFFSET(BackupParams, flags, 16);
ZRECORD_OFFSET(BackupParams, level, 24);
ZRECORD_OFFSET(BackupParams, splitSectors, 28);
ZRECORD_OFFSET(BackupParams, password, 32);
ZRECORD_OFFSET(BackupParams, label, 48);
ZRECORD_OFFSET(BackupParams, burner, 176);
ZRECORD_OFFSET(BackupParams, bootableDiscs, 188);
ZRECORD_OFFSET(BackupParams, bootImage, 192);
ZRECORD_OFFSET(BackupParams, isoFolder, 448);
ZRECORD_OFFSET(BackupParams, disc704, 704);
ZRECORD_OFFSET(BackupParams, estimateMode, 717);
ZRECORD_OFFSET(BackupParams, predictedBytes, 718);
ZRECORD_OFFSET(BackupParams, sourceId, 726);
ZRECORD_OFFSET(BackupParams, targetId, 882);
ZRECORD_OFFSET(BackupParams, baseId, 1038);
ZRECORD_OFFSET(BackupParams, exclusionLength, 1194);
ZRECORD_OFFSET(BackupParams, basePathOffset, 1202);
ZRECORD_OFFSET(BackupParams, extraOffset, 1206);
inline constexpr std::size_t kBackupPath = 1210;
inline constexpr std::uint32_t kBackupSectorImage = 0x40, kBackupLayoutOnly = 0x800000, kBackupToDisc = 0x200,
                               kBackupAutoNames = 0x400, kBackupMbr = 0x800, kBackupFirstTrack = 0x1000,
                               kBackupIncremental = 0x10000, kBackupCounting = 0x80000, kBackupUnsigned = 0x100000,
                               kBackupSkipTempFiles = 0x200000, kBackupExtraExclusion = 0x1000000;
inline constexpr std::uint32_t kUnlimitedVolume = 0xFFFFFFFFu;

// getArchiveInfo (282), getArchiveInfo2 (306): filled by CArchive.
struct ZPACKED ArchiveInfo {
  LE32 archive;
  LE32 base;
  LE32 kind;
  LE32 version;
  LE32 time;
  LE32 stamp;
  std::uint8_t flags;
  std::uint8_t flags2;
  std::uint8_t spare[2];
  std::uint8_t record[kPartitionRecordSize];
  std::uint8_t info[kPartitionInfoSize];
  char label[260];
  LE32 fileName;
  LE32 extra;
  LE32 extraLength;
};
ZRECORD_SIZE(ArchiveInfo, kArchiveInfoSize);
ZRECORD_OFFSET(ArchiveInfo, flags, kAiFlags);
ZRECORD_OFFSET(ArchiveInfo, flags2, kAiFlags2);
ZRECORD_OFFSET(ArchiveInfo, record, kAiRecord);
ZRECORD_OFFSET(ArchiveInfo, info, kAiInfo);
ZRECORD_OFFSET(ArchiveInfo, label, kAiComment);
ZRECORD_OFFSET(ArchiveInfo, fileName, kAiFileName);
ZRECORD_OFFSET(ArchiveInfo, extra, kAiExtra);
ZRECORD_OFFSET(ArchiveInfo, extraLength, kAiExtraLength);

// getBurnerInfo (292).
struct ZPACKED BurnerInfo {
  std::uint8_t drive;     // 101 and 102: the two virtual writers
  LE32 capabilities;
  char vendor[256];
  char product[256];
};
ZRECORD_SIZE(BurnerInfo, 517);
ZRECORD_OFFSET(BurnerInfo, vendor, 5);
ZRECORD_OFFSET(BurnerInfo, product, 261);

// getArchiveHandle (278), deleteArchive (312), releaseArchive (324): at
// least 185 bytes, the archive path closing the record.
struct ZPACKED ArchiveHandleParams {
  LE32 length;
  LE32 archive;           // result (278), or the archive named
  char password[14];      // 13 characters; byte 21 forced to 0
  std::uint8_t spare[2];
  LE32 location;          // handle of the partition that holds the archive (0: a host file)
  std::uint8_t locationId[kIdentitySize];  // its word at 12 takes the partition's first sector
};
ZRECORD_SIZE(ArchiveHandleParams, 184);
ZRECORD_OFFSET(ArchiveHandleParams, password, 8);
ZRECORD_OFFSET(ArchiveHandleParams, location, 24);
ZRECORD_OFFSET(ArchiveHandleParams, locationId, 28);
inline constexpr std::size_t kHandleParamsPath = 184;

// getArchiveParent (279): the archive, and its base archive returned.
struct ZPACKED ArchiveParentParams {
  LE32 archive;
  LE32 parent;
};
ZRECORD_SIZE(ArchiveParentParams, 8);

// getArchiveChildren (280): the handles from 13; the record needs
// 4 x count + 17 bytes (written to the length word when it is shorter).
struct ZPACKED ArchiveChildrenParams {
  LE32 length;
  std::uint8_t allDescendants;  // 1: every descendant, 0: the direct children
  LE32 archive;
  LE32 count;                   // result
};
ZRECORD_SIZE(ArchiveChildrenParams, 13);
ZRECORD_OFFSET(ArchiveChildrenParams, archive, 5);
ZRECORD_OFFSET(ArchiveChildrenParams, count, 9);
inline constexpr std::uint32_t kChildrenParamsMinimum = 17;

// checkIncrementParams (308): the base archive's path from 8.
struct ZPACKED IncrementParams {
  LE32 sourceRecord;      // buffer handle of the source partition's PartitionRecord
  LE32 location;          // handle of the partition that holds the base (0: a host file)
};
ZRECORD_SIZE(IncrementParams, 8);
inline constexpr std::size_t kIncrementBasePath = 8;

// The descriptor of one data record of a partition image (zero-filled).
struct ZPACKED ImageDescriptor {
  std::uint8_t spare1[2];
  std::uint8_t flags;     // kImage*
  LE32 first;             // first sector, partition-relative (absolute with start mode 1)
  LE32 units;
  std::uint8_t spare2[21];
  std::uint8_t unitSectors;  // 1, or the sectors per cluster
  std::uint8_t spare3[62];
};
ZRECORD_SIZE(ImageDescriptor, 95);
ZRECORD_OFFSET(ImageDescriptor, flags, 2);
ZRECORD_OFFSET(ImageDescriptor, first, 3);
ZRECORD_OFFSET(ImageDescriptor, units, 7);
ZRECORD_OFFSET(ImageDescriptor, unitSectors, 32);
inline constexpr std::uint8_t kImageCompressed = 0x01, kImageClusters = 0x04;

}  // namespace backup
