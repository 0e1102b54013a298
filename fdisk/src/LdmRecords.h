#pragma once
// Windows dynamic-disk (LDM) structures as found on disk: the private header,
// the table of contents, the database header and its record slots. All
// integers are big-endian.
#include <cstdint>

#include "common/Packed.h"

// PRIVHEAD: one sector; fields are decoded by table (LdmDatabase.h), only the
// fixed offsets the reader needs are named here.
namespace ldmoff {
inline constexpr std::uint32_t kPrivMagic = 0x000;
inline constexpr std::uint32_t kPrivChecksum = 0x008;
inline constexpr std::uint32_t kPrivVersion = 0x00C;
inline constexpr std::uint32_t kPrivFields = 0x010;
inline constexpr std::uint32_t kPrivTail10 = 0x163;
inline constexpr std::uint32_t kPrivTail11 = 0x167;
inline constexpr std::uint32_t kPrivTail12 = 0x187;
}  // namespace ldmoff

struct ZPACKED LdmTocBitmap {
  char name[8];       // "config" / "log"
  BE16 flags;
  BE64 start;         // sectors from the configuration start
  BE64 size;          // sectors
  BE64 flags2;
};
ZRECORD_SIZE(LdmTocBitmap, 34);

struct ZPACKED LdmTocBlock {
  char magic[8];      // "TOCBLOCK"
  std::uint8_t pad1[4];
  BE64 sequence;      // shown in the dump only
  std::uint8_t pad2[16];
  LdmTocBitmap config;  // database area
  LdmTocBitmap log;
};
ZRECORD_OFFSET(LdmTocBlock, sequence, 0x0C);
ZRECORD_OFFSET(LdmTocBlock, config, 0x24);
ZRECORD_OFFSET(LdmTocBlock, log, 0x46);
static_assert(offsetof(LdmTocBlock, config) + offsetof(LdmTocBitmap, start) == 0x2E);
static_assert(offsetof(LdmTocBlock, config) + offsetof(LdmTocBitmap, size) == 0x36);
static_assert(offsetof(LdmTocBlock, log) + offsetof(LdmTocBitmap, start) == 0x50);
static_assert(offsetof(LdmTocBlock, log) + offsetof(LdmTocBitmap, size) == 0x58);

struct ZPACKED LdmVmdb {
  char magic[4];        // "VMDB"
  BE32 slotCount;
  BE32 slotSize;
  BE32 firstSlotOffset;
  BE16 status;
  BE16 versionMajor;
  BE16 versionMinor;
  char groupName[31];
  char groupId[64];     // GUID text
  BE64 committedSequence;
  BE64 pendingSequence;
  BE32 volumeRecords;
  BE32 componentRecords;
  BE32 partitionRecords;
  BE32 diskRecords;
  std::uint8_t pad[12];
  BE32 pending[4];
  std::uint8_t pad2[12];
  BE64 last;
};
ZRECORD_OFFSET(LdmVmdb, groupName, 0x16);
ZRECORD_OFFSET(LdmVmdb, groupId, 0x35);
ZRECORD_OFFSET(LdmVmdb, committedSequence, 0x75);
ZRECORD_OFFSET(LdmVmdb, volumeRecords, 0x85);
ZRECORD_OFFSET(LdmVmdb, diskRecords, 0x91);
ZRECORD_OFFSET(LdmVmdb, pending, 0xA1);
ZRECORD_OFFSET(LdmVmdb, last, 0xBD);
ZRECORD_SIZE(LdmVmdb, 0xC5);

struct ZPACKED LdmSlotHead {
  char magic[4];        // "VBLK"
  BE32 sequence;
  BE32 group;           // record id
  BE16 index;           // slot within the record
  BE16 count;           // slots of the record
  BE16 status;          // first slot only
  std::uint8_t flags;
  std::uint8_t type;    // high nibble revision, low nibble kind
  BE32 length;          // record data length
};
ZRECORD_SIZE(LdmSlotHead, 24);
ZRECORD_OFFSET(LdmSlotHead, flags, 0x12);
ZRECORD_OFFSET(LdmSlotHead, length, 0x14);
