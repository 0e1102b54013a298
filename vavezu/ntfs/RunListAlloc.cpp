// Run-list operations that allocate, free, mark and move clusters through the
// owning volume; bitmap 2 is the working bitmap that allocation marks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "common/Bitmap.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/Lznt1.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/RunList.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/run"

namespace {
constexpr std::uint32_t kUnitClusters = 16;  // clusters of one compression unit

}  // namespace

EngineError CRunList::ResizeFrom(const CUInt64& count, CRunList& source, bool contiguous, bool keep) {
  if (!m_volume) return ZNTFS_FAIL(51);
  const std::uint64_t n = count.Value();
  std::uint64_t c = GetClusterCount().Value();
  if (c > n) {
    std::uint64_t start = m_firstVcn.Value();
    RunNode* r = m_first;
    while (r && !(n - start < r->length)) {
      start += r->length;
      r = r->next;
    }
    if (r) {
      const std::uint64_t cut = n - start;
      if (!keep && !r->sparse) m_volume->MarkClustersFree(AsCUInt64(r->lcn + cut), AsCUInt64(r->length - cut), 2);
      RunNode* next = r->next;
      r->length = cut;
      if (cut == 0) RemoveRun(r);
      while (next) {
        RunNode* after = next->next;
        if (!keep && !next->sparse) m_volume->MarkClustersFree(AsCUInt64(next->lcn), AsCUInt64(next->length), 2);
        RemoveRun(next);
        next = after;
      }
    }
    m_cache = nullptr;
    m_lastVcn = AsCUInt64(m_firstVcn.Value() + n - 1);
    return zerr::kSuccess;
  }
  if (c < n && &source != this && source.GetClusterCount().Value() > c) {
    std::uint64_t runStart = source.m_firstVcn.Value();
    for (RunNode* s = source.m_first; s; runStart += s->length, s = s->next) {
      const std::uint64_t runEnd = runStart + s->length;
      if (runEnd <= c) continue;
      if (c >= n) {
        if (!s->sparse) m_volume->MarkClustersFree(AsCUInt64(s->lcn), AsCUInt64(s->length), 2);
        continue;
      }
      const std::uint64_t from = std::max(c, runStart);
      const std::uint64_t to = std::min(runEnd, n);
      const std::uint64_t lcn = s->sparse ? 0 : s->lcn + (from - runStart);
      ZNTFS_RETURN_IF_ERROR(AddRun(AsCUInt64(lcn), AsCUInt64(to - from), s->sparse != 0));
      if (!s->sparse) m_volume->MarkClustersUsed(AsCUInt64(lcn), AsCUInt64(to - from), 2);
      c += to - from;
      // The rest of a run that reaches past the new length goes back.
      if (c >= n && to < runEnd && !s->sparse) m_volume->MarkClustersFree(AsCUInt64(lcn + (to - from)), AsCUInt64(runEnd - to), 2);
    }
    if (c >= n) {
      m_lastVcn = AsCUInt64(m_firstVcn.Value() + n - 1);
      return zerr::kSuccess;
    }
  }
  if (c < n && contiguous && m_first && m_first == m_last && !m_first->sparse) {
    RunNode* only = m_first;
    m_volume->MarkClustersFree(AsCUInt64(only->lcn), AsCUInt64(only->length), 2);
    CUInt64 start = AsCUInt64(only->lcn);
    CUInt64 want = count;
    const EngineError e = m_volume->FindFreeRun(start, want, true, false, false);
    if (e == zerr::kSuccess && want.Value() >= n) {
      only->lcn = start.Value();
      only->length = n;
      m_cache = nullptr;
      m_lastVcn = AsCUInt64(m_firstVcn.Value() + n - 1);
      return zerr::kSuccess;
    }
    if (e == zerr::kSuccess) m_volume->MarkClustersFree(start, want, 2);
    m_volume->MarkClustersUsed(AsCUInt64(only->lcn), AsCUInt64(only->length), 2);
  }
  while (c < n) {
    CUInt64 hint = *m_volume->GetClusterLimit();
    for (const RunNode* r = m_last; r; r = r->previous)
      if (!r->sparse) {
        hint = AsCUInt64(r->lcn + r->length);
        break;
      }
    CUInt64 got = AsCUInt64(n - c);
    ZNTFS_RETURN_IF_ERROR(m_volume->FindFreeRun(hint, got, contiguous, false, false));
    if (got == 0u) return ZNTFS_FAIL(42);
    if (contiguous && got.Value() < n - c) {
      // One run was asked for and none is long enough.
      m_volume->MarkClustersFree(hint, got, 2);
      return ZNTFS_FAIL(48);
    }
    ZNTFS_RETURN_IF_ERROR(AddRun(hint, got, false));
    c += got.Value();
  }
  m_lastVcn = AsCUInt64(m_firstVcn.Value() + n - 1);
  return zerr::kSuccess;
}

