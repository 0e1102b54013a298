#pragma once
// The store's form of a schedule: the 48-byte trigger record, the schedule
// texts kept in task.ini ("14:30 every Mon,Thu of every week, starting
// 2008-09-26"), and the next run of a schedule. Moments are counts of
// 100-nanosecond units since 1 January 1601, local time.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

enum : std::uint32_t {
  TASK_TIME_TRIGGER_ONCE = 0,
  TASK_TIME_TRIGGER_DAILY = 1,
  TASK_TIME_TRIGGER_WEEKLY = 2,
  TASK_TIME_TRIGGER_MONTHLYDATE = 3,
  TASK_TIME_TRIGGER_MONTHLYDOW = 4,
};

struct TASK_TRIGGER {
  std::uint16_t cbTriggerSize;  // 48
  std::uint16_t reserved1;
  std::uint16_t wBeginYear, wBeginMonth, wBeginDay;
  std::uint16_t wEndYear, wEndMonth, wEndDay;
  std::uint16_t wStartHour, wStartMinute;
  std::uint32_t minutesDuration, minutesInterval, rgFlags;
  std::uint32_t triggerType;
  // Daily: [0] days interval. Weekly: [0] weeks interval, [1] days (bit 0
  // Sunday). Monthly by date: days as 32 bits in [0..1], months in [2].
  // Monthly by day of week: [0] week (1..4, 5 last), [1] days, [2] months.
  std::uint16_t type[4];
  std::uint16_t reserved2, wRandomMinutesInterval;

  std::uint32_t MonthDays() const { return type[0] | (std::uint32_t(type[1]) << 16); }
  void SetMonthDays(std::uint32_t d) {
    type[0] = std::uint16_t(d);
    type[1] = std::uint16_t(d >> 16);
  }
};
ZRECORD_SIZE(TASK_TRIGGER, 48);
ZRECORD_OFFSET(TASK_TRIGGER, wStartHour, 16);
ZRECORD_OFFSET(TASK_TRIGGER, triggerType, 32);
ZRECORD_OFFSET(TASK_TRIGGER, type, 36);

inline constexpr std::uint64_t kMomentsPerMinute = 600000000ull;
inline constexpr std::uint64_t kMomentsPerDay = 864000000000ull;

// Parses a schedule text; with a null record it only checks it. The record
// is partly filled after a failure.
bool ParseScheduleText(const char* text, TASK_TRIGGER* trigger);
// 0, 87 (invalid record or arguments) or 122 (buffer too small; it then
// holds a partial text).
std::uint32_t FormatScheduleText(const TASK_TRIGGER* trigger, char* buffer, std::size_t size);
// The text parses and is not a one-time schedule.
bool IsRecurringScheduleText(const char* text);
// A one-time schedule at the moment (0: now, local time).
void OneTimeTrigger(std::uint64_t moment, TASK_TRIGGER* trigger);
// The first run at or after the reference moment; false when none exists.
bool GetNextRunTime(const TASK_TRIGGER& trigger, std::uint64_t reference, std::uint64_t* next);

// Calendar helpers on local moments.
bool IsValidDate(unsigned year, unsigned month, unsigned day);
unsigned DaysInMonth(unsigned year, unsigned month);
// Days since 1 January 1601 (a Monday).
std::int64_t DayNumber(unsigned year, unsigned month, unsigned day);
void DateOfDay(std::int64_t day, unsigned* year, unsigned* month, unsigned* dayOfMonth);
std::uint64_t MomentOf(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute);
// The current local time as a moment; 0 when it cannot be had.
std::uint64_t LocalNow();
