#include "zynkhost/PartitionDevice.h"

#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "bio/BlockDevices.h"

bool CPartitionDevice::Open(std::uint8_t disk, std::uint64_t first, std::uint64_t sectors) {
  if (GetDriveParameters(disk, &m_drive, 0) != 0) return false;
  m_drive.ioFlags = static_cast<std::uint8_t>(m_drive.ioFlags | bio::kIoNoFlush);
  m_first = first;
  m_sectors = sectors;
  m_blockSize = 512;
  return true;
}

void CPartitionDevice::SetBlockSize(std::uint32_t size) {
  // Block sizes are powers of two from one sector on.
  if (size >= 512 && size <= 65536 && (size & (size - 1)) == 0) m_blockSize = size;
}

std::uint32_t CPartitionDevice::Transfer(bool write, std::uint64_t first, void* buffer, std::uint32_t count) {
  if (count == 0) return 0;
  const std::uint64_t perBlock = m_blockSize / 512;
  if (first > GetNumberOfBlocks() || count > GetNumberOfBlocks() - first) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  const std::uint64_t sector = m_first + first * perBlock;
  const std::uint64_t total = count * perBlock;
  auto* p = static_cast<std::uint8_t*>(buffer);
  constexpr std::uint64_t kRun = 128;
  for (std::uint64_t done = 0; done < total;) {
    const std::uint32_t n = static_cast<std::uint32_t>(total - done < kRun ? total - done : kRun);
    if (AbsRW(write ? bio::kAbsWrite : 0, &m_drive, sector + done, n, p + done * 512) != 0)
      return write ? ZYNK::ZYNK_ERR_CANT_WRITE : ZYNK::ZYNK_ERR_CANT_READ;
    done += n;
  }
  return 0;
}

std::uint32_t CPartitionDevice::ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) {
  return Transfer(false, first, buffer, count);
}

std::uint32_t CPartitionDevice::WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) {
  return Transfer(true, first, const_cast<void*>(buffer), count);
}

std::uint32_t CPartitionDevice::Flush() { return SyncDrive(&m_drive) == 0 ? 0 : ZYNK::ZYNK_ERR_CANT_WRITE; }
