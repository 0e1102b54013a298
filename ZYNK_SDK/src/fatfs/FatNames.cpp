// Short-name text and checks, and case-insensitive comparison of UTF-16
// names.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"
#include "platform/mirlo/mirlo.h"

namespace ZYNK {

std::uint8_t ShortNameChecksum(const void* name11) {
  const auto* name = static_cast<const std::uint8_t*>(name11);
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = std::uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

std::uint32_t FormatShortName(const void* name11, char out[13], std::uint8_t caseFlags, bool applyCase) {
  const auto* name = static_cast<const std::uint8_t*>(name11);
  std::uint32_t n = 0, end = 8;
  while (end > 0 && name[end - 1] == ' ') --end;
  for (std::uint32_t i = 0; i < end; ++i) {
    char c = char(name[i]);
    // 0x05 in the first place stands for a name that begins with 0xE5.
    if (i == 0 && name[0] == 0x05) c = char(0xE5);
    if (applyCase && (caseFlags & kFatCaseLowerName) && c >= 'A' && c <= 'Z') c = char(c + 32);
    out[n++] = c;
  }
  std::uint32_t extEnd = 3;
  while (extEnd > 0 && name[8 + extEnd - 1] == ' ') --extEnd;
  if (extEnd > 0) {
    out[n++] = '.';
    for (std::uint32_t i = 0; i < extEnd; ++i) {
      char c = char(name[8 + i]);
      if (applyCase && (caseFlags & kFatCaseLowerExt) && c >= 'A' && c <= 'Z') c = char(c + 32);
      out[n++] = c;
    }
  }
  out[n] = 0;
  return n;
}

bool ShortNameIsAscii(const void* name11) {
  const auto* name = static_cast<const std::uint8_t*>(name11);
  for (int i = 0; i < 11; ++i)
    if (name[i] >= 0x80 && !(i == 0 && name[0] == 0x05)) return false;
  return name[0] != 0x05;
}

namespace {
// The small letter of a capital one: the case pairs of the scripts the DOS
// code pages hold lie 32, 1 or 80 units apart.
std::uint16_t LowerUnit(std::uint16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? std::uint16_t(c + 32) : c;
  for (const std::uint16_t step : {32, 1, 80}) {
    const auto d = std::uint16_t(c + step);
    if (d > c && zynkapi::towupper(char16_t(d)) == char16_t(c)) return d;
  }
  return c;
}
}  // namespace

std::uint32_t ShortNameUnits(const void* name11, std::uint8_t caseFlags, bool applyCase, std::uint16_t out[13]) {
  char text[13];
  const std::uint32_t n = FormatShortName(name11, text, 0, false);
  // The name's bytes are characters of the DOS code page.
  char utf8[40];
  const int u = OemToUtf8(utf8, sizeof utf8, text, n);
  int k = u >= 0 ? Utf8ToUtf16(out, 13, utf8, std::size_t(u)) : -1;
  if (k < 0 || k > 12) {
    for (std::uint32_t i = 0; i < n; ++i) out[i] = std::uint8_t(text[i]);
    k = int(n);
  }
  out[k] = 0;
  if (applyCase) {
    bool inExt = false;
    for (int i = 0; i < k; ++i) {
      if (out[i] == '.') inExt = true;
      else if (caseFlags & (inExt ? kFatCaseLowerExt : kFatCaseLowerName)) out[i] = LowerUnit(out[i]);
    }
  }
  return std::uint32_t(k);
}

std::uint8_t OemUpper(std::uint8_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? std::uint8_t(c - 32) : c;
  const char in = char(c);
  char utf8[8];
  std::uint16_t unit[2];
  const int u = OemToUtf8(utf8, sizeof utf8, &in, 1);
  if (u <= 0 || Utf8ToUtf16(unit, 2, utf8, std::size_t(u)) != 1) return c;
  const auto upper = std::uint16_t(zynkapi::towupper(char16_t(unit[0])));
  if (upper == unit[0]) return c;
  char back[8], oem[4];
  const int b = Utf16ToUtf8(back, sizeof back, &upper, 1);
  if (b <= 0) return c;
  // A capital the code page lacks leaves the small letter as it is.
  return Utf8ToOem(oem, sizeof oem, back, std::size_t(b)) == 1 ? std::uint8_t(oem[0]) : c;
}

bool IsShortNameChar(std::uint8_t c) {
  if (c < 0x20) return false;
  return std::strchr("\"*+,/:;<=>?[\\]|", c) == nullptr || c == 0;
}

std::uint32_t MakeLabel(CStrings* strings, STRType type, const void* label, std::uint8_t out[11]) {
  if (type != STR_CHAR && type != STR_UTF16) return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  std::uint32_t n = strings->strlen(type, label);
  if (n > 11) n = 11;
  std::uint8_t bytes[12] = {};
  if (type == STR_UTF16) {
    std::uint32_t written = 0;
    strings->Convert(STR_UTF16, label, n, bytes, 12, &written);
    n = written > 11 ? 11 : written;
  } else {
    std::memcpy(bytes, label, n);
  }
  std::memset(out, ' ', 11);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t c = bytes[i];
    c = (c >= 'a' && c <= 'z') ? c - 32 : strings->toupper(c) & 0xFF;
    // A character a short name may not hold would make the label invalid.
    if (c != ' ' && !IsShortNameChar(std::uint8_t(c))) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
    out[i] = std::uint8_t(c);
  }
  return 0;
}

namespace {
std::uint16_t Fold(std::uint16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? std::uint16_t(c - 32) : c;
  return std::uint16_t(zynkapi::towupper(char16_t(c)));
}
}  // namespace

bool UnitsEqualNoCase(const std::uint16_t* a, std::uint32_t an, const std::uint16_t* b, std::uint32_t bn) {
  if (an != bn) return false;
  for (std::uint32_t i = 0; i < an; ++i) {
    if (a[i] != b[i] && Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

}  // namespace ZYNK
