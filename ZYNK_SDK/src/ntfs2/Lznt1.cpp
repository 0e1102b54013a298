/*
 * Packs and unpacks byte buffers in independent chunks of up to 4,096 bytes of plain data, each
 * led by a two-byte header. The decoder walks headers and replays literals and back-references
 * straight into the output, which doubles as its history. The encoder finds matches through hash
 * chains rebuilt for each chunk, and stores a chunk raw when packing gains nothing. Both sides
 * derive the token layout from OffsetBits, so a change there must suit both.
 */
#include "ZYNK_SDK/src/ntfs2/Lznt1.h"

#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kChunk = 4096;

// Bits of the offset in a back-reference at position `pos` of a chunk: the
// split moves as the chunk fills so that offsets can reach its start.
inline std::uint32_t OffsetBits(std::uint32_t pos) {
  // Positions 1 to 16 give 4 bits, 17 gives 5, and 4,096 gives 12. A position of 0 would wrap in
  // the subtraction, so callers must exclude it first.
  std::uint32_t bits = 4;
  for (std::uint32_t p = pos - 1; p >= 0x10; p >>= 1) ++bits;
  return bits;
}
}  // namespace

std::uint32_t Lznt1Decompress(std::uint8_t* out, std::uint32_t outSize, const std::uint8_t* in, std::uint32_t length,
                              std::uint32_t* outLength) {
  std::uint32_t ip = 0, op = 0;
  while (ip + 2 <= length) {
    std::uint16_t header = std::uint16_t(in[ip] | (in[ip + 1] << 8));
    ip += 2;
    if (header == 0) break;  // end of the compressed data
    // The low 12 bits hold the chunk size less one, so 0xB003 announces 4 bytes after the header.
    std::uint32_t chunkLen = (header & 0x0FFF) + 1;
    if (chunkLen > length - ip) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    const std::uint8_t* c = in + ip;
    ip += chunkLen;
    if ((header & 0x8000) == 0) {
      // Stored chunk: 4,096 raw bytes (the last one may be shorter).
      std::uint32_t n = chunkLen;
      if (n > outSize - op) n = outSize - op;
      std::memcpy(out + op, c, n);
      op += n;
      if (op == outSize) break;
      continue;
    }
    const std::uint32_t chunkStart = op;
    std::uint32_t cp = 0;
    while (cp < chunkLen) {
      std::uint8_t flags = c[cp++];
      for (int bit = 0; bit < 8 && cp < chunkLen; ++bit, flags >>= 1) {
        if ((flags & 1) == 0) {
          if (op >= outSize) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
          out[op++] = c[cp++];
          continue;
        }
        if (cp + 2 > chunkLen) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        std::uint16_t token = std::uint16_t(c[cp] | (c[cp + 1] << 8));
        cp += 2;
        std::uint32_t pos = op - chunkStart;
        // The first item of a chunk has nothing behind it to copy, and OffsetBits needs a nonzero
        // position.
        if (pos == 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        std::uint32_t ob = OffsetBits(pos);
        // At position 17, token 0x2003 splits 5/11: the top bits give 4 + 1 = offset 5, the low
        // bits 3 + 3 = count 6.
        std::uint32_t offset = (token >> (16 - ob)) + 1;
        std::uint32_t count = (token & ((1u << (16 - ob)) - 1)) + 3;
        if (offset > pos || count > outSize - op || pos + count > kChunk) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        // Byte by byte: a reference may overlap the bytes it produces.
        for (std::uint32_t i = 0; i < count; ++i, ++op) out[op] = out[op - offset];
      }
    }
    // A full output ends decoding successfully, and input left over is not examined.
    if (op == outSize) break;
    // A chunk that ends early is followed by zeros up to its full size when
    // more chunks follow.
    if (ip + 2 <= length && (in[ip] | in[ip + 1]) != 0) {
      std::uint32_t full = chunkStart + kChunk;
      if (full > outSize) full = outSize;
      while (op < full) out[op++] = 0;
    }
  }
  if (outLength != nullptr) *outLength = op;
  return 0;
}

std::uint32_t Lznt1Compress(const std::uint8_t* in, std::uint32_t length, std::uint8_t* out, std::uint32_t outSize,
                            bool maximum) {
  std::uint32_t op = 0;
  // Each thread has its own tables. head gives the newest position for a key and prev links to the
  // one before it. Clearing head for each chunk is enough, since stale prev entries are then
  // unreachable.
  static thread_local std::int32_t head[4096];
  static thread_local std::int32_t prev[kChunk];
  for (std::uint32_t start = 0; start < length; start += kChunk) {
    const std::uint32_t n = length - start < kChunk ? length - start : kChunk;
    const std::uint8_t* src = in + start;
    if (op + 2 > outSize) return outSize;
    const std::uint32_t headerAt = op;
    op += 2;
    std::uint32_t cp = op;
    bool fits = true;
    for (auto& h : head) h = -1;
    std::uint32_t pos = 0;
    while (pos < n && fits) {
      if (cp + 1 > outSize) { fits = false; break; }
      std::uint32_t flagAt = cp++;
      std::uint8_t flags = 0;
      for (int bit = 0; bit < 8 && pos < n; ++bit) {
        std::uint32_t bestLen = 0, bestOff = 0;
        if (pos > 0 && pos + 3 <= n) {
          std::uint32_t ob = OffsetBits(pos);
          // This is the longest count the token can carry: at position 17, 11 bits allow 2,047 + 3
          // = 2,050.
          std::uint32_t maxLen = (1u << (16 - ob)) + 2;
          if (maxLen > n - pos) maxLen = n - pos;
          // Different triples may share a key, so the byte comparison below decides the real match
          // length.
          std::uint32_t key = (src[pos] << 4 ^ src[pos + 1] << 2 ^ src[pos + 2]) & 0xFFF;
          int tries = maximum ? 4096 : 16;
          for (std::int32_t cand = head[key]; cand >= 0 && tries-- > 0; cand = prev[cand]) {
            std::uint32_t l = 0;
            while (l < maxLen && src[cand + l] == src[pos + l]) ++l;
            // Chains run from newest to oldest, so the strict comparison keeps the nearest of
            // equally long matches.
            if (l > bestLen) {
              bestLen = l;
              bestOff = pos - std::uint32_t(cand);
              if (l == maxLen) break;
            }
          }
        }
        std::uint32_t take = bestLen >= 3 ? bestLen : 1;
        if (bestLen >= 3) {
          if (cp + 2 > outSize) { fits = false; break; }
          std::uint32_t ob = OffsetBits(pos);
          std::uint16_t token = std::uint16_t(((bestOff - 1) << (16 - ob)) | (bestLen - 3));
          out[cp++] = std::uint8_t(token);
          out[cp++] = std::uint8_t(token >> 8);
          flags |= std::uint8_t(1 << bit);
        } else {
          if (cp + 1 > outSize) { fits = false; break; }
          out[cp++] = src[pos];
        }
        // Positions inside a match are indexed too, so later matches can start there. The last two
        // bytes of a chunk cannot form a triple and are left out.
        for (std::uint32_t i = 0; i < take; ++i, ++pos) {
          if (pos + 3 <= n) {
            std::uint32_t key = (src[pos] << 4 ^ src[pos + 1] << 2 ^ src[pos + 2]) & 0xFFF;
            prev[pos] = head[key];
            head[key] = std::int32_t(pos);
          }
        }
      }
      if (fits) out[flagAt] = flags;
    }
    std::uint32_t compressed = cp - op;
    // All literals would turn 4,096 bytes into 4,608 because of the flag bytes. Since op still
    // points just past the header here, the raw copy simply overwrites the failed attempt.
    if (fits && compressed < n) {
      std::uint16_t header = std::uint16_t(0xB000 | (compressed - 1));
      out[headerAt] = std::uint8_t(header);
      out[headerAt + 1] = std::uint8_t(header >> 8);
      op = cp;
    } else {
      // Stored chunk: the compressed form would not be smaller. Readers
      // take a stored chunk as 4,096 bytes whole, so a short last one is
      // padded with zeros.
      if (op + kChunk > outSize) return outSize;
      std::uint16_t header = std::uint16_t(0x3000 | (kChunk - 1));
      out[headerAt] = std::uint8_t(header);
      out[headerAt + 1] = std::uint8_t(header >> 8);
      std::memcpy(out + op, src, n);
      std::memset(out + op + n, 0, kChunk - n);
      op += kChunk;
    }
  }
  // An exactly full buffer also counts as not fitting, because outSize is the failure value.
  if (op >= outSize) return outSize;
  return op;
}

}  // namespace ZYNK
