// The files pass of the NTFS defragmentation (ClusterChange.h): every
// fragmented stream of a file moved into one free run, each move safe on
// its own.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/Bitmap.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/ntfs/ClusterChange.h"
#include "vavezu/ntfs/ClusterSaver.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/RecordRewrite.h"

namespace {
constexpr const char* kNtfsModule = "vavezu/ntfs/ntdefrag";

using namespace ntfsrewrite;

// Moves every fragmented stream of a file into one free run, one stream at
// a time and each move safe on its own: the new run is marked used in
// $Bitmap first, the data copied, the file's record rewritten (the switch),
// and only then the old runs given up. A cut leaves at most clusters marked
// used that no file holds; the resume makes $Bitmap from the files again
// and goes on. Streams in extension records, compressed or sparse ones and
// those of the system records stay where they are.
class CFileDefrag {
 public:
  explicit CFileDefrag(bool analyseOnly) : m_analyse(analyseOnly) {}
  EngineError Run(FsJobParams* job);

 private:
  EngineError Open(FsJobParams* job);
  bool Used(std::uint64_t c) const { return (m_bitmap[c >> 3] >> (c & 7)) & 1; }
  void Mark(std::uint64_t lcn, std::uint64_t count, bool used);
  // Writes the $Bitmap clusters that hold the bits of these clusters.
  EngineError WriteBitmap(std::uint64_t lcn, std::uint64_t count);
  EngineError RebuildBitmap();
  EngineError ReadRecord(std::uint64_t number, std::uint8_t* rec);
  EngineError WriteRecord(std::uint64_t number, std::uint8_t* rec);
  // The first stream of a record that is to move: its offset, 0 for none.
  EngineError NextToMove(std::uint64_t number, std::uint8_t* rec, std::uint32_t* at, Extent* e);
  EngineError Move(std::uint64_t number, std::uint8_t* rec, std::uint32_t at, const Extent& e, bool* moved);
  bool FindFree(std::uint64_t count, std::uint64_t* at) const;
  EngineError Pass(bool count);
  EngineError EndRestart();

