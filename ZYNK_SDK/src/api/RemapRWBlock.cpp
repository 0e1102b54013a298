#include "ZYNK_SDK/src/api/RemapRWBlock.h"

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ZYNK {

CRemapRWBlock::CRemapRWBlock(CRWBlock* inner, const CRunArray* map)
    : CForwardingRWBlock(inner), m_pMap(map), m_nUnitShift(0) {
  const std::uint32_t sector = inner != nullptr ? inner->GetSectorSize() : 512;
  // 512-byte units below 1,024-byte sectors, else one unit per sector.
  m_nUnitShift = 9;
  if (sector >= 1024) {
    m_nUnitShift = 10;
    while ((1u << m_nUnitShift) < sector && m_nUnitShift < 16) ++m_nUnitShift;
  }
}

void CRemapRWBlock::Lookup(std::uint32_t unit, std::uint32_t wanted, std::uint32_t* target,
                           std::uint32_t* count) const {
  *target = unit;
  *count = wanted;
  std::uint32_t lcn = 0, remaining = 0, start = 0, length = 0;
  if (m_pMap->Lookup(unit, &lcn, &remaining) && remaining != 0) {
    if (lcn != kSparseLcn) *target = lcn;
    if (remaining < wanted) *count = remaining;
    return;
  }
  const std::uint64_t last = std::uint64_t(unit) + wanted - 1;
  if (m_pMap->LookupNext(unit, last > 0xFFFFFFFFULL ? 0xFFFFFFFF : std::uint32_t(last), &start, &lcn, &length) &&
      start > unit && start - unit < wanted) {
    // Units up to the next extent stay; an extent onto itself or a hole
    // leaves its units too.
    *count = start - unit;
    if ((lcn == start || lcn == kSparseLcn) && std::uint64_t(start - unit) + length < wanted) {
      *count = start - unit + length;
    }
  }
}

std::uint32_t CRemapRWBlock::Transfer(std::uint64_t first, void* buffer, std::uint32_t count, bool write) {
  auto io = [&](std::uint64_t at, std::uint8_t* p, std::uint32_t n) {
    return write ? m_pInner->WriteBlocks(at, p, n) : m_pInner->ReadBlocks(at, p, n);
  };
  if (m_pMap == nullptr) return io(first, static_cast<std::uint8_t*>(buffer), count);
  auto* p = static_cast<std::uint8_t*>(buffer);
  const std::uint32_t blockSize = m_pInner->GetBlockSize();
  const std::uint32_t unitSize = 1u << m_nUnitShift;
  if (blockSize < unitSize) {
    // Several blocks per unit.
    std::uint32_t f = 0;
    while ((blockSize << f) < unitSize) ++f;
    const std::uint64_t u64 = first >> f;
    if (u64 > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    std::uint32_t unit = std::uint32_t(u64), e = std::uint32_t(first & ((1u << f) - 1));
    while (count > 0) {
      const std::uint32_t units = std::uint32_t((std::uint64_t(e) + count + (1u << f) - 1) >> f);
      std::uint32_t target = 0, n = 0;
      Lookup(unit, units, &target, &n);
      if (n == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      const std::uint64_t fit = (std::uint64_t(n) << f) - e;
      const std::uint32_t blocks = fit < count ? std::uint32_t(fit) : count;
      if (std::uint32_t rc = io((std::uint64_t(target) << f) + e, p, blocks)) return rc;
      p += std::uint64_t(blocks) * blockSize;
      count -= blocks;
      unit += n;
      e = 0;
    }
    return 0;
  }
  // Several units per block: the transfer runs unit by unit at the unit size.
  const std::uint32_t r = blockSize / unitSize;
  const std::uint64_t u64 = first * r;
  const std::uint64_t total = std::uint64_t(count) * r;
  if (u64 > 0xFFFFFFFFULL || u64 + total > 0x100000000ULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CRWBlock::CBlockSize scope(m_pInner, unitSize);
  std::uint32_t unit = std::uint32_t(u64);
  for (std::uint64_t done = 0; done < total;) {
    const std::uint64_t left = total - done;
    std::uint32_t target = 0, n = 0;
    Lookup(unit, left > 0xFFFFFFFFULL ? 0xFFFFFFFF : std::uint32_t(left), &target, &n);
    if (n == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    if (std::uint32_t rc = io(target, p, n)) return rc;
    p += std::uint64_t(n) * unitSize;
    done += n;
    unit += n;
  }
  return 0;
}

}  // namespace ZYNK
