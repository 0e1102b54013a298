/*
 * Lays out the on-disc structures byte for byte, so that a record in memory has the form it takes
 * in a sector. A reader of the volume goes from UdfAnchor to a descriptor sequence, from its
 * logical volume descriptor to the file set, from the file set's root to a UdfFileEntry, and
 * through the UdfFileIdentifier records of a directory to further file entries. Several records
 * are only the fixed head of a longer structure whose variable part follows directly. The size and
 * offset lines pin the layout, so a field can't be added, dropped or moved without breaking the
 * format.
 */
#pragma once
// ECMA-167 / OSTA UDF records written by the UDF and DVD-Video kinds.
#include <cstdint>

#include "common/Packed.h"

struct ZPACKED UdfTag {
  LE16 identifier;
  LE16 version;
  // Sum modulo 256 of the other 15 tag bytes, so it has to be computed last, after crc and
  // location are final.
  uint8_t checksum;
  uint8_t reserved;
  LE16 serial;
  LE16 crc;
  LE16 crcLength;
  // The block the descriptor is recorded in; a copy placed elsewhere, as in the reserve sequence,
  // needs its own location and checksum.
  LE32 location;
};
ZRECORD_SIZE(UdfTag, 16);

struct ZPACKED UdfRegid {
  uint8_t flags;
  char id[23];
  uint8_t suffix[8];
};
ZRECORD_SIZE(UdfRegid, 32);

struct ZPACKED UdfCharspec {
  uint8_t type;
  char info[63];
};
ZRECORD_SIZE(UdfCharspec, 64);

struct ZPACKED UdfExtentAd {
  LE32 length;
  LE32 location;
};
ZRECORD_SIZE(UdfExtentAd, 8);

struct ZPACKED UdfLongAd {
  // The top two bits give the extent type, which leaves 30 bits for the length in bytes.
  LE32 length;
  LE32 block;
  LE16 partition;
  uint8_t implUse[6];
};
ZRECORD_SIZE(UdfLongAd, 16);

struct ZPACKED UdfShortAd {
  LE32 length;
  LE32 position;
};
ZRECORD_SIZE(UdfShortAd, 8);

struct ZPACKED UdfPrimaryVolumeDescriptor {
  UdfTag tag;
  LE32 sequenceNumber;
  LE32 descriptorNumber;
  // First byte is the compression code, last byte the used length: "DISC" stores 8, the four
  // characters, zeros, and 5 in byte 31.
  uint8_t volumeId[32];
  LE16 volumeSequence;
  LE16 maxVolumeSequence;
  LE16 interchangeLevel;
  LE16 maxInterchangeLevel;
  LE32 charsetList;
  LE32 maxCharsetList;
  uint8_t volumeSetId[128];
  UdfCharspec descriptorCharset;
  UdfCharspec explanatoryCharset;
  UdfExtentAd abstract;
  UdfExtentAd copyright;
  UdfRegid application;
  uint8_t recordingTime[12];
  UdfRegid implementation;
  uint8_t implUse[64];
  LE32 predecessor;
  LE16 flags;
  uint8_t reserved[22];
};
ZRECORD_SIZE(UdfPrimaryVolumeDescriptor, 512);
ZRECORD_OFFSET(UdfPrimaryVolumeDescriptor, volumeSetId, 72);
ZRECORD_OFFSET(UdfPrimaryVolumeDescriptor, recordingTime, 376);

struct ZPACKED UdfImplUseVolumeDescriptor {
  UdfTag tag;
  LE32 sequenceNumber;
  UdfRegid implementation;
  UdfCharspec lviCharset;
  uint8_t logicalVolumeId[128];
  uint8_t info1[36];
  uint8_t info2[36];
  uint8_t info3[36];
  UdfRegid lviImplementation;
  uint8_t implUse[128];
};
ZRECORD_SIZE(UdfImplUseVolumeDescriptor, 512);

struct ZPACKED UdfPartitionDescriptor {
  UdfTag tag;
  LE32 sequenceNumber;
  LE16 flags;
  LE16 partitionNumber;
  UdfRegid contents;
  uint8_t contentsUse[128];
  LE32 accessType;
  // Absolute sector that partition-relative block numbers are added to: with a start of 300, block
  // 2 is sector 302.
  LE32 start;
  LE32 length;
  UdfRegid implementation;
  uint8_t implUse[128];
  uint8_t reserved[156];
};
ZRECORD_SIZE(UdfPartitionDescriptor, 512);
ZRECORD_OFFSET(UdfPartitionDescriptor, start, 188);

