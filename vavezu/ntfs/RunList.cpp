#include "vavezu/ntfs/RunList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/run"

namespace {
}  // namespace

CRunList::CRunList(CNtfsVolume* volume, bool absolute)
    : m_firstVcn(0u), m_lastVcn(CUInt64::AllOnes()), m_cacheVcn(0u), m_volume(volume), m_absolute(absolute ? 1 : 0) {}

CRunList::~CRunList() {
  std::free(m_clusterBuffer);
  FreeChain(m_first, m_last);
  FreeChain(m_firstSaved, m_lastSaved);
}

CRunList& CRunList::operator=(const CRunList& source) {
  if (this != &source && Assign(source, false) != zerr::kSuccess) Clear();
  return *this;
}

void CRunList::FreeChain(RunNode*& first, RunNode*& last) {
  for (RunNode* r = first; r;) {
    RunNode* n = r->next;
    FreeRunNode(r);
    r = n;
  }
  first = last = nullptr;
}

void CRunList::Clear() {
  FreeChain(m_first, m_last);
  m_cache = nullptr;
  m_cacheVcn = 0u;
  m_firstVcn = 0u;
  m_lastVcn = CUInt64::AllOnes();
}

RunNode* CRunList::AppendNode(std::uint64_t lcn, std::uint64_t length, bool sparse) {
  RunNode* n = AllocRunNode();
  if (!n) return nullptr;
  n->lcn = lcn;
  n->length = length;
  n->sparse = sparse ? 1 : 0;
  n->next = nullptr;
  n->previous = m_last;
  if (m_last) m_last->next = n; else m_first = n;
  m_last = n;
  return n;
}

EngineError CRunList::Assign(const CRunList& source, bool append) {
  if (&source == this) return zerr::kSuccess;
  if (!append) {
    // Reuse this list's nodes where it has them.
    RunNode* mine = m_first;
    RunNode* lastUsed = nullptr;
    for (const RunNode* s = source.m_first; s; s = s->next) {
      if (mine) {
        mine->length = s->length;
        mine->lcn = s->lcn;
        mine->sparse = s->sparse;
        lastUsed = mine;
        mine = mine->next;
      } else {
        m_last = lastUsed;
        if (lastUsed) lastUsed->next = nullptr; else m_first = nullptr;
        if (!AppendNode(s->lcn, s->length, s->sparse)) {
          Clear();
          return ZNTFS_FAIL(2);
        }
        lastUsed = m_last;
      }
    }
    // Nodes left over are given back.
    if (mine) {
      m_last = lastUsed;
      if (lastUsed) lastUsed->next = nullptr; else m_first = nullptr;
      while (mine) {
        RunNode* n = mine->next;
        FreeRunNode(mine);
        mine = n;
      }
    }
    m_firstVcn = source.m_firstVcn;
    m_lastVcn = source.m_lastVcn;
    m_absolute = source.m_absolute;
    m_cache = nullptr;
    m_cacheVcn = 0u;
    return zerr::kSuccess;
  }
  const std::uint64_t have = GetClusterCount().Value();
  const std::uint64_t want = source.GetClusterCount().Value();
  if (want <= have) return zerr::kSuccess;
  std::uint64_t vcn = 0;
  for (const RunNode* s = source.m_first; s; s = s->next) {
    const std::uint64_t end = vcn + s->length;
    if (end > have) {
      const std::uint64_t skip = vcn < have ? have - vcn : 0;
      const std::uint64_t lcn = s->sparse ? 0 : s->lcn + skip;
      if (AddRun(CUInt64::FromValue(lcn), CUInt64::FromValue(s->length - skip), s->sparse != 0) != zerr::kSuccess)
        return ZNTFS_FAIL(2);
    }
    vcn = end;
  }
  m_lastVcn = CUInt64::FromValue(m_firstVcn.Value() + want - 1);
  m_absolute = 0;
  return zerr::kSuccess;
}

