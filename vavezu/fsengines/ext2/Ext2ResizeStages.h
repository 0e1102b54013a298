#pragma once
// Resizing ext2/ext3 volumes: whole groups are added or removed and the last
// group is sized to the new partition, in place or while copying the volume
// to another disk or place. The plan says which blocks and inodes move where
// and which metadata points at them; eight stages carry it out. In place
// every stage change and every batch of rewritten blocks is recorded in the
// restart record and the plan's lists and the images of the batch under
// rewrite are kept in a save area of blocks free before and after, so that
// a run cut by a power loss is finished at the next start with the same
// plan.
//
// The resize's lists, save area and its one class, shared by its parts:
// planning (Ext2ResizePlan.cpp), the rewritten tables and metadata blocks
// (Ext2ResizeTables.cpp), the saved plan, the moves and the run of the
// stages (Ext2ResizeRun.cpp), and the entry points (Ext2Resize.cpp).
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/TempFiles.h"
#include "vavezu/fsengines/ext2/Ext2Engine.h"
#include "vavezu/fsengines/ext2/Ext3DriverServices.h"


namespace ext2resize {

using namespace ext2;


// ---- lists and maps ----------------------------------------------------------------

// Numbers in insertion order; with a bitmap a set (each number once).
struct BlockList {
  std::vector<std::uint32_t> items;
  std::vector<std::uint8_t> bits;
  void Init(std::uint32_t numbers) { items.clear(); bits.assign((std::size_t{numbers} + 7) / 8, 0); }
  bool Contains(std::uint32_t v) const { return v / 8 < bits.size() && TestBit(bits.data(), v); }
  void Append(std::uint32_t v) {
    if (!bits.empty()) {
      if (v / 8 >= bits.size() || TestBit(bits.data(), v)) return;
      SetBit(bits.data(), v);
    }
    items.push_back(v);
  }
};

// Old -> new numbers, kept per group of the old number in insertion order.
struct GroupMap {
  std::uint32_t base = 0, perGroup = 1;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> groups;
  std::unordered_map<std::uint32_t, std::uint32_t> index;
  void Init(std::uint32_t count, std::uint32_t b, std::uint32_t per) {
    groups.assign(count, {});
    index.clear();
    base = b;
    perGroup = per;
  }
  void Insert(std::uint32_t from, std::uint32_t to) {
    groups[(from - base) / perGroup].emplace_back(from, to);
    index[from] = to;
  }
  // 0: not mapped (nothing is ever mapped to 0).
  std::uint32_t Lookup(std::uint32_t from) const {
    const auto it = index.find(from);
    return it == index.end() ? 0 : it->second;
  }
  std::size_t Pairs() const { return index.size(); }
};

// ---- the save area --------------------------------------------------------------------

// Where the ext2 saver keeps its part of the restart record.
inline constexpr std::size_t kSaverKind = 0xA0 - 160, kSaverBytes = 0xA4 - 160, kSaverRecords = 0xA8 - 160,
                      kSaverLogBlock = 0xAC - 160, kSaverPointers = 0xB0 - 160;
// The exact stage and position beside them: the position the CMOS register
// and the record share can be torn by a power loss between their writes,
// and a resumed stage must start exactly where the last one stopped.
inline constexpr std::size_t kExactMark = 0xEC - 160, kExactStage = 0xF0 - 160, kExactPosition = 0xF4 - 160;
inline constexpr std::uint32_t kExactMagic = 0x5A52'3245;  // "E2RZ"
// The stage after the last one of the resize: the volume has its new size
// and an ext2 volume turning ext3 still waits for its journal. The save
// area may lie where the journal goes, so nothing of it is read any more.
inline constexpr std::uint32_t kStageJournal = 8;

// The room a run without a save area is given for a record it does not
// keep (a block map of the largest volumes stays far below).
inline constexpr std::uint64_t kMaxSaveFileRecord = 256ull << 20;
// The block images saved as one batch (4 MiB of 4 KiB blocks): synced once
// before the record names them and once more in place, so that the syncs of
// a rewrite stage are bounded per batch rather than per block. The save
// area grows by as many blocks, and its pointer blocks are written before
// the record is; more would only lengthen that unprotected start.
inline constexpr std::uint32_t kBatchBlocks = 1024;
// Moved and copied blocks go in runs of up to 1 MiB: requests that large
// run at the disk's speed, where runs of a few blocks pay a request each.
inline constexpr std::uint32_t kMoveRunSectors = 2048;

struct Ext2Saver {
  std::uint32_t kind = 0;      // 0 none, 1 save file on the temp partition, 2 save blocks
  std::uint32_t records = 0;   // the last record written with a number
  const Job* job = nullptr;
  Ext2SuperBlock sb{};         // block size and numbering of the save blocks
  std::vector<std::uint32_t> blocks;
  std::uint64_t position = 0;
  // Writes of the run left for one sync before the next record: save
  // blocks, and the blocks written in place through Lazy().
  bool unsynced = false;
  // The stage the core's restart progress (the CMOS register and the step
  // in the record) last got, and the pace of its writes within a stage.
  std::uint32_t coreStage = ~0u;
  CRecordPace corePace;

