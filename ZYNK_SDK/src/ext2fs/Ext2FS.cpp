/*
 * Implements the ext2/ext3 disk layout under the generic inode file system: superblock checks,
 * group descriptors, bitmap allocation, and the raw inode and directory records. ReadSuperblock
 * has to succeed first, because the other methods take their geometry from the in-memory
 * superblock and the group table it sets up. Allocation and freeing follow one path: find the
 * group descriptor, change its bitmap and write that, then adjust the counters and write the dirty
 * descriptors. The superblock's own counters change in memory, with m_bSuperDirty raised to show
 * that they need writing.
 */
#include "ZYNK_SDK/src/ext2fs/Ext2FS.h"

#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"

namespace ZYNK {

namespace {
// ReadSuperblock refuses any other inode size, so LocateInode and the raw copies can rely on this
// constant.
constexpr std::uint32_t kInodeBytes = 128;
constexpr std::uint32_t kIndexedDirFlag = 0x1000;

// Superblock fields by their offsets.
enum : std::uint32_t {
  // Byte offsets into the 1024-byte superblock, for 32-bit fields read through Sb32. The 16-bit
  // fields are addressed directly in the code: magic at 56, state at 58, inode size at 88.
  SB_INODES = 0, SB_BLOCKS = 4, SB_RESERVED = 8, SB_FREE_BLOCKS = 12, SB_FREE_INODES = 16, SB_FIRST_DATA = 20,
  SB_LOG_BLOCK = 24, SB_LOG_FRAG = 28, SB_BLOCKS_PER_GROUP = 32, SB_FRAGS_PER_GROUP = 36, SB_INODES_PER_GROUP = 40,
  SB_MOUNT_TIME = 44, SB_WRITE_TIME = 48, SB_REVISION = 76, SB_FIRST_INODE = 84,
  SB_COMPAT = 92, SB_INCOMPAT = 96, SB_RO_COMPAT = 100,
};
// Group descriptor fields.
enum : std::uint32_t { GD_BLOCK_BITMAP = 0, GD_INODE_BITMAP = 4, GD_INODE_TABLE = 8, GD_FREE_BLOCKS = 12,
                       // A descriptor takes 32 bytes. The three block addresses are 32-bit, the
                       // counts from offset 12 on are 16-bit and need the LE16 accessors.
                       GD_FREE_INODES = 14, GD_DIRS = 16 };

// What this driver keeps correct when it writes; any other feature makes
// the volume read-only (read-only compatible ones) or refused (the others).
constexpr std::uint32_t kWritableRoCompat = kExt2RoCompatSparseSuper | kExt2RoCompatLargeFile;
// The recover flag counts as known so that the volume can still be mounted, but ReadSuperblock
// then makes it read-only.
constexpr std::uint32_t kKnownIncompat = kExt2IncompatFiletype | kExt2IncompatRecover;

// Bitmaps run from the low bit of each byte: bit 10 is mask 0x04 of byte 1. None of the three
// helpers checks the range.
bool TestBit(const std::uint8_t* map, std::uint32_t i) { return (map[i >> 3] >> (i & 7)) & 1; }
void SetBit(std::uint8_t* map, std::uint32_t i) { map[i >> 3] = std::uint8_t(map[i >> 3] | (1u << (i & 7))); }
void ClearBit(std::uint8_t* map, std::uint32_t i) { map[i >> 3] = std::uint8_t(map[i >> 3] & ~(1u << (i & 7))); }

// Holds the inode exactly as it lies on the disk and edits the fields in place, so fields this
// driver does not know survive a load and store. The plain setters leave m_bDirty alone; whoever
// calls them has to raise it.
class CExt2Inode final : public CInode {
 public:
  CExt2Inode(CMemoryManager* manager, CExt2FS* volume) : CInode(manager), m_pFs(volume) {}
  std::uint32_t GetDirectCount() override { return 12; }
  // The block map starts at byte 40 with four bytes a slot: 0 to 11 are direct, 12 to 14 the
  // single, double and triple indirect blocks. Slot 12 is thus at byte 88.
  std::uint32_t GetBlockAddr(std::uint32_t i) override { return zbits::GetLE32(m_raw + 40 + 4 * i); }
  void SetBlockAddr(std::uint32_t i, std::uint32_t block) override { zbits::PutLE32(m_raw + 40 + 4 * i, block); }
  void LoadDiskInode(const std::uint8_t* source) override { std::memcpy(m_raw, source, kInodeBytes); }
  void StoreDiskInode(std::uint8_t* target) override { std::memcpy(target, m_raw, kInodeBytes); }
  // The word at 108 extends the size only for regular files on a volume with the large-file
  // feature; in other inodes it has a different meaning and must not be mixed into the size.
  bool HasSizeHigh() override { return IsRegular() && m_pFs->HasLargeFiles(); }
  std::uint64_t GetSize() override {
    std::uint64_t s = zbits::GetLE32(m_raw + 4);
    if (HasSizeHigh()) s |= std::uint64_t(zbits::GetLE32(m_raw + 108)) << 32;
    return s;
  }
  // A size of 0x140000000 is stored as 0x40000000 at byte 4 and 1 at byte 108. Where there is no
  // high word, just the low 32 bits are kept, so the size must fit them.
  void SetSizeField(std::uint64_t size) override {
    zbits::PutLE32(m_raw + 4, std::uint32_t(size));
    if (HasSizeHigh()) zbits::PutLE32(m_raw + 108, std::uint32_t(size >> 32));
  }
  std::uint32_t GetAccessTime() override { return zbits::GetLE32(m_raw + 8); }
  void SetAccessTime(std::uint32_t t) override { zbits::PutLE32(m_raw + 8, t); }
  std::uint32_t GetChangeTime() override { return zbits::GetLE32(m_raw + 12); }
  void SetChangeTime(std::uint32_t t) override { zbits::PutLE32(m_raw + 12, t); }
  std::uint32_t GetModifyTime() override { return zbits::GetLE32(m_raw + 16); }
  void SetModifyTime(std::uint32_t t) override { zbits::PutLE32(m_raw + 16, t); }
  std::uint16_t GetMode() override { return zbits::GetLE16(m_raw + 0); }
  void SetMode(std::uint16_t mode) override { zbits::PutLE16(m_raw + 0, mode); }
  std::uint16_t GetLinkCount() override { return zbits::GetLE16(m_raw + 26); }
  void SetLinkCount(std::uint16_t n) override { zbits::PutLE16(m_raw + 26, n); }
  // A short symbolic link keeps its target in the 60 bytes of the block map. It is told from a
  // long one by its sector count: with 4096-byte blocks that is 0, or 8 when an attribute block
  // exists. The pointer returned leads into this object and lives no longer than it.
  bool GetInlineData(std::uint8_t** text, std::uint32_t* capacity) override {
    if (!IsSymlink()) return false;
    // A fast link owns no block but its extended-attribute block, if any.
    const std::uint32_t own = zbits::GetLE32(m_raw + 104) != 0 ? m_pFs->BlockSize() / 512 : 0;
    if (zbits::GetLE32(m_raw + 28) != own) return false;
    *text = m_raw + 40;
    *capacity = 60;
    return true;
  }
  // The block count is kept from what is allocated, indirect blocks
  // included, not guessed from the size.
  void CountBlocks(std::int64_t blocks) override {
    // The field counts 512-byte sectors, so three blocks of 4096 bytes add 24. Freed blocks come
    // in as a negative number; the signed 64-bit sum lets a result below zero be caught and stored
    // as 0 instead of wrapping.
    const std::int64_t sectors = std::int64_t(zbits::GetLE32(m_raw + 28)) + blocks * (m_pFs->BlockSize() / 512);
    zbits::PutLE32(m_raw + 28, std::uint32_t(sectors < 0 ? 0 : sectors));
  }
  // The hashed index of a directory would not follow a change: the
  // directory is made a plain one, which every reader still understands.
  void DropDirIndex() override {
    const std::uint32_t flags = zbits::GetLE32(m_raw + 32);
    if (flags & kIndexedDirFlag) {
      // Dirty is raised only when the flag was really set, so a directory without an index costs
      // no extra inode write.
      zbits::PutLE32(m_raw + 32, flags & ~kIndexedDirFlag);
      m_bDirty = 1;
    }
  }
  // Wipes what the previous owner of the inode number left, its block addresses above all.
  void Clear() { std::memset(m_raw, 0, sizeof m_raw); }
  void SetDeleteTime(std::uint32_t t) { zbits::PutLE32(m_raw + 20, t); }
  std::uint32_t GetAttrBlock() const { return zbits::GetLE32(m_raw + 104); }

