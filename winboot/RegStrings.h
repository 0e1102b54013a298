#pragma once
// Registry string data as BCD stores and SYSTEM hives hold it.
#include <cstdint>
#include <cstring>
#include <vector>

// The value types the hives' values carry.
inline constexpr std::uint32_t kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4, kRegMultiSz = 7;

// The length of a key or value name, as the hive calls take it.
inline std::uint32_t RegNameLength(const char* s) { return static_cast<std::uint32_t>(std::strlen(s)); }

// 8-bit text as UTF-16 with its terminating zero, which the stored size counts.
inline std::vector<std::uint8_t> RegUtf16z(const char* text) {
  std::vector<std::uint8_t> out;
  for (const char* c = text;; ++c) {
    out.push_back(static_cast<std::uint8_t>(*c));
    out.push_back(0);
    if (!*c) break;
  }
  return out;
}
