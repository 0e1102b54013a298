#include "ZYNK_SDK/src/api/Upcase.h"

namespace ZYNK {

namespace {
#include "ZYNK_SDK/src/api/UpcaseTables.inc"

// Three levels: the high byte picks a block of 16 offsets, the next nibble a
// block of 16 deltas; unchanged characters share an all-zero block.
inline std::uint16_t Lookup(const std::uint16_t* t, std::uint16_t u) {
  if (u < 0x61) return u;
  if (u <= 0x7A) return std::uint16_t(u - 0x20);
  std::uint16_t i1 = t[u >> 8];
  std::uint16_t i2 = t[i1 + ((u >> 4) & 15)];
  return std::uint16_t(u + t[i2 + (u & 15)]);
}
}  // namespace

std::uint16_t UpcaseCharNt(std::uint16_t c) { return Lookup(kNtTable, c); }
std::uint16_t UpcaseCharVista(std::uint16_t c) { return Lookup(kVistaTable, c); }

void UpcaseString(std::uint16_t* chars, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) chars[i] = UpcaseCharNt(chars[i]);
}

std::int32_t CompareUnicodeNames(const std::uint16_t* name1, std::uint32_t length1, const std::uint16_t* name2,
                                 std::uint32_t length2, std::uint8_t exact) {
  std::uint32_t n = length1 < length2 ? length1 : length2;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint16_t a = exact ? name1[i] : UpcaseCharNt(name1[i]);
    std::uint16_t b = exact ? name2[i] : UpcaseCharNt(name2[i]);
    if (a != b) return std::int32_t(a) - std::int32_t(b);
  }
  return std::int32_t(std::int64_t(length1) - std::int64_t(length2));
}

std::uint32_t BuildUpcaseTable(std::uint32_t kind, std::uint16_t* table) {
  if (table != nullptr) {
    for (std::uint32_t u = 0; u < 0x10000; ++u) {
      table[u] = kind == 2 ? UpcaseCharVista(std::uint16_t(u)) : UpcaseCharNt(std::uint16_t(u));
    }
  }
  return 0x20000;
}

}  // namespace ZYNK
