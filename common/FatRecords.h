#pragma once
// On-disk records of FAT12, FAT16 and FAT32: the boot sector with its BIOS
// parameter block, the FAT32 information sector and the folder entries.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

// The BIOS parameter block every FAT boot sector starts with.
struct ZPACKED FatBpb {
  std::uint8_t jump[3];        // 0xEB xx 0x90 or 0xE9 xx xx
  char oemName[8];
  LE16 bytesPerSector;
  std::uint8_t sectorsPerCluster;
  LE16 reservedSectors;
  std::uint8_t fatCount;
  LE16 rootEntries;            // 0 on FAT32
  LE16 totalSectors16;         // 0: totalSectors32 holds the count
  std::uint8_t media;
  LE16 fatSectors16;           // 0 on FAT32
  LE16 sectorsPerTrack;
  LE16 heads;
  LE32 hiddenSectors;          // the volume's first sector on its disk
  LE32 totalSectors32;
};
ZRECORD_SIZE(FatBpb, 36);
ZRECORD_OFFSET(FatBpb, bytesPerSector, 11);
ZRECORD_OFFSET(FatBpb, sectorsPerCluster, 13);
ZRECORD_OFFSET(FatBpb, reservedSectors, 14);
ZRECORD_OFFSET(FatBpb, fatCount, 16);
ZRECORD_OFFSET(FatBpb, rootEntries, 17);
ZRECORD_OFFSET(FatBpb, totalSectors16, 19);
ZRECORD_OFFSET(FatBpb, media, 21);
ZRECORD_OFFSET(FatBpb, fatSectors16, 22);
ZRECORD_OFFSET(FatBpb, sectorsPerTrack, 24);
ZRECORD_OFFSET(FatBpb, heads, 26);
ZRECORD_OFFSET(FatBpb, hiddenSectors, 28);
ZRECORD_OFFSET(FatBpb, totalSectors32, 32);

// The extended block that follows the parameters: at 36 on FAT12/16, at 64
// on FAT32. Serial number, label and type name are valid only when the
// signature is kFatExtBootSignature.
struct ZPACKED FatExtBpb {
  std::uint8_t driveNumber;
  std::uint8_t reserved1;
  std::uint8_t bootSignature;
  LE32 volumeId;
  char label[11];              // "NO NAME    " when the volume has none
  char fsType[8];              // "FAT12   ", "FAT16   ", "FAT32   "
};
ZRECORD_SIZE(FatExtBpb, 26);
ZRECORD_OFFSET(FatExtBpb, bootSignature, 2);
ZRECORD_OFFSET(FatExtBpb, volumeId, 3);
ZRECORD_OFFSET(FatExtBpb, label, 7);
ZRECORD_OFFSET(FatExtBpb, fsType, 18);

struct ZPACKED Fat16BootSector {
  FatBpb bpb;
  FatExtBpb ext;
  std::uint8_t bootCode[448];
  std::uint8_t signature[2];   // 0x55 0xAA
};
ZRECORD_SIZE(Fat16BootSector, 512);
ZRECORD_OFFSET(Fat16BootSector, ext, 36);
ZRECORD_OFFSET(Fat16BootSector, bootCode, 62);
ZRECORD_OFFSET(Fat16BootSector, signature, 510);

struct ZPACKED Fat32BootSector {
  FatBpb bpb;
  LE32 fatSectors32;
  LE16 extFlags;               // bit 7: only the FAT in bits 0-3 is active
  LE16 version;
  LE32 rootCluster;
  LE16 fsInfoSector;
  LE16 backupBootSector;       // in the reserved area; 0 or 0xFFFF: none
  std::uint8_t reserved52[12];
  FatExtBpb ext;
  std::uint8_t bootCode[420];
  std::uint8_t signature[2];
};
ZRECORD_SIZE(Fat32BootSector, 512);
ZRECORD_OFFSET(Fat32BootSector, fatSectors32, 36);
ZRECORD_OFFSET(Fat32BootSector, extFlags, 40);
ZRECORD_OFFSET(Fat32BootSector, rootCluster, 44);
ZRECORD_OFFSET(Fat32BootSector, fsInfoSector, 48);
ZRECORD_OFFSET(Fat32BootSector, backupBootSector, 50);
ZRECORD_OFFSET(Fat32BootSector, ext, 64);
ZRECORD_OFFSET(Fat32BootSector, bootCode, 90);
ZRECORD_OFFSET(Fat32BootSector, signature, 510);

