/*
 * Copies the files of an archived volume onto a target device, and supplies a device wrapper that
 * keeps the first and last sectors of its device in memory. The wrapper turns block requests into
 * 512-byte sectors and splits them between memory and device. Its caller runs Zero before the copy
 * and Commit only after it succeeds, since CopyFilesFromArchive does neither and takes whatever
 * device it is given.
 */
#include "backup/partition/FileCopyRestore.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveRWBlock.h"
#include "backup/driver/DriverFiles.h"
#include "backup/driver/ZynkProgress.h"
#include "backup/partition/ImageWriters.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineServices.h"

namespace backup {

namespace {
// Every file system the driver knows, detected.
constexpr std::uint32_t kDetectAny = 0xFFFFEFFFu;
}  // namespace

// The head is cut to the device first and the tail to what is left, so the two never overlap: 10
// sectors with head 8 and tail 4 give 8 and 2. The copies start as zeros, not as the device's
// contents.
CHeldBackBlock::CHeldBackBlock(ZYNK::CRWBlock* device, std::uint64_t sectors, std::uint32_t head, std::uint32_t tail)
    : m_device(device),
      m_sectors(sectors),
      m_head(std::uint32_t(std::min<std::uint64_t>(head, sectors))),
      m_tail(std::uint32_t(std::min<std::uint64_t>(tail, sectors - m_head))),
      m_held(std::size_t(m_head + m_tail) * 512, 0) {}

// A size that is zero or no multiple of 512 leaves the old one, so m_blockSectors stays at least 1
// and can be divided by.
void CHeldBackBlock::SetBlockSize(std::uint32_t size) {
  if (size == 0 || size % 512 != 0) return;
  m_blockSectors = size / 512;
}

std::uint8_t* CHeldBackBlock::Held(std::uint64_t sector) {
  if (sector < m_head) return &m_held[std::size_t(sector) * 512];
  // Tail copies follow the head's: with 1000 sectors, head 16 and tail 1, sector 999 lies at index
  // 16, byte 8192.
  if (sector >= m_sectors - m_tail && sector < m_sectors)
    return &m_held[std::size_t(m_head + (sector - (m_sectors - m_tail))) * 512];
  return nullptr;
}

std::uint32_t CHeldBackBlock::Transfer(std::uint64_t sector, std::uint8_t* data, std::uint64_t count, bool write) {
  // Subtracting instead of adding sector and count keeps a huge count from wrapping past the
  // check.
  if (!data || sector > m_sectors || count > m_sectors - sector) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  ZYNK::CRWBlock::CBlockSize bySector(m_device, 512);
  while (count) {
    if (std::uint8_t* copy = Held(sector)) {
      if (write)
        std::memcpy(copy, data, 512);
      else
        std::memcpy(data, copy, 512);
      ++sector;
      data += 512;
      --count;
      continue;
    }
    // The run up to the next held sector goes to the device.
    const std::uint64_t stop = std::min<std::uint64_t>(sector + count, m_sectors - m_tail);
    // The sector is not held here, so it lies before the tail and n is at least 1. A run of 100000
    // sectors goes as 65536 and 34464.
    const auto n = std::uint32_t(std::min<std::uint64_t>(stop - sector, 0x10000));
    const std::uint32_t rc = write ? m_device->WriteBlocks(sector, data, n) : m_device->ReadBlocks(sector, data, n);
    if (rc) return rc;
    sector += n;
    data += std::size_t(n) * 512;
    count -= n;
  }
  return 0;
}

std::uint32_t CHeldBackBlock::ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) {
  return Transfer(first * m_blockSectors, static_cast<std::uint8_t*>(buffer), std::uint64_t{count} * m_blockSectors,
                  false);
}

std::uint32_t CHeldBackBlock::WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) {
  // The const_cast holds because Transfer only reads from the data when writing.
  return Transfer(first * m_blockSectors, static_cast<std::uint8_t*>(const_cast<void*>(buffer)),
                  std::uint64_t{count} * m_blockSectors, true);
}

// Only the device is zeroed; reads through this object still see the copies in memory.
std::uint32_t CHeldBackBlock::Zero() {
  ZYNK::CRWBlock::CBlockSize bySector(m_device, 512);
  const std::vector<std::uint8_t> zeros(m_held.size(), 0);
  if (std::uint32_t rc = m_device->WriteBlocks(0, zeros.data(), m_head)) return rc;
  if (std::uint32_t rc = m_device->WriteBlocks(m_sectors - m_tail, zeros.data(), m_tail)) return rc;
  return m_device->Flush();
}

std::uint32_t CHeldBackBlock::Commit() {
  // The copied files must be on the device before the sectors that make the volume recognizable.
  if (std::uint32_t rc = m_device->Flush()) return rc;
  ZYNK::CRWBlock::CBlockSize bySector(m_device, 512);
  // The tail (a backup boot sector) before the head, as an image restore does.
  if (std::uint32_t rc = m_device->WriteBlocks(m_sectors - m_tail, &m_held[std::size_t(m_head) * 512], m_tail))
    return rc;
  if (std::uint32_t rc = m_device->WriteBlocks(0, m_held.data(), m_head)) return rc;
  return m_device->Flush();
}

EngineError CopyFilesFromArchive(CArchive* archive, ZYNK::CRWBlock* target, std::uint16_t sectorsPerTrack,
                                 std::uint16_t heads, std::uint32_t hiddenSectors) {
  if (!archive || !target) return zerr::kBadParameter;
  CArchiveRWBlock source;
  if (const std::uint32_t rc = source.Init(archive)) return MapDriverResult(rc);
  ZYNK::CStrings* strings = AcquireCodePageStrings();
  if (!strings) return zerr::kNoMemory;
  ZYNK::CMemoryManager* memory = ZYNK_GetMemoryManager();
  auto* zynk = new (memory) ZYNK::CZYNK(memory);
  std::uint32_t rc = zynk ? 0u : std::uint32_t(ZYNK::ZYNK_ERR_NO_MEMORY);
  std::uint32_t type = 0;
  if (rc == 0) rc = zynk->Init(strings, &source, kDetectAny, ZYNK_GetTimeService(), &type, 0);
  if (rc == 0) {
    // Two passes: the format, then the files.
    CZynkTextProgress progress(2, strings);
    progress.SetSinks(nullptr, nullptr);
    VolumeCopyOptions options{};
    options.skipPagingData = 1;
    rc = CopyVolumeFiles(zynk, target, &progress, options, sectorsPerTrack, heads, hiddenSectors);
  }
  // The driver object was given both the source and the strings, so it goes before them, also
  // after a failed mount or copy.
  delete zynk;
  source.Release();
  ReleaseCodePageStrings(strings);
  return ZynkErrorToEngineError(rc);
}

}  // namespace backup
