#pragma once
// Strict UTF-8 and UTF-16 coding shared by the library's conversions, and the
// result conventions of mirlo.h.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mirlo {

// Decodes one character from s[0..n). Returns its length (1..4) and the code
// point, or 0 when the bytes are not a well-formed sequence of RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF, not cut short.
inline int DecodeUtf8(const unsigned char* s, std::size_t n, char32_t& cp) {
  if (n == 0) return 0;
  const unsigned b0 = s[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int len;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // U+D800..U+DFFF are surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // continuation byte, C0/C1 overlong lead, F5..FF
  }
  if (n < static_cast<std::size_t>(len)) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  cp = (cp << 6) | (s[1] & 0x3F);
  for (int i = 2; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  return len;
}

// Encodes a valid code point; returns its length.
inline int EncodeUtf8(char32_t cp, unsigned char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes one character from UTF-16 s[0..n): its length in units (1 or 2),
// or 0 for an unpaired surrogate.
template <typename Unit>
inline int DecodeUtf16(const Unit* s, std::size_t n, char32_t& cp) {
  static_assert(sizeof(Unit) == 2);
  if (n == 0) return 0;
  const unsigned u = s[0];
  if (u < 0xD800 || u > 0xDFFF) {
    cp = u;
    return 1;
  }
  if (u > 0xDBFF || n < 2 || s[1] < 0xDC00 || s[1] > 0xDFFF) return 0;
  cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[1] - 0xDC00);
  return 2;
}

// Appends a valid code point as UTF-8.
inline void AppendUtf8(std::string& out, char32_t cp) {
  unsigned char bytes[4];
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(EncodeUtf8(cp, bytes)));
}

// Appends a valid code point as UTF-16, as a surrogate pair above U+FFFF.
inline void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
    return;
  }
  cp -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

// The next character of UTF-16 s[0..n) at i, stepping i past it. An
// unpaired surrogate is one unit that stands for U+FFFD, or for itself when
// the caller keeps such units (formats that carry them through).
template <typename Unit>
inline char32_t NextUtf16(const Unit* s, std::size_t n, std::size_t& i, bool keepUnpaired = false) {
  char32_t cp = 0;
  const int len = DecodeUtf16(s + i, n - i, cp);
  if (len > 0) {
    i += static_cast<std::size_t>(len);
    return cp;
  }
  const char32_t unit = s[i++];
  return keepUnpaired ? unit : 0xFFFD;
}

// The length of a zero-terminated string of T.
template <typename T>
std::size_t TerminatedLength(const T* s) {
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Where a conversion writes: the buffer and its size, and how much of it the
// text may fill. Calls that take a zero-terminated source give zero-terminated
// results, so their text must leave room for the terminator; the calls that
// take lengths may fill the buffer exactly.
template <typename T>
struct Out {
  T* dst;
  std::size_t size;      // units of the buffer (0 when measuring)
  std::size_t capacity;  // units the text may take
  bool terminated;       // a terminator is part of the result

  static Out Terminated(T* d, std::size_t n) { return {d, d ? n : 0, (d && n) ? n - 1 : 0, true}; }
  static Out Exact(T* d, std::size_t n) { return {d, d ? n : 0, d ? n : 0, false}; }
  // A destination that cannot take even the terminator it must get.
  bool NoRoom() const { return dst != nullptr && terminated && size == 0; }
};

// Failure as mirlo.h states it: an empty string where there is room, -1 and
// errno.
template <typename T>
int Fail(const Out<T>& out, int error) {
  if (out.dst != nullptr && out.size > 0) out.dst[0] = 0;
  errno = error;
  return -1;
}

// Success: the terminator when it fits, and the length as an int.
template <typename T>
int Done(const Out<T>& out, std::size_t written) {
  if (written > static_cast<std::size_t>(INT_MAX)) return Fail(out, EOVERFLOW);
  if (out.dst != nullptr && written < out.size) out.dst[written] = 0;
  return static_cast<int>(written);
}

// Validates UTF-8; returns the bytes of the valid prefix and whether all of
// it was valid, counting characters.
struct Utf8Check {
  std::size_t validBytes = 0;
  std::size_t characters = 0;
  bool valid = true;
};
Utf8Check CheckUtf8(const unsigned char* s, std::size_t n);

}  // namespace mirlo
