// Schedule texts both ways, and next-run times.
#include "kadrem/src/TaskTrigger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string Format(const TASK_TRIGGER& t) {
  char buf[128];
  const std::uint32_t r = FormatScheduleText(&t, buf, sizeof buf);
  return r == 0 ? std::string(buf) : "error " + std::to_string(r);
}

TEST(TaskTriggerTest, TextsRoundTrip) {
  for (const char* text : {
           "07:05 on 2009-01-02",
           "14:30 every day, starting 2008-09-26",
           "14:30 every 3 days, starting 2008-09-26",
           "14:30 every Mon,Thu of every week, starting 2008-09-26",
           "14:30 every Fri of every 2 weeks, starting 2008-09-26",
           "14:30 on day 5 of Jan,Jul, starting 2008-09-26",
           "14:30 on day 31 of every month, starting 2008-09-26",
           "14:30 on the last Fri of every month, starting 2008-09-26",
           "00:00 on the first Sun of Dec, starting 2008-09-26",
       }) {
    TASK_TRIGGER t;
    ASSERT_TRUE(ParseScheduleText(text, &t)) << text;
    EXPECT_EQ(Format(t), text);
  }
  TASK_TRIGGER t;
  ASSERT_TRUE(ParseScheduleText("07:05 on 2009-01-02", &t));
  EXPECT_EQ(t.triggerType, TASK_TIME_TRIGGER_ONCE);
  EXPECT_EQ(t.wStartHour, 7);
  EXPECT_EQ(t.wStartMinute, 5);
  EXPECT_EQ(t.wBeginYear, 2009);
  EXPECT_EQ(t.wBeginMonth, 1);
  EXPECT_EQ(t.wBeginDay, 2);
  ASSERT_TRUE(ParseScheduleText("14:30 every Mon,Wed of every 2 weeks, starting 2008-09-26", &t));
  EXPECT_EQ(t.type[0], 2);
  EXPECT_EQ(t.type[1], (1 << 1) | (1 << 3));
  ASSERT_TRUE(ParseScheduleText("14:30 on day 5 of Jul, starting 2008-09-26", &t));
  EXPECT_EQ(t.type[2], 1 << 6);
  EXPECT_EQ(t.MonthDays(), 1u << 4);
  EXPECT_TRUE(IsRecurringScheduleText("14:30 every day, starting 2008-09-26"));
  EXPECT_FALSE(IsRecurringScheduleText("14:30 on 2008-09-26"));
}

TEST(TaskTriggerTest, BadTextsAndRecordsAreRefused) {
  for (const char* text : {
           "14:30 every Mon,Mon of every week, starting 2008-09-26",
           "14:30 on day 32 of every month, starting 2008-09-26",
           "14:30 on day 0 of every month, starting 2008-09-26",
           "14:30 every Mon of every fortnight, starting 2008-09-26",
           "14:30 on the fifth Fri of every month, starting 2008-09-26",
           "14:30 on day 5 of Jan,Jan, starting 2008-09-26",
           "14:30 every mon of every week, starting 2008-09-26",
           "143:0 on 2008-09-26",
           // Numbers a client may write that the record cannot hold.
           "1:00 on 2001-02--30",
           "14:30 on 70000-01-01",
           "14:30 every day, starting 2008-01--1",
           "14:30 every 70000 days, starting 2008-09-26",
           "14:30 every Fri of every 70000 weeks, starting 2008-09-26",
           "14:30",
           "whenever",
           "",
       })
    EXPECT_FALSE(ParseScheduleText(text, nullptr)) << text;

  TASK_TRIGGER t{};
  t.cbTriggerSize = 48;
  t.wBeginYear = 2008;
  t.wBeginMonth = 9;
  t.wBeginDay = 26;
  t.triggerType = TASK_TIME_TRIGGER_MONTHLYDATE;
  t.type[2] = 0xFFF;
  t.SetMonthDays((1u << 4) | (1u << 5));  // days 5 and 6
  EXPECT_EQ(Format(t), "error 87");
  t.SetMonthDays(1u << 4);
  t.wStartHour = 24;  // no time of day
  EXPECT_EQ(Format(t), "error 87");
  t.wStartHour = 10;
  t.wStartMinute = 60;
  EXPECT_EQ(Format(t), "error 87");
  t.wStartMinute = 0;
  t.triggerType = TASK_TIME_TRIGGER_WEEKLY;
  t.type[1] = 0;
  EXPECT_EQ(Format(t), "error 87");
  t.triggerType = 5;
  EXPECT_EQ(Format(t), "error 87");
  t.triggerType = TASK_TIME_TRIGGER_ONCE;
  char small[10];
  EXPECT_EQ(FormatScheduleText(&t, small, sizeof small), 122u);
  EXPECT_EQ(FormatScheduleText(nullptr, small, sizeof small), 87u);
}

