#include <cctype>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

using ZYNK::STRType;

namespace {

using U16 = char16_t;

const U16* W(const void* p) { return static_cast<const U16*>(p); }
U16* W(void* p) { return static_cast<U16*>(p); }
const char* B(const void* p) { return static_cast<const char*>(p); }
char* B(void* p) { return static_cast<char*>(p); }

std::uint32_t WLen(const U16* s) {
  std::uint32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// The C library's case functions are defined only for byte values.
int ByteUpper(int c) { return (c >= 0 && c <= 255) ? std::toupper(c) : c; }

// A UTF-16 unit reduced to its byte form in the process's locale; every unit
// without one becomes the same value.
int Reduce(U16 u) { return std::wctob(wint_t(u)); }

// An exact match compares whole names: the n characters of the name equal
// the mask's case-insensitively and the mask ends right after them, so "A"
// never matches "A_LONGER_NAME.BIN". The mask is never read past its end.
bool SameNameNoCase(STRType type, const void* name, const void* mask, std::uint32_t n) {
  if (type == ZYNK::STR_CHAR) {
    const auto* a = static_cast<const unsigned char*>(name);
    const auto* b = static_cast<const unsigned char*>(mask);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (b[i] == 0 || ByteUpper(a[i]) != ByteUpper(b[i])) return false;
    }
    return b[n] == 0;
  }
  const U16* a = W(name);
  const U16* b = W(mask);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (b[i] == 0 || ByteUpper(a[i]) != ByteUpper(b[i])) return false;
  }
  return b[n] == 0;
}

}  // namespace

void* ZYNK_Strings::strcpy(STRType type, void* dst, const void* src) {
  if (type == ZYNK::STR_CHAR) return std::strcpy(B(dst), B(src));
  if (type == ZYNK::STR_UTF16 && src != nullptr) {
    const U16* s = W(src);
    U16* d = W(dst);
    std::uint32_t i = 0;
    do {
      d[i] = s[i];
    } while (s[i++] != 0);
  }
  return dst;
}

void* ZYNK_Strings::strncpy(STRType type, void* dst, const void* src, std::uint32_t n) {
  if (type == ZYNK::STR_CHAR) return std::strncpy(B(dst), B(src), n);
  if (type == ZYNK::STR_UTF16) {
    const U16* s = W(src);
    U16* d = W(dst);
    std::uint32_t i = 0;
    for (; i < n && s[i] != 0; ++i) d[i] = s[i];
    for (; i < n; ++i) d[i] = 0;
  }
  return dst;
}

std::uint32_t ZYNK_Strings::toupper(std::uint32_t c) { return std::uint32_t(ByteUpper(int(c))); }

std::int32_t ZYNK_Strings::strcmp(STRType type, const void* a, const void* b) {
  if (type == ZYNK::STR_CHAR) return std::strcmp(B(a), B(b));
  if (type != ZYNK::STR_UTF16) return -1;
  const U16* x = W(a);
  const U16* y = W(b);
  for (; *x != 0 && *y != 0; ++x, ++y) {
    int rx = Reduce(*x), ry = Reduce(*y);
    if (rx > ry) return 1;
    if (rx < ry) return -1;
  }
  if (*x == 0 && *y == 0) return 0;
  return *x != 0 ? 1 : -1;
}

std::int32_t ZYNK_Strings::strcasecmp(STRType type, const void* a, const void* b) {
  if (type == ZYNK::STR_CHAR) return ::strcasecmp(B(a), B(b));
  if (type != ZYNK::STR_UTF16) return -1;
  const U16* x = W(a);
  const U16* y = W(b);
  for (; *x != 0 && *y != 0; ++x, ++y) {
    int rx = ByteUpper(Reduce(*x)), ry = ByteUpper(Reduce(*y));
    if (rx > ry) return 1;
    if (rx < ry) return -1;
  }
  if (*x == 0 && *y == 0) return 0;
  return *x != 0 ? 1 : -1;
}

std::int32_t ZYNK_Strings::strncasecmp(STRType type, const void* a, const void* b, std::uint32_t n) {
  if (type == ZYNK::STR_CHAR) return ::strncasecmp(B(a), B(b), n);
  if (type != ZYNK::STR_UTF16) return -1;
  const U16* x = W(a);
  const U16* y = W(b);
  // Stops as soon as the second string ends, so a longer first string that
  // starts with the second compares equal.
  for (std::uint32_t i = 0; i < n && y[i] != 0; ++i) {
    int ux = ByteUpper(x[i]), uy = ByteUpper(y[i]);
    if (ux != uy) return uy > ux ? 1 : -1;
  }
  return 0;
}

