#include "vavezu/ntfs/Lznt1.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr std::uint32_t kChunkSize = 4096;
}

std::uint32_t NtfsDecompress(std::uint8_t* destination, std::uint32_t destinationSize, const std::uint8_t* source,
                             std::uint32_t sourceSize) {
  if (!destination || !source || destinationSize == 0 || sourceSize == 0) return 0;
  std::uint32_t ip = 0;
  std::uint32_t op = 0;
  while (op < destinationSize && sourceSize - ip >= 2) {
    const std::uint32_t header = source[ip] | (source[ip + 1] << 8);
    ip += 2;
    if ((header & 0x0FFF) == 0) break;
    const std::uint32_t chunkLength = (header & 0x0FFF) + 1;
    const std::uint32_t available = std::min(chunkLength, sourceSize - ip);
    const std::uint8_t* chunk = source + ip;
    ip += available;
    if (!(header & 0x8000)) {
      const std::uint32_t n = std::min(available, destinationSize - op);
      std::memcpy(destination + op, chunk, n);
      op += n;
      continue;
    }
    std::uint32_t cp = 0;
    std::uint32_t pos = 0;  // bytes this chunk has produced
    while (cp < available) {
      std::uint8_t flags = chunk[cp++];
      for (int bit = 0; bit < 8 && cp < available; ++bit, flags >>= 1) {
        if (op >= destinationSize) return op;
        if (!(flags & 1)) {
          if (pos >= kChunkSize) return 0;
          destination[op++] = chunk[cp++];
          ++pos;
          continue;
        }
        if (available - cp < 2) {
          cp = available;  // a token cut by the end of the chunk ends it
          break;
        }
        const std::uint32_t token = chunk[cp] | (chunk[cp + 1] << 8);
        cp += 2;
        if (pos == 0) return 0;
        std::uint32_t lengthBits = 12;
        for (std::uint32_t limit = 16; pos > limit && lengthBits > 4; limit <<= 1) --lengthBits;
        const std::uint32_t displacement = (token >> lengthBits) + 1;
        std::uint32_t length = (token & ((1u << lengthBits) - 1)) + 3;
        if (displacement > pos || pos + length > kChunkSize) return 0;
        length = std::min(length, destinationSize - op);
        // Byte by byte: a reference may overlap the bytes it produces.
        for (std::uint32_t i = 0; i < length; ++i, ++op) destination[op] = destination[op - displacement];
        pos += length;
      }
    }
  }
  return op;
}
