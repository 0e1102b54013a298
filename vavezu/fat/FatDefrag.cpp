#include "vavezu/fat/FatDefrag.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "bio/BlockDevices.h"
#include "common/FatRecords.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/WideStrings.h"

namespace {

constexpr const char* kNtfsModule = "vavezu/fat/fatdefrg";

// m_flags
constexpr std::uint32_t kStop = 0x08;    // a cancel was accepted during the moves
constexpr std::uint32_t kMoving = 0x10;  // the moves on disk run

// Move::flags
constexpr std::uint8_t kMoveHead = 0x01;     // the entry at entrySector names the chain
constexpr std::uint8_t kMoveDirHead = 0x02;  // a directory's start: its subdirectories' ".." follow
constexpr std::uint8_t kMoveRoot = 0x04;     // the FAT32 root's start: the boot sectors follow

constexpr std::uint32_t kNoFreeCluster = 0x10033;
constexpr std::uint32_t kBufferBytes = 1048576;

// Moves committed together, at most as many as the restart record holds.
constexpr std::size_t kBatchMoves = 11;
// Clusters of the items laid out between two sweeps for foreign data.
constexpr std::uint32_t kGroupClusters = 4096;

struct ZPACKED FatDefragMoveRecord {
  LE32 source, target, count, predecessor, successor;
  LE32 entrySector;
  LE16 entryOffset;
  std::uint8_t flags;
};
ZRECORD_SIZE(FatDefragMoveRecord, 27);

// The job and its last commit in the restart record's engine state.
struct ZPACKED FatDefragState {
  std::uint8_t disk;
  std::uint8_t writeFlags;
  std::uint8_t moveCount;   // the moves below are committed and may be half written
  std::uint8_t hasOptions;
  LE32 volumeStart;
  DefragOptions options;
  FatDefragMoveRecord moves[kBatchMoves];
};
ZRECORD_SIZE(FatDefragState, 337);
static_assert(sizeof(FatDefragState) <= sizeof(RestartData::engineState));

FatDefragState LoadState() {
  FatDefragState s{};
  std::memcpy(&s, RestartRecord().engineState, sizeof s);
  return s;
}
void StoreState(const FatDefragState& s) { std::memcpy(RestartRecord().engineState, &s, sizeof s); }

// Names the cluster in an entry in use; false when nothing changed.
bool PutEntryCluster(std::uint8_t* e, std::uint32_t value, bool fat32) {
  if (e[0] == 0 || e[0] == kFatDeletedEntry || (e[11] & 0x3F) == kFatAttrLongName || (e[11] & kFatAttrVolumeId))
    return false;
  if (FatEntryFirstCluster(e, fat32) == value) return false;
  zbits::PutLE16(e + 26, static_cast<std::uint16_t>(value));
  if (fat32) zbits::PutLE16(e + 20, static_cast<std::uint16_t>(value >> 16));
  return true;
}

bool IsDotName(const std::uint8_t* e) { return std::memcmp(e, ".          ", 11) == 0; }
bool IsDotDotName(const std::uint8_t* e) { return std::memcmp(e, "..         ", 11) == 0; }

}  // namespace

CFatDefrag::~CFatDefrag() = default;

// ---- the table, kept whole in memory; changed sectors go to every copy ----

std::uint32_t CFatDefrag::GetFatEntry(std::uint32_t cluster) {
  if (std::size_t{cluster} * m_fatWidth + m_fatWidth > m_fat.size()) return 0;
  return FatGetEntry(cluster, m_fatType, m_fat.data());
}

void CFatDefrag::SetFatEntry(std::uint32_t value, std::uint32_t cluster) {
  if (std::size_t{cluster} * m_fatWidth + m_fatWidth > m_fat.size()) return;
  FatSetEntry(value, cluster, m_fatType, m_fat.data());
  m_fatDirty[std::size_t{cluster} * m_fatWidth / 512] = 1;
}

void CFatDefrag::SetDirty(bool dirty) {
  const std::uint32_t bit = m_fatType == fscore::kFatType32 ? 0x08000000u : 0x8000u;
  const std::uint32_t v = GetFatEntry(1);
  SetFatEntry(dirty ? v & ~bit : v | bit, 1);
}

EngineError CFatDefrag::FlushFat(bool) { return WriteDirtyFat(); }

EngineError CFatDefrag::WriteDirtyFat() {
  for (std::uint32_t s = 0; s < m_fatSectors;) {
    if (!m_fatDirty[s]) {
      ++s;
      continue;
    }
    std::uint32_t e = s;
    while (e < m_fatSectors && m_fatDirty[e]) ++e;
    for (std::uint32_t copy = 0; copy < m_fatCount; ++copy)
      ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(m_reservedSectors + copy * m_fatSectors + s, e - s,
                                             m_fat.data() + std::size_t{s} * 512, bio::kAbsWrite));
    std::fill(m_fatDirty.begin() + s, m_fatDirty.begin() + e, 0);
    s = e;
  }
  return zerr::kSuccess;
}

