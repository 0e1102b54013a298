// Resizing ext2/ext3 volumes: whole groups are added or removed and the last
// group is sized to the new partition, in place or while copying the volume
// to another disk or place. The plan says which blocks and inodes move where
// and which metadata points at them; eight stages carry it out. In place
// every stage change and every block step is recorded in the restart record
// and the plan's lists and the block under rewrite are kept in a save area
// of blocks free before and after, so that a run cut by a power loss is
// finished at the next start with the same plan.
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fsengines/ext2/Ext2Engine.h"
#include "vavezu/fsengines/ext2/Ext3DriverServices.h"

using namespace ext2;

namespace {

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
constexpr std::size_t kSaverKind = 0xA0 - 160, kSaverBytes = 0xA4 - 160, kSaverRecords = 0xA8 - 160,
                      kSaverLogBlock = 0xAC - 160, kSaverPointers = 0xB0 - 160;
// The exact stage and position beside them: the position the CMOS register
// and the record share can be torn by a power loss between their writes,
// and a resumed stage must start exactly where the last one stopped.
constexpr std::size_t kExactMark = 0xEC - 160, kExactStage = 0xF0 - 160, kExactPosition = 0xF4 - 160;
constexpr std::uint32_t kExactMagic = 0x5A52'3245;  // "E2RZ"
// The stage after the last one of the resize: the volume has its new size
// and an ext2 volume turning ext3 still waits for its journal. The save
// area may lie where the journal goes, so nothing of it is read any more.
constexpr std::uint32_t kStageJournal = 8;

struct Ext2Saver {
  std::uint32_t kind = 0;      // 0 none, 2 save blocks
  std::uint32_t records = 0;   // the last record written with a number
  const Job* job = nullptr;
  Ext2SuperBlock sb{};         // block size and numbering of the save blocks
  std::vector<std::uint32_t> blocks;
  std::uint64_t position = 0;

  std::uint8_t* State() { return RestartRecord().engineState; }

  bool Raw(bool write, std::uint8_t* data, std::uint64_t length) {
    const std::uint32_t bs = BlockSize(sb);
    std::vector<std::uint8_t> block(bs);
    while (length) {
      const std::uint64_t i = position / bs;
      const std::uint32_t at = static_cast<std::uint32_t>(position % bs);
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, bs - at));
      if (i >= blocks.size()) {
        SetError(kErrSave, "save_raw");
        return false;
      }
      if (!BlockRead(job->dst, job->dstFirst, sb, blocks[i], 1, block.data())) return false;
      if (write) {
        std::memcpy(block.data() + at, data, n);
        if (!BlockWrite(job->dst, job->dstFirst, sb, blocks[i], 1, block.data())) return false;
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

  bool Read(std::uint32_t record, std::vector<std::uint8_t>* out) {
    if (kind == 0) {
      SetError(kErrSave, "restore_entry");
      return false;
    }
    if (!Seek(record)) return false;
    std::uint8_t l[4];
    if (!Raw(false, l, 4)) return false;
    const std::uint32_t length = zbits::GetLE32(l);
    if (length > blocks.size() * std::uint64_t{BlockSize(sb)}) {
      SetError(kErrSave, "restore_entry");
      return false;
    }
    out->assign(length, 0);
    return Raw(false, out->data(), length);
  }

  // Records the stage and position: the core's restart progress and the
  // exact copy, in one write of the record.
  // A record that cannot be written fails the run: a later resume would
  // start from a stale position.
  bool Progress(std::uint32_t stage, std::uint32_t pos) {
    if (kind == 0) return true;
    std::uint8_t* s = State();
    zbits::PutLE32(s + kSaverKind, kind);
    zbits::PutLE32(s + kSaverRecords, records);
    zbits::PutLE32(s + kExactMark, kExactMagic);
    zbits::PutLE32(s + kExactStage, stage);
    zbits::PutLE32(s + kExactPosition, pos);
    RestartSetProgress(stage, pos);
    if (RestartWriteRecord() != 0) {
      SetError(kErrSave, "save_progress");
      return false;
    }
    return true;
  }
};

// Lists and maps as save records.
std::vector<std::uint8_t> PackWords(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out(words.size() * 4 + 4);
  zbits::PutLE32(out.data(), static_cast<std::uint32_t>(words.size()));
  for (std::size_t i = 0; i < words.size(); ++i) zbits::PutLE32(out.data() + 4 + 4 * i, words[i]);
  return out;
}

bool UnpackWords(const std::vector<std::uint8_t>& in, std::vector<std::uint32_t>* words) {
  if (in.size() < 4) return false;
  const std::uint32_t n = zbits::GetLE32(in.data());
  if (in.size() != 4 + std::size_t{n} * 4) return false;
  words->resize(n);
  for (std::uint32_t i = 0; i < n; ++i) (*words)[i] = zbits::GetLE32(in.data() + 4 + 4 * i);
  return true;
}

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
  bool ReadInode(std::uint32_t index, Ext2Inode* inode, std::vector<std::uint8_t>* cache, std::uint32_t* cached);
  bool WalkIndirect(std::uint32_t block, int depth, bool* touched);
  bool OpenSaveArea();
  std::uint64_t SaveAreaSize() const;
  bool FreeInBoth(std::uint32_t b) const;

