// Schedule texts and next-run times.
#include "kadrem/src/TaskTrigger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "kadrem/src/Trace.h"

namespace {

const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeeks[5] = {"first", "second", "third", "fourth", "last"};
constexpr std::uint32_t kAllMonths = 0xFFF;

int NameIndex(const char* const* names, int count, const char* s) {
  for (int i = 0; i < count; ++i)
    if (std::strncmp(names[i], s, 3) == 0) return i;
  return -1;
}

int BitCount(std::uint32_t v) { return __builtin_popcount(v); }

// A text from another machine may name any numbers. Whether the date is a
// day of the calendar is asked when a run time is computed; a number the
// record cannot hold is refused here, as the record would name another date.
bool SetDate(TASK_TRIGGER* t, unsigned y, unsigned m, unsigned d) {
  if (y > 0xFFFF || m > 0xFFFF || d > 0xFFFF) return false;
  t->wBeginYear = std::uint16_t(y);
  t->wBeginMonth = std::uint16_t(m);
  t->wBeginDay = std::uint16_t(d);
  return true;
}

// The month list after "of ": "every month, starting D" or "Jan,Jul, starting D".
bool ParseMonths(const char* p, std::uint16_t* months, TASK_TRIGGER* t) {
  unsigned y, m, d;
  if (std::sscanf(p, "every month, starting %u-%02u-%02u", &y, &m, &d) == 3) {
    *months = kAllMonths;
    return SetDate(t, y, m, d);
  }
  std::uint16_t mask = 0;
  for (;;) {
    const int i = NameIndex(kMonths, 12, p);
    if (i < 0 || std::strlen(p) < 3 || (mask & (1u << i))) return false;
    mask |= std::uint16_t(1u << i);
    p += 3;
    if (*p == ',') ++p;
    if (*p == ' ') break;
  }
  int n = 0;
  if (std::sscanf(p, " starting %u-%02u-%02u%n", &y, &m, &d, &n) != 3 || n == 0) return false;
  *months = mask;
  return SetDate(t, y, m, d);
}

class Out {
 public:
  Out(char* b, std::size_t size) : b_(b), size_(size) { b_[0] = 0; }
  // False when the piece does not fit the rest of the buffer.
  bool Add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char piece[128];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    if (n < 0 || used_ + std::size_t(n) + 1 > size_) return false;
    std::memcpy(b_ + used_, piece, std::size_t(n) + 1);
    used_ += std::size_t(n);
    return true;
  }

 private:
  char* b_;
  std::size_t size_;
  std::size_t used_ = 0;
};

bool AddNames(Out& o, const char* const* names, int count, std::uint32_t mask) {
  bool first = true;
  for (int i = 0; i < count; ++i) {
    if (!(mask & (1u << i))) continue;
    if (!o.Add(first ? " %s" : ",%s", names[i])) return false;
    first = false;
  }
  return true;
}

bool AddMonths(Out& o, std::uint32_t months) {
  if ((months & kAllMonths) == kAllMonths) return o.Add(" every month");
  return AddNames(o, kMonths, 12, months);
}

// Day of the week of a day number, 0 Sunday (1 January 1601 was a Monday).
unsigned WeekDay(std::int64_t day) { return unsigned(((day % 7) + 7 + 1) % 7); }

}  // namespace

bool IsValidDate(unsigned year, unsigned month, unsigned day) {
  return year >= 1601 && year <= 30827 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

unsigned DaysInMonth(unsigned year, unsigned month) {
  static const unsigned kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kLen[month - 1] + (month == 2 && leap ? 1 : 0);
}

namespace {
// Days from 0000-03-01 of the proleptic Gregorian calendar.
std::int64_t CivilDay(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy;
}
const std::int64_t k1601 = CivilDay(1601, 1, 1);
}  // namespace

std::int64_t DayNumber(unsigned year, unsigned month, unsigned day) { return CivilDay(year, month, day) - k1601; }

void DateOfDay(std::int64_t dayNumber, unsigned* year, unsigned* month, unsigned* dayOfMonth) {
  const std::int64_t z = dayNumber + k1601;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = unsigned(yoe + era * 400 + (m <= 2 ? 1 : 0));
  *month = unsigned(m);
  *dayOfMonth = unsigned(d);
}

std::uint64_t MomentOf(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
  return std::uint64_t(DayNumber(year, month, day)) * kMomentsPerDay + (hour * 60ull + minute) * kMomentsPerMinute;
}

std::uint64_t LocalNow() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    KadremTrace("SystemTimeToFileTime failed");
    return 0;
  }
  tm local{};
  const time_t secs = ts.tv_sec;
  if (!localtime_r(&secs, &local)) {
    KadremTrace("SystemTimeToFileTime failed");
    return 0;
  }
  return MomentOf(unsigned(local.tm_year + 1900), unsigned(local.tm_mon + 1), unsigned(local.tm_mday),
                  unsigned(local.tm_hour), unsigned(local.tm_min)) +
         std::uint64_t(local.tm_sec) * 10000000ull + std::uint64_t(ts.tv_nsec / 100);
}