 private:
  CExt2FS* m_pFs;
  std::uint8_t m_raw[kInodeBytes] = {};
};

// A view of one record inside a directory block: inode number at 0, record length at 4, name
// length at 6, file type at 7, name from 8. Without the file-type feature byte 7 is the high byte
// of the name length instead, which is why the accessors depend on m_bFileTypes.
class CExt2DirEntry final : public CInodeDirEntry {
 public:
  CExt2DirEntry(CMemoryManager* manager, bool fileTypes) : CInodeDirEntry(manager), m_bFileTypes(fileTypes) {}
  std::uint8_t GetFileType() override { return m_bFileTypes ? m_pEntry[7] : 0; }
  // Eight header bytes plus the name, rounded up to a multiple of four: a 5-character name needs
  // 16 bytes.
  std::uint32_t GetEntrySize(std::uint32_t n) override { return (8 + n + 3) & ~3u; }
  // Either takes over the whole current record, or splits it: the old entry shrinks to its own
  // need and the new one gets the tail. A 5-character entry with record length 1012 is cut to 16,
  // and the new record has 996. The passed rec is then replaced, and the caller must have made
  // sure that the tail has room for the name.
  void SetName(const std::uint8_t* name, std::uint32_t n, std::uint32_t rec, bool reuseWhole) override {
    if (!reuseWhole) {
      const std::uint32_t own = GetEntrySize(GetNameLength());
      const std::uint32_t total = GetRecordLength();
      SetRecordLength(own);
      // From here on this object stands on the new record, so a following SetInode fills that one
      // and not the old entry.
      m_pEntry += own;
      rec = total - own;
    }
    // Inode 0 marks the record as unused until SetInode gives it a number.
    zbits::PutLE32(m_pEntry, 0);
    SetRecordLength(rec);
    m_pEntry[6] = std::uint8_t(n);
    m_pEntry[7] = 0;
    if (n != 0) std::memcpy(m_pEntry + 8, name, n);
  }
  void SetInode(std::uint32_t ino, std::uint8_t fileType) override {
    zbits::PutLE32(m_pEntry, ino);
    m_pEntry[7] = m_bFileTypes ? fileType : 0;
  }
  std::uint32_t GetRecordLength() override { return zbits::GetLE16(m_pEntry + 4); }
  void SetRecordLength(std::uint32_t n) override { zbits::PutLE16(m_pEntry + 4, std::uint16_t(n)); }
  const std::uint8_t* GetNameText() override { return m_pEntry + 8; }
  std::uint32_t GetNameLength() override { return m_pEntry[6] | (m_bFileTypes ? 0u : std::uint32_t(m_pEntry[7]) << 8); }
  std::uint32_t GetInode() override { return zbits::GetLE32(m_pEntry); }

