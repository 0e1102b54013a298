#include "fdisk/src/DiskRWBlock.h"

#include <sys/random.h>

#include <cstring>

#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"

std::uint32_t CDiskRWBlock::Open(int diskIndex) {
  m_bOpen = false;
  const EngineError rc = GetDriveParameters(bio::kDriveBase + diskIndex, &m_params, 0);
  if (rc) return rc;
  m_nSectors = GetDiskSizeSectors(diskIndex);
  std::memset(&m_info, 0, sizeof m_info);
  m_info.Cylinders = m_params.cylinders.Get();
  m_info.MediaType = (m_params.deviceFlags & bio::kDevRemovable) ? kMediaRemovable : kMediaFixed;
  m_info.TracksPerCylinder = m_params.heads;
  m_info.SectorsPerTrack = m_params.sectorsPerTrack;
  m_info.BytesPerSector = m_params.bytesPerSector ? m_params.bytesPerSector.Get() : kSector;
  // The whole device, not the CHS-addressable part: a GPT keeps its backup
  // in the device's last sector.
  m_info.TotalSectors = m_nSectors;
  m_info.DiskNumber = static_cast<std::uint32_t>(diskIndex);
  HddDescription d{};
  if (GetHDDDescription(diskIndex, &d) == 0) {
    std::memcpy(m_info.Model, d.model, sizeof m_info.Model);
    std::memcpy(m_info.SerialNumber, d.serial, sizeof m_info.SerialNumber);
  }
  m_bOpen = true;
  return 0;
}

void CDiskRWBlock::SetBlockSize(std::uint32_t size) {
  // Whole sectors only: powers of two from one sector to 64 KiB.
  if (size >= kSector && size <= 65536 && (size & (size - 1)) == 0) m_nBlockSize = size;
}

std::uint64_t CDiskRWBlock::GetNumberOfBlocks() { return m_nSectors * kSector / m_nBlockSize; }

std::uint32_t CDiskRWBlock::ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) {
  return Transfer(false, first, buffer, count);
}

std::uint32_t CDiskRWBlock::WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) {
  if (m_bReadOnly) return ZYNK::ZYNK_ERR_WRITE_PROTECTED;
  return Transfer(true, first, const_cast<void*>(buffer), count);
}

std::uint32_t CDiskRWBlock::Transfer(bool write, std::uint64_t first, void* buffer, std::uint32_t count) {
  if (count == 0) return 0;
  if (!m_bOpen || !buffer) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  const std::uint64_t perBlock = m_nBlockSize / kSector;
  const std::uint64_t sector = first * perBlock, sectors = static_cast<std::uint64_t>(count) * perBlock;
  if (first > m_nSectors / perBlock || sectors > m_nSectors - sector || sectors > 0xFFFFFFFFull)
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  const EngineError rc = AbsRW(write ? bio::kAbsWrite : 0, &m_params, sector, static_cast<std::uint32_t>(sectors), buffer);
  if (rc == 0) return 0;
  if (rc == 65681) return ZYNK::ZYNK_ERR_CANCELLED;
  if (rc == 65562) return ZYNK::ZYNK_ERR_NO_MEMORY;
  return write ? ZYNK::ZYNK_ERR_CANT_WRITE : ZYNK::ZYNK_ERR_CANT_READ;
}

FDiskResult CDiskRWBlock::IoControl(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                    std::uint32_t outputLength, std::uint32_t* returned) {
  if (returned) *returned = 0;
  switch (code) {
    case fdctl::kNewGuid: {
      if (!output || outputLength < 16) return 0;
      // A real identifier, not sixteen zero bytes: disk signatures and GPT
      // identifiers are made from it and must differ between disks.
      std::uint8_t g[16];
      std::size_t got = 0;
      while (got < sizeof g) {
        const ssize_t n = getrandom(g + got, sizeof g - got, 0);
        if (n <= 0) return ZYNK::ZYNK_ERR_CANT_READ;
        got += static_cast<std::size_t>(n);
      }
      g[7] = static_cast<std::uint8_t>((g[7] & 0x0F) | 0x40);
      g[8] = static_cast<std::uint8_t>((g[8] & 0x3F) | 0x80);
      std::memcpy(output, g, 16);
      if (returned) *returned = 16;
      return 0;
    }
    case fdctl::kDriveInfo:
      if (output && outputLength >= sizeof m_info) {
        std::memcpy(output, &m_info, sizeof m_info);
        if (returned) *returned = sizeof m_info;
      }
      return 0;
    default: return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
  }
}
