#pragma once
// Master boot record and extended boot record sectors, as found in sector 0
// and at every link of an extended chain.
#include <cstdint>

#include "common/Packed.h"

// Tables place and size partitions in whole mebibytes.
inline constexpr std::uint64_t kBytesPerMiB = 1048576;

// One 16-byte slot of a table sector. The CHS triples are head;
// (sector & 0x3F) | ((cylinder >> 8) << 6); cylinder & 0xFF.
struct ZPACKED MbrEntry {
  std::uint8_t bootFlag;     // 0x80 active
  std::uint8_t chsFirst[3];
  std::uint8_t type;         // 0 = empty
  std::uint8_t chsLast[3];
  LE32 firstSector;          // relative to the table's base
  LE32 sectors;
};
ZRECORD_SIZE(MbrEntry, 16);
ZRECORD_OFFSET(MbrEntry, type, 4);
ZRECORD_OFFSET(MbrEntry, firstSector, 8);

// A table sector: boot code, disk signature (MBR only), four slots, 0x55AA.
struct ZPACKED MbrSector {
  std::uint8_t bootCode[440];
  LE32 diskSignature;
  LE16 reserved;
  MbrEntry entries[4];
  std::uint8_t magic[2];     // 0x55, 0xAA
};
ZRECORD_SIZE(MbrSector, 512);
ZRECORD_OFFSET(MbrSector, diskSignature, 440);
ZRECORD_OFFSET(MbrSector, entries, 446);
ZRECORD_OFFSET(MbrSector, magic, 510);

inline constexpr std::uint8_t kMbrTypeExtended = 0x05;
inline constexpr std::uint8_t kMbrTypeExtendedLba = 0x0F;
inline constexpr std::uint8_t kMbrTypeEzDrive = 0x55;
inline constexpr std::uint8_t kMbrTypeProtective = 0xEE;
inline constexpr std::uint8_t kMbrTypeEfi = 0xEF;
inline constexpr std::uint8_t kMbrTypeDynamic = 0x42;
inline constexpr std::uint8_t kMbrTypeSco = 0x63;
inline constexpr bool IsMbrLinkType(std::uint8_t t) { return t == kMbrTypeExtended || t == kMbrTypeExtendedLba; }
