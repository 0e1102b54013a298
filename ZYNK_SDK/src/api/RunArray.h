#pragma once
// A sorted list of extents mapping virtual clusters of one file onto volume
// clusters, the 256-bucket hash of cached objects, a block device that
// forwards everything but the transfers, and a read-only one made of it.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ZYNK {

constexpr std::uint32_t kSparseLcn = 0xFFFFFFFF;

struct t_Run {
  std::uint32_t vcn;
  std::uint32_t lcn;  // kSparseLcn for an unmapped run
  std::uint32_t length;
};

// Runs are sorted, never overlap and never have length 0; touching runs that
// continue each other are merged around each change. A bounded list works as
// a cache: when full it forgets a third of its runs away from the change, and
// the owner reads forgotten runs again from disk.
class CRunArray : public CMemBased {
 public:
  CRunArray(CMemoryManager* manager, std::uint32_t maxBytes);
  ~CRunArray() override;

  // False only when memory runs out; a new run wins over what it covers.
  [[nodiscard]] bool Add(std::uint32_t vcn, std::uint32_t lcn, std::uint32_t length);
  bool Lookup(std::uint32_t vcn, std::uint32_t* lcn, std::uint32_t* remaining) const;
  bool LookupNext(std::uint32_t vcn, std::uint32_t limit, std::uint32_t* start, std::uint32_t* lcn,
                  std::uint32_t* length) const;
  bool GetRun(std::uint32_t index, std::uint32_t* vcn, std::uint32_t* lcn, std::uint32_t* length) const;
  void Truncate(std::uint32_t vcn);
  std::uint32_t GetMemoryUsage(bool includeSelf) const;

  std::uint32_t GetCount() const { return m_nCount; }
  std::uint32_t GetMaxEntries() const { return m_nMax; }
  void Clear() { Truncate(0); }

 private:
  // Index of the run holding vcn, or -1 with the insertion point in *insert.
  std::int64_t Find(std::uint32_t vcn, std::uint32_t* insert) const;
  bool Grow();
  void RemoveAt(std::uint32_t index);
  void MergeFrom(std::uint32_t index);
  bool AddOnce(std::uint32_t vcn, std::uint32_t lcn, std::uint32_t length, int depth);

  std::uint32_t m_nMax;
  std::uint32_t m_nCount = 0;
  std::uint32_t m_nCapacity = 0;
  t_Run* m_pRuns = nullptr;
};

// (key * 0x9E370001) >> 24 over 32 bits: a bucket from 0 to 255.
constexpr std::uint32_t GetHashBucket(std::uint32_t key) { return std::uint32_t(key * 0x9E370001u) >> 24; }

// Passes every operation but the two transfers to an inner device; the owner
// supplies the transfers. It never deletes the inner device.
class CForwardingRWBlock : public CRWBlock {
 public:
  explicit CForwardingRWBlock(CRWBlock* inner) : m_pInner(inner) {}
  std::uint32_t GetBlockSize() override { return m_pInner->GetBlockSize(); }
  void SetBlockSize(std::uint32_t size) override { m_pInner->SetBlockSize(size); }
  std::uint64_t GetNumberOfBlocks() override { return m_pInner->GetNumberOfBlocks(); }
  void SetVFSContext(void*) override {}
  std::uint32_t SetCachePrty(std::uint32_t priority) override { return m_pInner->SetCachePrty(priority); }
  std::uint32_t Flush() override { return m_pInner->Flush(); }
  bool IsReadOnly() override { return m_pInner->IsReadOnly(); }
  std::uint32_t GetSectorSize() override { return m_pInner->GetSectorSize(); }
  std::uint32_t Verify(const std::uint64_t& first, std::uint32_t count) override {
    return m_pInner->Verify(first, count);
  }

 protected:
  ~CForwardingRWBlock() = default;
  CRWBlock* m_pInner;
};

// An inner device as a check sees it: every write is refused.
class CReadOnlyBlock final : public CForwardingRWBlock {
 public:
  explicit CReadOnlyBlock(CRWBlock* inner) : CForwardingRWBlock(inner) {}
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    return m_pInner->ReadBlocks(first, buffer, count);
  }
  std::uint32_t WriteBlocks(const std::uint64_t&, const void*, std::uint32_t) override {
    return ZYNK_ERR_WRITE_PROTECTED;
  }
  bool IsReadOnly() override { return true; }
};

}  // namespace ZYNK