EngineError CRunList::Allocate(const CUInt64& hint, const CUInt64& count, bool contiguous) {
  if (!m_volume) return ZNTFS_FAIL(51);
  const CUInt64 saved = m_volume->freeRunCursor;
  m_volume->freeRunCursor = hint;
  const EngineError e = ResizeFrom(count, *this, contiguous, false);
  m_volume->freeRunCursor = saved;
  return ZNTFS_PASS(e);
}

EngineError CRunList::AllocateWithFragmentLimit(const CUInt64& count, std::uint32_t maximumFragments) {
  Clear();
  EngineError e = Allocate(CUInt64(0u), count, true);
  if (e == zerr::kSuccess) return e;
  if (e != 0x10033) return ZNTFS_PASS(e);
  Clear();
  ZNTFS_RETURN_IF_ERROR(Allocate(CUInt64(0u), count, false));
  if (CountFragments() <= maximumFragments) return zerr::kSuccess;
  return ZNTFS_FAIL(48);
}

EngineError CRunList::RelocateBeyondEnd(bool& changed, bool noCopy, bool contiguous, bool mft) {
  if (!m_volume) return ZNTFS_FAIL(51);
  const std::uint64_t end = m_volume->GetClusterLimit()->Value();
  std::uint64_t threshold = 0;
  if (mft) {
    const std::uint32_t a = m_volume->GetClusterSize();
    const std::uint32_t b = m_volume->mftRecordSize;
    const std::uint32_t lo = std::min(a, b);
    threshold = lo ? 16ull * std::max(a, b) / lo : 16;
  }
  bool saved = false;
  for (RunNode* r = m_first; r; r = r->next) {
    if (r->sparse) continue;
    const bool badHit = m_volume->mode == ntfs::kModeResizeToDisk &&
                        m_volume->IsInBadClusterList(AsCUInt64(r->lcn), AsCUInt64(r->length));
    if (!(r->lcn + r->length > end || badHit)) continue;
    if (!saved && !noCopy) {
      ZNTFS_RETURN_IF_ERROR(SaveCopy());
      saved = true;
    }
    const bool whole = badHit || r->lcn >= end || (mft && r == m_first && end - r->lcn < threshold) || contiguous;
    RunNode* handled = r;
    if (!whole) {
      RunNode* tail = InsertRun(r, r, true);
      if (!tail) return ZNTFS_FAIL(2);
      tail->lcn = end;
      tail->length = r->lcn + r->length - end;
      r->length = end - r->lcn;
      handled = tail;
    }
    m_volume->MarkClustersFree(AsCUInt64(handled->lcn), AsCUInt64(handled->length), 2);
    changed = true;
    CUInt64 start = AsCUInt64(handled->lcn);
    CUInt64 want = AsCUInt64(handled->length);
    const std::uint64_t total = handled->length;
    ZNTFS_RETURN_IF_ERROR(m_volume->FindFreeRun(start, want, contiguous, mft && handled == m_first, mft));
    if (want.Value() < total && contiguous && !mft) return ZNTFS_FAIL(48);
    handled->lcn = start.Value();
    handled->length = want.Value();
    std::uint64_t placed = want.Value();
    RunNode* last = handled;
    while (placed < total) {
      CUInt64 hint = AsCUInt64(last->lcn + last->length);
      CUInt64 rest = AsCUInt64(total - placed);
      ZNTFS_RETURN_IF_ERROR(m_volume->FindFreeRun(hint, rest, contiguous, false, mft));
      if (rest == 0u) return ZNTFS_FAIL(42);
      RunNode* piece = InsertRun(nullptr, last, true);
      if (!piece) return ZNTFS_FAIL(2);
      piece->lcn = hint.Value();
      piece->length = rest.Value();
      placed += rest.Value();
      last = piece;
    }
    r = last;
  }
  m_cache = nullptr;
  return zerr::kSuccess;
}