EngineError CFatDefrag::LoadTable() {
  try {
    m_fat.assign(std::size_t{m_fatSectors} * 512, 0);
    m_fatDirty.assign(m_fatSectors, 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  return ZNTFS_PASS(ReadWriteSectors(m_reservedSectors, m_fatSectors, m_fat.data(), bio::kAbsRetry));
}

EngineError CFatDefrag::ReadWriteSectors(std::uint32_t sector, std::uint32_t count, void* buffer, std::uint32_t flags) {
  EngineError e = CFatVolume::ReadWriteSectors(sector, count, buffer, flags);
  // Once the moves run every state between two moves is whole: a cancel
  // finishes this transfer and stops at the next move.
  if (e == zerr::kAborted && (m_flags & kMoving) && DiskGetAccessCancelled()) {
    DiskSetAccessCancelled(0);
    DiskSetCancelCheck(0);
    m_flags |= kStop;
    e = CFatVolume::ReadWriteSectors(sector, count, buffer, flags);
  }
  return e;
}

// ---- preparing and analysing ----

EngineError CFatDefrag::Prepare(std::uint8_t disk, std::uint32_t volumeStart, std::uint16_t writeFlags) {
  ZNTFS_RETURN_IF_ERROR(Open(disk, volumeStart, writeFlags, true));
  // Writes are made durable where the order matters (before each restart
  // record and at the end), not one by one.
  m_drive.ioFlags |= bio::kIoNoFlush;
  m_disk = disk;
  m_fatWidth = m_fatType == fscore::kFatType32 ? 4 : 2;
  ZNTFS_RETURN_IF_ERROR(LoadTable());
  m_bufferClusters = std::max<std::uint32_t>(kBufferBytes / m_clusterBytes, 1);
  try {
    m_buffer.assign(std::size_t{m_bufferClusters} * m_clusterBytes, 0);
    m_owner.assign(m_clusterLimit, 0);
    m_prev.assign(m_clusterLimit, 0);
    m_pending.assign(m_clusterLimit, 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  m_capacity = m_badClusters = m_badRuns = 0;
  bool lastBad = false;
  for (std::uint32_t c = 2; c < m_clusterLimit; ++c) {
    const std::uint32_t v = GetFatEntry(c);
    if (FatIsEndOfChain(v)) ++m_capacity;
    const bool bad = v == fscore::kFatBad;
    if (bad) ++m_badClusters;
    if (bad && !lastBad) ++m_badRuns;
    lastBad = bad;
  }
  // Every list the job grows is sized here, so that nothing allocates later.
  try {
    m_items.reserve(std::size_t{m_capacity} + 1);
    m_sorted.reserve(std::size_t{m_capacity} + 1);
    m_batch.reserve(kBatchMoves);
    m_pendingList.reserve(kBatchMoves * (2 * std::size_t{m_bufferClusters} + 1));
    m_fragList.reserve(fatdefrag::kFragListSize);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  return zerr::kSuccess;
}

void CFatDefrag::NoteFragmented(std::uint32_t fragments, std::uint64_t bytes, bool root) {
  FatFragNode node;
  node.fragments = fragments;
  node.bytes = bytes;
  try {
    node.name = root ? "<root directory>" : m_path;
  } catch (const std::bad_alloc&) {
    return;  // the list only informs the host: the item is left out
  }
  if (m_fragList.size() < fatdefrag::kFragListSize) {
    m_fragList.push_back(std::move(node));
    return;
  }
  auto weakest = std::min_element(m_fragList.begin(), m_fragList.end(), [](const FatFragNode& a, const FatFragNode& b) {
    return a.fragments != b.fragments ? a.fragments < b.fragments : a.bytes < b.bytes;
  });
  if (fragments > weakest->fragments || (fragments == weakest->fragments && bytes > weakest->bytes))
    *weakest = std::move(node);
}

EngineError CFatDefrag::OnEntry(const FatCurrentEntry* entry) {
  const bool root = entry == nullptr;
  const std::uint8_t* raw = root ? nullptr : m_dirBuffer.data() + entry->offset;
  const bool dir = root || (raw[11] & kFatAttrDirectory);
  const std::uint32_t size = root ? 0 : zbits::GetLE32(raw + 28);
  if (!dir && size == 0) {
    ++m_files;
    return zerr::kSuccess;
  }
  const std::uint32_t first = root ? m_rootCluster : entry->firstCluster;
  std::uint32_t length = 0, fragments = 0;
  ZNTFS_RETURN_IF_ERROR(ChainLength(first, &length, &fragments));
  FatDefragItem item;
  item.flags = root ? fatdefrag::kItemRoot | fatdefrag::kItemDirectory : dir ? fatdefrag::kItemDirectory : 0;
  item.clusterCount = length;
  item.firstCluster = first;
  if (!root) {
    const bool inRoot = entry->dirCluster == m_rootCluster;
    if (inRoot && !dir && m_options && (m_options->placement & 1) &&
        (strcasecmp(entry->shortName, "PAGEFILE.SYS") == 0 || strcasecmp(entry->shortName, "HIBERFIL.SYS") == 0))
      item.flags |= fatdefrag::kItemFixed;
    if (m_order & (fatdefrag::kOrderDateUp | fatdefrag::kOrderDateDown))
      item.sortKey = std::uint32_t{zbits::GetLE16(raw + 24)} << 16 | zbits::GetLE16(raw + 22);
    if (entry->dirCluster == 0) {
      // The FAT16 root region: the index within the region.
      if (entry->offset / 32 > 0xFFFF) return ZNTFS_FAIL(300);
      item.entryIndex = static_cast<std::uint16_t>(entry->offset / 32);
      item.parent = 0;
    } else {
      item.entryCluster = static_cast<std::uint32_t>(entry->offset / m_clusterBytes);
      item.entryIndex = static_cast<std::uint16_t>(entry->offset % m_clusterBytes / 32);
      const std::uint32_t owner = entry->dirCluster < m_clusterLimit ? m_owner[entry->dirCluster] : 0;
      if (owner == 0 || m_items[owner - 1].firstCluster != entry->dirCluster) return ZNTFS_FAIL(300);
      item.parent = owner - 1;
    }
  }
  // One item per chain end at most: more means chains are shared.
  const std::uint32_t withRoot = m_fatType == fscore::kFatType16 ? 1 : 0;
  if (m_items.size() >= std::size_t{m_capacity} + withRoot) return ZNTFS_FAIL(301);
  const std::uint32_t index = static_cast<std::uint32_t>(m_items.size());
  m_items.push_back(item);  // within the capacity reserved
  std::uint32_t prev = 0, c = first;
  for (std::uint32_t n = 0; n < length; ++n) {
    m_owner[c] = index + 1;
    m_prev[c] = prev;
    prev = c;
    c = GetFatEntry(c);
  }
  m_itemClusters += length;
  if (dir) {
    ++m_dirs;
    if (fragments > 1) ++m_fragDirs;
  } else {
    ++m_files;
    if (fragments > 1) ++m_fragFiles;
  }
  if (fragments > 1) NoteFragmented(fragments, dir ? std::uint64_t{length} * m_clusterBytes : size, root);
  return zerr::kSuccess;
}

EngineError CFatDefrag::Analyse(std::uint32_t phase, std::uint32_t elapsed, bool* go) {
  *go = false;
  m_items.clear();
  m_fragList.clear();
  m_files = m_fragFiles = m_dirs = m_fragDirs = 0;
  m_itemClusters = 0;
  std::fill(m_owner.begin(), m_owner.end(), 0);
  std::fill(m_prev.begin(), m_prev.end(), 0);
  if (m_fatType == fscore::kFatType16) {
    FatDefragItem root;
    root.flags = fatdefrag::kItemRoot | fatdefrag::kItemDirectory;
    m_items.push_back(root);
  }
  ZNTFS_RETURN_IF_ERROR(Scan());

  std::uint64_t freeRuns = 0, largest = 0, used = 0;
  const std::uint8_t* bits = UsedBitmap();
  for (std::uint32_t c = 2; c < m_clusterLimit;) {
    const bool inUse = (bits[c / 8] >> (c % 8)) & 1;
    std::uint32_t n = 0;
    while (c + n < m_clusterLimit && (((bits[(c + n) / 8] >> ((c + n) % 8)) & 1) != 0) == inUse) ++n;
    if (inUse) {
      used += n;
    } else if (GetFatEntry(c) != fscore::kFatBad) {
      ++freeRuns;
      largest = std::max<std::uint64_t>(largest, n);
    }
    c += n;
  }
  FsReport& r = m_report;
  r = FsReport{};
  const std::uint64_t cb = m_clusterBytes;
  r.totalBytes = std::uint64_t{m_clusterLimit} * cb;
  r.usedBytes = used * cb;
  r.largestFreeBytes = largest * cb;
  r.badBytes = std::uint64_t{m_badClusters} * cb;
  r.freeRuns = freeRuns;
  std::uint16_t label[33] = {};
  if (m_toUtf16)
    m_toUtf16->convert(m_hostUser, m_label, 32, label);
  else
    AnsiToWide(label, 32, m_label);
  label[32] = 0;
  for (int i = 0; i < 32; ++i) r.label[i] = label[i];
  r.driveLetter = m_driveLetter;
  r.clusterBytes = m_clusterBytes;
  r.badRuns = m_badRuns;
  r.files = m_files;
  r.fragmentedFiles = m_fragFiles;
  r.directories = m_dirs;
  r.fragmentedDirectories = m_fragDirs;
  r.elapsedSeconds = elapsed;
  r.phase = phase;
  r.willRun = m_options && m_options->analyseOnly ? 0 : 1;
  if (m_resumed) {
    *go = true;
    return zerr::kSuccess;
  }
  CHandleTable& handles = CHandleTable::Instance();
  const ZHandle list = handles.Add(&m_fragList, fatdefrag::kFragListKind);
  r.fragList = list;
  const ZHandle h = handles.Add(&m_report, fatdefrag::kReportKind);
  const int answer = h ? FsAsk(fatdefrag::kQuestionReport, static_cast<int>(h)) : 0;
  handles.Remove(h);
  handles.Remove(list);
  r.fragList = 0;
  // The host read the list during the question.
  m_fragList.clear();
  *go = answer != 0;
  return zerr::kSuccess;
}

// ---- order and plan ----

void CFatDefrag::Sort() {
  m_sorted.clear();
  for (std::uint32_t i = 0; i < m_items.size(); ++i)
    if (m_items[i].clusterCount != 0) m_sorted.push_back(i);
  const std::uint32_t o = m_order;
  std::stable_sort(m_sorted.begin(), m_sorted.end(), [&](std::uint32_t ia, std::uint32_t ib) {
    const FatDefragItem& a = m_items[ia];
    const FatDefragItem& b = m_items[ib];
    const bool da = IsDirItem(a), db = IsDirItem(b);
    if (da != db) {
      if (o & fatdefrag::kOrderDirsFirst) return da;
      if (o & fatdefrag::kOrderDirsLast) return db;
    }
    if (a.clusterCount != b.clusterCount) {
      if (o & fatdefrag::kOrderSizeUp) return a.clusterCount < b.clusterCount;
      if (o & fatdefrag::kOrderSizeDown) return a.clusterCount > b.clusterCount;
    }
    if (a.sortKey != b.sortKey) {
      if (o & fatdefrag::kOrderDateUp) return a.sortKey < b.sortKey;
      if (o & fatdefrag::kOrderDateDown) return a.sortKey > b.sortKey;
    }
    if (a.entryCluster != b.entryCluster) {
      if (o & fatdefrag::kOrderEntryUp) return a.entryCluster < b.entryCluster;
      if (o & fatdefrag::kOrderEntryDown) return a.entryCluster > b.entryCluster;
    }
    if (a.firstCluster != b.firstCluster) {
      if (o & fatdefrag::kOrderStartUp) return a.firstCluster < b.firstCluster;
      if (o & fatdefrag::kOrderStartDown) return a.firstCluster > b.firstCluster;
    }
    return false;
  });
}

std::uint64_t CFatDefrag::Plan() {
  std::uint64_t moves = 0;
  std::uint32_t cursor = 2;
  for (const std::uint32_t i : m_sorted) {
    const FatDefragItem& item = m_items[i];
    std::uint32_t c = item.firstCluster;
    for (std::uint32_t k = 0; k < item.clusterCount; ++k) {
      if (c != cursor + k) ++moves;
      c = GetFatEntry(c);
    }
    cursor += item.clusterCount;
  }
  return moves;
}

// ---- moves ----

void CFatDefrag::MarkPending(std::uint32_t first, std::uint32_t count, std::uint8_t bit) {
  for (std::uint32_t c = first; c < first + count && c < m_clusterLimit; ++c) {
    if (!m_pending[c]) m_pendingList.push_back(c);
    m_pending[c] |= bit;
  }
}

std::uint32_t CFatDefrag::FreeRunAt(std::uint32_t cluster, std::uint32_t most) {
  std::uint32_t n = 0;
  while (cluster + n < m_clusterLimit && n < most && Usable(cluster + n)) ++n;
  return n;
}

bool CFatDefrag::FindFree(std::uint32_t from, std::uint32_t to, std::uint32_t want, std::uint32_t* start,
                          std::uint32_t* count) {
  for (std::uint32_t c = std::max<std::uint32_t>(from, 2); c < std::min(to, m_clusterLimit); ++c) {
    if (!Usable(c)) continue;
    *start = c;
    *count = FreeRunAt(c, want);
    return true;
  }
  return false;
}

EngineError CFatDefrag::EntryLocation(const FatDefragItem& item, std::uint32_t* sector, std::uint16_t* offset) {
  const FatDefragItem& parent = m_items[item.parent];
  if (parent.firstCluster == 0) {
    const std::uint32_t byte = std::uint32_t{item.entryIndex} * 32;
    *sector = m_rootSector + byte / 512;
    *offset = static_cast<std::uint16_t>(byte % 512);
    return zerr::kSuccess;
  }
  const std::uint64_t byte = std::uint64_t{item.entryCluster} * m_clusterBytes + std::uint64_t{item.entryIndex} * 32;
  if (byte > 0xFFFFFFFFu) return ZNTFS_FAIL(300);
  const std::uint32_t cluster = ClusterAtOffset(parent.firstCluster, static_cast<std::uint32_t>(byte));
  if (cluster == 0) return ZNTFS_FAIL(300);
  *sector = ClusterToSector(cluster) + static_cast<std::uint32_t>(byte % m_clusterBytes) / 512;
  *offset = static_cast<std::uint16_t>(byte % 512);
  return zerr::kSuccess;
}

EngineError CFatDefrag::FixChildDotDots(std::uint32_t directory) {
  std::vector<std::uint8_t> dir;
  ZNTFS_RETURN_IF_ERROR(ReadChain(directory, &dir, nullptr));
  const bool fat32 = m_fatType == fscore::kFatType32;
  for (std::size_t at = 0; at + 32 <= dir.size(); at += 32) {
    const std::uint8_t* e = dir.data() + at;
    if (e[0] == 0) break;
    if (e[0] == kFatDeletedEntry || (e[11] & 0x3F) == kFatAttrLongName || !(e[11] & kFatAttrDirectory) ||
        (e[11] & kFatAttrVolumeId) || IsDotName(e) || IsDotDotName(e))
      continue;
    const std::uint32_t child = FatEntryFirstCluster(e, fat32);
    if (child < 2 || child >= m_clusterLimit) return ZNTFS_FAIL(300);
    std::uint8_t sector[512];
    ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(ClusterToSector(child), 1, sector, bio::kAbsRetry));
    if (!IsDotDotName(sector + 32)) return ZNTFS_FAIL(300);
    if (PutEntryCluster(sector + 32, directory, fat32))
      ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(ClusterToSector(child), 1, sector, bio::kAbsWrite));
  }
  return zerr::kSuccess;
}

EngineError CFatDefrag::SetRootCluster(std::uint32_t cluster) {
  std::uint8_t boot[512];
  ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(0, 1, boot, bio::kAbsRetry));
  if (zbits::GetLE32(boot + 44) != cluster) {
    zbits::PutLE32(boot + 44, cluster);
    ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(0, 1, boot, bio::kAbsWrite));
  }
  const std::uint32_t backup = zbits::GetLE16(boot + 50);
  if (backup != 0 && backup < m_reservedSectors) {
    std::uint8_t copy[512];
    ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(backup, 1, copy, bio::kAbsRetry));
    if (zbits::GetLE32(copy + 44) != cluster) {
      zbits::PutLE32(copy + 44, cluster);
      ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(backup, 1, copy, bio::kAbsWrite));
    }
  }
  m_rootCluster = cluster;
  m_rootSector = ClusterToSector(cluster);
  return zerr::kSuccess;
}

