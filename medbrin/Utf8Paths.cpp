#include "medbrin/Utf8Paths.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/mirlo/Utf.h"

namespace medbrin {

int utf8_decode(const unsigned char* s, std::size_t length, char16_t units[2], int* count) {
  *count = 0;
  if (length == 0 || s[0] == 0) return 0;
  char32_t cp = 0;
  int n = mirlo::DecodeUtf8(s, length, cp);
  // U+FFFE and U+FFFF are no characters of a name.
  if (n == 0 || cp == 0xFFFE || cp == 0xFFFF) return -1;
  if (cp < 0x10000) {
    units[0] = static_cast<char16_t>(cp);
    *count = 1;
  } else {
    cp -= 0x10000;
    units[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    *count = 2;
  }
  return n;
}

int utf8_to_utf16(char16_t* destination, const char* text, int capacity) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t left = std::strlen(text);
  int produced = 0;
  for (;;) {
    char16_t units[2];
    int count = 0;
    int n = utf8_decode(s, left, units, &count);
    if (n < 0) return -1;
    if (n == 0) {
      if (destination && produced < capacity) destination[produced] = 0;
      return produced;
    }
    if (destination) {
      if (produced + count > capacity) return produced;
      for (int i = 0; i < count; ++i) destination[produced + i] = units[i];
    }
    produced += count;
    s += n;
    left -= static_cast<std::size_t>(n);
  }
}

int open_utf8(const char* path, int flags, int mode) {
  try {
    if (utf8_to_utf16(nullptr, path, 0) < 0) throw cvt_error();
    return ::open(path, flags | O_CLOEXEC, (flags & O_CREAT) ? mode : 0);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const std::exception&) {
    errno = EINVAL;
  }
  return -1;
}

}  // namespace medbrin