std::int32_t ZYNK_Strings::strncmp(STRType type, const void* a, const void* b, std::uint32_t n) {
  if (type == ZYNK::STR_CHAR) return std::strncmp(B(a), B(b), n);
  if (type != ZYNK::STR_UTF16) return -1;
  // Byte order of memory, as a memcmp over the units would give, but never
  // beyond the terminator of either string.
  const U16* x = W(a);
  const U16* y = W(b);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return std::memcmp(&x[i], &y[i], sizeof(U16));
    if (x[i] == 0) break;
  }
  return 0;
}

void* ZYNK_Strings::strcat(STRType type, void* dst, const void* src) {
  if (type == ZYNK::STR_CHAR) return std::strcat(B(dst), B(src));
  if (type == ZYNK::STR_UTF16) strcpy(type, W(dst) + WLen(W(dst)), src);
  return dst;
}

void* ZYNK_Strings::strstr(STRType type, const void* s, const void* pattern) {
  if (type == ZYNK::STR_CHAR) return const_cast<char*>(std::strstr(B(s), B(pattern)));
  if (type != ZYNK::STR_UTF16) return nullptr;
  const U16* h = W(s);
  const U16* p = W(pattern);
  if (*p == 0) return const_cast<U16*>(h);
  for (; *h != 0; ++h) {
    std::uint32_t i = 0;
    while (p[i] != 0 && h[i] == p[i]) ++i;
    if (p[i] == 0) return const_cast<U16*>(h);
  }
  return nullptr;
}

void* ZYNK_Strings::strchr(STRType type, const void* s, std::uint32_t c) {
  if (s == nullptr) return nullptr;
  if (type == ZYNK::STR_CHAR) return const_cast<char*>(std::strchr(B(s), int(c)));
  if (type != ZYNK::STR_UTF16) return nullptr;
  for (const U16* p = W(s); *p != 0; ++p) {
    if (*p == c) return const_cast<U16*>(p);
  }
  return nullptr;
}

void* ZYNK_Strings::strrchr(STRType type, const void* s, std::uint32_t c) {
  if (s == nullptr) return nullptr;
  if (type == ZYNK::STR_CHAR) return const_cast<char*>(std::strrchr(B(s), int(c)));
  if (type != ZYNK::STR_UTF16) return nullptr;
  const U16* w = W(s);
  for (std::uint32_t i = WLen(w); i > 0; --i) {
    if (w[i - 1] == c) return const_cast<U16*>(&w[i - 1]);
  }
  return nullptr;
}

std::int32_t ZYNK_Strings::Convert(STRType srcType, const void* src, std::uint32_t srcLength, void* dst,
                                   std::uint32_t dstLength, std::uint32_t* written) {
  if (srcType != ZYNK::STR_CHAR && srcType != ZYNK::STR_UTF16) return -1;
  const bool unlimited = (srcLength & 0x80000000u) != 0;
  std::uint32_t n = 0;
  if (srcType == ZYNK::STR_CHAR) {
    const auto* s = static_cast<const unsigned char*>(src);
    U16* d = W(dst);
    while (n < dstLength && (unlimited || n < srcLength) && s[n] != 0) {
      d[n] = s[n];
      ++n;
    }
    if (n < dstLength) d[n] = 0;
  } else {
    const U16* s = W(src);
    char* d = B(dst);
    while (n < dstLength && (unlimited || n < srcLength) && s[n] != 0) {
      d[n] = char(s[n] & 0xFF);
      ++n;
    }
    if (n < dstLength) d[n] = 0;
  }
  if (written != nullptr) *written = n;
  return 0;
}

std::uint32_t ZYNK_Strings::strlen(STRType type, const void* s) {
  if (type == ZYNK::STR_CHAR) return std::uint32_t(std::strlen(B(s)));
  if (type == ZYNK::STR_UTF16) return WLen(W(s));
  return 0;
}

std::uint32_t ZYNK_Strings::MatchMask(STRType type, const void* name, const void* mask, std::uint32_t exact) {
  return MatchnMask(type, name, mask, strlen(type, name), exact);
}

std::uint32_t ZYNK_Strings::MatchnMask(STRType type, const void* name, const void* mask, std::uint32_t n,
                                       std::uint32_t exact) {
  if (type != ZYNK::STR_CHAR && type != ZYNK::STR_UTF16) return ZYNK::ZYNK_ERR_NOT_FOUND;
  int cmp;
  if (exact != 0) {
    cmp = SameNameNoCase(type, name, mask, n) ? 0 : 1;
  } else if (type == ZYNK::STR_CHAR) {
    const char* m = B(mask);
    if (std::strncmp(m, "*.*", 3) == 0) m = "*";
    cmp = zynkapi::fnmatch<char>(m, B(name), n, '*', '?', '|');
  } else {
    static const U16 kStarDotStar[] = {u'*', u'.', u'*', 0};
    static const U16 kStar[] = {u'*', 0};
    const U16* m = W(mask);
    if (strncmp(type, m, kStarDotStar, 3) == 0) m = kStar;
    cmp = zynkapi::fnmatch<U16>(m, W(name), n, u'*', u'?', u'|');
  }
  return cmp == 0 ? 0u : std::uint32_t(ZYNK::ZYNK_ERR_NOT_FOUND);
}

