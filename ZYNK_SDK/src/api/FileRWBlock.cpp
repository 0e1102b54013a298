#include "ZYNK_SDK/src/api/FileRWBlock.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ZYNK {

CFileRWBlock::CFileRWBlock(const char* path, bool readOnly, std::uint32_t sectorSize) : m_readOnly(readOnly) {
  m_fd = ::open(path, (readOnly ? O_RDONLY : O_RDWR) | O_LARGEFILE | O_CLOEXEC);
  Measure(sectorSize);
}

CFileRWBlock::CFileRWBlock(int fd, bool owned, bool readOnly, std::uint64_t offset, std::uint64_t length,
                           std::uint32_t sectorSize)
    : m_fd(fd), m_owned(owned), m_readOnly(readOnly), m_offset(offset), m_length(length) {
  Measure(sectorSize);
}

CFileRWBlock::~CFileRWBlock() {
  if (m_fd >= 0 && m_owned) ::close(m_fd);
}

void CFileRWBlock::Measure(std::uint32_t sectorSize) {
  m_sector = sectorSize != 0 ? sectorSize : 512;
  struct stat st{};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return;
  std::uint64_t bytes = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    if (::ioctl(m_fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
    int sector = 0;
    if (sectorSize == 0 && ::ioctl(m_fd, BLKSSZGET, &sector) == 0 && sector >= 512) m_sector = std::uint32_t(sector);
  }
  m_file = S_ISREG(st.st_mode);
  bytes = bytes > m_offset ? bytes - m_offset : 0;
  m_bytes = m_length != 0 ? std::min(bytes, m_length) : bytes;
  m_block = m_sector;
}

std::uint64_t CFileRWBlock::Bytes() const {
  if (!m_file) return m_bytes;
  struct stat st{};
  if (::fstat(m_fd, &st) != 0) return 0;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t bytes = size > m_offset ? size - m_offset : 0;
  return m_length != 0 ? std::min(bytes, m_length) : bytes;
}

bool CFileRWBlock::Range(const std::uint64_t& first, std::uint32_t count, std::uint64_t* offset,
                         std::uint64_t* length) const {
  if (m_block == 0 || first > ~std::uint64_t(0) / m_block) return false;
  *offset = first * m_block;
  *length = std::uint64_t(count) * m_block;
  // The size last seen serves while a transfer lies inside it; a file's
  // size is asked again only for one that does not.
  auto inside = [&](std::uint64_t bytes) { return *offset <= bytes && *length <= bytes - *offset; };
  if (inside(m_seen)) return true;
  m_seen = Bytes();
  return inside(m_seen);
}

std::uint32_t CFileRWBlock::OutOfRange(bool write) { return write ? ZYNK_ERR_CANT_WRITE : ZYNK_ERR_CANT_READ; }

std::uint32_t CFileRWBlock::TransferFailed(bool write, std::uint64_t, std::uint64_t) {
  return write ? ZYNK_ERR_CANT_WRITE : ZYNK_ERR_CANT_READ;
}

std::uint32_t CFileRWBlock::ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) {
  if (m_fd < 0) return ZYNK_ERR_BAD_PARAMETERS;
  if (count == 0) return 0;
  std::uint64_t offset = 0, length = 0;
  if (!Range(first, count, &offset, &length)) return OutOfRange(false);
  auto* p = static_cast<std::uint8_t*>(buffer);
  for (std::uint64_t done = 0; done < length;) {
    const ssize_t n = ::pread(m_fd, p + done, length - done, off_t(m_offset + offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return TransferFailed(false, offset, length);
    done += std::uint64_t(n);
  }
  return 0;
}

std::uint32_t CFileRWBlock::WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) {
  if (m_fd < 0) return ZYNK_ERR_BAD_PARAMETERS;
  if (count == 0) return 0;
  if (m_readOnly) return ZYNK_ERR_WRITE_PROTECTED;
  std::uint64_t offset = 0, length = 0;
  if (!Range(first, count, &offset, &length)) return OutOfRange(true);
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  if (m_punchZeros && length >= 4096) {
    bool zero = true;
    for (std::uint64_t i = 0; i + 8 <= length && zero; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      zero = w == 0;
    }
    if (zero && ::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(m_offset + offset),
                            off_t(length)) == 0)
      return 0;
  }
  for (std::uint64_t done = 0; done < length;) {
    const ssize_t n = ::pwrite(m_fd, p + done, length - done, off_t(m_offset + offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return TransferFailed(true, offset, length);
    done += std::uint64_t(n);
  }
  return 0;
}

std::uint32_t CFileRWBlock::Flush() {
  if (m_fd < 0) return ZYNK_ERR_BAD_PARAMETERS;
  return m_readOnly || ::fdatasync(m_fd) == 0 ? 0u : std::uint32_t(ZYNK_ERR_CANT_WRITE);
}

std::uint32_t CFileRWBlock::Verify(const std::uint64_t& first, std::uint32_t count) {
  if (m_fd < 0) return ZYNK_ERR_BAD_PARAMETERS;
  if (count == 0) return 0;
  std::uint64_t offset = 0, length = 0;
  if (!Range(first, count, &offset, &length)) return ZYNK_ERR_BAD_PARAMETERS;
  constexpr std::uint64_t kPiece = 131072;
  auto* scratch = static_cast<std::uint8_t*>(std::malloc(kPiece));
  if (scratch == nullptr) return ZYNK_ERR_NO_MEMORY;
  std::uint32_t rc = 0;
  for (std::uint64_t at = 0; at < length && rc == 0; at += kPiece) {
    const std::uint64_t n = std::min(length - at, kPiece);
    if (::pread(m_fd, scratch, n, off_t(m_offset + offset + at)) != ssize_t(n)) rc = ZYNK_ERR_BAD_PARAMETERS;
  }
  std::free(scratch);
  return rc;
}

}  // namespace ZYNK
