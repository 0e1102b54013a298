// The FAT defragmenter's moves: free runs found, items placed in order and
// foreign data evicted, every batch of moves committed through the restart
// record before it is written.
#include "vavezu/fat/FatDefrag.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bio/BlockDevices.h"
#include "common/FatRecords.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fat/FatDefragState.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/fat/fatdefrg"

using namespace fatdefrag;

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

#undef ZNTFS_MODULE