namespace ZYNK {

std::int32_t CStrings::ConvertOEM(STRType dstType, const char* src, std::uint32_t srcLength, void* dst,
                                  std::uint32_t dstLength, std::uint32_t* written) {
  if (dstType == STR_CHAR) {
    // Bounded by the destination: a byte copy must not run past it.
    std::uint32_t n = 0;
    char* d = static_cast<char*>(dst);
    if (dstLength == 0) return 0;
    while (n + 1 < dstLength && src[n] != 0) {
      d[n] = src[n];
      ++n;
    }
    d[n] = 0;
    if (written != nullptr) *written = n;
    return 0;
  }
  if (dstType == STR_UTF16) return Convert(STR_CHAR, src, srcLength, dst, dstLength, written);
  return -1;
}

std::int32_t CStrings::ConvertToOEM(STRType srcType, const void* src, std::uint32_t srcLength, char* dst,
                                    std::uint32_t dstLength, std::uint32_t* written) {
  if (srcType == STR_CHAR) return ConvertOEM(STR_CHAR, static_cast<const char*>(src), srcLength, dst, dstLength, written);
  if (srcType == STR_UTF16) return Convert(STR_UTF16, src, srcLength, dst, dstLength, written);
  return -1;
}

}  // namespace ZYNK

namespace zynkapi {

namespace {
struct UpcaseRange {
  char16_t first, last;
  std::uint16_t index;
};
constexpr UpcaseRange kRanges[] = {
    {0x0061, 0x007A, 0},    {0x00E0, 0x0217, 26},   {0x0253, 0x0292, 338},  {0x03AC, 0x03EF, 402},
    {0x0430, 0x04F9, 470},  {0x0561, 0x0586, 672},  {0x10D0, 0x10F5, 710},  {0x1E01, 0x1F7D, 748},
    {0x1FB0, 0x1FE5, 1129}, {0x2170, 0x217F, 1183}, {0x24D0, 0x24E9, 1199}, {0xFF41, 0xFF5A, 1225},
};
constexpr std::uint16_t kValues[] = {
#include "ZYNK_SDK/src/api/UpcaseTable.inc"
};
static_assert(sizeof kValues / sizeof kValues[0] == 1251);
}  // namespace

char16_t towupper(char16_t c) {
  for (const UpcaseRange& r : kRanges) {
    if (c < r.first) break;
    if (c <= r.last) return char16_t(kValues[r.index + (c - r.first)]);
  }
  return c;
}

template <>
char toupper<char>(char c) {
  return char(std::toupper(static_cast<unsigned char>(c)));
}
template <>
char16_t toupper<char16_t>(char16_t c) {
  return char16_t(std::towupper(wint_t(c)) & 0xFFFF);
}

template <>
wchar_t toupper<wchar_t>(wchar_t c) {
  return wchar_t(std::towupper(wint_t(c & 0xFFFF)) & 0xFFFF);
}

template <typename T>
int fnmatch(const T* pattern, const T* string, std::uint32_t n, T star, T question, T separator) {
  if (pattern == nullptr || (string == nullptr && n != 0)) return 1;
  const T* p = pattern;
  const T* s = string;
  std::uint32_t count = n;
  const T* resume = nullptr;
  for (;;) {
    if (*p == star) {
      resume = p;
      ++p;
      while (count != 0 && *s != *p) {
        ++s;
        --count;
      }
      continue;
    }
    if (*p == 0) return count == 0 ? 0 : 1;
    if (*p == separator) {
      if (count == 0) return 0;
      resume = nullptr;
      ++p;
      continue;
    }
    if (count != 0 && (toupper<T>(*p) == toupper<T>(*s) || *p == question)) {
      ++p;
      ++s;
      --count;
      continue;
    }
    if (resume != nullptr && count != 0) {
      p = resume;
      continue;
    }
    // This alternative failed: try the next one against the whole string.
    s = string;
    count = n;
    resume = nullptr;
    while (*p != 0 && *p != separator) ++p;
  }
}

template int fnmatch<char>(const char*, const char*, std::uint32_t, char, char, char);
template int fnmatch<char16_t>(const char16_t*, const char16_t*, std::uint32_t, char16_t, char16_t, char16_t);
template int fnmatch<wchar_t>(const wchar_t*, const wchar_t*, std::uint32_t, wchar_t, wchar_t, wchar_t);

}  // namespace zynkapi
