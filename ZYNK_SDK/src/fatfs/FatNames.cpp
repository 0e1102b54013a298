// DOS dates and times, short-name text and checks, and case-insensitive
// comparison of UTF-16 names.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"

namespace ZYNK {

namespace {
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;
constexpr std::uint64_t kSeconds1980 = 11960006400ULL;  // 1980-01-01 since 1601-01-01
constexpr std::uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// FAT's calendar: every fourth year is a leap year (1980 to 2107).
bool IsLeap(std::uint32_t year) { return year % 4 == 0; }
std::uint32_t DaysInMonth(std::uint32_t year, std::uint32_t month) {
  return month == 2 && IsLeap(year) ? 29 : kMonthDays[month - 1];
}
}  // namespace

void FileTimeToDos(std::uint64_t time, std::uint16_t* date, std::uint16_t* dosTime) {
  std::uint64_t seconds = time / kTicksPerSecond;
  if (seconds < kSeconds1980) seconds = kSeconds1980;
  seconds -= kSeconds1980;
  std::uint64_t days = seconds / 86400;
  std::uint32_t rest = std::uint32_t(seconds % 86400);
  std::uint32_t year = 1980;
  while (year < 2107 && days >= (IsLeap(year) ? 366u : 365u)) days -= IsLeap(year) ? 366 : 365, ++year;
  std::uint32_t month = 1;
  while (month < 12 && days >= DaysInMonth(year, month)) days -= DaysInMonth(year, month), ++month;
  std::uint32_t day = std::uint32_t(days) + 1;
  if (day > DaysInMonth(year, month)) {
    // Past the last day FAT can store.
    day = 31, rest = 86399;
  }
  *date = std::uint16_t(((year - 1980) << 9) | (month << 5) | day);
  *dosTime = std::uint16_t(((rest / 3600) << 11) | (((rest / 60) % 60) << 5) | ((rest % 60) / 2));
}

std::uint64_t DosToFileTime(std::uint16_t date, std::uint16_t dosTime) {
  std::uint32_t year = 1980 + (date >> 9);
  std::uint32_t month = (date >> 5) & 15;
  std::uint32_t day = date & 31;
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  if (day < 1) day = 1;
  std::uint64_t days = 0;
  for (std::uint32_t y = 1980; y < year; ++y) days += IsLeap(y) ? 366 : 365;
  for (std::uint32_t m = 1; m < month; ++m) days += DaysInMonth(year, m);
  days += day - 1;
  const std::uint64_t seconds = days * 86400 + std::uint64_t(dosTime >> 11) * 3600 +
                                std::uint64_t((dosTime >> 5) & 63) * 60 + std::uint64_t(dosTime & 31) * 2;
  return (kSeconds1980 + seconds) * kTicksPerSecond;
}

void DosNow(CTime* time, std::uint16_t* date, std::uint16_t* dosTime) {
  std::uint64_t now = time != nullptr ? time->Time() : 0;
  const std::int64_t bias = time != nullptr ? std::int64_t(time->GetBias()) * 60 * std::int64_t(kTicksPerSecond) : 0;
  if (bias > 0 && std::uint64_t(bias) > now) now = 0;
  else now = std::uint64_t(std::int64_t(now) - bias);
  FileTimeToDos(now, date, dosTime);
}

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
