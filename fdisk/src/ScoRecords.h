#pragma once
// SCO UNIX division tables inside an MBR partition of type 0x63, and the
// library's 196-byte record of one partition's divisions.
#include <cstdint>

#include "common/Packed.h"
#include "fdisk/src/FDiskRecords.h"

// The drive-parameter record that sector 0 may point at (16-bit offset at byte 2).
struct ZPACKED ScoDriveParams {
  std::uint8_t tag;             // 0x10
  std::uint8_t pad1[3];
  std::uint8_t heads;           // +4
  std::uint8_t pad2[11];
  std::uint8_t sectorsPerTrack; // +16
  std::uint8_t pad3;
};
ZRECORD_SIZE(ScoDriveParams, 18);
ZRECORD_OFFSET(ScoDriveParams, heads, 4);
ZRECORD_OFFSET(ScoDriveParams, sectorsPerTrack, 16);

struct ZPACKED ScoDivisionEntry {
  LE32 start;  // 1,024-byte blocks from the division area
  LE32 size;
};
ZRECORD_SIZE(ScoDivisionEntry, 8);

// Partition sector 42.
struct ZPACKED ScoDivisionTable {
  LE16 magic;  // 0x1234
  ScoDivisionEntry entries[8];
};
ZRECORD_SIZE(ScoDivisionTable, 66);

// Partition sector 44 (optional).
struct ZPACKED ScoTrackTable {
  LE16 magic;  // 0x4321
  LE16 tracks;
};
ZRECORD_SIZE(ScoTrackTable, 4);

struct ZPACKED ScoSlice {
  LE32 start;
  LE32 size;             // 0 = unused
  char fsType[4];        // "AFS", "EAFS", "HTFS", zero-padded; zero when not recognised
  char fsName[6];
  std::uint8_t index;    // 0..6 once the superblock was read
  std::uint8_t zero;
};
ZRECORD_SIZE(ScoSlice, 20);

struct ZPACKED ScoDivisionInfo {
  DriveLayoutEntry entry;
  ScoSlice slices[8];
  LE32 DivisionOffset;   // sectors from the partition start; 0 = not SCO
};
ZRECORD_SIZE(ScoDivisionInfo, 196);
ZRECORD_OFFSET(ScoDivisionInfo, slices, 32);
ZRECORD_OFFSET(ScoDivisionInfo, DivisionOffset, 192);

inline constexpr std::uint16_t kScoDivisionMagic = 0x1234;
inline constexpr std::uint16_t kScoTrackMagic = 0x4321;
inline constexpr std::uint32_t kScoMagicAfs = 0xFD187E20;
inline constexpr std::uint32_t kScoMagicEafs = 0xFD187E21;
inline constexpr std::uint32_t kScoMagicHtfs = 0xA060492A;
inline constexpr std::uint32_t kScoSuperMagicOffset = 1016;
inline constexpr std::uint32_t kScoSuperNameOffset = 950;
