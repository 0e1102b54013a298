#include "vavezu/fat/ClusterMap.h"

#include <new>

#include "common/Bitmap.h"
#include "vavezu/core/NtfsError.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/map"

namespace {
}  // namespace

bool AppendRun(ClusterRunList* list, std::uint32_t lcn, std::uint32_t length) {
  if (length == 0) return true;
  try {
    if (!list->empty() && list->back().lcn + list->back().length == lcn)
      list->back().length += length;
    else
      list->push_back({lcn, length});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

EngineError CExtentMap::Init(std::uint32_t, std::uint32_t) {
  m_extents.clear();
  try {
    m_targetBitmap.assign((std::size_t{m_clusterCount} + 7) / 8, 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  return zerr::kSuccess;
}

void CExtentMap::Mark(std::uint32_t c, bool on) {
  if (on)
    m_targetBitmap[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8));
  else
    m_targetBitmap[c / 8] &= static_cast<std::uint8_t>(~(1u << (c % 8)));
}

bool CExtentMap::Moved(std::uint32_t home) const {
  auto it = m_extents.upper_bound(home);
  if (it == m_extents.begin()) return false;
  --it;
  return home - it->first < it->second.length;
}

bool CExtentMap::Insert(std::uint32_t source, std::uint32_t target, std::uint32_t length) {
  try {
    auto it = m_extents.emplace(source, Extent{target, length}).first;
    if (it != m_extents.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second.length == source && prev->second.target + prev->second.length == target) {
        prev->second.length += length;
        m_extents.erase(it);
        it = prev;
      }
    }
    auto next = std::next(it);
    if (next != m_extents.end() && it->first + it->second.length == next->first &&
        it->second.target + it->second.length == next->second.target) {
      it->second.length += next->second.length;
      m_extents.erase(next);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

EngineError CExtentMap::Relocate(std::uint32_t first, const ClusterRunList& targets, bool, ClusterRunList* released) {
  std::uint64_t total = 0;
  for (const ClusterRun& r : targets) total += r.length;
  if (std::uint64_t{first} + total > m_clusterCount) return ZNTFS_FAIL(204);
  if (first == 0) return ZNTFS_FAIL(80);
  // All is checked before anything changes: every source holds contents
  // (its own, or contents moved there), no target holds moved contents, and
  // no cluster is named twice. A request that breaks these would leave
  // extents that overlap.
  const std::uint64_t end = std::uint64_t{first} + total;
  for (std::uint32_t c = first; c < end; ++c)
    if (!Holds(c) && Moved(c)) return ZNTFS_FAIL(80);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const ClusterRun& r = targets[i];
    if (std::uint64_t{r.lcn} + r.length > m_clusterCount) return ZNTFS_FAIL(204);
    const auto overlaps = [&](std::uint64_t a, std::uint64_t n) { return r.lcn < a + n && a < std::uint64_t{r.lcn} + r.length; };
    if (overlaps(first, total)) return ZNTFS_FAIL(80);
    for (std::size_t j = i + 1; j < targets.size(); ++j)
      if (overlaps(targets[j].lcn, targets[j].length)) return ZNTFS_FAIL(80);
    for (std::uint32_t k = 0; k < r.length; ++k)
      if (Holds(r.lcn + k)) return ZNTFS_FAIL(80);
  }
  std::uint32_t s = first;
  for (const ClusterRun& r : targets) {
    std::uint32_t d = r.lcn, left = r.length;
    while (left > 0) {
      std::uint32_t k = 0;
      while (k < left && !Holds(s + k)) ++k;
      if (k > 0) {
        if (!Insert(s, d, k)) return ZNTFS_FAIL(2);
        for (std::uint32_t i = 0; i < k; ++i) Mark(d + i, true);
        s += k;
        d += k;
        left -= k;
      }
      while (left > 0 && Holds(s)) {
        // s holds contents moved there before: they move on, s is released.
        auto it = m_extents.end();
        for (auto e = m_extents.begin(); e != m_extents.end(); ++e)
          if (s >= e->second.target && s - e->second.target < e->second.length) {
            it = e;
            break;
          }
        // A cluster marked as holding moved contents that no extent names
        // is a broken map.
        if (it == m_extents.end()) return ZNTFS_FAIL(80);
        const std::uint32_t src = it->first, tgt = it->second.target, len = it->second.length, off = s - tgt;
        // Contents that move back to their home cluster are no longer moved:
        // they need no extent, and their cluster is no target.
        const std::uint32_t home = src + off;
        m_extents.erase(it);
        if ((off > 0 && !Insert(src, tgt, off)) || (d != home && !Insert(home, d, 1)) ||
            (len - off - 1 > 0 && !Insert(src + off + 1, s + 1, len - off - 1)))
          return ZNTFS_FAIL(2);
        Mark(s, false);
        if (d != home) Mark(d, true);
        if (released && !AppendRun(released, s, 1)) return ZNTFS_FAIL(2);
        ++s;
        ++d;
        --left;
      }
    }
  }
  return zerr::kSuccess;
}

void CExtentMap::Reset() {
  m_extents.clear();
  std::fill(m_targetBitmap.begin(), m_targetBitmap.end(), 0);
}

void CExtentMap::CountMoved(std::uint32_t* count) {
  std::uint32_t n = 0;
  for (std::uint8_t b : m_targetBitmap) n += static_cast<std::uint32_t>(__builtin_popcount(b));
  *count = n;
}

EngineError CExtentMap::Translate(std::uint32_t first, std::uint32_t count, bool forget, ClusterRunList* out) {
  if (std::uint64_t{first} + count > m_clusterCount) return ZNTFS_FAIL(204);
  std::uint32_t c = first;
  const std::uint32_t end = first + count;
  auto it = m_extents.upper_bound(first);
  if (it != m_extents.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.length > first) it = prev;
  }
  while (c < end) {
    if (it == m_extents.end() || it->first >= end) {
      if (!AppendRun(out, c, end - c)) return ZNTFS_FAIL(2);
      break;
    }
    const std::uint32_t src = it->first, tgt = it->second.target, len = it->second.length;
    if (c < src) {
      if (!AppendRun(out, c, src - c)) return ZNTFS_FAIL(2);
      c = src;
    }
    const std::uint32_t off = c - src, n = std::min(src + len, end) - c;
    if (!AppendRun(out, tgt + off, n)) return ZNTFS_FAIL(2);
    auto next = std::next(it);
    if (forget) {
      for (std::uint32_t i = 0; i < n; ++i) Mark(tgt + off + i, false);
      m_extents.erase(it);
      if ((off > 0 && !Insert(src, tgt, off)) ||
          (off + n < len && !Insert(src + off + n, tgt + off + n, len - off - n)))
        return ZNTFS_FAIL(2);
      next = m_extents.upper_bound(c + n - 1);
    }
    c += n;
    it = next;
  }
  return zerr::kSuccess;
}

void CExtentMap::Describe(char* text1, std::size_t size1, char* text2, std::size_t size2) {
  if (text1 && size1) text1[0] = 0;
  if (text2 && size2) text2[0] = 0;
}

// ---- the table map ----

bool CClusterTable::InStorage(std::uint32_t lcn) const {
  for (const ClusterRun& r : m_storageRuns)
    if (lcn >= r.lcn && lcn - r.lcn < r.length) return true;
  return false;
}

void CClusterTable::Release() {
  m_page.clear();
  m_page.shrink_to_fit();
  if (m_storage && !m_storageRuns.empty()) m_storage->Release(m_storageRuns);
  m_storageRuns.clear();
  m_storageCopy.clear();
  m_active = m_dirty = m_onDisk = m_loaded = false;
  m_entriesPerPage = m_pageCount = m_currentPage = m_pageLcn = 0;
}

EngineError CClusterTable::Setup(Mode mode) {
  Release();
  if (mode == kNone) return zerr::kSuccess;
  bool inMemory = false;
  if (mode != kOnDisk && std::uint64_t{m_entryCount} * 4 <= 0xFFFFFFFFull) {
    try {
      m_page.assign(std::max<std::uint32_t>(m_entryCount, 1), 0);
      inMemory = true;
    } catch (const std::bad_alloc&) {
      if (mode == kMemoryOnly) return ZNTFS_FAIL(2);
    }
  }
  if (!inMemory && mode == kMemoryOnly) return ZNTFS_FAIL(208);
  if (inMemory) {
    m_entriesPerPage = std::max<std::uint32_t>(m_entryCount, 1);
    m_pageCount = 1;
    m_loaded = true;
    m_active = true;
    return zerr::kSuccess;
  }
  // Pages of one cluster in free clusters of the volume.
  if (!m_storage) return zerr::kInvalidOpcode;
  const std::uint32_t bytes = m_storage->ClusterBytes();
  if (bytes < 4) return ZNTFS_FAIL(80);
  try {
    m_page.assign(bytes / 4, 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  m_entriesPerPage = bytes / 4;
  m_pageCount = (m_entryCount + m_entriesPerPage - 1) / m_entriesPerPage;
  if (const EngineError e = m_storage->Allocate(m_pageCount, &m_storageRuns)) {
    m_storageRuns.clear();
    Release();
    return ZNTFS_PASS(e);
  }
  m_storageCopy = m_storageRuns;
  m_onDisk = true;
  m_active = true;
  if (const EngineError e = Clear()) {
    Release();
    return ZNTFS_PASS(e);
  }
  return zerr::kSuccess;
}

std::uint32_t CClusterTable::PageLcn(std::uint32_t page) const {
  const ClusterRunList& runs = m_useCopy ? m_storageCopy : m_storageRuns;
  for (const ClusterRun& r : runs) {
    if (page < r.length) return r.lcn + page;
    page -= r.length;
  }
  return 0;
}

EngineError CClusterTable::Flush() {
  if (!m_onDisk || !m_dirty || !m_loaded) return zerr::kSuccess;
  const std::uint32_t lcn = PageLcn(m_currentPage);
  if (lcn == 0) return ZNTFS_FAIL(80);
  EngineError e = m_storage->WriteCluster(lcn, m_page.data());
  if (e != zerr::kSuccess) e = m_storage->WriteCluster(lcn, m_page.data());  // once more; the page stays dirty
  if (e != zerr::kSuccess) return ZNTFS_PASS(e);
  m_dirty = false;
  return zerr::kSuccess;
}

EngineError CClusterTable::Load(std::uint32_t page) {
  if (m_loaded && page == m_currentPage) return zerr::kSuccess;
  ZNTFS_RETURN_IF_ERROR(Flush());
  const std::uint32_t lcn = PageLcn(page);
  if (lcn == 0) return ZNTFS_FAIL(80);
  m_loaded = false;
  EngineError e = m_storage->ReadCluster(lcn, m_page.data());
  if (e != zerr::kSuccess) e = m_storage->ReadCluster(lcn, m_page.data());
  if (e != zerr::kSuccess) return ZNTFS_PASS(e);
  m_currentPage = page;
  m_pageLcn = lcn;
  m_loaded = true;
  return zerr::kSuccess;
}

EngineError CClusterTable::Get(std::uint32_t index, std::uint32_t* value) {
  if (!m_active || index >= m_entryCount) return ZNTFS_FAIL(204);
  ZNTFS_RETURN_IF_ERROR(Load(index / m_entriesPerPage));
  *value = m_page[index % m_entriesPerPage];
  return zerr::kSuccess;
}

EngineError CClusterTable::Set(std::uint32_t index, std::uint32_t value) {
  if (!m_active || index >= m_entryCount) return ZNTFS_FAIL(204);
  ZNTFS_RETURN_IF_ERROR(Load(index / m_entriesPerPage));
  std::uint32_t& entry = m_page[index % m_entriesPerPage];
  if (entry != value) {
    entry = value;
    m_dirty = true;
  }
  return zerr::kSuccess;
}

EngineError CClusterTable::Clear() {
  if (!m_active) return zerr::kSuccess;
  std::fill(m_page.begin(), m_page.end(), 0);
  if (!m_onDisk) return zerr::kSuccess;
  // The stored table starts as zeros, written through the first copy.
  const bool copy = m_useCopy;
  m_useCopy = true;
  for (std::uint32_t page = 0; page < m_pageCount; ++page) {
    m_currentPage = page;
    m_loaded = true;
    m_dirty = true;
    std::fill(m_page.begin(), m_page.end(), 0);
    if (const EngineError e = Flush()) {
      m_useCopy = copy;
      return ZNTFS_PASS(e);
    }
  }
  m_useCopy = copy;
  m_storageRuns = m_storageCopy;
  return zerr::kSuccess;
}

EngineError CTableMap::Init(std::uint32_t withReverse, std::uint32_t kind) {
  using M = CClusterTable::Mode;
  struct Modes {
    M forward, reverse;
  };
  static constexpr Modes kModes[] = {
      {M::kMemoryIfPossible, M::kMemoryIfPossible},  // 1
      {M::kMemoryOnly, M::kNone},                    // 2
      {M::kMemoryOnly, M::kMemoryOnly},              // 3
      {M::kMemoryOnly, M::kOnDisk},                  // 4
      {M::kOnDisk, M::kNone},                        // 5
      {M::kOnDisk, M::kMemoryOnly},                  // 6
      {M::kOnDisk, M::kOnDisk},                      // 7
  };
  if (kind < 1 || kind > 7) return ZNTFS_FAIL(80);
  m_kind = kind;
  const Modes modes = kModes[kind - 1];
  ZNTFS_RETURN_IF_ERROR(m_forward.Setup(modes.forward));
  try {
    m_holdsMoved.assign((std::size_t{m_clusterCount} + 7) / 8, 0);
    m_movedAway.assign(m_holdsMoved.size(), 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  m_lowMoved = m_clusterCount;
  m_highMoved = m_searchCursor = 0;
  m_reverseReady = false;
  if (withReverse > 0) {
    // A reverse table that cannot be had only makes the searches slower.
    if (m_reverse.Setup(modes.reverse) == zerr::kSuccess && m_reverse.Active()) (void)FillReverse();
    m_reverseReady = true;
  }
  return zerr::kSuccess;
}

EngineError CTableMap::FillReverse() {
  for (std::uint32_t c = m_lowMoved; c < m_highMoved; ++c) {
    if (!Bit(m_movedAway, c)) continue;
    std::uint32_t v = 0;
    ZNTFS_RETURN_IF_ERROR(m_forward.Get(c, &v));
    if (v) ZNTFS_RETURN_IF_ERROR(m_reverse.Set(v, c));
  }
  return zerr::kSuccess;
}

EngineError CTableMap::FindHome(std::uint32_t holder, std::uint32_t* home) {
  // The homes whose contents lie elsewhere, from where the last search
  // ended on, then from the lowest up to there.
  const auto scan = [&](std::uint32_t from, std::uint32_t to, bool* found) -> EngineError {
    for (std::uint32_t o = from; o < to; ++o) {
      if (!Bit(m_movedAway, o)) continue;
      std::uint32_t v = 0;
      ZNTFS_RETURN_IF_ERROR(m_forward.Get(o, &v));
      if (v == holder) {
        *home = o;
        *found = true;
        return zerr::kSuccess;
      }
    }
    return zerr::kSuccess;
  };
  bool found = false;
  ZNTFS_RETURN_IF_ERROR(scan(std::max(m_searchCursor, m_lowMoved), m_highMoved, &found));
  if (!found) ZNTFS_RETURN_IF_ERROR(scan(m_lowMoved, std::min(m_searchCursor, m_highMoved), &found));
  if (!found) return ZNTFS_FAIL(206);
  m_searchCursor = *home + 1;
  return zerr::kSuccess;
}

void CTableMap::LowerBounds(std::uint32_t home) {
  m_lowMoved = std::min(m_lowMoved, home);
  m_highMoved = std::max(m_highMoved, home + 1);
}

void CTableMap::RaiseBounds() {
  while (m_lowMoved < m_highMoved && !Bit(m_movedAway, m_lowMoved)) ++m_lowMoved;
  while (m_highMoved > m_lowMoved && !Bit(m_movedAway, m_highMoved - 1)) --m_highMoved;
  if (m_lowMoved >= m_highMoved) {
    m_lowMoved = m_clusterCount;
    m_highMoved = 0;
  }
}

EngineError CTableMap::Relocate(std::uint32_t first, const ClusterRunList& targets, bool failIfNoReverse,
                                ClusterRunList* released) {
  std::uint64_t total = 0;
  for (const ClusterRun& r : targets) total += r.length;
  if (total >> 32) return ZNTFS_FAIL(203);
  if (std::uint64_t{first} + total > m_clusterCount) return ZNTFS_FAIL(204);
  if (first == 0) return ZNTFS_FAIL(80);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  try {
    std::uint32_t s = first;
    for (const ClusterRun& r : targets) {
      if (std::uint64_t{r.lcn} + r.length > m_clusterCount) return ZNTFS_FAIL(204);
      if (r.lcn == 0 && r.length) return ZNTFS_FAIL(80);  // cluster 0 is no place for moved contents
      for (std::uint32_t k = 0; k < r.length; ++k) pairs.emplace_back(s++, r.lcn + k);
    }
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  // The map's own pages first: when they are what moves, only their
  // places change.
  if (m_forward.OnDisk() || (m_reverse.Active() && m_reverse.OnDisk())) {
    bool allStorage = !pairs.empty();
    for (const auto& [s, d] : pairs) {
      bool replaced = false;
      for (CClusterTable* t : {&m_forward, &m_reverse})
        for (ClusterRun& r : t->Storage())
          if (!replaced && s >= r.lcn && s - r.lcn < r.length) {
            // One cluster of a run replaced: the run is split around it.
            ClusterRunList& runs = t->Storage();
            const std::size_t at = static_cast<std::size_t>(&r - runs.data());
            const ClusterRun old = r;
            ClusterRunList pieces;
            if (s > old.lcn) pieces.push_back({old.lcn, s - old.lcn});
            pieces.push_back({d, 1});
            if (s + 1 < old.lcn + old.length) pieces.push_back({s + 1, old.lcn + old.length - s - 1});
            try {
              runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(at));
              runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(at), pieces.begin(), pieces.end());
            } catch (const std::bad_alloc&) {
              return ZNTFS_FAIL(2);
            }
            replaced = true;
            break;
          }
      allStorage = allStorage && replaced;
    }
    if (allStorage) return zerr::kSuccess;
  }
  for (const auto& [s, d] : pairs) {
    if (m_forward.InStorage(d) || m_reverse.InStorage(d)) continue;
    if (m_forward.InStorage(s) || m_reverse.InStorage(s)) continue;
    const bool held = Bit(m_holdsMoved, s);
    if (held && !m_reverse.Active() && !m_reverseReady) {
      m_reverseReady = true;
      if (m_reverse.Setup(CClusterTable::kMemoryOnly) == zerr::kSuccess) {
        ZNTFS_RETURN_IF_ERROR(FillReverse());
      } else if (failIfNoReverse) {
        return kNeedsReverse;
      }
    }
    std::uint32_t home = s;
    if (held) {
      if (m_reverse.Active()) {
        ZNTFS_RETURN_IF_ERROR(m_reverse.Get(s, &home));
        ZNTFS_RETURN_IF_ERROR(m_reverse.Set(s, 0));
      } else {
        ZNTFS_RETURN_IF_ERROR(FindHome(s, &home));
      }
      SetBit(m_holdsMoved, s, false);
      if (released && !AppendRun(released, s, 1)) return ZNTFS_FAIL(2);
    } else {
      std::uint32_t v = 0;
      ZNTFS_RETURN_IF_ERROR(m_forward.Get(s, &v));
      if (v != 0 || Bit(m_movedAway, s)) return ZNTFS_FAIL(206);  // its contents lie elsewhere: nothing to move
    }
    if (Bit(m_holdsMoved, d)) return ZNTFS_FAIL(206);  // the target holds moved contents
    if (d == home) {
      // Contents that move back to their home are no longer moved.
      ZNTFS_RETURN_IF_ERROR(m_forward.Set(home, 0));
      SetBit(m_movedAway, home, false);
      RaiseBounds();
      continue;
    }
    ZNTFS_RETURN_IF_ERROR(m_forward.Set(home, d));
    if (m_reverse.Active()) ZNTFS_RETURN_IF_ERROR(m_reverse.Set(d, home));
    SetBit(m_holdsMoved, d, true);
    SetBit(m_movedAway, home, true);
    LowerBounds(home);
  }
  return zerr::kSuccess;
}

void CTableMap::Reset() {
  (void)m_forward.Clear();
  (void)m_reverse.Clear();
  std::fill(m_holdsMoved.begin(), m_holdsMoved.end(), 0);
  std::fill(m_movedAway.begin(), m_movedAway.end(), 0);
  m_lowMoved = m_clusterCount;
  m_highMoved = m_searchCursor = 0;
}

void CTableMap::CountMoved(std::uint32_t* count) {
  std::uint32_t n = 0;
  for (std::uint8_t b : m_holdsMoved) n += static_cast<std::uint32_t>(__builtin_popcount(b));
  *count = n;
}

EngineError CTableMap::Translate(std::uint32_t first, std::uint32_t count, bool forget, ClusterRunList* out) {
  if (count == 0) return ZNTFS_FAIL(80);
  if (std::uint64_t{first} + count > 0xFFFFFFFFull) return ZNTFS_FAIL(203);
  if (std::uint64_t{first} + count > m_clusterCount) return ZNTFS_FAIL(204);
  bool undone = false;
  for (std::uint32_t c = first; c < first + count; ++c) {
    std::uint32_t v = 0;
    if (Bit(m_movedAway, c)) ZNTFS_RETURN_IF_ERROR(m_forward.Get(c, &v));
    if (!AppendRun(out, v ? v : c, 1)) return ZNTFS_FAIL(2);
    if (forget && v) {
      SetBit(m_holdsMoved, v, false);
      SetBit(m_movedAway, c, false);
      if (m_reverse.Active()) ZNTFS_RETURN_IF_ERROR(m_reverse.Set(v, 0));
      ZNTFS_RETURN_IF_ERROR(m_forward.Set(c, 0));
      undone = true;
    }
  }
  if (undone) RaiseBounds();
  return zerr::kSuccess;
}

void CTableMap::MarkStorage(bool set, std::uint8_t* bitmap) {
  if (!bitmap) return;
  for (const CClusterTable* t : {&m_forward, &m_reverse})
    for (const ClusterRun& r : t->Storage())
      for (std::uint32_t c = r.lcn; c < r.lcn + r.length; ++c) {
        if (set)
          bitmap[c / 8] = static_cast<std::uint8_t>(bitmap[c / 8] | 1u << (c % 8));
        else
          bitmap[c / 8] = static_cast<std::uint8_t>(bitmap[c / 8] & ~(1u << (c % 8)));
      }
}

void CTableMap::SetStorageView(bool copy) {
  m_forward.UseCopy(copy);
  m_reverse.UseCopy(copy);
}

EngineError CTableMap::FlushRange(std::uint32_t first, std::uint32_t count) {
  if (m_reverse.PageIn(first, count)) ZNTFS_RETURN_IF_ERROR(m_reverse.Flush());
  if (m_forward.PageIn(first, count)) ZNTFS_RETURN_IF_ERROR(m_forward.Flush());
  return zerr::kSuccess;
}

void CTableMap::Describe(char* text1, std::size_t size1, char* text2, std::size_t size2) {
  if (text1 && size1) text1[0] = 0;
  if (text2 && size2) text2[0] = 0;
}

EngineError CreateClusterMap(std::uint64_t clusterCount, CClusterMap** map, std::uint32_t kind,
                             CClusterMapStorage* storage) {
  if (clusterCount >> 32) return ZNTFS_FAIL(203);
  if (!map) return zerr::kSuccess;
  *map = nullptr;
  if (kind > 7) return ZNTFS_FAIL(80);
  CClusterMap* m = nullptr;
  if (kind == 0)
    m = new (std::nothrow) CExtentMap(static_cast<std::uint32_t>(clusterCount));
  else
    m = new (std::nothrow) CTableMap(static_cast<std::uint32_t>(clusterCount), storage);
  if (!m) return ZNTFS_FAIL(2);
  if (const EngineError e = m->Init(0, kind)) {
    delete m;
    return ZNTFS_PASS(e);
  }
  *map = m;
  return zerr::kSuccess;
}

#undef ZNTFS_MODULE
