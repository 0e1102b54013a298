// The ext2/ext3 engine's shared ground: the error word, what it accepts of
// a volume, layouts, block transfers, the consistency check, progress, and
// the members of the core's table that only read (probe, label, used map).
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/ext2/Ext2Engine.h"
#include "vavezu/core/FsVolume.h"
#include "vavezu/core/SurfaceScan.h"

namespace ext2 {

namespace {
// State of the one progress display, shared by BeginProgress, AdvanceProgress and EndProgress.
// BeginProgress overwrites it whole, so starting a run while another is active drops the older
// one's counts.
struct ProgressRun {
  bool active = false;
  // In whatever unit the caller counts, such as blocks for RewriteBlocks. BeginProgress keeps
  // total at 1 or more; done may run past total and is clamped when it is reported.
  std::uint64_t done = 0, total = 0;
  std::int64_t start = 0;
} g_progress;
}  // namespace

namespace {

// One feature bit of the superblock. The word number is also the index into the words array of
// FeatureProblem, so the two must keep the same order.
struct Feature {
  int word;  // 0 compatible, 1 incompatible, 2 read-only compatible
  std::uint32_t bit;
  const char* name;
};

// Every feature bit by the name mke2fs gives it, so that a refusal names it.
constexpr Feature kFeatures[] = {
    {0, 0x0001, "dir_prealloc"},  {0, 0x0002, "imagic_inodes"},   {0, 0x0004, "has_journal"},
    {0, 0x0008, "ext_attr"},      {0, 0x0010, "resize_inode"},    {0, 0x0020, "dir_index"},
    {0, 0x0040, "lazy_bg"},       {0, 0x0100, "snapshot_bitmap"}, {0, 0x0200, "sparse_super2"},
    {0, 0x0400, "fast_commit"},   {0, 0x0800, "stable_inodes"},   {0, 0x1000, "orphan_file"},
    {1, 0x0001, "compression"},   {1, 0x0002, "filetype"},        {1, 0x0004, "needs_recovery"},
    {1, 0x0008, "journal_dev"},   {1, 0x0010, "meta_bg"},         {1, 0x0040, "extent"},
    {1, 0x0080, "64bit"},         {1, 0x0100, "mmp"},             {1, 0x0200, "flex_bg"},
    {1, 0x0400, "ea_inode"},      {1, 0x1000, "dirdata"},         {1, 0x2000, "metadata_csum_seed"},
    {1, 0x4000, "large_dir"},     {1, 0x8000, "inline_data"},     {1, 0x10000, "encrypt"},
    {1, 0x20000, "casefold"},     {2, 0x0001, "sparse_super"},    {2, 0x0002, "large_file"},
    {2, 0x0004, "btree_dir"},     {2, 0x0008, "huge_file"},       {2, 0x0010, "uninit_bg"},
    {2, 0x0020, "dir_nlink"},     {2, 0x0040, "extra_isize"},     {2, 0x0100, "quota"},
    {2, 0x0200, "bigalloc"},      {2, 0x0400, "metadata_csum"},   {2, 0x0800, "replica"},
    {2, 0x1000, "read-only"},     {2, 0x2000, "project"},         {2, 0x4000, "shared_blocks"},
    {2, 0x8000, "verity"},        {2, 0x10000, "orphan_present"},
};

// What the engine reads and writes: the features mke2fs gives ext2 and
// ext3 (and those ext4 shares with them that change nothing of the block
// layout: hashed folders keep file-relative block numbers, huge files and
// larger inodes only widen fields the engine copies whole). A journal that
// waits to be replayed is not: its blocks would overwrite what a resize
// moved.
constexpr std::uint32_t kCompatKnown = 0x0001 | kExt2CompatHasJournal | kExt2CompatExtAttr |
                                       kExt2CompatResizeInode | kExt2CompatDirIndex;
// needs_recovery (0x0004) is left out, and FeatureProblem looks at this word in both modes, so a
// volume with an unreplayed journal is refused for reading as well as for writing.
constexpr std::uint32_t kIncompatKnown = kExt2IncompatFiletype;
constexpr std::uint32_t kRoKnown = kExt2RoCompatSparseSuper | kExt2RoCompatLargeFile | kExt2RoCompatHugeFile |
                                   kExt2RoCompatDirNlink | kExt2RoCompatExtraIsize;
// A bit no tool sets any more, which a reader may pass over.
constexpr std::uint32_t kRoBtreeDir = 0x0004;

// Gives the first table entry of this word with a bit in common, so one name stands for several
// unknown bits: bits 0x0240 of word 1 give "extent" (0x0040), and flex_bg (0x0200) goes
// unmentioned. Null means that no entry matches, and the caller prints the bits in hex.
const char* FeatureName(int word, std::uint32_t bits) {
  for (const Feature& f : kFeatures)
    if (f.word == word && (bits & f.bit)) return f.name;
  return nullptr;
}

}  // namespace

// Returns null when the volume is acceptable, otherwise a phrase that completes "The ext2 volume
// has ...". The phrase is either a literal or lies in the static buffer, which a later call may
// overwrite, so it must be used before asking again. Without strict, just the block size and the
// incompatible and read-only compatible features are judged.
const char* FeatureProblem(const Ext2SuperBlock& sb, bool strict) {
  static char text[160];
  // Comes first in both modes, so that the size comparisons further down work with blocks of 1, 2
  // or 4 KiB only.
  if (sb.logBlockSize > 2) return "blocks larger than 4 KiB";
  // What remains in each word are the bits the engine does not know; zero means nothing to
  // complain about. The btree_dir bit is forgiven for readers and refused under strict.
  const std::uint32_t words[3] = {sb.featureCompat & ~kCompatKnown, sb.featureIncompat & ~kIncompatKnown,
                                  sb.featureRoCompat & ~(strict ? kRoKnown : kRoKnown | kRoBtreeDir)};
  // Reading (maps, labels) takes unknown compatible features, which by
  // their definition leave the volume readable; a job that writes does not.
  for (int w = strict ? 0 : 1; w < 3; ++w) {
    if (!words[w]) continue;
    if (const char* name = FeatureName(w, words[w]))
      std::snprintf(text, sizeof text, "the feature %s", name);
    else
      std::snprintf(text, sizeof text, "%s features 0x%X",
                    w == 0 ? "compatible" : w == 1 ? "incompatible" : "read-only compatible", words[w]);
    return text;
  }
  // Readers stop here: the remaining tests concern jobs that rewrite the volume.
  if (!strict) return nullptr;
  if (sb.revLevel > 1) return "a revision above 1";
  // Revision 0 superblocks have no meaningful inode size or first inode fields: there inodes are
  // 128 bytes and the first free one is 11 by definition, so nothing is tested.
  if (sb.revLevel == 1) {
    const std::uint32_t size = sb.inodeSize;
    // The last term lets powers of two through: 256 & 255 is 0, while 192 & 191 is 128 and is
    // refused. A power of two no larger than a block also means that no inode straddles two
    // blocks, which the slot arithmetic of UpdateInodeBlock needs.
    if (size < kInodeSize || size > BlockSize(sb) || (size & (size - 1)) != 0) {
      std::snprintf(text, sizeof text, "%u-byte inodes", size);
      return text;
    }
    if (sb.firstInode != 11) return "a first inode other than 11";
  }
  if (sb.journalDev != 0) return "an external journal";
  // The resize inode's table of reserved descriptor blocks is one block of
  // pointers; more than it holds is not a layout mke2fs makes.
  if ((sb.featureCompat & kExt2CompatResizeInode) && sb.reservedGdtBlocks > BlockSize(sb) / 4)
    return "more reserved descriptor blocks than the resize inode holds";
  if (!(sb.featureCompat & kExt2CompatResizeInode) && sb.reservedGdtBlocks != 0)
    return "reserved descriptor blocks without the resize inode";
  return nullptr;
}

// Derives the group geometry from the superblock alone, without rejecting anything. Example with 1
// KiB blocks, blocksCount 20481, firstDataBlock 1, 8192 blocks and 2048 inodes of 128 bytes per
// group: span 20480, 3 groups, 96 descriptor bytes in 1 block, 256 inode table blocks, and 20480 -
// 16384 = 4096 blocks in the last group.
Layout LayoutOf(const Ext2SuperBlock& sb) {
  Layout l;
  const std::uint32_t bs = BlockSize(sb);
  // A zero here would divide by zero below. ReadSuper and CheckSuper refuse such a volume, but
  // this function may see the superblock before they have judged it.
  const std::uint32_t bpg = sb.blocksPerGroup ? sb.blocksPerGroup.Get() : 1;
  const std::uint32_t span = sb.blocksCount > sb.firstDataBlock ? sb.blocksCount - sb.firstDataBlock : 0;
  l.groups = (span + bpg - 1) / bpg;
  l.descBlocks = static_cast<std::uint32_t>((std::uint64_t{l.groups} * 32 + bs - 1) / bs);
  l.itableBlocks = static_cast<std::uint32_t>((std::uint64_t{sb.inodesPerGroup} * InodeBytes(sb) + bs - 1) / bs);
  // A remainder of 0 means that the last group is full, not empty.
  l.lastGroupBlocks = span % bpg ? span % bpg : bpg;
  return l;
}

bool GroupHasSuper(const Ext2SuperBlock& sb, std::uint32_t g) { return Ext2GroupHasSuper(sb.featureRoCompat, g); }

// Blocks at the start of group g taken by the superblock copy, the descriptor table and the
// descriptor blocks reserved for growth; 0 for a group without a copy. With 1 descriptor block and
// 256 reserved ones this is 258. The group's bitmaps follow behind it in the layout
// LayoutGroupDesc makes.
std::uint32_t CopyBlocks(const Ext2SuperBlock& sb, const Layout& lay, std::uint32_t g) {
  return GroupHasSuper(sb, g) ? 1 + lay.descBlocks + ReservedGdt(sb) : 0;
}

// Adds up the whole copies, descriptor and reserved blocks included, so the result is not the
// number of superblocks.
std::uint32_t CountSuperBlocks(const Ext2SuperBlock& sb, const Layout& lay) {
  std::uint32_t n = 0;
  for (std::uint32_t g = 0; g < lay.groups; ++g) n += CopyBlocks(sb, lay, g);
  return n;
}

// The space an inode takes, in 512-byte sectors, indirect and attribute blocks included.
std::uint64_t InodeSectors(const Ext2SuperBlock& sb, const Ext2Inode& inode) {
  std::uint64_t n = inode.blocks.Get();
  // With huge files the count has 16 more bits, and may count blocks.
  if (sb.featureRoCompat & kExt2RoCompatHugeFile) {
    // The first two bytes of osd2 are bits 32 to 47 of the count, so a 1 there adds 2^32. With the
    // huge-file flag the count is in blocks: 1000 blocks of 4 KiB become 8000 sectors.
    n |= std::uint64_t{zbits::GetLE16(inode.osd2)} << 32;
    if (inode.flags & kHugeFileFlag) n *= SectorsPerBlock(sb);
  }
  return n;
}

// Tells whether the 15 slots hold block numbers. UpdateInodeBlock relies on it: a device number,
// or the text of a short link, would otherwise be looked up in the block map and changed. Devices,
// FIFOs and sockets have none. Other types count as having them, mode 0 included, which is what
// the bad-block inode from WriteBadInode carries.
bool HasBlockPointers(const Ext2SuperBlock& sb, const Ext2Inode& inode) {
  const std::uint32_t type = inode.mode & 0xF000;
  if (type == 0x2000 || type == 0x6000 || type == 0x1000 || type == 0xC000) return false;
  if (type != 0xA000) return true;
  // A symbolic link whose only block, if any, is its attribute block keeps
  // its target in the slots.
  const std::uint64_t acl = inode.fileAcl ? SectorsPerBlock(sb) : 0;
  // With 4 KiB blocks, a short link with an attribute block counts 8 sectors against 8 and has no
  // pointers, while a long link without one counts 8 against 0 and has them.
  return InodeSectors(sb, inode) > acl;
}

std::uint32_t GroupBlocks(const Ext2SuperBlock& sb, const Layout& lay, std::uint32_t g) {
  return g + 1 == lay.groups ? lay.lastGroupBlocks : sb.blocksPerGroup.Get();
}

// Builds the descriptors of an empty volume. Each group holds, from its start, its superblock copy
// if it has one, the block bitmap, the inode bitmap and the inode table. Example: group 0 starting
// at block 0 with a copy of 2 blocks gets its bitmaps at 2 and 3 and its table at 4; with 32768
// blocks and a 512-block table, 32768 - 2 - 2 - 512 = 32252 remain free.
void LayoutGroupDesc(const Ext2SuperBlock& sb, const Layout& lay, std::vector<Ext2GroupDesc>* desc) {
  desc->assign(lay.groups, Ext2GroupDesc{});
  for (std::uint32_t g = 0; g < lay.groups; ++g) {
    Ext2GroupDesc& d = (*desc)[g];
    const std::uint32_t copy = CopyBlocks(sb, lay, g);
    const std::uint32_t b = GroupStart(sb, g) + copy;
    d.blockBitmap = b;
    d.inodeBitmap = b + 1;
    d.inodeTable = b + 2;
    // The last group's size counts to the volume's end, so it still holds
    // the first data block; that block comes off at the end.
    const std::uint32_t size = g + 1 == lay.groups ? sb.blocksCount - g * sb.blocksPerGroup : sb.blocksPerGroup.Get();
    d.freeBlocksCount = static_cast<std::uint16_t>(size - copy - 2 - lay.itableBlocks);
    d.freeInodesCount = static_cast<std::uint16_t>(sb.inodesPerGroup.Get());
    d.usedDirsCount = 0;
  }
  // Group 0 of an empty volume already has inodes 1 to 11 taken, the ten reserved ones and
  // lost+found, and two folders, the root and lost+found. Without groups there is no element to
  // correct.
  if (lay.groups) {
    (*desc)[0].freeInodesCount = static_cast<std::uint16_t>((*desc)[0].freeInodesCount - 11);
    Ext2GroupDesc& last = (*desc)[lay.groups - 1];
    // With blocksCount 20481, firstDataBlock 1 and 8192 blocks per group, the last of 3 groups was
    // sized 20481 - 16384 = 4097 above; taking off 1 gives the 4096 that LayoutOf reports.
    last.freeBlocksCount = static_cast<std::uint16_t>(last.freeBlocksCount - sb.firstDataBlock);
    (*desc)[0].usedDirsCount = 2;
  }
}

// Marks everything used, then frees the bits from used up to groupSize. Bits past the group's end
// must stay set, because CheckBitmap and RecountFree count zeros over the whole bitmap block. With
// groupSize 4096, used 300 and length 1024, 3796 bits are clear and bits 4096 to 8191 stay set.
void InitBitmap(std::uint32_t groupSize, std::uint32_t used, std::uint32_t length, std::uint8_t* bits) {
  std::memset(bits, 0xFF, length);
  for (std::uint32_t i = used; i < groupSize && i < length * 8; ++i) ClearBit(bits, i);
}

// Counts set bits a byte at a time, then singly for a length that is no multiple of 8: for 13
// bits, byte 0 is counted at once and bits 8 to 12 one by one.
std::uint32_t CountBits(std::uint32_t bits, const std::uint8_t* map) {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < bits / 8; ++i) n += static_cast<std::uint32_t>(__builtin_popcount(map[i]));
  for (std::uint32_t i = bits & ~7u; i < bits; ++i) n += TestBit(map, i);
  return n;
}

