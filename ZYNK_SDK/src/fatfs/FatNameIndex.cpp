#include "ZYNK_SDK/src/fatfs/FatNameIndex.h"

namespace ZYNK {

CFatNameIndex::~CFatNameIndex() {
  if (m_pSlots != nullptr) m_pMemoryManager->Free(m_pSlots);
}

bool CFatNameIndex::Rehash(std::uint32_t capacity) {
  auto* slots = static_cast<t_Slot*>(m_pMemoryManager->Malloc(capacity * sizeof(t_Slot)));
  if (slots == nullptr) return false;
  for (std::uint32_t i = 0; i < capacity; ++i) slots[i] = {0, kEmpty};
  for (std::uint32_t i = 0; i < m_nCapacity; ++i) {
    const t_Slot& s = m_pSlots[i];
    if (s.position == kEmpty || s.position == kRemoved) continue;
    std::uint32_t at = s.hash & (capacity - 1);
    while (slots[at].position != kEmpty) at = (at + 1) & (capacity - 1);
    slots[at] = s;
  }
  if (m_pSlots != nullptr) m_pMemoryManager->Free(m_pSlots);
  m_pSlots = slots;
  m_nCapacity = capacity;
  m_nUsed = m_nLive;
  return true;
}

bool CFatNameIndex::Add(std::uint32_t hash, std::uint32_t position) {
  // At most half the slots in use, removed ones counted, so probes stay short.
  if (2 * (m_nUsed + 1) > m_nCapacity) {
    std::uint32_t capacity = m_nCapacity == 0 ? 64 : m_nCapacity;
    while (2 * (m_nLive + 1) > capacity / 2) capacity *= 2;
    if (!Rehash(capacity)) return false;
  }
  std::uint32_t at = hash & (m_nCapacity - 1);
  while (m_pSlots[at].position != kEmpty) at = (at + 1) & (m_nCapacity - 1);
  m_pSlots[at] = {hash, position};
  ++m_nUsed;
  ++m_nLive;
  return true;
}

void CFatNameIndex::Remove(std::uint32_t hash, std::uint32_t position) {
  if (m_nCapacity == 0) return;
  for (std::uint32_t at = hash & (m_nCapacity - 1), n = 0; n < m_nCapacity; at = (at + 1) & (m_nCapacity - 1), ++n) {
    t_Slot& s = m_pSlots[at];
    if (s.position == kEmpty) return;
    if (s.position == position && s.hash == hash) {
      s.position = kRemoved;
      --m_nLive;
      return;
    }
  }
}

bool CFatNameIndex::Find(std::uint32_t hash, std::uint32_t* cursor, std::uint32_t* position) const {
  if (m_nCapacity == 0) return false;
  for (std::uint32_t n = *cursor; n < m_nCapacity; ++n) {
    const t_Slot& s = m_pSlots[(hash + n) & (m_nCapacity - 1)];
    if (s.position == kEmpty) return false;
    if (s.position != kRemoved && s.hash == hash) {
      *cursor = n + 1;
      *position = s.position;
      return true;
    }
  }
  return false;
}

}  // namespace ZYNK
