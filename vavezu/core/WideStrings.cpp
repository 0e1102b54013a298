/*
 * Scans, compares, trims and converts zero-terminated 16-bit strings in the caller's buffers,
 * keeping no state; the scans rely on a terminator, the two conversions on count.
 */
#include "vavezu/core/WideStrings.h"

#include "ZYNK_SDK/src/api/Upcase.h"

std::uint32_t WStrLen(const std::uint16_t* s) {
  std::uint32_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

const std::uint16_t* WStrChr(const std::uint16_t* s, std::uint16_t c) {
  if (!s) return nullptr;
  for (; *s; ++s)
    if (*s == c) return s;
  return nullptr;
}

int WStrICmp(const std::uint16_t* a, const std::uint16_t* b) {
  // Null equals null and sorts before any string, even an empty one.
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  // The upper-case table of the NTFS names every engine compares by.
  for (;; ++a, ++b) {
    const int ua = ZYNK::UpcaseCharNt(*a), ub = ZYNK::UpcaseCharNt(*b);
    // Testing only a for the end is enough: a shorter b differs at its terminator, so "ab" against
    // "A" gives 0x42 - 0 = 66.
    if (ua != ub || *a == 0) return ua - ub;
  }
}

std::uint16_t* WStrTrimRight(std::uint16_t* s) {
  if (!s) return nullptr;
  // n > 0 keeps an all-blank string from being read before its start.
  for (std::uint32_t n = WStrLen(s); n > 0 && s[n - 1] == 0x0020; --n) s[n - 1] = 0;
  return s;
}

std::uint32_t AnsiToWide(std::uint16_t* dst, std::uint32_t count, const char* src) {
  if (!dst || !src) return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Bytes are unsigned: a code-page byte above 0x7F keeps its value.
    dst[i] = static_cast<std::uint8_t>(src[i]);
    if (dst[i] == 0) return i;
  }
  // "abc" with count 3 ends here unterminated; with count 4 it returns 3 above, terminated.
  return count;
}

std::uint32_t WideToAnsi(char* dst, std::uint32_t count, const std::uint16_t* src) {
  if (!dst || !src) return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    dst[i] = static_cast<char>(src[i] & 0xFF);
    // Tests the low byte, not the unit: 0x0141 is copied as 0x41, but 0x0100 ends the copy.
    if ((src[i] & 0xFF) == 0) return i;
  }
  return count;
}