namespace {
// Moves count sectors in one direction, chosen by flags (0 reads). It stops at the first failing
// piece with the error word set to that error and step; pieces before it have already been
// transferred, so a failed write may be partly on the disk. A count of 0 succeeds without touching
// the drive.
bool Transfer(std::uint32_t flags, const DriveParams& drive, std::uint64_t sector, std::uint64_t count, void* data,
              const char* step) {
  auto* p = static_cast<std::uint8_t*>(data);
  // Pieces of up to 1 MiB: the disk layer takes any length, and a flushed
  // write is synced once per piece.
  constexpr std::uint64_t kPiece = 2048;
  while (count) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kPiece));
    if (const EngineError e = AbsRW(flags, &drive, sector, n, p)) {
      SetError(e, step);
      return false;
    }
    sector += n;
    count -= n;
    p += std::size_t{n} * 512;
  }
  return true;
}
}  // namespace

// Block numbers count from the volume's start and first is the sector where the volume begins. The
// superblock is used for the block size only. The product is widened first: block 600000000 at 8
// sectors is sector 4800000000, which no longer fits 32 bits.
bool BlockRead(const DriveParams& drive, std::uint64_t first, const Ext2SuperBlock& sb, std::uint32_t block,
               std::uint32_t count, void* data) {
  const std::uint32_t spb = SectorsPerBlock(sb);
  return Transfer(0, drive, first + std::uint64_t{block} * spb, std::uint64_t{count} * spb, data, "block_read");
}

