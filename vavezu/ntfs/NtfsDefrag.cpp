// The NTFS volume defragmenter (NtfsDefrag.h): the files laid out one
// after another from the first cluster after $Boot, each stream in one run,
// in the order the host asks for.
//
// Each stream's place is settled first, then the runs move into their
// places as these come free, many in one step (NtfsDefragPlace.cpp); what
// lies in places that wait for one another moves to the highest free run
// first. Every step, of runs into their places or out of the way, is whole
// on its own: the new clusters are marked used in $Bitmap, the data copied
// and synced, the owners' records rewritten and synced, and only then the
// old clusters given up. So no contents are ever known only to this process: a
// power cut leaves at most clusters marked used that no file holds, which
// the resume gives back (it makes $Bitmap from the files again) before it
// lays the rest out. The analysis pass makes the same steps on copies of
// the records and of the bitmap and writes nothing.
//
// The system files move like the others, but for $Boot's and $BadClus's
// data (never moved) and $MFT's data: its own job puts it into one run
// first, and the pass then moves it whole to right after $Boot, the boot
// sectors switching to the copy (MoveMft). A stream whose
// extents lie in several records through an attribute list moves as one:
// every extent keeps its VCN range, so the list stays true, and its
// records are rewritten in the same step. $Bitmap's new clusters get
// the bitmap from memory; the records $MFTMirr copies are written to it
// too, and when $MFTMirr itself moves the boot sectors follow its record.
// The resume makes the mirror and the boot sectors from $MFT again first.
#include "vavezu/ntfs/NtfsDefrag.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/Bitmap.h"
#include "common/HandleTable.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/ntfs/ClusterChange.h"
#include "vavezu/ntfs/ClusterSaver.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsDriverServices.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/RecordRewrite.h"
#include "vavezu/ntfs/NtfsDefragObject.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/ntdefrag"

