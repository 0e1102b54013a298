#pragma once
// On-disk records of HPFS: the super block (sector 16), the spare block
// (sector 17), the code-page directory and data sectors, and the heads of
// the directory node (dnode), its entries and the file node (fnode).
// Volumes are cut into bands of 16,384 sectors, each with a 2 KiB bitmap
// (bit set: sector free).
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

inline constexpr std::uint32_t kHpfsSuperMagic = 0xF995E849;
inline constexpr std::uint32_t kHpfsSuperMagic1 = 0xFA53E9C5;
inline constexpr std::uint32_t kHpfsSpareMagic = 0xF9911849;
inline constexpr std::uint32_t kHpfsSpareMagic1 = 0xFA5229C5;
inline constexpr std::uint32_t kHpfsDnodeMagic = 0x77E40AAE;
inline constexpr std::uint32_t kHpfsFnodeMagic = 0xF7E40AAE;
inline constexpr std::uint32_t kHpfsCodePageDirMagic = 0x494521F7;
inline constexpr std::uint32_t kHpfsCodePageDataMagic = 0x894521F7;
inline constexpr std::uint32_t kHpfsSuperSector = 16;
inline constexpr std::uint32_t kHpfsSpareSector = 17;
inline constexpr std::uint32_t kHpfsBandSectors = 16384;
inline constexpr std::uint32_t kHpfsBitmapSectors = 4;

struct ZPACKED HpfsSuperBlock {
  LE32 magic;
  LE32 magic1;
  std::uint8_t version;
  std::uint8_t functionalVersion;  // 2 up to 4 GiB, 3 above
  std::uint8_t zero10[2];
  LE32 rootFnode;
  LE32 totalSectors;
  LE32 badSectorCount;
  LE32 bitmapList;                 // the band-bitmap pointer list
  LE32 zero28;
  LE32 badBlockList;
  LE32 zero36;
  LE32 lastCheck;
  LE32 lastOptimize;
  LE32 dirBandSectors;
  LE32 dirBandStart;
  LE32 dirBandEnd;
  LE32 dirBandBitmap;
  char volumeName[32];
  LE32 userIdTable;
  std::uint8_t zero100[412];
};
ZRECORD_SIZE(HpfsSuperBlock, 512);
ZRECORD_OFFSET(HpfsSuperBlock, version, 8);
ZRECORD_OFFSET(HpfsSuperBlock, rootFnode, 12);
ZRECORD_OFFSET(HpfsSuperBlock, totalSectors, 16);
ZRECORD_OFFSET(HpfsSuperBlock, badSectorCount, 20);
ZRECORD_OFFSET(HpfsSuperBlock, bitmapList, 24);
ZRECORD_OFFSET(HpfsSuperBlock, badBlockList, 32);
ZRECORD_OFFSET(HpfsSuperBlock, dirBandSectors, 48);
ZRECORD_OFFSET(HpfsSuperBlock, dirBandStart, 52);
ZRECORD_OFFSET(HpfsSuperBlock, dirBandEnd, 56);
ZRECORD_OFFSET(HpfsSuperBlock, dirBandBitmap, 60);
ZRECORD_OFFSET(HpfsSuperBlock, userIdTable, 96);

struct ZPACKED HpfsSpareBlock {
  LE32 magic;
  LE32 magic1;
  LE32 flags;
  LE32 hotfixMap;
  LE32 sparesUsed;
  LE32 spares;
  LE32 freeSpareDnodes;
  LE32 spareDnodeCount;
  LE32 codePageDir;
  LE32 codePages;
  LE32 superChecksum;
  LE32 spareChecksum;
  std::uint8_t zero48[60];
  LE32 spareDnodes[101];
};
ZRECORD_SIZE(HpfsSpareBlock, 512);
ZRECORD_OFFSET(HpfsSpareBlock, hotfixMap, 12);
ZRECORD_OFFSET(HpfsSpareBlock, sparesUsed, 16);
ZRECORD_OFFSET(HpfsSpareBlock, codePageDir, 32);
ZRECORD_OFFSET(HpfsSpareBlock, superChecksum, 40);
ZRECORD_OFFSET(HpfsSpareBlock, spareChecksum, 44);
ZRECORD_OFFSET(HpfsSpareBlock, spareDnodes, 108);

// The head of a directory node (4 sectors); its entries start at 20.
struct ZPACKED HpfsDnodeHead {
  LE32 magic;
  LE32 firstFree;                  // offset of the first free byte
  LE32 rootDnode;                  // 1: the top node of its folder
  LE32 up;                         // the folder's fnode for a top node
  LE32 self;
};
ZRECORD_SIZE(HpfsDnodeHead, 20);

// A folder entry; the name follows it (entries are 4-byte aligned).
struct ZPACKED HpfsDirEntry {
  LE16 length;
  std::uint8_t flags;              // bit 0 first ("." entry), bit 3 last (end entry)
  std::uint8_t attributes;         // 0x10 folder
  LE32 fnode;
  LE32 writeDate;                  // seconds since 1970
  LE32 fileSize;
  LE32 readDate;
  LE32 creationDate;
  LE32 eaSize;
  std::uint8_t aclCount;
  std::uint8_t codePageIndex;
  std::uint8_t nameLength;
};
ZRECORD_SIZE(HpfsDirEntry, 31);
ZRECORD_OFFSET(HpfsDirEntry, fnode, 4);
ZRECORD_OFFSET(HpfsDirEntry, fileSize, 12);
ZRECORD_OFFSET(HpfsDirEntry, nameLength, 30);

// What of a file node (1 sector) a new root folder sets.
inline constexpr std::size_t kHpfsFnodeUp = 28;
inline constexpr std::size_t kHpfsFnodeFlags = 55;        // bit 0: a folder
inline constexpr std::size_t kHpfsFnodeBtree = 56;        // flags, 3 unused, free, used, first free (u16)
inline constexpr std::size_t kHpfsFnodeDnode = 72;        // the folder's top dnode
inline constexpr std::size_t kHpfsFnodeEaOffset = 184;
