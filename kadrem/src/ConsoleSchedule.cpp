// Conversions between the console's schedule record and the store's, and
// the console's descriptions of a schedule.
#include "kadrem/src/ConsoleSchedule.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <QTime>
#include <cstring>

namespace {

std::uint16_t Get16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
std::uint32_t Get32(const std::uint8_t* p) { return std::uint32_t(Get16(p)) | (std::uint32_t(Get16(p + 2)) << 16); }
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, std::uint16_t(v));
  Put16(p + 2, std::uint16_t(v >> 16));
}

QString TrScheduleTrigger(const char* text) { return QCoreApplication::translate("CScheduleTrigger", text); }

QDate StartDate(const SCHEDULE_TRIGGER_DATA& d) { return QDate::fromJulianDay(std::uint32_t(d.startDate)); }
QTime StartTime(const SCHEDULE_TRIGGER_DATA& d) { return QTime::fromMSecsSinceStartOfDay(int(std::uint32_t(d.startTime))); }

}  // namespace

void ScheduleToTaskTrigger(const SCHEDULE_TRIGGER_DATA& s, TASK_TRIGGER* t) {
  std::memset(t, 0, sizeof *t);
  t->cbTriggerSize = sizeof(TASK_TRIGGER);
  const QDate date = StartDate(s);
  t->wBeginYear = std::uint16_t(date.year());
  t->wBeginMonth = std::uint16_t(date.month());
  t->wBeginDay = std::uint16_t(date.day());
  const QTime time = StartTime(s);
  t->wStartHour = std::uint16_t(time.hour());
  t->wStartMinute = std::uint16_t(time.minute());
  switch (std::int32_t(s.kind)) {
    case kScheduleDaily:
      t->triggerType = TASK_TIME_TRIGGER_DAILY;
      t->type[0] = Get16(s.kindData);
      break;
    case kScheduleWeekly: {
      t->triggerType = TASK_TIME_TRIGGER_WEEKLY;
      t->type[0] = Get16(s.kindData);
      const std::uint8_t days = s.kindData[2];
      for (int i = 0; i < 7; ++i)  // Monday first in the console, Sunday first in the store
        if (days & (1u << i)) t->type[1] |= std::uint16_t(1u << ((i + 1) % 7));
      break;
    }
    case kScheduleMonthly:
      t->triggerType = TASK_TIME_TRIGGER_MONTHLYDATE;
      t->SetMonthDays(Get32(s.kindData));
      t->type[2] = Get16(s.kindData + 4);
      break;
    default:
      t->triggerType = TASK_TIME_TRIGGER_ONCE;
      break;
  }
}

bool TaskTriggerToSchedule(const TASK_TRIGGER& t, SCHEDULE_TRIGGER_DATA* s) {
  s->size = kScheduleRecordSize;
  s->startDate = std::uint32_t(QDate(t.wBeginYear, t.wBeginMonth, t.wBeginDay).toJulianDay());
  s->startTime = std::uint32_t(QTime(t.wStartHour, t.wStartMinute, 0).msecsSinceStartOfDay());
  s->accountKind = 0;
  s->options = 0;
  bool held = true;
  switch (t.triggerType) {
    case TASK_TIME_TRIGGER_DAILY:
      s->kind = kScheduleDaily;
      std::memset(s->kindData, 0, sizeof s->kindData);
      Put16(s->kindData, t.type[0]);
      break;
    case TASK_TIME_TRIGGER_WEEKLY: {
      s->kind = kScheduleWeekly;
      std::memset(s->kindData, 0, sizeof s->kindData);
      Put16(s->kindData, t.type[0]);
      std::uint8_t days = 0;
      for (int j = 0; j < 7; ++j)
        if (t.type[1] & (1u << j)) days |= std::uint8_t(1u << ((j + 6) % 7));
      s->kindData[2] = days;
      break;
    }
    case TASK_TIME_TRIGGER_MONTHLYDATE:
      s->kind = kScheduleMonthly;
      Put32(s->kindData, t.MonthDays());
      Put16(s->kindData + 4, t.type[2]);
      break;
    case TASK_TIME_TRIGGER_MONTHLYDOW:
      held = false;
      break;
    default:
      s->kind = kScheduleOnce;
      break;
  }
  return held;
}

CScheduleTrigger::CScheduleTrigger() {
  const QDateTime now = QDateTime::currentDateTime();
  data.size = kScheduleRecordSize;
  data.kind = kScheduleOnce;
  data.startDate = std::uint32_t(now.date().toJulianDay());
  data.startTime = std::uint32_t(now.time().msecsSinceStartOfDay());
}

CScheduleTrigger::~CScheduleTrigger() = default;

QString CScheduleTrigger::GetDescription() const {
  const QLocale locale;
  const QString time = locale.toString(StartTime(data), QLocale::ShortFormat);
  const QString date = locale.toString(StartDate(data), QLocale::ShortFormat);
  const unsigned interval = Get16(data.kindData);
  switch (std::int32_t(data.kind)) {
    case kScheduleOnce:
      return TrScheduleTrigger("At %1 on %2").arg(time, date);
    case kScheduleDaily:
      if (interval < 2) return TrScheduleTrigger("At %1 every day, starting %2").arg(time, date);
      return TrScheduleTrigger("At %1 every %2 days, starting %3").arg(time).arg(interval).arg(date);
    case kScheduleWeekly: {
      QStringList days;
      for (int i = 0; i < 7; ++i)
        if (data.kindData[2] & (1u << i)) days << locale.dayName(i + 1, QLocale::ShortFormat);
      const QString list = days.join(", ");
      if (interval < 2) return TrScheduleTrigger("At %1 every %2 of every week, starting %3").arg(time, list, date);
      return TrScheduleTrigger("At %1 every %2 of every %3 weeks, starting %4").arg(time, list).arg(interval).arg(date);
    }
    case kScheduleMonthly: {
      const std::uint32_t monthDays = Get32(data.kindData);
      const unsigned day = monthDays ? 32u - unsigned(__builtin_clz(monthDays)) : 0u;
      const std::uint16_t months = Get16(data.kindData + 4);
      if ((months & 0xFFF) == 0xFFF)
        return TrScheduleTrigger("At %1 on day %2 of every month, starting %3").arg(time).arg(day).arg(date);
      QStringList names;
      for (int m = 0; m < 12; ++m)
        if (months & (1u << m)) names << locale.monthName(m + 1, QLocale::ShortFormat);
      return TrScheduleTrigger("At %1 on day %2 of %3, starting %4").arg(time).arg(day).arg(names.join(", "), date);
    }
    default:
      return TrScheduleTrigger("Cycled by default");
  }
}

QString CScheduleTrigger::GetDateTimeText() const {
  const QLocale locale;
  return QStringLiteral("%1 %2").arg(locale.toString(StartDate(data), QLocale::ShortFormat),
                                     locale.toString(StartTime(data), QLocale::ShortFormat));
}
