// The console's schedule record to the store's texts and back, and the
// console's descriptions.
#include "kadrem/src/ConsoleSchedule.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QLocale>
#include <QTime>
#include <string>

namespace {

std::string Text(const TASK_TRIGGER& t) {
  char buf[128];
  return FormatScheduleText(&t, buf, sizeof buf) == 0 ? std::string(buf) : "error";
}

TEST(ConsoleScheduleTest, WeeklyAndMonthlyRoundTrip) {
  QLocale::setDefault(QLocale::c());
  const QLocale l;
  auto at = [&](int h, int m) { return l.toString(QTime(h, m), QLocale::ShortFormat).toStdString(); };
  auto on = [&](int y, int mo, int d) { return l.toString(QDate(y, mo, d), QLocale::ShortFormat).toStdString(); };
  CScheduleTrigger weekly;
  EXPECT_EQ(std::int32_t(weekly.data.size), 46);
  EXPECT_EQ(std::int32_t(weekly.data.kind), kScheduleOnce);
  weekly.data.kind = kScheduleWeekly;
  weekly.data.startDate = std::uint32_t(QDate(2008, 9, 26).toJulianDay());
  weekly.data.startTime = std::uint32_t(QTime(14, 30).msecsSinceStartOfDay());
  weekly.data.kindData[0] = 2;              // every two weeks
  weekly.data.kindData[2] = (1 << 0) | (1 << 2);  // Monday, Wednesday
  TASK_TRIGGER t;
  ScheduleToTaskTrigger(weekly.data, &t);
  EXPECT_EQ(Text(t), "14:30 every Mon,Wed of every 2 weeks, starting 2008-09-26");
  CScheduleTrigger back;
  ASSERT_TRUE(TaskTriggerToSchedule(t, &back.data));
  EXPECT_EQ(back.data.kindData[2], (1 << 0) | (1 << 2));
  EXPECT_EQ(back.GetDescription().toStdString(),
            "At " + at(14, 30) + " every Mon, Wed of every 2 weeks, starting " + on(2008, 9, 26));

  ASSERT_TRUE(ParseScheduleText("09:00 on day 5 of Jul, starting 2009-01-01", &t));
  ASSERT_TRUE(TaskTriggerToSchedule(t, &back.data));
  EXPECT_EQ(std::int32_t(back.data.kind), kScheduleMonthly);
  EXPECT_EQ(back.GetDescription().toStdString(), "At " + at(9, 0) + " on day 5 of Jul, starting " + on(2009, 1, 1));
  ScheduleToTaskTrigger(back.data, &t);
  EXPECT_EQ(Text(t), "09:00 on day 5 of Jul, starting 2009-01-01");
}

TEST(ConsoleScheduleTest, MonthlyByWeekDayIsNotTakenOver) {
  TASK_TRIGGER t;
  ASSERT_TRUE(ParseScheduleText("10:00 on the last Fri of every month, starting 2008-01-01", &t));
  CScheduleTrigger s;
  s.data.kind = kScheduleDaily;
  EXPECT_FALSE(TaskTriggerToSchedule(t, &s.data));
  EXPECT_EQ(std::int32_t(s.data.kind), kScheduleDaily);
  s.data.kind = 128;
  EXPECT_EQ(s.GetDescription().toStdString(), "Cycled by default");
  ScheduleToTaskTrigger(s.data, &t);
  EXPECT_EQ(t.triggerType, TASK_TIME_TRIGGER_ONCE);
}

}  // namespace
