#include "ZYNK_SDK/src/api/RemapRWBlock.h"

namespace ZYNK {

std::uint32_t CRemapRWBlock::Transfer(std::uint64_t first, void* buffer, std::uint32_t count, bool write) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  const std::uint32_t size = m_pInner->GetBlockSize();
  while (count > 0) {
    std::uint64_t at = first;
    std::uint32_t n = count;
    if (first <= 0xFFFFFFFFULL) {
      std::uint32_t lcn = 0, remaining = 0, start = 0, length = 0;
      const std::uint32_t s = std::uint32_t(first);
      if (m_pMap->Lookup(s, &lcn, &remaining) && lcn != kSparseLcn) {
        at = lcn;
        if (remaining < n) n = remaining;
      } else if (m_pMap->LookupNext(s, 0xFFFFFFFF, &start, &lcn, &length) && start > s && start - s < n) {
        n = start - s;  // unmapped up to the next mapped extent
      }
    }
    const std::uint32_t rc = write ? m_pInner->WriteBlocks(at, p, n) : m_pInner->ReadBlocks(at, p, n);
    if (rc != 0) return rc;
    p += std::uint64_t(n) * size;
    first += n;
    count -= n;
  }
  return 0;
}

}  // namespace ZYNK