void CRunList::ReleaseClusters() { MarkInBitmap(true, nullptr, 2); }

void CRunList::MarkInBitmap(bool freeFlag, std::uint8_t* bitmap, int kind) {
  for (const RunNode* r = m_first; r; r = r->next) {
    if (r->sparse || r->lcn == kRunAllOnes) continue;
    if (bitmap) {
      if (freeFlag) BitmapClearRange64(AsCUInt64(r->lcn), AsCUInt64(r->length), bitmap);
      else BitmapSetRange64(AsCUInt64(r->lcn), AsCUInt64(r->length), bitmap);
    } else if (m_volume) {
      if (freeFlag) m_volume->MarkClustersFree(AsCUInt64(r->lcn), AsCUInt64(r->length), kind);
      else m_volume->MarkClustersUsed(AsCUInt64(r->lcn), AsCUInt64(r->length), kind);
    }
  }
}

EngineError CRunList::MarkClustersFrom(const CUInt64& vcn, bool freeFlag, int kind) {
  if (!m_volume) return ZNTFS_FAIL(51);
  std::uint64_t start = m_firstVcn.Value();
  for (const RunNode* r = m_first; r; start += r->length, r = r->next) {
    if (start + r->length <= vcn.Value() || r->sparse || r->lcn == kRunAllOnes) continue;
    const std::uint64_t skip = vcn.Value() > start ? vcn.Value() - start : 0;
    if (freeFlag) m_volume->MarkClustersFree(AsCUInt64(r->lcn + skip), AsCUInt64(r->length - skip), kind);
    else m_volume->MarkClustersUsed(AsCUInt64(r->lcn + skip), AsCUInt64(r->length - skip), kind);
  }
  return zerr::kSuccess;
}

void CRunList::MarkScaled(std::uint32_t factor, bool down) {
  if (!m_volume || factor == 0) return;
  for (const RunNode* r = m_first; r; r = r->next) {
    if (r->sparse || r->lcn == kRunAllOnes) continue;
    if (down) {
      const std::uint64_t first = r->lcn / factor;
      const std::uint64_t last = (r->lcn + r->length + factor - 1) / factor;
      m_volume->MarkClustersUsed(AsCUInt64(first), AsCUInt64(last - first), 2);
    } else {
      m_volume->MarkClustersUsed(AsCUInt64(r->lcn * factor), AsCUInt64(r->length * factor), 2);
    }
  }
}

EngineError CRunList::ClaimClusters() {
  if (!m_volume) return ZNTFS_FAIL(51);
  for (const RunNode* r = m_first; r; r = r->next) {
    if (r->sparse || r->lcn == kRunAllOnes) continue;
    if (m_volume->HasUsedClusters(AsCUInt64(r->lcn), AsCUInt64(r->length), 1)) return ZNTFS_FAIL(43);
    m_volume->MarkClustersUsed(AsCUInt64(r->lcn), AsCUInt64(r->length), 1);
  }
  return zerr::kSuccess;
}

