#pragma once
// ECMA-119 (ISO 9660) volume descriptors and directory records, and the
// El Torito boot catalogue entries, as stored on the medium.
#include <cstdint>

#include "common/Packed.h"

namespace tornak::ondisk {

inline constexpr std::uint32_t kDescriptorSize = 2048;
inline constexpr std::uint32_t kFirstDescriptorSector = 16;

enum : std::uint8_t {
  kVdBootRecord = 0,
  kVdPrimary = 1,
  kVdSupplementary = 2,
  kVdPartition = 3,
  kVdTerminator = 255,
};

// The fixed part of a directory record; the file identifier follows at 33.
struct ZPACKED IsoDirRecord {
  std::uint8_t length;
  std::uint8_t extAttrLength;
  LE32 extent;
  BE32 extentBE;
  LE32 dataLength;
  BE32 dataLengthBE;
  std::uint8_t recorded[7];
  std::uint8_t flags;
  std::uint8_t unitSize;
  std::uint8_t gapSize;
  LE16 volumeSequence;
  BE16 volumeSequenceBE;
  std::uint8_t identifierLength;
};
ZRECORD_SIZE(IsoDirRecord, 33);
ZRECORD_OFFSET(IsoDirRecord, extent, 2);
ZRECORD_OFFSET(IsoDirRecord, dataLength, 10);
ZRECORD_OFFSET(IsoDirRecord, flags, 25);
ZRECORD_OFFSET(IsoDirRecord, volumeSequence, 28);
ZRECORD_OFFSET(IsoDirRecord, identifierLength, 32);

inline constexpr std::uint8_t kDirFlagDirectory = 0x02;
// Smallest record: the fixed part and a one-byte identifier.
inline constexpr std::uint32_t kMinDirRecord = 34;

// Primary, supplementary and enhanced volume descriptors share this head.
struct ZPACKED IsoVolumeDescriptor {
  std::uint8_t type;
  char standardId[5];  // "CD001"
  std::uint8_t version;
  std::uint8_t flags;
  char systemId[32];
  char volumeId[32];
  std::uint8_t unused72[8];
  LE32 volumeSpaceSize;
  BE32 volumeSpaceSizeBE;
  std::uint8_t escapes[32];
  LE16 volumeSetSize;
  BE16 volumeSetSizeBE;
  LE16 volumeSequence;
  BE16 volumeSequenceBE;
  LE16 logicalBlockSize;
  BE16 logicalBlockSizeBE;
  LE32 pathTableSize;
  BE32 pathTableSizeBE;
  LE32 pathTableL;
  LE32 optionalPathTableL;
  BE32 pathTableM;
  BE32 optionalPathTableM;
  std::uint8_t rootRecord[34];
  std::uint8_t rest[kDescriptorSize - 190];
};
ZRECORD_SIZE(IsoVolumeDescriptor, 2048);
ZRECORD_OFFSET(IsoVolumeDescriptor, version, 6);
ZRECORD_OFFSET(IsoVolumeDescriptor, volumeSpaceSize, 80);
ZRECORD_OFFSET(IsoVolumeDescriptor, volumeSequence, 124);
ZRECORD_OFFSET(IsoVolumeDescriptor, logicalBlockSize, 128);
ZRECORD_OFFSET(IsoVolumeDescriptor, optionalPathTableL, 144);
ZRECORD_OFFSET(IsoVolumeDescriptor, optionalPathTableM, 152);
ZRECORD_OFFSET(IsoVolumeDescriptor, rootRecord, 156);

inline constexpr std::uint32_t kRootRecordOffset = 156;

struct ZPACKED IsoBootRecord {
  std::uint8_t type;
  char standardId[5];
  std::uint8_t version;
  char bootSystemId[32];  // the El Torito boot system identifier, zero padded
  char bootId[32];
  LE32 catalogueSector;
  std::uint8_t rest[kDescriptorSize - 75];
};
ZRECORD_SIZE(IsoBootRecord, 2048);
ZRECORD_OFFSET(IsoBootRecord, bootSystemId, 7);
ZRECORD_OFFSET(IsoBootRecord, catalogueSector, 71);
// The boot system identifier the El Torito standard fixes for the boot
// record: upper-case ASCII, zero padded to the 32-byte field.
inline constexpr char kElToritoSystemId[32] = {
    0x45, 0x4C, 0x20, 0x54, 0x4F, 0x52, 0x49, 0x54, 0x4F, 0x20, 0x53, 0x50,
    0x45, 0x43, 0x49, 0x46, 0x49, 0x43, 0x41, 0x54, 0x49, 0x4F, 0x4E,
};

// El Torito validation entry, the first 32 bytes of the catalogue.
struct ZPACKED ElToritoValidation {
  std::uint8_t headerId;  // 1
  std::uint8_t platformId;
  LE16 reserved;
  char idString[24];
  LE16 checksum;
  std::uint8_t key55;
  std::uint8_t keyAA;
};
ZRECORD_SIZE(ElToritoValidation, 32);
ZRECORD_OFFSET(ElToritoValidation, key55, 30);

// El Torito default and section entries.
struct ZPACKED ElToritoEntry {
  std::uint8_t bootIndicator;  // 0x88 bootable, 0 not
  std::uint8_t mediaType;      // 0 no emulation
  LE16 loadSegment;
  std::uint8_t systemType;
  std::uint8_t unused5;
  LE16 sectorCount;  // 512-byte units
  LE32 loadRba;
  std::uint8_t reserved[20];
};
ZRECORD_SIZE(ElToritoEntry, 32);
ZRECORD_OFFSET(ElToritoEntry, systemType, 4);
ZRECORD_OFFSET(ElToritoEntry, sectorCount, 6);
ZRECORD_OFFSET(ElToritoEntry, loadRba, 8);
ZRECORD_OFFSET(ElToritoEntry, reserved, 12);

// The head of the catalogue that a recovery image carries: validation entry,
// default entry and three plain entries.
struct ZPACKED BootCatalogueHead {
  ElToritoValidation validation;
  ElToritoEntry defaultEntry;
  ElToritoEntry extra[3];
};
ZRECORD_SIZE(BootCatalogueHead, 160);
ZRECORD_OFFSET(BootCatalogueHead, defaultEntry, 32);
ZRECORD_OFFSET(BootCatalogueHead, extra, 64);

inline constexpr std::uint8_t kBootIndicatorBootable = 0x88;

}  // namespace tornak::ondisk
