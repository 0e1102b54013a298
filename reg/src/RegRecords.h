#pragma once
// On-disk records of a Windows registry hive file. All fields little-endian.
// Offsets of cells are relative to the first bin (file offset 4,096).
#include <cstddef>

#include "common/Packed.h"

// First 512 bytes of the 4,096-byte base block; the rest is never touched.
struct ZPACKED RegBaseBlock {
  LE32 signature;         // "regf"
  LE32 primarySeq;
  LE32 secondarySeq;
  LE64 lastWritten;
  LE32 majorVersion;
  LE32 minorVersion;
  LE32 fileType;
  LE32 fileFormat;
  LE32 rootCell;
  LE32 binsSize;          // sum of all bin sizes
  LE32 clustering;
  unsigned char fileName[64];  // UTF-16
  unsigned char reserved[396];
  LE32 checksum;          // XOR of the 127 words before it
};
ZRECORD_SIZE(RegBaseBlock, 512);
ZRECORD_OFFSET(RegBaseBlock, minorVersion, 24);
ZRECORD_OFFSET(RegBaseBlock, rootCell, 36);
ZRECORD_OFFSET(RegBaseBlock, binsSize, 40);
ZRECORD_OFFSET(RegBaseBlock, fileName, 48);
ZRECORD_OFFSET(RegBaseBlock, checksum, 508);

struct ZPACKED RegBinHeader {
  LE32 signature;   // "hbin"
  LE32 offset;      // cell offset of the bin's first byte
  LE32 size;        // header included
  LE64 reserved;
  LE64 timestamp;
  LE32 spare;       // new bins repeat the size here
};
ZRECORD_SIZE(RegBinHeader, 32);
ZRECORD_OFFSET(RegBinHeader, spare, 28);

// Key cell data ("nk"), followed by the name.
struct ZPACKED RegKeyRecord {
  LE16 signature;
  LE16 flags;
  LE64 lastWritten;
  LE32 spare;
  LE32 parent;
  LE32 subkeyCount;
  LE32 volatileSubkeyCount;
  LE32 subkeyIndex;
  LE32 volatileSubkeyIndex;
  LE32 valueCount;
  LE32 valueList;
  LE32 security;
  LE32 classCell;
  LE32 maxSubkeyName;
  LE32 maxSubkeyClass;
  LE32 maxValueName;
  LE32 maxValueData;
  LE32 spare2;
  LE16 nameLength;   // bytes
  LE16 classLength;  // bytes
};
ZRECORD_SIZE(RegKeyRecord, 76);
ZRECORD_OFFSET(RegKeyRecord, parent, 16);
ZRECORD_OFFSET(RegKeyRecord, subkeyIndex, 28);
ZRECORD_OFFSET(RegKeyRecord, valueCount, 36);
ZRECORD_OFFSET(RegKeyRecord, security, 44);
ZRECORD_OFFSET(RegKeyRecord, maxSubkeyName, 52);
ZRECORD_OFFSET(RegKeyRecord, maxValueData, 64);
ZRECORD_OFFSET(RegKeyRecord, nameLength, 72);

// Value cell data ("vk"), followed by the name.
struct ZPACKED RegValueRecord {
  LE16 signature;
  LE16 nameLength;  // bytes; 0 for the default value
  LE32 dataLength;  // bit 31: data lies in `data` itself
  LE32 data;        // data cell offset or up to 4 data bytes
  LE32 type;
  LE16 flags;       // bit 0: name in 8-bit form
  LE16 spare;
};
ZRECORD_SIZE(RegValueRecord, 20);
ZRECORD_OFFSET(RegValueRecord, dataLength, 4);
ZRECORD_OFFSET(RegValueRecord, type, 12);
ZRECORD_OFFSET(RegValueRecord, flags, 16);

// Start of every subkey index cell (li, lf, lh, ri).
struct ZPACKED RegIndexHeader {
  LE16 signature;
  LE16 count;
};
ZRECORD_SIZE(RegIndexHeader, 4);

// Security cell data ("sk"), followed by the descriptor.
struct ZPACKED RegSecurityRecord {
  LE16 signature;
  LE16 reserved;
  LE32 next;
  LE32 prev;
  LE32 refCount;
  LE32 descriptorSize;
};
ZRECORD_SIZE(RegSecurityRecord, 20);
ZRECORD_OFFSET(RegSecurityRecord, refCount, 12);

// Big-data cell ("db").
struct ZPACKED RegBigDataRecord {
  LE16 signature;
  LE16 segmentCount;
  LE32 segmentList;
};
ZRECORD_SIZE(RegBigDataRecord, 8);

namespace regfmt {
inline constexpr std::uint32_t kBaseBlockSize = 4096;
inline constexpr std::uint32_t kBinHeaderSize = 32;
inline constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;
inline constexpr std::uint32_t kResidentBit = 0x80000000u;
// Largest data held in one cell; longer data is big data from minor version 5.
inline constexpr std::uint32_t kBigDataThreshold = 16344;
// Data bytes of every big-data segment cell, the last one included: readers
// take a segment's share of the value from its cell's size.
inline constexpr std::uint32_t kBigDataSegmentCell = 16348;
inline constexpr std::uint32_t kSigRegf = 0x66676572;  // "regf"
inline constexpr std::uint32_t kSigHbin = 0x6E696268;  // "hbin"
inline constexpr std::uint16_t kSigNk = 0x6B6E;
inline constexpr std::uint16_t kSigVk = 0x6B76;
inline constexpr std::uint16_t kSigSk = 0x6B73;
inline constexpr std::uint16_t kSigLi = 0x696C;
inline constexpr std::uint16_t kSigLf = 0x666C;
inline constexpr std::uint16_t kSigLh = 0x686C;
inline constexpr std::uint16_t kSigRi = 0x6972;
inline constexpr std::uint16_t kSigDb = 0x6264;
// Key flags.
inline constexpr std::uint16_t kKeyLink = 0x0002;
inline constexpr std::uint16_t kKeyRoot = 0x0004;
inline constexpr std::uint16_t kKeyNoDelete = 0x0008;
inline constexpr std::uint16_t kKeyCompName = 0x0020;
inline constexpr std::uint16_t kKeyPredef = 0x0040;
inline constexpr std::uint16_t kValueCompName = 0x0001;
}  // namespace regfmt
