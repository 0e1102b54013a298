#pragma once
// The scheduling control of the console's task dialogs: once, daily,
// weekly or monthly, a start date and time, the interval, the week days or
// the month days and months. It reads and writes the console's schedule
// record and says whether what the user entered makes a schedule.
#include <QWidget>

#include "qt_ui/lib/holvane/ScheduleTrigger.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QSpinBox;
class QStackedWidget;
class QTimeEdit;

class CSchedulerOptions : public QWidget {
  Q_OBJECT
 public:
  enum : int { AVAILABLE_TRIGGER_ONCE = 2, AVAILABLE_TRIGGER_DAILY = 4, AVAILABLE_TRIGGER_WEEKLY = 8,
               AVAILABLE_TRIGGER_MONTHLY = 16 };
  explicit CSchedulerOptions(QWidget* parent = nullptr, const char* name = nullptr);

  void SetSchedule(const SCHEDULE_TRIGGER_DATA& data);
  // False, and the record untouched, when the input makes no schedule: a
  // weekly schedule without a week day, a monthly one without a day or a
  // month.
  bool GetSchedule(SCHEDULE_TRIGGER_DATA* data) const;
  bool IsValid() const;

  QComboBox* KindBox() const { return m_kind; }
  QDateEdit* DateEdit() const { return m_date; }
  QTimeEdit* TimeEdit() const { return m_time; }
  QSpinBox* IntervalBox() const { return m_interval; }
  QCheckBox* DayBox(int monday0) const { return m_days[monday0]; }
  QSpinBox* MonthDayBox() const { return m_monthDay; }

 signals:
  void OnDataValidate(bool valid);

 private slots:
  void OnKindChanged();
  void Validate();

 private:
  int Kind() const;
  QComboBox* m_kind;
  QDateEdit* m_date;
  QTimeEdit* m_time;
  QStackedWidget* m_pages;
  QSpinBox* m_interval;
  QCheckBox* m_days[7];
  QSpinBox* m_monthDay;
};
