#include "engine/model/DriverGlue.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "bio/Mounts.h"

// ---- packed arrays ------------------------------------------------------------

CPackedArray::CPackedArray(std::uint32_t distinctValues, std::uint8_t* bytes, std::uint32_t count)
    : m_values(distinctValues), m_bytes(bytes), m_count(count) {
  m_bits = 1;
  while ((1u << m_bits) < distinctValues) ++m_bits;
}

std::uint32_t CPackedArray::Get(std::uint32_t index) const {
  if (index >= m_count) return 0;
  std::uint64_t bit = std::uint64_t{index} * m_bits;
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < m_bits; ++i, ++bit)
    if (m_bytes[bit >> 3] & (1u << (bit & 7))) v |= 1u << i;
  return v;
}

void CPackedArray::Set(std::uint32_t index, std::uint32_t value) {
  if (index >= m_count) return;
  std::uint64_t bit = std::uint64_t{index} * m_bits;
  for (std::uint32_t i = 0; i < m_bits; ++i, ++bit) {
    std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit & 7));
    if (value & (1u << i))
      m_bytes[bit >> 3] |= mask;
    else
      m_bytes[bit >> 3] &= static_cast<std::uint8_t>(~mask);
  }
}

// ---- the status map -------------------------------------------------------------

void CBlockStatusMap::AttachSource(std::uint32_t clusters, std::uint8_t* bitmap) {
  m_source = std::make_unique<CPackedArray>(2, bitmap, clusters);
}

void CBlockStatusMap::AttachCells(std::uint32_t cells, std::uint8_t* buffer) {
  m_cells = std::make_unique<CPackedArray>(5, buffer, cells);
}

int CBlockStatusMap::ClassifyCell(std::uint32_t first, std::uint32_t count, std::uint32_t* status) const {
  bool used = false, free = false, inFirst = false, inSecond = false;
  const std::uint32_t len = m_highlight.length;
  const std::uint32_t flags = m_highlight.flags;
  auto inside = [len](std::uint32_t c, std::uint32_t start) {
    return c >= start && std::uint64_t{c} < std::uint64_t{start} + len;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t c = first + i;
    if (len) {
      if ((flags & 1) && inside(c, m_highlight.firstStart)) {
        inFirst = true;
        break;
      }
      if ((flags & 2) && inside(c, m_highlight.secondStart)) {
        inSecond = true;
        break;
      }
    }
    if (m_source && m_source->Get(c))
      used = true;
    else
      free = true;
    if (used && free) break;
  }
  if (inFirst)
    *status = kCellFirstRange;
  else if (inSecond)
    *status = kCellSecondRange;
  else if (used && free)
    *status = kCellMixed;
  else
    *status = used ? kCellUsed : kCellFree;
  return 0;
}

int CBlockStatusMap::Update(std::uint32_t first, std::uint32_t count) {
  if (!m_cells || m_cells->Count() == 0) return 1;
  if (m_clustersPerCell == 0) {
    std::uint32_t clusters = m_source ? m_source->Count() : 0;
    m_clustersPerCell = (clusters + m_cells->Count() - 1) / m_cells->Count();
    if (m_clustersPerCell == 0) return 1;
  }
  const std::uint32_t total = m_source ? m_source->Count() : 0;
  const std::uint32_t lastCell = static_cast<std::uint32_t>((std::uint64_t{first} + count) / m_clustersPerCell);
  for (std::uint32_t cell = first / m_clustersPerCell; cell <= lastCell && cell < m_cells->Count(); ++cell) {
    std::uint64_t start = std::uint64_t{cell} * m_clustersPerCell;
    if (start >= total) break;
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(m_clustersPerCell, total - start));
    std::uint32_t status = 0;
    if (ClassifyCell(static_cast<std::uint32_t>(start), n, &status) != 0) return 1;
    m_cells->Set(cell, status);
  }
  return 0;
}

void CBlockStatusMap::UpdateRange(std::uint32_t start, std::uint32_t length) {
  if (length) Update(start, length - 1);
}

int CBlockStatusMap::SetHighlight(const BlockHighlight* highlight) {
  if (!highlight) return 1;
  BlockHighlight old = m_highlight;
  m_highlight = *highlight;
  if (old.flags & 1) UpdateRange(old.firstStart, old.length);
  if (old.flags & 2) UpdateRange(old.secondStart, old.length);
  if (m_highlight.flags & 1)
    UpdateRange(m_highlight.firstStart, m_highlight.length);
  else if (m_highlight.flags & 2)
    UpdateRange(m_highlight.secondStart, m_highlight.length);
  return 0;
}

// ---- the name queue ---------------------------------------------------------------

CNameQueue::Node* CNameQueue::Push(const void* bytes, std::uint32_t length) {
  auto* node = static_cast<Node*>(std::malloc(offsetof(Node, bytes) + std::size_t{length} + 2));
  if (!node) return nullptr;
  node->next = nullptr;
  node->length = length;
  if (length) std::memcpy(node->bytes, bytes, length);
  node->bytes[length] = 0;
  node->bytes[length + 1] = 0;
  (m_tail ? m_tail->next : m_head) = node;
  m_tail = node;
  return node;
}

bool CNameQueue::Pop(void* destination) {
  if (!m_head) return false;
  Node* node = m_head;
  std::memcpy(destination, node->bytes, std::size_t{node->length} + 2);
  m_head = node->next;
  if (!m_head) m_tail = nullptr;
  std::free(node);
  return true;
}

void CNameQueue::Clear() {
  while (m_head) {
    Node* next = m_head->next;
    std::free(m_head);
    m_head = next;
  }
  m_tail = nullptr;
}

namespace {
// The block layer loads a module and reads the kernel's list on every ask;
// records are filled often, so each kind is asked once per process.
std::atomic<std::int8_t> g_mountable[24] = {};  // 0 not asked, 1 yes, -1 no

bool CachedMountable(std::uint8_t kind) {
  if (kind >= 24) return false;
  std::int8_t known = g_mountable[kind].load();
  if (known == 0) {
    known = IsFSMountable(kind) ? 1 : -1;
    g_mountable[kind].store(known);
  }
  return known > 0;
}
}  // namespace

bool IsFsKindMountable(std::uint8_t fsKind) {
  if (fsKind == 4) return CachedMountable(4) || CachedMountable(21);
  return CachedMountable(fsKind);
}