  // Stages.
  bool RewriteBlocks(std::uint32_t stage, const std::vector<std::uint32_t>& list,
                     bool (CResize::*update)(std::uint32_t block, std::uint8_t* data));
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
  bool WriteTarget(std::uint32_t block, const std::uint8_t* data);
  bool Progress(std::uint32_t stage, std::uint32_t pos) { return m_saver.Progress(stage, pos); }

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
  bool AllocBadIndirects();
  bool SavePlanStart();
  bool LoadPlanStart();
};

std::uint8_t* GroupMapOf(std::vector<std::uint8_t>& maps, std::uint32_t bs, std::uint32_t g) {
  return maps.data() + std::size_t{g} * bs;
}

// Every descriptor copy, then the superblock copies, the primary last.
bool WriteDescsAndSupers(const DriveParams& drive, std::uint64_t first, const Ext2SuperBlock& sb, const Layout& lay,
                         const std::vector<Ext2GroupDesc>& descs) {
  const std::vector<std::uint8_t> desc = StoreDescs(descs, BlockSize(sb), lay.descBlocks);
  for (std::uint32_t g = 0; g < lay.groups; ++g)
    if (GroupHasSuper(sb, g) && !BlockWrite(drive, first, sb, GroupStart(sb, g) + 1, lay.descBlocks, desc.data()))
      return false;
  for (std::uint32_t k = lay.groups; k-- > 0;) {
    if (!GroupHasSuper(sb, k)) continue;
    Ext2SuperBlock copy = sb;
    copy.blockGroupNr = static_cast<std::uint16_t>(k);
    std::uint8_t raw[1024];
    (void)StoreRecord(copy, raw, sizeof raw);
    const std::uint64_t sector = k == 0 ? first + 2 : first + std::uint64_t{GroupStart(sb, k)} * SectorsPerBlock(sb);
    if (AbsRW(bio::kAbsWrite, &drive, sector, 2, raw) != 0) {
      SetError(kErrIo, "update_super");
      return false;
    }
  }
  return true;
}

bool CResize::NewSuper() {
  m_new = m_old;
  m_new.mountTime = 0;
  const std::uint32_t now = static_cast<std::uint32_t>(GetTimeSeconds());
  m_new.writeTime = now;
  m_new.lastCheck = now;
  m_new.mountCount = 0;
  m_new.state = 1;
  if (m_job.name[0]) std::memcpy(m_new.volumeName, m_job.name, sizeof m_new.volumeName);
  const std::uint32_t fdb = m_old.firstDataBlock, bpg = m_old.blocksPerGroup;
  std::uint32_t blocks = m_job.sectors / m_spb;
  const std::uint64_t percent = m_old.blocksCount ? std::uint64_t{m_old.reservedBlocksCount} * 100 / m_old.blocksCount : 0;
  m_new.reservedBlocksCount = static_cast<std::uint32_t>(std::uint64_t{blocks} * percent / 100);
  std::uint32_t cut = 0;
  Layout lay;
  while (true) {
    blocks -= cut;
    if (blocks <= fdb) {
      SetError(kErrTooSmall, "new_super");
      return false;
    }
    lay.groups = (blocks - fdb + bpg - 1) / bpg;
    const std::uint64_t inodes = std::uint64_t{lay.groups} * m_old.inodesPerGroup;
    if (lay.groups == 0 || inodes <= 10 || inodes > 0xFFFFFFFFu) {
      SetError(kErrTooSmall, "new_super");
      return false;
    }
    lay.descBlocks = (lay.groups * 32 + m_bs - 1) / m_bs;
    lay.itableBlocks = m_oldLay.itableBlocks;
    cut = (blocks - fdb) % bpg;
    if (cut == 0 || cut >= lay.itableBlocks + lay.descBlocks + 4) break;
  }
  lay.lastGroupBlocks = cut ? cut : bpg;
  m_new.blocksCount = blocks;
  m_new.inodesCount = lay.groups * m_old.inodesPerGroup;
  m_newLay = lay;
  const std::int64_t free = std::int64_t{blocks} + m_old.freeBlocksCount + fdb +
                            std::int64_t{m_oldLay.itableBlocks + 2} * m_oldLay.groups + CountSuperBlocks(m_old, m_oldLay) -
                            fdb - m_old.blocksCount - std::int64_t{lay.itableBlocks + 2} * lay.groups -
                            CountSuperBlocks(m_new, lay);
  m_new.freeBlocksCount = static_cast<std::uint32_t>(std::max<std::int64_t>(free, 0));
  const std::uint32_t inUse = m_old.inodesCount - m_old.freeInodesCount;
  if (m_new.inodesCount < inUse) {
    SetError(kErrLimit, "new_super");
    return false;
  }
  m_new.freeInodesCount = m_old.freeInodesCount + m_new.inodesCount - m_old.inodesCount;
  return true;
}

bool CResize::OldBadBlocks() {
  std::vector<std::uint8_t> block(m_bs);
  if (!ReadOld(m_oldDesc[0].inodeTable, 1, block.data())) return false;
  Ext2Inode bad{};
  (void)LoadRecord(bad, block.data(), block.size());
  std::uint32_t ptrs[15];
  for (int i = 0; i < 15; ++i) ptrs[i] = bad.block[i];
  m_oldBad.clear();
  m_oldBadIndirect.clear();
  return GetFileBlocks(m_job.src, m_job.srcFirst, m_old, ptrs, m_old.blocksCount, &m_oldBad, &m_oldBadIndirect);
}

bool CResize::NewBadList() {
  m_newBad.clear();
  const std::uint32_t limit = m_new.firstDataBlock + m_newLay.descBlocks;
  std::vector<std::uint32_t> found;
  if (m_job.mode == 2) {
    std::vector<std::uint32_t> sorted = m_oldBad;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty() && sorted.front() <= limit) {
      SetError(kErrBadArea, "new_bad_list");
      return false;
    }
    for (std::uint32_t b : sorted)
      if (b < m_new.blocksCount) m_newBad.push_back(b);
    if (m_job.scan && m_new.blocksCount > m_old.blocksCount) {
      const std::uint64_t from = std::uint64_t{m_old.blocksCount} * m_spb;
      std::vector<std::uint32_t> units;
      if (!GetBadBlocks(m_job.dst, m_job.dstFirst + from, std::uint64_t{m_new.blocksCount} * m_spb - from, from,
                        m_old.logBlockSize + 1, &units))
        return false;
      for (std::uint32_t u : units) found.push_back(u + m_old.blocksCount);
    }
  } else if (m_job.scan) {
    std::vector<std::uint32_t> units;
    if (!GetBadBlocks(m_job.dst, m_job.dstFirst, std::uint64_t{m_new.blocksCount} * m_spb, 0, m_old.logBlockSize + 1,
                      &units))
      return false;
    found = units;
  }
  for (std::uint32_t b : found) {
    if (b >= m_new.blocksCount) continue;
    if (b <= limit) {
      SetError(kErrBadArea, "new_bad_list");
      return false;
    }
    const std::uint32_t g = (b - m_new.firstDataBlock) / m_new.blocksPerGroup;
    const std::uint32_t pos = (b - m_new.firstDataBlock) % m_new.blocksPerGroup;
    if (GroupHasSuper(m_new, g) && pos < m_newLay.descBlocks + 1) {
      ReportLine(772);
      continue;
    }
    m_newBad.push_back(b);
  }
  std::sort(m_newBad.begin(), m_newBad.end());
  m_newBad.erase(std::unique(m_newBad.begin(), m_newBad.end()), m_newBad.end());
  return true;
}

bool CResize::NewGroupDesc() {
  LayoutGroupDesc(m_new, m_newLay, &m_newDesc);
  const std::uint32_t keep = std::min(m_oldLay.groups, m_newLay.groups);
  for (std::uint32_t g = 0; g < keep; ++g) m_newDesc[g] = m_oldDesc[g];
  const auto isBad = [&](std::uint32_t b) { return std::binary_search(m_newBad.begin(), m_newBad.end(), b); };
  // Every group's metadata is placed afresh, around bad blocks.
  for (std::uint32_t g = 0; g < m_newLay.groups; ++g) {
    const std::uint32_t start = GroupStart(m_new, g), end = start + GroupBlocks(m_new, m_newLay, g);
    std::uint32_t b = start + (GroupHasSuper(m_new, g) ? m_newLay.descBlocks + 1 : 0);
    while (b < end && isBad(b)) ++b;
    const std::uint32_t bb = b++;
    while (b < end && isBad(b)) ++b;
    const std::uint32_t ib = b++;
    std::uint32_t it = b;
    while (it + m_newLay.itableBlocks <= end) {
      bool clean = true;
      for (std::uint32_t i = 0; i < m_newLay.itableBlocks && clean; ++i) clean = !isBad(it + i);
      if (clean) break;
      ++it;
    }
    if (it + m_newLay.itableBlocks >= end || ib >= end) {
      SetError(kErrBadArea, "new_group_desc");
      return false;
    }
    m_newDesc[g].blockBitmap = bb;
    m_newDesc[g].inodeBitmap = ib;
    m_newDesc[g].inodeTable = it;
  }
  return true;
}

void CResize::NewBitmaps() {
  const std::uint32_t keep = std::min(m_oldLay.groups, m_newLay.groups);
  m_newBlockMaps.assign(std::size_t{m_newLay.groups} * m_bs, 0);
  m_newInodeMaps.assign(std::size_t{m_newLay.groups} * m_bs, 0);
  std::memcpy(m_newBlockMaps.data(), m_oldBlockMaps.data(), std::size_t{keep} * m_bs);
  std::memcpy(m_newInodeMaps.data(), m_oldInodeMaps.data(), std::size_t{keep} * m_bs);
  for (std::uint32_t g = keep; g < m_newLay.groups; ++g) {
    const std::uint32_t size = GroupBlocks(m_new, m_newLay, g);
    const std::uint32_t meta = (GroupHasSuper(m_new, g) ? m_newLay.descBlocks + 1 : 0) + 2 + m_newLay.itableBlocks;
    InitBitmap(size, meta, m_bs, GroupMapOf(m_newBlockMaps, m_bs, g));
    InitBitmap(m_new.inodesPerGroup, 0, m_bs, GroupMapOf(m_newInodeMaps, m_bs, g));
  }
  // The group where the end moved: bits past the new end set, bits up to it clear.
  const std::uint32_t last = m_newLay.groups - 1;
  std::uint8_t* map = GroupMapOf(m_newBlockMaps, m_bs, last);
  if (last < m_oldLay.groups) {
    const std::uint32_t oldSize = last + 1 == m_oldLay.groups ? m_oldLay.lastGroupBlocks : m_new.blocksPerGroup.Get();
    const std::uint32_t newSize = m_newLay.lastGroupBlocks;
    for (std::uint32_t i = newSize; i < m_bs * 8; ++i) SetBit(map, i);
    for (std::uint32_t i = oldSize; i < newSize; ++i) ClearBit(map, i);
  }
  if (m_newLay.groups > m_oldLay.groups) {
    // The old last group is whole now.
    std::uint8_t* m = GroupMapOf(m_newBlockMaps, m_bs, m_oldLay.groups - 1);
    for (std::uint32_t i = m_oldLay.lastGroupBlocks; i < m_new.blocksPerGroup; ++i) ClearBit(m, i);
  }
  for (std::uint32_t b : m_newBad) {
    const std::uint32_t g = (b - m_new.firstDataBlock) / m_new.blocksPerGroup;
    SetBit(GroupMapOf(m_newBlockMaps, m_bs, g), (b - m_new.firstDataBlock) % m_new.blocksPerGroup);
  }
}

// Whether a block of the old volume holds data (1), metadata (2) or nothing (0).
int Classify(const Ext2SuperBlock& sb, const std::vector<Ext2GroupDesc>& desc, const Layout& lay,
             const std::vector<std::uint8_t>& maps, std::uint32_t block) {
  if (block < sb.firstDataBlock) return 2;
  const std::uint32_t g = (block - sb.firstDataBlock) / sb.blocksPerGroup;
  if (g >= lay.groups) return 0;
  const std::uint32_t bs = BlockSize(sb);
  const std::uint32_t pos = (block - sb.firstDataBlock) % sb.blocksPerGroup;
  if (!TestBit(maps.data() + std::size_t{g} * bs, pos)) return 0;
  const Ext2GroupDesc& d = desc[g];
  if (block <= d.blockBitmap || block == d.inodeBitmap || (block >= d.inodeTable && block < d.inodeTable + lay.itableBlocks))
    return 2;
  return 1;
}

