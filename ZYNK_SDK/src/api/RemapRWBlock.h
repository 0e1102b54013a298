#pragma once
// A block device over another one that sends the sectors of mapped extents
// to their new places: reads and writes are split at the map's extent edges.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/RunArray.h"

namespace ZYNK {

class CRemapRWBlock final : public CRWBlock {
 public:
  // The map takes sector numbers of the inner device's current block size.
  CRemapRWBlock(CRWBlock* inner, const CRunArray* map) : m_pInner(inner), m_pMap(map) {}
  ~CRemapRWBlock() = default;

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    return Transfer(first, buffer, count, false);
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    return Transfer(first, const_cast<void*>(buffer), count, true);
  }
  std::uint32_t GetBlockSize() override { return m_pInner->GetBlockSize(); }
  void SetBlockSize(std::uint32_t size) override { m_pInner->SetBlockSize(size); }
  std::uint64_t GetNumberOfBlocks() override { return m_pInner->GetNumberOfBlocks(); }
  void SetVFSContext(void* context) override { m_pInner->SetVFSContext(context); }
  std::uint32_t SetCachePrty(std::uint32_t priority) override { return m_pInner->SetCachePrty(priority); }
  std::uint32_t Flush() override { return m_pInner->Flush(); }
  bool IsReadOnly() override { return m_pInner->IsReadOnly(); }
  std::uint32_t GetSectorSize() override { return m_pInner->GetSectorSize(); }
  std::uint32_t Verify(const std::uint64_t& first, std::uint32_t count) override {
    return m_pInner->Verify(first, count);
  }

 private:
  std::uint32_t Transfer(std::uint64_t first, void* buffer, std::uint32_t count, bool write);

  CRWBlock* m_pInner;
  const CRunArray* m_pMap;
};

}  // namespace ZYNK