EngineError CRunList::SaveCopy() {
  for (const RunNode* r = m_first; r; r = r->next) {
    RunNode* n = AllocRunNode();
    if (!n) return ZNTFS_FAIL(2);
    n->CopyFrom(*r);
    n->previous = m_lastSaved;
    if (m_lastSaved) m_lastSaved->next = n; else m_firstSaved = n;
    m_lastSaved = n;
  }
  return zerr::kSuccess;
}

void CRunList::ClearSaved() { FreeChain(m_firstSaved, m_lastSaved); }

// ---- queries ----

CUInt64 CRunList::GetClusterCount() const {
  if (m_lastVcn.IsAllOnes() || m_lastVcn < m_firstVcn) return CUInt64(0u);
  return m_lastVcn - m_firstVcn + 1u;
}

std::uint32_t CRunList::CountRuns() const {
  std::uint32_t n = 0;
  for (const RunNode* r = m_first; r; r = r->next) ++n;
  return n;
}

CUInt64 CRunList::SumLengths() const {
  std::uint64_t n = 0;
  for (const RunNode* r = m_first; r; r = r->next) n += r->length;
  return CUInt64::FromValue(n);
}

CUInt64 CRunList::CountAllocatedClusters() const {
  std::uint64_t n = 0;
  for (const RunNode* r = m_first; r; r = r->next)
    if (!r->sparse) n += r->length;
  return CUInt64::FromValue(n);
}

CUInt64 CRunList::GetFirstLcn() const {
  for (const RunNode* r = m_first; r; r = r->next)
    if (!r->sparse) return CUInt64::FromValue(r->lcn);
  return m_firstVcn;
}

std::uint32_t CRunList::CountFragments() const {
  std::uint32_t n = 0;
  std::uint64_t end = kRunAllOnes;
  for (const RunNode* r = m_first; r; r = r->next) {
    if (r->sparse) continue;
    if (r->lcn != end) ++n;
    end = r->lcn + r->length;
  }
  return n;
}

bool CRunList::HasSparseRuns() const {
  for (const RunNode* r = m_first; r; r = r->next)
    if (r->sparse) return true;
  return false;
}

bool CRunList::IsEqual(const CRunList& other) const {
  if (m_firstVcn != other.m_firstVcn || m_lastVcn != other.m_lastVcn) return false;
  const RunNode* a = m_first;
  const RunNode* b = other.m_first;
  for (; a && b; a = a->next, b = b->next)
    if (a->sparse != b->sparse || a->length != b->length || a->lcn != b->lcn) return false;
  return !a && !b;
}

RunNode* CRunList::FindRun(std::uint64_t vcn, std::uint64_t& runStart) {
  RunNode* r = m_first;
  std::uint64_t start = m_firstVcn.Value();
  if (m_cache && m_cacheVcn.Value() <= vcn) {
    r = m_cache;
    start = m_cacheVcn.Value();
  }
  for (; r; r = r->next) {
    if (vcn - start < r->length) {
      m_cache = r;
      m_cacheVcn = CUInt64::FromValue(start);
      runStart = start;
      return r;
    }
    start += r->length;
  }
  return nullptr;
}

CUInt64 CRunList::GetLcn(const CUInt64& vcn) {
  if (vcn < m_firstVcn || vcn > m_lastVcn || m_lastVcn.IsAllOnes()) return CUInt64(0u);
  std::uint64_t start = 0;
  RunNode* r = FindRun(vcn.Value(), start);
  if (!r || r->sparse) return CUInt64(0u);
  return CUInt64::FromValue(r->lcn + (vcn.Value() - start));
}

EngineError CRunList::LookupLcn(const CUInt64& vcn, CUInt64& lcn) {
  if (vcn < m_firstVcn || vcn > m_lastVcn || m_lastVcn.IsAllOnes()) return ZNTFS_FAIL(5);
  std::uint64_t start = 0;
  RunNode* r = FindRun(vcn.Value(), start);
  if (!r) return ZNTFS_FAIL(80);
  lcn = CUInt64::FromValue(r->lcn + (vcn.Value() - start));
  return zerr::kSuccess;
}