// The first clear bit from group `from` on, set; 0 when none.
std::uint32_t AllocFrom(const Ext2SuperBlock& sb, const Layout& lay, std::vector<std::uint8_t>& maps, std::uint32_t* from) {
  const std::uint32_t bs = BlockSize(sb);
  for (std::uint32_t g = *from; g < lay.groups; ++g) {
    std::uint8_t* m = maps.data() + std::size_t{g} * bs;
    const std::uint32_t size = GroupBlocks(sb, lay, g);
    for (std::uint32_t i = 0; i < (size + 7) / 8; ++i) {
      if (m[i] == 0xFF) continue;
      for (std::uint32_t bit = 0; bit < 8; ++bit) {
        const std::uint32_t pos = i * 8 + bit;
        if (pos >= size || TestBit(m, pos)) continue;
        SetBit(m, pos);
        *from = g;
        return GroupStart(sb, g) + pos;
      }
    }
  }
  return 0;
}

bool CResize::CreateBlockMap() {
  m_blockMap.Init(m_oldLay.groups, m_old.firstDataBlock, m_old.blocksPerGroup);
  const std::uint32_t keep = std::min(m_oldLay.groups, m_newLay.groups);
  bool same = true;
  for (std::uint32_t g = 0; g < keep; ++g)
    same = same && m_oldDesc[g].blockBitmap == m_newDesc[g].blockBitmap &&
           m_oldDesc[g].inodeBitmap == m_newDesc[g].inodeBitmap && m_oldDesc[g].inodeTable == m_newDesc[g].inodeTable;
  const auto markMeta = [&]() {
    for (std::uint32_t g = 0; g < m_newLay.groups; ++g) {
      std::uint8_t* m = GroupMapOf(m_newBlockMaps, m_bs, g);
      const std::uint32_t start = GroupStart(m_new, g);
      const Ext2GroupDesc& d = m_newDesc[g];
      for (std::uint32_t b = start; b <= d.blockBitmap; ++b) SetBit(m, b - start);
      SetBit(m, d.inodeBitmap - start);
      for (std::uint32_t i = 0; i < m_newLay.itableBlocks; ++i) SetBit(m, d.inodeTable + i - start);
    }
  };
  std::uint32_t from = 0;
  if (!same) {
    markMeta();
    // Data in the way of the new metadata goes elsewhere first.
    for (std::uint32_t g = 0; g < keep; ++g) {
      const Ext2GroupDesc& d = m_newDesc[g];
      const std::uint32_t start = GroupStart(m_new, g);
      std::vector<std::uint32_t> area;
      for (std::uint32_t b = start; b <= d.blockBitmap; ++b) area.push_back(b);
      area.push_back(d.inodeBitmap);
      for (std::uint32_t i = 0; i < m_newLay.itableBlocks; ++i) area.push_back(d.inodeTable + i);
      for (std::uint32_t b : area) {
        if (b >= m_old.blocksCount || Classify(m_old, m_oldDesc, m_oldLay, m_oldBlockMaps, b) != 1 ||
            m_blockMap.Lookup(b))
          continue;
        std::uint32_t f0 = 0;
        const std::uint32_t to = AllocFrom(m_new, m_newLay, m_newBlockMaps, &f0);
        if (!to) {
          SetError(kErrNoFreeBlock, "create_block_map");
          return false;
        }
        m_blockMap.Insert(b, to);
      }
    }
    for (std::uint32_t g = 0; g < keep; ++g) {
      const Ext2GroupDesc& d = m_oldDesc[g];
      const std::uint32_t start = GroupStart(m_old, g);
      std::uint8_t* m = GroupMapOf(m_newBlockMaps, m_bs, g);
      ClearBit(m, d.blockBitmap - start);
      ClearBit(m, d.inodeBitmap - start);
      for (std::uint32_t i = 0; i < m_oldLay.itableBlocks; ++i) ClearBit(m, d.inodeTable + i - start);
    }
    markMeta();
    for (std::uint32_t g = 0; g < keep; ++g) {
      const std::uint32_t o = m_oldDesc[g].inodeTable, n = m_newDesc[g].inodeTable;
      if (o == n) continue;
      // A table moving up is copied from its end, one moving down from its start.
      for (std::uint32_t k = 0; k < m_oldLay.itableBlocks; ++k) {
        const std::uint32_t i = n > o ? m_oldLay.itableBlocks - 1 - k : k;
        m_blockMap.Insert(o + i, n + i);
      }
    }
  }
  if (m_job.mode == 3) {
    for (std::uint32_t b : m_newBad) {
      if (b >= m_old.blocksCount || Classify(m_old, m_oldDesc, m_oldLay, m_oldBlockMaps, b) != 1 || m_blockMap.Lookup(b))
        continue;
      std::uint32_t f0 = 0;
      const std::uint32_t to = AllocFrom(m_new, m_newLay, m_newBlockMaps, &f0);
      if (!to) {
        SetError(kErrNoFreeBlock, "create_block_map");
        return false;
      }
      m_blockMap.Insert(b, to);
    }
  }
  if (m_new.blocksCount < m_old.blocksCount) {
    from = 0;
    for (std::uint32_t b = m_new.blocksCount; b < m_old.blocksCount; ++b) {
      if (Classify(m_old, m_oldDesc, m_oldLay, m_oldBlockMaps, b) != 1) continue;
      const std::uint32_t to = AllocFrom(m_new, m_newLay, m_newBlockMaps, &from);
      if (!to) {
        SetError(kErrNoFreeBlock, "create_block_map");
        return false;
      }
      m_blockMap.Insert(b, to);
    }
  }
  return true;
}

bool CResize::CreateInodeMap() {
  m_inodeMap.Init(m_oldLay.groups, 0, m_old.inodesPerGroup);
  if (m_old.inodesCount % m_old.inodesPerGroup) {
    SetError(kErrLimit, "create_inode_map");
    return false;
  }
  if (m_newLay.groups >= m_oldLay.groups) return true;
  const std::uint32_t ipg = m_old.inodesPerGroup;
  std::uint32_t from = 0;
  for (std::uint32_t g = m_newLay.groups; g < m_oldLay.groups; ++g) {
    const std::uint8_t* m = GroupMapOf(m_oldInodeMaps, m_bs, g);
    for (std::uint32_t i = 0; i < ipg; ++i) {
      if (!TestBit(m, i)) continue;
      const std::uint32_t index = g * ipg + i;
      // The first free inode of the new volume.
      std::uint32_t to = 0;
      for (std::uint32_t ng = from; ng < m_newLay.groups && !to; ++ng) {
        std::uint8_t* n = GroupMapOf(m_newInodeMaps, m_bs, ng);
        for (std::uint32_t k = 0; k < ipg; ++k) {
          if (TestBit(n, k)) continue;
          SetBit(n, k);
          to = ng * ipg + k;
          from = ng;
          break;
        }
      }
      if (!to) {
        SetError(kErrLimit, "create_inode_map");
        return false;
      }
      m_inodeMap.Insert(index, to);
      if (m_old.journalInode == index + 1) m_new.journalInode = to + 1;
    }
  }
  return true;
}

bool CResize::ReadInode(std::uint32_t index, Ext2Inode* inode, std::vector<std::uint8_t>* cache,
                        std::uint32_t* cached) {
  const std::uint32_t block = OldInodeBlock(index);
  if (*cached != block) {
    cache->resize(m_bs);
    if (!ReadOld(block, 1, cache->data())) return false;
    *cached = block;
  }
  const std::size_t at = std::size_t{index % InodesPerBlock(m_old)} * kInodeSize;
  return LoadRecord(*inode, cache->data(), cache->size(), at);
}

bool CResize::WalkIndirect(std::uint32_t block, int depth, bool* touched) {
  std::vector<std::uint8_t> data(m_bs);
  if (!ReadOld(block, 1, data.data())) return false;
  bool listed = false;
  for (std::uint32_t i = 0; i < m_bs / 4; ++i) {
    const std::uint32_t e = zbits::GetLE32(data.data() + 4 * i);
    if (e == 0) continue;
    if (e >= m_old.blocksCount) {
      SetError(kErrBadVolume, "modify_indirect_list");
      return false;
    }
    if (!listed && m_blockMap.Lookup(e)) {
      listed = true;
      m_indirect.push_back(block);
    }
    if (depth > 0 && !WalkIndirect(e, depth - 1, touched)) return false;
  }
  return true;
}