void CFatDefrag::ApplyToTable(const Move& m) {
  for (std::uint32_t i = 0; i + 1 < m.count; ++i) SetFatEntry(m.target + i + 1, m.target + i);
  SetFatEntry(m.successor, m.target + m.count - 1);
  if (m.predecessor != 0) SetFatEntry(m.target, m.predecessor);
  for (std::uint32_t i = 0; i < m.count; ++i) SetFatEntry(fscore::kFatFree, m.source + i);
}

// Every value written is absolute, so a batch can be written again over any
// part of itself that reached the disk.
EngineError CFatDefrag::WriteBatch(const std::vector<Move>& moves) {
  ZNTFS_RETURN_IF_ERROR(WriteDirtyFat());
  // The entries naming moved chain starts, one sector at a time; a later
  // move of the same chain start wins.
  std::vector<std::size_t> heads;
  try {
    heads.reserve(moves.size());
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  for (std::size_t i = 0; i < moves.size(); ++i)
    if (moves[i].flags & kMoveHead) heads.push_back(i);
  std::stable_sort(heads.begin(), heads.end(),
                   [&](std::size_t a, std::size_t b) { return moves[a].entrySector < moves[b].entrySector; });
  const bool fat32 = m_fatType == fscore::kFatType32;
  for (std::size_t at = 0; at < heads.size();) {
    const std::uint32_t sector = moves[heads[at]].entrySector;
    std::uint8_t buf[512];
    ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(sector, 1, buf, bio::kAbsRetry));
    bool changed = false;
    for (; at < heads.size() && moves[heads[at]].entrySector == sector; ++at)
      changed |= PutEntryCluster(buf + moves[heads[at]].entryOffset, moves[heads[at]].target, fat32);
    if (changed) ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(sector, 1, buf, bio::kAbsWrite));
  }
  for (const Move& m : moves) {
    if (m.flags & kMoveRoot) ZNTFS_RETURN_IF_ERROR(SetRootCluster(m.target));
    if (m.flags & kMoveDirHead) ZNTFS_RETURN_IF_ERROR(FixChildDotDots(m.target));
  }
  return zerr::kSuccess;
}

