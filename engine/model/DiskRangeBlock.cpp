#include "engine/model/DiskRangeBlock.h"

#include "engine/model/HardDisk.h"

namespace {
constexpr std::uint32_t kDeviceReadOnly = 0xA0000120;  // the driver's "write protected"
}

void CDiskRangeBlock::SetBlockSize(std::uint32_t size) {
  if (size >= 512 && size <= 65536 && !(size & (size - 1))) m_blockSize = size;
}

bool CDiskRangeBlock::ToSectors(std::uint64_t first, std::uint32_t count, std::uint64_t* sector,
                                std::uint32_t* sectors) const {
  const std::uint64_t per = m_blockSize / 512;
  const std::uint64_t n = std::uint64_t{count} * per;
  if (first > m_count / per || n > m_count - first * per || n > 0xFFFFFFFFu) return false;
  *sector = m_first + first * per;
  *sectors = static_cast<std::uint32_t>(n);
  return true;
}

std::uint32_t CDiskRangeBlock::ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) {
  if (count == 0) return 0;
  std::uint64_t s;
  std::uint32_t n;
  if (!m_disk || !buffer || !ToSectors(first, count, &s, &n)) return zerr::kBadParameter;
  return m_disk->ReadSectorsNow(s, n, buffer);
}

std::uint32_t CDiskRangeBlock::WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) {
  if (m_readOnly) return kDeviceReadOnly;
  if (count == 0) return 0;
  std::uint64_t s;
  std::uint32_t n;
  if (!m_disk || !buffer || !ToSectors(first, count, &s, &n)) return zerr::kBadParameter;
  if (!m_deferSyncs) return m_disk->WriteSectors(s, n, buffer);
  m_unsynced = true;
  return m_disk->WriteSectorsUnsynced(s, n, buffer);
}

CDiskRangeBlock::~CDiskRangeBlock() { (void)Flush(); }

std::uint32_t CDiskRangeBlock::DeferSyncs(bool on) {
  m_deferSyncs = on;
  return on ? 0 : Flush();
}

std::uint32_t CDiskRangeBlock::Flush() {
  if (!m_unsynced || !m_disk) return 0;
  const std::uint32_t e = m_disk->SyncWrites();
  if (e == 0) m_unsynced = false;
  return e;
}
