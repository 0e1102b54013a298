#pragma once
// A block device over an image file for the driver tests (pread only; the
// read path is what these tests exercise).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ZYNK_SDK/src/api/CRWBlock.h"

namespace zynktest {

class CImageDevice : public ZYNK::CRWBlock {
 public:
  explicit CImageDevice(const std::string& path, std::uint32_t sectorSize = 512, bool reportReadOnly = true)
      : m_nSector(sectorSize), m_bReadOnly(reportReadOnly) {
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (m_fd >= 0 && ::fstat(m_fd, &st) == 0) m_nBytes = std::uint64_t(st.st_size);
    m_nBlock = sectorSize;
  }
  ~CImageDevice() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    ++reads;
    std::uint64_t off = first * m_nBlock, len = std::uint64_t(count) * m_nBlock;
    if (off > m_nBytes || len > m_nBytes - off) return 0xA000010C;
    auto* p = static_cast<char*>(buffer);
    while (len > 0) {
      ssize_t n = ::pread(m_fd, p, len, off);
      if (n <= 0) return 0xA000010C;
      p += n, off += std::uint64_t(n), len -= std::uint64_t(n);
    }
    return 0;
  }
  std::uint32_t WriteBlocks(const std::uint64_t&, const void*, std::uint32_t) override { return 0xA0000120; }
  std::uint32_t GetBlockSize() override { return m_nBlock; }
  void SetBlockSize(std::uint32_t size) override { m_nBlock = size; }
  std::uint64_t GetNumberOfBlocks() override { return m_nBytes / m_nBlock; }
  bool IsReadOnly() override { return m_bReadOnly; }
  std::uint32_t GetSectorSize() override { return m_nSector; }
  std::uint64_t reads = 0;

 private:
  int m_fd = -1;
  std::uint64_t m_nBytes = 0;
  std::uint32_t m_nBlock;
  std::uint32_t m_nSector;
  bool m_bReadOnly;
};

}  // namespace zynktest
