#pragma once
// The fields of FAT and NTFS boot sectors that a moved volume has fixed at
// its new place: the geometry, the hidden sectors and where the backup copy
// of the boot sector lies.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

struct ZPACKED FatBootSector {
  std::uint8_t jump[3];
  char oemName[8];
  LE16 bytesPerSector;
  std::uint8_t sectorsPerCluster;
  LE16 reservedSectors;
  std::uint8_t fatCount;
  LE16 rootEntries;
  LE16 totalSectors16;
  std::uint8_t media;
  LE16 fatSectors16;           // 0 on FAT32
  LE16 sectorsPerTrack;
  LE16 heads;
  LE32 hiddenSectors;
  LE32 totalSectors32;
  LE32 fatSectors32;           // FAT32 from here on
  LE16 extFlags;
  LE16 version;
  LE32 rootCluster;
  LE16 fsInfoSector;
  LE16 backupBootSector;       // 0xFFFF: none
};
ZRECORD_SIZE(FatBootSector, 52);
ZRECORD_OFFSET(FatBootSector, bytesPerSector, 11);
ZRECORD_OFFSET(FatBootSector, sectorsPerTrack, 24);
ZRECORD_OFFSET(FatBootSector, heads, 26);
ZRECORD_OFFSET(FatBootSector, hiddenSectors, 28);
ZRECORD_OFFSET(FatBootSector, fatSectors32, 36);
ZRECORD_OFFSET(FatBootSector, backupBootSector, 50);

struct ZPACKED NtfsBootSector {
  std::uint8_t jump[3];
  char oemName[8];             // "NTFS    "
  LE16 bytesPerSector;
  std::uint8_t sectorsPerCluster;
  std::uint8_t unused14[7];
  std::uint8_t media;
  LE16 unused22;
  LE16 sectorsPerTrack;
  LE16 heads;
  LE32 hiddenSectors;
  std::uint8_t unused32[8];
  LE64 totalSectors;           // the backup boot sector lies at this offset
};
ZRECORD_SIZE(NtfsBootSector, 48);
ZRECORD_OFFSET(NtfsBootSector, sectorsPerTrack, 24);
ZRECORD_OFFSET(NtfsBootSector, hiddenSectors, 28);
ZRECORD_OFFSET(NtfsBootSector, totalSectors, 40);
