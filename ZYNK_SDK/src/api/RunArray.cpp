#include "ZYNK_SDK/src/api/RunArray.h"

#include <cstring>

namespace ZYNK {

namespace {
inline std::uint64_t End(const t_Run& r) { return std::uint64_t(r.vcn) + r.length; }
inline bool Continues(const t_Run& a, const t_Run& b) {
  if (End(a) != b.vcn) return false;
  if (a.lcn == kSparseLcn || b.lcn == kSparseLcn) return a.lcn == kSparseLcn && b.lcn == kSparseLcn;
  return std::uint64_t(a.lcn) + a.length == b.lcn;
}
}  // namespace

CRunArray::CRunArray(CMemoryManager* manager, std::uint32_t maxBytes) : CMemBased(manager), m_nMax(maxBytes / 12) {}

CRunArray::~CRunArray() {
  if (m_pRuns != nullptr) m_pMemoryManager->Free(m_pRuns);
}

std::int64_t CRunArray::Find(std::uint32_t vcn, std::uint32_t* insert) const {
  std::uint32_t lo = 0, hi = m_nCount;
  // First run whose end lies after vcn.
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    if (End(m_pRuns[mid]) <= vcn) lo = mid + 1; else hi = mid;
  }
  if (lo < m_nCount && m_pRuns[lo].vcn <= vcn) return lo;
  if (insert != nullptr) *insert = lo;
  return -1;
}

bool CRunArray::Grow() {
  if (m_nCount < m_nCapacity) return true;
  std::uint64_t want = std::uint64_t(m_nCount) + 16;
  if (want > m_nMax) want = m_nMax;
  if (want <= m_nCount || want > 0xFFFFFFFFu / sizeof(t_Run)) return false;
  auto* runs = static_cast<t_Run*>(m_pMemoryManager->Malloc(std::uint32_t(want * sizeof(t_Run))));
  if (runs == nullptr) return false;
  if (m_nCount) std::memcpy(runs, m_pRuns, m_nCount * sizeof(t_Run));
  if (m_pRuns != nullptr) m_pMemoryManager->Free(m_pRuns);
  m_pRuns = runs;
  m_nCapacity = std::uint32_t(want);
  return true;
}

void CRunArray::RemoveAt(std::uint32_t index) {
  std::memmove(&m_pRuns[index], &m_pRuns[index + 1], (m_nCount - index - 1) * sizeof(t_Run));
  --m_nCount;
}

void CRunArray::MergeFrom(std::uint32_t index) {
  while (index + 1 < m_nCount && Continues(m_pRuns[index], m_pRuns[index + 1])) {
    m_pRuns[index].length += m_pRuns[index + 1].length;
    RemoveAt(index + 1);
  }
}

bool CRunArray::Add(std::uint32_t vcn, std::uint32_t lcn, std::uint32_t length) {
  return AddOnce(vcn, lcn, length, 0);
}

bool CRunArray::AddOnce(std::uint32_t vcn, std::uint32_t lcn, std::uint32_t length, int depth) {
  if (length == 0) return true;
  const std::uint64_t end = std::uint64_t(vcn) + length;
  // A run must stay inside 32-bit cluster numbers; the sparse marker is no LCN.
  if (end > 0x100000000ULL) return false;
  if (lcn != kSparseLcn && std::uint64_t(lcn) + length > kSparseLcn) return false;

  std::uint32_t first = 0;
  std::int64_t holder = Find(vcn, &first);
  if (holder >= 0) first = std::uint32_t(holder);

  // A bounded list that cannot take the new run and a split tail forgets a
  // third of its runs, chosen away from the place of the change.
  if (std::uint64_t(m_nCount) + 2 > m_nMax) {
    std::uint32_t t = m_nCount / 3;
    if (m_nMax < 3 || t == 0) return false;
    std::uint32_t keepFrom, keepTo;
    if (first < t) {
      keepFrom = 0, keepTo = 2 * t;
    } else if (first > 2 * t) {
      keepFrom = t, keepTo = m_nCount;
    } else {
      keepFrom = t / 2, keepTo = 2 * t + t / 2;
      if (keepTo > m_nCount) keepTo = m_nCount;
    }
    std::memmove(m_pRuns, m_pRuns + keepFrom, (keepTo - keepFrom) * sizeof(t_Run));
    m_nCount = keepTo - keepFrom;
    if (depth > 2) return false;
    return AddOnce(vcn, lcn, length, depth + 1);
  }

  // Cut what the new run covers: a holder that starts before it keeps its
  // head, one that ends after it keeps its tail.
  std::uint32_t i = first;
  if (i < m_nCount && m_pRuns[i].vcn < vcn) {
    t_Run& h = m_pRuns[i];
    if (End(h) > end) {
      t_Run tail{std::uint32_t(end), h.lcn == kSparseLcn ? kSparseLcn : std::uint32_t(h.lcn + (end - h.vcn)),
                 std::uint32_t(End(h) - end)};
      h.length = vcn - h.vcn;
      if (!Grow()) return false;
      std::memmove(&m_pRuns[i + 2], &m_pRuns[i + 1], (m_nCount - i - 1) * sizeof(t_Run));
      m_pRuns[i + 1] = tail;
      ++m_nCount;
    } else {
      h.length = vcn - h.vcn;
    }
    ++i;
  }
  while (i < m_nCount && m_pRuns[i].vcn < end) {
    t_Run& r = m_pRuns[i];
    if (End(r) <= end) {
      RemoveAt(i);
      continue;
    }
    std::uint32_t cut = std::uint32_t(end - r.vcn);
    r.vcn += cut;
    if (r.lcn != kSparseLcn) r.lcn += cut;
    r.length -= cut;
    break;
  }
  if (!Grow()) return false;
  std::memmove(&m_pRuns[i + 1], &m_pRuns[i], (m_nCount - i) * sizeof(t_Run));
  m_pRuns[i] = t_Run{vcn, lcn, length};
  ++m_nCount;
  MergeFrom(i);
  if (i > 0) MergeFrom(i - 1);
  return true;
}

