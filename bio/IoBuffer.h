#pragma once
// Buffers for large sector transfers. The processor's block copy fills a
// buffer that starts on a page at full speed from the kernel's page-aligned
// cache, but one that starts 16 bytes into a page (what a large new[]
// gives) many times slower; the disk layer then takes such a read through
// a buffer of its own, which costs a second copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace bio {

struct IoBufferFree {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using IoBuffer = std::unique_ptr<std::uint8_t[], IoBufferFree>;

inline constexpr std::size_t kIoBufferAlign = 4096;

// A buffer of at least `bytes` bytes starting on a page; null when memory is
// short. Its contents are undefined.
inline IoBuffer NewIoBuffer(std::size_t bytes) {
  void* p = nullptr;
  if (bytes > SIZE_MAX - kIoBufferAlign) return nullptr;
  const std::size_t whole = (bytes + kIoBufferAlign - 1) / kIoBufferAlign * kIoBufferAlign;
  if (posix_memalign(&p, kIoBufferAlign, whole ? whole : kIoBufferAlign) != 0) return nullptr;
  return IoBuffer(static_cast<std::uint8_t*>(p));
}

}  // namespace bio