EngineError CRunList::BuildBadClusterStream() {
  if (!m_volume) return ZNTFS_FAIL(51);
  ZNTFS_RETURN_IF_ERROR(Assign(m_volume->knownBadRuns, false));
  m_absolute = 0;
  SortByLcn();
  const std::uint64_t end = m_volume->GetClusterLimit()->Value();
  m_volume->badClusterRuns.MarkInBitmap(true, nullptr, 2);
  MarkInBitmap(false, nullptr, 2);
  // Holes in front of every bad run make VCN equal LCN for each bad
  // cluster; a hole of length 0 never reaches the disk.
  std::uint64_t previousEnd = 0;
  for (RunNode* r = m_first; r; r = r->next) {
    if (r->sparse || r->lcn == kRunAllOnes) continue;
    if (r->lcn > previousEnd) {
      RunNode* hole = InsertRun(nullptr, r->previous, true);
      if (!hole) return ZNTFS_FAIL(2);
      hole->lcn = kRunAllOnes;
      hole->length = r->lcn - previousEnd;
    }
    previousEnd = r->lcn + r->length;
  }
  if (previousEnd < end && !AppendNode(kRunAllOnes, end - previousEnd, false)) return ZNTFS_FAIL(2);
  m_firstVcn = 0u;
  m_lastVcn = AsCUInt64(end - 1);
  m_cache = nullptr;
  return zerr::kSuccess;
}

void CRunList::MarkBadInFat() {
  if (!m_volume || !m_volume->fatTable) return;
  for (const RunNode* r = m_first; r; r = r->next) {
    if (r->sparse || r->lcn == kRunAllOnes) continue;
    for (std::uint64_t i = 0; i < r->length; ++i) {
      const std::uint32_t cluster = m_volume->LcnToFatCluster(AsCUInt64(r->lcn + i));
      if (cluster > 1) m_volume->SetFatEntry(cluster, 0x0FFFFFF7);
    }
  }
}

EngineError CRunList::ReplaceCluster(const CUInt64& oldLcn, const CUInt64& newLcn, bool& found) {
  found = false;
  const std::uint64_t x = oldLcn.Value();
  const std::uint64_t y = newLcn.Value();
  RunNode* r = m_first;
  for (; r; r = r->next)
    if (!r->sparse && r->lcn != kRunAllOnes && x >= r->lcn && x < r->lcn + r->length) break;
  if (!r) return zerr::kSuccess;
  m_cache = nullptr;
  RunNode* prev = r->previous;
  RunNode* next = r->next;
  if (x == r->lcn) {
    if (prev && !prev->sparse && prev->lcn + prev->length == y) {
      ++prev->length;
      ++r->lcn;
      --r->length;
    } else if (r->length == 1) {
      r->lcn = y;
    } else {
      RunNode* one = InsertRun(nullptr, prev, true);
      if (!one) return ZNTFS_FAIL(2);
      one->lcn = y;
      one->length = 1;
      ++r->lcn;
      --r->length;
    }
  } else if (x == r->lcn + r->length - 1) {
    if (next && !next->sparse && next->lcn == y + 1) {
      --next->lcn;
      ++next->length;
      --r->length;
    } else {
      RunNode* one = InsertRun(nullptr, r, true);
      if (!one) return ZNTFS_FAIL(2);
      one->lcn = y;
      one->length = 1;
      --r->length;
    }
  } else {
    RunNode* one = InsertRun(nullptr, r, true);
    if (!one) return ZNTFS_FAIL(2);
    RunNode* rest = InsertRun(nullptr, one, true);
    if (!rest) return ZNTFS_FAIL(2);
    one->lcn = y;
    one->length = 1;
    rest->lcn = x + 1;
    rest->length = r->lcn + r->length - (x + 1);
    r->length = x - r->lcn;
  }
  if (r->length == 0) RemoveRun(r);
  MergeAdjacent();
  found = true;
  return zerr::kSuccess;
}