// The cast is there because Transfer has one buffer parameter for both directions; with the write
// flag the buffer is the source.
bool BlockWrite(const DriveParams& drive, std::uint64_t first, const Ext2SuperBlock& sb, std::uint32_t block,
                std::uint32_t count, const void* data) {
  const std::uint32_t spb = SectorsPerBlock(sb);
  return Transfer(bio::kAbsWrite, drive, first + std::uint64_t{block} * spb, std::uint64_t{count} * spb,
                  const_cast<void*>(data), "block_write");
}

// The superblock lies 1024 bytes into the volume whatever the block size, hence sector 2 and 2
// sectors. Past this function the volume has at least one group and nonzero group sizes. On
// failure the layout is left as it was, while sb may already be filled in.
bool ReadSuper(const Job& job, Ext2SuperBlock* sb, Layout* lay) {
  std::uint8_t raw[1024];
  if (!Transfer(0, job.src, job.srcFirst + 2, 2, raw, "read_super")) return false;
  if (!LoadRecord(*sb, raw, sizeof raw) || sb->magic != kExt2Magic) {
    SetError(kErrBadVolume, "read_super: Wrong magic signature");
    return false;
  }
  // These few values feed the shifts and divisions of the layout, so they are refused here and not
  // left to CheckSuper, which runs later.
  if (sb->logBlockSize > 2 || sb->blocksPerGroup == 0 || sb->inodesPerGroup == 0 ||
      sb->blocksCount <= sb->firstDataBlock) {
    SetError(kErrBadVolume, "read_super");
    return false;
  }
  *lay = LayoutOf(*sb);
  return true;
}

// Tests whether the superblock's numbers agree with each other, without reading the disk. The
// groups times the inodes per group must give the inode count exactly: 3 groups of 2048 need 6144.
bool CheckSuper(const Ext2SuperBlock& sb) {
  // A group has one bitmap block, so it can hold no more blocks or inodes than that block has
  // bits: 32768 with 4 KiB blocks. The min keeps the shift defined for a wild logBlockSize, which
  // is refused only in the expression that follows.
  const std::uint32_t bits = 8 * (1024u << std::min<std::uint32_t>(sb.logBlockSize, 3));
  const bool ok = sb.reservedBlocksCount <= sb.blocksCount && sb.freeBlocksCount <= sb.blocksCount &&
                  sb.freeInodesCount <= sb.inodesCount && sb.firstDataBlock < sb.blocksCount &&
                  sb.logBlockSize <= 2 && sb.blocksPerGroup <= bits && sb.inodesPerGroup <= bits &&
                  sb.magic == kExt2Magic && sb.blocksPerGroup != 0 && sb.inodesPerGroup != 0 &&
                  InodeBytes(sb) >= kInodeSize && InodeBytes(sb) <= BlockSize(sb) &&
                  (InodeBytes(sb) & (InodeBytes(sb) - 1)) == 0 &&
                  std::uint64_t{LayoutOf(sb).groups} * sb.inodesPerGroup == sb.inodesCount;
  if (!ok) SetError(kErrBadVolume, "check_super");
  return ok;
}