// FAT32's information sector: a hint of the free clusters, not the truth.
struct ZPACKED FatFsInfo {
  LE32 leadSignature;          // kFatFsInfoLead
  std::uint8_t reserved4[480];
  LE32 structSignature;        // kFatFsInfoStruct
  LE32 freeCount;              // 0xFFFFFFFF: unknown
  LE32 nextFree;
  std::uint8_t reserved496[12];
  LE32 trailSignature;         // kFatFsInfoTrail
};
ZRECORD_SIZE(FatFsInfo, 512);
ZRECORD_OFFSET(FatFsInfo, structSignature, 484);
ZRECORD_OFFSET(FatFsInfo, freeCount, 488);
ZRECORD_OFFSET(FatFsInfo, nextFree, 492);
ZRECORD_OFFSET(FatFsInfo, trailSignature, 508);

// A short-name folder entry.
struct ZPACKED FatDirEntry {
  char name[11];               // name[0]: 0 ends the folder, 0xE5 a deleted entry
  std::uint8_t attributes;     // kFatAttr* bits
  std::uint8_t ntReserved;
  std::uint8_t createTimeTenth;
  LE16 createTime;
  LE16 createDate;
  LE16 accessDate;
  LE16 firstClusterHigh;       // FAT32
  LE16 writeTime;
  LE16 writeDate;
  LE16 firstClusterLow;
  LE32 fileSize;
};
ZRECORD_SIZE(FatDirEntry, 32);
ZRECORD_OFFSET(FatDirEntry, attributes, 11);
ZRECORD_OFFSET(FatDirEntry, firstClusterHigh, 20);
ZRECORD_OFFSET(FatDirEntry, firstClusterLow, 26);
ZRECORD_OFFSET(FatDirEntry, fileSize, 28);

// A long-name folder entry: 13 UTF-16 units of the name, in front of the
// short entry it belongs to.
struct ZPACKED FatLfnEntry {
  std::uint8_t order;          // bit 6: the last (first stored) piece
  LE16 name1[5];
  std::uint8_t attributes;     // kFatAttrLongName
  std::uint8_t type;
  std::uint8_t checksum;       // of the short name
  LE16 name2[6];
  LE16 firstClusterLow;        // 0
  LE16 name3[2];
};
ZRECORD_SIZE(FatLfnEntry, 32);
ZRECORD_OFFSET(FatLfnEntry, attributes, 11);
ZRECORD_OFFSET(FatLfnEntry, checksum, 13);
ZRECORD_OFFSET(FatLfnEntry, name2, 14);
ZRECORD_OFFSET(FatLfnEntry, name3, 28);

inline constexpr std::uint8_t kFatExtBootSignature = 0x29;
inline constexpr std::uint32_t kFatFsInfoLead = 0x41615252;
inline constexpr std::uint32_t kFatFsInfoStruct = 0x61417272;
inline constexpr std::uint32_t kFatFsInfoTrail = 0xAA550000;

// The first cluster a raw 32-byte folder entry names (the high half only
// on FAT32, where it is kept).
inline std::uint32_t FatEntryFirstCluster(const std::uint8_t* entry, bool fat32) {
  std::uint32_t v = zbits::GetLE16(entry + 26);
  if (fat32) v |= std::uint32_t{zbits::GetLE16(entry + 20)} << 16;
  return v;
}

// A new information sector into a 512-byte sector: its signatures, no free
// count known, the cluster to search from. False when it does not fit.
inline bool StoreNewFatFsInfo(std::uint32_t nextFree, std::uint8_t* sector, std::size_t size) {
  FatFsInfo info{};
  info.leadSignature = kFatFsInfoLead;
  info.structSignature = kFatFsInfoStruct;
  info.freeCount = 0xFFFFFFFF;
  info.nextFree = nextFree;
  info.trailSignature = kFatFsInfoTrail;
  return StoreRecord(info, sector, size);
}
inline constexpr std::uint8_t kFatDeletedEntry = 0xE5;
inline constexpr std::uint8_t kFatAttrReadOnly = 0x01;
inline constexpr std::uint8_t kFatAttrHidden = 0x02;
inline constexpr std::uint8_t kFatAttrSystem = 0x04;
inline constexpr std::uint8_t kFatAttrVolumeId = 0x08;
inline constexpr std::uint8_t kFatAttrDirectory = 0x10;
inline constexpr std::uint8_t kFatAttrArchive = 0x20;
inline constexpr std::uint8_t kFatAttrLongName = 0x0F;
// FAT32 entries use their low 28 bits; values from kFat32EndOfChain on end a chain.
inline constexpr std::uint32_t kFat32EntryMask = 0x0FFFFFFF;
inline constexpr std::uint32_t kFat32EndOfChain = 0x0FFFFFF8;
