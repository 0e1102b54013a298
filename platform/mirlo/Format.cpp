// printf-style formatting into UTF-8 buffers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/mirlo/Utf.h"
#include "platform/mirlo/mirlo.h"

using namespace mirlo;

extern "C" {

int utf8vsnprintf(char* dst, std::size_t size, const char* format, va_list args) {
  const auto out = Out<char>::Terminated(dst, size);
  if (format == nullptr || (dst == nullptr && size != 0)) return Fail(out, EINVAL);
  va_list again;
  va_copy(again, args);
  const int full = std::vsnprintf(dst, size, format, args);
  if (full < 0) {
    va_end(again);
    return Fail(out, errno ? errno : EINVAL);
  }
  const std::size_t length = static_cast<std::size_t>(full);
  if (length < size) {
    va_end(again);
    if (!CheckUtf8(reinterpret_cast<const unsigned char*>(dst), length).valid) return Fail(out, EILSEQ);
    return full;
  }
  // Cut: the whole text is needed to judge it, and the cut moves back to the
  // start of the character it would split.
  char* whole = static_cast<char*>(std::malloc(length + 1));
  if (whole == nullptr) {
    va_end(again);
    return Fail(out, ENOMEM);
  }
  std::vsnprintf(whole, length + 1, format, again);
  va_end(again);
  const bool valid = CheckUtf8(reinterpret_cast<const unsigned char*>(whole), length).valid;
  if (valid && size > 0) {
    std::size_t keep = size - 1;
    while (keep > 0 && (static_cast<unsigned char>(whole[keep]) & 0xC0) == 0x80) --keep;
    std::memcpy(dst, whole, keep);
    dst[keep] = 0;
  }
  std::free(whole);
  if (!valid) return Fail(out, EILSEQ);
  return full;
}

int Utf8FormatV(char* dst, std::size_t size, const char* format, va_list args) {
  return utf8vsnprintf(dst, size, format, args);
}

}  // extern "C"
