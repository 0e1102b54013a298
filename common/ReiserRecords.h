#pragma once
// ReiserFS 3.5/3.6 on-disk records (little-endian): the super block, the
// journal header, tree nodes (block head, keys, item heads, child
// pointers), stat data and directory entry heads.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

// The journal parameters, kept in the journal header and copied into the
// super block.
struct ZPACKED ReiserJournalParams {
  LE32 firstBlock;
  LE32 device;
  LE32 size;                   // journal blocks, without the header
  LE32 transMax;
  LE32 magic;
  LE32 maxBatch;
  LE32 maxCommitAge;
  LE32 maxTransAge;
};
ZRECORD_SIZE(ReiserJournalParams, 32);

// The 3.5 super block; the 3.6 one continues it (ReiserSuperV2).
struct ZPACKED ReiserSuperV1 {
  LE32 blockCount;
  LE32 freeBlocks;
  LE32 rootBlock;
  ReiserJournalParams journal;
  LE16 blockSize;
  LE16 oidMaxSize;             // object-id map entries the block can hold
  LE16 oidCurSize;             // entries in use
  LE16 umountState;            // 1 cleanly unmounted, 2 not
  char magic[10];              // "ReIsErFs", "ReIsEr2Fs" or "ReIsEr3Fs"
  LE16 fsState;                // 0 consistent, 1 being changed
  LE32 hashCode;               // 1 tea, 2 rupasov, 3 r5
  LE16 treeHeight;
  LE16 bitmapCount;
  LE16 version;                // 0 3.5, 2 3.6
  LE16 reservedForJournal;     // journal blocks of a non-standard journal
};
ZRECORD_SIZE(ReiserSuperV1, 76);
ZRECORD_OFFSET(ReiserSuperV1, journal, 12);
ZRECORD_OFFSET(ReiserSuperV1, blockSize, 44);
ZRECORD_OFFSET(ReiserSuperV1, umountState, 50);
ZRECORD_OFFSET(ReiserSuperV1, magic, 52);
ZRECORD_OFFSET(ReiserSuperV1, fsState, 62);
ZRECORD_OFFSET(ReiserSuperV1, hashCode, 64);
ZRECORD_OFFSET(ReiserSuperV1, treeHeight, 68);
ZRECORD_OFFSET(ReiserSuperV1, bitmapCount, 70);
ZRECORD_OFFSET(ReiserSuperV1, version, 72);
ZRECORD_OFFSET(ReiserSuperV1, reservedForJournal, 74);

struct ZPACKED ReiserSuperV2 {
  ReiserSuperV1 v1;
  LE32 inodeGeneration;
  LE32 flags;
  std::uint8_t uuid[16];
  char label[16];
  LE16 mountCount;
  LE16 maxMountCount;
  LE32 lastCheck;
  LE32 checkInterval;
  std::uint8_t unused[76];
};
ZRECORD_SIZE(ReiserSuperV2, 204);
ZRECORD_OFFSET(ReiserSuperV2, uuid, 84);
ZRECORD_OFFSET(ReiserSuperV2, label, 100);

// The block after the journal's last block.
struct ZPACKED ReiserJournalHeader {
  LE32 lastFlushTransId;
  LE32 firstUnflushedOffset;
  LE32 mountId;
  ReiserJournalParams params;
};
ZRECORD_SIZE(ReiserJournalHeader, 44);
ZRECORD_OFFSET(ReiserJournalHeader, params, 12);

// A key as stored. The 3.5 form keeps a 32-bit offset and a "uniqueness"
// that names the type; the 3.6 form a 60-bit offset with the type in the top
// four bits of offsetType.
struct ZPACKED ReiserKey {
  LE32 dirId;
  LE32 objectId;
  LE64 offsetType;
};
ZRECORD_SIZE(ReiserKey, 16);

// The head of every tree node.
struct ZPACKED ReiserBlockHead {
  LE16 level;                  // 1 leaf, 2-5 internal
  LE16 itemCount;
  LE16 freeSpace;
  LE16 reserved;
  ReiserKey rightKey;
};
ZRECORD_SIZE(ReiserBlockHead, 24);

struct ZPACKED ReiserItemHead {
  ReiserKey key;
  LE16 entryCount;             // directory items: entries; 3.5 indirect items: free space
  LE16 length;
  LE16 location;               // where the body starts in the node
  LE16 version;                // 0 3.5 key, 1 3.6 key
};
ZRECORD_SIZE(ReiserItemHead, 24);
ZRECORD_OFFSET(ReiserItemHead, entryCount, 16);
ZRECORD_OFFSET(ReiserItemHead, location, 20);

// A child pointer of an internal node (after its keys).
struct ZPACKED ReiserDiskChild {
  LE32 block;
  LE16 size;                   // bytes used in the child
  LE16 reserved;
};
ZRECORD_SIZE(ReiserDiskChild, 8);

struct ZPACKED ReiserStatV1 {
  LE16 mode;
  LE16 links;
  LE16 uid;
  LE16 gid;
  LE32 size;
  LE32 atime;
  LE32 mtime;
  LE32 ctime;
  LE32 blocks;                 // 512-byte sectors (device number for devices)
  LE32 firstDirectByte;        // 0xFFFFFFFF: no tail
};
ZRECORD_SIZE(ReiserStatV1, 32);

struct ZPACKED ReiserStatV2 {
  LE16 mode;
  LE16 attrs;
  LE32 links;
  LE64 size;
  LE32 uid;
  LE32 gid;
  LE32 atime;
  LE32 mtime;
  LE32 ctime;
  LE32 blocks;
  LE32 generation;
};
ZRECORD_SIZE(ReiserStatV2, 44);

struct ZPACKED ReiserDirEntryHead {
  LE32 offset;                 // name hash and generation
  LE32 dirId;                  // key of the object named
  LE32 objectId;
  LE16 location;               // of the name inside the item
  LE16 state;                  // bit 2: visible
};
ZRECORD_SIZE(ReiserDirEntryHead, 16);

namespace reiserfs {
inline constexpr std::uint32_t kSuperOffset = 65536;      // the super block's byte in the volume
inline constexpr std::uint32_t kOldSuperOffset = 8192;
inline constexpr std::uint16_t kLeafLevel = 1;
inline constexpr std::uint16_t kMaxLevel = 5;
// Item types as the 3.6 key codes them.
inline constexpr std::uint32_t kTypeStat = 0;
inline constexpr std::uint32_t kTypeIndirect = 1;
inline constexpr std::uint32_t kTypeDirect = 2;
inline constexpr std::uint32_t kTypeDirEntry = 3;
// The 3.5 key's uniqueness of each type.
inline constexpr std::uint32_t kUniqStat = 0;
inline constexpr std::uint32_t kUniqIndirect = 0xFFFFFFFE;
inline constexpr std::uint32_t kUniqDirect = 0xFFFFFFFF;
inline constexpr std::uint32_t kUniqDirEntry = 500;
inline constexpr std::uint16_t kEntryVisible = 4;
inline constexpr std::uint32_t kDotOffset = 1;
inline constexpr std::uint32_t kDotDotOffset = 2;
}  // namespace reiserfs
