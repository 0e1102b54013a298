#pragma once
// ECMA-119 (ISO 9660) and El Torito records.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

// A 32-bit value recorded in both byte orders (ECMA-119 7.3.3).
struct ZPACKED IsoBoth32 {
  LE32 le;
  BE32 be;
  void Set(uint32_t v) {
    le = v;
    be = v;
  }
};
ZRECORD_SIZE(IsoBoth32, 8);

struct ZPACKED IsoBoth16 {
  LE16 le;
  BE16 be;
  void Set(uint16_t v) {
    le = v;
    be = v;
  }
};
ZRECORD_SIZE(IsoBoth16, 4);

// Fixed part of a directory record (ECMA-119 9.1); the identifier follows.
struct ZPACKED IsoDirectoryRecord {
  uint8_t length;
  uint8_t extAttrLength;
  IsoBoth32 location;
  IsoBoth32 dataLength;
  uint8_t date[7];
  uint8_t flags;
  uint8_t fileUnitSize;
  uint8_t interleaveGap;
  IsoBoth16 volumeSequence;
  uint8_t idLength;
};
ZRECORD_SIZE(IsoDirectoryRecord, 33);
ZRECORD_OFFSET(IsoDirectoryRecord, location, 2);
ZRECORD_OFFSET(IsoDirectoryRecord, dataLength, 10);
ZRECORD_OFFSET(IsoDirectoryRecord, date, 18);
ZRECORD_OFFSET(IsoDirectoryRecord, flags, 25);
ZRECORD_OFFSET(IsoDirectoryRecord, volumeSequence, 28);
ZRECORD_OFFSET(IsoDirectoryRecord, idLength, 32);

inline constexpr uint8_t kIsoFlagHidden = 0x01;
inline constexpr uint8_t kIsoFlagDirectory = 0x02;
inline constexpr uint8_t kIsoFlagMultiExtent = 0x80;

// Primary and supplementary volume descriptors (ECMA-119 8.4, 8.5).
struct ZPACKED IsoVolumeDescriptor {
  uint8_t type;
  char id[5];
  uint8_t version;
  uint8_t flags;
  char systemId[32];
  char volumeId[32];
  uint8_t unused72[8];
  IsoBoth32 volumeSpaceSize;
  uint8_t escapes[32];
  IsoBoth16 volumeSetSize;
  IsoBoth16 volumeSequence;
  IsoBoth16 logicalBlockSize;
  IsoBoth32 pathTableSize;
  LE32 pathTableL;
  LE32 pathTableLOptional;
  BE32 pathTableM;
  BE32 pathTableMOptional;
  uint8_t rootRecord[34];
  char volumeSetId[128];
  char publisherId[128];
  char preparerId[128];
  char applicationId[128];
  char copyrightId[37];
  char abstractId[37];
  char bibliographicId[37];
  char creationDate[17];
  char modificationDate[17];
  char expirationDate[17];
  char effectiveDate[17];
  uint8_t structureVersion;
  uint8_t unused882[1166];
};
ZRECORD_SIZE(IsoVolumeDescriptor, 2048);
ZRECORD_OFFSET(IsoVolumeDescriptor, volumeId, 40);
ZRECORD_OFFSET(IsoVolumeDescriptor, volumeSpaceSize, 80);
ZRECORD_OFFSET(IsoVolumeDescriptor, escapes, 88);
ZRECORD_OFFSET(IsoVolumeDescriptor, pathTableSize, 132);
ZRECORD_OFFSET(IsoVolumeDescriptor, pathTableM, 148);
ZRECORD_OFFSET(IsoVolumeDescriptor, rootRecord, 156);
ZRECORD_OFFSET(IsoVolumeDescriptor, volumeSetId, 190);
ZRECORD_OFFSET(IsoVolumeDescriptor, applicationId, 574);
ZRECORD_OFFSET(IsoVolumeDescriptor, copyrightId, 702);
ZRECORD_OFFSET(IsoVolumeDescriptor, creationDate, 813);
ZRECORD_OFFSET(IsoVolumeDescriptor, expirationDate, 847);
ZRECORD_OFFSET(IsoVolumeDescriptor, structureVersion, 881);

// Fixed part of a path table record (ECMA-119 9.4); byte order per table.
struct ZPACKED IsoPathTableRecordL {
  uint8_t idLength;
  uint8_t extAttrLength;
  LE32 location;
  LE16 parent;
};
ZRECORD_SIZE(IsoPathTableRecordL, 8);
struct ZPACKED IsoPathTableRecordM {
  uint8_t idLength;
  uint8_t extAttrLength;
  BE32 location;
  BE16 parent;
};
ZRECORD_SIZE(IsoPathTableRecordM, 8);

// El Torito boot record volume descriptor.
struct ZPACKED ElToritoBootRecord {
  uint8_t type;
  char id[5];
  uint8_t version;
  char systemId[32];
  uint8_t unused39[32];
  LE32 catalogLba;
  uint8_t unused75[1973];
};
ZRECORD_SIZE(ElToritoBootRecord, 2048);
ZRECORD_OFFSET(ElToritoBootRecord, catalogLba, 71);
// The boot system identifier the El Torito standard fixes for its boot
// record, in upper-case ASCII; the rest of the 32-byte field is zero.
inline constexpr uint8_t kElToritoSystemId[23] = {
    0x45, 0x4C, 0x20, 0x54, 0x4F, 0x52, 0x49, 0x54, 0x4F, 0x20, 0x53, 0x50,
    0x45, 0x43, 0x49, 0x46, 0x49, 0x43, 0x41, 0x54, 0x49, 0x4F, 0x4E,
};

struct ZPACKED ElToritoValidationEntry {
  uint8_t headerId;
  uint8_t platformId;
  LE16 reserved;
  char idString[24];
  LE16 checksum;
  uint8_t key55;
  uint8_t keyAA;
};
ZRECORD_SIZE(ElToritoValidationEntry, 32);
ZRECORD_OFFSET(ElToritoValidationEntry, checksum, 28);

// Initial/default entry and section entries share this layout.
struct ZPACKED ElToritoEntry {
  uint8_t indicator;
  uint8_t mediaType;
  LE16 loadSegment;
  uint8_t systemType;
  uint8_t unused5;
  LE16 sectorCount;
  LE32 loadRba;
  uint8_t unused12[20];
};
ZRECORD_SIZE(ElToritoEntry, 32);
ZRECORD_OFFSET(ElToritoEntry, loadRba, 8);

