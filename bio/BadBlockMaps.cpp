#include "bio/BadBlockMaps.h"

#include <new>

CBadBlockMaps::CBadBlockMaps(int capacity) { m_items.resize(capacity > 0 ? static_cast<std::size_t>(capacity) : 0); }

int CBadBlockMaps::FindIndex(int key) const {
  for (int i = 0; i < m_count; ++i)
    if (m_items[static_cast<std::size_t>(i)] && m_items[static_cast<std::size_t>(i)]->GetKey() == key) return i;
  return -1;
}

CBadBlockMap* CBadBlockMaps::GetAt(int index) const {
  if (index < 0 || index >= static_cast<int>(m_items.size())) return nullptr;
  return m_items[static_cast<std::size_t>(index)].get();
}

CBadBlockMap* CBadBlockMaps::Find(int key) const {
  const int i = FindIndex(key);
  return i < 0 ? nullptr : GetAt(i);
}

CBadBlockMap* CBadBlockMaps::AddMap(int key, std::uint64_t bits) {
  if (m_items.empty()) return nullptr;
  int index = FindIndex(key);
  if (index < 0) {
    if (m_count < static_cast<int>(m_items.size())) {
      index = m_count++;
    } else {
      index = static_cast<int>(m_items.size()) - 1;
    }
  }
  auto& slot = m_items[static_cast<std::size_t>(index)];
  slot.reset(new (std::nothrow) CBadBlockMap(key, bits));
  return slot.get();
}

std::uint8_t CBadBlockMaps::SetEnabled(std::uint8_t value) {
  const std::uint8_t old = m_enabled;
  m_enabled = value;
  return old;
}

std::uint8_t CBadBlockMaps::SetRetry(std::uint8_t value) {
  const std::uint8_t old = m_retry;
  m_retry = value;
  return old;
}

int CBadBlockMaps::RecordDiskError(int diskIndex, std::uint64_t sector, std::uint32_t count, int code, int* answer) {
  if (answer) *answer = m_retry;
  if (!m_enabled || diskIndex < 0 || diskIndex >= m_count) return 0;
  CBadBlockMap* map = Find(diskIndex);
  if (!map) return 0;
  if (code != 0) {
    map->IncErrorCount();
  } else {
    map->ResetErrorCount();
  }
  map->SetRange(sector, count, code != 0 ? 1 : 0);
  return map->GetErrorCount();
}

CBadBlockMaps* CreateBadBlockMaps(int capacity) { return new (std::nothrow) CBadBlockMaps(capacity); }