bool CRunList::Overlaps(const CUInt64& lcn, const CUInt64& count) const {
  if (count == 0u) return false;
  const std::uint64_t a = lcn.Value();
  const std::uint64_t b = a + count.Value();
  for (const RunNode* r = m_first; r; r = r->next) {
    if (r->sparse || r->lcn == kRunAllOnes) continue;
    if (r->lcn < b && a < r->lcn + r->length) return true;
  }
  return false;
}

bool CRunList::Intersects(const CUInt64& lcn, const CUInt64& count) const {
  if (m_absolute) {
    // The list stands for every cluster from the $MFT LCN to the volume's end.
    if (!m_volume || count == 0u) return false;
    const std::uint64_t a = lcn.Value();
    const std::uint64_t b = a + count.Value();
    return a < m_volume->totalClusters.Value() && b > m_volume->mftLcn.Value();
  }
  return Overlaps(lcn, count);
}

CUInt64 CRunList::SkipOverlaps(const CUInt64& lcn, const CUInt64& count) const {
  if (!Intersects(lcn, count)) return lcn;
  // Runs are in VCN order: repeat the walk until a whole pass moves nothing.
  std::uint64_t candidate = lcn.Value();
  for (bool moved = true; moved;) {
    moved = false;
    for (const RunNode* r = m_first; r; r = r->next) {
      if (r->sparse || r->lcn == kRunAllOnes) continue;
      if (r->lcn < candidate + count.Value() && candidate < r->lcn + r->length) {
        candidate = r->lcn + r->length;
        moved = true;
      }
    }
  }
  return CUInt64::FromValue(candidate);
}

bool CRunList::HitsBadClusters() const {
  if (!m_volume) return false;
  for (const RunNode* r = m_first; r; r = r->next)
    if (!r->sparse && m_volume->IsBadClusterRange(CUInt64::FromValue(r->lcn), CUInt64::FromValue(r->length)))
      return true;
  return false;
}

bool CRunList::HasUnusedClusters(int kind) const {
  if (!m_volume) return false;
  for (const RunNode* r = m_first; r; r = r->next)
    if (!r->sparse && m_volume->HasFreeClusters(CUInt64::FromValue(r->lcn), CUInt64::FromValue(r->length), kind))
      return true;
  return false;
}

bool CRunList::HasUsedClusters(int kind) const {
  if (!m_volume) return false;
  for (const RunNode* r = m_first; r; r = r->next)
    if (!r->sparse && m_volume->HasUsedClusters(CUInt64::FromValue(r->lcn), CUInt64::FromValue(r->length), kind))
      return true;
  return false;
}

// ---- editing ----

RunNode* CRunList::InsertRun(const RunNode* source, RunNode* after, bool allocate) {
  if (!allocate) return nullptr;
  RunNode* n = AllocRunNode();
  if (!n) return nullptr;
  if (source) {
    n->CopyFrom(*source);
  } else {
    n->length = n->lcn = 0;
    n->sparse = 0;
  }
  n->previous = after;
  n->next = after ? after->next : m_first;
  if (n->next) n->next->previous = n; else m_last = n;
  if (after) after->next = n; else m_first = n;
  // The cache's first VCN may no longer hold; the next lookup starts afresh.
  m_cache = nullptr;
  m_cacheVcn = 0u;
  return n;
}

void CRunList::RemoveRun(RunNode* run) {
  if (!run) return;
  m_cache = nullptr;
  m_cacheVcn = 0u;
  if (run->previous) run->previous->next = run->next; else m_first = run->next;
  if (run->next) run->next->previous = run->previous; else m_last = run->previous;
  FreeRunNode(run);
}

EngineError CRunList::AddRun(const CUInt64& lcn, const CUInt64& length, bool sparse) {
  if (length == 0u) return zerr::kSuccess;
  if (m_lastVcn.IsAllOnes()) m_lastVcn = m_firstVcn - 1u;
  if (m_last && (m_last->sparse != 0) == sparse && (sparse || m_last->lcn + m_last->length == lcn.Value())) {
    m_last->length += length.Value();
  } else if (!AppendNode(sparse ? 0 : lcn.Value(), length.Value(), sparse)) {
    return ZNTFS_FAIL(2);
  }
  m_lastVcn += length;
  return zerr::kSuccess;
}

