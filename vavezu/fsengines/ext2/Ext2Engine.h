#pragma once
// The ext2/ext3 engine: its members of the core's engine table, and the
// shared ground of its volume access, format, journal and resize files. The
// engine reads and writes the volume block by block through the disk layer.
// It keeps one process-wide error word: every step records its failure with
// SetError and answers -1 (or false); each entry point clears the word at
// its start and answers it at its end. One ext2 job runs at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bio/BioRecords.h"
#include "common/Ext2Records.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/Ext2Shared.h"
#include "vavezu/core/FsEngineOps.h"

// ---- the engine's members of the core's table ----
std::uint32_t Ext2Probe(const FsProbeArgs& args, FsVolumeInfo* info);
std::uint32_t Ext2OpenUsedMap(FsVolumeInfo* info, bool forWipe);
std::uint32_t Ext2BlockWindow(const FsVolumeInfo& info);
std::uint32_t Ext2ReadLabel(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                            std::size_t length);
std::uint32_t Ext2WriteLabel(const FsSectorIo& io, std::uint64_t first, FsVolumeInfo* info, const char* label);
std::uint32_t Ext2CheckParams(FsJobParams* job, FsVolumeInfo* probed);
std::uint32_t Ext2FormatVolume(FsJobParams* job, const DriveParams& drive);
std::uint32_t Ext2Resize(FsJobParams* job);

// The consistency check of the volume a job names before a job that writes
// it (0: it passes; 3 when the engine does not write such a volume).
std::uint32_t ChkEPrms(FsJobParams* job);
// The same check of any volume the engine can read, which it only reads: 3
// for features it cannot read.
std::uint32_t Ext2CheckVolume(FsJobParams* job);
// Format; 0 or the engine's error number.
std::uint32_t AcEFPrms(FsJobParams* job);
// Resize in place or onto another disk, restartable in place.
std::uint32_t AccEPrms(FsJobParams* job);
// Adds (removes) the journal that makes an ext2 volume ext3, through the
// driver's journal calls; "not supported" when no driver serves them.
std::uint32_t Ext3AddJournal(FsJobParams* job);
std::uint32_t Ext3RemoveJournal(FsJobParams* job);
// The engine's number for a result of the driver's journal calls.
std::uint32_t Ext3MapDriverResult(std::uint32_t result);

