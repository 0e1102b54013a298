#pragma once
// The boot manager's records on track 0 and the requests of its actions.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

namespace bootman {
inline constexpr std::uint32_t kMbrMarker = 0x1F2E593B;
inline constexpr std::uint32_t kHeaderMagic = 0xFEAA7C1D;
inline constexpr std::uint32_t kMenuMagic = 0xEE5517B9;
inline constexpr char kParamsMarker[] = "AlT_sIgN";  // 8 bytes, no terminator on disk

inline constexpr std::uint32_t kSavedMbrSector = 1;
inline constexpr std::uint32_t kCodeSector = 2, kCodeSectors = 40, kCodeBytes = kCodeSectors * 512;
inline constexpr std::uint32_t kHeaderSector = 58, kMenuSector = 60;
// Sectors 0-61 carry the boot manager; a partition or table that starts
// below this would be overwritten.
inline constexpr std::uint32_t kTrackSectors = 62;
// The sectors whose first state an installation keeps, 0-62.
inline constexpr std::uint32_t kUndoSectors = 63;

// Fields of the boot-manager MBR (sector 0).
inline constexpr std::size_t kOptionBytes = 416, kSelfChecksum = 424, kSavedChecksum = 428, kOptionWord = 432,
                             kMarker = 436, kSignature = 440, kTable = 446;
}  // namespace bootman

struct ZPACKED BootManParams {
  LE16 timeout;
  LE16 hotKey;
  std::uint8_t flags;
  char prompt[80];
};
ZRECORD_SIZE(BootManParams, 85);

struct ZPACKED BootManLink {
  LE32 menuIdentity;
  LE32 keySector;
  std::uint8_t primaryBits;
  std::uint8_t keepLogical[3];
  LE32 showLogical;
  LE32 fingerprint;
  char title[12];
};
ZRECORD_SIZE(BootManLink, 32);

struct ZPACKED BootManHeader {
  LE32 magic;
  LE32 created;
  std::uint8_t linkCount;
  std::uint8_t zero1[2];
  LE16 startMode;
  LE16 savedStartMode;
  LE32 startDisk;
  LE32 startSector;
  std::uint8_t zero2[9];
  BootManLink links[31];
};
ZRECORD_SIZE(BootManHeader, 1024);
ZRECORD_OFFSET(BootManHeader, startMode, 11);
ZRECORD_OFFSET(BootManHeader, links, 32);

struct ZPACKED BootManMenuEntry {
  std::uint8_t kind;
  char title[15];
  std::uint8_t slot;
  std::uint8_t option;
  std::uint8_t group;
  std::uint8_t zero;
  LE32 firstSector;
  LE32 sectorOffset;
  std::uint8_t tag[8];
  LE32 secondValue;
  LE32 firstValue;
};
ZRECORD_SIZE(BootManMenuEntry, 44);

struct ZPACKED BootManMenu {
  LE32 magic;
  std::uint8_t entryCount;
  std::uint8_t zero[2];
  BootManMenuEntry entries[23];
  std::uint8_t tail[5];
};
ZRECORD_SIZE(BootManMenu, 1024);
ZRECORD_OFFSET(BootManMenu, entries, 7);

// Request of installBootMan and uninstallBootMan (371 bytes).
struct ZPACKED BootManInstallParams {
  LE32 filePartition;
  char folder[260];
  LE32 ownPartition;
  LE32 disk;
  LE32 useParams;
  BootManParams params;
  LE16 optionBits;
  LE32 recordStart;
  LE32 startSectorOne;
};
ZRECORD_SIZE(BootManInstallParams, 371);
ZRECORD_OFFSET(BootManInstallParams, params, 276);
ZRECORD_OFFSET(BootManInstallParams, optionBits, 361);
ZRECORD_OFFSET(BootManInstallParams, startSectorOne, 367);

// Request of getBooManOptions and setBootManOptions (285 bytes). Option
// words: 1 set, 2 clear, any other value leaves the bit.
struct ZPACKED BootManOptionsData {
  LE32 disk;
  std::uint8_t diskId[156];
  LE32 bit0002, bit0010, bit0004, bit0020, bit0001, bit0040;
  LE32 startMode;
  LE32 bit0400;
  std::uint8_t optionBytes[8];
  BootManParams params;
};
ZRECORD_SIZE(BootManOptionsData, 285);
ZRECORD_OFFSET(BootManOptionsData, bit0002, 160);
ZRECORD_OFFSET(BootManOptionsData, startMode, 184);
ZRECORD_OFFSET(BootManOptionsData, optionBytes, 192);
ZRECORD_OFFSET(BootManOptionsData, params, 200);

// Requests of getBootManConfigs and setBootManConfigs: a disk count, then
// up to 16 disk blocks, each with up to 32 menu entries, each with up to 32
// visibility items. Settings: 0 leave alone, 1 hide, 2 show.
struct ZPACKED BootManVisibility {
  LE32 partition;
  std::uint8_t partitionId[156];
  LE32 setting;
};
ZRECORD_SIZE(BootManVisibility, 164);

struct ZPACKED BootManConfigEntry {
  LE32 partition;
  std::uint8_t partitionId[156];
  char title[15];
  LE32 kind;
  std::uint8_t tag[8];
  LE32 option;
  LE32 group;
  LE32 sectorOffset;
  LE32 firstValue;
  LE32 secondValue;
  LE32 itemCount;
  BootManVisibility items[32];
};
ZRECORD_SIZE(BootManConfigEntry, 5459);
ZRECORD_OFFSET(BootManConfigEntry, kind, 175);
ZRECORD_OFFSET(BootManConfigEntry, itemCount, 207);

struct ZPACKED BootManConfigDisk {
  LE32 disk;
  std::uint8_t diskId[156];
  LE32 entryCount;
  BootManConfigEntry entries[32];
};
ZRECORD_SIZE(BootManConfigDisk, 174852);

namespace bootman {
inline constexpr std::uint32_t kConfigDisks = 16, kConfigEntries = 32, kConfigItems = 32;
inline constexpr std::uint32_t kConfigBytes = 4 + kConfigDisks * sizeof(BootManConfigDisk);  // 2,797,636
inline constexpr std::uint32_t kMenuEntries = 23, kLinks = 31;
}  // namespace bootman