EngineError CFatDefrag::CommitBatch() {
  if (m_batch.empty()) return zerr::kSuccess;
  if (m_restart) {
    // The copies are durable before the record that names them, and the
    // record before anything it changes.
    if (SyncDrive(&m_drive) != 0) return ZNTFS_FAIL(CoreCodeToError(fscore::kCodeIoError));
    FatDefragState s = LoadState();
    s.moveCount = static_cast<std::uint8_t>(m_batch.size());
    for (std::size_t i = 0; i < m_batch.size(); ++i) {
      const Move& m = m_batch[i];
      FatDefragMoveRecord& r = s.moves[i];
      r.source = m.source;
      r.target = m.target;
      r.count = m.count;
      r.predecessor = m.predecessor;
      r.successor = m.successor;
      r.entrySector = m.entrySector;
      r.entryOffset = m.entryOffset;
      r.flags = m.flags;
    }
    StoreState(s);
    if (RestartWriteRecord() != 0) return ZNTFS_FAIL(CoreCodeToError(fscore::kCodeIoError));
  }
  ZNTFS_RETURN_IF_ERROR(WriteBatch(m_batch));
  m_batch.clear();
  for (const std::uint32_t c : m_pendingList) m_pending[c] = 0;
  m_pendingList.clear();
  return zerr::kSuccess;
}

