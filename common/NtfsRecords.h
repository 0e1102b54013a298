#pragma once
// On-disk records of NTFS shared by every layer: boot sector, FILE record and attribute headers,
// the attribute values the driver reads, index headers and entries.
#include "common/Packed.h"

namespace ZYNK {

struct NtfsBootSector {
  std::uint8_t jump[3];
  std::uint8_t oemName[8];
  LE16 bytesPerSector;
  std::uint8_t sectorsPerCluster;
  std::uint8_t unused1[7];
  std::uint8_t mediaDescriptor;
  std::uint8_t unused2[2];
  LE16 sectorsPerTrack;
  LE16 heads;
  LE32 hiddenSectors;
  std::uint8_t unused3[8];
  LE64 totalSectors;
  LE64 mftCluster;
  LE64 mftMirrCluster;
  std::int8_t clustersPerRecord;
  std::uint8_t unused4[3];
  std::int8_t clustersPerIndexBlock;
  std::uint8_t unused5[3];
  LE64 serialNumber;
  LE32 checksum;
  std::uint8_t bootCode[426];
  std::uint8_t signature[2];
};
ZRECORD_SIZE(NtfsBootSector, 512);
ZRECORD_OFFSET(NtfsBootSector, bytesPerSector, 0x0B);
ZRECORD_OFFSET(NtfsBootSector, totalSectors, 0x28);
ZRECORD_OFFSET(NtfsBootSector, mftCluster, 0x30);
ZRECORD_OFFSET(NtfsBootSector, clustersPerRecord, 0x40);
ZRECORD_OFFSET(NtfsBootSector, clustersPerIndexBlock, 0x44);
ZRECORD_OFFSET(NtfsBootSector, serialNumber, 0x48);
ZRECORD_OFFSET(NtfsBootSector, signature, 0x1FE);

struct NtfsFileRecordHeader {
  std::uint8_t signature[4];  // "FILE"
  LE16 usaOffset;
  LE16 usaCount;
  LE64 lsn;
  LE16 sequenceNumber;
  LE16 linkCount;
  LE16 firstAttribute;
  LE16 flags;  // 1 in use, 2 directory
  LE32 bytesInUse;
  LE32 bytesAllocated;
  LE64 baseRecord;
  LE16 nextInstance;
};
ZRECORD_SIZE(NtfsFileRecordHeader, 42);
ZRECORD_OFFSET(NtfsFileRecordHeader, firstAttribute, 20);
ZRECORD_OFFSET(NtfsFileRecordHeader, bytesInUse, 24);
ZRECORD_OFFSET(NtfsFileRecordHeader, baseRecord, 32);

// The 3.1 form of the header: the record stores its own number.
struct NtfsFileRecordHeader31 {
  NtfsFileRecordHeader base;
  LE16 reserved;
  LE32 recordNumber;  // low 32 bits of the record's own number
};
ZRECORD_SIZE(NtfsFileRecordHeader31, 48);
ZRECORD_OFFSET(NtfsFileRecordHeader31, recordNumber, 44);

struct NtfsAttrHeader {
  LE32 type;
  LE32 length;
  std::uint8_t nonResident;
  std::uint8_t nameLength;  // UTF-16 units
  LE16 nameOffset;
  LE16 flags;  // 0x0001 compressed, 0x4000 encrypted, 0x8000 sparse
  LE16 instance;
};
ZRECORD_SIZE(NtfsAttrHeader, 16);

struct NtfsResidentHeader {
  NtfsAttrHeader common;
  LE32 valueLength;
  LE16 valueOffset;
  std::uint8_t residentFlags;  // bit 0 indexed
  std::uint8_t reserved;
};
ZRECORD_SIZE(NtfsResidentHeader, 24);

struct NtfsNonResidentHeader {
  NtfsAttrHeader common;
  LE64 lowestVcn;
  LE64 highestVcn;
  LE16 mappingPairsOffset;
  std::uint8_t compressionUnit;
  std::uint8_t reserved[5];
  LE64 allocatedSize;
  LE64 dataSize;
  LE64 initializedSize;
};
ZRECORD_SIZE(NtfsNonResidentHeader, 64);
ZRECORD_OFFSET(NtfsNonResidentHeader, mappingPairsOffset, 32);
ZRECORD_OFFSET(NtfsNonResidentHeader, allocatedSize, 40);

// A non-resident header of a compressed or sparse attribute's first extent.
struct NtfsCompressedHeader {
  NtfsNonResidentHeader base;
  LE64 compressedSize;
};
ZRECORD_SIZE(NtfsCompressedHeader, 72);

struct NtfsStandardInformation {
  LE64 creationTime;
  LE64 modificationTime;
  LE64 mftChangeTime;
  LE64 accessTime;
  LE32 fileAttributes;
  LE32 maxVersions;
  LE32 versionNumber;
  LE32 classId;
  // NTFS 3.x adds the fields below; older records end here (48 bytes).
  LE32 ownerId;
  LE32 securityId;
  LE64 quotaCharged;
  LE64 usn;
};
ZRECORD_SIZE(NtfsStandardInformation, 72);
ZRECORD_OFFSET(NtfsStandardInformation, securityId, 52);

// $FILE_NAME value, also the key of $I30 index entries (name follows).
struct NtfsFileName {
  LE64 parent;  // file reference: 48-bit record number, 16-bit sequence number
  LE64 creationTime;
  LE64 modificationTime;
  LE64 mftChangeTime;
  LE64 accessTime;
  LE64 allocatedSize;
  LE64 dataSize;
  LE32 fileAttributes;  // 0x10000000: the entry is a directory
  LE32 reparseTag;
  std::uint8_t nameLength;
  std::uint8_t nameSpace;  // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
};
ZRECORD_SIZE(NtfsFileName, 66);
ZRECORD_OFFSET(NtfsFileName, fileAttributes, 56);
ZRECORD_OFFSET(NtfsFileName, nameLength, 64);

struct NtfsAttrListEntry {
  LE32 type;
  LE16 length;
  std::uint8_t nameLength;
  std::uint8_t nameOffset;
  LE64 lowestVcn;
  LE64 record;  // file reference of the record holding the piece
  LE16 instance;
};
ZRECORD_SIZE(NtfsAttrListEntry, 26);

struct NtfsVolumeInformation {
  LE64 reserved;
  std::uint8_t majorVersion;
  std::uint8_t minorVersion;
  LE16 flags;  // bit 0 dirty
};
ZRECORD_SIZE(NtfsVolumeInformation, 12);

// Header of a node's entries, in $INDEX_ROOT and in index blocks.
struct NtfsIndexHeader {
  LE32 entriesOffset;  // from this header
  LE32 indexLength;
  LE32 allocatedSize;
  LE32 flags;  // bit 0: the node has children
};
ZRECORD_SIZE(NtfsIndexHeader, 16);

struct NtfsIndexRoot {
  LE32 attributeType;  // 0x30 for $I30
  LE32 collationRule;
  LE32 blockSize;
  std::uint8_t clustersPerBlock;
  std::uint8_t reserved[3];
  NtfsIndexHeader header;
};
ZRECORD_SIZE(NtfsIndexRoot, 32);

struct NtfsIndexBlockHeader {
  std::uint8_t signature[4];  // "INDX"
  LE16 usaOffset;
  LE16 usaCount;
  LE64 lsn;
  LE64 vcn;
  NtfsIndexHeader header;
};
ZRECORD_SIZE(NtfsIndexBlockHeader, 40);

struct NtfsIndexEntryHeader {
  LE64 fileReference;  // data offset/length and reserved word in view indexes
  LE16 length;
  LE16 keyLength;
  LE16 flags;  // bit 0 has a child block (its VCN in the last 8 bytes), bit 1 last entry
  LE16 reserved;
};
ZRECORD_SIZE(NtfsIndexEntryHeader, 16);

// An entry of a view index ($SII, $SDH, $Q, $O, $R): the data follows the key.
struct NtfsViewEntryHeader {
  LE16 dataOffset;
  LE16 dataLength;
  LE32 reserved;
  LE16 length;
  LE16 keyLength;
  LE16 flags;
  LE16 reserved2;
};
ZRECORD_SIZE(NtfsViewEntryHeader, 16);

// A run kept in free clusters for a job that resumes after a reboot; as many
// whole records per cluster as fit.
struct NtfsStoredRun {
  LE64 length;
  LE64 lcn;
  std::uint8_t sparse;
  std::uint8_t reserved[3];
};
ZRECORD_SIZE(NtfsStoredRun, 20);

// $SII key and $SDS entry header of the security store.
struct NtfsSecurityDescriptorHeader {
  LE32 hash;
  LE32 securityId;
  LE64 offset;
  LE32 length;
};
ZRECORD_SIZE(NtfsSecurityDescriptorHeader, 20);

enum : std::uint32_t {
  NTFS_AT_STANDARD_INFORMATION = 0x10,
  NTFS_AT_ATTRIBUTE_LIST = 0x20,
  NTFS_AT_FILE_NAME = 0x30,
  NTFS_AT_OBJECT_ID = 0x40,
  NTFS_AT_SECURITY_DESCRIPTOR = 0x50,
  NTFS_AT_VOLUME_NAME = 0x60,
  NTFS_AT_VOLUME_INFORMATION = 0x70,
  NTFS_AT_DATA = 0x80,
  NTFS_AT_INDEX_ROOT = 0x90,
  NTFS_AT_INDEX_ALLOCATION = 0xA0,
  NTFS_AT_BITMAP = 0xB0,
  NTFS_AT_REPARSE_POINT = 0xC0,
  NTFS_AT_EA_INFORMATION = 0xD0,
  NTFS_AT_EA = 0xE0,
  NTFS_AT_LOGGED_UTILITY_STREAM = 0x100,
  NTFS_AT_END = 0xFFFFFFFF,
};

enum : std::uint16_t {
  NTFS_ATTR_COMPRESSED = 0x0001,
  NTFS_ATTR_ENCRYPTED = 0x4000,
  NTFS_ATTR_SPARSE = 0x8000,
};

enum : std::uint32_t {
  NTFS_FILE_ATTR_SPARSE = 0x200,
  NTFS_FILE_ATTR_COMPRESSED = 0x800,
  NTFS_FILE_ATTR_ENCRYPTED = 0x4000,
  NTFS_FILE_ATTR_DIRECTORY_INDEX = 0x10000000,
};

inline std::uint64_t NtfsRecordOf(std::uint64_t reference) { return reference & 0x0000FFFFFFFFFFFFULL; }
inline std::uint16_t NtfsSequenceOf(std::uint64_t reference) { return std::uint16_t(reference >> 48); }
inline constexpr std::uint64_t NtfsReference(std::uint32_t record, std::uint16_t sequence) {
  return std::uint64_t(record) | (std::uint64_t(sequence) << 48);
}
// Attributes, their names and values, and index entries start on 8 bytes.
inline constexpr std::uint32_t NtfsAlign8(std::uint32_t v) { return (v + 7) & ~7u; }

}  // namespace ZYNK

// The names of the directory index and of the bad clusters' stream.
inline constexpr std::uint16_t kNtfsI30Name[] = {'$', 'I', '3', '0'};
inline constexpr std::uint16_t kNtfsBadName[] = {'$', 'B', 'a', 'd'};
