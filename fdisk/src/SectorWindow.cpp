/*
 * Turns block requests on a range of drive sectors into calls to the disk layer. Attach sets the
 * range and both size shifts, and must succeed before anything can be transferred. Transfer checks
 * the mode and bounds, converts blocks to absolute sectors and passes them to AbsRW in runs,
 * translating any error for the driver. The size queries and Transfer all depend on IsValid, so an
 * unusable window reports zero blocks and refuses every non-empty request.
 */
#include "fdisk/src/SectorWindow.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "bio/BlockDevices.h"
#include "common/EngineError.h"

namespace {

// The largest run handed to the disk layer at once: its count is 32-bit.
constexpr std::uint64_t kRunSectors = std::uint64_t{1} << 20;

// The driver reads 0xA00001xx codes; the disk layer's own numbers (1, 128)
// would mean nothing to it.
std::uint32_t DriverCode(EngineError e, bool write) {
  if (e == zerr::kAborted) return ZYNK::ZYNK_ERR_CANCELLED;
  if (e == zerr::kNoMemory) return ZYNK::ZYNK_ERR_NO_MEMORY;
  return write ? ZYNK::ZYNK_ERR_CANT_WRITE : ZYNK::ZYNK_ERR_CANT_READ;
}

}  // namespace

std::uint32_t CSectorWindow::Attach(const DriveParams* drive, std::uint64_t first, std::uint64_t end) {
  if (!drive || first >= end || end > drive->totalSectors.Get()) return zerr::kBadParameter;
  m_drive = drive;
  m_first = first;
  m_end = end;
  m_count = end - first;
  // A drive record without a sector size is taken as 512 bytes.
  const std::uint32_t sectorSize = drive->bytesPerSector.Get() ? drive->bytesPerSector.Get() : 512;
  m_sectorShift = static_cast<std::uint8_t>(ZYNK::GetLog2OfBlockSize(sectorSize));
  m_blockShift = m_sectorShift;
  return 0;
}

bool CSectorWindow::IsValid() const {
  return m_drive && (m_drive->driveNumber & 0x80) && m_count != 0 && m_drive->cylinders.Get() != 0 &&
         m_drive->heads.Get() != 0 && m_drive->sectorsPerTrack.Get() != 0 && m_blockShift != 0 && m_sectorShift != 0 &&
         m_blockShift >= m_sectorShift;
}

std::uint32_t CSectorWindow::GetBlockSize() const { return IsValid() ? 1u << m_blockShift : 0; }

// A size below the sector size is stored but makes IsValid fail, so the window reports no blocks
// until a larger one is set.
void CSectorWindow::SetBlockSize(std::uint32_t size) {
  m_blockShift = static_cast<std::uint8_t>(ZYNK::GetLog2OfBlockSize(size));
}

std::uint64_t CSectorWindow::GetNumberOfBlocks() const {
  // Sectors that do not fill a last block are out of reach: 1,003 sectors of 512 bytes in
  // 4,096-byte blocks give 125 blocks and leave 3 over.
  return IsValid() ? m_count >> (m_blockShift - m_sectorShift) : 0;
}

std::uint32_t CSectorWindow::Transfer(std::uint64_t firstBlock, void* buffer, std::uint32_t count,
                                      std::uint32_t direction) {
  // The mode is tested before the count, so even an empty write to a read-only window is refused.
  if ((direction & m_mode) == 0 || (direction != kRead && direction != kWrite)) return ZYNK::ZYNK_ERR_WRITE_PROTECTED;
  if (count == 0) return 0;
  const std::uint64_t blocks = GetNumberOfBlocks();
  // Nothing outside the window is ever addressed: a partition's device
  // cannot reach the next partition, nor a disk's device past its end.
  if (!buffer || firstBlock >= blocks || count > blocks - firstBlock) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  // Cannot be negative, because a window with blocks has passed IsValid. With 4,096-byte blocks on
  // 512-byte sectors it is 3, so block 10 of a window at sector 2,048 starts at sector 2,128.
  const unsigned shift = m_blockShift - m_sectorShift;
  const std::uint64_t sectors = std::uint64_t{count} << shift;
  const std::uint64_t first = (firstBlock << shift) + m_first;
  const bool write = direction == kWrite;
  const std::size_t bytes = static_cast<std::size_t>(sectors << m_sectorShift);
  // The disk layer wants 4-byte aligned buffers.
  std::uint8_t* data = static_cast<std::uint8_t*>(buffer);
  std::unique_ptr<std::uint8_t, void (*)(void*)> bounce(nullptr, std::free);
  if (reinterpret_cast<std::uintptr_t>(buffer) % 4 != 0) {
    bounce.reset(static_cast<std::uint8_t*>(std::malloc(bytes)));
    if (!bounce) return ZYNK::ZYNK_ERR_NO_MEMORY;
    if (write) std::memcpy(bounce.get(), buffer, bytes);
    data = bounce.get();
  }
  for (std::uint64_t done = 0; done < sectors;) {
    const std::uint64_t n = sectors - done < kRunSectors ? sectors - done : kRunSectors;
    const EngineError e = AbsRW(write ? bio::kAbsWrite : 0, m_drive, first + done, static_cast<std::uint32_t>(n),
                                data + (done << m_sectorShift));
    // Runs finished before the error stay done, so a failed write may have changed part of the
    // range.
    if (e != 0) return DriverCode(e, write);
    done += n;
  }
  // Reached only when all runs succeeded; a failed read through the bounce buffer leaves the
  // caller's memory as it was.
  if (bounce && !write) std::memcpy(buffer, bounce.get(), bytes);
  return 0;
}