// Packs the descriptors 32 bytes apart into whole blocks, with zeros behind the last one. The
// caller's descBlocks must cover them: 100 groups take 3200 bytes, which is 4 blocks of 1 KiB with
// 896 zero bytes at the end.
std::vector<std::uint8_t> StoreDescs(const std::vector<Ext2GroupDesc>& desc, std::uint32_t blockSize,
                                     std::uint32_t descBlocks) {
  std::vector<std::uint8_t> bytes(std::size_t{descBlocks} * blockSize, 0);
  for (std::size_t g = 0; g < desc.size(); ++g) (void)StoreRecord(desc[g], bytes.data(), bytes.size(), g * 32);
  return bytes;
}

// The reverse of StoreDescs; false means that the bytes end before the last group. ReadGroupDesc
// sizes its buffer by descBlocks, which LayoutOf rounds up from 32 bytes per group, so the records
// fit there.
bool LoadDescs(const std::uint8_t* bytes, std::size_t size, std::uint32_t groups, std::vector<Ext2GroupDesc>* desc) {
  desc->assign(groups, Ext2GroupDesc{});
  for (std::uint32_t g = 0; g < groups; ++g)
    if (!LoadRecord((*desc)[g], bytes, size, std::size_t{g} * 32)) return false;
  return true;
}

bool ReadGroupDesc(const Job& job, const Ext2SuperBlock& sb, const Layout& lay, std::vector<Ext2GroupDesc>* desc) {
  // The descriptor table starts in the block after the superblock's: block 2 with 1 KiB blocks,
  // block 1 with larger ones. It must end inside the volume before anything is read.
  if (sb.firstDataBlock + 1 + lay.descBlocks > sb.blocksCount) {
    SetError(kErrBadVolume, "read_group_desc");
    return false;
  }
  std::vector<std::uint8_t> raw(std::size_t{lay.descBlocks} * BlockSize(sb));
  if (!BlockRead(job.src, job.srcFirst, sb, sb.firstDataBlock + 1, lay.descBlocks, raw.data())) return false;
  return LoadDescs(raw.data(), raw.size(), lay.groups, desc);
}

// Loads one bitmap block per group, block bitmaps for which 0 and inode bitmaps otherwise. Group
// g's map starts at byte g times the block size, the indexing CheckBitmap and CheckMetadataUsed
// use.
bool ReadBitmaps(const Job& job, const Ext2SuperBlock& sb, const std::vector<Ext2GroupDesc>& desc, const Layout& lay,
                 int which, std::vector<std::uint8_t>* maps) {
  const std::uint32_t bs = BlockSize(sb);
  maps->assign(std::size_t{lay.groups} * bs, 0);
  for (std::uint32_t g = 0; g < lay.groups; ++g) {
    const std::uint32_t b = which == 0 ? desc[g].blockBitmap.Get() : desc[g].inodeBitmap.Get();
    // Compared against the volume only; that a bitmap lies in its own group is for CheckGroupDesc,
    // which CheckExt2 runs first.
    if (b >= sb.blocksCount) {
      SetError(kErrBadVolume, "read_bitmaps");
      return false;
    }
    if (!BlockRead(job.src, job.srcFirst, sb, b, 1, maps->data() + std::size_t{g} * bs)) return false;
  }
  return true;
}

namespace {

// Requires a group's bitmaps and inode table to lie inside that group and apart from one another.
// Volumes with flex_bg may place them elsewhere, but CheckExt2 has refused that feature by now.
bool CheckGroupDesc(const Ext2SuperBlock& sb, const Layout& lay, const std::vector<Ext2GroupDesc>& desc) {
  for (std::uint32_t g = 0; g < lay.groups; ++g) {
    const Ext2GroupDesc& d = desc[g];
    const std::uint32_t start = GroupStart(sb, g), end = start + GroupBlocks(sb, lay, g);
    const std::uint32_t bb = d.blockBitmap, ib = d.inodeBitmap, it = d.inodeTable;
    // The sum is widened so that a table number near 2^32 cannot wrap round to a small one and
    // pass. The overlap tests after it add in 32 bits, which is enough once the table is known to
    // end within the group.
    const bool ok = bb >= start && bb < end && ib >= start && ib < end && it >= start &&
                    std::uint64_t{it} + lay.itableBlocks < end && bb != ib &&
                    !(bb >= it && bb < it + lay.itableBlocks) && !(ib >= it && ib < it + lay.itableBlocks) &&
                    d.freeBlocksCount <= sb.blocksPerGroup && d.freeInodesCount <= sb.inodesPerGroup &&
                    d.usedDirsCount <= sb.inodesPerGroup;
    if (!ok) {
      SetError(kErrBadVolume, "check_group_desc");
      return false;
    }
  }
  return true;
}

// Every block a group's tables take is used in its block bitmap: tables
// that overlap data (an inode size that lies, say) are caught here.
bool CheckMetadataUsed(const Ext2SuperBlock& sb, const Layout& lay, const std::vector<Ext2GroupDesc>& desc,
                       const std::vector<std::uint8_t>& maps) {
  const std::uint32_t bs = BlockSize(sb);
  for (std::uint32_t g = 0; g < lay.groups; ++g) {
    const std::uint8_t* map = maps.data() + std::size_t{g} * bs;
    const std::uint32_t start = GroupStart(sb, g);
    // The bit number is relative to the group, so b must lie in it. CheckGroupDesc has made sure
    // of that for the bitmaps and the table; without it the index could point outside the map.
    const auto used = [&](std::uint32_t b) { return TestBit(map, b - start); };
    bool ok = used(desc[g].blockBitmap) && used(desc[g].inodeBitmap);
    for (std::uint32_t i = 0; ok && i < CopyBlocks(sb, lay, g); ++i) ok = used(start + i);
    for (std::uint32_t i = 0; ok && i < lay.itableBlocks; ++i) ok = used(desc[g].inodeTable + i);
    if (!ok) {
      SetError(kErrBadVolume, "check_bitmap");
      return false;
    }
  }
  return true;
}

// Compares the bitmaps with the free counts of the descriptors and the superblock. Zeros are
// counted over the whole bitmap block, so the bits past a group's end must be set: a last group of
// 4096 blocks with 1 KiB blocks would otherwise show 4096 free blocks too many and be refused.
bool CheckBitmap(const Ext2SuperBlock& sb, const Layout& lay, const std::vector<Ext2GroupDesc>& desc,
                 const std::vector<std::uint8_t>& maps, int which) {
  const std::uint32_t bs = BlockSize(sb);
  std::uint64_t sum = 0;
  // Runs on block maps only, since inode maps say nothing about the blocks the tables take.
  if (which == 0 && !CheckMetadataUsed(sb, lay, desc, maps)) return false;
  for (std::uint32_t g = 0; g < lay.groups; ++g) {
    const std::uint32_t set = CountBits(bs * 8, maps.data() + std::size_t{g} * bs);
    const std::uint32_t free = bs * 8 - set;
    const std::uint32_t recorded = which == 0 ? desc[g].freeBlocksCount.Get() : desc[g].freeInodesCount.Get();
    if (free != recorded) {
      SetError(kErrBadVolume, "check_bitmap");
      return false;
    }
    sum += free;
  }
  // Each group may agree with its descriptor while the superblock's total does not; the resize
  // works with both, so both must match.
  if (sum != (which == 0 ? sb.freeBlocksCount.Get() : sb.freeInodesCount.Get())) {
    SetError(kErrBadVolume, "check_bitmap");
    return false;
  }
  return true;
}

}  // namespace