  // The job's target for writes the next record makes durable first: with
  // restart protection not synced one by one (each such write is noted
  // with Wrote), else as the job writes.
  DriveParams Target() const {
    DriveParams d = job->dst;
    if (kind != 0) d.ioFlags = static_cast<std::uint8_t>(d.ioFlags | bio::kIoNoFlush);
    return d;
  }
  void Wrote() {
    if (kind != 0) unsynced = true;
  }
  // Makes every write of the run so far durable.
  bool Sync() {
    if (!unsynced) return true;
    if (SyncDrive(&job->dst) != 0) {
      SetError(kErrIo, "sync");
      return false;
    }
    unsynced = false;
    return true;
  }

  std::uint8_t* State() { return RestartRecord().engineState; }

  bool Raw(bool write, std::uint8_t* data, std::uint64_t length) {
    if (kind == 1) {
      // The file's bytes are on the disk before the record names them; the
      // file keeps the size it was made with.
      const bool done = length <= 0xFFFFFFFFu &&
                        (write ? TempFileWrite(kTempExt2Save, position, data, static_cast<std::uint32_t>(length))
                               : TempFileRead(kTempExt2Save, position, data, static_cast<std::uint32_t>(length)));
      if (!done) {
        SetError(kErrSave, write ? "file_save_raw" : "file_read_raw");
        return false;
      }
      position += length;
      return true;
    }
    const std::uint32_t bs = BlockSize(sb);
    std::vector<std::uint8_t> block(bs);
    // Save blocks lie free in both layouts: nothing but the record names
    // them, and the record is written only once they are synced.
    const DriveParams drive = Target();
    while (length) {
      const std::uint64_t i = position / bs;
      const std::uint32_t at = static_cast<std::uint32_t>(position % bs);
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, bs - at));
      if (i >= blocks.size()) {
        SetError(kErrSave, "save_raw");
        return false;
      }
      // A block written whole needs nothing of what it held.
      if ((!write || n != bs) && !BlockRead(job->dst, job->dstFirst, sb, blocks[i], 1, block.data())) return false;
      if (write) {
        std::memcpy(block.data() + at, data, n);
        if (!BlockWrite(drive, job->dstFirst, sb, blocks[i], 1, block.data())) return false;
        Wrote();
      } else {
        std::memcpy(data, block.data() + at, n);
      }
      position += n;
      data += n;
      length -= n;
    }
    return true;
  }

  bool Seek(std::uint32_t record) {
    position = 0;
    if (kind == 0) return true;
    for (std::uint32_t r = 0; r < record; ++r) {
      std::uint8_t l[4];
      if (!Raw(false, l, 4)) return false;
      position += zbits::GetLE32(l);
    }
    return true;
  }

  // Writes record n (records before it stay); a numbered record becomes
  // the count, a block image (the record after the count) does not.
  bool Write(std::uint32_t record, const std::vector<std::uint8_t>& data, bool numbered = true) {
    if (kind == 0) return true;
    if (!Seek(record)) return false;
    std::uint8_t l[4];
    zbits::PutLE32(l, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> copy = data;
    if (!Raw(true, l, 4) || !Raw(true, copy.data(), copy.size())) return false;
    if (numbered) {
      records = record;
      zbits::PutLE32(State() + kSaverRecords, records);
    }
    return true;
  }
  bool WriteImage(const std::vector<std::uint8_t>& data) { return Write(records + 1, data, false); }
  // The bytes the save area holds: the save file's, or the save blocks'.
  std::uint64_t Capacity() const {
    return kind == 1 ? TempFileBytes(kTempExt2Save) : blocks.size() * std::uint64_t{BlockSize(sb)};
  }
  // The bytes the record after the count may hold.
  bool ImageRoom(std::uint64_t* room) {
    *room = kMaxSaveFileRecord;
    if (kind == 0) return true;
    if (!Seek(records + 1)) return false;
    const std::uint64_t total = Capacity();
    *room = total > position + 4 ? total - position - 4 : 0;
    return true;
  }

  bool Read(std::uint32_t record, std::vector<std::uint8_t>* out) {
    if (kind == 0) {
      SetError(kErrSave, "restore_entry");
      return false;
    }
    if (!Seek(record)) return false;
    std::uint8_t l[4];
    if (!Raw(false, l, 4)) return false;
    const std::uint32_t length = zbits::GetLE32(l);
    // The record comes from the disk: its length is bounded by the area.
    const std::uint64_t room = Capacity();
    if (length > room) {
      SetError(kErrSave, "restore_entry");
      return false;
    }
    out->assign(length, 0);
    return Raw(false, out->data(), length);
  }

  // Records the stage and position, once every write before it is durable:
  // the exact copy in one write of the record. The core's restart progress
  // (the CMOS register, whose every write is synced, and the step in the
  // record) follows at each stage change and at most once per pace
  // interval within a stage; a resumed run takes the exact copy, so a
  // register behind it costs nothing.
  // A record that cannot be written fails the run: a later resume would
  // start from a stale position.
  bool Progress(std::uint32_t stage, std::uint32_t pos) {
    if (kind == 0) return true;
    if (!Sync()) return false;
    std::uint8_t* s = State();
    zbits::PutLE32(s + kSaverKind, kind);
    zbits::PutLE32(s + kSaverRecords, records);
    zbits::PutLE32(s + kExactMark, kExactMagic);
    zbits::PutLE32(s + kExactStage, stage);
    zbits::PutLE32(s + kExactPosition, pos);
    bool failed;
    if (stage != coreStage || corePace.Due(0)) {
      failed = RestartSaveProgress(stage, pos) != 0;
      coreStage = stage;
      corePace.Recorded();
    } else {
      failed = RestartWriteRecord() != 0;
    }
    if (failed) {
      SetError(kErrSave, "save_progress");
      return false;
    }
    return true;
  }
};

