// The cluster-size change of an NTFS volume in place (ClusterChange.h):
// every record of $MFT is converted into a new $MFT in free space, run
// lists rescaled to the new clusters, data that cannot keep its place
// copied into clusters free in both geometries, index blocks and attribute
// lists given their VCNs in the new units, and the boot sector rewritten
// last; the $MFT move is the same job at the same cluster size.
#include "vavezu/ntfs/ClusterChange.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/Bitmap.h"
#include "common/Packed.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/RestartRecords.h"
#include "vavezu/ntfs/ClusterSaver.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/RecordRewrite.h"
#include "vavezu/ntfs/FreeRuns.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/ntfsclst"

namespace {

using namespace ntfsrewrite;

bool ValidSectorsPerCluster(std::uint32_t n) { return n >= 1 && n <= 128 && (n & (n - 1)) == 0; }

// The boot-sector byte for a structure of `size` bytes in clusters of
// `cluster` bytes: whole clusters, or the negative base-2 logarithm of the
// size when it is smaller than a cluster.
std::uint8_t SizeCode(std::uint32_t size, std::uint32_t cluster) {
  if (size >= cluster) return static_cast<std::uint8_t>(size / cluster);
  int log = 0;
  while ((1u << log) < size) ++log;
  return static_cast<std::uint8_t>(-log);
}

// The unit index-block VCNs count in: clusters, or 512 bytes when a block
// is smaller than a cluster.
std::uint32_t IndexVcnUnit(std::uint32_t blockSize, std::uint32_t cluster) {
  return blockSize >= cluster ? cluster : 512;
}

class CClusterChanger {
 public:
  // moveMft: the same cluster size, with $MFT made one run (or as few as
  // the free space allows, when the host agrees).
  explicit CClusterChanger(bool moveMft, std::uint8_t filesAfter = 0) : m_filesAfter(filesAfter), m_moveMft(moveMft) {}
  // startsOver: taken up after a power loss that came before the record
  // named the job's first step; the old volume is whole and the job runs
  // as a new one (its question asked again) under the restart support it
  // has, which every way out of it ends.
  EngineError Run(FsJobParams* job, bool startsOver = false);
  // The $MFT move handed its restart support on to the defragmentation
  // that follows it: the restart record names that job now.
  bool HandedOver() const { return m_handedOver; }

 private:
  // ---- geometry and the new-units maps ----
  EngineError Open(FsJobParams* job);
  bool OldUsed(std::uint64_t lcn) const { return BitmapTest64(CUInt64::FromValue(lcn), m_v->volumeBitmap); }
  bool Test(const std::vector<std::uint8_t>& m, std::uint64_t c) const { return (m[c >> 3] >> (c & 7)) & 1; }
  void Set(std::vector<std::uint8_t>& m, std::uint64_t c) { m[c >> 3] = static_cast<std::uint8_t>(m[c >> 3] | 1u << (c & 7)); }
  void MarkUsed(std::uint64_t lcn, std::uint64_t count) {
    for (std::uint64_t c = lcn; c < lcn + count; ++c) Set(m_used, c);
  }
  // Takes `count` new clusters free in both geometries and appends them:
  // in whatever runs the cursor finds, in one run where there is one (else
  // as the cursor finds), or in one run only.
  enum class Fit { kAny, kPreferOne, kOne };
  EngineError Allocate(std::uint64_t count, Fit fit, Runs& out);
  // The count in the fewest runs the free space holds.
  EngineError AllocateFewest(std::uint64_t count, Runs& out);
  std::uint64_t NewCount(std::uint64_t oldCount) const {
    return m_grow ? (oldCount + m_ratio - 1) / m_ratio : oldCount * m_ratio;
  }

  // ---- cluster transfers ----
  EngineError WriteNew(std::uint64_t lcn, std::uint64_t count, const std::uint8_t* data);
  EngineError WriteNewRuns(const Runs& runs, const std::uint8_t* data, std::uint64_t bytes);
  // Old VCNs [vcn, vcn + count) of an extent into the buffer; holes and
  // what lies past the extent read as zeros.
  EngineError ReadOld(const Extent& e, std::uint64_t vcn, std::uint64_t count, std::uint8_t* out);

  // ---- records ----
  EngineError ConvertMft();
  EngineError ConvertRecord(std::uint64_t number, std::uint8_t* rec);
  EngineError ConvertNonResident(std::uint64_t number, std::uint8_t* rec, std::uint32_t& at);
  EngineError ConvertIndexRoot(std::uint8_t* attribute);
  // A compressed stream ends expanded into new clusters, no longer
  // compressed (compression has no units above 4 KiB clusters, and other
  // units below): its header loses the compressed-size field.
  EngineError ConvertCompressed(std::uint8_t* rec, std::uint32_t& at);
  // The compressed bit of the record's standard information and names.
  void ClearCompressedFlags(std::uint8_t* rec);
  EngineError ConvertAttributeList(std::uint8_t* list, std::uint32_t bytes);
  EngineError ConvertIndexBlocks(std::uint8_t* data, std::uint64_t bytes);
  EngineError Decode(const std::uint8_t* attribute, Extent& e) { return DecodeExtent(m_v.get(), attribute, e); }
  // Runs for the data of an attribute that cannot change: rescaled, kept in
  // place where a new cluster holds only this data, else copied.
  EngineError PlaceData(const Extent& e, Runs& out);
  // Writes the runs into the attribute, moving the rest of the record.
  EngineError PutRuns(std::uint8_t* rec, std::uint32_t at, const Runs& runs, std::uint64_t lowest) {
    return PutExtentRuns(m_v.get(), rec, at, runs, lowest);
  }
  void BadClusterRuns(Runs& out);

  // Places and converts everything: the new system files, every record,
  // then the new $Bitmap and $MFTMirr.
  EngineError Layout();

  // ---- the end ----
  EngineError WriteBitmapAndMirror();
  EngineError WriteBootSectors();
  // Ends restart support (the job is done, or left nothing to finish).
  EngineError EndRestart(CNtfsVolume* v);
  // The job is done: restart support ends, or an $MFT move that begins a
  // defragmentation hands it on to that (the record names it).
  EngineError Finish(CNtfsVolume* v);