// Checks the source volume without writing to it. On false after a failed test, the error word
// names the step. The strict form is for jobs that change the volume, the other for those that
// read it.
bool CheckExt2(const Job& job, bool strict) {
  Ext2SuperBlock sb{};
  Layout lay;
  if (!ReadSuper(job, &sb, &lay)) return false;
  // Features that change where groups keep their tables are told before
  // the tables are judged.
  if (const char* problem = FeatureProblem(sb, false)) {
    ReportText("The ext2 volume has %s, which this engine does not read.\n", problem);
    SetError(kErrUnsupported, "check_ext2");
    return false;
  }
  if (!CheckSuper(sb)) return false;
  if (const char* problem = strict ? FeatureProblem(sb, true) : nullptr) {
    ReportText("The ext2 volume has %s, which this engine does not handle.\n", problem);
    SetError(kErrUnsupported, "check_ext2");
    return false;
  }
  std::vector<Ext2GroupDesc> desc;
  std::vector<std::uint8_t> blocks, inodes;
  // The order matters: the descriptors must be in range before they are used to read bitmaps and
  // to index into them, and the && stops at the first step that fails.
  return ReadGroupDesc(job, sb, lay, &desc) && CheckGroupDesc(sb, lay, desc) &&
         ReadBitmaps(job, sb, desc, lay, 0, &blocks) && ReadBitmaps(job, sb, desc, lay, 1, &inodes) &&
         CheckBitmap(sb, lay, desc, blocks, 0) && CheckBitmap(sb, lay, desc, inodes, 1);
}

// Translates the core's parameters into the engine's own job. The destination starts as the source
// and is replaced when a separate target is given; the job then gets mode 3, in which the resize
// code writes blocks to their mapped places.
bool InitJob(const FsJobParams& p, Job* job) {
  *job = Job{};
  if (GetDriveParameters(p.disk, &job->src, 0) != 0) {
    SetError(kErrDrive, "init_job");
    return false;
  }
  job->dst = job->src;
  job->srcFirst = job->dstFirst = p.firstSector;
  job->sectors = p.sectorCount;
  job->scan = (p.options & 0x20) != 0;
  // The label is an 11-character field padded with spaces or zeros. The trailing padding is
  // dropped, so "DATA" followed by seven spaces copies 4 characters, while spaces within the label
  // stay.
  std::size_t n = 11;
  while (n && (p.label[n - 1] == ' ' || p.label[n - 1] == 0)) --n;
  std::memcpy(job->name, p.label, n);
  job->blockSize = std::uint32_t{p.sectorsPerCluster} * 512;
  job->letter = p.tempDriveLetter;
  job->tempDisk = p.tempDisk;
  job->tempFirst = p.tempFirstSector;
  // Where an interrupted run takes up again; RewriteBlocks and WriteBadInode read the meaning of
  // the position from the stage it belongs to.
  job->stage = p.resumeStep;
  job->position = p.resumePosition;
  job->fast = (p.modes & fscore::kModeFast) != 0;
  if (p.targetDisk != fscore::kInPlace) {
    if (GetDriveParameters(p.targetDisk, &job->dst, 0) != 0) {
      SetError(kErrDrive, "init_job");
      return false;
    }
    job->dstFirst = p.targetFirstSector;
    job->mode = 3;
  }
  return true;
}



// A total of 0, as when a resumed stage has nothing left to do, becomes 1 so that the display has
// a whole to measure against.
void BeginProgress(std::uint64_t total) {
  g_progress = ProgressRun{true, 0, total ? total : 1, GetTimeSeconds()};
  ReportBeginPercent();
  ReportProgress(0, g_progress.total, g_progress.start);
}

// Does nothing outside a run, so code shared by several callers may report without knowing whether
// a display is open.
void AdvanceProgress(std::uint64_t n) {
  if (!g_progress.active) return;
  g_progress.done += n;
  ReportProgress(std::min(g_progress.done, g_progress.total), g_progress.total, g_progress.start);
}

// Shows the full total even when fewer units were counted, and closes the display once: a second
// call finds the run inactive.
void EndProgress() {
  if (!g_progress.active) return;
  ReportProgress(g_progress.total, g_progress.total, g_progress.start);
  ReportEndPercent();
  g_progress.active = false;
}


// How many pointer blocks to set aside for a file of n blocks; the first 12 need none. With 1 KiB
// blocks one pointer block holds 256 entries: n = 269 leaves 257 entries, which take 2 blocks, and
// those take 1 more, giving 3.
std::uint32_t IndirectBlocksNeeded(const Ext2SuperBlock& sb, std::uint32_t n) {
  if (n <= 12) return 0;
  const std::uint32_t per = BlockSize(sb) / 4;
  std::uint32_t m = n - 12, total = 0;
  // One block per level until a level fits in one block.
  while (true) {
    m = (m + per - 1) / per;
    total += m;
    if (m <= 1) break;
  }
  return total;
}

