// Short-name text and checks, and case-insensitive comparison of UTF-16
// names.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"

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