EngineError CFatDefrag::MoveSegment(std::uint32_t owner, std::uint32_t source, std::uint32_t target,
                                    std::uint32_t count) {
  FatDefragItem& item = m_items[owner];
  // Clusters a pending move writes are copied only once that move is on
  // disk.
  for (std::uint32_t c = source; c < source + count; ++c)
    if (m_pending[c] & kPendingTouched) {
      ZNTFS_RETURN_IF_ERROR(CommitBatch());
      break;
    }
  Move m;
  m.source = source;
  m.target = target;
  m.count = count;
  m.predecessor = m_prev[source];
  m.successor = GetFatEntry(source + count - 1);
  const bool head = m.predecessor == 0;
  if (head && source != item.firstCluster) return ZNTFS_FAIL(300);
  const bool dir = IsDirItem(item);
  std::uint32_t entryCluster = 0;
  if (head && (item.flags & fatdefrag::kItemRoot)) {
    m.flags |= kMoveRoot;
  } else if (head) {
    ZNTFS_RETURN_IF_ERROR(EntryLocation(item, &m.entrySector, &m.entryOffset));
    m.flags |= kMoveHead;
    if (dir) m.flags |= kMoveDirHead;
    if (m.entrySector >= m_firstDataSector) entryCluster = (m.entrySector - m_firstDataSector) / m_sectorsPerCluster + 2;
  }
  // A directory's start changes the ".." entries below it, which the
  // batch's other moves may copy: such a move is committed alone.
  const bool alone = (m.flags & (kMoveRoot | kMoveDirHead)) != 0;
  if (alone) ZNTFS_RETURN_IF_ERROR(CommitBatch());
  // The page and hibernation files get new clusters; their contents are not
  // kept.
  if (!(item.flags & fatdefrag::kItemFixed)) {
    ZNTFS_RETURN_IF_ERROR(ReadWriteClusters(source, count, m_buffer.data(), bio::kAbsRetry));
    if (head && dir && !(item.flags & fatdefrag::kItemRoot) && IsDotName(m_buffer.data()))
      PutEntryCluster(m_buffer.data(), target, m_fatType == fscore::kFatType32);
    ZNTFS_RETURN_IF_ERROR(ReadWriteClusters(target, count, m_buffer.data(), bio::kAbsWrite));
  }
  ApplyToTable(m);
  m_batch.push_back(m);  // never more than kBatchMoves, reserved
  MarkPending(source, count, kPendingFreed);
  MarkPending(target, count, kPendingTouched);
  if (entryCluster >= 2 && entryCluster < m_clusterLimit) MarkPending(entryCluster, 1, kPendingTouched);
  for (std::uint32_t i = 0; i < count; ++i) {
    m_owner[target + i] = owner + 1;
    m_prev[target + i] = i ? target + i - 1 : m.predecessor;
    m_owner[source + i] = 0;
    m_prev[source + i] = 0;
  }
  if (!FatIsEndOfChain(m.successor) && m.successor < m_clusterLimit) m_prev[m.successor] = target + count - 1;
  if (head) item.firstCluster = target;
  if (m_moveProgress) m_moveProgress->Advance(CUInt64(count));
  if (alone || m_batch.size() >= kBatchMoves) ZNTFS_RETURN_IF_ERROR(CommitBatch());
  return zerr::kSuccess;
}

