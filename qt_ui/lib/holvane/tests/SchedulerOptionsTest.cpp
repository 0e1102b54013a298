// The scheduling options control against the console's schedule record.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimeEdit>
#include <cstring>

#include "qt_ui/lib/holvane/commctls/SchedulerOptions.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

// Passes schedule records into the control, changes its widgets as a user would and reads the
// records back. Record() makes a record of the given kind with a fixed start of 1 March 2027 at
// 14:00, the date as a Julian day and the time in milliseconds (50,400,000). SetSchedule() fills
// the widgets, GetSchedule() collects them, and ValidateData() reports its result through a
// signal. The six kindData bytes are laid out differently for each kind, so they have to be read
// according to the kind.
SCHEDULE_TRIGGER_DATA Record(int kind) {
  SCHEDULE_TRIGGER_DATA r;
  r.size = 46;
  r.kind = kind;
  std::memset(r.kindData, 0, 6);
  r.accountKind = 0;
  r.options = 0;
  r.startDate = static_cast<std::uint32_t>(QDate(2027, 3, 1).toJulianDay());
  r.startTime = 14 * 3600 * 1000;
  return r;
}

template <class T>
T* W(QWidget& w, const char* name) {
  // Both the type and the object name must match, otherwise the result is null.
  return w.findChild<T*>(QString::fromLatin1(name));
}

TEST(SchedulerOptions, TriggerListFollowsTheAllowedKinds) {
  holvanetest::App();
  CSchedulerOptions c;
  auto* type = W<QComboBox>(c, "type");
  EXPECT_EQ(type->count(), 6);
  // A mask of 0 means no restriction, not an empty list.
  c.SetAllowedTriggerTypes(0);
  EXPECT_EQ(type->count(), 6);
  // Kinds are single bits: 30 is 2 + 4 + 8 + 16, which leaves the four entries from Once to
  // Monthly.
  c.SetAllowedTriggerTypes(30);
  ASSERT_EQ(type->count(), 4);
  EXPECT_EQ(type->itemText(0), "Once");
  EXPECT_EQ(type->itemText(3), "Monthly");
  type->setCurrentIndex(3);
  // 6 is 2 + 4, so the selected Monthly (16) disappears and the selection falls back to the first
  // kind left, 2.
  c.SetAllowedTriggerTypes(6);
  EXPECT_EQ(c.CurrentKind(), 2);
  EXPECT_EQ(W<QStackedWidget>(c, "widget_stack")->currentIndex(), 0);
  SCHEDULE_TRIGGER_DATA logon = Record(32);
  // Kind 32 is not in the mask 6, so the record is refused.
  EXPECT_FALSE(c.SetSchedule(&logon));
  // Twelve months checked, no week day.
  for (const char* m : {"january", "march", "december"}) EXPECT_TRUE(W<QCheckBox>(c, m)->isChecked());
  EXPECT_FALSE(W<QCheckBox>(c, "monday")->isChecked());
  auto* interval = W<QRadioButton>(c, "sysstart_interval");
  interval->setChecked(true);
  EXPECT_TRUE(W<QSpinBox>(c, "sysstart_interval_days")->isEnabled());
  W<QRadioButton>(c, "sysstart_every")->setChecked(true);
  EXPECT_FALSE(W<QSpinBox>(c, "sysstart_interval_days")->isEnabled());
}

TEST(SchedulerOptions, RecordsRoundTripWithoutLosingDays) {
  holvanetest::App();
  CSchedulerOptions c;
  SCHEDULE_TRIGGER_DATA monthly = Record(16);
  // Day d is bit d - 1: the 5th is 1 << 4 = 0x10 and the 11th is 1 << 10 = 0x400.
  const std::uint32_t days = 0x10 | 0x400;  // the 5th and the 11th
  const std::uint16_t monthMask = 0x0A1;
  // kindData is a byte array, so the four bytes of days and two bytes of months are copied in and
  // out rather than accessed through a cast pointer.
  std::memcpy(monthly.kindData, &days, 4);
  std::memcpy(monthly.kindData + 4, &monthMask, 2);
  ASSERT_TRUE(c.SetSchedule(&monthly));
  // The box has room for one day and shows the later of the two. Both days still come back as long
  // as the box is left alone.
  EXPECT_EQ(W<QSpinBox>(c, "day")->value(), 11);
  SCHEDULE_TRIGGER_DATA out = Record(1);
  ASSERT_TRUE(c.GetSchedule(&out));
  std::uint32_t outDays;
  std::uint16_t outMonths;
  std::memcpy(&outDays, out.kindData, 4);
  std::memcpy(&outMonths, out.kindData + 4, 2);
  EXPECT_EQ(outDays, days);
  EXPECT_EQ(outMonths, monthMask);
  EXPECT_EQ(out.kind, 16);
  EXPECT_EQ(out.startDate, monthly.startDate);
  EXPECT_EQ(out.startTime, monthly.startTime);
  // Another day chosen: that day alone.
  W<QSpinBox>(c, "day")->setValue(3);
  ASSERT_TRUE(c.GetSchedule(&out));
  std::memcpy(&outDays, out.kindData, 4);
  // The 3rd is bit 2, so 1 << 2 = 4; the 5th and the 11th are gone.
  EXPECT_EQ(outDays, 0x4u);
  // Weekly without a day fails and leaves the caller's record as it was.
  SCHEDULE_TRIGGER_DATA weekly = Record(8);
  weekly.kindData[0] = 2;
  // The record is accepted without a week day; the lack is reported on validation and on reading
  // back.
  ASSERT_TRUE(c.SetSchedule(&weekly));
  SCHEDULE_TRIGGER_DATA kept = Record(4);
  QSignalSpy valid(&c, &CSchedulerOptions::OnDataValidate);
  c.ValidateData();
  ASSERT_EQ(valid.count(), 1);
  EXPECT_FALSE(valid.first().first().toBool());
  EXPECT_FALSE(c.GetSchedule(&kept));
  EXPECT_EQ(kept.kind, 4);
  EXPECT_EQ(kept.startDate, Record(4).startDate);
}

