#pragma once
// A block device laid over another one while a volume is rebuilt in place:
// reads and writes of units that a run array maps go to their new places,
// everything else straight to the inner device.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/RunArray.h"

namespace ZYNK {

class CRemapRWBlock final : public CForwardingRWBlock {
 public:
  // Units are the inner device's sectors: the map's extents (first unit,
  // target unit, length) move units; unmapped units, extents onto
  // themselves and holes stay where they are. Without a map nothing moves.
  CRemapRWBlock(CRWBlock* inner, const CRunArray* map);
  ~CRemapRWBlock() = default;

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    return Transfer(first, buffer, count, false);
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    return Transfer(first, const_cast<void*>(buffer), count, true);
  }
  std::uint32_t GetUnitShift() const { return m_nUnitShift; }

 private:
  // Where unit u lies and for how many units (at most `wanted`) it stays
  // contiguous there.
  void Lookup(std::uint32_t unit, std::uint32_t wanted, std::uint32_t* target, std::uint32_t* count) const;
  std::uint32_t Transfer(std::uint64_t first, void* buffer, std::uint32_t count, bool write);

  const CRunArray* m_pMap;
  std::uint32_t m_nUnitShift;
};

}  // namespace ZYNK
