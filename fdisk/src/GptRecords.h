#pragma once
// GUID partition table header and entry (UEFI, chapter 5).
#include <cstdint>

#include "common/Packed.h"

// A GUID in the GPT byte order: first field 4 bytes little-endian, then two
// 2-byte little-endian fields, then 8 bytes as they stand.
struct ZPACKED Guid {
  std::uint8_t bytes[16];
};
ZRECORD_SIZE(Guid, 16);

// The header at LBA 1 and at the disk's last LBA; the rest of its sector is 0.
struct ZPACKED GptHeader {
  std::uint8_t signature[8];  // "EFI PART"
  LE32 revision;              // 0x00010000
  LE32 headerSize;            // 92
  LE32 headerCrc;             // over headerSize bytes with this field as 0
  LE32 reserved;
  LE64 myLba;
  LE64 alternateLba;
  LE64 firstUsableLba;
  LE64 lastUsableLba;
  Guid diskGuid;
  LE64 entriesLba;
  LE32 entryCount;
  LE32 entrySize;
  LE32 entriesCrc;            // over entryCount * entrySize bytes
};
ZRECORD_SIZE(GptHeader, 92);
ZRECORD_OFFSET(GptHeader, headerCrc, 16);
ZRECORD_OFFSET(GptHeader, myLba, 24);
ZRECORD_OFFSET(GptHeader, diskGuid, 56);
ZRECORD_OFFSET(GptHeader, entriesLba, 72);
ZRECORD_OFFSET(GptHeader, entryCount, 80);
ZRECORD_OFFSET(GptHeader, entriesCrc, 88);

// One entry of the array; all-zero type = unused.
struct ZPACKED GptEntry {
  Guid typeGuid;
  Guid partitionGuid;
  LE64 startingLba;
  LE64 endingLba;  // inclusive
  LE64 attributes;
  LE16 name[36];   // UTF-16
};
ZRECORD_SIZE(GptEntry, 128);
ZRECORD_OFFSET(GptEntry, startingLba, 32);
ZRECORD_OFFSET(GptEntry, attributes, 48);
ZRECORD_OFFSET(GptEntry, name, 56);

inline constexpr std::uint32_t kGptRevision = 0x00010000;
inline constexpr std::uint32_t kGptHeaderSize = 92;
inline constexpr std::uint32_t kGptEntrySize = 128;
inline constexpr std::uint32_t kGptEntryCount = 128;
inline constexpr std::uint64_t kGptReadOnlyAttribute = 1ull << 60;