EngineError CRunList::AddCluster(const CUInt64& lcn) {
  if (m_last && !m_last->sparse && lcn.Value() >= m_last->lcn && lcn.Value() < m_last->lcn + m_last->length)
    return zerr::kSuccess;
  return AddRun(lcn, CUInt64(1u), false);
}

EngineError CRunList::AppendShifted(const CRunList& source, const CUInt64& offset) {
  for (const RunNode* r = source.m_first; r; r = r->next) {
    if (r->sparse) continue;
    if (!AppendNode(r->lcn + offset.Value(), r->length, false)) return ZNTFS_FAIL(2);
  }
  return zerr::kSuccess;
}

void CRunList::ShiftLcns(const CUInt64& offset) {
  for (RunNode* r = m_first; r; r = r->next)
    if (!r->sparse) r->lcn += offset.Value();
}

void CRunList::SortByLcn() {
  // Lengths and LCNs trade places between nodes; sparse flags stay put.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (RunNode* r = m_first; r; r = r->next) runs.emplace_back(r->lcn, r->length);
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t i = 0;
  for (RunNode* r = m_first; r; r = r->next, ++i) {
    r->lcn = runs[i].first;
    r->length = runs[i].second;
  }
  m_cache = nullptr;
  m_cacheVcn = 0u;
  MergeAdjacent();
}

void CRunList::MergeAdjacent() {
  for (RunNode* r = m_first; r;) {
    RunNode* n = r->next;
    if (n && ((r->sparse && n->sparse) ||
              (!r->sparse && !n->sparse && r->lcn != kRunAllOnes && r->lcn + r->length == n->lcn))) {
      r->length += n->length;
      if (m_cache == n) {
        m_cache = nullptr;
        m_cacheVcn = 0u;
      }
      r->next = n->next;
      if (n->next) n->next->previous = r; else m_last = r;
      FreeRunNode(n);
      continue;
    }
    r = n;
  }
}

void CRunList::ClipToVolume() {
  if (!m_volume) return;
  const std::uint64_t end = m_volume->GetClusterLimit()->Value();
  while (m_last && !m_last->sparse && m_last->lcn >= end) RemoveRun(m_last);
  if (m_last && !m_last->sparse && m_last->lcn + m_last->length > end) m_last->length = end - m_last->lcn;
}

void CRunList::ScaleUp(std::uint32_t factor) {
  for (RunNode* r = m_first; r; r = r->next) {
    r->length *= factor;
    if (!r->sparse && r->lcn != kRunAllOnes) r->lcn *= factor;
  }
  m_firstVcn *= factor;
  if (!m_lastVcn.IsAllOnes()) m_lastVcn = m_lastVcn * factor + (factor - 1);
  m_cache = nullptr;
  m_cacheVcn = 0u;
}

std::uint32_t CRunList::ScaleDown(std::uint32_t factor, bool check) {
  if (factor == 0) return 0;
  if (check) {
    for (const RunNode* r = m_first; r; r = r->next)
      if (r->length % factor || (!r->sparse && r->lcn != kRunAllOnes && r->lcn % factor)) return 0;
  }
  for (RunNode* r = m_first; r; r = r->next) {
    r->length /= factor;
    if (!r->sparse && r->lcn != kRunAllOnes) r->lcn /= factor;
  }
  m_firstVcn /= factor;
  if (!m_lastVcn.IsAllOnes()) m_lastVcn = (m_lastVcn - (factor - 1)) / factor;
  m_cache = nullptr;
  m_cacheVcn = 0u;
  return 1;
}

// ---- cluster data ----

