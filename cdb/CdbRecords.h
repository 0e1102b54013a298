#pragma once
// Records that cross the CD/DVD library's C interface, in host byte order.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

// The callbacks a host hands the library (statistics, critical errors, the
// raw copy's progress and messages).
using CDB_STATISTIC_CALLBACK = int32_t (*)(int32_t code, int32_t user);
using CDB_CRITICAL_CALLBACK = void (*)(int32_t status, int32_t user);
using CDB_COPY_PROGRESS_CALLBACK = int32_t (*)(int32_t user, int32_t percent);
using CDB_COPY_MESSAGE_CALLBACK = void (*)(int32_t user, const char* text);

// What a drive can write (CDB_BURNER_INFO::flags); 0 means it only reads.
namespace cdbburner {
inline constexpr uint32_t kCdR = 0x1, kCdRw = 0x2, kDvdR = 0x4, kDvdRw = 0x8, kDvdRam = 0x10, kDvdPlusR = 0x20,
                          kDvdPlusRw = 0x40, kBdR = 0x80, kBdRe = 0x100, kAll = 0x1FF;
}

// Media type codes of the drive's current profile.
namespace cdbmedia {
inline constexpr int32_t kNone = 0, kCdRom = 1, kCdR = 2, kCdRw = 3, kDvdRom = 4, kDvdR = 5, kDvdRam = 6,
                         kDvdRwRestricted = 7, kDvdRwSequential = 8, kDvdPlusRw = 9, kDvdPlusR = 10, kDdCdRom = 11,
                         kDdCdR = 12, kDdCdRw = 13, kBdR = 15, kBdRe = 16;
constexpr bool IsCd(int32_t code) { return code == 1 || code == 2 || code == 3 || code == 11 || code == 12 || code == 13; }
}  // namespace cdbmedia

// ECMA-119 9.1.5 recording date: the date and time record of the ISO 9660
// kinds.
struct CDB_ISO_DATE {
  uint8_t b[7];
};
static_assert(sizeof(CDB_ISO_DATE) == 7);
// ECMA-167 1/7.3 timestamp: the date and time record of the UDF kinds.
struct CDB_UDF_TIMESTAMP {
  uint8_t b[12];
};
static_assert(sizeof(CDB_UDF_TIMESTAMP) == 12);

struct ZPACKED CDB_BURNER_INFO {
  uint32_t flags;
  char vendorId[1024];
  char productId[1024];
};
ZRECORD_SIZE(CDB_BURNER_INFO, 2052);
ZRECORD_OFFSET(CDB_BURNER_INFO, vendorId, 4);
ZRECORD_OFFSET(CDB_BURNER_INFO, productId, 1028);

struct ZPACKED CDB_MEDIA_INFO {
  uint32_t mediaType;
  int32_t recordedBlocks;
  uint32_t unformattedCapacity;
  int32_t capacity;
  uint32_t blockLength;
  uint8_t reserved;
  uint8_t padding[3];
  uint32_t blank;
  uint32_t appendable;
};
ZRECORD_SIZE(CDB_MEDIA_INFO, 32);
ZRECORD_OFFSET(CDB_MEDIA_INFO, recordedBlocks, 4);
ZRECORD_OFFSET(CDB_MEDIA_INFO, unformattedCapacity, 8);
ZRECORD_OFFSET(CDB_MEDIA_INFO, capacity, 12);
ZRECORD_OFFSET(CDB_MEDIA_INFO, blockLength, 16);
ZRECORD_OFFSET(CDB_MEDIA_INFO, reserved, 20);
ZRECORD_OFFSET(CDB_MEDIA_INFO, blank, 24);
ZRECORD_OFFSET(CDB_MEDIA_INFO, appendable, 28);

struct ZPACKED CDB_FILE_INFO {
  int32_t writeModeFlags;
  int32_t blockSize;
  int32_t dataMode;
  int32_t iso9660;
};
ZRECORD_SIZE(CDB_FILE_INFO, 16);

struct ZPACKED CDB_TOC_TRACK {
  int32_t valid;
  uint8_t trackNumber;
  uint8_t sessionNumber;
  int32_t firstLBA;
  uint8_t firstAddress[3];
  int32_t lastLBA;
  uint8_t lastAddress[3];
  int32_t realLastLBA;
  uint8_t realLastAddress[3];
  int32_t adr2;
  int32_t adr3;
  int32_t fourChannel;
  int32_t preEmphasis;
  int32_t dataTrack;
  int32_t audioTrack;
  int32_t copyPermitted;
  uint8_t dataMode;
  uint8_t form;
  int32_t blockSize;
};
ZRECORD_SIZE(CDB_TOC_TRACK, 61);
ZRECORD_OFFSET(CDB_TOC_TRACK, firstLBA, 6);
ZRECORD_OFFSET(CDB_TOC_TRACK, realLastLBA, 20);
ZRECORD_OFFSET(CDB_TOC_TRACK, dataMode, 55);

struct ZPACKED CDB_TOC_INFO {
  int32_t valid;
  int32_t discKind;  // 0 a CD table of contents, 1 built from DVD/BD track information
  uint8_t sessionCount;
  uint8_t trackCount;
  CDB_TOC_TRACK tracks[100];
};
ZRECORD_SIZE(CDB_TOC_INFO, 10 + 100 * 61);