// ---- the run ------------------------------------------------------------------------------

enum Record : std::uint32_t {
  kRecIndirect = 0, kRecInodes = 1, kRecDirs = 2, kRecOldBad = 3, kRecOldBadIndirect = 4,
  kRecNewSuper = 5, kRecNewDesc = 6, kRecNewBlockMaps = 7, kRecNewInodeMaps = 8, kRecBlockMap = 9,
};

class CResize {
 public:
  explicit CResize(Job* job, Ext2Saver* saver) : m_job(*job), m_saver(*saver) {}
  bool Run();

 private:
  // Planning.
  bool NewSuper();
  bool OldBadBlocks();
  bool NewBadList();
  bool NewGroupDesc();
  void NewBitmaps();
  bool CreateBlockMap();
  bool CreateInodeMap();
  bool TouchedLists();
  bool PlanResizeInode();
  bool WriteResizeInode(const DriveParams& drive);
  bool ReadInode(std::uint32_t index, Ext2Inode* inode, std::vector<std::uint8_t>* cache, std::uint32_t* cached);
  bool WalkIndirect(std::uint32_t block, int depth, bool* touched);
  bool OpenSaveArea();
  std::uint64_t SaveAreaSize() const;
  bool FreeInBoth(std::uint32_t b) const;

  // Stages.
  bool RewriteBlocks(std::uint32_t stage, const std::vector<std::uint32_t>& list,
                     bool (CResize::*update)(std::uint32_t block, std::uint8_t* data), bool closeWithRecord);
  bool UpdateIndirect(std::uint32_t block, std::uint8_t* data);
  bool UpdateDir(std::uint32_t block, std::uint8_t* data);
  bool UpdateInodeBlock(std::uint32_t block, std::uint8_t* data);
  bool ZeroInodeTables();
  bool WriteBadInode();
  bool UpdateInodeTables();
  void RecountFree();
  bool SavePlanEnd();
  bool LoadPlanEnd();
  bool Relocate(const BlockList* skip);
  bool CopyUsedBlocks(const BlockList& done);
  bool WriteSystemAreas();
  bool WriteTarget(const DriveParams& drive, std::uint32_t block, const std::uint8_t* data);
  bool Progress(std::uint32_t stage, std::uint32_t pos) { return m_saver.Progress(stage, pos); }
  // The save file on the job's temp partition named in the record.
  void OpenSaveFile();