EngineError CFatDefrag::Evict(std::uint32_t cluster, std::uint32_t avoidEnd) {
  const std::uint32_t owner = m_owner[cluster];
  if (owner == 0) return ZNTFS_FAIL(300);
  std::uint32_t n = 1;
  while (n < m_bufferClusters && cluster + n < m_clusterLimit && GetFatEntry(cluster + n - 1) == cluster + n) ++n;
  // Out of the way of the items still to be laid out when there is room:
  // behind the area they will fill, else anywhere free.
  const std::uint32_t zone = std::max(avoidEnd, m_itemClusters + 2);
  std::uint32_t start = 0, got = 0;
  const auto find = [&] {
    return FindFree(std::max(zone, m_evictCursor), m_clusterLimit, n, &start, &got) ||
           FindFree(zone, m_clusterLimit, n, &start, &got) || FindFree(2, m_clusterLimit, n, &start, &got);
  };
  if (!find()) {
    // Clusters released by the pending moves become free once those are
    // on disk.
    ZNTFS_RETURN_IF_ERROR(CommitBatch());
    if (!find()) return ZNTFS_FAIL(kNoFreeCluster);
  }
  m_evictCursor = start + got;
  return MoveSegment(owner - 1, cluster, start, got);
}

// Moves what does not belong where the items from..to of the order go
// (first..end) out of the way, in as few commits as the record allows.
EngineError CFatDefrag::ClearRange(std::uint32_t first, std::uint32_t end, std::size_t from, std::size_t to) {
  std::vector<std::uint8_t> keep;
  try {
    keep.assign(end - first, 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  std::uint32_t at = first;
  for (std::size_t i = from; i < to; ++i) {
    const FatDefragItem& item = m_items[m_sorted[i]];
    std::uint32_t c = item.firstCluster;
    for (std::uint32_t k = 0; k < item.clusterCount; ++k, ++at) {
      if (c == at) keep[at - first] = 1;
      c = GetFatEntry(c);
    }
  }
  for (std::uint32_t p = first; p < end; ++p) {
    if (m_flags & kStop) return zerr::kSuccess;
    if (keep[p - first] || GetFatEntry(p) == fscore::kFatFree) continue;
    ZNTFS_RETURN_IF_ERROR(Evict(p, end));
  }
  return CommitBatch();
}

EngineError CFatDefrag::PlaceItem(std::uint32_t index, std::uint32_t target) {
  const std::uint32_t length = m_items[index].clusterCount, end = target + length;
  for (std::uint32_t k = 0; k < length;) {
    if (m_flags & kStop) return zerr::kSuccess;
    const std::uint32_t p = target + k;
    const std::uint32_t c = k == 0 ? m_items[index].firstCluster : GetFatEntry(p - 1);
    if (c == p) {
      ++k;
      continue;
    }
    if (c < 2 || c >= m_clusterLimit) return ZNTFS_FAIL(300);
    if (GetFatEntry(p) != fscore::kFatFree) {
      ZNTFS_RETURN_IF_ERROR(Evict(p, end));
      continue;
    }
    if (!Usable(p)) {
      ZNTFS_RETURN_IF_ERROR(CommitBatch());
      continue;
    }
    std::uint32_t n = 1;
    while (n < length - k && n < m_bufferClusters && c + n < m_clusterLimit && GetFatEntry(c + n - 1) == c + n) ++n;
    n = FreeRunAt(p, n);
    ZNTFS_RETURN_IF_ERROR(MoveSegment(index, c, p, n));
    k += n;
  }
  return zerr::kSuccess;
}

EngineError CFatDefrag::Layout() {
  CNtfsProgress progress(807, CUInt64::FromValue(Plan()), &m_moveProgress);
  m_evictCursor = 0;
  std::uint32_t cursor = 2;
  // Items go in groups: their area is cleared first, then they are moved
  // in, each step in batches.
  for (std::size_t i = 0; i < m_sorted.size() && !(m_flags & kStop);) {
    std::size_t j = i;
    std::uint32_t length = 0;
    do {
      length += m_items[m_sorted[j]].clusterCount;
      ++j;
    } while (j < m_sorted.size() && length + m_items[m_sorted[j]].clusterCount <= kGroupClusters);
    ZNTFS_RETURN_IF_ERROR(ClearRange(cursor, cursor + length, i, j));
    for (std::size_t k = i; k < j && !(m_flags & kStop); ++k) {
      ZNTFS_RETURN_IF_ERROR(PlaceItem(m_sorted[k], cursor));
      cursor += m_items[m_sorted[k]].clusterCount;
    }
    i = j;
  }
  ZNTFS_RETURN_IF_ERROR(CommitBatch());
  m_moveProgress = nullptr;
  return zerr::kSuccess;
}

// ---- the job ----

EngineError CFatDefrag::Finish(EngineError e) {
  if (e != zerr::kSuccess && e != NtfsQuietStop) return e;
  // Moves were made (or a resumed job may have left the volume marked):
  // the volume is marked clean and restart support ends.
  if (m_resumed || (m_flags & kMoving)) {
    m_flags &= ~kMoving;
    SetDirty(false);
    ZNTFS_RETURN_IF_ERROR(WriteDirtyFat());
    if (SyncDrive(&m_drive) != 0) return ZNTFS_FAIL(CoreCodeToError(fscore::kCodeIoError));
    if (m_ownRestart) RestartRemove();
  }
  return e;
}

EngineError CFatDefrag::Run(std::uint8_t disk, std::uint32_t volumeStart, std::uint16_t writeFlags,
                            std::uint32_t reserved, const DefragOptions* options, std::uint8_t driveNumber) {
  if (reserved != 0) return ZNTFS_FAIL(80);
  if (!m_resumed) m_options = options;
  m_order = (m_options ? m_options->order.Get() : fatdefrag::kOrderDirsFirst) | fatdefrag::kOrderStartUp;
  m_driveLetter = driveNumber >= 1 && driveNumber <= 26 ? static_cast<char>('A' + driveNumber - 1) : '*';
  ZNTFS_RETURN_IF_ERROR(Prepare(disk, volumeStart, writeFlags));
  InitHostCallbacks();
  if (m_resumed) {
    // The last commit may be half written: it is written again. The record
    // comes from the disk: every move must lie in this volume.
    const FatDefragState s = LoadState();
    if (s.moveCount > kBatchMoves) return CoreCodeToError(fscore::kCodeBadRestartData);
    const auto inside = [&](std::uint32_t c, std::uint32_t n) {
      return c >= 2 && n >= 1 && c < m_clusterLimit && n <= m_clusterLimit - c;
    };
    std::vector<Move> moves;
    try {
      moves.reserve(kBatchMoves);
    } catch (const std::bad_alloc&) {
      return ZNTFS_FAIL(2);
    }
    for (std::uint32_t i = 0; i < s.moveCount; ++i) {
      const FatDefragMoveRecord& r = s.moves[i];
      Move m;
      m.source = r.source;
      m.target = r.target;
      m.count = r.count;
      m.predecessor = r.predecessor;
      m.successor = r.successor;
      m.entrySector = r.entrySector;
      m.entryOffset = r.entryOffset;
      m.flags = r.flags;
      // An entry lies in the root region or the data area, never in the
      // boot area or a table.
      const std::uint32_t entriesStart = m_fatType == fscore::kFatType32 ? m_firstDataSector : m_rootSector;
      const bool entryBad = (m.flags & kMoveHead) && (m.entrySector < entriesStart || m.entrySector >= m_totalSectors ||
                                                       m.entryOffset % 32 != 0 || m.entryOffset >= 512);
      if (!inside(m.source, m.count) || !inside(m.target, m.count) ||
          (m.predecessor != 0 && !inside(m.predecessor, 1)) || entryBad)
        return CoreCodeToError(fscore::kCodeBadRestartData);
      moves.push_back(m);
    }
    ReportText("(Restart enabled)\n");
    for (const Move& m : moves) ApplyToTable(m);
    ZNTFS_RETURN_IF_ERROR(WriteBatch(moves));
  }
  bool go = false;
  ZNTFS_RETURN_IF_ERROR(Analyse(0, 0, &go));
  if (!go || (m_options && m_options->analyseOnly)) return Finish(NtfsQuietStop);
  if (m_badClusters != 0) return fatdefrag::kBadClusters;
  Sort();
  if (Plan() == 0) {
    if (!m_resumed) FsAsk(fatdefrag::kQuestionNothingToMove, 0);
    return Finish(NtfsQuietStop);
  }
  // Data is only ever moved into free clusters: a volume without one is
  // refused before anything is written.
  std::uint32_t freeAt = 0, freeCount = 0;
  if (!FindFree(2, m_clusterLimit, 1, &freeAt, &freeCount)) return ZNTFS_FAIL(kNoFreeCluster);

  if (!m_resumed) {
    // The job and each move's commit go into the restart record, so that a
    // power loss leaves nothing half done. Without restart support (another
    // job's record is pending, or the first disk has no room for it) the
    // moves still keep the volume whole between two of them.
    FatDefragState s{};
    s.disk = disk;
    s.writeFlags = static_cast<std::uint8_t>(writeFlags);
    s.volumeStart = volumeStart;
    if (m_options) {
      s.hasOptions = 1;
      s.options = *m_options;
      s.options.analyseOnly = 0;
    }
    const bool inner = RestartDepth() > 0;
    if (RestartOpenBootDisk() == 0) {
      RestartData& r = RestartRecord();
      r.jobKind = fscore::kJobDefrag;
      StoreState(s);
      if (inner) {
        m_restart = RestartWriteRecord() == 0;
      } else if (RestartInstall() == 0) {
        m_restart = m_ownRestart = true;
      }
      if (!m_restart) r.jobKind = fscore::kJobNone;
    }
    ReportText(m_restart ? "(Restart enabled)\n" : "(Restart not available)\n");
  }

  const std::int64_t started = GetTimeSeconds();
  m_flags |= kMoving;
  SetDirty(true);
  ZNTFS_RETURN_IF_ERROR(WriteDirtyFat());
  if (SyncDrive(&m_drive) != 0) return ZNTFS_FAIL(CoreCodeToError(fscore::kCodeIoError));
  // A failure from here on leaves the volume marked dirty and the restart
  // record in place: the next start finishes the job.
  ZNTFS_RETURN_IF_ERROR(Layout());
  ZNTFS_RETURN_IF_ERROR(Finish(zerr::kSuccess));
  if (m_resumed) return zerr::kSuccess;
  std::int64_t elapsed = GetTimeSeconds() - started;
  while (elapsed < 0) elapsed += 86400;
  return Analyse(1, static_cast<std::uint32_t>(elapsed), &go);
}

void CFatDefrag::InitHostCallbacks() {
  m_hostUser = 0;
  m_toUtf8 = m_toUtf16 = nullptr;
  HostCallbackRequest request{};
  CHandleTable& handles = CHandleTable::Instance();
  const ZHandle h = handles.Add(&request, fscore::kHostCallbacksKind);
  const int answer = h ? FsAsk(fscore::kQuestionHostCallbacks, static_cast<int>(h)) : 0;
  handles.Remove(h);
  if (answer == 0 || request.userData == 0) return;
  m_hostUser = request.userData;
  m_toUtf8 = handles.Get<HostNameConverter>(request.utf16ToUtf8, fscore::kNameConverterKind);
  if (m_toUtf8) m_toUtf16 = handles.Get<HostNameConverter>(request.utf8ToUtf16, fscore::kNameConverterKind);
}

void CFatDefrag::MakePath(std::string* dest, std::size_t base, std::size_t room, bool isDirectory) {
  if (m_current.longName[0] == 0) return CFatVolume::MakePath(dest, base, room, isDirectory);
  dest->resize(std::min(base, dest->size()));
  if (room <= 2) return;
  char name[4 * 261 + 1] = {};
  if (m_toUtf8)
    m_toUtf8->convert(m_hostUser, m_current.longName, sizeof name - 1, name);
  else
    WideToAnsi(name, 261, m_current.longName);
  name[sizeof name - 1] = 0;
  std::string part = "\\";
  part += name;
  if (part.size() > room - 2) part.resize(room - 2);
  *dest += part;
}

EngineError CFatDefrag::Resume() {
  const FatDefragState s = LoadState();
  m_resumed = true;
  m_restart = true;
  m_ownRestart = RestartDepth() == 0;
  if (RestartOpenBootDisk() != 0) return CoreCodeToError(fscore::kCodeBadRestartData);
  m_ownOptions = s.options;
  m_options = s.hasOptions ? &m_ownOptions : nullptr;
  return Run(s.disk, s.volumeStart, s.writeFlags, 0, m_options, 0);
}

EngineError FatDefragment(std::uint8_t disk, std::uint32_t firstSector, bool verify, std::uint8_t driveNumber,
                          const DefragOptions* options) {
  std::unique_ptr<CFatDefrag> job(new (std::nothrow) CFatDefrag);
  if (!job) return zerr::kNoMemory;
  FsEnableCancel();
  const EngineError e = job->Run(disk, firstSector, verify ? bio::kAbsVerify : 0, 0, options, driveNumber);
  FsDisableCancel();
  return e == NtfsQuietStop ? zerr::kSuccess : e;
}

EngineError FatDefragResume() {
  std::unique_ptr<CFatDefrag> job(new (std::nothrow) CFatDefrag);
  if (!job) return zerr::kNoMemory;
  const EngineError e = job->Resume();
  return e == NtfsQuietStop ? zerr::kSuccess : e;
}

namespace {
// A defragmentation left pending in the restart record is finished by this
// engine in every program that links it.
[[maybe_unused]] const bool kResumeInstalled = (SetFsDefragResumeDriver(FatDefragResume), true);
}  // namespace