namespace ntfsdefragimpl {

// ---- the passes ----

// The first place from the cursor on that holds no clusters that stay.
bool CNtfsDefrag::FindTarget(std::uint64_t cursor, std::uint64_t count, std::uint64_t* target, bool* badSkip) const {
  *badSkip = false;
  for (std::uint64_t t = cursor; t + count <= m_clusters;) {
    std::uint64_t fixed = ~0ull;
    for (std::uint64_t c = t + count; c-- > t;)
      if (m_owner[c] == kFixedOwner) {
        fixed = c;
        break;
      }
    if (fixed != ~0ull) {
      *badSkip = *badSkip || Bad(fixed);
      t = fixed + 1;
      continue;
    }
    *target = t;
    return true;
  }
  return false;
}

EngineError CNtfsDefrag::PlaceEvicted(std::uint64_t count, std::uint64_t first, std::uint64_t windowCount,
                                      bool oneRun, Runs* out, bool* placed) {
  *placed = false;
  // The highest free run that holds them all, else (unless one run is
  // asked for) the highest pieces: the packing comes from below. The
  // places of the streams still to be placed are not free for this.
  const auto open = [&](std::uint64_t c) {
    return !Used(c) && !Reserved(c) && (c < first || c >= first + windowCount);
  };
  for (int round = 0; round < 2; ++round) {
    for (std::uint64_t c = round == 0 ? m_evictCursor : m_clusters; c > m_packStart;) {
      if (c % 8 == 0 && c >= 8 &&
          (m_bitmap[(c - 1) >> 3] == 0xFF || (!m_reserved.empty() && m_reserved[(c - 1) >> 3] == 0xFF))) {
        c -= 8;
        continue;
      }
      if (!open(c - 1)) {
        --c;
        continue;
      }
      const std::uint64_t end = c;
      while (c > m_packStart && open(c - 1) && end - c < count) --c;
      if (end - c >= count) {
        out->push_back({c, count, false});
        m_evictCursor = c;
        *placed = true;
        return zerr::kSuccess;
      }
      while (c > m_packStart && open(c - 1)) --c;
    }
  }
  if (oneRun) return zerr::kSuccess;
  std::uint64_t missing = count;
  for (std::uint64_t c = m_clusters; c > m_packStart && missing;) {
    if (!open(c - 1)) {
      --c;
      continue;
    }
    const std::uint64_t end = c;
    while (c > m_packStart && open(c - 1) && end - c < missing) --c;
    out->insert(out->begin(), {c, end - c, false});
    missing -= end - c;
  }
  // Not room enough outside the window (its runs move whole, so they may
  // need more than the window's used clusters): the caller tries another.
  *placed = missing == 0;
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::Transfer(std::uint64_t lcn, std::uint64_t count, std::uint32_t flags) {
  return Guarded(
      [&] { return m_v->ClusterIo(CUInt64::FromValue(lcn), CUInt64::FromValue(count), m_io.data(), flags, 0); });
}

// The step's contents to their new places. The new places are free and
// the old ones stay as they are until the records name the new ones, so
// the copies may go in any order: in the order of where they lie now, in
// reads of up to the buffer's size across neighbouring copies, so that the
// reads run up the disk; the writes wait in the cache for the step's sync,
// and every few buffers the cache is asked to start writing them out.
EngineError CNtfsDefrag::CopyClusters(std::vector<Copy>& order) {
  std::sort(order.begin(), order.end(), [](const Copy& x, const Copy& y) { return x.from < y.from; });
  const std::uint64_t piece = ntfs::kIoBufferBytes / m_c;
  constexpr std::uint64_t kWritebackBytes = 64ull << 20;
  std::uint64_t unsent = 0, done = 0;  // done: clusters of order[g] already copied
  for (std::size_t g = 0; g < order.size();) {
    // The copies read in one go: while their old places follow one
    // another, at most a buffer.
    const std::uint64_t start = order[g].from + done;
    std::uint64_t length = 0;
    for (std::size_t i = g; i < order.size() && length < piece; ++i) {
      const std::uint64_t skip = i == g ? done : 0;
      if (order[i].from + skip != start + length) break;
      length += std::min(order[i].count - skip, piece - length);
    }
    ZNTFS_RETURN_IF_ERROR(Transfer(start, length, ntfs::kRead));
    // Each copy's share of the buffer to its new place.
    std::uint64_t offset = 0;
    while (offset < length) {
      Copy& k = order[g];
      const std::uint64_t n = std::min(k.count - done, length - offset);
      ZNTFS_RETURN_IF_ERROR(Guarded([&] {
        return m_v->ClusterIo(CUInt64::FromValue(k.to + done), CUInt64::FromValue(n), m_io.data() + offset * m_c,
                              ntfs::kWrite, 0);
      }));
      offset += n;
      done += n;
      if (done == k.count) {
        m_moved += k.count;
        done = 0;
        ++g;
      }
    }
    if (m_progress) m_progress->Advance(CUInt64::FromValue(length));
    unsent += length * m_c;
    if (unsent >= kWritebackBytes) {
      StartDriveWriteback(&m_v->targetDrive);
      unsent = 0;
    }
  }
  return zerr::kSuccess;
}

// Rewrites records with the copies made: marks, copies, syncs, writes the
// records, syncs, frees. Until the second sync every extent names either
// its old clusters or its new ones, and both hold its data.
EngineError CNtfsDefrag::CommitAll(std::vector<Pending>& batch) {
  std::vector<Copy> order;
  try {
    for (const Pending& p : batch)
      for (const Copy& k : p.copies)
        if (!k.noData && k.count) order.push_back(k);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  for (const Pending& p : batch)
    for (const Copy& k : p.copies) {
      Mark(k.to, k.count, true, static_cast<std::uint32_t>(p.owner + 1));
      ZNTFS_RETURN_IF_ERROR(WriteBitmap(k.to, k.count));
    }
  if (m_plan) {
    for (const Copy& k : order) m_clustersToMove += k.count;
  } else {
    ZNTFS_RETURN_IF_ERROR(CopyClusters(order));
  }
  // $Bitmap's new clusters get the bitmap as it now stands, their own
  // marks and those of this step in it.
  for (const Pending& p : batch) {
    if (p.newBitmap.empty() || m_plan) continue;
    std::uint64_t done = 0, clusters = 0;
    for (const Span& r : p.newBitmap) clusters += r.length;
    if (clusters * m_c > m_bitmap.size()) return ZNTFS_FAIL(80);
    ZNTFS_RETURN_IF_ERROR(WriteAlongRuns(p.newBitmap, 0, clusters, m_c, m_bitmap.data(), true, &done,
                                         [&](std::uint64_t lcn, std::uint64_t n, const std::uint8_t* data) {
                                           return Guarded([&] {
                                             return m_v->ClusterIo(CUInt64::FromValue(lcn), CUInt64::FromValue(n),
                                                                   const_cast<std::uint8_t*>(data), ntfs::kWrite, 0);
                                           });
                                         }));
  }
  // The data, in its new clusters marked used, is on the disk before the
  // records name it, and the records before the old clusters are given up.
  ZNTFS_RETURN_IF_ERROR(Sync());
  for (Pending& p : batch) ZNTFS_RETURN_IF_ERROR(WriteRecord(p.number, p.rec.data()));
  ZNTFS_RETURN_IF_ERROR(Sync());
  for (const Pending& p : batch) ZNTFS_RETURN_IF_ERROR(TakeSystemRuns(p));
  for (const Pending& p : batch)
    for (const Copy& k : p.copies) {
      Mark(k.from, k.count, false, kNoOwner);
      ZNTFS_RETURN_IF_ERROR(WriteBitmap(k.from, k.count));
    }
  m_changed += batch.size();
  return zerr::kSuccess;
}

EngineError AssignRuns(CRunList& list, const Runs& runs) {
  list.Clear();
  for (const Span& r : runs)
    ZNTFS_RETURN_IF_ERROR(list.AddRun(CUInt64::FromValue(r.lcn), CUInt64::FromValue(r.length), r.sparse));
  return zerr::kSuccess;
}

// After $Bitmap's or $MFTMirr's record names their new clusters: the
// volume writes them there from now on; the mirror gets the head of $MFT
// and the boot sectors its new place.
EngineError CNtfsDefrag::TakeSystemRuns(const Pending& p) {
  if (m_plan) return zerr::kSuccess;
  if (!p.newBitmap.empty()) ZNTFS_RETURN_IF_ERROR(AssignRuns(m_v->bitmapRuns, p.newBitmap));
  if (p.newMirror.empty()) return zerr::kSuccess;
  ZNTFS_RETURN_IF_ERROR(AssignRuns(m_v->mftMirrRuns, p.newMirror));
  ZNTFS_RETURN_IF_ERROR(Guarded([&] { return m_v->UpdateMftMirror(nullptr, nullptr); }));
  ZNTFS_RETURN_IF_ERROR(Sync());
  ZNTFS_RETURN_IF_ERROR(WriteBootFields());
  return ZNTFS_PASS(Sync());
}

// Both boot sectors name where $MFT and $MFTMirr begin; nothing else of
// them changes. The first is the switch, the backup follows.
EngineError CNtfsDefrag::WriteBootFields() {
  CNtfsVolume& v = *m_v;
  const std::uint64_t lcn = v.mftMirrRuns.GetFirstLcn().Value(), mft = v.mftRuns.GetFirstLcn().Value();
  for (const std::uint64_t sector : {v.targetStartSector, v.GetLastSector()}) {
    std::uint8_t image[512];
    EngineError e =
        Guarded([&] { return CoreCodeToError(AbsRW(bio::kAbsRetry, &v.targetDrive, sector, 1, image)); });
    if (e != zerr::kSuccess) return ZNTFS_PASS(e);
    ntfs::Put64(image, offsetof(ZYNK::NtfsBootSector, mftCluster), mft);
    ntfs::Put64(image, offsetof(ZYNK::NtfsBootSector, mftMirrCluster), lcn);
    e = Guarded([&] {
      return CoreCodeToError(AbsRW(bio::kAbsWrite | bio::kAbsRetry | v.writeFlags, &v.targetDrive, sector, 1, image));
    });
    if (e != zerr::kSuccess) return ZNTFS_PASS(e);
  }
  v.mftMirrLcn = CUInt64::FromValue(lcn);
  v.mftLcn = CUInt64::FromValue(mft);
  return zerr::kSuccess;
}

// $MFT's data, in one run already or not, goes to the cursor in one run
// when a place without fixed clusters lies there, below where it begins
// now. The copy, its record 0 naming it, is written whole and synced
// before the boot sectors name it (the first of them is the switch); the
// mirror follows, and only then are the old clusters given up. A cut
// before the switch leaves the old $MFT (the resume gives the new clusters
// back), one after it the new one.
EngineError CNtfsDefrag::MoveMft(const Stream& st, std::uint64_t* cursor) {
  if (st.pieces.size() != 1 || st.pieces[0].record != ntfs::kMftRecord) return zerr::kSuccess;
  const Runs old = st.pieces[0].e.runs;
  const std::uint32_t index = st.pieces[0].index;
  const std::uint64_t lowest = st.pieces[0].e.lowest;
  std::uint64_t count = 0;
  for (const Span& r : old) {
    if (r.sparse) return zerr::kSuccess;
    count += r.length;
  }
  if (count == 0) return zerr::kSuccess;
  if (old.size() == 1 && old[0].lcn == *cursor) {
    *cursor += count;
    if (m_progress && m_plan) m_progress->Advance(CUInt64::FromValue(count));
    return zerr::kSuccess;
  }
  std::uint64_t target = 0;
  bool badSkip = false;
  if (!FindTarget(*cursor, count, &target, &badSkip) || target >= old[0].lcn) return zerr::kSuccess;
  if (badSkip && m_plan) {
    bool go = true;
    ZNTFS_RETURN_IF_ERROR(AskBadBlockPlacement(ntfs::kMftRecord, &go));
    if (!go) {
      m_declined = true;
      return NtfsQuietStop;
    }
  }
  bool ok = true;
  ZNTFS_RETURN_IF_ERROR(ClearWindow(Window{target, count, target + count, false}, ntfs::kMftRecord, ~0u, target, &ok));
  if (!ok) return zerr::kSuccess;
  for (std::uint64_t c = target; c < target + count; ++c)
    if (Used(c)) return ZNTFS_FAIL(80);
  std::vector<std::uint8_t> rec(m_rec);
  ZNTFS_RETURN_IF_ERROR(ReadRecord(ntfs::kMftRecord, rec.data()));
  const std::uint32_t at = AttributeAt(rec.data(), m_rec, index);
  if (!at || PutExtentRuns(m_v.get(), rec.data(), at, {{target, count, false}}, lowest) != zerr::kSuccess)
    return zerr::kSuccess;
  Mark(target, count, true, kFixedOwner);
  ZNTFS_RETURN_IF_ERROR(WriteBitmap(target, count));
  if (m_plan) {
    m_clustersToMove += count;
    ZNTFS_RETURN_IF_ERROR(WriteRecord(ntfs::kMftRecord, rec.data()));
  } else {
    const std::uint64_t piece = ntfs::kIoBufferBytes / m_c;
    std::uint64_t k = 0;
    for (const Span& r : old)
      for (std::uint64_t i = 0; i < r.length; i += piece) {
        const std::uint64_t n = std::min(piece, r.length - i);
        ZNTFS_RETURN_IF_ERROR(Transfer(r.lcn + i, n, ntfs::kRead));
        ZNTFS_RETURN_IF_ERROR(Transfer(target + k, n, ntfs::kWrite));
        if (m_progress) m_progress->Advance(CUInt64::FromValue(n));
        k += n;
      }
    m_moved += count;
    CRunList copy(m_v.get(), false);
    ZNTFS_RETURN_IF_ERROR(copy.AddRun(CUInt64::FromValue(target), CUInt64::FromValue(count), false));
    if (!ApplyStructureFixups(rec.data(), m_rec, true)) return ZNTFS_FAIL(9);
    ZNTFS_RETURN_IF_ERROR(Guarded([&] { return copy.IoBytes(CUInt64(0u), m_rec, rec.data(), ntfs::kWrite); }));
    ZNTFS_RETURN_IF_ERROR(Sync());
    ZNTFS_RETURN_IF_ERROR(AssignRuns(m_v->mftRuns, {{target, count, false}}));
    ZNTFS_RETURN_IF_ERROR(WriteBootFields());
    ZNTFS_RETURN_IF_ERROR(Sync());
    ZNTFS_RETURN_IF_ERROR(Guarded([&] { return m_v->UpdateMftMirror(nullptr, nullptr); }));
    ZNTFS_RETURN_IF_ERROR(Sync());
  }
  for (const Span& r : old) {
    Mark(r.lcn, r.length, false, kNoOwner);
    ZNTFS_RETURN_IF_ERROR(WriteBitmap(r.lcn, r.length));
    // The analysis goes on reading the records where they lie.
    if (m_plan)
      for (std::uint64_t c = r.lcn; c < r.lcn + r.length && c / 8 < m_v->volumeBitmapSize; ++c)
        BitmapSet64(CUInt64::FromValue(c), m_v->volumeBitmap);
  }
  ++m_changed;
  *cursor = target + count;
  return zerr::kSuccess;
}

EngineError PutPieceRuns(CNtfsVolume* v, Records& recs, std::uint32_t size, const Piece& p, const Runs& runs,
                         bool* ok) {
  *ok = true;
  std::vector<std::uint8_t>& rec = recs[p.record];
  const std::uint32_t at = AttributeAt(rec.data(), size, p.index);
  if (!at) return ZNTFS_FAIL(80);
  std::vector<std::uint8_t> trial;
  try {
    trial = rec;
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  if (PutExtentRuns(v, trial.data(), at, runs, p.e.lowest) != zerr::kSuccess) {
    *ok = false;
    return zerr::kSuccess;
  }
  rec = std::move(trial);
  return zerr::kSuccess;
}

// The step's records to rewrite, the copies and the system runs with the
// first of them.
EngineError CNtfsDefrag::Batch(std::uint64_t owner, const Records& recs, const std::vector<std::uint64_t>& touched,
                               std::vector<Copy>&& copies, const Runs& newBitmap, const Runs& newMirror,
                               std::vector<Pending>& batch) {
  try {
    for (std::size_t i = 0; i < touched.size(); ++i) {
      Pending p{touched[i], owner, recs.at(touched[i]), {}, {}, {}};
      if (i == 0) {
        p.copies = std::move(copies);
        p.newBitmap = newBitmap;
        p.newMirror = newMirror;
      }
      batch.push_back(std::move(p));
    }
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::AskBadBlockPlacement(std::uint64_t number, bool* go) {
  *go = true;
  if (m_resumed) return zerr::kSuccess;
  const RecordInfo& info = m_records[static_cast<std::size_t>(number)];
  std::vector<std::uint8_t> q;
  try {
    q.assign(sizeof(BadPlacementHead) + info.name.size() * 4 + 1, 0);
  } catch (const std::bad_alloc&) {
    *go = false;
    return zerr::kSuccess;
  }
  auto* head = reinterpret_cast<BadPlacementHead*>(q.data());
  head->fragments = std::max<std::uint32_t>(info.fragments, 1);
  head->nameLength = static_cast<std::uint16_t>(info.name.size());
  head->directory = info.directory;
  if (!info.name.empty()) {
    std::vector<std::uint16_t> wide(info.name.begin(), info.name.end());
    wide.push_back(0);
    if (m_v->NameToUtf8(wide.data(), static_cast<std::uint32_t>(q.size() - sizeof *head - 1),
                        reinterpret_cast<char*>(q.data() + sizeof *head)) != 0)
      std::fill(q.begin() + sizeof *head, q.end(), 0);
  }
  CHandleTable& handles = CHandleTable::Instance();
  const ZHandle h = handles.Add(&q, zkind::Make(zkind::kBuffer, ntfsdefrag::kQuestionBadPlacement));
  const int answer = h ? FsAsk(ntfsdefrag::kQuestionBadPlacement, static_cast<int>(h)) : 0;
  handles.Remove(h);
  *go = answer != 0;
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::DefragPass(bool analysis, bool* alreadyPacked) {
  *alreadyPacked = false;
  m_plan = analysis;
  m_planned.clear();
  m_changed = m_left = 0;
  if (analysis) {
    m_clustersToMove = 0;
    m_diskBitmap = m_bitmap;
    m_diskOwner = m_owner;
  }
  std::uint64_t total = 0;
  for (std::uint64_t c = 0; c < m_clusters; ++c) total += Used(c);
  CNtfsProgress meter(analysis ? 802 : 803, CUInt64::FromValue(analysis ? total : m_clustersToMove), &m_progress);
  std::uint64_t cursor = m_packStart;
  m_evictCursor = m_clusters;
  // Every stream's place first, then the moves into them.
  std::vector<Placement> plan;
  EngineError e = zerr::kSuccess;
  for (std::uint32_t n : m_order) {
    if (m_stop) break;
    e = PlanRecord(n, &cursor, plan);
    if (e != zerr::kSuccess) break;
  }
  if (e == zerr::kSuccess && !m_stop) e = PlaceStreams(plan);
  m_reserved.clear();
  m_progress = nullptr;
  if (analysis) {
    // The plan leaves the volume as it found it.
    m_bitmap = m_diskBitmap;
    m_owner = m_diskOwner;
    std::memcpy(m_v->volumeBitmap, m_bitmap.data(), std::min<std::size_t>(m_bitmap.size(), m_v->volumeBitmapSize));
    m_planned.clear();
    m_plan = false;
  }
  ZNTFS_RETURN_IF_ERROR(e);
  *alreadyPacked = analysis && m_changed == 0;
  return zerr::kSuccess;
}

// A cut between the writes of a record that $MFTMirr copies, or between
// $MFTMirr's record and the boot sectors, leaves the mirror or the boot
// sectors behind $MFT: both are made from $MFT again before the volume is
// opened.
EngineError CNtfsDefrag::RepairMirror(FsJobParams* job) {
  m_v.reset(NewVolume());
  if (!m_v) return ZNTFS_FAIL(2);
  CNtfsVolume& v = *m_v;
  ZNTFS_RETURN_IF_ERROR(v.OpenBootSector(job->disk, job->firstSector, 0, job->sectorCount));
  ZNTFS_RETURN_IF_ERROR(v.LoadMft(true, false));
  {
    CMftRecord record(&v);
    ZNTFS_RETURN_IF_ERROR(record.Read(CUInt64(ntfs::kMftMirrRecord)));
    EngineError error = zerr::kSuccess;
    v.mftMirrRuns.Clear();
    const std::uint8_t* header = record.GetAttributeRuns(v.mftMirrRuns, ntfs::kData, nullptr, 0, false, &error);
    if (error != zerr::kSuccess) return ZNTFS_PASS(error);
    if (!header || v.mftMirrRuns.GetClusterCount() == 0u || v.mftMirrRuns.HasSparseRuns()) return ZNTFS_FAIL(22);
  }
  ZNTFS_RETURN_IF_ERROR(v.UpdateMftMirror(nullptr, nullptr));
  ZNTFS_RETURN_IF_ERROR(WriteBootFields());
  const bool synced = SyncDrive(&v.targetDrive) == 0;
  m_v.reset();
  return synced ? zerr::kSuccess : ZNTFS_FAIL(5);
}

EngineError ClearDirtyBit(std::uint8_t* value, std::uint32_t length, void*) {
  if (length < 12) return ZNTFS_FAIL(9);
  ntfs::Put16(value, 10, static_cast<std::uint16_t>(ntfs::U16(value, 10) & ~1u));
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::ClearDirty() {
  CMftRecord record(m_v.get());
  ZNTFS_RETURN_IF_ERROR(record.Read(CUInt64(ntfs::kVolumeRecord)));
  ZNTFS_RETURN_IF_ERROR(record.EditAttributeValue(ntfs::kVolumeInformation, nullptr, 0, ClearDirtyBit, nullptr));
  ZNTFS_RETURN_IF_ERROR(Guarded([&] { return m_v->UpdateMftMirror(nullptr, nullptr); }));
  return ZNTFS_PASS(Sync());
}

EngineError CNtfsDefrag::Mend(FsJobParams* job) {
  ZNTFS_RETURN_IF_ERROR(RepairMirror(job));
  ZNTFS_RETURN_IF_ERROR(Open(job));
  ZNTFS_RETURN_IF_ERROR(RebuildBitmap());
  ZNTFS_RETURN_IF_ERROR(ClearDirty());
  m_v.reset();
  return zerr::kSuccess;
}

// What the restart record keeps of the options: the order flags, bit 7
// the page-file placement (Run takes them up again).
static std::uint8_t StateByte(const DefragOptions* options) {
  if (!options) return 0;
  return static_cast<std::uint8_t>((options->order & 0x3F) | ((options->placement & 1) << 7));
}

EngineError CNtfsDefrag::EndRestart() {
  if (!m_restart) return zerr::kSuccess;
  m_restart = false;
  StoreState(ClusterChangeState{});
  // Restart support this volume did not install is the core's.
  const bool failed = m_takenUp || m_handedOver ? RestartRemove() : m_v->saver.Close();
  return failed ? ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)) : zerr::kSuccess;
}

EngineError CNtfsDefrag::Stop(const char* why) {
  // A job taken up before its first move ends as a new one would; the
  // restart program goes with it.
  if (m_takenUp) DebugLogPrintf("NTFS defragmentation taken up after a power loss ends with nothing moved: %s\n", why);
  return ZNTFS_PASS(EndRestart());
}

EngineError CNtfsDefrag::Run(FsJobParams* job, bool startsOver) {
  m_resumed = job->resumeStep != 0;
  m_takenUp = m_resumed || startsOver;
  m_restart = m_takenUp;
  if (m_takenUp) {
    const ClusterChangeState s = LoadState();
    m_ownOptions = DefragOptions{};
    m_ownOptions.size = sizeof(DefragOptions);
    m_ownOptions.order = s.reserved & 0x3F;
    m_ownOptions.placement = s.reserved >> 7;
    m_options = &m_ownOptions;
  }
  if (m_resumed) {
    // The cut may have left clusters marked that no file holds.
    if (RestartOpenBootDisk() != 0) return ZNTFS_FAIL(52);
    ZNTFS_RETURN_IF_ERROR(RepairMirror(job));
    ZNTFS_RETURN_IF_ERROR(Open(job));
    ZNTFS_RETURN_IF_ERROR(RebuildBitmap());
    m_v.reset();
  }
  ZNTFS_RETURN_IF_ERROR(NtfsCheckVolume(job->disk, job->firstSector, job->sectorCount));
  ZNTFS_RETURN_IF_ERROR(Open(job));
  std::uint32_t badRuns = 0;
  for (const RunNode* b = m_v->badClusterRuns.GetFirstRun(); b; b = b->next) badRuns += !b->sparse;
  if (badRuns && !m_resumed && FsAsk(ntfsdefrag::kQuestionBadClusters, static_cast<int>(badRuns)) == 0)
    return Stop("the volume's bad clusters were not to be worked around");
  (void)m_v->InitHostCallbacks(false, m_resumed);
  bool go = false;
  ZNTFS_RETURN_IF_ERROR(Analyze(0, 0, &go));
  if (!go) return Stop("the report was answered no");
  if (m_options) SortRecords(m_options->order);
  bool packed = false;
  if (!m_resumed) {
    const EngineError e = DefragPass(true, &packed);
    if (e == NtfsQuietStop) return Stop("a file's place past bad clusters was answered no");
    ZNTFS_RETURN_IF_ERROR(e);
    DebugLogPrintf("NTFS defragmentation: %llu clusters to move, %llu streams stay\n",
                   static_cast<unsigned long long>(m_clustersToMove), static_cast<unsigned long long>(m_left));
    const bool mftWhole = m_v->mftRuns.CountFragments() <= 1;
    if (packed && mftWhole) {
      FsAsk(fatdefrag::kQuestionNothingToMove, 0);
      return Stop("nothing needs moving");
    }
    if (m_analyseOnly) return zerr::kSuccess;
    if (!mftWhole) {
      // $MFT first, as its own job (it moves $MFTMirr and $Bitmap too);
      // without room for a new $MFT the files are still worth moving.
      // Under restart support the job ends with its record naming this
      // pass, whose restart support it is from then on.
      m_v.reset();
      FsJobParams mft = *job;
      const EngineError e = NtfsDefragmentMft(&mft, kFilesFollow | StateByte(m_options), &m_handedOver);
      m_restart = m_handedOver;
      if (e != zerr::kSuccess && e != NtfsErrorCode(48)) return ZNTFS_PASS(e);
      ZNTFS_RETURN_IF_ERROR(Open(job));
      ZNTFS_RETURN_IF_ERROR(Scan());
      if (m_options) SortRecords(m_options->order);
    }
  }
  const bool restartable = m_resumed || (!(job->modes & fscore::kModeFast) && RestartCheckJob(*job) == 0);
  if (restartable && !m_resumed && !m_handedOver) {
    ClusterChangeState s{};
    std::memcpy(s.magic, kStateMagic, 4);
    s.oldSectorsPerCluster = s.newSectorsPerCluster = static_cast<std::uint8_t>(m_spc);
    s.kind = kDefragFiles;
    s.reserved = StateByte(m_options);
    StoreState(s);
    StoreRestartArea(NtfsRestartArea{});
    job->sectorsPerCluster = kDefragFilesJob;
    ZNTFS_RETURN_IF_ERROR(m_v->saver.EnableRestart(job));
    ZNTFS_RETURN_IF_ERROR(m_v->saver.Flush());
    m_restart = true;
  }
  // Every state between two moves is whole: a cancel stops at the next
  // (Transfer), the volume as far as it is packed.
  SetCancelUnsafe();
  const std::int64_t started = GetTimeSeconds();
  ZNTFS_RETURN_IF_ERROR(DefragPass(false, &packed));
  ZNTFS_RETURN_IF_ERROR(Sync());
  DebugLogPrintf("NTFS defragmentation: %llu clusters moved, %llu streams stay\n",
                 static_cast<unsigned long long>(m_moved), static_cast<unsigned long long>(m_left));
  ZNTFS_RETURN_IF_ERROR(EndRestart());
  if (m_resumed) return zerr::kSuccess;
  std::int64_t elapsed = GetTimeSeconds() - started;
  while (elapsed < 0) elapsed += 86400;
  return ZNTFS_PASS(Analyze(1, static_cast<std::uint32_t>(elapsed), &go));
}

}  // namespace ntfsdefragimpl

using namespace ntfsdefragimpl;

EngineError ntfsrewrite::RunFileDefrag(FsJobParams* job, bool startsOver) {
  std::unique_ptr<CNtfsDefrag> defrag(new (std::nothrow) CNtfsDefrag(nullptr, false));
  if (!defrag) return zerr::kNoMemory;
  const EngineError e = defrag->Run(job, startsOver);
  return e == NtfsQuietStop ? zerr::kSuccess : e;
}

EngineError ntfsrewrite::ResumeDriverDefrag(FsJobParams* job) {
  const ClusterChangeState s = LoadState();
  if (RestartOpenBootDisk() != 0) return ZNTFS_FAIL(52);
  std::unique_ptr<CNtfsDefrag> mender(new (std::nothrow) CNtfsDefrag(nullptr, false));
  if (!mender) return zerr::kNoMemory;
  EngineError e = mender->Mend(job);
  // A cut in the mending leaves the record for the next start.
  if (e != zerr::kSuccess) return ZNTFS_PASS(e);
  mender.reset();
  // The volume is whole: what the driver does now is its own work, and
  // whatever it answers the record has served.
  const NtfsDriverServices& driver = GetNtfsDriverServices();
  if (driver.defragment) e = CoreCodeToError(driver.defragment(*job, s.reserved));
  StoreState(ClusterChangeState{});
  const bool failed = RestartRemove();
  if (e != zerr::kSuccess) return e;
  return failed ? ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)) : zerr::kSuccess;
}

EngineError NtfsProtectDriverDefrag(FsJobParams* job, std::uint8_t ordering, EngineError (*run)(void* context),
                                    void* context) {
  if (!job || !run) return CoreCodeToError(fscore::kCodeInternal);
  if ((job->modes & fscore::kModeFast) || RestartCheckJob(*job) != 0) return run(context);
  std::unique_ptr<CNtfsVolume, VolumeDeleter> v(NewVolume());
  if (!v) return zerr::kNoMemory;
  ZNTFS_RETURN_IF_ERROR(v->OpenBootSector(job->disk, job->firstSector, 0, job->sectorCount));
  ClusterChangeState s{};
  std::memcpy(s.magic, kStateMagic, 4);
  s.oldSectorsPerCluster = s.newSectorsPerCluster = static_cast<std::uint8_t>(v->sectorsPerCluster);
  s.kind = kDriverDefrag;
  s.reserved = ordering;
  StoreState(s);
  StoreRestartArea(NtfsRestartArea{});
  FsJobParams recorded = *job;
  recorded.sectorsPerCluster = kDriverDefragJob;
  EngineError e = v->saver.EnableRestart(&recorded);
  if (e == zerr::kSuccess) e = v->saver.Flush();
  if (e != zerr::kSuccess) {
    StoreState(ClusterChangeState{});
    (void)v->saver.Close();
    // A first disk whose own layout holds the sectors restart support needs
    // cannot take it: the driver's moves, each whole, run as they did
    // without it (a cut then leaves clusters marked that its next run gives
    // back).
    if (e != CoreCodeToError(fscore::kCodeDenied)) return ZNTFS_PASS(e);
    DebugLogPrintf("NTFS defragmentation by the driver without restart support: the first disk cannot hold it\n");
  }
  e = run(context);
  StoreState(ClusterChangeState{});
  const bool failed = v->saver.Close();  // (false when it was never on)
  if (e != zerr::kSuccess) return e;
  return failed ? ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)) : zerr::kSuccess;
}

EngineError NtfsDefragment(FsJobParams* job, const DefragOptions* options, bool analyseOnly) {
  if (!job) return CoreCodeToError(fscore::kCodeInternal);
  if (job->resumeStep != 0) return ZNTFS_FAIL(80);
  std::unique_ptr<CNtfsDefrag> defrag(new (std::nothrow) CNtfsDefrag(options, analyseOnly));
  if (!defrag) return zerr::kNoMemory;
  const EngineError e = defrag->Run(job);
  return e == NtfsQuietStop ? zerr::kSuccess : e;
}

#undef ZNTFS_MODULE
