#include "engine/model/DiskRangeBlock.h"

#include "bio/BlockDevices.h"
#include "engine/model/HardDisk.h"

namespace {
constexpr std::uint32_t kDeviceReadOnly = 0xA0000120;  // the driver's "write protected"
// Lazy writes start going out every 64 MiB, so that the sync that ends a
// long job has little left to wait for.
constexpr std::uint64_t kWritebackSectors = 131072;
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
  const std::uint32_t rc = m_writesNow    ? m_disk->WriteSectorsNow(s, n, buffer)
                           : m_deferSyncs ? m_disk->WriteSectorsUnsynced(s, n, buffer)
                                          : m_disk->WriteSectors(s, n, buffer);
  if (rc != 0) return rc;
  if (!m_deferSyncs && !(m_disk->GetDriveParams().ioFlags & bio::kIoNoFlush)) return 0;
  m_unsynced = true;
  if ((m_unsyncedSectors += n) >= kWritebackSectors) {
    StartDriveWriteback(&m_disk->GetDriveParams());
    m_unsyncedSectors = 0;
  }
  return 0;
}

CDiskRangeBlock::~CDiskRangeBlock() { (void)Flush(); }

std::uint32_t CDiskRangeBlock::DeferSyncs(bool on) {
  m_deferSyncs = on;
  return on ? 0 : Flush();
}

std::uint32_t CDiskRangeBlock::Flush() {
  if (m_readOnly || !m_disk || !m_unsynced) return 0;
  const std::uint32_t e = m_disk->SyncWrites();
  if (e == 0) {
    m_unsynced = false;
    m_unsyncedSectors = 0;
  }
  return e;
}