 private:
  bool m_bFileTypes;
};
}  // namespace

CExt2FS::~CExt2FS() {
  // The root and the cached inodes go while this layout can still place them.
  (void)CloseRoot();
  // The group descriptors go after the root, since LocateInode takes the inode table addresses
  // from them.
  DropGroupCache();
}

// The static casts to CExt2Inode in this layout rely on this factory; another inode class here
// would break them.
CInode* CExt2FS::NewInode() { return new (m_pMemoryManager) CExt2Inode(m_pMemoryManager, this); }

CInodeDirEntry* CExt2FS::NewDirEntry() { return new (m_pMemoryManager) CExt2DirEntry(m_pMemoryManager, HasFileTypes()); }

std::uint32_t CExt2FS::GetTypeBit() { return 0x8; }

std::uint32_t CExt2FS::Sb32(std::uint32_t offset) const { return zbits::GetLE32(m_superblock + offset); }
void CExt2FS::SetSb32(std::uint32_t offset, std::uint32_t value) { zbits::PutLE32(m_superblock + offset, value); }

bool CExt2FS::HasFileTypes() const { return (Sb32(SB_INCOMPAT) & kExt2IncompatFiletype) != 0; }
bool CExt2FS::HasLargeFiles() const { return (Sb32(SB_RO_COMPAT) & kExt2RoCompatLargeFile) != 0; }

std::uint64_t CExt2FS::GetFreeBlocks() { return Sb32(SB_FREE_BLOCKS); }
std::uint64_t CExt2FS::GetTotalBlocks() { return Sb32(SB_BLOCKS); }

// Numbers the format sets aside, among them 2, the root directory. They are valid although they
// lie below m_nFirstInode; with a first inode of 11, numbers 3, 4, 9 and 10 are not.
bool CExt2FS::IsReservedInode(std::uint32_t ino) { return ino == 1 || ino == 2 || (ino >= 5 && ino <= 8); }

bool CExt2FS::IsValidInode(std::uint32_t ino) {
  return IsReservedInode(ino) || (ino >= m_nFirstInode && ino <= Sb32(SB_INODES));
}

// The end is exclusive, and the sum is made in 64 bits so that a huge first or count from a
// damaged disk cannot wrap into the valid range.
bool CExt2FS::IsBlockRangeValid(std::uint32_t first, std::uint32_t count) {
  return first >= Sb32(SB_FIRST_DATA) && std::uint64_t(first) + count <= Sb32(SB_BLOCKS);
}

// Changes the superblock in memory only. Neither this nor the state setters below raise
// m_bSuperDirty.
void CExt2FS::SetWriteTime(std::uint32_t seconds) { SetSb32(SB_WRITE_TIME, seconds); }

// In use: the valid bit goes while the volume is being changed, as the
// system's own driver does, so that a cut leaves it marked for a check.
void CExt2FS::MarkStateNotClean() {
  // Only bit 0, the valid bit, is cleared; an error bit already set stays.
  zbits::PutLE16(m_superblock + 58, std::uint16_t(zbits::GetLE16(m_superblock + 58) & ~1u));
  SetSb32(SB_MOUNT_TIME, Now());
}
void CExt2FS::MarkStateClean() { zbits::PutLE16(m_superblock + 58, std::uint16_t(zbits::GetLE16(m_superblock + 58) | 1u)); }
// "Errors found", which makes the checker look at the whole volume.
void CExt2FS::MarkStateError() {
  zbits::PutLE16(m_superblock + 58, std::uint16_t((zbits::GetLE16(m_superblock + 58) & ~1u) | 2u));
}

// A block-mapped file counts its 512-byte sectors, data and indirect blocks
// together, in 32 bits (48 with huge_file): the largest file is the largest
// dense one whose count fits, or what the map reaches when that is less, as
// the system's own driver sizes it.
std::uint64_t CExt2FS::LayoutSizeLimit() {
  // bits is the log of the block size, and ppb the number of 4-byte block addresses in one
  // indirect block.
  const std::uint32_t bits = 10 + Sb32(SB_LOG_BLOCK);
  const std::uint64_t ppb = std::uint64_t(1) << (bits - 2);
  const bool huge = (Sb32(SB_RO_COMPAT) & kExt2RoCompatHugeFile) != 0;
  // Most blocks whose sectors the counter can hold: with 4096-byte blocks and 32 bits, (2^32 - 1)
  // >> 3 = 536870911.
  std::uint64_t upper = ((std::uint64_t(1) << (huge ? 48 : 32)) - 1) >> (bits - 9);
  const std::uint64_t tree = 12 + ppb + ppb * ppb + ppb * ppb * ppb;
  const std::uint64_t meta = 1 + (1 + ppb) + (1 + ppb + ppb * ppb);
  // Here the block map is the limit, not the counter. With 1024-byte blocks ppb is 256, the map
  // reaches 16843020 blocks and needs 66051 indirect ones, far below the counter's 2147483647, so
  // the limit is 16843020 * 1024 bytes.
  if (tree + meta <= upper) return tree << bits;
  std::uint64_t blocks = upper;
  // The indirect blocks a file of `upper` blocks needs come off it.
  upper -= 12 + ppb;
  // Starts with the single indirect block. The first branch adds a partly used double indirect
  // tree, the second a full one and a partly used triple one, rounding up at each level. With
  // 4096-byte blocks the second applies: 1026 + 523775 = 524801 indirect blocks, leaving 536346110
  // for data, a little under 2 TiB.
  std::uint64_t needed = 1;
  if (upper < ppb * ppb) {
    needed += 1 + (upper + ppb - 1) / ppb;
  } else {
    needed += 1 + ppb;
    upper -= ppb * ppb;
    needed += 1 + (upper + ppb - 1) / ppb + (upper + ppb * ppb - 1) / (ppb * ppb);
  }
  blocks -= needed;
  return blocks << bits;
}

const char* CExt2FS::GetFsName() { return (Sb32(SB_COMPAT) & kExt2CompatHasJournal) ? "Ext3" : "Ext2"; }

// Gives the first block of the inode's own group, to keep data near its inode. With 2000 inodes
// and 8192 blocks per group and first data block 1, inode 4001 is in group 2 and gets 16385. Inode
// 0 must not be passed, as ino - 1 would wrap.
std::uint32_t CExt2FS::GoalOfInode(std::uint32_t ino) {
  const std::uint32_t ipg = Sb32(SB_INODES_PER_GROUP);
  return Sb32(SB_FIRST_DATA) + (ino - 1) / ipg * Sb32(SB_BLOCKS_PER_GROUP);
}

// Extended-attribute blocks are shared and counted; this driver does not
// keep those counts, so it does not free an inode that has one.
std::uint32_t CExt2FS::CheckRelease(CInode* inode) {
  return static_cast<CExt2Inode*>(inode)->GetAttrBlock() != 0 ? ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED) : 0;
}

