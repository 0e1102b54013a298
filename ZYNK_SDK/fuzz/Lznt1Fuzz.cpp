// LZNT1 from hostile bytes: decoding stays inside both buffers; what the
// encoder makes decodes to its input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZYNK_SDK/src/ntfs2/Lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 70000) return 0;
  std::vector<std::uint8_t> out(65536);
  std::uint32_t produced = 0;
  (void)ZYNK::Lznt1Decompress(out.data(), std::uint32_t(out.size()), data, std::uint32_t(size), &produced);
  std::uint32_t n = size < 65536 ? std::uint32_t(size) : 65536;
  std::vector<std::uint8_t> packed(n + 64);
  std::uint32_t len = ZYNK::Lznt1Compress(data, n, packed.data(), std::uint32_t(packed.size()), data[0] & 1);
  if (len < packed.size()) {
    std::vector<std::uint8_t> back(n);
    if (ZYNK::Lznt1Decompress(back.data(), n, packed.data(), len, &produced) != 0 || produced != n ||
        std::memcmp(back.data(), data, n) != 0) {
      std::abort();
    }
  }
  return 0;
}