// The list holds the n data blocks first and behind them the blocks that may be used for pointers.
// n must be above 12, as the callers check; they fill the first 12 slots themselves. Nothing on
// the volume refers to the blocks written here until the caller stores the returned pointers.
bool WriteIndirectLevels(const DriveParams& drive, std::uint64_t first, const Ext2SuperBlock& sb,
                         const std::vector<std::uint32_t>& values, std::uint32_t n, std::uint32_t* pointers) {
  const std::uint32_t bs = BlockSize(sb), per = bs / 4;
  std::vector<std::uint8_t> block(bs);
  // Level by level: the entries are packed into blocks taken from the
  // numbers behind them; the first block is the level's pointer, the others
  // are the entries of the next level (single, double, triple).
  std::vector<std::uint32_t> entries(values.begin() + 12, values.begin() + n);
  std::size_t next = n;
  for (int slot = 12; slot < 15; ++slot) {
    const std::size_t blocks = (entries.size() + per - 1) / per;
    // Too few spare numbers leave the loop and end in the limit error, the same as a list that
    // three levels cannot hold.
    if (next + blocks > values.size()) break;
    std::vector<std::uint32_t> written;
    for (std::size_t b = 0; b < blocks; ++b) {
      // The buffer is reused, and a partly filled pointer block must end in zeros, or stale
      // entries would be read as blocks of the file.
      std::fill(block.begin(), block.end(), 0);
      for (std::size_t i = 0; i < per && b * per + i < entries.size(); ++i)
        zbits::PutLE32(block.data() + 4 * i, entries[b * per + i]);
      const std::uint32_t at = values[next++];
      if (!BlockWrite(drive, first, sb, at, 1, block.data())) return false;
      written.push_back(at);
    }
    // For 257 entries of 1 KiB blocks, slot 12 writes A with 256 entries and B with 1. A becomes
    // the single indirect pointer and B is the sole entry of the next level, so slot 13 writes C
    // holding B, and C is the double indirect pointer.
    pointers[slot] = written[0];
    if (written.size() == 1) return true;
    entries.assign(written.begin() + 1, written.end());
  }
  SetError(kErrLimit, "write_indirect_levels");
  return false;
}

namespace {
// Walks one pointer tree depth first. At depth 0 the entries are data blocks, above that they are
// pointer blocks, so the recursion is at most as deep as the depth passed in. A pointer block is
// listed before those under it. On failure the lists keep what was gathered so far.
bool OpenIndirect(const DriveParams& drive, std::uint64_t first, const Ext2SuperBlock& sb, std::uint32_t block,
                  int depth, std::uint32_t limit, std::vector<std::uint32_t>* data,
                  std::vector<std::uint32_t>* indirect) {
  if (block >= limit) {
    SetError(kErrBadVolume, "open_indirect");
    return false;
  }
  if (indirect) indirect->push_back(block);
  const std::uint32_t bs = BlockSize(sb);
  // A buffer per call: the parent still has entries to read after the recursion returns.
  std::vector<std::uint8_t> own(bs);
  if (!BlockRead(drive, first, sb, block, 1, own.data())) return false;
  for (std::uint32_t i = 0; i < bs / 4; ++i) {
    const std::uint32_t e = zbits::GetLE32(own.data() + 4 * i);
    if (e == 0) continue;  // a hole of a sparse file
    if (e >= limit) {
      SetError(kErrBadVolume, "open_indirect");
      return false;
    }
    if (depth == 0)
      data->push_back(e);
    else if (!OpenIndirect(drive, first, sb, e, depth - 1, limit, data, indirect))
      return false;
  }
  return true;
}
}  // namespace

// Appends a file's blocks to the lists, which are not cleared first. Data blocks come in file
// order with holes left out, so a place in the list is not a block number within the file. The
// limit is the first block number that is no longer valid; indirect may be null when the pointer
// blocks are not wanted.
bool GetFileBlocks(const DriveParams& drive, std::uint64_t first, const Ext2SuperBlock& sb, const std::uint32_t* ptrs,
                   std::uint32_t limit, std::vector<std::uint32_t>* data, std::vector<std::uint32_t>* indirect) {
  for (int i = 0; i < 12; ++i) {
    if (ptrs[i] == 0) continue;
    if (ptrs[i] >= limit) {
      SetError(kErrBadVolume, "get_file_blocks");
      return false;
    }
    data->push_back(ptrs[i]);
  }
  // Slots 12, 13 and 14 are the single, double and triple indirect pointers, so d is both the
  // slot's offset and the depth of its tree.
  for (int d = 0; d < 3; ++d)
    if (ptrs[12 + d] && !OpenIndirect(drive, first, sb, ptrs[12 + d], d, limit, data, indirect))
      return false;
  return true;
}

}  // namespace ext2

// ---- the members of the core's table that read ----

using namespace ext2;

namespace {

// Reads sectors of a volume that may be reached through a reader.
std::uint32_t ReadVolume(const FsSectorIo& io, std::uint64_t first, std::uint64_t sector, std::uint64_t count,
                         std::uint8_t* out) {
  // Splits the read as Transfer does, but returns the code and leaves the error word alone,
  // because these callers report through their return value.
  while (count) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 2048));
    if (const EngineError e = io.Transfer(bio::kAbsRetry, first + sector, n, out)) return e;
    sector += n;
    count -= n;
    out += std::size_t{n} * 512;
  }
  return 0;
}

// The superblock of a volume when it is ext2/ext3 as far as reading goes:
// the magic 0xEF53 alone, and features a reader may take (3 when not).
std::uint32_t ReadReadableSuper(const FsSectorIo& io, std::uint64_t first, Ext2SuperBlock* sb) {
  std::uint8_t raw[1024];
  if (const std::uint32_t e = ReadVolume(io, first, 2, 2, raw)) return e;
  if (!LoadRecord(*sb, raw, sizeof raw)) return fscore::kCodeInternal;
  if (sb->magic != kExt2Magic) return fscore::kCodeUnknownFs;
  if (const char* problem = FeatureProblem(*sb, false)) {
    // The job that found the volume tells why it goes no further.
    ReportText("The ext2 volume has %s, which this engine does not read.\n", problem);
    if (IsDebugLogOpen()) DebugLogPrintf("Ext2FS: %s not handled\n", problem);
    return fscore::kCodeUnknownFs;
  }
  // The first tests protect later divisions and the group count. The last refuses more than one
  // inode per 256 bytes: a 1 KiB block allows 4 and a 4 KiB block 16.
  if (sb->blocksPerGroup == 0 || sb->inodesPerGroup == 0 || sb->blocksCount <= sb->firstDataBlock ||
      std::uint64_t{sb->blocksCount} * (4u << sb->logBlockSize) < sb->inodesCount)
    return fscore::kCodeBadFsData;
  return 0;
}

