/*
 * Turns the layer's clock into UTC calendar fields, log stamps and elapsed or remaining times, and
 * adds two separate helpers for symbolic links and an NTFS layout record. A failed clock travels
 * as -1 from GetUnixTime into GmTimeOf, which answers null for it, and the callers here test for
 * that null. GmTimeOf fills one shared record without a lock, so a result holds only until the
 * next call and threads must not use it at the same time.
 */
#include "bio/TimeUtil.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bio/BioEnv.h"
#include "common/Packed.h"

std::int64_t GetUnixTime() {
  std::int64_t s = 0;
  std::int32_t us = 0;
  if (!bio::Clock().Now(&s, &us)) return -1;
  return s;
}

namespace {
BrokenDownTime g_broken;

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  // The shift counts days from 0000-03-01; with years starting in March the leap day comes last.
  // Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is January 1 of
  // 1969 + 1 = 1970.
  z += 719468;
  // Division truncates toward zero, so negative days are moved down first to get the floor.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

BrokenDownTime* GmTimeOf(const std::int64_t* seconds) {
  // 253402300800 is 10000-01-01: the log format has four-digit years.
  if (!seconds || *seconds < 0 || *seconds >= 253402300800LL) return nullptr;
  const std::int64_t t = *seconds;
  const std::int64_t days = t / 86400;
  const std::int64_t rem = t % 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  static const int kCum[2][12] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                  {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
  g_broken.sec = static_cast<std::int32_t>(rem % 60);
  g_broken.min = static_cast<std::int32_t>((rem / 60) % 60);
  g_broken.hour = static_cast<std::int32_t>(rem / 3600);
  g_broken.mday = static_cast<std::int32_t>(d);
  g_broken.mon = static_cast<std::int32_t>(m - 1);
  g_broken.year = static_cast<std::int32_t>(y - 1900);
  // 1970-01-01 was a Thursday, so day 0 gives 4 with Sunday as 0.
  g_broken.wday = static_cast<std::int32_t>((days + 4) % 7);
  g_broken.yday = kCum[IsLeap(y) ? 1 : 0][m - 1] + static_cast<std::int32_t>(d) - 1;
  g_broken.isdst = 0;
  return &g_broken;
}

void GetCurrentDateTime(std::uint8_t* year, std::uint8_t* month, std::uint8_t* day, std::uint8_t* hour,
                        std::uint8_t* minute, std::uint8_t* second) {
  const std::int64_t now = GetUnixTime();
  const BrokenDownTime* t = GmTimeOf(&now);
  // On a clock failure the outputs stay untouched, so a caller must set them beforehand if it
  // reads them regardless.
  if (!t) return;
  // Years since 1900 past 2155 do not fit the byte; keep them at its largest value.
  if (year) *year = static_cast<std::uint8_t>(t->year > 255 ? 255 : t->year);
  if (month) *month = static_cast<std::uint8_t>(t->mon + 1);
  if (day) *day = static_cast<std::uint8_t>(t->mday);
  if (hour) *hour = static_cast<std::uint8_t>(t->hour);
  if (minute) *minute = static_cast<std::uint8_t>(t->min);
  if (second) *second = static_cast<std::uint8_t>(t->sec);
}

void FormatLogTime(char* buffer) {
  if (!buffer) return;
  const std::int64_t now = GetUnixTime();
  const BrokenDownTime* t = GmTimeOf(&now);
  if (!t) {
    buffer[0] = '\0';
    return;
  }
  // GmTimeOf limits the year to four digits, so the text takes 24 characters and a NUL, within
  // kLogTimeSize.
  std::snprintf(buffer, kLogTimeSize, "%02u.%02u.%u %02u:%02u:%02u (GM)", static_cast<unsigned>(t->mday),
                static_cast<unsigned>(t->mon + 1), static_cast<unsigned>(t->year + 1900),
                static_cast<unsigned>(t->hour), static_cast<unsigned>(t->min), static_cast<unsigned>(t->sec));
}

void SplitDuration(std::int64_t seconds, int* hours, int* minutes, int* secs) {
  if (!hours || !minutes || !secs || seconds < 0) return;
  const std::int64_t inDay = seconds % 86400;
  *hours = static_cast<int>(inDay / 3600);
  *minutes = static_cast<int>((inDay / 60) % 60);
  *secs = static_cast<int>(inDay % 60);
}

// Scales the elapsed time to an estimated total. Start 100, end 160 and 25 percent give 60
// elapsed, 6000 / 25 = 240 in total and 180 remaining, shown as 0:03:00. The outputs are zeroed
// first because SplitDuration writes nothing for a negative duration.
int CalcElapsedAndRemaining(int start, int end, float percent, int* elapsedH, int* elapsedM, int* elapsedS,
                            int* remainingH, int* remainingM, int* remainingS) {
  for (int* p : {elapsedH, elapsedM, elapsedS, remainingH, remainingM, remainingS})
    if (p) *p = 0;
  if (percent == 0.0f) return 0;
  const std::int64_t elapsed = static_cast<std::int64_t>(end) - start;
  const std::uint32_t scaled = static_cast<std::uint32_t>(elapsed) * 100u;
  const double total = static_cast<double>(scaled) / static_cast<double>(percent);
  const std::int64_t remaining = static_cast<std::int64_t>(total) - elapsed;
  SplitDuration(elapsed, elapsedH, elapsedM, elapsedS);
  SplitDuration(remaining, remainingH, remainingM, remainingS);
  return 0;
}

long ReadLink(const char* path, char* buffer, std::size_t size) {
  if (!path || !buffer || size == 0) return -1;
  // readlink adds no NUL, so one byte is kept back for it. A longer target is cut, and a result of
  // size - 1 may mean that.
  const ssize_t n = readlink(path, buffer, size - 1);
  if (n >= 0) buffer[n] = '\0';
  return static_cast<long>(n);
}

int SetNtfsLayoutDefaults(void* record) {
  if (!record) return 18;
  auto* r = static_cast<std::uint8_t*>(record);
  // Read before the field is overwritten, as its remainder goes into the new value: with 1000000
  // at offset 20 and 63 here, the result is 250000 - 15 = 249985.
  const std::uint32_t old72 = zbits::GetLE32(r + 72);
  zbits::PutLE32(r + 76, 16);
  zbits::PutLE32(r + 72, zbits::GetLE32(r + 20) / 4 - old72 % 16);
  zbits::PutLE16(r + 70, 16);
  zbits::PutLE32(r + 36, 16);
  r[81] = 1;
  r[80] = 128;
  r[40] = 1;
  return 0;
}