void OneTimeTrigger(std::uint64_t moment, TASK_TRIGGER* t) {
  std::memset(t, 0, sizeof *t);
  t->cbTriggerSize = sizeof(TASK_TRIGGER);
  if (moment == 0) moment = LocalNow();
  unsigned y, m, d;
  DateOfDay(std::int64_t(moment / kMomentsPerDay), &y, &m, &d);
  SetDate(t, y, m, d);
  const std::uint64_t minutes = (moment % kMomentsPerDay) / kMomentsPerMinute;
  t->wStartHour = std::uint16_t(minutes / 60);
  t->wStartMinute = std::uint16_t(minutes % 60);
}

bool ParseScheduleText(const char* text, TASK_TRIGGER* out) {
  if (!text) return false;
  TASK_TRIGGER scratch;
  TASK_TRIGGER* t = out ? out : &scratch;
  OneTimeTrigger(0, t);
  unsigned hour, minute;
  int used = 0;
  if (std::sscanf(text, "%2u:%2u%n", &hour, &minute, &used) != 2 || used == 0 || text[used] != ' ') return false;
  if (!(text[0] >= '0' && text[0] <= '9')) return false;
  t->wStartHour = std::uint16_t(hour);
  t->wStartMinute = std::uint16_t(minute);
  const char* p = text + used;
  while (*p == ' ' || *p == '\t') ++p;

  unsigned y, m, d, n;
  if (std::sscanf(p, "on %u-%02u-%02u", &y, &m, &d) == 3) {
    t->triggerType = TASK_TIME_TRIGGER_ONCE;
    return SetDate(t, y, m, d);
  }
  if (std::sscanf(p, "every day, starting %u-%02u-%02u", &y, &m, &d) == 3) {
    t->triggerType = TASK_TIME_TRIGGER_DAILY;
    t->type[0] = 1;
    return SetDate(t, y, m, d);
  }
  if (std::sscanf(p, "every %u days, starting %u-%02u-%02u", &n, &y, &m, &d) == 4) {
    if (n > 0xFFFF) return false;
    t->triggerType = TASK_TIME_TRIGGER_DAILY;
    t->type[0] = std::uint16_t(n);
    return SetDate(t, y, m, d);
  }
  if (std::strncmp(p, "every ", 6) == 0) {
    p += 6;
    std::uint16_t days = 0;
    for (;;) {
      if (std::strlen(p) < 4) return false;
      const int i = NameIndex(kDays, 7, p);
      if (i < 0 || (days & (1u << i))) return false;
      days |= std::uint16_t(1u << i);
      p += 3;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == ' ') break;
      return false;
    }
    t->triggerType = TASK_TIME_TRIGGER_WEEKLY;
    t->type[1] = days;
    if (std::sscanf(p, " of every week, starting %u-%02u-%02u", &y, &m, &d) == 3) {
      t->type[0] = 1;
      return SetDate(t, y, m, d);
    }
    if (std::sscanf(p, " of every %u weeks, starting %u-%02u-%02u", &n, &y, &m, &d) == 4) {
      if (n > 0xFFFF) return false;
      t->type[0] = std::uint16_t(n);
      return SetDate(t, y, m, d);
    }
    return false;
  }
  if (std::strncmp(p, "on ", 3) == 0) {
    p += 3;
    used = 0;
    unsigned day = 0;
    if (std::sscanf(p, "day %u of %n", &day, &used) == 1 && used > 0) {
      if (day < 1 || day > 31) return false;
      t->triggerType = TASK_TIME_TRIGGER_MONTHLYDATE;
      t->SetMonthDays(1u << (day - 1));
      return ParseMonths(p + used, &t->type[2], t);
    }
    char word[7] = {}, dayName[4] = {};
    used = 0;
    if (std::sscanf(p, "the %6s %3c of %n", word, dayName, &used) == 2 && used > 0) {
      int week = -1;
      for (int i = 0; i < 5; ++i)
        if (std::strcmp(word, kWeeks[i]) == 0) week = i + 1;
      const int di = NameIndex(kDays, 7, dayName);
      if (week < 0 || di < 0) return false;
      t->triggerType = TASK_TIME_TRIGGER_MONTHLYDOW;
      t->type[0] = std::uint16_t(week);
      t->type[1] = std::uint16_t(1u << di);
      return ParseMonths(p + used, &t->type[2], t);
    }
    return false;
  }
  return false;
}