EngineError CRunList::RescaleForClusterSize(std::uint32_t newSectorsPerCluster, const CUInt64& newCount) {
  if (!m_volume || newSectorsPerCluster == 0) return ZNTFS_FAIL(51);
  const std::uint64_t o = m_volume->sectorsPerCluster;
  const std::uint64_t n = newSectorsPerCluster;
  const std::uint64_t k = newCount.Value();
  // The bad runs in the new unit (a new cluster is bad when any old cluster
  // in it is), merged where they meet; the holes are laid again between them,
  // so every bad cluster keeps VCN = LCN and the lengths add up to K.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;
  for (const RunNode* r = m_first; r; r = r->next) {
    if (r->sparse || r->lcn == kRunAllOnes) continue;
    std::uint64_t first = r->lcn * o / n;
    std::uint64_t last = ((r->lcn + r->length) * o + n - 1) / n;
    if (first >= k) continue;
    last = std::min(last, k);
    if (!bad.empty() && first <= bad.back().second) bad.back().second = std::max(bad.back().second, last);
    else bad.emplace_back(first, last);
  }
  Clear();
  std::uint64_t at = 0;
  for (const auto& [first, last] : bad) {
    if (first > at && !AppendNode(kRunAllOnes, first - at, false)) return ZNTFS_FAIL(2);
    if (!AppendNode(first, last - first, false)) return ZNTFS_FAIL(2);
    at = last;
  }
  if (at < k && !AppendNode(kRunAllOnes, k - at, false)) return ZNTFS_FAIL(2);
  m_absolute = 0;
  m_firstVcn = 0u;
  m_lastVcn = AsCUInt64(k - 1);
  return zerr::kSuccess;
}

EngineError CRunList::MoveChangedClusters(CRunList* old) {
  if (!m_volume) return ZNTFS_FAIL(51);
  const bool toDisk = m_volume->mode == ntfs::kModeResizeToDisk;
  const RunNode* o = old ? old->m_first : m_firstSaved;
  if (!old && !m_firstSaved) {
    if (!toDisk) return zerr::kSuccess;
    o = m_first;
  }
  const RunNode* q = m_first;
  std::uint64_t oStart = 0;
  std::uint64_t qStart = 0;
  while (o && q) {
    const std::uint64_t oEnd = oStart + o->length;
    const std::uint64_t qEnd = qStart + q->length;
    const std::uint64_t from = std::max(oStart, qStart);
    const std::uint64_t to = std::min(oEnd, qEnd);
    if (from < to && !q->sparse && !o->sparse) {
      const std::uint64_t src = o->lcn + (from - oStart);
      const std::uint64_t dst = q->lcn + (from - qStart);
      if (src != dst || toDisk) ZNTFS_RETURN_IF_ERROR(m_volume->CopyClusters(AsCUInt64(src), AsCUInt64(to - from), AsCUInt64(dst)));
    }
    if (oEnd <= qEnd) {
      oStart = oEnd;
      o = o->next;
    }
    if (qEnd <= oEnd) {
      qStart = qEnd;
      q = q->next;
    }
  }
  if (!toDisk) ZNTFS_RETURN_IF_ERROR(m_volume->FlushClusterBuffer());
  return zerr::kSuccess;
}

EngineError CRunList::DecompressTo(const CUInt64& dataSize, bool write, NtfsChainPosition* position) {
  return ZNTFS_PASS(Expand(dataSize, [&](const std::uint8_t* data, std::uint64_t n) -> EngineError {
    return write && n ? m_volume->WriteSequential(data, static_cast<std::uint32_t>(n), position) : zerr::kSuccess;
  }));
}

