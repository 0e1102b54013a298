#include "common/MappingPairInt.h"

#include <cstring>

namespace {

bool Load(std::uint64_t& out, const void* bytes, std::uint32_t length, bool signExtend) {
  out = 0;
  if (length == 0 || length > 8) return false;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::uint64_t v = (signExtend && length < 8 && (p[length - 1] & 0x80)) ? ~std::uint64_t{0} : 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    v &= ~(std::uint64_t{0xFF} << (8 * i));
    v |= std::uint64_t{p[i]} << (8 * i);
  }
  out = v;
  return true;
}

// Bytes kept after dropping the leading bytes equal to the top byte, and
// whether the dropped bytes were 0xFF.
std::uint32_t KeptBytes(std::uint64_t v, bool& negative) {
  const unsigned top = static_cast<unsigned>(v >> 56);
  negative = top == 0xFF;
  if (top != 0x00 && top != 0xFF) return 8;
  std::uint32_t kept = 8;
  while (kept > 1 && static_cast<unsigned>((v >> (8 * (kept - 1))) & 0xFF) == top) --kept;
  return kept;
}

}  // namespace

bool MappingPairLoadSigned(CUInt64& value, const void* bytes, std::uint32_t length, bool signExtend) {
  std::uint64_t v = 0;
  const bool ok = Load(v, bytes, length, signExtend);
  value = CUInt64::FromValue(v);
  return ok;
}

bool MappingPairLoadSigned(std::uint32_t& low, std::uint32_t& high, const void* bytes, std::uint32_t length,
                           bool signExtend) {
  std::uint64_t v = 0;
  const bool ok = Load(v, bytes, length, signExtend);
  low = static_cast<std::uint32_t>(v);
  high = static_cast<std::uint32_t>(v >> 32);
  return ok;
}

std::uint32_t MappingPairByteLength(const CUInt64& value) {
  bool negative = false;
  return KeptBytes(value.Value(), negative);
}

std::uint32_t MappingPairSignedByteLength(const CUInt64& value) {
  const std::uint64_t v = value.Value();
  bool negative = false;
  const std::uint32_t kept = KeptBytes(v, negative);
  if (kept == 8) return 8;
  const bool topBit = (v >> (8 * kept - 1)) & 1;
  return topBit != negative ? kept + 1 : kept;
}