bool CResize::TouchedLists() {
  ReportLine(745);
  m_indirect.clear();
  m_inodes.clear();
  m_dirs.clear();
  // Every inode in use, not only those reachable from the root: a file
  // still open but no longer named keeps its blocks too.
  const std::uint32_t ipg = m_old.inodesPerGroup;
  std::vector<std::uint8_t> cache, dir(m_bs);
  std::uint32_t cached = ~0u;
  const bool inodesMove = m_inodeMap.Pairs() != 0, blocksMove = m_blockMap.Pairs() != 0;
  if (!inodesMove && !blocksMove) return true;
  for (std::uint32_t g = 0; g < m_oldLay.groups; ++g) {
    const std::uint8_t* map = GroupMapOf(m_oldInodeMaps, m_bs, g);
    for (std::uint32_t k = 0; k < ipg; ++k) {
      const std::uint32_t index = g * ipg + k;
      if (index == 0 || !TestBit(map, k)) continue;  // inode 1 (bad blocks) is written anew
      Ext2Inode inode{};
      if (!ReadInode(index, &inode, &cache, &cached)) return false;
      const std::uint32_t type = inode.mode & 0xF000;
      if (inode.blocks == 0 || type == 0x2000 || type == 0x6000 || type == 0x1000 || type == 0xC000) continue;
      std::uint32_t ptrs[15];
      for (int i = 0; i < 15; ++i) ptrs[i] = inode.block[i];
      bool listed = false;
      for (int i = 0; i < 15; ++i) {
        if (ptrs[i] >= m_old.blocksCount) {
          SetError(kErrBadVolume, "modify_update_lists");
          return false;
        }
        if (ptrs[i] && !listed && m_blockMap.Lookup(ptrs[i])) {
          listed = true;
          m_inodes.push_back(index);
        }
      }
      if (blocksMove) {
        bool touched = false;
        for (int d = 0; d < 3; ++d)
          if (ptrs[12 + d] && !WalkIndirect(ptrs[12 + d], d, &touched)) return false;
      }
      if (type != 0x4000 || !inodesMove) continue;
      std::vector<std::uint32_t> blocks;
      if (!GetFileBlocks(m_job.src, m_job.srcFirst, m_old, ptrs, m_old.blocksCount, &blocks, nullptr)) return false;
      for (std::uint32_t b : blocks) {
        if (!ReadOld(b, 1, dir.data())) return false;
        for (std::uint32_t at = 0; at + 8 <= m_bs;) {
          const std::uint32_t child = zbits::GetLE32(dir.data() + at);
          const std::uint32_t rec = zbits::GetLE16(dir.data() + at + 4);
          if (rec == 0) break;
          if (child > m_old.inodesCount) {
            SetError(kErrBadVolume, "get_dir_entries");
            return false;
          }
          if (child && m_inodeMap.Lookup(child - 1)) {
            m_dirs.push_back(b);
            break;
          }
          at += rec;
        }
      }
    }
  }
  std::sort(m_indirect.begin(), m_indirect.end());
  m_indirect.erase(std::unique(m_indirect.begin(), m_indirect.end()), m_indirect.end());
  std::sort(m_dirs.begin(), m_dirs.end());
  m_dirs.erase(std::unique(m_dirs.begin(), m_dirs.end()), m_dirs.end());
  return true;
}

bool CResize::FreeInBoth(std::uint32_t b) const {
  const auto clear = [&](const Ext2SuperBlock& sb, const Layout& lay, const std::vector<std::uint8_t>& maps) {
    if (b >= sb.blocksCount) return true;
    if (b < sb.firstDataBlock) return false;
    const std::uint32_t g = (b - sb.firstDataBlock) / sb.blocksPerGroup;
    if (g >= lay.groups) return true;
    return !TestBit(maps.data() + std::size_t{g} * m_bs, (b - sb.firstDataBlock) % sb.blocksPerGroup);
  };
  if (std::find(m_oldBad.begin(), m_oldBad.end(), b) != m_oldBad.end() ||
      std::find(m_oldBadIndirect.begin(), m_oldBadIndirect.end(), b) != m_oldBadIndirect.end())
    return false;
  return clear(m_old, m_oldLay, m_oldBlockMaps) && clear(m_new, m_newLay, m_newBlockMaps);
}

std::uint64_t CResize::SaveAreaSize() const {
  const std::uint64_t items = m_indirect.size() + m_inodes.size() + m_dirs.size() + m_oldBad.size() + m_oldBadIndirect.size();
  return m_bs + 1208 + 4 * items + (2ull * m_bs + 32) * (m_newLay.groups + 1) +
         4 * (m_oldLay.groups + 2 * m_blockMap.Pairs()) + std::uint64_t{m_newLay.descBlocks} * m_bs + 64;
}

bool CResize::OpenSaveArea() {
  std::uint8_t* s = RestartRecord().engineState;
  const std::uint64_t size = SaveAreaSize();
  const std::uint32_t n = static_cast<std::uint32_t>((size + m_bs - 1) / m_bs);
  const std::uint32_t total = n + IndirectBlocksNeeded(m_old, n);
  std::vector<std::uint32_t> picked;
  const std::uint32_t end = std::max(m_old.blocksCount.Get(), m_new.blocksCount.Get());
  for (std::uint32_t b = m_old.firstDataBlock; b < end && picked.size() < total; ++b)
    if (FreeInBoth(b)) picked.push_back(b);
  if (picked.size() < total) return false;  // no restart protection then
  std::uint32_t ptrs[15] = {};
  for (std::uint32_t i = 0; i < std::min(n, 12u); ++i) ptrs[i] = picked[i];
  if (n > 12 && !WriteIndirectLevels(m_job.dst, m_job.dstFirst, m_old, picked, n, ptrs)) {
    ClearError();
    return false;
  }
  m_saver.kind = 2;
  m_saver.records = 0;
  m_saver.sb = m_old;
  m_saver.blocks.assign(picked.begin(), picked.begin() + n);
  zbits::PutLE32(s + kSaverKind, 2);
  zbits::PutLE32(s + kSaverBytes, 77);
  zbits::PutLE32(s + kSaverRecords, 0);
  zbits::PutLE32(s + kSaverLogBlock, m_old.logBlockSize);
  for (int i = 0; i < 15; ++i) zbits::PutLE32(s + kSaverPointers + 4 * i, ptrs[i]);
  zbits::PutLE32(s + kExactMark, 0);
  if (RestartInstall() != 0) {
    RestartRemove();
    m_saver.kind = 0;
    return false;
  }
  RestartWriteRecord();
  if (!Progress(0, 1)) return false;
  return true;
}

bool CResize::WriteTarget(std::uint32_t block, const std::uint8_t* data) {
  std::uint32_t at = block;
  if (m_job.mode == 3) {
    const std::uint32_t to = m_blockMap.Lookup(block);
    if (to) at = to;
  }
  return BlockWrite(m_job.dst, m_job.dstFirst, m_new, at, 1, data);
}

bool CResize::RewriteBlocks(std::uint32_t stage, const std::vector<std::uint32_t>& list,
                            bool (CResize::*update)(std::uint32_t, std::uint8_t*)) {
  std::uint32_t pos = m_job.stage == stage ? m_job.position : 0;
  std::size_t i = pos / 2;
  BeginProgress(list.size() > i ? list.size() - i : 0);
  std::vector<std::uint8_t> data(m_bs);
  for (; i < list.size(); ++i) {
    const std::uint32_t block = list[i];
    if (pos & 1) {
      // Cut after the image was saved: the image is the block's new content.
      std::vector<std::uint8_t> image;
      if (!m_saver.Read(m_saver.records + 1, &image) || image.size() != m_bs) {
        if (!ErrorWord()) SetError(kErrSave, "restore_entry");
        return false;
      }
      data = image;
      if (stage == 5 && !(this->*update)(block, nullptr)) return false;
    } else {
      if (!ReadOld(block, 1, data.data())) return false;
      if (!(this->*update)(block, data.data())) return false;
      // Every listed block takes two positions, so that a resumed run finds
      // its block at position / 2.
      if (!m_saver.WriteImage(data)) return false;
      if (!Progress(stage, ++pos)) return false;
    }
    if (!WriteTarget(block, data.data())) return false;
    if (!Progress(stage, ++pos)) return false;
    AdvanceProgress(1);
  }
  EndProgress();
  return true;
}

bool CResize::UpdateIndirect(std::uint32_t, std::uint8_t* data) {
  for (std::uint32_t i = 0; i < m_bs / 4; ++i) {
    const std::uint32_t e = zbits::GetLE32(data + 4 * i);
    if (const std::uint32_t to = e ? m_blockMap.Lookup(e) : 0) zbits::PutLE32(data + 4 * i, to);
  }
  return true;
}