  std::uint32_t OldInodeBlock(std::uint32_t index) const {
    return m_oldDesc[index / m_old.inodesPerGroup].inodeTable + (index % m_old.inodesPerGroup) / InodesPerBlock(m_old);
  }
  bool ReadOld(std::uint32_t block, std::uint32_t count, void* data) const {
    return BlockRead(m_job.src, m_job.srcFirst, m_old, block, count, data);
  }

  Job& m_job;
  Ext2Saver& m_saver;
  std::uint32_t m_bs = 0, m_spb = 0;
  Ext2SuperBlock m_old{}, m_new{};
  Layout m_oldLay, m_newLay;
  std::vector<Ext2GroupDesc> m_oldDesc, m_newDesc;
  std::vector<std::uint8_t> m_oldBlockMaps, m_oldInodeMaps, m_newBlockMaps, m_newInodeMaps;
  std::vector<std::uint32_t> m_oldBad, m_oldBadIndirect, m_newBad, m_newBadAll;
  GroupMap m_blockMap, m_inodeMap;
  std::vector<std::uint32_t> m_indirect, m_inodes, m_dirs;
  std::vector<std::uint32_t> m_usedDirsAdded;  // per new group, from moved folders
  std::uint32_t m_groupZeroFirst = 0;          // copy mode: the old block that becomes group 0's first table block
  std::vector<std::uint8_t> m_groupZeroBlock;  // ... as stage 5 built it
  std::vector<std::uint8_t> m_badInode;        // the new inode 1
  std::vector<std::uint32_t> m_stage5Blocks;   // copy mode: inode-table blocks written in stage 5
  // Stage 5's work by inode-table block (old numbering): the inodes moving
  // into the block (from, to) and the listed inodes in it (to alone).
  struct SlotWork {
    std::uint32_t block, from, to;
    static bool Before(const SlotWork& a, const SlotWork& b) { return a.block < b.block; }
  };
  std::vector<SlotWork> m_slotMoves, m_listedSlots;
  bool AllocBadIndirects();
  bool SavePlanStart();
  bool LoadPlanStart();
};

// Lists and maps as save records.
std::vector<std::uint8_t> PackWords(const std::vector<std::uint32_t>& words);
bool UnpackWords(const std::vector<std::uint8_t>& in, std::vector<std::uint32_t>* words);

// The bitmap block of group g among maps of block size bs.
std::uint8_t* GroupMapOf(std::vector<std::uint8_t>& maps, std::uint32_t bs, std::uint32_t g);
// Every descriptor copy, then the superblock copies, the primary last.
bool WriteDescsAndSupers(const DriveParams& drive, std::uint64_t first, const Ext2SuperBlock& sb, const Layout& lay,
                         const std::vector<Ext2GroupDesc>& descs);
// Whether a block of the old volume holds data (1), metadata (2) or nothing (0).
int Classify(const Ext2SuperBlock& sb, const std::vector<Ext2GroupDesc>& desc, const Layout& lay,
             const std::vector<std::uint8_t>& maps, std::uint32_t block);
// Where the search for a clear bit starts: a group and a byte of its map.
// Every byte before it is taken as full, so a cursor kept across calls stays
// right only while no bit before it is cleared; it moves to each bit found,
// and a run of allocations costs one pass over the maps instead of one per
// block.
struct AllocCursor {
  std::uint32_t group = 0;
  std::uint32_t byte = 0;
};
// The first clear bit from the cursor on, set; 0 when none.
std::uint32_t AllocFrom(const Ext2SuperBlock& sb, const Layout& lay, std::vector<std::uint8_t>& maps, AllocCursor* from);

}  // namespace ext2resize