// ---- mount ---------------------------------------------------------------------------

std::uint32_t CExt2FS::ReadSuperblock() {
  // The superblock lies 1024 bytes into the volume whatever the block size. Small sectors allow
  // reading it as block 1 of 1024 bytes; with larger sectors it sits inside sector 0 and is copied
  // out of a temporary buffer.
  const std::uint32_t sector = m_pBlock->GetSectorSize();
  if (sector <= 1024) {
    m_pBlock->SetBlockSize(1024);
    if (m_pBlock->GetNumberOfBlocks() < 2) return ZYNK_ERR_UNKNOWN_FS;
    ZYNK_RETURN_IF_ERROR(m_pBlock->ReadBlocks(1, m_superblock, 1));
  } else {
    m_pBlock->SetBlockSize(sector);
    if (m_pBlock->GetNumberOfBlocks() < 1) return ZYNK_ERR_UNKNOWN_FS;
    auto* buffer = static_cast<std::uint8_t*>(malloc(sector));
    if (buffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    const std::uint32_t rc = m_pBlock->ReadBlocks(0, buffer, 1);
    if (rc == 0) std::memcpy(m_superblock, buffer + 1024, 1024);
    free(buffer);
    ZYNK_RETURN_IF_ERROR(rc);
  }
  if (zbits::GetLE16(m_superblock + 56) != kExt2Magic) return ZYNK_ERR_UNKNOWN_FS;
  const std::uint32_t log = Sb32(SB_LOG_BLOCK);
  if (log > 6 || Sb32(SB_LOG_FRAG) != log) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  const std::uint32_t bs = 1024u << log;
  const std::uint32_t bpg = Sb32(SB_BLOCKS_PER_GROUP), ipg = Sb32(SB_INODES_PER_GROUP);
  const std::uint32_t blocks = Sb32(SB_BLOCKS), firstData = Sb32(SB_FIRST_DATA);
  // Each bitmap is a single block, so a group can have at most 8 * bs blocks or inodes, 8192 for
  // 1024-byte blocks. The bit loops of the allocators depend on this bound, and the zero checks
  // protect the divisions below.
  if (bpg == 0 || ipg == 0 || bpg > 8 * bs || ipg > 8 * bs || Sb32(SB_FRAGS_PER_GROUP) > 8 * bs ||
      firstData != (bs == 1024 ? 1u : 0u) || blocks <= firstData + 1) {
    return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  }
  const std::uint32_t revision = Sb32(SB_REVISION);
  // Revision 0 has no fields for these two values; they are fixed at 128 and 11.
  const std::uint32_t inodeSize = revision == 0 ? kInodeBytes : zbits::GetLE16(m_superblock + 88);
  m_nFirstInode = revision == 0 ? 11 : Sb32(SB_FIRST_INODE);
  const std::uint32_t incompat = Sb32(SB_INCOMPAT);
  // Recognised, but laid out in ways this driver would misread: refused, so
  // no other driver is tried either.
  if (inodeSize != kInodeBytes || (incompat & ~kKnownIncompat) != 0 || bs > 32768 || bs < sector ||
      m_nFirstInode < 3) {
    // The lower bound on the first inode keeps AllocInode from giving out inode 2, the root.
    return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  }
  // Rounds up, as the last group may be short: 20000 blocks with first data block 1 and 8192 per
  // group give 19998 / 8192 + 1 = 3. The check of blocks against firstData above keeps the
  // subtraction from wrapping.
  m_nGroups = (blocks - firstData - 1) / bpg + 1;
  // Ensures that every inode number up to the total falls into an existing group.
  if (std::uint64_t(m_nGroups) * ipg < Sb32(SB_INODES)) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  m_nDescPerBlock = bs / 32;
  m_nGroupBlockCount = (m_nGroups + m_nDescPerBlock - 1) / m_nDescPerBlock;
  // The descriptor table starts in the block after the superblock's and must fit in the volume.
  if (std::uint64_t(firstData) + 1 + m_nGroupBlockCount > blocks) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  DropGroupCache();
  // Zeroed entries mean not loaded and not dirty; GetGroup reads a descriptor block when it is
  // first asked for.
  m_pGroupBlocks = static_cast<t_GroupBlock*>(calloc(m_nGroupBlockCount, sizeof(t_GroupBlock)));
  if (m_pGroupBlocks == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  m_nBlockSize = bs;
  m_nSuperblockOffset = 1024;
  // Block numbers passed to the device count in the volume's own blocks from here on.
  m_pBlock->SetBlockSize(bs);
  // Anything but exactly 1 counts as unclean, so a set error bit does too, even beside the valid
  // bit.
  m_bNotClean = zbits::GetLE16(m_superblock + 58) != 1;
  // Written only where everything on the disk is as this driver keeps it:
  // a journal waiting for recovery, features it does not maintain, errors
  // or an unclean state, or a device shorter than the volume make the volume
  // read-only.
  if ((incompat & kExt2IncompatRecover) != 0 || (Sb32(SB_RO_COMPAT) & ~kWritableRoCompat) != 0 || m_bNotClean ||
      m_pBlock->GetNumberOfBlocks() < blocks) {
    m_bWritable = false;
  }
  if (revision == 0) {
    zbits::PutLE16(m_superblock + 88, kInodeBytes);
    SetSb32(SB_FIRST_INODE, 11);
  }
  return 0;
}

// ---- group descriptors ------------------------------------------------------------------

std::uint32_t CExt2FS::GetGroup(std::uint32_t g, std::uint8_t** descriptor) {
  *descriptor = nullptr;
  // The descriptor returned points into the cached block, which the cache owns: callers do not
  // release it, and it is good until DropGroupCache. With 4096-byte blocks, 128 descriptors to a
  // block, group 130 is at byte 64 of the second block. After a change, MarkGroupDirty and
  // WriteGroups must follow.
  if (g >= m_nGroups || m_pGroupBlocks == nullptr) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  t_GroupBlock& b = m_pGroupBlocks[g / m_nDescPerBlock];
  if (b.buffer == nullptr) ZYNK_RETURN_IF_ERROR(GetBuffer(Sb32(SB_FIRST_DATA) + 1 + g / m_nDescPerBlock, &b.buffer));
  *descriptor = b.buffer + (g % m_nDescPerBlock) * 32;
  return 0;
}

void CExt2FS::MarkGroupDirty(std::uint32_t g) { m_pGroupBlocks[g / m_nDescPerBlock].dirty = 1; }

std::uint32_t CExt2FS::WriteGroups() {
  for (std::uint32_t i = 0; i < m_nGroupBlockCount; ++i) {
    t_GroupBlock& b = m_pGroupBlocks[i];
    if (!b.dirty) continue;
    // A failed write leaves this block and the later ones dirty, so the next call tries them
    // again.
    ZYNK_RETURN_IF_ERROR(WriteBlock(Sb32(SB_FIRST_DATA) + 1 + i, b.buffer));
    b.dirty = 0;
  }
  return 0;
}

// Discards changes that are still dirty; WriteGroups has to come first if they are to be kept.
void CExt2FS::DropGroupCache() {
  if (m_pGroupBlocks == nullptr) return;
  for (std::uint32_t i = 0; i < m_nGroupBlockCount; ++i) ReleaseBuffer(m_pGroupBlocks[i].buffer, 0);
  free(m_pGroupBlocks);
  m_pGroupBlocks = nullptr;
}

// ---- blocks ------------------------------------------------------------------------------

std::uint32_t CExt2FS::AllocBlocks(std::uint32_t goal, std::uint32_t wanted, bool isDirectory, std::uint32_t* first,
                                   std::uint32_t* got) {
  *first = *got = 0;
  // Gives one contiguous run, which can be shorter than wanted: at most 8 blocks, or 1 for a
  // directory. The caller has to look at *got and ask again for the rest.
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (Sb32(SB_FREE_BLOCKS) <= Sb32(SB_RESERVED)) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  const std::uint32_t window = isDirectory ? 1 : 8;
  const std::uint32_t want = wanted < window ? (wanted == 0 ? 1 : wanted) : window;
  const std::uint32_t firstData = Sb32(SB_FIRST_DATA), bpg = Sb32(SB_BLOCKS_PER_GROUP), blocks = Sb32(SB_BLOCKS);
  if (goal < firstData || goal >= blocks) goal = firstData;
  const std::uint32_t goalGroup = (goal - firstData) / bpg;
  // The goal's group from the goal on, every other group, then the goal's
  // group from its start.
  for (std::uint32_t k = 0; k <= m_nGroups; ++k) {
    // k runs up to m_nGroups inclusive so that the goal's group comes twice. With three groups and
    // the goal in group 1 the order is 1, 2, 0, 1.
    const std::uint32_t g = (goalGroup + k) % m_nGroups;
    const std::uint32_t from = k == 0 ? (goal - firstData) % bpg : 0;
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetGroup(g, &d));
    if (zbits::GetLE16(d + GD_FREE_BLOCKS) == 0) continue;
    const std::uint32_t bitmapBlock = zbits::GetLE32(d + GD_BLOCK_BITMAP);
    if (!IsBlockRangeValid(bitmapBlock, 1)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    const std::uint64_t groupStart = std::uint64_t(firstData) + std::uint64_t(g) * bpg;
    // Bits past the end of the volume stand for no block. In a volume of 20000 blocks with groups
    // of 8192 and first data block 1, the last group starts at 16385 and has 3615 usable bits.
    const std::uint32_t bits = std::uint32_t(blocks - groupStart < bpg ? blocks - groupStart : bpg);
    std::uint8_t* map = nullptr;
    ZYNK_RETURN_IF_ERROR(GetBuffer(bitmapBlock, &map));
    std::uint32_t bit = from;
    while (bit < bits && TestBit(map, bit)) ++bit;
    if (bit >= bits) {
      ReleaseBuffer(map, bitmapBlock);
      continue;
    }
    // The run ends at the first used bit or at the group's end; it has at least one block, since
    // the bit found is free.
    std::uint32_t n = 0;
    while (n < want && bit + n < bits && !TestBit(map, bit + n)) SetBit(map, bit + n), ++n;
    std::uint32_t rc = WriteBlock(bitmapBlock, map);
    if (rc != 0) {
      // The buffer is put back as it was, and the counters have not been touched yet.
      for (std::uint32_t i = 0; i < n; ++i) ClearBit(map, bit + i);
      ReleaseBuffer(map, 0);
      return rc;
    }
    ReleaseBuffer(map, bitmapBlock);
    // The counters follow only once the bitmap is written, so a failed bitmap write leaves them
    // unchanged.
    zbits::PutLE16(d + GD_FREE_BLOCKS, std::uint16_t(zbits::GetLE16(d + GD_FREE_BLOCKS) - n));
    MarkGroupDirty(g);
    SetSb32(SB_FREE_BLOCKS, Sb32(SB_FREE_BLOCKS) - n);
    m_bSuperDirty = 1;
    *first = std::uint32_t(groupStart + bit);
    *got = n;
    return WriteGroups();
  }
  return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
}

std::uint32_t CExt2FS::FreeBlocks(std::uint32_t first, std::uint32_t count) {
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (count == 0) return 0;
  // Besides rejecting foreign blocks, this guarantees that first + count below fits in 32 bits.
  if (!IsBlockRangeValid(first, count)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t firstData = Sb32(SB_FIRST_DATA), bpg = Sb32(SB_BLOCKS_PER_GROUP);
  // Two passes: every bit must be set before any is cleared, so a block
  // freed twice is an error that changes nothing.
  for (int pass = 0; pass < 2; ++pass) {
    std::uint32_t at = first;
    const std::uint32_t end = first + count;
    while (at < end) {
      const std::uint32_t g = (at - firstData) / bpg;
      const std::uint32_t bit = (at - firstData) % bpg;
      // A range is handled group by group. Freeing 6 blocks from 8190, with first data block 1 and
      // groups of 8192, takes bits 8189 to 8191 of group 0, then bits 0 to 2 of group 1.
      const std::uint32_t n = end - at < bpg - bit ? end - at : bpg - bit;
      std::uint8_t* d = nullptr;
      ZYNK_RETURN_IF_ERROR(GetGroup(g, &d));
      const std::uint32_t bitmapBlock = zbits::GetLE32(d + GD_BLOCK_BITMAP);
      if (!IsBlockRangeValid(bitmapBlock, 1)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      std::uint8_t* map = nullptr;
      ZYNK_RETURN_IF_ERROR(GetBuffer(bitmapBlock, &map));
      std::uint32_t rc = 0;
      for (std::uint32_t i = 0; i < n && rc == 0; ++i) {
        if (!TestBit(map, bit + i)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      }
      if (rc == 0 && pass == 1) {
        for (std::uint32_t i = 0; i < n; ++i) ClearBit(map, bit + i);
        rc = WriteBlock(bitmapBlock, map);
        if (rc != 0) {
          // Just this group's bits are restored. Groups cleared earlier in the pass stay freed,
          // and their descriptors remain dirty for the next WriteGroups.
          for (std::uint32_t i = 0; i < n; ++i) SetBit(map, bit + i);
        } else {
          zbits::PutLE16(d + GD_FREE_BLOCKS, std::uint16_t(zbits::GetLE16(d + GD_FREE_BLOCKS) + n));
          MarkGroupDirty(g);
          SetSb32(SB_FREE_BLOCKS, Sb32(SB_FREE_BLOCKS) + n);
          m_bSuperDirty = 1;
        }
      }
      ReleaseBuffer(map, rc == 0 ? bitmapBlock : 0);
      ZYNK_RETURN_IF_ERROR(rc);
      at += n;
    }
  }
  return WriteGroups();
}

// ---- inodes ------------------------------------------------------------------------------

std::uint32_t CExt2FS::LocateInode(std::uint32_t ino, std::uint32_t* block, std::uint32_t* offset) {
  // Inode numbers start at 1, hence the ino - 1. With 2000 inodes per group and 1024-byte blocks,
  // inode 2010 is index 9 of group 1: byte 1152 of the table, so its second block at offset 128.
  const std::uint32_t ipg = Sb32(SB_INODES_PER_GROUP);
  if (ino == 0 || ino > Sb32(SB_INODES)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::uint8_t* d = nullptr;
  ZYNK_RETURN_IF_ERROR(GetGroup((ino - 1) / ipg, &d));
  const std::uint64_t byte = std::uint64_t((ino - 1) % ipg) * kInodeBytes;
  const std::uint64_t b = zbits::GetLE32(d + GD_INODE_TABLE) + byte / m_nBlockSize;
  if (b > 0xFFFFFFFFULL || !IsBlockRangeValid(std::uint32_t(b), 1)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  *block = std::uint32_t(b);
  *offset = std::uint32_t(byte % m_nBlockSize);
  return 0;
}

std::uint32_t CExt2FS::AllocInode(std::uint32_t parent, std::uint16_t mode, std::uint32_t* ino) {
  *ino = 0;
  // *ino stays 0 unless the new inode has also been written. The inode comes back with its mode
  // and times set but a link count of 0, which is left to the caller.
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (Sb32(SB_FREE_INODES) == 0) return ZYNK_FAIL(ZYNK_ERR_CANT_CREATE_FILE);
  const std::uint32_t ipg = Sb32(SB_INODES_PER_GROUP);
  const bool dir = (mode & INODE_TYPE_MASK) == INODE_DIR;
  // A directory goes to a group with room above the average and the most
  // free blocks; anything else near its parent.
  std::uint32_t start = parent >= 1 ? (parent - 1) / ipg : 0;
  if (start >= m_nGroups) start = 0;
  if (dir) {
    const std::uint32_t average = Sb32(SB_FREE_INODES) / m_nGroups;
    std::uint32_t best = m_nGroups, bestBlocks = 0;
    for (std::uint32_t g = 0; g < m_nGroups; ++g) {
      std::uint8_t* d = nullptr;
      ZYNK_RETURN_IF_ERROR(GetGroup(g, &d));
      const std::uint32_t freeInodes = zbits::GetLE16(d + GD_FREE_INODES);
      const std::uint32_t freeBlocks = zbits::GetLE16(d + GD_FREE_BLOCKS);
      // With 10, 200 and 90 free inodes the average is 100 and only the second group qualifies.
      // The test against zero matters when the average itself rounds down to 0.
      if (freeInodes != 0 && freeInodes >= average && (best == m_nGroups || freeBlocks > bestBlocks)) {
        best = g, bestBlocks = freeBlocks;
      }
    }
    if (best != m_nGroups) start = best;
  }
  for (std::uint32_t k = 0; k < m_nGroups; ++k) {
    const std::uint32_t g = (start + k) % m_nGroups;
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetGroup(g, &d));
    if (zbits::GetLE16(d + GD_FREE_INODES) == 0) continue;
    const std::uint32_t bitmapBlock = zbits::GetLE32(d + GD_INODE_BITMAP);
    if (!IsBlockRangeValid(bitmapBlock, 1)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    std::uint8_t* map = nullptr;
    ZYNK_RETURN_IF_ERROR(GetBuffer(bitmapBlock, &map));
    // Inodes below m_nFirstInode are passed over even if the bitmap shows them free, and the last
    // group may have bits beyond the inode total.
    std::uint32_t bit = 0;
    while (bit < ipg && (TestBit(map, bit) || g * ipg + bit + 1 < m_nFirstInode)) ++bit;
    if (bit >= ipg || g * ipg + bit + 1 > Sb32(SB_INODES)) {
      ReleaseBuffer(map, bitmapBlock);
      continue;
    }
    SetBit(map, bit);
    std::uint32_t rc = WriteBlock(bitmapBlock, map);
    if (rc != 0) ClearBit(map, bit);
    ReleaseBuffer(map, rc == 0 ? bitmapBlock : 0);
    ZYNK_RETURN_IF_ERROR(rc);
    zbits::PutLE16(d + GD_FREE_INODES, std::uint16_t(zbits::GetLE16(d + GD_FREE_INODES) - 1));
    if (dir) zbits::PutLE16(d + GD_DIRS, std::uint16_t(zbits::GetLE16(d + GD_DIRS) + 1));
    MarkGroupDirty(g);
    SetSb32(SB_FREE_INODES, Sb32(SB_FREE_INODES) - 1);
    m_bSuperDirty = 1;
    ZYNK_RETURN_IF_ERROR(WriteGroups());
    const std::uint32_t number = g * ipg + bit + 1;
    CInode* inode = nullptr;
    ZYNK_RETURN_IF_ERROR(GetInode(number, &inode));
    auto* e = static_cast<CExt2Inode*>(inode);
    // GetInode delivers whatever the number held before, so the old contents must be wiped before
    // the new fields are set.
    e->Clear();
    e->SetMode(mode);
    const std::uint32_t now = Now();
    e->SetAccessTime(now);
    e->SetChangeTime(now);
    e->SetModifyTime(now);
    e->m_bDirty = 1;
    // These fields live outside the raw inode, so Clear does not reset them.
    e->m_bTrimPending = 0;
    e->m_nLastLogical = e->m_nLastPhysical = 0;
    rc = WriteInode(e, false);
    PutInode(e);
    if (rc == 0) *ino = number;
    return rc;
  }
  return ZYNK_FAIL(ZYNK_ERR_CANT_CREATE_FILE);
}

std::uint32_t CExt2FS::FreeInode(std::uint32_t ino) {
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  const std::uint32_t ipg = Sb32(SB_INODES_PER_GROUP);
  // Reserved inodes, the root among them, are refused here. Only the inode itself is released; its
  // data blocks are not touched.
  if (ino < m_nFirstInode || ino > Sb32(SB_INODES) || (ino - 1) / ipg >= m_nGroups) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  const std::uint32_t g = (ino - 1) / ipg, bit = (ino - 1) % ipg;
  std::uint8_t* d = nullptr;
  ZYNK_RETURN_IF_ERROR(GetGroup(g, &d));
  const std::uint32_t bitmapBlock = zbits::GetLE32(d + GD_INODE_BITMAP);
  if (!IsBlockRangeValid(bitmapBlock, 1)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  CInode* inode = nullptr;
  ZYNK_RETURN_IF_ERROR(GetInode(ino, &inode));
  std::uint8_t* map = nullptr;
  std::uint32_t rc = GetBuffer(bitmapBlock, &map);
  // A bit already clear means the inode was free before; the counters must not be raised a second
  // time.
  if (rc == 0 && !TestBit(map, bit)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (rc == 0) {
    ClearBit(map, bit);
    rc = WriteBlock(bitmapBlock, map);
    if (rc != 0) SetBit(map, bit);
  }
  ReleaseBuffer(map, rc == 0 ? bitmapBlock : 0);
  if (rc == 0) {
    zbits::PutLE16(d + GD_FREE_INODES, std::uint16_t(zbits::GetLE16(d + GD_FREE_INODES) + 1));
    // The mode must still be intact at this point, as it decides whether the group's directory
    // count drops. The test for zero keeps the 16-bit count from wrapping.
    if (inode->IsDir() && zbits::GetLE16(d + GD_DIRS) > 0) {
      zbits::PutLE16(d + GD_DIRS, std::uint16_t(zbits::GetLE16(d + GD_DIRS) - 1));
    }
    MarkGroupDirty(g);
    SetSb32(SB_FREE_INODES, Sb32(SB_FREE_INODES) + 1);
    m_bSuperDirty = 1;
    static_cast<CExt2Inode*>(inode)->SetDeleteTime(Now());
    inode->m_bDirty = 1;
    rc = WriteInode(inode, true);
  }
  PutInode(inode);
  // Runs after a failure as well, so descriptors already dirty still get written; the earlier
  // error takes precedence in the result.
  const std::uint32_t w = WriteGroups();
  return rc != 0 ? rc : w;
}

}  // namespace ZYNK