struct ZPACKED UdfLogicalVolumeDescriptor {
  UdfTag tag;
  LE32 sequenceNumber;
  UdfCharspec descriptorCharset;
  uint8_t logicalVolumeId[128];
  LE32 blockSize;
  UdfRegid domain;
  UdfLongAd fileSetLocation;
  LE32 mapTableLength;
  LE32 partitionMaps;
  UdfRegid implementation;
  uint8_t implUse[128];
  UdfExtentAd integritySequence;
  // From here on is a single 6-byte partition map, which brings the record from 440 to 446 bytes;
  // further maps would follow it.
  uint8_t mapType;
  uint8_t mapLength;
  LE16 mapVolumeSequence;
  LE16 mapPartition;
};
ZRECORD_SIZE(UdfLogicalVolumeDescriptor, 446);
ZRECORD_OFFSET(UdfLogicalVolumeDescriptor, integritySequence, 432);

struct ZPACKED UdfUnallocatedSpaceDescriptor {
  UdfTag tag;
  LE32 sequenceNumber;
  LE32 count;
};
ZRECORD_SIZE(UdfUnallocatedSpaceDescriptor, 24);

struct ZPACKED UdfIntegrityDescriptor {
  UdfTag tag;
  uint8_t recordingTime[12];
  LE32 integrityType;
  UdfExtentAd next;
  LE64 uniqueId;
  uint8_t contentsUse[24];
  LE32 partitions;
  // Counts the bytes from implementation to the end, 46 here. The freeSpace and size tables before
  // them have room for one partition.
  LE32 implUseLength;
  LE32 freeSpace;
  LE32 size;
  UdfRegid implementation;
  LE32 files;
  LE32 directories;
  LE16 minRead;
  LE16 minWrite;
  LE16 maxWrite;
};
ZRECORD_SIZE(UdfIntegrityDescriptor, 134);

struct ZPACKED UdfAnchor {
  UdfTag tag;
  UdfExtentAd main;
  UdfExtentAd reserve;
  uint8_t reserved[480];
};
ZRECORD_SIZE(UdfAnchor, 512);

struct ZPACKED UdfFileSetDescriptor {
  UdfTag tag;
  uint8_t recordingTime[12];
  LE16 interchangeLevel;
  LE16 maxInterchangeLevel;
  LE32 charsetList;
  LE32 maxCharsetList;
  LE32 fileSetNumber;
  LE32 descriptorNumber;
  UdfCharspec lvCharset;
  uint8_t logicalVolumeId[128];
  UdfCharspec fileSetCharset;
  uint8_t fileSetId[32];
  uint8_t copyrightId[32];
  uint8_t abstractId[32];
  UdfLongAd root;
  UdfRegid domain;
  UdfLongAd next;
  UdfLongAd streams;
  uint8_t reserved[32];
};
ZRECORD_SIZE(UdfFileSetDescriptor, 512);
ZRECORD_OFFSET(UdfFileSetDescriptor, root, 400);

// Implementation use and the name follow, then padding to a multiple of 4: a 5-byte identifier
// without implementation use takes 38 + 5 = 43, padded to 44.
struct ZPACKED UdfFileIdentifier {
  UdfTag tag;
  LE16 version;
  uint8_t characteristics;
  uint8_t idLength;
  UdfLongAd icb;
  LE16 implUseLength;
};
ZRECORD_SIZE(UdfFileIdentifier, 38);

struct ZPACKED UdfIcbTag {
  LE32 priorEntries;
  LE16 strategyType;
  uint8_t strategyParameter[2];
  LE16 maxEntries;
  uint8_t reserved;
  uint8_t fileType;
  uint8_t parent[6];
  LE16 flags;
};
ZRECORD_SIZE(UdfIcbTag, 20);

struct ZPACKED UdfFileEntry {
  UdfTag tag;
  UdfIcbTag icb;
  LE32 uid;
  LE32 gid;
  LE32 permissions;
  LE16 linkCount;
  uint8_t recordFormat;
  uint8_t recordDisplay;
  LE32 recordLength;
  LE64 informationLength;
  LE64 blocksRecorded;
  uint8_t accessTime[12];
  uint8_t modificationTime[12];
  uint8_t attributeTime[12];
  LE32 checkpoint;
  UdfLongAd extendedAttributes;
  UdfRegid implementation;
  LE64 uniqueId;
  // Extended attributes follow the 176 bytes first and allocation descriptors after them, so
  // eaLength also locates the descriptors.
  LE32 eaLength;
  LE32 adLength;
};
ZRECORD_SIZE(UdfFileEntry, 176);
ZRECORD_OFFSET(UdfFileEntry, uniqueId, 160);

struct ZPACKED UdfEaHeader {
  UdfTag tag;
  LE32 implAttributes;
  LE32 appAttributes;
};
ZRECORD_SIZE(UdfEaHeader, 24);

struct ZPACKED UdfImplUseAttribute {
  LE32 type;
  uint8_t subtype;
  uint8_t reserved[3];
  // Covers the whole attribute, these 48 bytes plus implUseLength: 4 bytes of data give 52.
  LE32 length;
  LE32 implUseLength;
  UdfRegid id;
};
ZRECORD_SIZE(UdfImplUseAttribute, 48);
