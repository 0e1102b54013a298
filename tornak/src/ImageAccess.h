#pragma once
// Turns byte, sector and block requests into reads on the host's reader, each
// bounded by the image (or the volume) and preceded by the cancel check.
#include <cstdint>

#include <boost/noncopyable.hpp>

#include "tornak/Tornak.h"

namespace tornak::impl {

class image_access : boost::noncopyable {
 public:
  // Applies the sector size rule (2048 to 32768, powers of two) and takes the
  // image size from the reader.
  image_access(reader* source, std::uint16_t sector_size);

  void read_bytes(std::uint64_t offset, void* buffer, std::uint32_t length);
  void read_sectors(std::uint64_t first, std::uint32_t count, void* buffer);
  // Bounded by the volume space size.
  void read_blocks(std::uint32_t first, std::uint32_t count, void* buffer);
  // Raises error_cancelled when the host's check says so.
  void check_cancel();

  // Called once the primary descriptor has been checked.
  void set_volume(std::uint16_t block_size, std::uint32_t volume_blocks);
  void set_cancel(cancel_check* check, void* context) {
    m_cancel = check;
    m_cancelContext = context;
  }

  std::uint64_t image_size() const { return m_imageSize; }
  std::uint16_t sector_size() const { return m_sectorSize; }
  std::uint16_t block_size() const { return m_blockSize; }
  std::uint16_t blocks_per_sector() const { return m_blocksPerSector; }
  std::uint32_t volume_blocks() const { return m_volumeBlocks; }

 private:
  reader* m_reader;
  std::uint64_t m_imageSize = 0;
  std::uint16_t m_sectorSize;
  std::uint16_t m_blockSize = 0;
  std::uint16_t m_blocksPerSector = 0;
  std::uint32_t m_volumeBlocks = 0;
  cancel_check* m_cancel = nullptr;
  void* m_cancelContext = nullptr;  // kept for the host; never read
};

}  // namespace tornak::impl