EngineError CRunList::DecompressInto(const CUInt64& dataSize, std::uint8_t* out) {
  std::uint64_t at = 0;
  return ZNTFS_PASS(Expand(dataSize, [&](const std::uint8_t* data, std::uint64_t n) -> EngineError {
    std::memcpy(out + at, data, static_cast<std::size_t>(n));
    at += n;
    return zerr::kSuccess;
  }));
}

EngineError CRunList::Expand(const CUInt64& dataSize,
                             const std::function<EngineError(const std::uint8_t*, std::uint64_t)>& sink) {
  if (!m_volume) return ZNTFS_FAIL(51);
  const std::uint32_t clusterBytes = m_volume->GetClusterSize();
  const std::uint64_t unitBytes = static_cast<std::uint64_t>(kUnitClusters) * clusterBytes;
  if (!m_volume->compressedBuffer) m_volume->compressedBuffer = static_cast<std::uint8_t*>(std::malloc(unitBytes));
  if (!m_volume->expandedBuffer) m_volume->expandedBuffer = static_cast<std::uint8_t*>(std::malloc(unitBytes));
  if (!m_volume->compressedBuffer || !m_volume->expandedBuffer) return ZNTFS_FAIL(2);
  std::uint8_t* in = m_volume->compressedBuffer;
  std::uint8_t* out = m_volume->expandedBuffer;
  const std::uint64_t size = dataSize.Value();
  std::uint64_t written = 0;
  std::uint64_t gathered = 0;  // clusters of real data in the current unit
  std::uint64_t vcn = 0;
  // Nothing past the stream's size is handed on: a unit that expands to
  // more than is left, and the zeros after it, end at the size.
  auto emit = [&](const std::uint8_t* data, std::uint64_t bytes) -> EngineError {
    const std::uint64_t n = written < size ? std::min(bytes, size - written) : 0;
    if (n) ZNTFS_RETURN_IF_ERROR(sink(data, n));
    written += bytes;
    return zerr::kSuccess;
  };
  for (const RunNode* r = m_first; r && written < size; r = r->next) {
    std::uint64_t left = r->length;
    std::uint64_t lcn = r->lcn;
    while (left && written < size) {
      const std::uint64_t inUnit = vcn % kUnitClusters;
      const std::uint64_t toUnitEnd = kUnitClusters - inUnit;
      const std::uint64_t piece = std::min(left, toUnitEnd);
      if (!r->sparse) {
        ZNTFS_RETURN_IF_ERROR(
            m_volume->ClusterIo(AsCUInt64(lcn), AsCUInt64(piece), in + gathered * clusterBytes, ntfs::kRead, 0));
        gathered += piece;
        lcn += piece;
        if (gathered == kUnitClusters) {  // a unit of real data is stored as it is
          ZNTFS_RETURN_IF_ERROR(emit(in, unitBytes));
          gathered = 0;
        }
      } else if (gathered) {
        // A hole after real data inside a unit ends a compressed unit.
        const std::uint32_t n = NtfsDecompress(out, static_cast<std::uint32_t>(unitBytes), in,
                                               static_cast<std::uint32_t>(gathered * clusterBytes));
        if (n == 0) return ZNTFS_FAIL(58);
        ZNTFS_RETURN_IF_ERROR(emit(out, n));
        gathered = 0;
        // The unit stands for 16 clusters of the stream: what did not
        // expand reads as zeros, so the next unit keeps its place.
        if (n < unitBytes) {
          std::memset(out, 0, unitBytes - n);
          ZNTFS_RETURN_IF_ERROR(emit(out, unitBytes - n));
        }
      } else {
        std::memset(out, 0, unitBytes);
        ZNTFS_RETURN_IF_ERROR(emit(out, piece * clusterBytes));
      }
      vcn += piece;
      left -= piece;
    }
  }
  if (written < size) return ZNTFS_FAIL(59);
  return zerr::kSuccess;
}

#undef ZNTFS_MODULE
