#pragma once
// On-disk records of ext2 and ext3: the superblock (1,024 bytes into the
// volume), the block group descriptor, the inode and the folder entry.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "common/Packed.h"

struct ZPACKED Ext2SuperBlock {
  LE32 inodesCount;
  LE32 blocksCount;
  LE32 reservedBlocksCount;
  LE32 freeBlocksCount;
  LE32 freeInodesCount;
  LE32 firstDataBlock;         // 1 with 1 KiB blocks, else 0
  LE32 logBlockSize;           // block size = 1024 << logBlockSize
  LE32 logFragSize;
  LE32 blocksPerGroup;
  LE32 fragsPerGroup;
  LE32 inodesPerGroup;
  LE32 mountTime;
  LE32 writeTime;
  LE16 mountCount;
  LES16 maxMountCount;
  LE16 magic;                  // kExt2Magic
  LE16 state;                  // 1 clean, 2 errors
  LE16 errors;
  LE16 minorRevLevel;
  LE32 lastCheck;
  LE32 checkInterval;
  LE32 creatorOs;
  LE32 revLevel;               // 0: fixed 128-byte inodes, first inode 11
  LE16 defResUid;
  LE16 defResGid;
  LE32 firstInode;
  LE16 inodeSize;
  LE16 blockGroupNr;
  LE32 featureCompat;          // kExt2Compat*
  LE32 featureIncompat;        // kExt2Incompat*
  LE32 featureRoCompat;        // kExt2RoCompat*
  std::uint8_t uuid[16];
  char volumeName[16];
  char lastMounted[64];
  LE32 algorithmUsageBitmap;
  std::uint8_t preallocBlocks;
  std::uint8_t preallocDirBlocks;
  LE16 reservedGdtBlocks;
  std::uint8_t journalUuid[16];
  LE32 journalInode;
  LE32 journalDev;
  LE32 lastOrphan;
  LE32 hashSeed[4];
  std::uint8_t defHashVersion;
  std::uint8_t journalBackupType;
  LE16 descSize;               // with kExt2Incompat64Bit
  LE32 defaultMountOpts;
  LE32 firstMetaBg;
  LE32 mkfsTime;
  LE32 journalBlocks[17];
  LE32 blocksCountHi;
  LE32 reservedBlocksCountHi;
  LE32 freeBlocksCountHi;
  LE16 minExtraIsize;
  LE16 wantExtraIsize;
  LE32 flags;
  std::uint8_t reserved356[664];
  LE32 checksum;               // with kExt2RoCompatMetadataCsum
};
ZRECORD_SIZE(Ext2SuperBlock, 1024);
ZRECORD_OFFSET(Ext2SuperBlock, blocksCount, 4);
ZRECORD_OFFSET(Ext2SuperBlock, freeBlocksCount, 12);
ZRECORD_OFFSET(Ext2SuperBlock, firstDataBlock, 20);
ZRECORD_OFFSET(Ext2SuperBlock, logBlockSize, 24);
ZRECORD_OFFSET(Ext2SuperBlock, blocksPerGroup, 32);
ZRECORD_OFFSET(Ext2SuperBlock, inodesPerGroup, 40);
ZRECORD_OFFSET(Ext2SuperBlock, magic, 56);
ZRECORD_OFFSET(Ext2SuperBlock, state, 58);
ZRECORD_OFFSET(Ext2SuperBlock, revLevel, 76);
ZRECORD_OFFSET(Ext2SuperBlock, firstInode, 84);
ZRECORD_OFFSET(Ext2SuperBlock, inodeSize, 88);
ZRECORD_OFFSET(Ext2SuperBlock, featureCompat, 92);
ZRECORD_OFFSET(Ext2SuperBlock, featureIncompat, 96);
ZRECORD_OFFSET(Ext2SuperBlock, featureRoCompat, 100);
ZRECORD_OFFSET(Ext2SuperBlock, uuid, 104);
ZRECORD_OFFSET(Ext2SuperBlock, volumeName, 120);
ZRECORD_OFFSET(Ext2SuperBlock, reservedGdtBlocks, 206);
ZRECORD_OFFSET(Ext2SuperBlock, journalInode, 224);
ZRECORD_OFFSET(Ext2SuperBlock, descSize, 254);
ZRECORD_OFFSET(Ext2SuperBlock, journalBlocks, 268);
ZRECORD_OFFSET(Ext2SuperBlock, blocksCountHi, 336);
ZRECORD_OFFSET(Ext2SuperBlock, flags, 352);
ZRECORD_OFFSET(Ext2SuperBlock, checksum, 1020);

// The superblock lies this many bytes into the volume, whatever the block size.
inline constexpr std::size_t kExt2SuperBlockOffset = 1024;

// One block group's descriptor (the 32-byte form).
struct ZPACKED Ext2GroupDesc {
  LE32 blockBitmap;
  LE32 inodeBitmap;
  LE32 inodeTable;
  LE16 freeBlocksCount;
  LE16 freeInodesCount;
  LE16 usedDirsCount;
  LE16 flags;                  // kExt2BgBlockUninit and others
  LE32 excludeBitmap;
  LE16 blockBitmapCsum;
  LE16 inodeBitmapCsum;
  LE16 itableUnused;
  LE16 checksum;
};
ZRECORD_SIZE(Ext2GroupDesc, 32);
ZRECORD_OFFSET(Ext2GroupDesc, inodeTable, 8);
ZRECORD_OFFSET(Ext2GroupDesc, freeBlocksCount, 12);
ZRECORD_OFFSET(Ext2GroupDesc, flags, 18);
ZRECORD_OFFSET(Ext2GroupDesc, checksum, 30);

