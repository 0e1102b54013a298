#include "vavezu/fat/ClusterMap.h"

#include <new>

#include "common/Bitmap.h"
#include "vavezu/core/NtfsError.h"

namespace {
constexpr const char* kNtfsModule = "vavezu/ntfs/map";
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

EngineError CreateClusterMap(std::uint64_t clusterCount, CClusterMap** map, std::uint32_t kind) {
  if (clusterCount >> 32) return ZNTFS_FAIL(203);
  if (!map) return zerr::kSuccess;
  *map = nullptr;
  if (kind >= 1 && kind <= 7) return zerr::kInvalidOpcode;
  if (kind != 0) return ZNTFS_FAIL(80);
  auto* m = new (std::nothrow) CExtentMap(static_cast<std::uint32_t>(clusterCount));
  if (!m) return ZNTFS_FAIL(2);
  if (const EngineError e = m->Init(0, kind)) {
    delete m;
    return ZNTFS_PASS(e);
  }
  *map = m;
  return zerr::kSuccess;
}