namespace ext2 {


// What a superblock implies (seven words, as the resize's save area keeps them).
struct Layout {
  std::uint32_t groups = 0;
  std::uint32_t descBlocks = 0;
  std::uint32_t itableBlocks = 0;
  std::uint32_t lastGroupBlocks = 0;
  std::uint32_t rootBlocks = 0;
  std::uint32_t lostFoundBlocks = 0;
  // The resize inode's double-indirect block in a resized layout (0: none);
  // the save area keeps it with the new superblock.
  std::uint32_t resizeDind = 0;
};
static_assert(sizeof(Layout) == 28);


// What every entry point builds from its job record.
struct Job {
  DriveParams src{};
  DriveParams dst{};           // the source's when the job works in place
  std::uint64_t srcFirst = 0;
  std::uint64_t dstFirst = 0;
  std::uint32_t sectors = 0;   // the volume's (new) size
  bool scan = false;           // surface-test the new area
  char name[16] = {};
  int mode = 2;                // 2 in place, 3 onto another disk or place
  std::uint32_t blockSize = 0, reservedPercent = 5, bytesPerInode = 4096;
  std::uint8_t letter = 0;
  // The temp partition the save file goes on (first sector 0: none).
  std::uint8_t tempDisk = 0;
  std::uint32_t tempFirst = 0;
  std::uint32_t stage = 0;     // restart stage and position of a resumed run
  std::uint32_t position = 0;
  bool fast = false;           // no restart support, writes not synced
  bool addJournal = false;     // a journal follows the resize (ext2 becomes ext3)
};

// Fills the parts of a job every entry point shares; false with the error
// recorded when a disk's parameters cannot be read.
bool InitJob(const FsJobParams& params, Job* job);

inline constexpr std::uint32_t kInodeSize = 128;
inline constexpr std::uint32_t kExt2CompatExtAttr = 0x0008;
inline constexpr std::uint32_t kExt2RoCompatDirNlink = 0x0020;
inline constexpr std::uint32_t kExt2RoCompatExtraIsize = 0x0040;
// The resize inode: its double-indirect block lists the reserved descriptor
// blocks of group 0, each of which lists its copies in the other groups.
inline constexpr std::uint32_t kResizeInodeIndex = 6;  // inode 7
inline constexpr std::uint32_t kHugeFileFlag = 0x40000;  // i_blocks counts blocks, not sectors

inline std::uint32_t BlockSize(const Ext2SuperBlock& sb) { return 1024u << sb.logBlockSize; }
inline std::uint32_t SectorsPerBlock(const Ext2SuperBlock& sb) { return 2u << sb.logBlockSize; }
// The bytes of one inode record on the volume: revision 0 has 128, later
// revisions say so in the superblock (what lies past the first 128 bytes is
// carried as it is).
inline std::uint32_t InodeBytes(const Ext2SuperBlock& sb) { return sb.revLevel >= 1 ? sb.inodeSize.Get() : kInodeSize; }
inline std::uint32_t InodesPerBlock(const Ext2SuperBlock& sb) { return BlockSize(sb) / InodeBytes(sb); }
// Blocks kept after the descriptor table of every group with a superblock
// copy, for the table to grow into.
inline std::uint32_t ReservedGdt(const Ext2SuperBlock& sb) {
  return (sb.featureCompat & kExt2CompatResizeInode) ? sb.reservedGdtBlocks.Get() : 0;
}
// The 512-byte units an inode's blocks take, its attribute block among them.
std::uint64_t InodeSectors(const Ext2SuperBlock& sb, const Ext2Inode& inode);
// Whether the inode's 15 block slots are block numbers: not for devices,
// pipes, sockets and symbolic links kept in the inode.
bool HasBlockPointers(const Ext2SuperBlock& sb, const Ext2Inode& inode);

// Null when the volume's features and inode size are ones the engine reads
// and writes; else a text naming what it does not handle. The lenient form
// is what reading maps and writing the label need; the strict one what a
// check, resize or journal change needs.
const char* FeatureProblem(const Ext2SuperBlock& sb, bool strict);

// Derives the layout of a superblock (groups, table sizes, last group).
Layout LayoutOf(const Ext2SuperBlock& sb);
// Whether group g holds a superblock and descriptor copy.
bool GroupHasSuper(const Ext2SuperBlock& sb, std::uint32_t g);
// Blocks at the start of group g taken by its superblock, descriptor and
// reserved descriptor copies (0 without a copy).
std::uint32_t CopyBlocks(const Ext2SuperBlock& sb, const Layout& lay, std::uint32_t g);
// Blocks the superblock and descriptor copies take over the whole volume.
std::uint32_t CountSuperBlocks(const Ext2SuperBlock& sb, const Layout& lay);
// Blocks of group g (the last one may be short).
std::uint32_t GroupBlocks(const Ext2SuperBlock& sb, const Layout& lay, std::uint32_t g);
inline std::uint32_t GroupStart(const Ext2SuperBlock& sb, std::uint32_t g) {
  return sb.firstDataBlock + g * sb.blocksPerGroup;
}
// Fresh descriptors of a new layout: metadata right after each group's copies.
void LayoutGroupDesc(const Ext2SuperBlock& sb, const Layout& lay, std::vector<Ext2GroupDesc>* desc);
// All bytes 0xFF, then bits [used, groupSize) cleared.
void InitBitmap(std::uint32_t groupSize, std::uint32_t used, std::uint32_t length, std::uint8_t* bits);
std::uint32_t CountBits(std::uint32_t bits, const std::uint8_t* map);

// Block transfers of count blocks at block n of the volume at first.
bool BlockRead(const DriveParams& drive, std::uint64_t first, const Ext2SuperBlock& sb, std::uint32_t block,
               std::uint32_t count, void* data);
bool BlockWrite(const DriveParams& drive, std::uint64_t first, const Ext2SuperBlock& sb, std::uint32_t block,
                std::uint32_t count, const void* data);

// Superblock of the job's source; magic 0xEF53 exactly (8 otherwise).
bool ReadSuper(const Job& job, Ext2SuperBlock* sb, Layout* lay);
bool CheckSuper(const Ext2SuperBlock& sb);
bool ReadGroupDesc(const Job& job, const Ext2SuperBlock& sb, const Layout& lay, std::vector<Ext2GroupDesc>* desc);
// Every group's block (which 0) or inode (which 1) bitmap, one block each.
bool ReadBitmaps(const Job& job, const Ext2SuperBlock& sb, const std::vector<Ext2GroupDesc>& desc, const Layout& lay,
                 int which, std::vector<std::uint8_t>* maps);
// The whole check: superblock, descriptors, both kinds of bitmaps. For a
// job that writes (strict) the volume must also be one the engine writes;
// a check that only reads takes every volume it can read.
bool CheckExt2(const Job& job, bool strict = true);

// Descriptors to and from their on-disk bytes (whole blocks).
std::vector<std::uint8_t> StoreDescs(const std::vector<Ext2GroupDesc>& desc, std::uint32_t blockSize,
                                     std::uint32_t descBlocks);
bool LoadDescs(const std::uint8_t* bytes, std::size_t size, std::uint32_t groups, std::vector<Ext2GroupDesc>* desc);


// Progress through the core's message sink (ReportLine: Ext2Shared.h).
void BeginProgress(std::uint64_t total);
void AdvanceProgress(std::uint64_t n);
void EndProgress();


// Writes the indirect levels of a block list: `values` holds n data entries
// followed by the block numbers to use for indirect blocks; fills pointers
// 12, 13, 14 (single, double, triple) as needed.
bool WriteIndirectLevels(const DriveParams& drive, std::uint64_t first, const Ext2SuperBlock& sb,
                         const std::vector<std::uint32_t>& values, std::uint32_t n, std::uint32_t* pointers);
// Indirect blocks n data blocks need (at least).
std::uint32_t IndirectBlocksNeeded(const Ext2SuperBlock& sb, std::uint32_t n);
// The data blocks and indirect blocks an inode's 15 pointers reach; numbers
// at or above limit are an inconsistent volume.
bool GetFileBlocks(const DriveParams& drive, std::uint64_t first, const Ext2SuperBlock& sb, const std::uint32_t* ptrs,
                   std::uint32_t limit, std::vector<std::uint32_t>* data, std::vector<std::uint32_t>* indirect);

}  // namespace ext2