void LogSuper(const Ext2SuperBlock& sb) {
  if (!IsDebugLogOpen()) return;
  // One byte longer than the field, since a label of 16 characters is stored without a closing
  // zero.
  char name[17] = {};
  std::memcpy(name, sb.volumeName, 16);
  // Copied into plain integers first, because the superblock's fields are wrapper objects and
  // cannot go through printf's variable arguments as they are.
  const unsigned v[] = {sb.inodesCount,    sb.blocksCount,   sb.reservedBlocksCount, sb.freeBlocksCount,
                        sb.freeInodesCount, sb.firstDataBlock, SectorsPerBlock(sb),    sb.logFragSize,
                        sb.blocksPerGroup, sb.fragsPerGroup,  sb.inodesPerGroup};
  DebugLogPrintf("Ext2FS superblock:\nTotInds:  %10u  %#10X\nTotBlks:  %10u  %#10X\nResBlks:  %10u  %#10X\n"
                 "FreBlks:  %10u  %#10X\nFreInds:  %10u  %#10X\nFDatBlk:  %10u  %#10X\nBlkSect:  %10u\n"
                 "FrgSize:  %10u  %#10X\nGrpBlks:  %10u  %#10X\nGrpFrgs:  %10u  %#10X\nGrpInds:  %10u  %#10X\n"
                 "VolLb:    %s\n",
                 v[0], v[0], v[1], v[1], v[2], v[2], v[3], v[3], v[4], v[4], v[5], v[5], v[6], v[7], v[7], v[8], v[8],
                 v[9], v[9], v[10], v[10], name);
}

}  // namespace

namespace {
// Recognises the volume and describes it in blocks and sectors. The free space needs a further
// read of the descriptors and is found only when a.count asks for it; otherwise freeSectors stays
// 0.
std::uint32_t Probe(const FsProbeArgs& a, FsVolumeInfo* info) {
  Ext2SuperBlock sb{};
  if (const std::uint32_t code = ReadReadableSuper(*a.io, a.first, &sb)) return code;
  const std::uint32_t spb = SectorsPerBlock(sb);
  // A volume that claims more sectors than the space it lies in is refused before its numbers are
  // passed on.
  if (std::uint64_t{sb.blocksCount} * spb > a.limit) return fscore::kCodeBadFsData;
  const Layout lay = LayoutOf(sb);
  std::memset(info, 0, sizeof *info);
  info->reservedSectors = 2;
  info->clusters = sb.blocksCount;
  info->sectorsPerCluster = static_cast<std::uint8_t>(spb);
  info->totalSectors = sb.blocksCount * spb;
  // Decides ext3 by the journal inode or journal device, not by the has_journal feature bit.
  const bool journal = (sb.journalInode != 0 && sb.journalInode <= sb.inodesCount) || sb.journalDev != 0;
  info->fsType = journal ? fscore::kFsExt3 : fscore::kFsExt2;
  LogSuper(sb);
  if (a.count) {
    const std::uint64_t bytes = std::uint64_t{lay.groups} * 32;
    // Reads go by whole sectors, so the size is rounded up: 17 groups take 544 bytes and read
    // 1024.
    std::vector<std::uint8_t> raw(static_cast<std::size_t>((bytes + 511) / 512 * 512));
    if (const std::uint32_t e =
            ReadVolume(*a.io, a.first, std::uint64_t{spb} * (sb.firstDataBlock + 1), raw.size() / 512, raw.data()))
      return e;
    std::uint64_t free = 0;
    // Byte 12 of a 32-byte descriptor is its 16-bit free block count. The sum is taken from the
    // descriptors, not from the superblock's own total.
    for (std::uint32_t g = 0; g < lay.groups; ++g) free += zbits::GetLE16(raw.data() + std::size_t{g} * 32 + 12);
    if (free > sb.blocksCount) return fscore::kCodeBadFsData;
    info->freeSectors = static_cast<std::uint32_t>(free * spb);
    if (IsDebugLogOpen()) DebugLogPrintf("FreeSect: %10u  %#10X\n", info->freeSectors.Get(), info->freeSectors.Get());
  }
  if (IsDebugLogOpen()) DebugLogPrintf("\n");
  return 0;
}
}  // namespace

