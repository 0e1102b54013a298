#pragma once
// A hash index of the names of one large directory: name hash -> position
// of the object's first entry. Lookups and new names then cost one probe
// instead of a scan of the whole directory.
#include <cstdint>

#include "ZYNK_SDK/src/api/MemoryManager.h"

namespace ZYNK {

class CFatNameIndex : public CMemBased {
 public:
  explicit CFatNameIndex(CMemoryManager* manager) : CMemBased(manager) {}
  ~CFatNameIndex() override;

  // False when memory runs out (the index is then incomplete).
  [[nodiscard]] bool Add(std::uint32_t hash, std::uint32_t position);
  void Remove(std::uint32_t hash, std::uint32_t position);
  // The next position stored under the hash; *cursor starts at 0.
  bool Find(std::uint32_t hash, std::uint32_t* cursor, std::uint32_t* position) const;

 private:
  struct t_Slot {
    std::uint32_t hash;
    std::uint32_t position;  // kEmpty, kRemoved or a position
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  static constexpr std::uint32_t kRemoved = 0xFFFFFFFE;
  bool Rehash(std::uint32_t capacity);

  t_Slot* m_pSlots = nullptr;
  std::uint32_t m_nCapacity = 0;  // a power of two
  std::uint32_t m_nUsed = 0;      // live and removed slots
  std::uint32_t m_nLive = 0;
};

}  // namespace ZYNK