struct NextCase {
  const char* schedule;
  const char* reference;  // "YYYY-MM-DD HH:MM"
  const char* expected;   // same form, or "none"
};

std::uint64_t Moment(const char* text) {
  unsigned y, m, d, h, mi;
  EXPECT_EQ(std::sscanf(text, "%u-%u-%u %u:%u", &y, &m, &d, &h, &mi), 5) << text;
  return MomentOf(y, m, d, h, mi);
}

std::string Text(std::uint64_t moment) {
  unsigned y, m, d;
  DateOfDay(std::int64_t(moment / kMomentsPerDay), &y, &m, &d);
  const unsigned minutes = unsigned(moment % kMomentsPerDay / kMomentsPerMinute);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", y, m, d, minutes / 60, minutes % 60);
  return buf;
}

TEST(TaskTriggerTest, NextRunTimes) {
  const NextCase cases[] = {
      {"10:00 every 3 days, starting 2008-03-01", "2008-03-05 09:00", "2008-03-07 10:00"},
      {"10:00 every 3 days, starting 2008-03-01", "2008-03-07 10:00", "2008-03-07 10:00"},  // exactly at a run
      {"10:00 every day, starting 2008-03-01", "2008-02-01 00:00", "2008-03-01 10:00"},
      {"08:00 every Mon of every 2 weeks, starting 2008-09-05", "2008-09-01 00:00", "2008-09-08 08:00"},
      {"08:00 every Mon of every 2 weeks, starting 2008-09-05", "2008-09-08 08:01", "2008-09-22 08:00"},
      {"08:00 every Mon of every 2 weeks, starting 2008-09-05", "2008-09-22 08:01", "2008-10-06 08:00"},
      {"08:00 every Mon of every 2 weeks, starting 2008-09-05", "2018-01-01 00:00", "2018-01-01 08:00"},
      {"08:00 every Tue,Sat of every week, starting 2008-09-05", "2008-09-07 00:00", "2008-09-09 08:00"},
      {"10:00 on day 31 of every month, starting 2008-01-01", "2008-04-01 00:00", "2008-05-31 10:00"},
      {"10:00 on day 30 of Feb, starting 2008-01-01", "2008-04-01 00:00", "none"},
      {"10:00 on day 29 of Feb, starting 2097-01-01", "2097-01-01 00:00", "2104-02-29 10:00"},
      {"10:00 on 2001-05-06", "2020-01-01 00:00", "2001-05-06 10:00"},  // once, in the past
      {"10:00 on 2001-02-30", "2000-01-01 00:00", "none"},              // no such date
      {"10:00 on the last Fri of every month, starting 2008-01-01", "2008-10-01 00:00", "2008-10-31 10:00"},
      {"10:00 on the second Tue of Mar, starting 2000-01-01", "2009-03-11 00:00", "2010-03-09 10:00"},
      {"10:00 on the first Mon of every month, starting 2008-09-05", "2008-09-01 00:00", "2008-10-06 10:00"},
  };
  for (const NextCase& c : cases) {
    TASK_TRIGGER t;
    ASSERT_TRUE(ParseScheduleText(c.schedule, &t)) << c.schedule;
    std::uint64_t next = 0;
    const bool found = GetNextRunTime(t, Moment(c.reference), &next);
    EXPECT_EQ(found ? Text(next) : std::string("none"), c.expected) << c.schedule << " from " << c.reference;
  }
  TASK_TRIGGER t;
  ASSERT_TRUE(ParseScheduleText("10:00 every 3 days, starting 2008-03-01", &t));
  t.type[0] = 0;
  std::uint64_t next;
  EXPECT_FALSE(GetNextRunTime(t, Moment("2008-03-05 09:00"), &next));
}

TEST(TaskTriggerTest, OneTimeTriggerAtAMoment) {
  TASK_TRIGGER t;
  OneTimeTrigger(MomentOf(2008, 9, 26, 14, 30) + 59 * 10000000ull, &t);
  EXPECT_EQ(Format(t), "14:30 on 2008-09-26");
  EXPECT_EQ(DayNumber(1601, 1, 1), 0);
  unsigned y, m, d;
  DateOfDay(DayNumber(2000, 2, 29), &y, &m, &d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20000229u);
}

}  // namespace