bool CResize::UpdateDir(std::uint32_t, std::uint8_t* data) {
  for (std::uint32_t at = 0; at + 8 <= m_bs;) {
    const std::uint32_t child = zbits::GetLE32(data + at);
    const std::uint32_t rec = zbits::GetLE16(data + at + 4);
    if (rec == 0) break;
    if (child)
      if (const std::uint32_t to = m_inodeMap.Lookup(child - 1)) zbits::PutLE32(data + at, to + 1);
    at += rec;
  }
  return true;
}

// One inode-table block (old numbering): moved inodes arrive in their new
// slots, listed inodes get their moved pointers rewritten.
bool CResize::UpdateInodeBlock(std::uint32_t block, std::uint8_t* data) {
  if (!data) return true;
  const std::uint32_t ipb = InodesPerBlock(m_old), ipg = m_old.inodesPerGroup;
  std::vector<std::uint8_t> src(m_bs);
  std::uint32_t srcBlock = ~0u;
  for (const auto& group : m_inodeMap.groups)
    for (const auto& [from, to] : group) {
      if (OldInodeBlock(to) != block) continue;
      const std::uint32_t b = OldInodeBlock(from);
      if (b != srcBlock) {
        if (!ReadOld(b, 1, src.data())) return false;
        srcBlock = b;
      }
      std::memcpy(data + std::size_t{to % ipb} * kInodeSize, src.data() + std::size_t{from % ipb} * kInodeSize,
                  kInodeSize);
    }
  for (std::uint32_t index : m_inodes) {
    if (OldInodeBlock(index) != block) continue;
    const std::size_t at = std::size_t{index % ipb} * kInodeSize;
    Ext2Inode inode{};
    (void)LoadRecord(inode, data, m_bs, at);
    for (int i = 0; i < 15; ++i)
      if (const std::uint32_t to = inode.block[i] ? m_blockMap.Lookup(inode.block[i]) : 0) inode.block[i] = to;
    (void)StoreRecord(inode, data, m_bs, at);
  }
  (void)ipg;
  if (m_job.mode == 3 && (m_blockMap.Lookup(block) ? m_blockMap.Lookup(block) : block) == m_newDesc[0].inodeTable) {
    m_groupZeroFirst = block;
    m_groupZeroBlock.assign(data, data + m_bs);
  }
  return true;
}

bool CResize::ZeroInodeTables() {
  std::vector<std::uint8_t> zero(std::size_t{127} * 512, 0);
  for (std::uint32_t g = m_oldLay.groups; g < m_newLay.groups; ++g) {
    std::uint64_t sector = m_job.dstFirst + std::uint64_t{m_newDesc[g].inodeTable} * m_spb;
    std::uint64_t left = std::uint64_t{m_newLay.itableBlocks} * m_spb;
    while (left) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 127));
      if (const EngineError e = AbsRW(bio::kAbsWrite, &m_job.dst, sector, n, zero.data())) {
        SetError(e, "zero_inode_tables");
        return false;
      }
      sector += n;
      left -= n;
    }
  }
  return true;
}

bool CResize::WriteBadInode() {
  std::vector<std::uint8_t> block;
  if (m_job.stage == 4 && m_job.position != 0) {
    if (!m_saver.Read(m_saver.records + 1, &block) || block.size() != m_bs) {
      if (!ErrorWord()) SetError(kErrSave, "restore_entry");
      return false;
    }
  } else {
    Ext2Inode inode{};
    const std::uint32_t now = static_cast<std::uint32_t>(GetTimeSeconds());
    inode.accessTime = inode.changeTime = inode.modifyTime = now;
    const std::uint32_t n = static_cast<std::uint32_t>(m_newBad.size());
    inode.size = n * m_bs;
    std::uint32_t ptrs[15] = {};
    for (std::uint32_t i = 0; i < std::min(n, 12u); ++i) ptrs[i] = m_newBad[i];
    std::uint32_t extra = 0;
    if (n > 12) {
      if (!WriteIndirectLevels(m_job.dst, m_job.dstFirst, m_new, m_newBadAll, n, ptrs)) return false;
      extra = static_cast<std::uint32_t>(m_newBadAll.size()) - n;
    }
    for (int i = 0; i < 15; ++i) inode.block[i] = ptrs[i];
    inode.blocks = (n + extra) * m_spb;
    block.assign(m_bs, 0);
    if (!ReadOld(m_oldDesc[0].inodeTable, 1, block.data())) return false;
    (void)StoreRecord(inode, block.data(), block.size(), 0);
    if (m_job.mode == 2 && !m_saver.WriteImage(block)) return false;
    if (!Progress(4, 1)) return false;
  }
  if (m_job.mode == 2 && !BlockWrite(m_job.dst, m_job.dstFirst, m_new, m_oldDesc[0].inodeTable, 1, block.data()))
    return false;
  m_badInode.assign(block.begin(), block.begin() + kInodeSize);
  return true;
}

bool CResize::UpdateInodeTables() {
  ReportLine(765);
  for (std::uint32_t& index : m_inodes)
    if (const std::uint32_t to = m_inodeMap.Lookup(index)) index = to;
  std::sort(m_inodes.begin(), m_inodes.end());
  std::vector<std::uint32_t> blocks;
  for (std::uint32_t index : m_inodes) blocks.push_back(OldInodeBlock(index));
  for (const auto& group : m_inodeMap.groups)
    for (const auto& pair : group) blocks.push_back(OldInodeBlock(pair.second));
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  // Folders that move count in their new group.
  std::vector<std::uint8_t> cache;
  std::uint32_t cached = ~0u;
  for (const auto& group : m_inodeMap.groups)
    for (const auto& [from, to] : group) {
      Ext2Inode inode{};
      if (!ReadInode(from, &inode, &cache, &cached)) return false;
      if ((inode.mode & 0xF000) == 0x4000) {
        Ext2GroupDesc& d = m_newDesc[to / m_old.inodesPerGroup];
        d.usedDirsCount = static_cast<std::uint16_t>(d.usedDirsCount + 1);
      }
    }
  if (!RewriteBlocks(5, blocks, &CResize::UpdateInodeBlock)) return false;
  if (m_job.mode == 3) {
    // The new bad-block inode goes into the first block of group 0's new table.
    std::vector<std::uint8_t> first(m_bs);
    if (m_groupZeroFirst)
      first = m_groupZeroBlock;
    else if (!ReadOld(m_oldDesc[0].inodeTable, 1, first.data()))
      return false;
    std::memcpy(first.data(), m_badInode.data(), kInodeSize);
    if (!BlockWrite(m_job.dst, m_job.dstFirst, m_new, m_newDesc[0].inodeTable, 1, first.data())) return false;
    m_stage5Blocks = std::move(blocks);
  }
  RecountFree();
  return true;
}

bool CResize::AllocBadIndirects() {
  m_newBadAll = m_newBad;
  const std::uint32_t n = static_cast<std::uint32_t>(m_newBad.size());
  const std::uint32_t need = IndirectBlocksNeeded(m_new, n);
  for (std::uint32_t b = m_new.firstDataBlock; b < m_new.blocksCount && m_newBadAll.size() < n + need; ++b) {
    if (!FreeInBoth(b)) continue;
    m_newBadAll.push_back(b);
    const std::uint32_t g = (b - m_new.firstDataBlock) / m_new.blocksPerGroup;
    SetBit(GroupMapOf(m_newBlockMaps, m_bs, g), (b - m_new.firstDataBlock) % m_new.blocksPerGroup);
  }
  if (m_newBadAll.size() < n + need) {
    SetError(kErrNoFreeBlock, "alloc_bad_indirects");
    return false;
  }
  return true;
}

void CResize::RecountFree() {
  std::uint64_t blocks = 0, inodes = 0;
  for (std::uint32_t g = 0; g < m_newLay.groups; ++g) {
    const std::uint32_t fb = m_bs * 8 - CountBits(m_bs * 8, GroupMapOf(m_newBlockMaps, m_bs, g));
    const std::uint32_t fi = m_bs * 8 - CountBits(m_bs * 8, GroupMapOf(m_newInodeMaps, m_bs, g));
    m_newDesc[g].freeBlocksCount = static_cast<std::uint16_t>(fb);
    m_newDesc[g].freeInodesCount = static_cast<std::uint16_t>(fi);
    blocks += fb;
    inodes += fi;
  }
  m_new.freeBlocksCount = static_cast<std::uint32_t>(blocks);
  m_new.freeInodesCount = static_cast<std::uint32_t>(inodes);
}

// The plan's lists, for a run resumed in stages 1 to 5.
bool CResize::SavePlanStart() {
  std::vector<std::uint8_t> bad = PackWords(m_oldBad), newBad = PackWords(m_newBad);
  bad.insert(bad.end(), newBad.begin(), newBad.end());
  return m_saver.Write(kRecIndirect, PackWords(m_indirect)) && m_saver.Write(kRecInodes, PackWords(m_inodes)) &&
         m_saver.Write(kRecDirs, PackWords(m_dirs)) && m_saver.Write(kRecOldBad, bad) &&
         m_saver.Write(kRecOldBadIndirect, PackWords(m_oldBadIndirect));
}

