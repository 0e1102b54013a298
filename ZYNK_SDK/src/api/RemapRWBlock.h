#pragma once
// A block device over another one that sends the sectors of mapped extents
// to their new places: reads and writes are split at the map's extent edges.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/RunArray.h"

namespace ZYNK {

class CRemapRWBlock final : public CForwardingRWBlock {
 public:
  // The map takes sector numbers of the inner device's current block size.
  CRemapRWBlock(CRWBlock* inner, const CRunArray* map) : CForwardingRWBlock(inner), m_pMap(map) {}
  ~CRemapRWBlock() = default;

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    return Transfer(first, buffer, count, false);
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    return Transfer(first, const_cast<void*>(buffer), count, true);
  }

 private:
  std::uint32_t Transfer(std::uint64_t first, void* buffer, std::uint32_t count, bool write);

  const CRunArray* m_pMap;
};

}  // namespace ZYNK
