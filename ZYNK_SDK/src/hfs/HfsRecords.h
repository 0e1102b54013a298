/*
 * Gives names to the raw bytes of a volume, so that code can cast a buffer to one of these types
 * and read or change fields in place. HfsForkData sits both in the volume header and in file
 * records, which lets a shrink move the volume's own files and catalog files through one routine.
 * The key, thread and block list types have a fixed size here but vary on disk, so their length
 * fields decide how much is real. The size and offset lines pin each layout, since a resized or
 * reordered field would shift those after it.
 */
#pragma once
// On-disk records of HFS+ volumes: volume header, fork data, B-tree nodes,
// catalog and extent keys and records, and the journal's info block, header
// and block lists. Everything is big-endian except the journal header and
// block lists, which this driver writes little-endian (and reads in either
// order).
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

namespace ZYNK {

struct HfsExtent {
  BE32 startBlock;
  BE32 blockCount;
};
ZRECORD_SIZE(HfsExtent, 8);

// The eight extents hold the start of the fork. When their block counts add up to less than
// totalBlocks, the rest is in the extents tree. logicalSize is in bytes and must fit the blocks: 3
// blocks of 4096 allow at most 12288.
struct HfsForkData {
  BE64 logicalSize;
  BE32 clumpSize;
  BE32 totalBlocks;
  HfsExtent extents[8];
};
ZRECORD_SIZE(HfsForkData, 80);
ZRECORD_OFFSET(HfsForkData, extents, 16);

struct HfsVolumeHeader {
  BE16 signature;
  BE16 version;
  BE32 attributes;
  BE32 lastMountedVersion;
  // An allocation block number. Moving the journal hinges on this field: rewriting it alone
  // switches the volume from the old info block to the new one.
  BE32 journalInfoBlock;
  BE32 createDate;
  BE32 modifyDate;
  BE32 backupDate;
  BE32 checkedDate;
  // A shrink resets both counts from its catalog walk: hard links count as files, and the root is
  // left out of the folders.
  BE32 fileCount;
  BE32 folderCount;
  BE32 blockSize;
  BE32 totalBlocks;
  BE32 freeBlocks;
  BE32 nextAllocation;
  BE32 rsrcClumpSize;
  BE32 dataClumpSize;
  BE32 nextCatalogId;
  BE32 writeCount;
  BE64 encodingsBitmap;
  std::uint8_t finderInfo[24];
  std::uint8_t serial[8];  // finder information words 6 and 7
  HfsForkData allocationFile;
  HfsForkData extentsFile;
  HfsForkData catalogFile;
  HfsForkData attributesFile;
  HfsForkData startupFile;
};
ZRECORD_SIZE(HfsVolumeHeader, 512);
ZRECORD_OFFSET(HfsVolumeHeader, blockSize, 40);
ZRECORD_OFFSET(HfsVolumeHeader, nextCatalogId, 64);
ZRECORD_OFFSET(HfsVolumeHeader, encodingsBitmap, 72);
ZRECORD_OFFSET(HfsVolumeHeader, serial, 104);
ZRECORD_OFFSET(HfsVolumeHeader, allocationFile, 112);
ZRECORD_OFFSET(HfsVolumeHeader, extentsFile, 192);
ZRECORD_OFFSET(HfsVolumeHeader, catalogFile, 272);
ZRECORD_OFFSET(HfsVolumeHeader, attributesFile, 352);
ZRECORD_OFFSET(HfsVolumeHeader, startupFile, 432);

enum : std::uint16_t {
  kHfsPlusSignature = 0x482B,  // "H+"
  kHfsXSignature = 0x4858,     // "HX": names compared binarily
  kHfsWrapperSignature = 0x4244,
};

enum : std::uint32_t {
  kHfsAttrUnmounted = 0x100,
  kHfsAttrCnidsReused = 0x1000,
  kHfsAttrJournaled = 0x2000,
  kHfsAttrLocked = 0x8000,
};

// The HFS wrapper's master directory block (only the fields used).
struct HfsWrapperMdb {
  BE16 signature;
  std::uint8_t pad1[8];
  BE16 attributes;  // 10
  std::uint8_t pad2[8];
  BE32 blockSize;   // 20
  std::uint8_t pad3[4];
  BE16 firstBlock;  // 28, in 512-byte sectors
  std::uint8_t pad4[94];
  BE16 embedSignature;  // 124
  // Counted in the wrapper's allocation blocks, so the embedded volume begins at firstBlock * 512
  // + embedStart * blockSize: 16, 2 and 4096 give byte 16384.
  BE16 embedStart;
  BE16 embedCount;
};
ZRECORD_OFFSET(HfsWrapperMdb, attributes, 10);
ZRECORD_OFFSET(HfsWrapperMdb, blockSize, 20);
ZRECORD_OFFSET(HfsWrapperMdb, firstBlock, 28);
ZRECORD_OFFSET(HfsWrapperMdb, embedSignature, 124);
ZRECORD_SIZE(HfsWrapperMdb, 130);

// ---- B-trees

struct HfsNodeDescriptor {
  BE32 forwardLink;
  BE32 backwardLink;
  // Signed, because a leaf is stored as -1 (byte 0xFF).
  std::int8_t kind;
  std::uint8_t height;
  BE16 numRecords;
  BE16 reserved;
};
ZRECORD_SIZE(HfsNodeDescriptor, 14);

enum : std::int8_t {
  kHfsLeafNode = -1,
  kHfsIndexNode = 0,
  kHfsHeaderNode = 1,
  kHfsMapNode = 2,
};

struct HfsBTreeHeader {
  BE16 treeDepth;
  BE32 rootNode;
  BE32 leafRecords;
  BE32 firstLeafNode;
  BE32 lastLeafNode;
  // Needed before other nodes can be located, as node n starts at n * nodeSize in the tree's file.
  BE16 nodeSize;
  BE16 maxKeyLength;
  BE32 totalNodes;
  BE32 freeNodes;
  BE16 reserved1;
  BE32 clumpSize;
  std::uint8_t btreeType;
  std::uint8_t keyCompareType;
  BE32 attributes;
  std::uint8_t reserved3[64];
};
ZRECORD_SIZE(HfsBTreeHeader, 106);
ZRECORD_OFFSET(HfsBTreeHeader, nodeSize, 18);
ZRECORD_OFFSET(HfsBTreeHeader, totalNodes, 22);
ZRECORD_OFFSET(HfsBTreeHeader, clumpSize, 32);
ZRECORD_OFFSET(HfsBTreeHeader, attributes, 38);

enum : std::uint32_t {
  kHfsTreeBigKeys = 0x2,
  kHfsTreeVariableIndexKeys = 0x4,
};
constexpr std::uint8_t kHfsBinaryCompare = 0xBC;

struct HfsExtentKey {
  BE16 keyLength;  // 10
  std::uint8_t forkType;
  std::uint8_t pad;
  BE32 fileId;
  // Counted within the fork, not on the volume: if the inline extents cover 40 blocks, the first
  // overflow record has 40 here.
  BE32 startBlock;
};
ZRECORD_SIZE(HfsExtentKey, 12);

// Catalog key: key length, parent, name length and up to 255 units.
struct HfsCatalogKey {
  // Leaves out its own two bytes: 6 + 2 * nameLength, so 6 for an empty name, 12 for three units
  // and 516 for 255. The catalog walk refuses values outside 6 to 516.
  BE16 keyLength;
  BE32 parentId;
  BE16 nameLength;
  BE16 name[255];
};
ZRECORD_SIZE(HfsCatalogKey, 518);

struct HfsPermissions {
  BE32 ownerId;
  BE32 groupId;
  std::uint8_t adminFlags;
  std::uint8_t ownerFlags;
  BE16 fileMode;
  BE32 special;  // link count of an indirect node, inode number of a link
};
ZRECORD_SIZE(HfsPermissions, 16);

enum : std::int16_t {
  kHfsFolderRecord = 1,
  kHfsFileRecord = 2,
  kHfsFolderThread = 3,
  kHfsFileThread = 4,
};

struct HfsFolderRecord {
  BE16 recordType;
  BE16 flags;
  BE32 valence;
  // At offset 8, like fileId in a file record; the volume check relies on this to read either id
  // through this type.
  BE32 folderId;
  BE32 createDate;
  BE32 contentModDate;
  BE32 attributeModDate;
  BE32 accessDate;
  BE32 backupDate;
  HfsPermissions permissions;
  std::uint8_t userInfo[16];
  std::uint8_t finderInfo[16];
  BE32 textEncoding;
  BE32 reserved;
};
ZRECORD_SIZE(HfsFolderRecord, 88);
ZRECORD_OFFSET(HfsFolderRecord, permissions, 32);
ZRECORD_OFFSET(HfsFolderRecord, textEncoding, 80);

struct HfsFileRecord {
  BE16 recordType;
  BE16 flags;  // bit 0 locked, bit 1 thread exists
  BE32 reserved1;
  BE32 fileId;
  BE32 createDate;
  BE32 contentModDate;
  BE32 attributeModDate;
  BE32 accessDate;
  BE32 backupDate;
  HfsPermissions permissions;
  BE32 fileType;
  BE32 fileCreator;
  BE16 finderFlags;
  std::uint8_t userInfoRest[6];
  std::uint8_t finderInfo[16];
  BE32 textEncoding;
  BE32 reserved2;
  HfsForkData dataFork;
  HfsForkData resourceFork;
};
ZRECORD_SIZE(HfsFileRecord, 248);
ZRECORD_OFFSET(HfsFileRecord, permissions, 32);
ZRECORD_OFFSET(HfsFileRecord, fileType, 48);
ZRECORD_OFFSET(HfsFileRecord, dataFork, 88);
ZRECORD_OFFSET(HfsFileRecord, resourceFork, 168);

// Stored only as long as its name needs, 10 + 2 * nameLength bytes: 20 for five units. The full
// 520 bytes set the size of the shrink's record buffers.
struct HfsThreadRecord {
  BE16 recordType;
  BE16 reserved;
  BE32 parentId;
  BE16 nameLength;
  BE16 name[255];
};
ZRECORD_SIZE(HfsThreadRecord, 520);

constexpr std::uint32_t kHfsHardLinkType = 0x686C6E6B;     // "hlnk"
constexpr std::uint32_t kHfsHardLinkCreator = 0x6866732B;  // "hfs+"

// ---- journal

struct HfsJournalInfo {
  BE32 flags;  // bit 0 in this file system, bit 1 on another device, bit 2 needs initialisation
  BE32 deviceSignature[8];
  // In bytes, not blocks: block 300 of 4096 bytes is stored as 1228800.
  BE64 offset;
  BE64 size;
};
ZRECORD_SIZE(HfsJournalInfo, 52);

struct HfsJournalHeader {
  LE32 magic;
  LE32 endian;
  LE64 start;
  LE64 end;
  LE64 size;
  LE32 blockListHeaderSize;
  LE32 checksum;
  LE32 headerSize;
  LE32 sequence;
};
ZRECORD_SIZE(HfsJournalHeader, 48);

struct HfsBlockInfo {
  LE64 block;
  LE32 size;
  LE32 checksum;  // entry 0: sequence number
};
ZRECORD_SIZE(HfsBlockInfo, 16);

struct HfsBlockListHeader {
  LE16 maxBlocks;
  LE16 numBlocks;
  LE32 bytesUsed;
  LE32 checksum;
  LE32 flags;
  // Declared with one entry, but a list runs on past the struct: entry i is at byte 16 + 16 * i,
  // so entry 2 is at 48.
  HfsBlockInfo binfo[1];  // entry 0 then the blocks
};
ZRECORD_SIZE(HfsBlockListHeader, 32);

constexpr std::uint32_t kJournalMagic = 0x4A4E4C78;
constexpr std::uint32_t kJournalOldMagic = 0x4A484452;
// Shows the writer's byte order: read in the wrong order it comes out as 0x78563412.
constexpr std::uint32_t kJournalEndian = 0x12345678;

}  // namespace ZYNK