bool CResize::LoadPlanStart() {
  std::vector<std::uint8_t> r;
  const auto words = [&](std::uint32_t record, std::vector<std::uint32_t>* out) {
    if (!m_saver.Read(record, &r)) return false;
    if (UnpackWords(r, out)) return true;
    SetError(kErrSave, "restore_list");
    return false;
  };
  if (!words(kRecIndirect, &m_indirect) || !words(kRecInodes, &m_inodes) || !words(kRecDirs, &m_dirs) ||
      !words(kRecOldBadIndirect, &m_oldBadIndirect) || !m_saver.Read(kRecOldBad, &r))
    return false;
  if (r.size() < 4) {
    SetError(kErrSave, "restore_list");
    return false;
  }
  const std::size_t first = 4 + std::size_t{zbits::GetLE32(r.data())} * 4;
  if (first > r.size() || !UnpackWords(std::vector<std::uint8_t>(r.begin(), r.begin() + first), &m_oldBad) ||
      !UnpackWords(std::vector<std::uint8_t>(r.begin() + first, r.end()), &m_newBad)) {
    SetError(kErrSave, "restore_list");
    return false;
  }
  return true;
}

// What stages 6 and 7 need, kept once stage 5 is done.
bool CResize::SavePlanEnd() {
  std::vector<std::uint8_t> super(1024 + sizeof(Layout));
  (void)StoreRecord(m_new, super.data(), super.size());
  std::memcpy(super.data() + 1024, &m_newLay, sizeof(Layout));
  std::vector<std::uint8_t> map;
  const auto put = [&](std::uint32_t v) {
    map.resize(map.size() + 4);
    zbits::PutLE32(map.data() + map.size() - 4, v);
  };
  put(m_oldLay.groups);
  for (const auto& group : m_blockMap.groups) {
    put(static_cast<std::uint32_t>(group.size()));
    for (const auto& pair : group) put(pair.first);
    for (const auto& pair : group) put(pair.second);
  }
  return m_saver.Write(kRecNewSuper, super) &&
         m_saver.Write(kRecNewDesc, StoreDescs(m_newDesc, m_bs, m_newLay.descBlocks)) &&
         m_saver.Write(kRecNewBlockMaps, m_newBlockMaps) && m_saver.Write(kRecNewInodeMaps, m_newInodeMaps) &&
         m_saver.Write(kRecBlockMap, map);
}

bool CResize::LoadPlanEnd() {
  std::vector<std::uint8_t> r;
  const auto fail = [] {
    SetError(kErrSave, "restore_super");
    return false;
  };
  if (!m_saver.Read(kRecNewSuper, &r)) return false;
  if (r.size() != 1024 + sizeof(Layout) || !LoadRecord(m_new, r.data(), r.size())) return fail();
  std::memcpy(&m_newLay, r.data() + 1024, sizeof(Layout));
  m_bs = BlockSize(m_new);
  m_spb = SectorsPerBlock(m_new);
  const std::size_t maps = std::size_t{m_newLay.groups} * m_bs;
  if (!m_saver.Read(kRecNewDesc, &r)) return false;
  if (!LoadDescs(r.data(), r.size(), m_newLay.groups, &m_newDesc)) return fail();
  if (!m_saver.Read(kRecNewBlockMaps, &m_newBlockMaps) || !m_saver.Read(kRecNewInodeMaps, &m_newInodeMaps)) return false;
  if (m_newBlockMaps.size() != maps || m_newInodeMaps.size() != maps) return fail();
  if (m_job.stage != 6) return true;
  if (!m_saver.Read(kRecBlockMap, &r)) return false;
  std::size_t at = 0;
  const auto get = [&](std::uint32_t* v) {
    if (at + 4 > r.size()) return false;
    *v = zbits::GetLE32(r.data() + at);
    at += 4;
    return true;
  };
  std::uint32_t groups = 0;
  if (!get(&groups) || groups > r.size() / 4) return fail();
  m_blockMap.Init(groups, m_new.firstDataBlock, m_new.blocksPerGroup);
  for (std::uint32_t g = 0; g < groups; ++g) {
    std::uint32_t c = 0;
    if (!get(&c) || std::size_t{c} * 8 > r.size() - at) return fail();
    std::vector<std::uint32_t> from(c), to(c);
    for (auto& v : from)
      if (!get(&v)) return fail();
    for (auto& v : to)
      if (!get(&v)) return fail();
    for (std::uint32_t i = 0; i < c; ++i) {
      m_blockMap.groups[g].emplace_back(from[i], to[i]);
      m_blockMap.index[from[i]] = to[i];
    }
  }
  return true;
}

// Moves the mapped blocks in runs: pairs that go up (or down) one by one
// together, never more than 127 sectors, and never a run that overlaps
// its own source, so that a run cut short can be copied again.
bool CResize::Relocate(const BlockList* skip) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const auto& group : m_blockMap.groups)
    for (const auto& pair : group) pairs.push_back(pair);
  std::uint32_t pos = m_job.stage == 6 ? m_job.position : 0;
  if (pos > pairs.size()) {
    SetError(kErrSave, "relocate_blocks");
    return false;
  }
  const std::uint32_t most = std::max(127u / m_spb, 1u);
  std::vector<std::uint8_t> data(std::size_t{most} * m_bs);
  BeginProgress(pairs.size() - pos);
  while (pos < pairs.size()) {
    const auto [o, n] = pairs[pos];
    if (skip && skip->Contains(o)) {
      ++pos;
      AdvanceProgress(1);
      continue;
    }
    const std::int64_t shift = std::int64_t{n} - o;
    std::uint32_t length = 1;
    int dir = 0;
    const std::uint64_t span = static_cast<std::uint64_t>(shift < 0 ? -shift : shift);
    while (pos + length < pairs.size() && length < most && length < span) {
      const auto [qo, qn] = pairs[pos + length];
      const auto [lo, ln] = pairs[pos + length - 1];
      const int d = qo == lo + 1 && qn == ln + 1 ? 1 : (qo + 1 == lo && qn + 1 == ln ? -1 : 0);
      if (d == 0 || (dir != 0 && d != dir) || (skip && skip->Contains(qo))) break;
      dir = d;
      ++length;
    }
    const std::uint32_t lowOld = dir < 0 ? pairs[pos + length - 1].first : o;
    const std::uint32_t lowNew = dir < 0 ? pairs[pos + length - 1].second : n;
    if (!ReadOld(lowOld, length, data.data()) ||
        !BlockWrite(m_job.dst, m_job.dstFirst, m_new, lowNew, length, data.data()))
      return false;
    pos += length;
    if (!Progress(6, pos)) return false;
    AdvanceProgress(length);
  }
  EndProgress();
  return true;
}

// Copy mode: the blocks the new volume uses and stages 1-5 did not write,
// from the source at the same numbers.
bool CResize::CopyUsedBlocks(const BlockList& done) {
  const std::uint32_t end = std::min(m_old.blocksCount.Get(), m_new.blocksCount.Get());
  const std::uint32_t most = std::max(127u / m_spb, 1u);
  std::vector<std::uint8_t> data(std::size_t{most} * m_bs);
  const auto used = [&](std::uint32_t b) {
    if (b < m_new.firstDataBlock) return true;
    const std::uint32_t g = (b - m_new.firstDataBlock) / m_new.blocksPerGroup;
    return TestBit(GroupMapOf(m_newBlockMaps, m_bs, g), (b - m_new.firstDataBlock) % m_new.blocksPerGroup);
  };
  BeginProgress(end);
  for (std::uint32_t b = 0; b < end;) {
    if (!(b == 0 || used(b)) || done.Contains(b)) {
      ++b;
      continue;
    }
    std::uint32_t length = 1;
    while (b + length < end && length < most && used(b + length) && !done.Contains(b + length)) ++length;
    if (!ReadOld(b, length, data.data()) || !BlockWrite(m_job.dst, m_job.dstFirst, m_new, b, length, data.data()))
      return false;
    b += length;
    AdvanceProgress(length);
  }
  EndProgress();
  return true;
}

