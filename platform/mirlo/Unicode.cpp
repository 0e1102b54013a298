// UTF-8 and UTF-16 conversions and UTF-8 measuring.
#include "platform/mirlo/Utf.h"
#include "platform/mirlo/mirlo.h"

namespace mirlo {

Utf8Check CheckUtf8(const unsigned char* s, std::size_t n) {
  Utf8Check r;
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      ++r.characters;
      continue;
    }
    char32_t cp;
    const int len = DecodeUtf8(s + i, n - i, cp);
    if (len == 0) {
      r.valid = false;
      break;
    }
    i += len;
    ++r.characters;
  }
  r.validBytes = i;
  return r;
}

namespace {

bool Utf16Valid(const std::uint16_t* s, std::size_t n) {
  char32_t cp;
  for (std::size_t i = 0; i < n;) {
    const int len = DecodeUtf16(s + i, n - i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

int Utf8To16(const Out<std::uint16_t>& o, const unsigned char* s, std::size_t n) {
  if (o.NoRoom()) return Fail(o, CheckUtf8(s, n).valid ? E2BIG : EILSEQ);
  std::uint16_t* const dst = o.dst;
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < n) {
    char32_t cp = s[i];
    int len = 1;
    if (cp >= 0x80) {
      len = DecodeUtf8(s + i, n - i, cp);
      if (len == 0) return Fail(o, EILSEQ);
    }
    const std::size_t units = cp >= 0x10000 ? 2 : 1;
    if (dst != nullptr) {
      if (out + units > o.capacity) {
        // Report bad input as such even when it lies past the cut.
        return Fail(o, CheckUtf8(s + i, n - i).valid ? E2BIG : EILSEQ);
      }
      if (units == 1) {
        dst[out] = static_cast<std::uint16_t>(cp);
      } else {
        dst[out] = static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
        dst[out + 1] = static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
    }
    out += units;
    i += len;
  }
  return Done(o, out);
}

int Utf16To8(const Out<char>& o, const std::uint16_t* s, std::size_t n) {
  if (o.NoRoom()) return Fail(o, Utf16Valid(s, n) ? E2BIG : EILSEQ);
  auto* out8 = reinterpret_cast<unsigned char*>(o.dst);
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < n) {
    // ASCII, most of every file name, goes across unit for byte; where the
    // rest of the text fits even as ASCII, a whole run goes without a check
    // of room per unit.
    if (s[i] < 0x80) {
      if (out8 == nullptr || o.capacity - out >= n - i) {
        if (out8 == nullptr) {
          for (; i < n && s[i] < 0x80; ++i) ++out;
        } else {
          for (; i < n && s[i] < 0x80; ++i) out8[out++] = static_cast<unsigned char>(s[i]);
        }
        continue;
      }
      if (out + 1 > o.capacity) return Fail(o, Utf16Valid(s + i, n - i) ? E2BIG : EILSEQ);
      out8[out++] = static_cast<unsigned char>(s[i++]);
      continue;
    }
    char32_t cp;
    const int len = DecodeUtf16(s + i, n - i, cp);
    if (len == 0) return Fail(o, EILSEQ);
    unsigned char bytes[4];
    const int size = EncodeUtf8(cp, bytes);
    if (out8 != nullptr) {
      if (out + size > o.capacity) return Fail(o, Utf16Valid(s + i, n - i) ? E2BIG : EILSEQ);
      for (int k = 0; k < size; ++k) out8[out + k] = bytes[k];
    }
    out += size;
    i += len;
  }
  return Done(o, out);
}

}  // namespace
}  // namespace mirlo

using namespace mirlo;

extern "C" {

int utf8stoutf16s(std::uint16_t* dst, const char* src, std::uint32_t dstUnits) {
  const auto out = Out<std::uint16_t>::Terminated(dst, dstUnits);
  if (src == nullptr) return Fail(out, EINVAL);
  return Utf8To16(out, reinterpret_cast<const unsigned char*>(src), TerminatedLength(src));
}

int utf16stoutf8s(char* dst, const std::uint16_t* src, std::uint32_t dstBytes) {
  const auto out = Out<char>::Terminated(dst, dstBytes);
  if (src == nullptr) return Fail(out, EINVAL);
  return Utf16To8(out, src, TerminatedLength(src));
}

int Utf8ToUtf16(std::uint16_t* dst, std::size_t dstUnits, const char* src, std::size_t srcBytes) {
  const auto out = Out<std::uint16_t>::Exact(dst, dstUnits);
  if (src == nullptr) return Fail(out, EINVAL);
  if (srcBytes == MIRLO_NUL_TERMINATED) srcBytes = TerminatedLength(src);
  return Utf8To16(out, reinterpret_cast<const unsigned char*>(src), srcBytes);
}

int Utf16ToUtf8(char* dst, std::size_t dstBytes, const std::uint16_t* src, std::size_t srcUnits) {
  const auto out = Out<char>::Exact(dst, dstBytes);
  if (src == nullptr) return Fail(out, EINVAL);
  if (srcUnits == MIRLO_NUL_TERMINATED) srcUnits = TerminatedLength(src);
  return Utf16To8(out, src, srcUnits);
}

int Utf8Length(const char* src, std::size_t srcBytes, std::size_t* validBytes) {
  if (validBytes != nullptr) *validBytes = 0;
  if (src == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (srcBytes == MIRLO_NUL_TERMINATED) srcBytes = TerminatedLength(src);
  const Utf8Check r = CheckUtf8(reinterpret_cast<const unsigned char*>(src), srcBytes);
  if (validBytes != nullptr) *validBytes = r.validBytes;
  if (!r.valid) {
    errno = EILSEQ;
    return -1;
  }
  if (r.characters > static_cast<std::size_t>(INT_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(r.characters);
}

}  // extern "C"
