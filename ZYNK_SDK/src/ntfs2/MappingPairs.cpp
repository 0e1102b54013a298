/*
 * Converts between runs of clusters and a compact byte list in which each entry holds a header, a
 * length and a signed LCN delta from the previous real run. Decoding checks each entry and hands
 * the wanted runs to a CRunArray; encoding looks runs up there and writes as many as the capacity
 * allows. Both start their delta base at zero, so each encoded piece can be decoded by itself.
 */
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ZYNK {

std::uint32_t SignedByteSize(std::int64_t value) {
  // 127 and -128 take one byte, 128 takes two. Eight is returned untested because its bounds
  // cannot be formed with these signed shifts.
  for (std::uint32_t n = 1; n < 8; ++n) {
    std::int64_t lo = -(std::int64_t(1) << (8 * n - 1));
    std::int64_t hi = (std::int64_t(1) << (8 * n - 1)) - 1;
    if (value >= lo && value <= hi) return n;
  }
  return 8;
}

std::uint32_t DecodeMappingPairs(CRunArray* target, std::uint32_t loadFrom, std::uint32_t lowest,
                                 std::uint32_t highest, const std::uint8_t* pairs, std::uint32_t size) {
  if (highest < lowest && highest != 0xFFFFFFFF) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // The end is computed in 32 bits, so an empty piece (highest all ones)
  // takes no run at all.
  const std::uint32_t end = highest + 1;
  std::uint64_t vcn = lowest;
  std::int64_t lcn = 0;
  std::uint32_t at = 0;
  while (at < size) {
    std::uint8_t header = pairs[at++];
    if (header == 0) break;
    // Header 0x21 means one length byte, then two delta bytes; no delta bytes marks a hole.
    std::uint32_t lenBytes = header & 0x0F, offBytes = header >> 4;
    if (lenBytes == 0 || lenBytes > 8 || offBytes > 8 || std::uint64_t(at) + lenBytes + offBytes > size) {
      return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    std::uint64_t length = 0;
    for (std::uint32_t i = 0; i < lenBytes; ++i) length |= std::uint64_t(pairs[at + i]) << (8 * i);
    at += lenBytes;
    if (length == 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    std::uint32_t runLcn = kSparseLcn;
    if (offBytes != 0) {
      std::uint64_t delta = 0;
      for (std::uint32_t i = 0; i < offBytes; ++i) delta |= std::uint64_t(pairs[at + i]) << (8 * i);
      // Sign extension turns a one-byte 0xF0 into -16. Eight-byte deltas skip it, as a shift by 64
      // is undefined.
      if (offBytes < 8 && (pairs[at + offBytes - 1] & 0x80)) delta |= ~std::uint64_t(0) << (8 * offBytes);
      at += offBytes;
      lcn = std::int64_t(std::uint64_t(lcn) + delta);
      // A delta leading to LCN -1 is a hole too (bad-cluster streams are
      // written so); the next delta counts from there.
      if (lcn != -1) {
        if (lcn < 0 || lcn >= std::int64_t(kSparseLcn)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        runLcn = std::uint32_t(lcn);
        if (std::uint64_t(runLcn) + length > kSparseLcn) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      }
    }
    // Bounding length to 32 bits first keeps the sum from wrapping, and also rejects huge lengths
    // that wrapped in the LCN check above.
    if ((length >> 32) != 0 || vcn + length > end) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    // Runs ending at or before loadFrom are still decoded, since later deltas build on them. A run
    // straddling it is added whole, and a null target only validates.
    if (vcn + length > loadFrom && target != nullptr) {
      if (!target->Add(std::uint32_t(vcn), runLcn, std::uint32_t(length))) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    vcn += length;
  }
  if (vcn != std::uint64_t(end) && !(highest == 0xFFFFFFFF && vcn == lowest)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  return 0;
}

std::uint32_t EncodeMappingPairs(const CRunArray* source, std::uint32_t first, std::uint32_t last,
                                 std::uint8_t* out, std::uint32_t capacity, std::uint32_t* encoded,
                                 std::uint32_t* used) {
  std::uint32_t u = 0;
  std::int64_t previous = 0;
  std::uint64_t v = first;
  while (v <= last && u + 1 < capacity) {
    std::uint32_t lcn = 0, k = 0;
    if (!source->Lookup(std::uint32_t(v), &lcn, &k) || k == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    if (v + k > std::uint64_t(last) + 1) k = std::uint32_t(std::uint64_t(last) + 1 - v);
    std::uint32_t g = SignedByteSize(k);
    std::uint32_t o = 0;
    std::int64_t diff = 0;
    if (lcn != kSparseLcn) {
      diff = std::int64_t(lcn) - previous;
      o = SignedByteSize(diff);
    }
    // The 2 reserves the header and the closing zero.
    std::int64_t room = std::int64_t(capacity) - u - o - 2;
    if (room <= 0) break;
    // A run too long for the remaining space is cut: 1,000 clusters with one length byte left
    // become 127, and a later call can take the rest.
    if (room < g) {
      g = std::uint32_t(room);
      k = std::uint32_t((std::uint64_t(1) << (8 * g - 1)) - 1);
    }
    // Holes leave the delta base untouched, matching the decoder.
    if (lcn != kSparseLcn) previous = lcn;
    if (out != nullptr) {
      out[u] = std::uint8_t((o << 4) | g);
      for (std::uint32_t i = 0; i < g; ++i) out[u + 1 + i] = std::uint8_t(std::uint64_t(k) >> (8 * i));
      for (std::uint32_t i = 0; i < o; ++i) out[u + 1 + g + i] = std::uint8_t(std::uint64_t(diff) >> (8 * i));
    }
    u += 1 + g + o;
    v += k;
  }
  if (out != nullptr && u < capacity) out[u] = 0;
  ++u;
  // Success may cover only part of the range, so the caller must compare this count and continue
  // from first plus it. With a null out the call just measures.
  if (encoded != nullptr) *encoded = std::uint32_t(v - first);
  if (used != nullptr) *used = u;
  return 0;
}

}  // namespace ZYNK
