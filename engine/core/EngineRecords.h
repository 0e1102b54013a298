#pragma once
// Request records of the engine entry itself.
#include <cstdint>

#include "common/Packed.h"
#include "engine/model/DiskRecords.h"
#include "engine/model/VObject.h"

// The record of the version query (action 284).
struct ZPACKED EngineVersionInfo {
  LE32 recordVersion;  // 8
  LE32 engineVersion;  // 0x90091FC2
  std::uint8_t reserved8[6];
  std::uint8_t flags14;  // bit 5
  std::uint8_t reserved15[2];
  std::uint8_t flags17;  // bits 4 and 5
  std::uint8_t reserved18[853];
  LE32 componentVersions[13];  // entry 4 is the engine's own word
};
ZRECORD_SIZE(EngineVersionInfo, 923);
ZRECORD_OFFSET(EngineVersionInfo, flags14, 14);
ZRECORD_OFFSET(EngineVersionInfo, flags17, 17);
ZRECORD_OFFSET(EngineVersionInfo, componentVersions, 871);

inline constexpr std::uint32_t kEngineVersionWord = 0x90091FC2;


// The 20-byte form of getNTFSsearchItem (534) with length 0.
struct ZPACKED WinInstallQuery {
  LE32 array;  // handle of the caller's buffer of 452-byte records
  LE32 filled;
  LE32 readHives;
  LE32 serverCount;
  LE32 versionBits;
};
ZRECORD_SIZE(WinInstallQuery, 20);

// Sizes of records the dispatcher checks.
inline constexpr std::uint32_t kLayoutSettingsSize = 10749;
inline constexpr std::uint32_t kPartitionRecordSize = 457;
inline constexpr std::uint32_t kPartitionRecordLongSize = 462;
inline constexpr std::uint32_t kPartitionInfoSize = 1312;
inline constexpr std::uint32_t kDiskRecordSize = 373;