bool CResize::WriteSystemAreas() {
  ReportLine(768);
  // The journal's block list kept in the superblock follows the journal.
  if (m_new.journalInode && m_new.journalBackupType == 1) {
    const std::uint32_t index = m_new.journalInode - 1;
    const std::uint32_t g = index / m_new.inodesPerGroup;
    std::vector<std::uint8_t> block(m_bs);
    const std::uint32_t at = m_newDesc[g].inodeTable + (index % m_new.inodesPerGroup) / InodesPerBlock(m_new);
    if (!BlockRead(m_job.dst, m_job.dstFirst, m_new, at, 1, block.data())) return false;
    Ext2Inode j{};
    (void)LoadRecord(j, block.data(), block.size(), std::size_t{index % InodesPerBlock(m_new)} * kInodeSize);
    for (int i = 0; i < 15; ++i) m_new.journalBlocks[i] = j.block[i];
    m_new.journalBlocks[15] = j.sizeHigh;
    m_new.journalBlocks[16] = j.size;
  }
  for (std::uint32_t g = 0; g < m_newLay.groups; ++g)
    if (!BlockWrite(m_job.dst, m_job.dstFirst, m_new, m_newDesc[g].blockBitmap, 1, GroupMapOf(m_newBlockMaps, m_bs, g)))
      return false;
  for (std::uint32_t g = 0; g < m_newLay.groups; ++g)
    if (!BlockWrite(m_job.dst, m_job.dstFirst, m_new, m_newDesc[g].inodeBitmap, 1, GroupMapOf(m_newInodeMaps, m_bs, g)))
      return false;
  return WriteDescsAndSupers(m_job.dst, m_job.dstFirst, m_new, m_newLay, m_newDesc);
}

bool CResize::Run() {
  const std::uint32_t S = m_job.stage;
  if (S >= kStageJournal) return true;
  if (S < 7) {
    ReportLine(762);
    if (!ReadSuper(m_job, &m_old, &m_oldLay)) return false;
    m_bs = BlockSize(m_old);
    m_spb = SectorsPerBlock(m_old);
    if (const char* problem = FeatureProblem(m_old, true)) {
      ReportText("The ext2 volume has %s, which this engine does not handle.\n", problem);
      SetError(kErrUnsupported, "resize_ext2");
      return false;
    }
    // A new run checks the whole volume before anything is planned or written.
    if (S == 0 && m_job.position == 0 && !CheckExt2(m_job)) return false;
  }
  if (S <= 5) {
    if (!NewSuper() || !ReadGroupDesc(m_job, m_old, m_oldLay, &m_oldDesc) ||
        !ReadBitmaps(m_job, m_old, m_oldDesc, m_oldLay, 0, &m_oldBlockMaps) ||
        !ReadBitmaps(m_job, m_old, m_oldDesc, m_oldLay, 1, &m_oldInodeMaps))
      return false;
    if (S == 0) {
      if (!OldBadBlocks() || !NewBadList()) return false;
    } else if (!LoadPlanStart()) {
      return false;
    }
    for (const auto* list : {&m_oldBad, &m_oldBadIndirect})
      for (std::uint32_t b : *list)
        if (b >= m_old.firstDataBlock)
          ClearBit(GroupMapOf(m_oldBlockMaps, m_bs, (b - m_old.firstDataBlock) / m_old.blocksPerGroup),
                   (b - m_old.firstDataBlock) % m_old.blocksPerGroup);
    if (!NewGroupDesc()) return false;
    NewBitmaps();
    if (!CreateBlockMap() || !CreateInodeMap() || !AllocBadIndirects()) return false;
    if (S == 0 && !TouchedLists()) return false;
  } else if (!LoadPlanEnd()) {
    return false;
  }
  if (S == 0) {
    // Without room for a save area the run goes on unprotected; a restart
    // record that cannot be written stops it before anything changed.
    if (m_job.mode == 2 && !m_job.fast && m_job.position == 0 && !OpenSaveArea() && ErrorWord() != 0) return false;
    if (!SavePlanStart()) return false;
    // From the first write on, the volume is consistent only once the run
    // is finished: a cancel is no longer safe, whether it grows or shrinks.
    if (m_job.mode == 2) SetCancelUnsafe();
    if (!Progress(1, 0)) return false;
  }
  if (S <= 1) {
    ReportLine(763);
    if (!RewriteBlocks(1, m_indirect, &CResize::UpdateIndirect)) return false;
    if (!Progress(2, 0)) return false;
  }
  if (S <= 2) {
    ReportLine(764);
    if (!RewriteBlocks(2, m_dirs, &CResize::UpdateDir)) return false;
    if (!Progress(3, 0)) return false;
  }
  if (S <= 3) {
    if (!ZeroInodeTables()) return false;
    if (!Progress(4, 0)) return false;
  }
  if (S <= 4) {
    if (!WriteBadInode()) return false;
    if (!Progress(5, 0)) return false;
  }
  if (S <= 5) {
    if (!UpdateInodeTables() || !SavePlanEnd()) return false;
    if (!Progress(6, 0)) return false;
  }
  if (S <= 6) {
    if (m_job.mode == 2) {
      ReportLine(766);
      if (!Relocate(nullptr)) return false;
    } else {
      ReportLine(767);
      // What stages 1-5 wrote already, in old numbers, then in new ones.
      BlockList done;
      done.Init(std::max(m_old.blocksCount.Get(), m_new.blocksCount.Get()));
      for (const auto* list : {&m_stage5Blocks, &m_indirect, &m_dirs})
        for (std::uint32_t b : *list) done.Append(b);
      if (!Relocate(&done)) return false;
      BlockList after;
      after.Init(done.bits.size() * 8);
      for (std::uint32_t b : done.items) after.Append(m_blockMap.Lookup(b) ? m_blockMap.Lookup(b) : b);
      for (const auto& group : m_blockMap.groups)
        for (const auto& pair : group) after.Append(pair.second);
      for (std::size_t i = m_newBad.size(); i < m_newBadAll.size(); ++i) after.Append(m_newBadAll[i]);
      after.Append(m_newDesc[0].inodeTable);
      if (!CopyUsedBlocks(after)) return false;
    }
    if (!Progress(7, 0)) return false;
  }
  if (!WriteSystemAreas()) return false;
  // An ext2 volume turning ext3 keeps restart support until its journal is there.
  return !m_job.addJournal || m_new.journalInode != 0 || Progress(kStageJournal, 0);
}

// The saver of a run: a new one, or the one the restart record names.
bool InitSaver(Job* job, Ext2Saver* saver) {
  saver->job = job;
  if (job->stage == 0 && job->position == 0) return true;
  std::uint8_t* s = RestartRecord().engineState;
  if (zbits::GetLE32(s + kSaverKind) != 2) {
    SetError(kErrSave, "init_saver");
    return false;
  }
  if (zbits::GetLE32(s + kExactMark) == kExactMagic) {
    job->stage = zbits::GetLE32(s + kExactStage);
    job->position = zbits::GetLE32(s + kExactPosition);
  }
  if (job->stage > kStageJournal) {
    SetError(kErrSave, "init_saver");
    return false;
  }
  saver->kind = 2;
  saver->records = zbits::GetLE32(s + kSaverRecords);
  const std::uint32_t log = zbits::GetLE32(s + kSaverLogBlock);
  if (log > 2) {
    SetError(kErrSave, "init_saver");
    return false;
  }
  saver->sb.logBlockSize = log;
  if (job->stage >= kStageJournal) return true;
  std::uint32_t ptrs[15];
  for (int i = 0; i < 15; ++i) ptrs[i] = zbits::GetLE32(s + kSaverPointers + 4 * i);
  return GetFileBlocks(job->dst, job->dstFirst, saver->sb, ptrs, 0x7FFFFFFF, &saver->blocks, nullptr);
}

// Keeps the job in the restart record, as the core resumes a resize.
void StoreJob(const FsJobParams& p) {
  RestartData& r = RestartRecord();
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&p);
  r.jobKind = fscore::kJobResize;
  r.tempDisk = p.tempDisk;
  std::memcpy(r.jobCopy, raw, 4);
  std::memcpy(r.jobCopy + 4, raw + 12, 16);
  std::memcpy(r.jobCopy + 20, raw + 34, 20);
}

bool Overlaps(const Job& job, std::uint32_t oldSectors) {
  if (job.mode != 3 || job.src.driveNumber != job.dst.driveNumber) return false;
  return job.dstFirst < job.srcFirst + oldSectors && job.srcFirst < job.dstFirst + job.sectors;
}