EngineError CRunList::Io(const CUInt64& firstVcn, const CUInt64& count, void* buffer, std::uint32_t flags,
                         std::uint32_t extra) {
  if (!m_volume) return ZNTFS_FAIL(51);
  if (count == 0u) return zerr::kSuccess;
  const std::uint64_t f = firstVcn.Value();
  const std::uint64_t n = count.Value();
  if (m_absolute) {
    const std::uint64_t lcn = f + m_volume->mftLcn.Value();
    if (lcn < f || lcn + n < lcn || lcn + n >= m_volume->totalClusters.Value()) return ZNTFS_FAIL(5);
    return ZNTFS_PASS(m_volume->ClusterIo(CUInt64::FromValue(lcn), count, buffer, flags, extra));
  }
  if (firstVcn < m_firstVcn || m_lastVcn.IsAllOnes() || f + n - 1 < f || f + n - 1 > m_lastVcn.Value())
    return ZNTFS_FAIL(5);
  const std::uint32_t clusterBytes = m_volume->GetClusterSize();
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t vcn = f;
  std::uint64_t left = n;
  std::uint64_t start = 0;
  RunNode* r = FindRun(vcn, start);
  while (left) {
    if (!r) return ZNTFS_FAIL(5);
    const std::uint64_t piece = std::min(r->length - (vcn - start), left);
    if (r->sparse) {
      if (!(flags & 1)) std::memset(out, 0, static_cast<std::size_t>(piece * clusterBytes));
    } else {
      ZNTFS_RETURN_IF_ERROR(m_volume->ClusterIo(CUInt64::FromValue(r->lcn + (vcn - start)),
                                                CUInt64::FromValue(piece), out, flags, extra));
    }
    out += piece * clusterBytes;
    vcn += piece;
    left -= piece;
    m_cache = r;
    m_cacheVcn = CUInt64::FromValue(start);
    if (left) {
      start += r->length;
      r = r->next;
    }
  }
  return zerr::kSuccess;
}

EngineError CRunList::WriteAll(const void* buffer) {
  return Io(m_firstVcn, GetClusterCount(), const_cast<void*>(buffer), 5, 0);
}

EngineError CRunList::IoBytes(const CUInt64& offset, std::uint32_t length, void* buffer, std::uint32_t flags) {
  if (length == 0) return zerr::kSuccess;
  if (!m_volume) return ZNTFS_FAIL(51);
  const std::uint32_t c = m_volume->GetClusterSize();
  if (c == 0) return ZNTFS_FAIL(51);
  const std::uint64_t o = offset.Value();
  const std::uint64_t endVcn = (o + length + c - 1) / c;
  if (CUInt64::FromValue(o / c) < m_firstVcn || endVcn > GetClusterCount().Value() + m_firstVcn.Value())
    return ZNTFS_FAIL(5);
  const bool write = flags & 1;
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::uint64_t pos = o;
  std::uint32_t left = length;
  auto partial = [&](std::uint64_t vcn, std::uint32_t within, std::uint32_t n) -> EngineError {
    ZNTFS_RETURN_IF_ERROR(m_volume->GetClusterScratch());
    std::uint8_t* cb = m_volume->clusterScratch;
    ZNTFS_RETURN_IF_ERROR(Io(CUInt64::FromValue(vcn), CUInt64(1u), cb, 4, 0));
    if (write) {
      std::memcpy(cb + within, p, n);
      ZNTFS_RETURN_IF_ERROR(Io(CUInt64::FromValue(vcn), CUInt64(1u), cb, flags, 0));
    } else {
      std::memcpy(p, cb + within, n);
    }
    return zerr::kSuccess;
  };
  if (pos % c) {
    const std::uint32_t within = static_cast<std::uint32_t>(pos % c);
    const std::uint32_t n = std::min(c - within, left);
    ZNTFS_RETURN_IF_ERROR(partial(pos / c, within, n));
    p += n;
    pos += n;
    left -= n;
  }
  if (left >= c) {
    const std::uint32_t whole = left / c;
    ZNTFS_RETURN_IF_ERROR(Io(CUInt64::FromValue(pos / c), CUInt64(whole), p, flags, 0));
    p += static_cast<std::uint64_t>(whole) * c;
    pos += static_cast<std::uint64_t>(whole) * c;
    left -= whole * c;
  }
  if (left) ZNTFS_RETURN_IF_ERROR(partial(pos / c, 0, left));
  return zerr::kSuccess;
}

#undef ZNTFS_MODULE