  std::unique_ptr<CNtfsVolume, VolumeDeleter> m_v;
  std::uint64_t m_first = 0;
  std::uint16_t m_writeFlags = 0;
  std::uint32_t m_oldSpc = 0, m_newSpc = 0, m_oldC = 0, m_newC = 0, m_ratio = 1, m_rec = 0, m_block = 0;
  bool m_grow = false;
  std::uint64_t m_oldClusters = 0, m_newClusters = 0;
  std::vector<std::uint8_t> m_taken;  // not to be allocated: used in the old volume, or taken here
  std::vector<std::uint8_t> m_used;   // the new $Bitmap
  std::uint64_t m_cursor = 0;
  Runs m_mftRuns, m_mirrRuns, m_bitmapRuns;
  std::uint64_t m_oldRecords = 0, m_newRecords = 0, m_mirrRecords = 0, m_bitmapBytes = 0;
  std::vector<std::uint8_t> m_mirror;  // the first records of the new $MFT
  std::vector<std::uint8_t> m_io;     // data copies
  std::vector<std::uint8_t> m_chunk;  // a piece of $MFT
  bool m_resumed = false;
  std::uint8_t m_filesAfter = 0;  // kFilesFollow and the defragmentation's state byte
  bool m_handedOver = false;
  // The first pass lays everything out without writing, so that a volume
  // the change cannot take is refused before its disk is touched.
  bool m_measure = false;
  bool m_moveMft = false;
  bool m_expanded = false;  // the record being converted had a compressed stream
  // The $MFT defragmentation ends here: nothing to do, or the host declined.
  bool m_quiet = false;
};

// ---- opening ----

EngineError CClusterChanger::Open(FsJobParams* job) {
  m_v.reset(NewVolume());
  if (!m_v) return ZNTFS_FAIL(2);
  m_first = job->firstSector;
  m_writeFlags = (job->options & 0x40) ? bio::kAbsVerify : 0;
  ZNTFS_RETURN_IF_ERROR(m_v->Mount(job->disk, static_cast<int>(ntfs::kTargetNone), m_first, m_first,
                                   job->sectorCount, m_writeFlags, ntfs::kModeClusterChange, 1));
  CNtfsVolume& v = *m_v;
  // Everything up to the switch lies in free space, in no order that
  // matters: it is synced once, before the boot sector is written.
  v.targetDrive.ioFlags = v.targetDrive.ioFlags | bio::kIoNoFlush;
  m_oldSpc = v.sectorsPerCluster;
  if (m_moveMft) m_newSpc = m_oldSpc;
  m_oldC = v.clusterSize;
  m_rec = v.mftRecordSize;
  m_block = v.indexBlockSize;
  m_grow = m_newSpc > m_oldSpc;
  m_ratio = m_grow ? m_newSpc / m_oldSpc : m_oldSpc / m_newSpc;
  m_newC = m_newSpc * 512;
  m_oldClusters = v.totalClusters.Value();
  m_newClusters = v.bootSectorCount / m_newSpc;
  if (m_newClusters < 16 || m_newClusters > 0xFFFFFFFFull) return ZNTFS_FAIL(16);
  if (m_rec < 512 || m_block < 512 || v.mftRecordCount < 16u) return ZNTFS_FAIL(9);
  m_oldRecords = v.mftRecordCount.Value();
  // The mirror holds four records, or a whole cluster of them; $MFT has at
  // least as many.
  m_mirrRecords = m_newC <= 4 * m_rec ? 4 : m_newC / m_rec;
  m_newRecords = std::max(m_oldRecords, m_mirrRecords);
  m_bitmapBytes = ((m_newClusters + 7) / 8 + 7) / 8 * 8;
  try {
    m_taken.assign(static_cast<std::size_t>((m_newClusters + 7) / 8 + 8), 0);
    m_used.assign(static_cast<std::size_t>(m_bitmapBytes), 0);
    m_io.resize(ntfs::kIoBufferBytes + 65536);
    m_chunk.resize(ntfs::kIoBufferBytes);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  // A new cluster may be allocated only when every old cluster under it
  // is free: the old volume keeps all it uses until the switch.
  for (std::uint64_t n = 0; n < m_newClusters; ++n) {
    const std::uint64_t from = n * m_newSpc / m_oldSpc;
    const std::uint64_t to = std::min(m_oldClusters, ((n + 1) * m_newSpc + m_oldSpc - 1) / m_oldSpc);
    bool busy = to <= from;
    for (std::uint64_t c = from; c < to && !busy; ++c) busy = OldUsed(c);
    if (busy) Set(m_taken, n);
  }
  // The bad clusters stay out of use in the new volume.
  Runs bad;
  BadClusterRuns(bad);
  for (const Span& b : bad)
    if (!b.sparse) MarkUsed(b.lcn, b.length);
  return zerr::kSuccess;
}

void CClusterChanger::BadClusterRuns(Runs& out) {
  std::vector<std::uint64_t> clusters;
  for (const RunNode* r = m_v->badClusterRuns.GetFirstRun(); r; r = r->next) {
    if (r->sparse) continue;
    for (std::uint64_t c = r->lcn; c < r->lcn + r->length && c < m_oldClusters; ++c) {
      const std::uint64_t first = m_grow ? c / m_ratio : c * m_ratio;
      for (std::uint64_t n = first; n < first + (m_grow ? 1 : m_ratio); ++n)
        if (n < m_newClusters && (clusters.empty() || clusters.back() < n)) clusters.push_back(n);
    }
  }
  BadStreamRuns(clusters, m_newClusters, out);
}

EngineError CClusterChanger::AllocateFewest(std::uint64_t count, Runs& out) {
  // The longest free runs first, until the count is reached.
  struct Free {
    std::uint64_t at, length;
  };
  std::vector<Free> runs;
  for (std::uint64_t at = 0; at < m_newClusters;) {
    const CUInt64 off = BitmapFindClear64(m_taken.data(), CUInt64::FromValue(at), CUInt64::FromValue(m_newClusters - at));
    if (off.IsAllOnes()) break;
    at += off.Value();
    const std::uint64_t n =
        BitmapClearRunLength64(m_taken.data(), CUInt64::FromValue(at), CUInt64::FromValue(m_newClusters - at)).Value();
    runs.push_back({at, n});
    at += std::max<std::uint64_t>(n, 1);
  }
  std::stable_sort(runs.begin(), runs.end(), [](const Free& a, const Free& b) { return a.length > b.length; });
  std::vector<Free> chosen;
  std::uint64_t left = count;
  for (const Free& f : runs) {
    if (!left) break;
    chosen.push_back({f.at, std::min(f.length, left)});
    left -= chosen.back().length;
  }
  if (left) return ZNTFS_FAIL(48);
  // In volume order, as a file's runs are best read.
  std::sort(chosen.begin(), chosen.end(), [](const Free& a, const Free& b) { return a.at < b.at; });
  for (const Free& f : chosen) {
    for (std::uint64_t c = f.at; c < f.at + f.length; ++c) Set(m_taken, c);
    MarkUsed(f.at, f.length);
    out.push_back({f.at, f.length, false});
  }
  return zerr::kSuccess;
}

EngineError CClusterChanger::Allocate(std::uint64_t count, Fit fit, Runs& out) {
  if (count == 0) return zerr::kSuccess;
  auto take = [&](std::uint64_t at, std::uint64_t n) {
    for (std::uint64_t c = at; c < at + n; ++c) Set(m_taken, c);
    MarkUsed(at, n);
    if (!out.empty() && !out.back().sparse && out.back().lcn + out.back().length == at)
      out.back().length += n;
    else
      out.push_back({at, n, false});
    m_cursor = at + n;
  };
  // One run long enough, searched from the cursor and then from the start;
  // then, unless one run is needed, whatever runs there are.
  if (ntfsfree::PickFreeRuns(m_taken, m_newClusters, m_cursor, count, fit != Fit::kAny, fit == Fit::kOne, take))
    return zerr::kSuccess;
  // Not enough room beside the old volume's data.
  return ZNTFS_FAIL(48);
}

// ---- transfers ----

EngineError CClusterChanger::WriteNew(std::uint64_t lcn, std::uint64_t count, const std::uint8_t* data) {
  if (lcn >= m_newClusters || count > m_newClusters - lcn) return ZNTFS_FAIL(5);
  if (m_measure) return zerr::kSuccess;
  return WriteClusters(&m_v->targetDrive, ntfs::kWrite | m_writeFlags, m_first, m_newSpc, lcn, count, data);
}

EngineError CClusterChanger::WriteNewRuns(const Runs& runs, const std::uint8_t* data, std::uint64_t bytes) {
  std::uint64_t done = 0;
  return WriteAlongRuns(runs, 0, (bytes + m_newC - 1) / m_newC, m_newC, data, true, &done,
                        [this](std::uint64_t lcn, std::uint64_t n, const std::uint8_t* d) { return WriteNew(lcn, n, d); });
}

EngineError CClusterChanger::ReadOld(const Extent& e, std::uint64_t vcn, std::uint64_t count, std::uint8_t* out) {
  return ReadExtent(m_v.get(), e, vcn, count, m_oldC, out);
}

// ---- records ----

EngineError CClusterChanger::PlaceData(const Extent& e, Runs& out) {
  if (!m_grow) {
    for (const Span& r : e.runs) out.push_back({r.sparse ? 0 : r.lcn * m_ratio, r.length * m_ratio, r.sparse});
    for (const Span& r : out)
      if (!r.sparse) MarkUsed(r.lcn, r.length);
    return zerr::kSuccess;
  }
  const std::uint64_t first = e.lowest / m_ratio;
  const std::uint64_t count = (e.next - e.lowest + m_ratio - 1) / m_ratio;
  // Each new cluster: a hole (0), kept where it lies (1, LCN noted), or
  // copied (2).
  std::vector<std::uint8_t> kind(static_cast<std::size_t>(count));
  std::vector<std::uint64_t> lcn(static_cast<std::size_t>(count));
  std::uint64_t moved = 0;
  std::size_t run = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t from = (first + i) * m_ratio;
    const std::uint64_t to = std::min(from + m_ratio, e.next);
    while (run + 1 < e.runs.size() && e.starts[run + 1] <= from) ++run;
    const Span& r = e.runs[run];
    const std::uint64_t runEnd = e.starts[run] + r.length;
    bool hole = true;
    for (std::size_t j = run; j < e.runs.size() && e.starts[j] < to; ++j) hole = hole && e.runs[j].sparse;
    if (hole) continue;
    std::uint8_t k = 2;
    if (!r.sparse && to <= runEnd) {
      const std::uint64_t c0 = r.lcn + (from - e.starts[run]);
      if (c0 % m_ratio == 0 && c0 / m_ratio < m_newClusters) {
        bool alone = true;
        for (std::uint64_t c = c0 + (to - from); c < c0 + m_ratio && alone; ++c) alone = c >= m_oldClusters || !OldUsed(c);
        if (alone) {
          k = 1;
          lcn[i] = c0 / m_ratio;
          MarkUsed(lcn[i], 1);
        }
      }
    }
    kind[i] = k;
    moved += k == 2;
  }
  Runs targets;
  ZNTFS_RETURN_IF_ERROR(Allocate(moved, Fit::kAny, targets));
  // The copies, in pieces of whole new clusters that lie together on both
  // sides.
  std::size_t t = 0;
  std::uint64_t tUsed = 0;
  const std::uint64_t piece = ntfs::kIoBufferBytes / m_newC;
  for (std::uint64_t i = 0; i < count;) {
    if (kind[i] != 2) {
      ++i;
      continue;
    }
    const std::uint64_t at = targets[t].lcn + tUsed;
    std::uint64_t n = 0;
    while (i + n < count && kind[i + n] == 2 && n < piece && tUsed + n < targets[t].length) {
      lcn[i + n] = at + n;
      ++n;
    }
    if (!m_measure) ZNTFS_RETURN_IF_ERROR(ReadOld(e, (first + i) * m_ratio, n * m_ratio, m_io.data()));
    ZNTFS_RETURN_IF_ERROR(WriteNew(at, n, m_io.data()));
    tUsed += n;
    if (tUsed == targets[t].length) {
      ++t;
      tUsed = 0;
    }
    i += n;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const bool hole = kind[i] == 0;
    if (!out.empty() && out.back().sparse == hole && (hole || out.back().lcn + out.back().length == lcn[i]))
      ++out.back().length;
    else
      out.push_back({hole ? 0 : lcn[i], 1, hole});
  }
  return zerr::kSuccess;
}

EngineError CClusterChanger::ConvertIndexBlocks(std::uint8_t* data, std::uint64_t bytes) {
  const std::uint32_t oldUnit = IndexVcnUnit(m_block, m_oldC), newUnit = IndexVcnUnit(m_block, m_newC);
  auto vcn = [&](std::uint64_t v) { return v * oldUnit / newUnit; };
  for (std::uint64_t o = 0; o + m_block <= bytes; o += m_block) {
    std::uint8_t* b = data + o;
    if (ntfs::U32(b, 0) != 0x58444E49u || !RemoveStructureFixups(b, m_block)) continue;  // "INDX"
    ntfs::Put64(b, 0x10, o / newUnit);
    const std::uint32_t start = 0x18 + ntfs::U32(b, 0x18), end = std::min(0x18 + ntfs::U32(b, 0x1C), m_block);
    for (std::uint32_t p = start; p + 16 <= end;) {
      const std::uint32_t length = ntfs::U16(b, p + 8), flags = ntfs::U16(b, p + 12);
      if (length < 16 || p + length > end) return ZNTFS_FAIL(9);
      if (flags & 1) ntfs::Put64(b, p + length - 8, vcn(ntfs::U64(b, p + length - 8)));
      if (flags & 2) break;
      p += length;
    }
    if (!ApplyStructureFixups(b, m_block, false)) return ZNTFS_FAIL(9);
  }
  return zerr::kSuccess;
}

EngineError CClusterChanger::ConvertIndexRoot(std::uint8_t* a) {
  const std::uint32_t length = ntfs::U32(a, 4);
  const std::uint32_t valueLength = ntfs::U32(a, 0x10), valueOffset = ntfs::U16(a, 0x14);
  if (valueOffset + valueLength > length || valueLength < 32) return ZNTFS_FAIL(9);
  std::uint8_t* value = a + valueOffset;
  if (ntfs::U32(value, 8) != m_block) return ZNTFS_FAIL(9);
  value[12] = static_cast<std::uint8_t>(m_block >= m_newC ? m_block / m_newC : m_block / 512);
  const std::uint32_t oldUnit = IndexVcnUnit(m_block, m_oldC), newUnit = IndexVcnUnit(m_block, m_newC);
  std::uint8_t* h = value + 16;
  const std::uint32_t end = std::min(ntfs::U32(h, 4), valueLength - 16);
  for (std::uint32_t p = ntfs::U32(h, 0); p + 16 <= end;) {
    const std::uint32_t entryLength = ntfs::U16(h, p + 8), flags = ntfs::U16(h, p + 12);
    if (entryLength < 16 || p + entryLength > end) return ZNTFS_FAIL(9);
    if (flags & 1) ntfs::Put64(h, p + entryLength - 8, ntfs::U64(h, p + entryLength - 8) * oldUnit / newUnit);
    if (flags & 2) break;
    p += entryLength;
  }
  return zerr::kSuccess;
}

EngineError CClusterChanger::ConvertAttributeList(std::uint8_t* list, std::uint32_t bytes) {
  for (std::uint32_t p = 0; p + 0x1A <= bytes;) {
    const std::uint32_t length = ntfs::U16(list, p + 4);
    if (length < 0x1A || p + length > bytes) return ZNTFS_FAIL(9);
    const std::uint64_t lowest = ntfs::U64(list, p + 8);
    // An extent must begin on a new cluster.
    if (m_grow && lowest % m_ratio) return ZNTFS_FAIL(4);
    ntfs::Put64(list, p + 8, m_grow ? lowest / m_ratio : lowest * m_ratio);
    p += length;
  }
  return zerr::kSuccess;
}

EngineError CClusterChanger::ConvertNonResident(std::uint64_t number, std::uint8_t* rec, std::uint32_t& at) {
  std::uint8_t* a = rec + at;
  const std::uint32_t type = ntfs::U32(a, 0);
  const std::uint16_t flags = ntfs::U16(a, 0x0C);
  const bool unnamed = a[9] == 0;
  // (Moving $MFT alone leaves compressed data as it is.)
  if ((flags & 0x0001) && !m_moveMft) return ConvertCompressed(rec, at);
  Extent e;
  const bool bad = number == ntfs::kBadClusRecord && type == ntfs::kData && !unnamed;
  if (!bad) ZNTFS_RETURN_IF_ERROR(Decode(a, e));
  if (m_grow && e.lowest % m_ratio) return ZNTFS_FAIL(4);
  const std::uint64_t lowest = m_grow ? e.lowest / m_ratio : e.lowest * m_ratio;
  const bool sizes = e.lowest == 0;
  const std::uint64_t oldData = ntfs::U64(a, 0x30), oldInitialized = ntfs::U64(a, 0x38);
  std::uint64_t dataSize = oldData;
  std::uint64_t allocated = ntfs::U64(a, 0x28);
  Runs runs;
  auto rewrite = [&](std::uint8_t* data, std::uint64_t clusters) -> EngineError {
    ZNTFS_RETURN_IF_ERROR(Allocate(clusters, Fit::kPreferOne, runs));
    return WriteNewRuns(runs, data, clusters * m_newC);
  };
  if (number == 0 && type == ntfs::kData && unnamed) {
    runs = m_mftRuns;
    dataSize = m_newRecords * m_rec;
    allocated = 0;
  } else if (number == ntfs::kMftMirrRecord && type == ntfs::kData && unnamed) {
    runs = m_mirrRuns;
    dataSize = m_mirrRecords * m_rec;
    allocated = 0;
  } else if (number == ntfs::kBitmapRecord && type == ntfs::kData && unnamed) {
    runs = m_bitmapRuns;
    dataSize = m_bitmapBytes;
    allocated = 0;
  } else if (bad) {
    BadClusterRuns(runs);
    dataSize = allocated = m_newClusters * m_newC;
  } else if (number == 7 && type == ntfs::kData && unnamed) {
    // $Boot stays at the volume's start.
    if (e.runs.empty() || e.runs[0].sparse || e.runs[0].lcn != 0 || e.runs.size() != 1) return ZNTFS_FAIL(9);
    runs.push_back({0, NewCount(e.next), false});
    MarkUsed(0, runs[0].length);
  } else if ((type == ntfs::kIndexAllocation && IndexVcnUnit(m_block, m_oldC) != IndexVcnUnit(m_block, m_newC)) ||
             (type == ntfs::kAttrList && m_ratio != 1)) {
    // Contents that change with the units go to new clusters whole.
    if (!sizes || e.next * m_oldC != allocated || allocated > 0x10000000ull) return ZNTFS_FAIL(9);
    const std::uint64_t clusters = NewCount(e.next);
    std::vector<std::uint8_t> data;
    try {
      data.assign(static_cast<std::size_t>(std::max(clusters * m_newC, e.next * m_oldC)), 0);
    } catch (const std::bad_alloc&) {
      return ZNTFS_FAIL(2);
    }
    ZNTFS_RETURN_IF_ERROR(ReadOld(e, 0, e.next, data.data()));
    if (type == ntfs::kAttrList)
      ZNTFS_RETURN_IF_ERROR(ConvertAttributeList(data.data(), static_cast<std::uint32_t>(std::min(dataSize, allocated))));
    else
      ZNTFS_RETURN_IF_ERROR(ConvertIndexBlocks(data.data(), std::min(dataSize, allocated)));
    ZNTFS_RETURN_IF_ERROR(rewrite(data.data(), clusters));
  } else {
    ZNTFS_RETURN_IF_ERROR(PlaceData(e, runs));
  }
  std::uint64_t clusters = 0, stored = 0;
  for (const Span& r : runs) {
    clusters += r.length;
    if (!r.sparse) stored += r.length;
  }
  ZNTFS_RETURN_IF_ERROR(PutRuns(rec, at, runs, lowest));
  a = rec + at;
  if (sizes) {
    if (allocated == 0) allocated = clusters * m_newC;
    else allocated = (allocated + m_newC - 1) / m_newC * m_newC;
    ntfs::Put64(a, 0x28, allocated);
    ntfs::Put64(a, 0x30, dataSize);
    ntfs::Put64(a, 0x38, oldInitialized >= oldData ? dataSize : std::min(oldInitialized, dataSize));
    // The compressed size of a sparse stream: the clusters it stores.
    if (ntfs::U16(a, 0x20) >= 0x48 && (flags & 0x8000)) {
      if (lowest + clusters != allocated / m_newC) return ZNTFS_FAIL(4);
      ntfs::Put64(a, 0x40, stored * m_newC);
    }
  }
  // Compression units exist only up to 4 KiB clusters.
  if (m_newC > 4096) a[0x22] = 0;
  at += ntfs::U32(a, 4);
  return zerr::kSuccess;
}

EngineError CClusterChanger::ConvertCompressed(std::uint8_t* rec, std::uint32_t& at) {
  constexpr std::uint64_t kMostExpanded = 256ull << 20;
  std::uint8_t* a = rec + at;
  Extent e;
  ZNTFS_RETURN_IF_ERROR(Decode(a, e));
  const std::uint64_t dataSize = ntfs::U64(a, 0x30), initialized = ntfs::U64(a, 0x38);
  // One whole extent of the usual units, that memory can hold expanded.
  if (e.lowest != 0 || e.next * m_oldC != ntfs::U64(a, 0x28) || a[0x22] != 4 || ntfs::U16(a, 0x20) < 0x48 ||
      dataSize > kMostExpanded || initialized > dataSize)
    return ZNTFS_FAIL(103);
  const std::uint64_t clusters = (dataSize + m_newC - 1) / m_newC;
  Runs runs;
  ZNTFS_RETURN_IF_ERROR(Allocate(clusters, Fit::kPreferOne, runs));
  if (!m_measure && clusters) {
    std::vector<std::uint8_t> data;
    try {
      data.assign(static_cast<std::size_t>(clusters * m_newC), 0);
    } catch (const std::bad_alloc&) {
      return ZNTFS_FAIL(2);
    }
    CRunList list(m_v.get(), false);
    for (const Span& r : e.runs)
      ZNTFS_RETURN_IF_ERROR(list.AddRun(CUInt64::FromValue(r.lcn), CUInt64::FromValue(r.length), r.sparse));
    ZNTFS_RETURN_IF_ERROR(list.DecompressInto(CUInt64::FromValue(initialized), data.data()));
    ZNTFS_RETURN_IF_ERROR(WriteNewRuns(runs, data.data(), data.size()));
  }
  const std::uint32_t used = ntfs::U32(rec, 0x18), length = ntfs::U32(a, 4);
  std::memmove(a + 0x40, a + 0x48, used - at - 0x48);
  ntfs::Put32(rec, 0x18, used - 8);
  ntfs::Put32(a, 4, length - 8);
  if (ntfs::U16(a, 0x0A) >= 0x48) ntfs::Put16(a, 0x0A, static_cast<std::uint16_t>(ntfs::U16(a, 0x0A) - 8));
  ntfs::Put16(a, 0x20, static_cast<std::uint16_t>(ntfs::U16(a, 0x20) - 8));
  ntfs::Put16(a, 0x0C, static_cast<std::uint16_t>(ntfs::U16(a, 0x0C) & ~0x8001u));
  a[0x22] = 0;
  ZNTFS_RETURN_IF_ERROR(PutRuns(rec, at, runs, 0));
  a = rec + at;
  ntfs::Put64(a, 0x28, clusters * m_newC);
  ntfs::Put64(a, 0x30, dataSize);
  ntfs::Put64(a, 0x38, initialized);
  m_expanded = true;
  at += ntfs::U32(a, 4);
  return zerr::kSuccess;
}

void CClusterChanger::ClearCompressedFlags(std::uint8_t* rec) {
  for (std::uint32_t at = ntfs::U16(rec, 0x14); at + 24 <= ntfs::U32(rec, 0x18);) {
    std::uint8_t* a = rec + at;
    const std::uint32_t type = ntfs::U32(a, 0), length = ntfs::U32(a, 4);
    if (type == ntfs::kEnd || length < 16) break;
    const std::uint32_t valueLength = ntfs::U32(a, 0x10), valueOffset = ntfs::U16(a, 0x14);
    const std::uint32_t field = type == 0x10 ? 0x20 : type == 0x30 ? 0x38 : 0;
    if (!a[8] && field && valueOffset + valueLength <= length && field + 4 <= valueLength)
      ntfs::Put32(a + valueOffset, field, ntfs::U32(a + valueOffset, field) & ~0x800u);
    at += length;
  }
}

EngineError CClusterChanger::ConvertRecord(std::uint64_t number, std::uint8_t* rec) {
  std::uint32_t at = ntfs::U16(rec, 0x14);
  const std::uint32_t size = ntfs::U32(rec, 0x1C);
  if (size != m_rec || ntfs::U32(rec, 0x18) > size) return ZNTFS_FAIL(9);
  m_expanded = false;
  while (at + 16 <= ntfs::U32(rec, 0x18)) {
    std::uint8_t* a = rec + at;
    const std::uint32_t type = ntfs::U32(a, 0);
    if (type == ntfs::kEnd) break;
    const std::uint32_t length = ntfs::U32(a, 4);
    if (length < 16 || at + length > ntfs::U32(rec, 0x18)) return ZNTFS_FAIL(9);
    if (a[8]) {
      ZNTFS_RETURN_IF_ERROR(ConvertNonResident(number, rec, at));
      continue;
    }
    if (type == ntfs::kIndexRoot) ZNTFS_RETURN_IF_ERROR(ConvertIndexRoot(a));
    if (type == ntfs::kAttrList) {
      const std::uint32_t valueLength = ntfs::U32(a, 0x10), valueOffset = ntfs::U16(a, 0x14);
      if (valueOffset + valueLength > length) return ZNTFS_FAIL(9);
      // $MFT's own record is read before any list could be.
      if (number == 0) return ZNTFS_FAIL(9);
      ZNTFS_RETURN_IF_ERROR(ConvertAttributeList(a + valueOffset, valueLength));
    }
    at += length;
  }
  if (m_expanded) ClearCompressedFlags(rec);
  return zerr::kSuccess;
}

EngineError CClusterChanger::ConvertMft() {
  CNtfsVolume& v = *m_v;
  const std::uint64_t chunk = ntfs::kIoBufferBytes;
  const std::uint64_t total = m_newRecords * m_rec;
  const std::uint64_t oldBytes = m_oldRecords * m_rec;
  const std::uint64_t oldAllocated = v.mftRuns.GetClusterCount().Value() * m_oldC;
  CNtfsProgress meter(m_measure ? 798 : 800, CUInt64::FromValue(m_newRecords), nullptr);
  try {
    m_mirror.assign(static_cast<std::size_t>(m_mirrRecords * m_rec), 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  std::uint64_t written = 0;  // new clusters of $MFT written
  for (std::uint64_t o = 0; o < total; o += chunk) {
    const std::uint64_t bytes = std::min(chunk, total - o);
    std::uint8_t* buf = m_chunk.data();
    std::memset(buf, 0, static_cast<std::size_t>(chunk));
    if (o < oldAllocated) {
      const std::uint64_t have = std::min(bytes, oldAllocated - o);
      ZNTFS_RETURN_IF_ERROR(v.mftRuns.Io(CUInt64::FromValue(o / m_oldC), CUInt64::FromValue((have + m_oldC - 1) / m_oldC),
                                         buf, ntfs::kRead, 0));
      if (have < chunk) std::memset(buf + have, 0, static_cast<std::size_t>(chunk - have));
    }
    for (std::uint64_t p = 0; p < bytes; p += m_rec) {
      const std::uint64_t number = (o + p) / m_rec;
      std::uint8_t* rec = buf + p;
      if (o + p >= oldBytes) {
        // A record the new $MFT adds: empty and not in use.
        std::memcpy(rec, v.MakeEmptyRecordImage(), m_rec);
        if (!ApplyStructureFixups(rec, m_rec, false)) return ZNTFS_FAIL(9);
      } else if (ntfs::U32(rec, 0) == ntfs::kSignatureFile && (ntfs::U16(rec, 0x16) & ntfs::kRecordInUse)) {
        if (!RemoveStructureFixups(rec, m_rec)) return ZNTFS_FAIL(9);
        ZNTFS_RETURN_IF_ERROR(ConvertRecord(number, rec));
        if (!ApplyStructureFixups(rec, m_rec, true)) return ZNTFS_FAIL(9);
      }
      if (number < m_mirrRecords) std::memcpy(m_mirror.data() + number * m_rec, rec, m_rec);
      meter.Advance(CUInt64(1u));
    }
    // Written along the new runs, whole new clusters at a time.
    const std::uint64_t clusters = (bytes + m_newC - 1) / m_newC;
    std::uint64_t done = 0;
    ZNTFS_RETURN_IF_ERROR(WriteAlongRuns(
        m_mftRuns, written, clusters, m_newC, buf, false, &done,
        [this](std::uint64_t lcn, std::uint64_t n, const std::uint8_t* d) { return WriteNew(lcn, n, d); }));
    if (done != clusters) return ZNTFS_FAIL(5);
    written += clusters;
  }
  return zerr::kSuccess;
}

// ---- the end ----

EngineError CClusterChanger::WriteBitmapAndMirror() {
  ZNTFS_RETURN_IF_ERROR(WriteNewRuns(m_mirrRuns, m_mirror.data(), m_mirror.size()));
  // The bits past the last cluster are set, as the formatter leaves them.
  for (std::uint64_t c = m_newClusters; c < m_bitmapBytes * 8; ++c) Set(m_used, c);
  std::vector<std::uint8_t> data(static_cast<std::size_t>((m_bitmapBytes + m_newC - 1) / m_newC * m_newC), 0);
  std::memcpy(data.data(), m_used.data(), static_cast<std::size_t>(m_bitmapBytes));
  return WriteNewRuns(m_bitmapRuns, data.data(), data.size());
}

EngineError CClusterChanger::WriteBootSectors() {
  std::uint8_t boot[512];
  EngineError e = AbsRW(ntfs::kRead, &m_v->sourceDrive, m_first, 1, boot);
  if (e != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(e));
  boot[0x0D] = static_cast<std::uint8_t>(m_newSpc);
  ntfs::Put64(boot, 0x30, m_mftRuns.front().lcn);
  ntfs::Put64(boot, 0x38, m_mirrRuns.front().lcn);
  boot[0x40] = SizeCode(m_rec, m_newC);
  ntfs::Put32(boot, 0x44, SizeCode(m_block, m_newC));
  // The switch: from this write on the new volume is the one in force, so
  // all it points at reaches the disk first.
  if (SyncDrive(&m_v->targetDrive) != 0) return ZNTFS_FAIL(5);
  SetCancelUnsafe();
  e = AbsRW(ntfs::kWrite | m_writeFlags, &m_v->targetDrive, m_first, 1, boot);
  if (e == zerr::kSuccess && SyncDrive(&m_v->targetDrive) != 0) e = fscore::kCodeIoError;
  if (e != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(e));
  e = AbsRW(ntfs::kWrite | m_writeFlags, &m_v->targetDrive, m_first + m_v->bootSectorCount, 1, boot);
  if (e == zerr::kSuccess && SyncDrive(&m_v->targetDrive) != 0) e = fscore::kCodeIoError;
  if (e != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(e));
  return zerr::kSuccess;
}

EngineError CClusterChanger::Run(FsJobParams* job, bool startsOver) {
  const bool resumed = job->resumeStep != 0;
  const bool takenUp = resumed || startsOver;
  m_resumed = resumed;
  if (resumed && RestartOpenBootDisk() != 0) return ZNTFS_FAIL(52);
  const ClusterChangeState state = LoadState();
  m_newSpc = resumed ? state.newSectorsPerCluster : job->sectorsPerCluster;
  if (resumed) m_filesAfter = m_moveMft && (state.reserved & kFilesFollow) ? state.reserved : 0;
  if (!m_moveMft && !ValidSectorsPerCluster(m_newSpc)) return ZNTFS_FAIL(80);
  if (resumed) {
    // After the switch only the backup boot sector may be missing.
    std::unique_ptr<CNtfsVolume, VolumeDeleter> probe(NewVolume());
    if (!probe) return ZNTFS_FAIL(2);
    ZNTFS_RETURN_IF_ERROR(probe->OpenBootSector(job->disk, job->firstSector, 0, job->sectorCount));
    const bool switched =
        m_moveMft ? probe->mftLcn != CUInt64::FromValue(state.oldMftLcn) : probe->sectorsPerCluster == m_newSpc;
    if (switched) {
      std::uint8_t boot[512];
      EngineError e = AbsRW(ntfs::kRead, &probe->sourceDrive, job->firstSector, 1, boot);
      if (e == zerr::kSuccess)
        e = AbsRW(ntfs::kWrite, &probe->targetDrive, job->firstSector + probe->bootSectorCount, 1, boot);
      if (e != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(e));
      return Finish(nullptr);
    }
    // Before it the old volume is whole: the job runs again from the start.
  }
  // A volume whose bitmaps do not describe its files is not changed.
  ZNTFS_RETURN_IF_ERROR(NtfsCheckVolume(job->disk, job->firstSector, job->sectorCount));
  ZNTFS_RETURN_IF_ERROR(Open(job));
  CNtfsVolume& v = *m_v;
  // The volume keeps its size: a job that would shrink it is not this one.
  if (job->sectorCount < v.bootSectorCount + 1) return zerr::kInvalidOpcode;
  // Nothing to do: the same size, or $MFT in one run already (the host is
  // told: one fragment now, none planned).
  bool done = !m_moveMft && v.sectorsPerCluster == m_newSpc;
  if (m_moveMft && v.mftRuns.CountFragments() <= 1) {
    (void)FsAsk(49, 256);
    done = true;
  }
  if (done) return takenUp ? Finish(nullptr) : zerr::kSuccess;
  if (m_grow && m_oldRecords > 0xFFFFFFFFull) return ZNTFS_FAIL(103);
  const bool restartable = resumed || (!(job->modes & fscore::kModeFast) && RestartCheckJob(*job) == 0);
  // The measuring pass, from the state the writing pass starts from.
  const std::vector<std::uint8_t> taken = m_taken, used = m_used;
  m_measure = true;
  const EngineError measured = Layout();
  if (m_quiet) return takenUp ? EndRestart(nullptr) : zerr::kSuccess;
  ZNTFS_RETURN_IF_ERROR(measured);
  m_measure = false;
  m_taken = taken;
  m_used = used;
  m_mftRuns.clear();
  m_mirrRuns.clear();
  m_bitmapRuns.clear();
  m_cursor = 0;
  if (restartable && !resumed) {
    ClusterChangeState s{};
    std::memcpy(s.magic, kStateMagic, 4);
    s.oldSectorsPerCluster = static_cast<std::uint8_t>(m_oldSpc);
    s.newSectorsPerCluster = static_cast<std::uint8_t>(m_newSpc);
    s.kind = m_moveMft ? kMoveMft : kChangeClusters;
    s.reserved = m_filesAfter;
    s.oldMftLcn = v.mftLcn.Value();
    StoreState(s);
    StoreRestartArea(NtfsRestartArea{});
    ZNTFS_RETURN_IF_ERROR(v.saver.EnableRestart(job));
    ZNTFS_RETURN_IF_ERROR(v.saver.Flush());
  }
  const EngineError e = Layout();
  if (e != zerr::kSuccess) {
    // Nothing of the old volume was written: there is nothing to finish.
    if (restartable) (void)EndRestart(&v);
    return ZNTFS_PASS(e);
  }
  ZNTFS_RETURN_IF_ERROR(WriteBootSectors());
  return restartable ? Finish(&v) : zerr::kSuccess;
}

EngineError CClusterChanger::Layout() {
  // The system files that are written anew, placed before any data moves:
  // $MFT and $Bitmap from the start, $MFTMirr from the middle.
  const std::uint64_t mftClusters = (m_newRecords * m_rec + m_newC - 1) / m_newC;
  if (!m_moveMft) {
    ZNTFS_RETURN_IF_ERROR(Allocate(mftClusters, Fit::kPreferOne, m_mftRuns));
  } else if (Allocate(mftClusters, Fit::kOne, m_mftRuns) != zerr::kSuccess) {
    // No free run is long enough: as few fragments as the free space
    // gives, at most ten, and only when the host agrees (once, while
    // measuring; a job taken up after a reboot was agreed to).
    m_mftRuns.clear();
    ZNTFS_RETURN_IF_ERROR(AllocateFewest(mftClusters, m_mftRuns));
    const std::uint64_t now = m_v->mftRuns.CountFragments(), planned = m_mftRuns.size();
    if (planned < 2 || planned > 10 || planned >= now) return ZNTFS_FAIL(48);
    if (m_measure && !m_resumed && FsAsk(49, static_cast<int>(now * 256 + planned)) != 1) {
      m_quiet = true;
      return NtfsQuietStop;
    }
  }
  ZNTFS_RETURN_IF_ERROR(Allocate((m_bitmapBytes + m_newC - 1) / m_newC, Fit::kPreferOne, m_bitmapRuns));
  m_cursor = m_newClusters / 2;
  ZNTFS_RETURN_IF_ERROR(Allocate((m_mirrRecords * m_rec + m_newC - 1) / m_newC, Fit::kPreferOne, m_mirrRuns));
  m_cursor = 0;
  ZNTFS_RETURN_IF_ERROR(ConvertMft());
  return ZNTFS_PASS(WriteBitmapAndMirror());
}

EngineError CClusterChanger::Finish(CNtfsVolume* v) {
  if (!(m_filesAfter & kFilesFollow)) return EndRestart(v);
  // What the move wrote is on the disk (the boot sectors' writes are
  // synced): from the record's next write the defragmentation is the job
  // a power loss leaves to take up. Restart support stays installed, so
  // no write leaves the disk without a job to take up between the two.
  ClusterChangeState s{};
  std::memcpy(s.magic, kStateMagic, 4);
  s.oldSectorsPerCluster = s.newSectorsPerCluster = static_cast<std::uint8_t>(m_newSpc);
  s.kind = kDefragFiles;
  s.reserved = static_cast<std::uint8_t>(m_filesAfter & ~kFilesFollow);
  StoreState(s);
  if (const int code = RestartWriteRecord()) return ZNTFS_PASS(CoreCodeToError(static_cast<std::uint32_t>(code)));
  m_handedOver = true;
  return zerr::kSuccess;
}

EngineError CClusterChanger::EndRestart(CNtfsVolume* v) {
  StoreState(ClusterChangeState{});
  // A resumed job's restart support is the core's, opened at the start.
  const bool failed = m_resumed || !v ? RestartRemove() : v->saver.Close();
  return failed ? ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)) : zerr::kSuccess;
}

}  // namespace