// Turns running out of memory into a code, so that no such exception reaches the core through its
// table.
std::uint32_t Ext2Probe(const FsProbeArgs& a, FsVolumeInfo* info) {
  try {
    return Probe(a, info);
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
}

namespace {

// Every group's block bitmap into one map of the volume's blocks from
// block 0. A bitmap that cannot be read fails the map: nothing is taken for
// free that might hold data.
std::uint32_t ReadUsedMap(CFsVolume& v, FsClusterBits* out) {
  Ext2SuperBlock sb{};
  if (const std::uint32_t e = ReadReadableSuper(v.io, v.first, &sb)) return e == fscore::kCodeUnknownFs ? fscore::kCodeBadFsData : e;
  const std::uint32_t bs = BlockSize(sb), spb = SectorsPerBlock(sb);
  const std::uint64_t blocks = sb.blocksCount;
  // Also guards the loop below: a group with more blocks than the bitmap block has bits would make
  // TestBit read past the buffer.
  if (blocks * spb > v.limit || sb.blocksPerGroup > bs * 8) return fscore::kCodeBadFsData;
  const Layout lay = LayoutOf(sb);
  if (sb.firstDataBlock + 1 + std::uint64_t{lay.descBlocks} > blocks) return fscore::kCodeBadFsData;
  std::vector<std::uint8_t> desc(std::size_t{lay.descBlocks} * bs);
  if (const std::uint32_t e =
          ReadVolume(v.io, v.first, std::uint64_t{sb.firstDataBlock + 1} * spb, std::uint64_t{lay.descBlocks} * spb,
                     desc.data()))
    return e;
  out->bits.assign((blocks + 7) / 8, 0);
  out->clusters = blocks;
  // Blocks before the first data block belong to no group and have no bit in a bitmap. With 1 KiB
  // blocks that is block 0, which must not be taken for free.
  for (std::uint64_t b = 0; b < sb.firstDataBlock; ++b) out->SetUsed(b);
  std::vector<std::uint8_t> map(bs);
  for (std::uint32_t g = 0; g < lay.groups; ++g) {
    // The descriptor's first three 32-bit values, at bytes 0, 4 and 8, are the block bitmap, the
    // inode bitmap and the inode table.
    const std::uint32_t bitmap = zbits::GetLE32(desc.data() + std::size_t{g} * 32);
    const std::uint64_t start = GroupStart(sb, g);
    const std::uint64_t n = GroupBlocks(sb, lay, g);
    if (bitmap == 0 || bitmap >= blocks) return fscore::kCodeBadFsData;
    if (const std::uint32_t e = ReadVolume(v.io, v.first, std::uint64_t{bitmap} * spb, spb, map.data())) return e;
    for (std::uint64_t i = 0; i < n; ++i)
      if (TestBit(map.data(), static_cast<std::uint32_t>(i))) out->SetUsed(start + i);
  }
  // Bitmaps that leave a group's own blocks free (its super block and
  // descriptor copies, bitmaps, inode table) are no map of the volume: a
  // copy that followed them would leave no volume behind.
  const auto held = [&](std::uint64_t first, std::uint64_t count) {
    // The range is tested by subtraction, with first compared beforehand, so that neither side can
    // wrap.
    if (first > blocks || count > blocks - first) return false;
    for (std::uint64_t b = first; b < first + count; ++b)
      if (!out->Used(b)) return false;
    return true;
  };
  // A second pass over the groups, because a table may be recorded outside its own group and its
  // bits are complete only after every bitmap has been merged.
  for (std::uint32_t g = 0; g < lay.groups; ++g) {
    const std::uint8_t* d = desc.data() + std::size_t{g} * 32;
    // The min is for a last group shorter than a full copy of the superblock and descriptors:
    // blocks past its end are not asked for.
    if (!held(GroupStart(sb, g), std::min<std::uint64_t>(CopyBlocks(sb, lay, g), GroupBlocks(sb, lay, g))) ||
        !held(zbits::GetLE32(d), 1) || !held(zbits::GetLE32(d + 4), 1) || !held(zbits::GetLE32(d + 8), lay.itableBlocks)) {
      *out = FsClusterBits{};
      return fscore::kCodeBadFsData;
    }
  }
  out->firstDataSector = 0;
  out->sectorsPerCluster = spb;
  // Set last, since Ext2OpenUsedMap takes a valid map as finished and does not read it again.
  out->valid = true;
  v.blocksPerGroup = sb.blocksPerGroup;
  return 0;
}

// The label field has no closing zero when all 16 bytes are used, hence strnlen. length must be at
// least 1, which Ext2ReadLabel checks; a length of 12 gives at most 11 characters and the zero.
void CopyName(const char* field, char* out, std::size_t length) {
  const std::size_t n = std::min(strnlen(field, 16), length - 1);
  std::memcpy(out, field, n);
  out[n] = 0;
}

}  // namespace

// Reads the map once per volume and keeps it there; later calls return at once.
std::uint32_t Ext2OpenUsedMap(FsVolumeInfo* info, bool) {
  CFsVolume* v = VolumeOf(*info);
  if (!v) return fscore::kCodeInternal;
  if (v->map.valid) return 0;
  std::uint32_t code;
  try {
    code = ReadUsedMap(*v, &v->map);
  } catch (const std::bad_alloc&) {
    code = fscore::kCodeNoMemory;
  }
  // A failure may leave bits half filled in. Clearing them keeps a partial map from being used and
  // lets a later call try again.
  if (code != 0) v->map = FsClusterBits{};
  return code;
}

// The group size is known once the map has been read. Until then 0x8000 stands in, the number of
// blocks one 4 KiB bitmap block covers.
std::uint32_t Ext2BlockWindow(const FsVolumeInfo& info) {
  CFsVolume* v = VolumeOf(info);
  return v && v->blocksPerGroup ? v->blocksPerGroup : 0x8000;
}

// Asks for the magic alone, so the label can be read even from a volume whose features make Probe
// refuse it.
std::uint32_t Ext2ReadLabel(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo&, char* out,
                            std::size_t length) {
  if (length == 0) return fscore::kCodeInternal;
  std::uint8_t raw[1024];
  if (const std::uint32_t e = ReadVolume(io, first, 2, 2, raw)) return e;
  Ext2SuperBlock sb{};
  if (!LoadRecord(sb, raw, sizeof raw) || sb.magic != kExt2Magic) return fscore::kCodeUnknownFs;
  CopyName(sb.volumeName, out, length);
  return 0;
}

std::uint32_t Ext2WriteLabel(const FsSectorIo& io, std::uint64_t first, FsVolumeInfo*, const char* label) {
  Ext2SuperBlock sb{};
  // A superblock with features the engine does not know (checksums among
  // them) is not written.
  if (const std::uint32_t e = ReadReadableSuper(io, first, &sb)) return e;
  std::memset(sb.volumeName, 0, sizeof sb.volumeName);
  // At most 15 characters, so the 16-byte field cleared above keeps a closing zero. A null or
  // empty label leaves the field all zero, which removes the label.
  const std::size_t n = label ? std::min<std::size_t>(std::strlen(label), 15) : 0;
  if (n) std::memcpy(sb.volumeName, label, n);
  std::uint8_t raw[1024];
  if (!StoreRecord(sb, raw, sizeof raw)) return fscore::kCodeInternal;
  // Both sectors are written back as they were read, with the label as the one field changed.
  return io.Transfer(bio::kAbsWrite, first + 2, 2, raw);
}

namespace {
// The result is the error word, not the bool CheckExt2 returns, so the word must be cleared first
// or an earlier job's error would be taken for this one's.
std::uint32_t RunCheck(FsJobParams* params, bool strict) {
  ClearError();
  Job job;
  if (InitJob(*params, &job)) {
    try {
      (void)CheckExt2(job, strict);
    } catch (const std::bad_alloc&) {
      SetError(kErrMemory, "check_ext2");
    }
  }
  return ErrorWord();
}
}  // namespace

// The strict check, for parameters of a job that is going to write; Ext2CheckVolume accepts
// whatever can be read.
std::uint32_t ChkEPrms(FsJobParams* params) { return RunCheck(params, true); }
std::uint32_t Ext2CheckVolume(FsJobParams* params) { return RunCheck(params, false); }

std::uint32_t Ext2CheckParams(FsJobParams* job, FsVolumeInfo*) { return ChkEPrms(job); }
