#pragma once
// When a task runs: the form of trigger kinds, dates, times, intervals, week
// days and months and the run-as account, and the control that exchanges it
// with the console through the 46-byte schedule record.
#include <QDate>
#include <QTime>
#include <QWidget>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/ScheduleTrigger.h"

class CLabelEx;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QFrame;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTimeEdit;
class QValidator;

class HOLVANE_API task_params : public QWidget {
  Q_OBJECT
 public:
  explicit task_params(QWidget* parent = nullptr, const char* name = nullptr);

 public slots:
  virtual void ValidateData() = 0;
  virtual void OnTriggerTypeChanged() = 0;
  virtual void OnStartDateChanged(const QDate& date) = 0;
  virtual void OnEndDateChanged(const QDate& date) = 0;
  virtual void OnEnableEndDateToggled(bool on) = 0;
  virtual void OnSwitchToUsers() = 0;
  virtual void OnSwitchToScheduler() = 0;

 protected slots:
  virtual void languageChange();

 protected:
  // Connects the form's signals to the slots; the subclass calls it once
  // its own state is set up.
  void ConnectForm();

  QStackedWidget* widgetstack;
  QLabel* SchedulerPageCaption;
  QLabel* pixmap;
  QComboBox* type;
  QCheckBox* ShutdownCheckBox;
  QCheckBox* GenerateNamesCheckBox;
  CLabelEx* SetUserCredentials;
  QStackedWidget* widget_stack;
  QDateEdit* date_start;
  QTimeEdit* time_start;
  QRadioButton* sysstart_every;
  QRadioButton* sysstart_once;
  QRadioButton* sysstart_interval;
  QSpinBox* sysstart_interval_days;
  QLabel* ScheduleWarning_Tip;
  QRadioButton* logon_every;
  QRadioButton* logon_once;
  QRadioButton* logon_interval;
  QSpinBox* logon_interval_days;
  QTimeEdit* time_start_daily;
  QSpinBox* daily_interval;
  QDateEdit* date_begin_daily;
  QFrame* daily_to_frame;
  QCheckBox* daily_to;
  QDateEdit* daily_active_to;
  QTimeEdit* time_start_weekly;
  QSpinBox* weekly_interval;
  QCheckBox* weekDays[7];
  QDateEdit* date_begin_weekly;
  QFrame* weekly_to_frame;
  QCheckBox* weekly_to;
  QDateEdit* weekly_active_to;
  QTimeEdit* time_start_monthly;
  QSpinBox* day;
  QCheckBox* months[12];
  QDateEdit* date_begin_monthly;
  QFrame* monthly_to_frame;
  QCheckBox* monthly_to;
  QDateEdit* monthly_active_to;
  QLabel* logon_pixmap;
  QRadioButton* default_runas;
  QLineEdit* logged_on_user;
  QRadioButton* specified_runas;
  QLineEdit* specified_user;
  QLineEdit* specified_pswd;
  CLabelEx* SetSchedulerOpts;
  QList<QLabel*> m_texts;
};

class HOLVANE_API CSchedulerOptions : public task_params {
  Q_OBJECT
  Q_PROPERTY(int AllowedTriggerTypes READ AllowedTriggerTypes WRITE SetAllowedTriggerTypes)
  Q_PROPERTY(int Capabilities READ Capabilities WRITE SetCapabilities)
  Q_PROPERTY(QString SchedulerCaption READ SchedulerCaption WRITE SetSchedulerCaption)
  Q_PROPERTY(QString ShutdownBtnCaption READ ShutdownBtnCaption WRITE SetShutdownBtnCaption)
  Q_PROPERTY(QString NamesBtnCaption READ NamesBtnCaption WRITE SetNamesBtnCaption)
  Q_PROPERTY(bool ShowIcon READ ShowIcon WRITE SetShowIcon)
 public:
  enum Capability { CTL_HAS_BASIC_CAPS = 0, CTL_HAS_END_DATE = 1, CTL_HAS_SHUTDOWN = 2, CTL_HAS_GENERATE_NAMES = 4,
                    CTL_HAS_SET_CREDENTIALS = 8 };
  enum Trigger { AVAILABLE_TRIGGER_CYCLED = 1, AVAILABLE_TRIGGER_ONCE = 2, AVAILABLE_TRIGGER_DAILY = 4,
                 AVAILABLE_TRIGGER_WEEKLY = 8, AVAILABLE_TRIGGER_MONTHLY = 16, AVAILABLE_TRIGGER_LOGON = 32,
                 AVAILABLE_TRIGGER_STARTUP = 64, AVAILABLE_TRIGGER_IDLE = 128 };
  explicit CSchedulerOptions(QWidget* parent = nullptr, const char* name = nullptr);

  int AllowedTriggerTypes() const { return m_allowed; }
  void SetAllowedTriggerTypes(int allowed);
  int Capabilities() const { return m_caps; }
  void SetCapabilities(int caps);
  QString SchedulerCaption() const;
  void SetSchedulerCaption(const QString& text);
  QString ShutdownBtnCaption() const;
  void SetShutdownBtnCaption(const QString& text);
  QString NamesBtnCaption() const;
  void SetNamesBtnCaption(const QString& text);
  bool ShowIcon() const;
  void SetShowIcon(bool show);

  bool SetSchedule(const SCHEDULE_TRIGGER_DATA* record);
  // The caller's record changes only when the schedule is valid.
  bool GetSchedule(SCHEDULE_TRIGGER_DATA* record);
  // The kind of the current item, 0 for none.
  int CurrentKind() const;

 public slots:
  void ValidateData() override;
  void OnTriggerTypeChanged() override;
  void OnStartDateChanged(const QDate& date) override;
  void OnEndDateChanged(const QDate& date) override;
  void OnEnableEndDateToggled(bool on) override;
  void OnSwitchToUsers() override;
  void OnSwitchToScheduler() override;

 signals:
  void OnDataValidate(bool valid);

 private:
  void RebuildTriggerList();
  void SetDateTimes(const QDate& start, const QTime& time, const QDate& end);
  // Empty when the current input makes a schedule, else why not.
  bool BuildSchedule(SCHEDULE_TRIGGER_DATA* out) const;

  int m_caps = 7;
  int m_allowed = 126;
  QValidator* m_accountValidator;
  // The day-of-month mask of the schedule shown, kept while "day" is not
  // changed, so a schedule of several days keeps them all.
  quint32 m_dayMask = 0;
  int m_dayMaskFor = 0;
};