bool NtfsIsClusterChange(const FsJobParams& job) {
  if (job.resumeStep != 0) return StatePending();
  if (job.sectorsPerCluster == kMoveMftJob || job.sectorsPerCluster == kDefragFilesJob ||
      job.sectorsPerCluster == kDriverDefragJob)
    return true;
  if (job.sectorsPerCluster == 0) return false;
  std::unique_ptr<CNtfsVolume, VolumeDeleter> v(NewVolume());
  if (!v || v->OpenBootSector(job.disk, job.firstSector, 0, job.sectorCount) != zerr::kSuccess) return false;
  return v->sectorsPerCluster != job.sectorsPerCluster;
}

EngineError NtfsChangeClusterSize(FsJobParams* job) {
  if (!job) return CoreCodeToError(fscore::kCodeInternal);
  // The size stays: a change of both at once is not offered.
  const bool moving = job->targetDisk != fscore::kInPlace &&
                      (job->targetDisk != job->disk || job->targetFirstSector != job->firstSector);
  if (moving) return zerr::kInvalidOpcode;
  const std::uint8_t kind = job->resumeStep != 0                       ? LoadState().kind
                            : job->sectorsPerCluster == kMoveMftJob      ? kMoveMft
                            : job->sectorsPerCluster == kDefragFilesJob  ? kDefragFiles
                            : job->sectorsPerCluster == kDriverDefragJob ? kDriverDefrag
                                                                         : kChangeClusters;
  // Cut before its record named its first step: the volume is as it was,
  // and the job starts over. An $MFT move that begins a defragmentation
  // starts over as that defragmentation, which asks its questions again.
  const bool startsOver = job->resumeStep == 0 && RestartResumingJob();
  if (kind == kDefragFiles || (startsOver && kind == kMoveMft && (LoadState().reserved & kFilesFollow)))
    return ntfsrewrite::RunFileDefrag(job, startsOver);
  if (kind == kDriverDefrag) return ntfsrewrite::ResumeDriverDefrag(job);
  const bool moveMft = kind == kMoveMft;
  CClusterChanger changer(moveMft);
  const EngineError e = changer.Run(job, startsOver);
  if (e != zerr::kSuccess || !changer.HandedOver()) return e;
  return ntfsrewrite::RunFileDefrag(job, false);
}

EngineError NtfsDefragmentMft(FsJobParams* job, std::uint8_t filesAfter, bool* handedOver) {
  if (handedOver) *handedOver = false;
  if (!job) return CoreCodeToError(fscore::kCodeInternal);
  if (job->resumeStep != 0) return ZNTFS_FAIL(80);
  job->sectorsPerCluster = kMoveMftJob;
  CClusterChanger changer(true, filesAfter);
  const EngineError e = changer.Run(job);
  if (handedOver) *handedOver = changer.HandedOver();
  return e;
}

#undef ZNTFS_MODULE
