#pragma once
// The console's schedule record beside the store's: the two conversions,
// and CScheduleTrigger with the texts the console shows for a schedule.
#include <QString>

#include "kadrem/src/TaskTrigger.h"
#include "qt_ui/lib/holvane/ScheduleTrigger.h"

inline constexpr std::int32_t kScheduleRecordSize = 46;
enum : std::int32_t { kScheduleOnce = 2, kScheduleDaily = 4, kScheduleWeekly = 8, kScheduleMonthly = 16 };

// Console record to store record; a kind the store has no form of becomes
// a one-time schedule.
void ScheduleToTaskTrigger(const SCHEDULE_TRIGGER_DATA& schedule, TASK_TRIGGER* trigger);
// Store record to console record (start, kind and its data; the account
// part and the end are left as they are, account mode and options
// cleared). False for the monthly-by-week-day form, which the console
// record cannot hold: its kind is then left as it was, and the caller must
// not write the record back over the store's schedule.
bool TaskTriggerToSchedule(const TASK_TRIGGER& trigger, SCHEDULE_TRIGGER_DATA* schedule);

class CScheduleTrigger {
 public:
  // Once, now, no end, no account.
  CScheduleTrigger();
  virtual ~CScheduleTrigger();
  QString GetDescription() const;
  QString GetDateTimeText() const;

  SCHEDULE_TRIGGER_DATA data;
};
