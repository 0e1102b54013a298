#pragma once
// Paths kept as UTF-8 bytes: the strict decoder, the conversion to UTF-16
// for the file-system driver, and opening a file by a UTF-8 path.
#include <cstdint>
#include <exception>

namespace medbrin {

class cvt_error : public std::exception {
 public:
  const char* what() const noexcept override { return "convertion error"; }
};

// One character of s[0..length): answers the bytes consumed (0 at the end of
// the input, a NUL byte or none; -1 for an invalid or cut-short sequence)
// and puts one or two UTF-16 units (a surrogate pair) in `units`.
int utf8_decode(const unsigned char* s, std::size_t length, char16_t units[2], int* count);

// The units the text makes (without the terminator), or -1 for invalid text.
// Without a destination it only counts; with one it stops at `capacity`,
// never splits a surrogate pair, and ends the text with 0 when it fits.
int utf8_to_utf16(char16_t* destination, const char* text, int capacity);

// open(2) by a UTF-8 path; the mode counts only when O_CREAT is given. Text
// that is not strict UTF-8 fails with EINVAL, a memory shortage with ENOMEM.
int open_utf8(const char* path, int flags, int mode);

}  // namespace medbrin
