// The block device, memory manager and UTF-8 strings the tools hand to the
// driver library.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/mirlo/Utf.h"
#include "tools/ntfs/Framework.h"

namespace ntools {

// ---- block device -------------------------------------------------------------

std::uint32_t CZYNK_RWBlock::TransferFailed(bool write, std::uint64_t offset, std::uint64_t length) {
  const std::uint32_t sector = GetSectorSize();
  std::fprintf(stderr, write ? "Error while writing sector 0x%llx, count 0x%llx\n"
                             : "Error while reading sector 0x%llx, count 0x%llx\n",
               static_cast<unsigned long long>(offset / sector), static_cast<unsigned long long>(length / sector));
  return write ? ZYNK::ZYNK_ERR_CANT_WRITE : ZYNK::ZYNK_ERR_CANT_READ;
}

std::uint32_t OpenBlockDevice(const char* path, bool readOnly, CZYNK_RWBlock** out, int* fd) {
  *out = nullptr;
  const int f = ::open(path, (readOnly ? O_RDONLY : O_RDWR) | O_LARGEFILE | O_CLOEXEC, 0660);
  if (f < 0) {
    std::fprintf(stderr, "Can't open \"%s\"\n", path);
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  int sector = 0;
  std::uint32_t log2 = 9;
  if (::ioctl(f, BLKSSZGET, &sector) != 0 || sector < 512) {
    // Image files answer ENOTTY: they take the usual 512 bytes silently, as
    // only a block device can say otherwise.
    struct stat st{};
    if (::fstat(f, &st) == 0 && S_ISBLK(st.st_mode)) {
      std::fprintf(stderr, "ioctl(BLKSSZGET) failed. Use default sector size(512)\n");
    }
  } else {
    while ((1u << log2) < std::uint32_t(sector) && log2 < 16) ++log2;
    if (sector != 512) std::fprintf(stderr, "Non standard sector size 0x%x bytes\n", unsigned(sector));
  }
  auto* block = new (std::nothrow) CZYNK_RWBlock(f, readOnly, 1u << log2);
  if (block == nullptr) {
    ::close(f);
    return ZYNK::ZYNK_ERR_NO_MEMORY;
  }
  *out = block;
  if (fd != nullptr) *fd = f;
  return 0;
}

// ---- memory manager ---------------------------------------------------------------

ZYNK_MemoryManager::~ZYNK_MemoryManager() { Report(); }

void* ZYNK_MemoryManager::Memset(void* dst, std::uint8_t value, std::uint32_t count) {
  ++m_memset;
  return std::memset(dst, value, count);
}
void* ZYNK_MemoryManager::Memcpy(void* dst, const void* src, std::uint32_t count) {
  ++m_memcpy;
  return count != 0 ? std::memcpy(dst, src, count) : dst;
}
void* ZYNK_MemoryManager::Memmove(void* dst, const void* src, std::uint32_t count) {
  ++m_memmove;
  return count != 0 ? std::memmove(dst, src, count) : dst;
}
std::int32_t ZYNK_MemoryManager::Memcmp(const void* a, const void* b, std::uint32_t count) {
  ++m_memcmp;
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (x[i] != y[i]) return std::int32_t(x[i]) - std::int32_t(y[i]);
  }
  return 0;
}

void* ZYNK_MemoryManager::Malloc(std::uint32_t size) {
  ++m_malloc;
  if (size > m_maxRequest) m_maxRequest = size;
  auto* block = static_cast<std::uint8_t*>(std::malloc(std::size_t(size) + kPrefix));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  m_current += size;
  if (m_current > m_peak) m_peak = m_current;
  return block + kPrefix;
}

void ZYNK_MemoryManager::Free(void* p) {
  if (p == nullptr) return;
  ++m_free;
  auto* block = static_cast<std::uint8_t*>(p) - kPrefix;
  std::uint32_t size = 0;
  std::memcpy(&size, block, sizeof size);
  m_current = m_current >= size ? m_current - size : 0;
  std::free(block);
}

void ZYNK_MemoryManager::Report() const {
  const unsigned long long p = m_peak, l = m_current;
  if (p >= 1048576) {
    _ZYNKTrace("MemoryManager report: Peak usage %llu.%03llu Mb (%llu bytes), leak %llu bytes\n", p / 1048576,
               (p % 1048576) / 1024, p, l);
  } else {
    _ZYNKTrace("MemoryManager report: Peak usage %llu.%03llu Kb (%llu bytes), leak %llu bytes\n",
               (p % 1048576) / 1024, p % 1024, p, l);
  }
  _ZYNKTrace("MemoryManager report: MaxRequest %llu bytes\n", static_cast<unsigned long long>(m_maxRequest));
  _ZYNKTrace("MemoryManager statistic:\n\tMemset   %llu\n\tMemcpy   %llu\n\tMemmove  %llu\n\tMemcmp   %llu\n"
             "\tMalloc   %llu\n\tFree     %llu\n",
             static_cast<unsigned long long>(m_memset), static_cast<unsigned long long>(m_memcpy),
             static_cast<unsigned long long>(m_memmove), static_cast<unsigned long long>(m_memcmp),
             static_cast<unsigned long long>(m_malloc), static_cast<unsigned long long>(m_free));
}

// ---- strings ----------------------------------------------------------------------

std::int32_t CZYNK_Strings::Convert(ZYNK::STRType srcType, const void* src, std::uint32_t srcLength, void* dst,
                                    std::uint32_t dstLength, std::uint32_t* written) {
  if (written != nullptr) *written = 0;
  const bool unlimited = (srcLength & 0x80000000u) != 0;
  std::uint32_t n = 0;
  if (srcType == ZYNK::STR_CHAR) {
    // UTF-8 to UTF-16; a byte that starts no valid sequence is skipped.
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<std::uint16_t*>(dst);
    std::size_t i = 0;
    while ((unlimited || i < srcLength) && s[i] != 0 && n < dstLength) {
      char32_t cp = 0;
      std::size_t avail = 0;
      while (avail < 4 && (unlimited || i + avail < srcLength) && s[i + avail] != 0) ++avail;
      const int len = mirlo::DecodeUtf8(s + i, avail, cp);
      if (len == 0) {
        ++i;
        continue;
      }
      if (cp >= 0x10000) {
        if (n + 2 > dstLength) break;
        cp -= 0x10000;
        d[n++] = std::uint16_t(0xD800 + (cp >> 10));
        d[n++] = std::uint16_t(0xDC00 + (cp & 0x3FF));
      } else {
        d[n++] = std::uint16_t(cp);
      }
      i += std::size_t(len);
    }
    if (n < dstLength) d[n] = 0;
  } else if (srcType == ZYNK::STR_UTF16) {
    const auto* s = static_cast<const std::uint16_t*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    std::size_t count = 0;
    while ((unlimited || count < srcLength) && s[count] != 0) ++count;
    std::size_t i = 0;
    while (i < count) {
      const char32_t cp = mirlo::NextUtf16(s, count, i);
      unsigned char bytes[4];
      const int len = mirlo::EncodeUtf8(cp, bytes);
      if (n + std::uint32_t(len) > dstLength) break;
      std::memcpy(d + n, bytes, std::size_t(len));
      n += std::uint32_t(len);
    }
    if (n < dstLength) d[n] = 0;
  } else {
    return -1;
  }
  if (written != nullptr) *written = n;
  return n == 0 && dstLength == 0 ? -1 : 0;
}

std::int32_t CZYNK_Strings::ConvertOEM(ZYNK::STRType dstType, const char* src, std::uint32_t srcLength, void* dst,
                                       std::uint32_t dstLength, std::uint32_t* written) {
  if (dstType == ZYNK::STR_CHAR) {
    std::uint32_t n = 0;
    auto* d = static_cast<char*>(dst);
    while (n + 1 < dstLength && ((srcLength & 0x80000000u) != 0 || n < srcLength) && src[n] != 0) d[n] = src[n], ++n;
    if (dstLength != 0) d[n] = 0;
    if (written != nullptr) *written = n;
    return 0;
  }
  if (dstType == ZYNK::STR_UTF16) return Convert(ZYNK::STR_CHAR, src, srcLength, dst, dstLength, written);
  return -1;
}

std::int32_t CZYNK_Strings::ConvertToOEM(ZYNK::STRType srcType, const void* src, std::uint32_t srcLength, char* dst,
                                         std::uint32_t dstLength, std::uint32_t* written) {
  if (srcType == ZYNK::STR_CHAR) return ConvertOEM(ZYNK::STR_CHAR, static_cast<const char*>(src), srcLength, dst,
                                                   dstLength, written);
  if (srcType == ZYNK::STR_UTF16) return Convert(ZYNK::STR_UTF16, src, srcLength, dst, dstLength, written);
  return -1;
}

}  // namespace ntools
