#include "ZYNK_SDK/src/ntfs2/NtfsFormat.h"

namespace ZYNK {

CRangeList::CRangeList(CMemoryManager* manager) : CMemBased(manager) {
  m_sentinel.next = m_sentinel.prev = &m_sentinel;
  m_sentinel.first = m_sentinel.last = 0;
  m_pCursor = &m_sentinel;
}

CRangeList::~CRangeList() { RemoveAll(); }

CRangeList::t_Node* CRangeList::NewNode(std::uint32_t first, std::uint32_t last, t_Node* before) {
  auto* n = static_cast<t_Node*>(m_pMemoryManager->Malloc(sizeof(t_Node)));
  if (n == nullptr) return nullptr;
  n->first = first;
  n->last = last;
  n->next = before;
  n->prev = before->prev;
  before->prev->next = n;
  before->prev = n;
  return n;
}

void CRangeList::Unlink(t_Node* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  if (m_pCursor == node) m_pCursor = node->next;
  m_pMemoryManager->Free(node);
}

bool CRangeList::Add(std::uint32_t first, std::uint32_t count) {
  if (count == 0) return true;
  const std::uint32_t last = std::uint32_t(std::uint64_t(first) + count - 1 > 0xFFFFFFFFULL ? 0xFFFFFFFF
                                                                                           : first + count - 1);
  // The first node that ends at or after the value before `first` touches
  // or overlaps the new range; every later node up to `last + 1` is merged.
  t_Node* n = m_sentinel.next;
  while (n != &m_sentinel && std::uint64_t(n->last) + 1 < first) n = n->next;
  if (n == &m_sentinel || (last != 0xFFFFFFFF && n->first > last + 1)) {
    if (NewNode(first, last, n) == nullptr) return false;
    m_nCount += std::uint64_t(last) - first + 1;
    return true;
  }
  // Only the values not covered yet count.
  std::uint64_t covered = 0;
  for (t_Node* k = n; k != &m_sentinel && (last == 0xFFFFFFFF || k->first <= last + 1); k = k->next) {
    const std::uint32_t a = k->first > first ? k->first : first, b = k->last < last ? k->last : last;
    if (a <= b) covered += std::uint64_t(b) - a + 1;
  }
  m_nCount += std::uint64_t(last) - first + 1 - covered;
  if (first < n->first) n->first = first;
  if (last > n->last) n->last = last;
  while (n->next != &m_sentinel && (n->last == 0xFFFFFFFF || n->next->first <= n->last + 1)) {
    if (n->next->last > n->last) n->last = n->next->last;
    Unlink(n->next);
  }
  return true;
}

bool CRangeList::Remove(std::uint32_t first, std::uint32_t count) {
  if (count == 0) return true;
  const std::uint32_t last = std::uint32_t(std::uint64_t(first) + count - 1 > 0xFFFFFFFFULL ? 0xFFFFFFFF
                                                                                           : first + count - 1);
  for (t_Node* n = m_sentinel.next; n != &m_sentinel;) {
    t_Node* next = n->next;
    if (n->first > last) break;
    if (n->last >= first) {
      const std::uint32_t a = n->first > first ? n->first : first, b = n->last < last ? n->last : last;
      if (n->first < first && n->last > last) {
        // Split: the upper part becomes a node of its own.
        if (NewNode(last + 1, n->last, next) == nullptr) return false;
        n->last = first - 1;
      } else if (n->first >= first && n->last <= last) {
        Unlink(n);
      } else if (n->first < first) {
        n->last = first - 1;
      } else {
        n->first = last + 1;
      }
      m_nCount -= std::uint64_t(b) - a + 1;
    }
    n = next;
  }
  return true;
}

bool CRangeList::Contains(std::uint32_t value) const {
  for (const t_Node* n = m_sentinel.next; n != &m_sentinel && n->first <= value; n = n->next) {
    if (value <= n->last) return true;
  }
  return false;
}

bool CRangeList::Intersects(std::uint32_t first, std::uint32_t count) const {
  if (count == 0) return false;
  const std::uint64_t last = std::uint64_t(first) + count - 1;
  for (const t_Node* n = m_sentinel.next; n != &m_sentinel && n->first <= last; n = n->next) {
    if (n->last >= first) return true;
  }
  return false;
}

void CRangeList::RemoveAll() {
  while (m_sentinel.next != &m_sentinel) Unlink(m_sentinel.next);
  m_pCursor = &m_sentinel;
  m_nCount = 0;
}

bool CRangeList::First(std::uint32_t* first, std::uint32_t* count) {
  m_pCursor = m_sentinel.next;
  return Next(first, count);
}

bool CRangeList::Next(std::uint32_t* first, std::uint32_t* count) {
  if (m_pCursor == &m_sentinel) return false;
  *first = m_pCursor->first;
  // A range of all 2^32 values does not fit a count; it never occurs for
  // clusters, whose count is at most 0xFFFFFFFE.
  *count = m_pCursor->last - m_pCursor->first + 1;
  m_pCursor = m_pCursor->next;
  return true;
}

bool CRangeList::FirstValue(std::uint32_t* value) {
  m_pCursor = m_sentinel.next;
  if (m_pCursor == &m_sentinel) return false;
  *value = m_pCursor->first;
  return true;
}

bool CRangeList::NextValue(std::uint32_t* value) {
  if (m_pCursor == &m_sentinel) return false;
  if (*value >= m_pCursor->first && *value < m_pCursor->last) {
    ++*value;
    return true;
  }
  m_pCursor = m_pCursor->next;
  if (m_pCursor == &m_sentinel) return false;
  *value = m_pCursor->first;
  return true;
}

}  // namespace ZYNK