  std::unique_ptr<CNtfsVolume, VolumeDeleter> m_v;
  bool m_analyse = false, m_resumed = false, m_restart = false;
  std::uint64_t m_first = 0;
  std::uint16_t m_writeFlags = 0;
  std::uint32_t m_spc = 0, m_c = 0, m_rec = 0;
  std::uint64_t m_clusters = 0, m_packStart = 0;
  std::vector<std::uint8_t> m_bitmap;  // $Bitmap's clusters as on disk
  std::vector<std::uint8_t> m_io;
  std::uint64_t m_fragmented = 0, m_movable = 0, m_moved = 0, m_left = 0;
};

EngineError CFileDefrag::Open(FsJobParams* job) {
  m_v.reset(NewVolume());
  if (!m_v) return ZNTFS_FAIL(2);
  m_first = job->firstSector;
  m_writeFlags = (job->options & 0x40) ? bio::kAbsVerify : 0;
  ZNTFS_RETURN_IF_ERROR(m_v->Mount(job->disk, static_cast<int>(ntfs::kTargetNone), m_first, m_first, job->sectorCount,
                                   m_writeFlags, ntfs::kModeDefrag, 1));
  CNtfsVolume& v = *m_v;
  // A move's writes are synced where their order matters (Move), not one
  // by one.
  v.targetDrive.ioFlags = v.targetDrive.ioFlags | bio::kIoNoFlush;
  m_spc = v.sectorsPerCluster;
  m_c = v.clusterSize;
  m_rec = v.mftRecordSize;
  m_clusters = v.totalClusters.Value();
  const std::uint64_t bitmapClusters = v.bitmapRuns.GetClusterCount().Value();
  if (bitmapClusters * m_c < (m_clusters + 7) / 8 || bitmapClusters * m_c > 0x40000000ull) return ZNTFS_FAIL(9);
  try {
    m_bitmap.assign(static_cast<std::size_t>(bitmapClusters * m_c), 0);
    m_io.resize(ntfs::kIoBufferBytes);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  ZNTFS_RETURN_IF_ERROR(v.bitmapRuns.Io(CUInt64(0u), CUInt64::FromValue(bitmapClusters), m_bitmap.data(), ntfs::kRead, 0));
  // Data goes from the first cluster after $Boot on.
  m_packStart = (8192 + m_c - 1) / m_c;
  return zerr::kSuccess;
}

void CFileDefrag::Mark(std::uint64_t lcn, std::uint64_t count, bool used) {
  for (std::uint64_t c = lcn; c < lcn + count; ++c) {
    if (used) {
      m_bitmap[c >> 3] = static_cast<std::uint8_t>(m_bitmap[c >> 3] | 1u << (c & 7));
      BitmapSet64(CUInt64::FromValue(c), m_v->volumeBitmap);
    } else {
      m_bitmap[c >> 3] = static_cast<std::uint8_t>(m_bitmap[c >> 3] & ~(1u << (c & 7)));
      BitmapClear64(CUInt64::FromValue(c), m_v->volumeBitmap);
    }
  }
}

EngineError CFileDefrag::WriteBitmap(std::uint64_t lcn, std::uint64_t count) {
  if (count == 0) return zerr::kSuccess;
  const std::uint64_t first = lcn / 8 / m_c, last = (lcn + count - 1) / 8 / m_c;
  return ZNTFS_PASS(m_v->bitmapRuns.Io(CUInt64::FromValue(first), CUInt64::FromValue(last - first + 1),
                                       m_bitmap.data() + first * m_c, ntfs::kWrite, 0));
}

EngineError CFileDefrag::ReadRecord(std::uint64_t number, std::uint8_t* rec) {
  ZNTFS_RETURN_IF_ERROR(m_v->mftRuns.IoBytes(CUInt64::FromValue(number * m_rec), m_rec, rec, ntfs::kRead));
  if (ntfs::U32(rec, 0) != ntfs::kSignatureFile || !(ntfs::U16(rec, 0x16) & ntfs::kRecordInUse)) {
    ntfs::Put32(rec, 0, 0);
    return zerr::kSuccess;
  }
  if (!RemoveStructureFixups(rec, m_rec)) return ZNTFS_FAIL(9);
  return zerr::kSuccess;
}

EngineError CFileDefrag::WriteRecord(std::uint64_t number, std::uint8_t* rec) {
  if (!ApplyStructureFixups(rec, m_rec, true)) return ZNTFS_FAIL(9);
  const EngineError e = m_v->mftRuns.IoBytes(CUInt64::FromValue(number * m_rec), m_rec, rec, ntfs::kWrite);
  if (!RemoveStructureFixups(rec, m_rec) && e == zerr::kSuccess) return ZNTFS_FAIL(9);
  return ZNTFS_PASS(e);
}

EngineError CFileDefrag::RebuildBitmap() {
  // What the files hold, the bad clusters and the bits past the last
  // cluster: the bitmap a cut left may hold more (never less).
  std::fill(m_bitmap.begin(), m_bitmap.end(), 0);
  CNtfsVolume& v = *m_v;
  std::vector<std::uint8_t> rec(m_rec);
  for (std::uint64_t n = 0; n < v.mftRecordCount.Value(); ++n) {
    ZNTFS_RETURN_IF_ERROR(ReadRecord(n, rec.data()));
    if (ntfs::U32(rec.data(), 0) != ntfs::kSignatureFile) continue;
    for (std::uint32_t at = ntfs::U16(rec.data(), 0x14); at + 16 <= ntfs::U32(rec.data(), 0x18);) {
      const std::uint8_t* a = rec.data() + at;
      if (ntfs::U32(a, 0) == ntfs::kEnd) break;
      const std::uint32_t length = ntfs::U32(a, 4);
      if (length < 16 || at + length > m_rec) return ZNTFS_FAIL(9);
      const bool bad = n == ntfs::kBadClusRecord && ntfs::U32(a, 0) == ntfs::kData && a[9] != 0;
      if (a[8] && !bad) {
        Extent e;
        ZNTFS_RETURN_IF_ERROR(DecodeExtent(m_v.get(), a, e));
        for (const Span& r : e.runs)
          if (!r.sparse) Mark(r.lcn, r.length, true);
      }
      at += length;
    }
  }
  for (const RunNode* r = v.badClusterRuns.GetFirstRun(); r; r = r->next)
    if (!r->sparse) Mark(r->lcn, std::min(r->length, m_clusters - std::min(r->lcn, m_clusters)), true);
  for (std::uint64_t c = m_clusters; c < ((m_clusters + 7) / 8 + 7) / 8 * 64 && c / 8 < m_bitmap.size(); ++c)
    m_bitmap[c >> 3] = static_cast<std::uint8_t>(m_bitmap[c >> 3] | 1u << (c & 7));
  std::memcpy(v.volumeBitmap, m_bitmap.data(), std::min<std::size_t>(m_bitmap.size(), v.volumeBitmapSize));
  ZNTFS_RETURN_IF_ERROR(v.bitmapRuns.Io(CUInt64(0u), v.bitmapRuns.GetClusterCount(), m_bitmap.data(), ntfs::kWrite, 0));
  return SyncDrive(&v.targetDrive) == 0 ? zerr::kSuccess : ZNTFS_FAIL(5);
}

bool CFileDefrag::FindFree(std::uint64_t count, std::uint64_t* at) const {
  for (std::uint64_t c = m_packStart; c + count <= m_clusters;) {
    const CUInt64 off = BitmapFindClear64(m_bitmap.data(), CUInt64::FromValue(c), CUInt64::FromValue(m_clusters - c));
    if (off.IsAllOnes()) return false;
    c += off.Value();
    const std::uint64_t n =
        BitmapClearRunLength64(m_bitmap.data(), CUInt64::FromValue(c), CUInt64::FromValue(m_clusters - c)).Value();
    if (n >= count) {
      *at = c;
      return true;
    }
    c += std::max<std::uint64_t>(n, 1);
  }
  return false;
}

EngineError CFileDefrag::NextToMove(std::uint64_t number, std::uint8_t* rec, std::uint32_t* found, Extent* e) {
  *found = 0;
  if (ntfs::U32(rec, 0) != ntfs::kSignatureFile || ntfs::U64(rec, 0x20) != 0) return zerr::kSuccess;
  for (std::uint32_t at = ntfs::U16(rec, 0x14); at + 16 <= ntfs::U32(rec, 0x18);) {
    const std::uint8_t* a = rec + at;
    if (ntfs::U32(a, 0) == ntfs::kEnd) break;
    const std::uint32_t length = ntfs::U32(a, 4);
    if (length < 16 || at + length > m_rec) return ZNTFS_FAIL(9);
    // A file whose streams go on in extension records moves none of them.
    if (ntfs::U32(a, 0) == ntfs::kAttrList) return zerr::kSuccess;
    if (a[8] && !(ntfs::U16(a, 0x0C) & 0x8001) && ntfs::U64(a, 0x10) == 0) {
      Extent x;
      ZNTFS_RETURN_IF_ERROR(DecodeExtent(m_v.get(), a, x));
      std::uint32_t fragments = 0;
      for (std::size_t i = 0; i < x.runs.size(); ++i)
        fragments += i == 0 || x.runs[i].lcn != x.runs[i - 1].lcn + x.runs[i - 1].length;
      if (fragments > 1 && x.next * m_c == ntfs::U64(a, 0x28)) {
        *found = at;
        *e = std::move(x);
        (void)number;
        return zerr::kSuccess;
      }
    }
    at += length;
  }
  return zerr::kSuccess;
}

EngineError CFileDefrag::Move(std::uint64_t number, std::uint8_t* rec, std::uint32_t at, const Extent& e, bool* moved) {
  *moved = false;
  const std::uint64_t count = e.next;
  std::uint64_t to = 0;
  if (!FindFree(count, &to)) return zerr::kSuccess;
  // The new run is taken first: until the record switches, a cut leaves
  // it only marked used.
  Mark(to, count, true);
  ZNTFS_RETURN_IF_ERROR(WriteBitmap(to, count));
  const std::uint64_t piece = ntfs::kIoBufferBytes / m_c;
  for (std::uint64_t vcn = 0; vcn < count; vcn += piece) {
    const std::uint64_t n = std::min(piece, count - vcn);
    ZNTFS_RETURN_IF_ERROR(ReadExtent(m_v.get(), e, vcn, n, m_c, m_io.data()));
    ZNTFS_RETURN_IF_ERROR(m_v->ClusterIo(CUInt64::FromValue(to + vcn), CUInt64::FromValue(n), m_io.data(),
                                         ntfs::kWrite, 0));
  }
  // The new run, marked and filled, is on the disk before the record
  // names it, and the record before the old runs are given up.
  if (SyncDrive(&m_v->targetDrive) != 0) return ZNTFS_FAIL(5);
  ZNTFS_RETURN_IF_ERROR(PutExtentRuns(m_v.get(), rec, at, Runs{{to, count, false}}, 0));
  ZNTFS_RETURN_IF_ERROR(WriteRecord(number, rec));
  if (SyncDrive(&m_v->targetDrive) != 0) return ZNTFS_FAIL(5);
  for (const Span& r : e.runs) {
    if (r.sparse) continue;
    Mark(r.lcn, r.length, false);
    ZNTFS_RETURN_IF_ERROR(WriteBitmap(r.lcn, r.length));
  }
  *moved = true;
  return zerr::kSuccess;
}

EngineError CFileDefrag::Pass(bool count) {
  CNtfsVolume& v = *m_v;
  std::vector<std::uint8_t> rec(m_rec);
  CNtfsProgress meter(count ? 798 : 800, v.mftRecordCount, nullptr);
  m_fragmented = m_movable = m_left = 0;
  // The system records (and $MFT with them) stay; 16 to 23 are reserved.
  for (std::uint64_t n = 16; n < v.mftRecordCount.Value(); ++n, meter.Advance(CUInt64(1u))) {
    ZNTFS_RETURN_IF_ERROR(ReadRecord(n, rec.data()));
    for (int guard = 0; guard < 64; ++guard) {
      std::uint32_t at = 0;
      Extent e;
      ZNTFS_RETURN_IF_ERROR(NextToMove(n, rec.data(), &at, &e));
      if (!at) break;
      ++m_fragmented;
      std::uint64_t where = 0;
      if (count) {
        m_movable += FindFree(e.next, &where);
        // Counted once per record: its other streams are looked at on
        // the disk pass.
        break;
      }
      bool moved = false;
      ZNTFS_RETURN_IF_ERROR(Move(n, rec.data(), at, e, &moved));
      if (!moved) {
        ++m_left;
        break;
      }
      ++m_moved;
    }
  }
  return zerr::kSuccess;
}

EngineError CFileDefrag::EndRestart() {
  if (!m_restart) return zerr::kSuccess;
  m_restart = false;
  StoreState(ClusterChangeState{});
  const bool failed = m_resumed ? RestartRemove() : m_v->saver.Close();
  return failed ? ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)) : zerr::kSuccess;
}