TEST(SchedulerOptions, EndDayIsTheLastDayToRunAndValidationAgrees) {
  holvanetest::App();
  CSchedulerOptions c;
  SCHEDULE_TRIGGER_DATA daily = Record(4);
  daily.kindData[0] = 3;
  daily.endDate = daily.startDate;  // the same day, starting at 14:00
  ASSERT_TRUE(c.SetSchedule(&daily));
  EXPECT_TRUE(W<QCheckBox>(c, "daily_to")->isChecked());
  QSignalSpy valid(&c, &CSchedulerOptions::OnDataValidate);
  c.ValidateData();
  // The end day counts in full: a run at 14:00 on that same day is still within the schedule.
  EXPECT_TRUE(valid.first().first().toBool());
  SCHEDULE_TRIGGER_DATA out = Record(1);
  ASSERT_TRUE(c.GetSchedule(&out));
  EXPECT_EQ(out.endDate, daily.startDate);
  EXPECT_EQ(out.kindData[0], 3);
  // Changing the weekly start moves every start and pulls the ends up.
  W<QDateEdit>(c, "date_begin_weekly")->setDate(QDate(2027, 4, 2));
  EXPECT_EQ(W<QDateEdit>(c, "date_start")->date(), QDate(2027, 4, 2));
  // The end was 1 March, before the new start, so it is raised to 2 April.
  EXPECT_EQ(W<QDateEdit>(c, "daily_active_to")->date(), QDate(2027, 4, 2));
  // Start-up: the shutdown box goes off and is disabled.
  W<QCheckBox>(c, "ShutdownCheckBox")->setChecked(true);
  auto* type = W<QComboBox>(c, "type");
  // Looked up by text, because positions in the list depend on which kinds are allowed.
  type->setCurrentIndex(type->findText("At System Startup"));
  c.OnTriggerTypeChanged();
  EXPECT_FALSE(W<QCheckBox>(c, "ShutdownCheckBox")->isChecked());
  EXPECT_FALSE(W<QCheckBox>(c, "ShutdownCheckBox")->isEnabled());
}

TEST(SchedulerOptions, AccountPart) {
  holvanetest::App();
  CSchedulerOptions c;
  c.SetCapabilities(CSchedulerOptions::CTL_HAS_SET_CREDENTIALS);
  SCHEDULE_TRIGGER_DATA once = Record(2);
  ASSERT_TRUE(c.SetSchedule(&once));
  SCHEDULE_TRIGGER_DATA out = Record(1);
  // With the credentials capability set, a schedule can't be read until a user is given; the other
  // tests leave the capability unset and need none.
  EXPECT_FALSE(c.GetSchedule(&out));  // no user name
  auto* specified = W<QRadioButton>(c, "specified_runas");
  EXPECT_FALSE(W<QLineEdit>(c, "specified_user")->isEnabled());
  specified->setChecked(true);
  EXPECT_TRUE(W<QLineEdit>(c, "specified_user")->isEnabled());
  W<QLineEdit>(c, "specified_user")->setText("backup");
  W<QLineEdit>(c, "specified_pswd")->setText("pw");
  ASSERT_TRUE(c.GetSchedule(&out));
  EXPECT_EQ(out.accountKind, 2);
  EXPECT_EQ(out.UserName(), "backup");
  EXPECT_EQ(out.Password(), "pw");
  // A user name with a slash is refused, although the same fields were accepted just before.
  W<QLineEdit>(c, "specified_user")->setText("a/b");
  EXPECT_FALSE(c.GetSchedule(&out));
}

}  // namespace