// The first 128 bytes of an inode (all of it in revision 0).
struct ZPACKED Ext2Inode {
  LE16 mode;
  LE16 uid;
  LE32 size;
  LE32 accessTime;
  LE32 changeTime;
  LE32 modifyTime;
  LE32 deleteTime;
  LE16 gid;
  LE16 linksCount;
  LE32 blocks;                 // in 512-byte units
  LE32 flags;
  LE32 osd1;
  LE32 block[15];              // 12 direct, single, double and triple indirect
  LE32 generation;
  LE32 fileAcl;
  LE32 sizeHigh;               // regular files: bits 32-63 of the size
  LE32 fragmentAddress;
  std::uint8_t osd2[12];
};
ZRECORD_SIZE(Ext2Inode, 128);
ZRECORD_OFFSET(Ext2Inode, size, 4);
ZRECORD_OFFSET(Ext2Inode, linksCount, 26);
ZRECORD_OFFSET(Ext2Inode, blocks, 28);
ZRECORD_OFFSET(Ext2Inode, block, 40);
ZRECORD_OFFSET(Ext2Inode, sizeHigh, 108);

// The fixed head of a folder entry; the name follows it.
struct ZPACKED Ext2DirEntry {
  LE32 inode;                  // 0: unused entry
  LE16 recordLength;
  std::uint8_t nameLength;
  std::uint8_t fileType;       // with kExt2IncompatFiletype
};
ZRECORD_SIZE(Ext2DirEntry, 8);

inline constexpr std::uint16_t kExt2Magic = 0xEF53;
inline constexpr std::uint32_t kExt2RootInode = 2;
inline constexpr std::uint32_t kExt2CompatHasJournal = 0x0004;
inline constexpr std::uint32_t kExt2CompatResizeInode = 0x0010;
inline constexpr std::uint32_t kExt2CompatDirIndex = 0x0020;
inline constexpr std::uint32_t kExt2IncompatFiletype = 0x0002;
inline constexpr std::uint32_t kExt2IncompatRecover = 0x0004;
inline constexpr std::uint32_t kExt2IncompatJournalDev = 0x0008;
inline constexpr std::uint32_t kExt2IncompatMetaBg = 0x0010;
inline constexpr std::uint32_t kExt2IncompatExtents = 0x0040;
inline constexpr std::uint32_t kExt2Incompat64Bit = 0x0080;
inline constexpr std::uint32_t kExt2IncompatFlexBg = 0x0200;
inline constexpr std::uint32_t kExt2RoCompatSparseSuper = 0x0001;
inline constexpr std::uint32_t kExt2RoCompatLargeFile = 0x0002;
inline constexpr std::uint32_t kExt2RoCompatHugeFile = 0x0008;
inline constexpr std::uint32_t kExt2RoCompatGdtCsum = 0x0010;
inline constexpr std::uint32_t kExt2RoCompatMetadataCsum = 0x0400;
inline constexpr std::uint16_t kExt2BgInodeUninit = 0x0001;
inline constexpr std::uint16_t kExt2BgBlockUninit = 0x0002;

// Whether block group g holds a copy of the superblock and descriptors:
// every group, or with sparse superblocks groups 0, 1 and the powers of
// 3, 5 and 7.
inline bool Ext2GroupHasSuper(std::uint32_t featureRoCompat, std::uint32_t g) {
  if (!(featureRoCompat & kExt2RoCompatSparseSuper) || g <= 1) return true;
  for (std::uint32_t base : {3u, 5u, 7u}) {
    std::uint64_t p = base;
    while (p < g) p *= base;
    if (p == g) return true;
  }
  return false;
}

// The ext3 journal's own superblock, the first block of the journal inode
// (big-endian, as the journal is written).
struct ZPACKED Ext3JournalSuper {
  BE32 magic;                  // kExt3JournalMagic
  BE32 blockType;              // kExt3JournalSuperV2
  BE32 headerSequence;
  BE32 blockSize;              // the volume's block size
  BE32 maxLength;              // journal blocks
  BE32 first;                  // first block of the log
  BE32 sequence;               // first transaction expected
  BE32 start;                  // block of the first transaction; 0: the journal is empty
  BE32 errNo;
  BE32 featureCompat;
  BE32 featureIncompat;
  BE32 featureRoCompat;
  std::uint8_t uuid[16];       // the volume's UUID for a journal inside it
  BE32 users;                  // file systems sharing the journal
  BE32 dynSuper;
  BE32 maxTransaction;
  BE32 maxTransactionData;
  std::uint8_t reserved80[176];
  std::uint8_t userIds[768];   // 16 bytes per user of an external journal
};
ZRECORD_SIZE(Ext3JournalSuper, 1024);
ZRECORD_OFFSET(Ext3JournalSuper, start, 28);
ZRECORD_OFFSET(Ext3JournalSuper, uuid, 48);
ZRECORD_OFFSET(Ext3JournalSuper, users, 64);
ZRECORD_OFFSET(Ext3JournalSuper, userIds, 256);

inline constexpr std::uint32_t kExt3JournalMagic = 0xC03B3998;
inline constexpr std::uint32_t kExt3JournalSuperV1 = 3;
inline constexpr std::uint32_t kExt3JournalSuperV2 = 4;
inline constexpr std::uint32_t kExt3JournalInode = 8;
// The superblock keeps a copy of the journal inode's block list.
inline constexpr std::uint8_t kExt3JournalBackupBlocks = 1;
