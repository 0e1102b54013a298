#include "fdisk/src/RWBlockEx.h"

#include <new>

#include "fdisk/src/TableIo.h"

CPrtRWBlock::CPrtRWBlock(ZYNK::CMemoryManager* manager, ZYNK::CRWBlock* parent, std::uint64_t start,
                         std::uint64_t length, bool readOnly)
    : ZYNK::CMemBased(manager),
      m_pParent(parent),
      m_nSectorLog(Log2Of(parent->GetSectorSize())),
      m_bReadOnly(readOnly ? 1 : 0),
      m_nStart(start),
      m_nLength(length) {
  if (m_nSectorLog < 9) m_nSectorLog = 9;
  m_nBlockLog = m_nSectorLog;
}

void CPrtRWBlock::SetBlockSize(std::uint32_t size) {
  if (size != GetBlockSize()) m_nBlockLog = ZYNK::GetLog2OfBlockSize(size);
}

std::uint32_t CPrtRWBlock::ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) {
  return Transfer(first, buffer, count, Op::kRead);
}

std::uint32_t CPrtRWBlock::WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) {
  if (m_bReadOnly) return FDISK_FAIL(fdr::kDriverReadOnly);
  return Transfer(first, const_cast<void*>(buffer), count, Op::kWrite);
}

std::uint32_t CPrtRWBlock::Verify(const std::uint64_t& first, std::uint32_t count) {
  return Transfer(first, nullptr, count, Op::kVerify);
}

void CPrtRWBlock::Release() { delete this; }

std::uint32_t CPrtRWBlock::Transfer(std::uint64_t first, void* buffer, std::uint32_t count, Op op) {
  if (!m_pParent) return FDISK_FAIL(fdr::kBadArgument);
  if (count == 0) return 0;
  // Whole blocks must map to whole parent sectors.
  if (m_nBlockLog < m_nSectorLog) return FDISK_FAIL(fdr::kBadArgument);
  // The range check: a transfer must lie wholly inside [start, start + length).
  const std::uint64_t blocks = m_nLength >> m_nBlockLog;
  if (first >= blocks || count > blocks - first) return FDISK_FAIL(fdr::kDriverBadParameters);
  const std::uint64_t position = (first << m_nBlockLog) + m_nStart;
  const std::uint64_t sector = position >> m_nSectorLog;
  const std::uint64_t parentCount64 = static_cast<std::uint64_t>(count) << (m_nBlockLog - m_nSectorLog);
  if (parentCount64 > 0xFFFFFFFFu) return FDISK_FAIL(fdr::kDriverBadParameters);
  const auto parentCount = static_cast<std::uint32_t>(parentCount64);
  std::uint32_t rc;
  {
    ZYNK::CRWBlock::CBlockSize guard(m_pParent, 1u << m_nSectorLog);
    switch (op) {
      case Op::kRead: rc = m_pParent->ReadBlocks(sector, buffer, parentCount); break;
      case Op::kWrite: rc = m_pParent->WriteBlocks(sector, buffer, parentCount); break;
      case Op::kVerify: rc = m_pParent->Verify(sector, parentCount); break;
      default: rc = fdr::kBadArgument; break;
    }
  }
  return rc ? FDISK_FAIL(rc) : 0;
}

FDiskResult CreatePrtRWBlock(ZYNK::CRWBlock* parent, ZYNK::CMemoryManager* manager, std::uint64_t start,
                             std::uint64_t length, bool readOnly, CRWBlockEx** out) {
  if (!parent || !manager || !out) return FDISK_FAIL(fdr::kBadArgument);
  *out = nullptr;
  auto* device = new (manager) CPrtRWBlock(manager, parent, start, length, readOnly);
  if (!device) return FDISK_FAIL(fdr::kNoMemory);
  *out = device;
  return 0;
}
