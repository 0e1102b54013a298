#pragma once
// Growth of the plain arrays the NTFS driver keeps through its memory
// manager.
#include <cstdint>
#include <cstring>

#include "ZYNK_SDK/src/api/MemoryManager.h"

namespace ZYNK {

// Makes room for `more` items after `count` in an array of the memory
// manager, its capacity doubled (at least `first`); false without memory,
// the array then as it was.
template <typename T>
bool GrowArray(CMemoryManager* manager, T*& array, std::uint32_t count, std::uint32_t& capacity, std::uint32_t more,
               std::uint32_t first) {
  if (count + more <= capacity) return true;
  std::uint32_t grown = capacity ? capacity * 2 : first;
  while (grown < count + more) grown *= 2;
  auto* bigger = static_cast<T*>(manager->Malloc(grown * sizeof(T)));
  if (bigger == nullptr) return false;
  if (count) std::memcpy(bigger, array, count * sizeof(T));
  if (array) manager->Free(array);
  array = bigger;
  capacity = grown;
  return true;
}

}  // namespace ZYNK