EngineError CFileDefrag::Run(FsJobParams* job) {
  m_resumed = job->resumeStep != 0;
  if (m_resumed) {
    // The cut may have left clusters marked that no file holds.
    if (RestartOpenBootDisk() != 0) return ZNTFS_FAIL(52);
    m_restart = true;
    ZNTFS_RETURN_IF_ERROR(Open(job));
    ZNTFS_RETURN_IF_ERROR(RebuildBitmap());
    m_v.reset();
  }
  ZNTFS_RETURN_IF_ERROR(NtfsCheckVolume(job->disk, job->firstSector, job->sectorCount));
  ZNTFS_RETURN_IF_ERROR(Open(job));
  ZNTFS_RETURN_IF_ERROR(Pass(true));
  DebugLogPrintf("NTFS defragmentation: %llu fragmented streams, %llu with room to move\n",
                 static_cast<unsigned long long>(m_fragmented), static_cast<unsigned long long>(m_movable));
  if (m_analyse || m_movable == 0) return EndRestart();
  const bool restartable = m_resumed || (!(job->modes & fscore::kModeFast) && RestartCheckJob(*job) == 0);
  if (restartable && !m_resumed) {
    ClusterChangeState s{};
    std::memcpy(s.magic, kStateMagic, 4);
    s.oldSectorsPerCluster = s.newSectorsPerCluster = static_cast<std::uint8_t>(m_spc);
    s.kind = kDefragFiles;
    StoreState(s);
    StoreRestartArea(NtfsRestartArea{});
    job->sectorsPerCluster = kDefragFilesJob;
    ZNTFS_RETURN_IF_ERROR(m_v->saver.EnableRestart(job));
    ZNTFS_RETURN_IF_ERROR(m_v->saver.Flush());
    m_restart = true;
  }
  SetCancelUnsafe();
  ZNTFS_RETURN_IF_ERROR(Pass(false));
  if (SyncDrive(&m_v->targetDrive) != 0) return ZNTFS_FAIL(5);
  return EndRestart();
}

}  // namespace

EngineError ntfsrewrite::RunFileDefrag(FsJobParams* job, bool analyseOnly) {
  CFileDefrag defrag(analyseOnly);
  return defrag.Run(job);
}

EngineError NtfsDefragmentFiles(FsJobParams* job, bool analyseOnly) {
  if (!job) return CoreCodeToError(fscore::kCodeInternal);
  if (job->resumeStep != 0) return ZNTFS_FAIL(80);
  // $MFT first, as its own job (it moves $MFTMirr and $Bitmap too).
  // Without room for a new $MFT the files are still worth moving.
  if (!analyseOnly) {
    FsJobParams mft = *job;
    const EngineError e = NtfsDefragmentMft(&mft);
    if (e != zerr::kSuccess && e != NtfsErrorCode(48)) return ZNTFS_PASS(e);
  }
  CFileDefrag defrag(analyseOnly);
  return defrag.Run(job);
}