bool CRunArray::Lookup(std::uint32_t vcn, std::uint32_t* lcn, std::uint32_t* remaining) const {
  if (m_pRuns == nullptr || m_nCount == 0) return false;
  std::int64_t i = Find(vcn, nullptr);
  if (i < 0) return false;
  const t_Run& r = m_pRuns[i];
  if (lcn != nullptr) *lcn = r.lcn == kSparseLcn ? kSparseLcn : r.lcn + (vcn - r.vcn);
  if (remaining != nullptr) *remaining = std::uint32_t(End(r) - vcn);
  return true;
}

bool CRunArray::LookupNext(std::uint32_t vcn, std::uint32_t limit, std::uint32_t* start, std::uint32_t* lcn,
                           std::uint32_t* length) const {
  if (m_pRuns == nullptr || m_nCount == 0) return false;
  std::uint32_t ins = 0;
  std::int64_t i = Find(vcn, &ins);
  if (i >= 0) {
    const t_Run& r = m_pRuns[i];
    if (start != nullptr) *start = vcn;
    if (lcn != nullptr) *lcn = r.lcn == kSparseLcn ? kSparseLcn : r.lcn + (vcn - r.vcn);
    if (length != nullptr) *length = std::uint32_t(End(r) - vcn);
    return true;
  }
  if (ins >= m_nCount || m_pRuns[ins].vcn > limit) return false;
  if (start != nullptr) *start = m_pRuns[ins].vcn;
  if (lcn != nullptr) *lcn = m_pRuns[ins].lcn;
  if (length != nullptr) *length = m_pRuns[ins].length;
  return true;
}

bool CRunArray::GetRun(std::uint32_t index, std::uint32_t* vcn, std::uint32_t* lcn, std::uint32_t* length) const {
  if (index >= m_nCount) return false;
  if (vcn != nullptr) *vcn = m_pRuns[index].vcn;
  if (lcn != nullptr) *lcn = m_pRuns[index].lcn;
  if (length != nullptr) *length = m_pRuns[index].length;
  return true;
}

void CRunArray::Truncate(std::uint32_t vcn) {
  std::uint32_t ins = 0;
  std::int64_t i = Find(vcn, &ins);
  if (i >= 0) {
    t_Run& r = m_pRuns[i];
    r.length = vcn - r.vcn;
    m_nCount = r.length == 0 ? std::uint32_t(i) : std::uint32_t(i + 1);
  } else {
    m_nCount = ins;
  }
  if (m_nCapacity / 2 > m_nCount + 16) {
    if (m_nCount == 0) {
      m_pMemoryManager->Free(m_pRuns);
      m_pRuns = nullptr;
      m_nCapacity = 0;
    } else if (auto* runs = static_cast<t_Run*>(m_pMemoryManager->Malloc(m_nCount * sizeof(t_Run)))) {
      std::memcpy(runs, m_pRuns, m_nCount * sizeof(t_Run));
      m_pMemoryManager->Free(m_pRuns);
      m_pRuns = runs;
      m_nCapacity = m_nCount;
    }
  }
}

std::uint32_t CRunArray::GetMemoryUsage(bool includeSelf) const {
  return m_nCapacity * 12 + (includeSelf ? std::uint32_t(sizeof(*this)) : 0);
}

}  // namespace ZYNK