std::uint32_t FormatScheduleText(const TASK_TRIGGER* t, char* buffer, std::size_t size) {
  if (!t || !buffer || size == 0) return 87;
  // An hour of 24 or a minute of 60 is no time of day.
  if (t->wStartHour >= 24 || t->wStartMinute >= 60) return 87;
  const std::uint32_t kind = t->triggerType;
  if (kind > TASK_TIME_TRIGGER_MONTHLYDOW) return 87;
  if (kind == TASK_TIME_TRIGGER_WEEKLY && (t->type[1] & 0x7F) == 0) return 87;
  if (kind == TASK_TIME_TRIGGER_MONTHLYDATE && ((t->type[2] & kAllMonths) == 0 || BitCount(t->MonthDays()) != 1))
    return 87;
  if (kind == TASK_TIME_TRIGGER_MONTHLYDOW &&
      ((t->type[2] & kAllMonths) == 0 || t->type[0] == 0 || t->type[0] > 5 || BitCount(t->type[1] & 0x7F) != 1 ||
       (t->type[1] & ~0x7Fu) != 0))
    return 87;
  Out o(buffer, size);
  const unsigned y = t->wBeginYear, m = t->wBeginMonth, d = t->wBeginDay;
  bool ok = o.Add("%02u:%02u", unsigned(t->wStartHour), unsigned(t->wStartMinute));
  switch (kind) {
    case TASK_TIME_TRIGGER_ONCE:
      ok = ok && o.Add(" on %u-%02u-%02u", y, m, d);
      break;
    case TASK_TIME_TRIGGER_DAILY:
      ok = ok && (t->type[0] < 2 ? o.Add(" every day, starting %u-%02u-%02u", y, m, d)
                                 : o.Add(" every %u days, starting %u-%02u-%02u", unsigned(t->type[0]), y, m, d));
      break;
    case TASK_TIME_TRIGGER_WEEKLY:
      ok = ok && o.Add(" every") && AddNames(o, kDays, 7, t->type[1]);
      ok = ok && (t->type[0] < 2 ? o.Add(" of every week, starting %u-%02u-%02u", y, m, d)
                                 : o.Add(" of every %u weeks, starting %u-%02u-%02u", unsigned(t->type[0]), y, m, d));
      break;
    case TASK_TIME_TRIGGER_MONTHLYDATE:
      ok = ok && o.Add(" on day %u of", unsigned(__builtin_ctz(t->MonthDays()) + 1)) && AddMonths(o, t->type[2]) &&
           o.Add(", starting %u-%02u-%02u", y, m, d);
      break;
    default:
      ok = ok && o.Add(" on the %s %s of", kWeeks[t->type[0] - 1], kDays[__builtin_ctz(t->type[1])]) &&
           AddMonths(o, t->type[2]) && o.Add(", starting %u-%02u-%02u", y, m, d);
      break;
  }
  return ok ? 0 : 122;
}

bool IsRecurringScheduleText(const char* text) {
  TASK_TRIGGER t;
  return ParseScheduleText(text, &t) && t.triggerType != TASK_TIME_TRIGGER_ONCE;
}

