#pragma once
// Small character and text helpers of the plain ASCII kind.
#include <cctype>
#include <string>

inline constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

inline constexpr char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
inline std::u16string AsciiUpper(std::u16string s) {
  for (char16_t& c : s) c = AsciiUpper(c);
  return s;
}
// Names that differ only in the case of ASCII letters are the same name.
inline bool SameAsciiName(const std::u16string& a, const std::u16string& b) { return AsciiUpper(a) == AsciiUpper(b); }

// The text in lower case, by the C library's table.
inline std::string LowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
