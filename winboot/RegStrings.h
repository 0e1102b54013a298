#pragma once
// Registry string data as BCD stores and SYSTEM hives hold it.
#include <cstdint>
#include <vector>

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
