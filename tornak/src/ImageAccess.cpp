/*
 * Scales sector and block requests to byte offsets and passes them to read_bytes, which runs the
 * cancel check, compares the range with the image size and then calls the host's reader. Block
 * reads need set_volume first: until then the volume has zero blocks and each one is refused.
 * Failures leave as exceptions.
 */
#include "tornak/src/ImageAccess.h"

#include <limits>
#include <stdexcept>

#include "tornak/src/Errors.h"

namespace tornak::impl {

namespace {
bool IsPowerOfTwo(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }
}  // namespace

image_access::image_access(reader* source, std::uint16_t sector_size) : m_reader(source), m_sectorSize(sector_size) {
  // 6144 is a multiple of 2048 but gives 6 after the shift, so it is refused.
  if (sector_size == 0 || sector_size % 2048 != 0 || !IsPowerOfTwo(sector_size >> 10) || (sector_size >> 10) < 2)
    throw std::invalid_argument("bad lssize");
  if (!source) throw std::invalid_argument("no reader");
  m_imageSize = source->size();
}

void image_access::check_cancel() {
  if (m_cancel && m_cancel->cancelled()) throw error_cancelled();
}

void image_access::read_bytes(std::uint64_t offset, void* buffer, std::uint32_t length) {
  check_cancel();
  // Subtracting after the first test cannot wrap, as offset + length could.
  if (offset > m_imageSize || m_imageSize - offset < length) throw error_badfmt();
  if (!m_reader->read(offset, buffer, length)) throw std::runtime_error("error reading from image");
}

void image_access::read_sectors(std::uint64_t first, std::uint32_t count, void* buffer) {
  if (count > std::numeric_limits<std::uint32_t>::max() / m_sectorSize) throw error_unsupfmt();
  if (first > std::numeric_limits<std::uint64_t>::max() / m_sectorSize) throw error_badfmt();
  read_bytes(first * m_sectorSize, buffer, count * m_sectorSize);
}

void image_access::read_blocks(std::uint32_t first, std::uint32_t count, void* buffer) {
  // Before set_volume this test throws, which also keeps the zero block size out of the division
  // below.
  if (first >= m_volumeBlocks || m_volumeBlocks - first < count) throw error_badfmt();
  if (count > std::numeric_limits<std::uint32_t>::max() / m_blockSize) throw error_unsupfmt();
  read_bytes(std::uint64_t{first} * m_blockSize, buffer, count * m_blockSize);
}

void image_access::set_volume(std::uint16_t block_size, std::uint32_t volume_blocks) {
  m_blockSize = block_size;
  m_blocksPerSector = static_cast<std::uint16_t>(m_sectorSize / block_size);
  m_volumeBlocks = volume_blocks;
}

}  // namespace tornak::impl