// A journal add cut short leaves its blocks marked in the bitmaps and the
// descriptors, its inode written and the superblock copies partly changed,
// while the primary superblock (written last) names no journal yet. This
// puts the volume back as the resize left it, so that the add can run
// again: the journal inode's blocks are freed, the free counts follow the
// bitmaps, every superblock copy is the primary one without journal
// fields, and the inode is emptied last, so that a cut in here is undone
// the same way at the next start.
bool ClearHalfJournal(const Job& job) {
  std::uint8_t raw[1024];
  Ext2SuperBlock sb{};
  if (AbsRW(0, &job.dst, job.dstFirst + 2, 2, raw) != 0 || !LoadRecord(sb, raw, sizeof raw)) {
    SetError(kErrIo, "clear_journal");
    return false;
  }
  if (sb.featureCompat & kExt2CompatHasJournal) return true;
  // What a torn write of the primary may have changed of it.
  sb.journalInode = 0;
  sb.journalBackupType = 0;
  for (auto& b : sb.journalBlocks) b = 0;
  if (sb.revLevel == 1 && (sb.firstInode == 0 || sb.inodeSize == 0)) {
    sb.firstInode = 11;
    sb.inodeSize = static_cast<std::uint16_t>(kInodeSize);
  }
  Job view = job;
  view.src = job.dst;
  view.srcFirst = job.dstFirst;
  Layout lay = LayoutOf(sb);
  std::vector<Ext2GroupDesc> desc;
  std::vector<std::uint8_t> maps;
  if (!CheckSuper(sb) || FeatureProblem(sb, true) || !ReadGroupDesc(view, sb, lay, &desc) ||
      !ReadBitmaps(view, sb, desc, lay, 0, &maps))
    return false;
  const std::uint32_t bs = BlockSize(sb);
  constexpr std::uint32_t kJournalIndex = 7;  // inode 8
  const std::uint32_t at = desc[0].inodeTable + kJournalIndex / InodesPerBlock(sb);
  const std::size_t offset = std::size_t{kJournalIndex % InodesPerBlock(sb)} * kInodeSize;
  std::vector<std::uint8_t> table(bs);
  if (at >= sb.blocksCount || !BlockRead(job.dst, job.dstFirst, sb, at, 1, table.data())) return false;
  // An empty inode: the library wrote nothing but free blocks.
  if (std::all_of(table.begin() + offset, table.begin() + offset + kInodeSize, [](std::uint8_t b) { return b == 0; }))
    return true;
  Ext2Inode inode{};
  (void)LoadRecord(inode, table.data(), table.size(), offset);
  std::uint32_t ptrs[15];
  for (int i = 0; i < 15; ++i) ptrs[i] = inode.block[i];
  std::vector<std::uint32_t> blocks;
  if (!GetFileBlocks(job.dst, job.dstFirst, sb, ptrs, sb.blocksCount, &blocks, &blocks)) return false;
  for (std::uint32_t b : blocks)
    if (b >= sb.firstDataBlock)
      ClearBit(GroupMapOf(maps, bs, (b - sb.firstDataBlock) / sb.blocksPerGroup), (b - sb.firstDataBlock) % sb.blocksPerGroup);
  std::uint32_t free = 0;
  for (std::uint32_t g = 0; g < lay.groups; ++g) {
    const std::uint32_t size = GroupBlocks(sb, lay, g);
    desc[g].freeBlocksCount = static_cast<std::uint16_t>(size - CountBits(size, GroupMapOf(maps, bs, g)));
    free += desc[g].freeBlocksCount;
    if (!BlockWrite(job.dst, job.dstFirst, sb, desc[g].blockBitmap, 1, GroupMapOf(maps, bs, g))) return false;
  }
  sb.freeBlocksCount = free;
  if (!WriteDescsAndSupers(job.dst, job.dstFirst, sb, lay, desc)) return false;
  std::fill(table.begin() + offset, table.begin() + offset + kInodeSize, std::uint8_t{0});
  return BlockWrite(job.dst, job.dstFirst, sb, at, 1, table.data());
}

// The resize itself; *journalPending tells that restart support stays on
// for the journal that follows, *atJournal that the run resumed there.
std::uint32_t RunResize(FsJobParams* params, bool addJournal, bool* journalPending, bool* atJournal) {
  ClearError();
  Job job;
  if (!InitJob(*params, &job)) return ErrorWord();
  job.addJournal = addJournal;
  const bool resumed = job.stage != 0 || job.position != 0;
  // A save file on a temp partition would be named by a drive letter, which
  // nothing maps to a partition again at the next start here; the save area
  // inside the volume keeps the same restart data.
  if (params->tempFirstSector != 0 && !job.fast) {
    ReportText("A save file on another partition cannot be found again after a restart; "
               "run the resize without a temporary partition.\n");
    return fscore::kCodeDenied;
  }
  if (job.mode == 3) {
    Ext2SuperBlock sb{};
    Layout lay;
    if (!ReadSuper(job, &sb, &lay)) return ErrorWord();
    // A copy onto its own source would overwrite what it still reads.
    if (Overlaps(job, sb.blocksCount * SectorsPerBlock(sb))) return fscore::kCodeDenied;
  }
  if (job.dstFirst + job.sectors > GetDiskSizeSectors(job.dst.driveNumber - bio::kDriveBase))
    return fscore::kCodeNoRoom;
  if (!resumed) StoreJob(*params);
  if (job.mode == 3) job.dst.ioFlags = static_cast<std::uint8_t>(job.dst.ioFlags | bio::kIoNoFlush);
  if (job.fast) job.src.ioFlags = static_cast<std::uint8_t>(job.src.ioFlags | bio::kIoNoFlush);
  if (job.mode == 2) job.dst.ioFlags = job.src.ioFlags;
  Ext2Saver saver;
  bool ok = false;
  if (InitSaver(&job, &saver)) {
    if (job.mode == 2 && !job.fast) RestartOpenBootDisk();
    try {
      CResize run(&job, &saver);
      ok = run.Run();
    } catch (const std::bad_alloc&) {
      SetError(kErrMemory, "resize_ext2");
    }
  }
  EndProgress();
  if (job.mode == 3 || job.fast) FlushAll();
  *atJournal = ok && job.stage == kStageJournal;
  // A half-made journal of a run cut in the journal stage is undone first.
  if (*atJournal && !ClearHalfJournal(job)) ok = false;
  *journalPending = ok && addJournal && saver.kind == 2;
  if (*journalPending) return 0;
  // Restart support ends with a run that finished, or one that failed
  // before it changed anything; a half-changed volume keeps it, so that the
  // next start finishes the run.
  if ((ok || FsDataChanged() == 0) && RestartRemove()) SetError(kErrIo, "close_saver");
  return ErrorWord();
}

// Adds the journal a volume turning ext3 does not have yet. A failed add is
// undone where restart support kept the volume's state, and the resized
// ext2 volume is left as it was.
std::uint32_t AddMissingJournal(FsJobParams* on, bool pending) {
  Job job;
  Ext2SuperBlock sb{};
  Layout lay;
  ClearError();
  if (!InitJob(*on, &job) || !ReadSuper(job, &sb, &lay)) return ErrorWord();
  std::uint32_t code = 0;
  if (sb.journalInode == 0) code = Ext3AddJournal(on);
  if (!pending) return code;
  if (code != 0) {
    ClearError();
    if (!ClearHalfJournal(job)) return code;  // restart support stays for the next start
  }
  return RestartRemove() ? kErrIo : code;
}

}  // namespace

std::uint32_t AccEPrms(FsJobParams* params) {
  bool pending = false, atJournal = false;
  return RunResize(params, false, &pending, &atJournal);
}

std::uint32_t Ext2Resize(FsJobParams* job) {
  const bool resumed = job->resumeStep != 0 || job->resumePosition != 0;
  const std::uint8_t wanted = job->fsType;
  ClearError();
  Job probe;
  if (!InitJob(*job, &probe)) return ErrorWord();
  Ext2SuperBlock sb{};
  Layout lay;
  if (!resumed && !ReadSuper(probe, &sb, &lay)) return ErrorWord();
  const bool journal = sb.journalInode != 0;
  if (!resumed && wanted == fscore::kFsExt2 && journal) return zerr::kInvalidOpcode;  // removing a journal is not offered
  // Turning ext2 into ext3 without another size or place only adds the journal.
  const bool journalOnly = !resumed && wanted == fscore::kFsExt3 && !journal &&
                           job->targetDisk == fscore::kInPlace &&
                           sb.blocksCount == job->sectorCount / SectorsPerBlock(sb);
  // A resumed run does not know what the volume was: it adds the journal
  // when the resized volume has none.
  const bool addJournal = wanted == fscore::kFsExt3 && (resumed || !journal);
  // Without the driver's journal calls nothing starts that would end in ext2.
  if (addJournal && !resumed && !Ext3JournalsAvailable()) return zerr::kInvalidOpcode;
  bool pending = false, atJournal = false;
  std::uint32_t code = journalOnly ? 0 : RunResize(job, addJournal, &pending, &atJournal);
  if (code == 0 && addJournal) {
    FsJobParams on = *job;
    if (job->targetDisk != fscore::kInPlace) {
      on.disk = job->targetDisk;
      on.firstSector = job->targetFirstSector;
    }
    code = AddMissingJournal(&on, pending);
  }
  if (code == 0) FsAsk(36, 0);
  return code;
}