namespace {

// Whether a day runs under a monthly form.
bool MonthlyRuns(const TASK_TRIGGER& t, std::int64_t day) {
  unsigned y, m, d;
  DateOfDay(day, &y, &m, &d);
  if (!(t.type[2] & (1u << (m - 1)))) return false;
  if (t.triggerType == TASK_TIME_TRIGGER_MONTHLYDATE) return (t.MonthDays() >> (d - 1)) & 1;
  if (!(t.type[1] & (1u << WeekDay(day)))) return false;
  if (t.type[0] == 5) return d + 7 > DaysInMonth(y, m);
  return (d - 1) / 7 + 1 == t.type[0];
}

}  // namespace

bool GetNextRunTime(const TASK_TRIGGER& t, std::uint64_t reference, std::uint64_t* next) {
  if (!IsValidDate(t.wBeginYear, t.wBeginMonth, t.wBeginDay) || t.wStartHour >= 24 || t.wStartMinute >= 60)
    return false;
  const std::uint64_t timeOfDay = (t.wStartHour * 60ull + t.wStartMinute) * kMomentsPerMinute;
  const std::int64_t beginDay = DayNumber(t.wBeginYear, t.wBeginMonth, t.wBeginDay);
  const std::uint64_t first = std::uint64_t(beginDay) * kMomentsPerDay + timeOfDay;
  switch (t.triggerType) {
    case TASK_TIME_TRIGGER_ONCE:
      *next = first;
      return true;
    case TASK_TIME_TRIGGER_DAILY: {
      if (t.type[0] == 0) return false;
      const std::uint64_t step = t.type[0] * kMomentsPerDay;
      *next = first >= reference ? first : first + (reference - first + step - 1) / step * step;
      return true;
    }
    case TASK_TIME_TRIGGER_WEEKLY: {
      const unsigned days = t.type[1] & 0x7F;
      const unsigned interval = t.type[0];
      if (days == 0 || interval == 0) return false;
      std::int64_t day = beginDay;
      while (!(days & (1u << WeekDay(day)))) ++day;
      std::uint64_t run = std::uint64_t(day) * kMomentsPerDay + timeOfDay;
      unsigned steps = 0;
      if (run < reference) {
        const std::uint64_t period = interval * 7 * kMomentsPerDay;
        const std::uint64_t k = (reference - run) / period;
        day += std::int64_t(k * interval * 7);
        run = std::uint64_t(day) * kMomentsPerDay + timeOfDay;
        while (run < reference) {
          do {
            ++day;
            // Passing from Saturday to Sunday leaves the active week.
            if (WeekDay(day) == 0) day += std::int64_t(interval - 1) * 7;
          } while (!(days & (1u << WeekDay(day))));
          run = std::uint64_t(day) * kMomentsPerDay + timeOfDay;
          ++steps;
        }
      }
      KadremTrace("TASK_TIME_TRIGGER_WEEKLY Iterations %u", steps);
      *next = run;
      return true;
    }
    case TASK_TIME_TRIGGER_MONTHLYDATE:
    case TASK_TIME_TRIGGER_MONTHLYDOW: {
      const bool byDate = t.triggerType == TASK_TIME_TRIGGER_MONTHLYDATE;
      if ((t.type[2] & kAllMonths) == 0) return false;
      if (byDate && t.MonthDays() == 0) return false;
      if (!byDate && (t.type[0] == 0 || t.type[0] > 5 || (t.type[1] & 0x7F) == 0)) return false;
      std::int64_t day = beginDay;
      if (first < reference) {
        const std::uint64_t span = 28 * kMomentsPerDay;
        day += std::int64_t((reference - first) / span * 28);
      }
      // A selected day that its months never have runs never: every
      // combination of month and year repeats within 400 years, but a leap
      // day alone recurs within eight, so nine years bound the search.
      const std::int64_t limit = day + 9 * 366;
      unsigned steps = 0;
      for (; day <= limit; ++day, ++steps) {
        const std::uint64_t run = std::uint64_t(day) * kMomentsPerDay + timeOfDay;
        if (run >= reference && MonthlyRuns(t, day)) {
          KadremTrace(byDate ? "TASK_TIME_TRIGGER_MONTHLYDATE Iterations %u" : "TASK_TIME_TRIGGER_MONTHLYDOW Iterations %u",
                      steps);
          *next = run;
          return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}
