// DOS dates and times, as FAT directory entries and ZIP archives keep them.
#include "ZYNK_SDK/src/api/DosTime.h"

namespace ZYNK {

namespace {
// Ticks are the 100-ns units of CTime, so 10,000,000 of them make a second.
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;
constexpr std::uint64_t kSeconds1980 = 11960006400ULL;  // 1980-01-01 since 1601-01-01
constexpr std::uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// FAT's calendar: every fourth year is a leap year (1980 to 2107).
bool IsLeap(std::uint32_t year) { return year % 4 == 0; }
// Months count from 1, so the argument must lie between 1 and 12 or the table index leaves
// kMonthDays.
std::uint32_t DaysInMonth(std::uint32_t year, std::uint32_t month) {
  return month == 2 && IsLeap(year) ? 29 : kMonthDays[month - 1];
}
}  // namespace

// Peels whole years, then whole months, off the day count since 1980; times before 1980 become
// 1980-01-01 00:00. For 1980-03-01 the count is 60: January leaves 29, February of a leap year
// leaves 0, so month 3, day 1 and the date word 0x0061.
void DosFromFileTime(std::uint64_t time, std::uint16_t* date, std::uint16_t* dosTime) {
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
  // The loops stop at December 2107, so a later time leaves a day above 31 here; it is pinned to
  // 2107-12-31 23:59:58.
  if (day > DaysInMonth(year, month)) {
    // Past the last day FAT can store.
    day = 31, rest = 86399;
  }
  *date = std::uint16_t(((year - 1980) << 9) | (month << 5) | day);
  *dosTime = std::uint16_t(((rest / 3600) << 11) | (((rest / 60) % 60) << 5) | ((rest % 60) / 2));
}

std::uint64_t FileTimeFromDos(std::uint16_t date, std::uint16_t dosTime) {
  std::uint32_t year = 1980 + (date >> 9);
  std::uint32_t month = (date >> 5) & 15;
  std::uint32_t day = date & 31;
  // A zeroed or damaged entry can hold month 0 or 13 to 15, or day 0. Clamping keeps DaysInMonth
  // inside its table and day - 1 from wrapping; date word 0 reads as 1980-01-01.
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
  // A bias larger than the count would wrap the unsigned result and come out as the end of 2107;
  // zero comes out as 1980 instead, as it does without a time service.
  if (bias > 0 && std::uint64_t(bias) > now) now = 0;
  else now = std::uint64_t(std::int64_t(now) - bias);
  DosFromFileTime(now, date, dosTime);
}

}  // namespace ZYNK
