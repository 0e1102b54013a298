#include "medbrin/FileBlock.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "zynkapi/zynkapi.h"

namespace medbrin {
namespace {
constexpr std::uint32_t kIoError = 5;
constexpr std::uint32_t kBadArgument = 0xA0000101;

bool Full(ssize_t (*op)(int, void*, size_t, off_t), int fd, std::uint8_t* p, std::uint64_t length, off_t at) {
  while (length > 0) {
    ssize_t n = op(fd, p, length, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    at += n;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}
ssize_t Read(int fd, void* p, size_t n, off_t at) { return ::pread(fd, p, n, at); }
ssize_t Write(int fd, void* p, size_t n, off_t at) { return ::pwrite(fd, p, n, at); }

std::uint32_t EveryFileSystem(ZYNK_BLOCK*) { return 0xFFFFFFFFu; }
}  // namespace

CFileBlock::CFileBlock(const QString& path) { m_fd = ::open(path.toUtf8().constData(), O_RDWR | O_CLOEXEC); }

CFileBlock::CFileBlock(int fd, std::uint64_t offset, std::uint64_t length)
    : m_fd(fd), m_owned(false), m_offset(offset), m_length(length) {}

CFileBlock::~CFileBlock() {
  if (m_fd >= 0 && m_owned) ::close(m_fd);
}

std::uint32_t CFileBlock::ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) {
  // Positions and lengths that do not fit are refused before any I/O.
  if (first > 0x7FFFFFFFFFFFFFFFull / m_block || count > 0xFFFFFFFFull / m_block) return kBadArgument;
  if (first + count > GetNumberOfBlocks()) return kIoError;
  return Full(Read, m_fd, static_cast<std::uint8_t*>(buffer), std::uint64_t{count} * m_block,
              static_cast<off_t>(m_offset + first * m_block))
             ? 0
             : kIoError;
}

std::uint32_t CFileBlock::WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) {
  if (first > 0x7FFFFFFFFFFFFFFFull / m_block || count > 0xFFFFFFFFull / m_block) return kBadArgument;
  if (first + count > GetNumberOfBlocks()) return kIoError;
  return Full(Write, m_fd, const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer)),
              std::uint64_t{count} * m_block, static_cast<off_t>(m_offset + first * m_block))
             ? 0
             : kIoError;
}

std::uint64_t CFileBlock::Bytes() {
  struct stat st{};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return 0;
  std::uint64_t bytes = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode) && ::ioctl(m_fd, BLKGETSIZE64, &bytes) != 0) return 0;
  if (bytes < m_offset) return 0;
  bytes -= m_offset;
  return m_length != 0 ? std::min(bytes, m_length) : bytes;
}

std::uint64_t CFileBlock::GetNumberOfBlocks() { return Bytes() / m_block; }

std::uint32_t CFileBlock::Flush() { return m_fd >= 0 && ::fsync(m_fd) == 0 ? 0 : kIoError; }

std::uint32_t delete_root_file(const QString& path, const char* name) {
  CFileBlock block(path);
  if (!block.ok()) return kIoError;
  if (std::uint32_t e = ZYNKInit(EveryFileSystem, nullptr, nullptr, nullptr)) return e;
  std::string p = std::string("/") + name;
  std::uint32_t e = ZYNKDeleteFile(&block, ZYNK_PATH_BYTES, p.c_str());
  // Unmounting writes the driver's changes back before the device goes.
  ZYNKInformRWBlockDestroy(&block);
  ZYNKDone();
  return e;
}

}  // namespace medbrin
