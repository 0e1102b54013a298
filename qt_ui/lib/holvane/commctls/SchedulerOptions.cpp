// The scheduling options form and control.
#include "qt_ui/lib/holvane/commctls/SchedulerOptions.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <cstring>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {

const CClassFactoryRegistrar g_registerSchedulerOptions("CSchedulerOptions", [](QWidget* parent, const char* name) -> QWidget* {
  return new CSchedulerOptions(parent, name);
});

template <class T>
T* Make(QWidget* parent, const char* name) {
  auto* w = new T(parent);
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

const char* const kDayNames[7][2] = {{"monday", "&Monday"},     {"tuesday", "T&uesday"}, {"wednesday", "Wed&nesday"},
                                     {"thursday", "&Thursday"}, {"friday", "&Friday"},   {"saturday", "&Saturday"},
                                     {"sunday", "Sunda&y"}};
const char* const kMonthNames[12][2] = {
    {"january", "&January"}, {"february", "&February"}, {"march", "&March"},       {"april", "&April"},
    {"may", "Ma&y"},         {"june", "J&une"},         {"july", "Ju&ly"},         {"august", "Au&gust"},
    {"september", "&September"}, {"october", "&October"}, {"november", "&November"}, {"december", "&December"}};

struct TriggerRow {
  int value;
  const char* text;
  int page;
};
const TriggerRow kTriggers[8] = {{1, "Cyclic", 6}, {2, "Once", 0},  {64, "At System Startup", 1}, {32, "At Logon", 2},
                                 {128, "On Idle", 7}, {4, "Daily", 3}, {8, "Weekly", 4},          {16, "Monthly", 5}};

constexpr int kKindRole = Qt::UserRole + 1, kPageRole = Qt::UserRole + 2;

QDate FromDay(std::uint32_t julian) { return julian ? QDate::fromJulianDay(julian) : QDate(); }
std::uint32_t ToDay(const QDate& date) { return date.isValid() ? static_cast<std::uint32_t>(date.toJulianDay()) : 0; }

}  // namespace

task_params::task_params(QWidget* parent, const char* name) : QWidget(parent) {
  setObjectName(name ? QString::fromLatin1(name) : QStringLiteral("task_params"));
  auto* outer = new QVBoxLayout(this);
  widgetstack = Make<QStackedWidget>(this, "widgetstack");
  outer->addWidget(widgetstack);
  // Page 0: when.
  auto* page0 = Make<QWidget>(widgetstack, "WStackPage");
  auto* p0 = new QVBoxLayout(page0);
  auto* head = new QHBoxLayout;
  SchedulerPageCaption = Make<QLabel>(page0, "SchedulerPageCaption");
  pixmap = Make<QLabel>(page0, "pixmap");
  head->addWidget(SchedulerPageCaption, 1);
  head->addWidget(pixmap);
  p0->addLayout(head);
  type = Make<QComboBox>(page0, "type");
  SchedulerPageCaption->setBuddy(type);
  p0->addWidget(type);
  widget_stack = Make<QStackedWidget>(page0, "widget_stack");
  p0->addWidget(widget_stack, 1);
  ShutdownCheckBox = Make<QCheckBox>(page0, "ShutdownCheckBox");
  GenerateNamesCheckBox = Make<QCheckBox>(page0, "GenerateNamesCheckBox");
  p0->addWidget(ShutdownCheckBox);
  p0->addWidget(GenerateNamesCheckBox);
  SetUserCredentials = static_cast<CLabelEx*>(CreateRegisteredWidget("CLabelEx", page0, "SetUserCredentials"));
  SetUserCredentials->setObjectName(QStringLiteral("SetUserCredentials"));
  SetUserCredentials->SetHyperLinkMode(true);
  p0->addWidget(SetUserCredentials);
  widgetstack->addWidget(page0);

  const auto page = [this](const char* name) {
    auto* w = Make<QWidget>(widget_stack, name);
    widget_stack->addWidget(w);
    return w;
  };
  const auto label = [this](QWidget* parent, const char* name, QWidget* buddy = nullptr) {
    auto* l = Make<QLabel>(parent, name);
    if (buddy) l->setBuddy(buddy);
    m_texts.append(l);
    return l;
  };
  const auto endFrame = [](QWidget* parent, const char* frame, const char* check, const char* date, QFrame** f,
                           QCheckBox** c, QDateEdit** d) {
    *f = Make<QFrame>(parent, frame);
    auto* l = new QHBoxLayout(*f);
    l->setContentsMargins(0, 0, 0, 0);
    *c = Make<QCheckBox>(*f, check);
    *d = Make<QDateEdit>(*f, date);
    (*d)->setCalendarPopup(true);
    l->addWidget(*c);
    l->addWidget(*d);
  };
  // 0 once.
  {
    QWidget* w = page("PageOnce");
    auto* g = new QGridLayout(w);
    date_start = Make<QDateEdit>(w, "date_start");
    time_start = Make<QTimeEdit>(w, "time_start");
    time_start->setDisplayFormat(QStringLiteral("hh:mm"));
    g->addWidget(label(w, "textLabel1", date_start), 0, 0);
    g->addWidget(date_start, 0, 1);
    g->addWidget(label(w, "textLabel7", time_start), 0, 2);
    g->addWidget(time_start, 0, 3);
    g->setRowStretch(1, 1);
  }
  // 1 start-up, 2 log-on.
  const auto startPage = [&](const char* pageName, const char* caption, QRadioButton** every, const char* everyName,
                             QRadioButton** once, const char* onceName, QRadioButton** interval,
                             const char* intervalName, QSpinBox** days, const char* daysName, const char* dayLabel) {
    QWidget* w = page(pageName);
    auto* l = new QVBoxLayout(w);
    l->addWidget(label(w, caption));
    auto* group = new QButtonGroup(w);
    *every = Make<QRadioButton>(w, everyName);
    *once = Make<QRadioButton>(w, onceName);
    *interval = Make<QRadioButton>(w, intervalName);
    *days = Make<QSpinBox>(w, daysName);
    (*days)->setMinimum(1);
    (*days)->setEnabled(false);
    for (QRadioButton* b : {*every, *once, *interval}) group->addButton(b);
    (*every)->setChecked(true);
    l->addWidget(*every);
    l->addWidget(*once);
    auto* row = new QHBoxLayout;
    row->addWidget(*interval);
    row->addWidget(*days);
    row->addWidget(label(w, dayLabel));
    l->addLayout(row);
    connect(*interval, &QRadioButton::toggled, *days, &QSpinBox::setEnabled);
    return std::make_pair(w, l);
  };
  auto startup = startPage("PageStartup", "textLabel1_3", &sysstart_every, "sysstart_every", &sysstart_once,
                           "sysstart_once", &sysstart_interval, "sysstart_interval", &sysstart_interval_days,
                           "sysstart_interval_days", "textLabel3_3_2_2");
  ScheduleWarning_Tip = Make<QLabel>(startup.first, "ScheduleWarning_Tip");
  ScheduleWarning_Tip->setWordWrap(true);
  ScheduleWarning_Tip->setMargin(10);
  startup.second->addWidget(ScheduleWarning_Tip);
  startPage("PageLogon", "textLabel1_3_2", &logon_every, "logon_every", &logon_once, "logon_once", &logon_interval,
            "logon_interval", &logon_interval_days, "logon_interval_days", "textLabel3_3_2");
  // 3 daily.
  {
    QWidget* w = page("PageDaily");
    auto* g = new QGridLayout(w);
    time_start_daily = Make<QTimeEdit>(w, "time_start_daily");
    daily_interval = Make<QSpinBox>(w, "daily_interval");
    daily_interval->setRange(1, 99);
    date_begin_daily = Make<QDateEdit>(w, "date_begin_daily");
    endFrame(w, "daily_to_frame", "daily_to", "daily_active_to", &daily_to_frame, &daily_to, &daily_active_to);
    g->addWidget(label(w, "textLabel3", time_start_daily), 0, 0);
    g->addWidget(time_start_daily, 0, 1);
    g->addWidget(label(w, "textLabel4", daily_interval), 1, 0);
    g->addWidget(daily_interval, 1, 1);
    g->addWidget(label(w, "textLabel5"), 1, 2);
    g->addWidget(label(w, "textLabel2", date_begin_daily), 2, 0);
    g->addWidget(date_begin_daily, 2, 1);
    g->addWidget(daily_to_frame, 3, 0, 1, 3);
    g->setRowStretch(4, 1);
  }
  // 4 weekly.
  {
    QWidget* w = page("PageWeekly");
    auto* g = new QGridLayout(w);
    time_start_weekly = Make<QTimeEdit>(w, "time_start_weekly");
    time_start_weekly->setDisplayFormat(QStringLiteral("hh:mm:ss"));
    weekly_interval = Make<QSpinBox>(w, "weekly_interval");
    weekly_interval->setRange(1, 99);
    g->addWidget(label(w, "textLabel8", time_start_weekly), 0, 0);
    g->addWidget(time_start_weekly, 0, 1);
    g->addWidget(label(w, "textLabel9", weekly_interval), 1, 0);
    g->addWidget(weekly_interval, 1, 1);
    g->addWidget(label(w, "textLabel10"), 1, 2);
    for (int i = 0; i < 7; ++i) {
      weekDays[i] = Make<QCheckBox>(w, kDayNames[i][0]);
      g->addWidget(weekDays[i], 2 + i / 4, i % 4);
    }
    date_begin_weekly = Make<QDateEdit>(w, "date_begin_weekly");
    endFrame(w, "weekly_to_frame", "weekly_to", "weekly_active_to", &weekly_to_frame, &weekly_to, &weekly_active_to);
    g->addWidget(label(w, "textLabel2_2_4", date_begin_weekly), 4, 0);
    g->addWidget(date_begin_weekly, 4, 1);
    g->addWidget(weekly_to_frame, 5, 0, 1, 4);
    g->setRowStretch(6, 1);
  }
  // 5 monthly.
  {
    QWidget* w = page("PageMonthly");
    auto* g = new QGridLayout(w);
    time_start_monthly = Make<QTimeEdit>(w, "time_start_monthly");
    day = Make<QSpinBox>(w, "day");
    day->setRange(1, 31);
    g->addWidget(label(w, "textLabel8_2", time_start_monthly), 0, 0);
    g->addWidget(time_start_monthly, 0, 1);
    g->addWidget(label(w, "textLabel15", day), 1, 0);
    g->addWidget(day, 1, 1);
    g->addWidget(label(w, "textLabel13"), 1, 2, 1, 2);
    for (int i = 0; i < 12; ++i) {
      months[i] = Make<QCheckBox>(w, kMonthNames[i][0]);
      months[i]->setChecked(true);
      g->addWidget(months[i], 2 + i / 4, i % 4);
    }
    date_begin_monthly = Make<QDateEdit>(w, "date_begin_monthly");
    endFrame(w, "monthly_to_frame", "monthly_to", "monthly_active_to", &monthly_to_frame, &monthly_to,
             &monthly_active_to);
    g->addWidget(label(w, "textLabel2_2_3", date_begin_monthly), 5, 0);
    g->addWidget(date_begin_monthly, 5, 1);
    g->addWidget(monthly_to_frame, 6, 0, 1, 4);
    g->setRowStretch(7, 1);
  }
  page("PageCyclic");
  page("PageIdle");
  // Page 1: the account.
  auto* page1 = Make<QWidget>(widgetstack, "WStackPage_2");
  auto* p1 = new QGridLayout(page1);
  logon_pixmap = Make<QLabel>(page1, "logon_pixmap");
  p1->addWidget(logon_pixmap, 0, 0);
  p1->addWidget(label(page1, "textLabel1_6"), 0, 1, 1, 2);
  auto* group = new QButtonGroup(page1);
  default_runas = Make<QRadioButton>(page1, "default_runas");
  specified_runas = Make<QRadioButton>(page1, "specified_runas");
  group->addButton(default_runas);
  group->addButton(specified_runas);
  default_runas->setChecked(true);
  logged_on_user = Make<QLineEdit>(page1, "logged_on_user");
  specified_user = Make<QLineEdit>(page1, "specified_user");
  specified_pswd = Make<QLineEdit>(page1, "specified_pswd");
  specified_pswd->setEchoMode(QLineEdit::Password);
  specified_user->setEnabled(false);
  specified_pswd->setEnabled(false);
  p1->addWidget(default_runas, 1, 0, 1, 3);
  p1->addWidget(label(page1, "textLabel1_4", logged_on_user), 2, 1);
  p1->addWidget(logged_on_user, 2, 2);
  p1->addWidget(specified_runas, 3, 0, 1, 3);
  p1->addWidget(label(page1, "textLabel1_3_3", specified_user), 4, 1);
  p1->addWidget(specified_user, 4, 2);
  p1->addWidget(label(page1, "textLabel2_5", specified_pswd), 5, 1);
  p1->addWidget(specified_pswd, 5, 2);
  p1->addWidget(label(page1, "textLabel3_3"), 6, 0, 1, 3);
  p1->addWidget(label(page1, "textLabel1_5"), 7, 0, 1, 3);
  SetSchedulerOpts = static_cast<CLabelEx*>(CreateRegisteredWidget("CLabelEx", page1, "SetSchedulerOpts"));
  SetSchedulerOpts->setObjectName(QStringLiteral("SetSchedulerOpts"));
  SetSchedulerOpts->SetHyperLinkMode(true);
  p1->addWidget(SetSchedulerOpts, 8, 0, 1, 3);
  p1->setRowStretch(9, 1);
  widgetstack->addWidget(page1);
  languageChange();
}

void task_params::languageChange() {
  setWindowTitle(tr("Task Parameters"));
  SchedulerPageCaption->setText(tr("Please specify &when would you like to carry out the task:"));
  ShutdownCheckBox->setText(tr("Shutdown system after completing the task"));
  ShutdownCheckBox->setWhatsThis(tr("Select this option to shutdown system after the scheduled operation completes."));
  GenerateNamesCheckBox->setText(tr("Generate unique file names"));
  SetUserCredentials->setText(tr("Specify user name and password."));
  SetSchedulerOpts->setText(tr("Edit scheduling options."));
  const struct {
    const char* name;
    const char* text;
  } texts[] = {{"textLabel1", "Run the task &on:"}, {"textLabel7", "&at"}, {"textLabel1_3", "Run the task:"},
               {"textLabel3_3_2_2", "day(s)"}, {"textLabel1_3_2", "Run the task:"}, {"textLabel3_3_2", "day(s)"},
               {"textLabel3", "Run the task &at:"}, {"textLabel4", "&Every"}, {"textLabel5", "day(s)"},
               {"textLabel2", "&Start from:"}, {"textLabel8", "Run the task &at:"}, {"textLabel9", "&Every"},
               {"textLabel10", "week(s) on:"}, {"textLabel2_2_4", "&Start from:"}, {"textLabel8_2", "Run the task &at:"},
               {"textLabel15", "&Every"}, {"textLabel13", "day of the month(s):"}, {"textLabel2_2_3", "&Start from:"},
               {"textLabel1_6", "Please enter the name and password of a user account, which will be used to carry out the task."},
               {"textLabel1_4", "U&ser:"}, {"textLabel1_3_3", "Us&er:"}, {"textLabel2_5", "&Password:"},
               {"textLabel3_3", "The task will run notwithstanding what user (if any) is logged on."},
               {"textLabel1_5", "Note: the progress dialog might not be visible."}};
  for (QLabel* l : m_texts)
    for (const auto& t : texts)
      if (l->objectName() == QLatin1String(t.name)) l->setText(tr(t.text));
  sysstart_every->setText(tr("On &every system startup"));
  sysstart_once->setText(tr("On the &next system startup, then delete the task"));
  sysstart_interval->setText(tr("On system startup with the &interval of"));
  ScheduleWarning_Tip->setText(tr("If the task is scheduled to start on system startup, the progress dialog will not be shown. However, all operations will be done as usual."));
  logon_every->setText(tr("On &every logon"));
  logon_once->setText(tr("On the &next logon and then delete the task"));
  logon_interval->setText(tr("On logon with the &interval of"));
  for (QCheckBox* c : {daily_to, weekly_to, monthly_to}) c->setText(tr("&Do not run the task after:"));
  for (int i = 0; i < 7; ++i) weekDays[i]->setText(tr(kDayNames[i][1]));
  for (int i = 0; i < 12; ++i) months[i]->setText(tr(kMonthNames[i][1]));
  default_runas->setText(tr("&Do not specify a password"));
  specified_runas->setText(tr("&Use the specified username and password"));
}

void task_params::ConnectForm() {
  connect(type, qOverload<int>(&QComboBox::activated), this, [this] { OnTriggerTypeChanged(); });
  for (QDateEdit* e : {date_start, date_begin_daily, date_begin_weekly, date_begin_monthly})
    connect(e, &QDateEdit::dateChanged, this, [this](const QDate& d) { OnStartDateChanged(d); });
  for (QDateEdit* e : {daily_active_to, weekly_active_to, monthly_active_to})
    connect(e, &QDateEdit::dateChanged, this, [this](const QDate& d) { OnEndDateChanged(d); });
  for (QCheckBox* c : {daily_to, weekly_to, monthly_to})
    connect(c, &QCheckBox::toggled, this, [this](bool on) { OnEnableEndDateToggled(on); });
  QList<QAbstractButton*> validating{default_runas, specified_runas};
  for (QCheckBox* c : weekDays) validating << c;
  for (QCheckBox* c : months) validating << c;
  for (QAbstractButton* b : validating) connect(b, &QAbstractButton::toggled, this, [this] { ValidateData(); });
  for (QLineEdit* e : {logged_on_user, specified_user})
    connect(e, &QLineEdit::textChanged, this, [this] { ValidateData(); });
  connect(SetUserCredentials, qOverload<>(&CLabelEx::Clicked), this, [this] { OnSwitchToUsers(); });
  connect(SetSchedulerOpts, qOverload<>(&CLabelEx::Clicked), this, [this] { OnSwitchToScheduler(); });
  // The account named with a password is typed only when it is chosen.
  connect(specified_runas, &QRadioButton::toggled, specified_user, &QLineEdit::setEnabled);
  connect(specified_runas, &QRadioButton::toggled, specified_pswd, &QLineEdit::setEnabled);
}

// ---- control ---------------------------------------------------------------

CSchedulerOptions::CSchedulerOptions(QWidget* parent, const char* name) : task_params(parent, name) {
  pixmap->setPixmap(QPixmap::fromImage(LoadResourceImage(QStringLiteral("clock_large"))));
  logon_pixmap->setPixmap(QPixmap::fromImage(LoadResourceImage(QStringLiteral("userlogon"))));
  m_accountValidator = new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[^\\\\/:*?\"<>|+=;,@\\[\\]]+")), this);
  logged_on_user->setValidator(m_accountValidator);
  specified_user->setValidator(m_accountValidator);
  ConnectForm();
  RebuildTriggerList();
  SetDateTimes(QDate::currentDate(), QTime::currentTime(), QDate());
  ValidateData();
}

int CSchedulerOptions::CurrentKind() const {
  return type->currentIndex() >= 0 ? type->currentData(kKindRole).toInt() : 0;
}

void CSchedulerOptions::SetAllowedTriggerTypes(int allowed) {
  if (allowed == 0) return;
  m_allowed = allowed;
  RebuildTriggerList();
}

void CSchedulerOptions::SetCapabilities(int caps) {
  m_caps = caps;
  RebuildTriggerList();
}

QString CSchedulerOptions::SchedulerCaption() const { return SchedulerPageCaption->text(); }
void CSchedulerOptions::SetSchedulerCaption(const QString& text) { SchedulerPageCaption->setText(text); }
QString CSchedulerOptions::ShutdownBtnCaption() const { return ShutdownCheckBox->text(); }
void CSchedulerOptions::SetShutdownBtnCaption(const QString& text) { ShutdownCheckBox->setText(text); }
QString CSchedulerOptions::NamesBtnCaption() const { return GenerateNamesCheckBox->text(); }
void CSchedulerOptions::SetNamesBtnCaption(const QString& text) { GenerateNamesCheckBox->setText(text); }
bool CSchedulerOptions::ShowIcon() const { return !pixmap->isHidden(); }
void CSchedulerOptions::SetShowIcon(bool show) { pixmap->setVisible(show); }

void CSchedulerOptions::RebuildTriggerList() {
  int kind = 2, page = 0;
  if (type->currentIndex() >= 0) {
    kind = type->currentData(kKindRole).toInt();
    page = type->currentData(kPageRole).toInt();
  }
  type->clear();
  int position = -1;
  for (const TriggerRow& row : kTriggers) {
    if ((row.value & m_allowed) != row.value) continue;
    type->addItem(tr(row.text));
    type->setItemData(type->count() - 1, row.value, kKindRole);
    type->setItemData(type->count() - 1, row.page, kPageRole);
    if (row.value == kind) position = type->count() - 1;
  }
  if (position < 0) {
    position = 0;
    page = type->count() > 0 ? type->itemData(0, kPageRole).toInt() : 0;
  }
  if (type->count() > 0) type->setCurrentIndex(position);
  widget_stack->setCurrentIndex(page);
  const auto show = [](QWidget* w, bool on) {
    w->setVisible(on);
    w->setEnabled(on);
  };
  show(ShutdownCheckBox, m_caps & CTL_HAS_SHUTDOWN);
  show(GenerateNamesCheckBox, m_caps & CTL_HAS_GENERATE_NAMES);
  show(SetUserCredentials, m_caps & CTL_HAS_SET_CREDENTIALS);
  for (QCheckBox* c : {daily_to, weekly_to, monthly_to}) c->setEnabled(m_caps & CTL_HAS_END_DATE);
  for (QFrame* f : {daily_to_frame, weekly_to_frame, monthly_to_frame}) f->setVisible(m_caps & CTL_HAS_END_DATE);
}

void CSchedulerOptions::SetDateTimes(const QDate& start, const QTime& time, const QDate& end) {
  const auto set = [](auto* editor, const auto& value) {
    const QSignalBlocker block(editor);
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, QDate>) editor->setDate(value);
    else editor->setTime(value);
  };
  if (start.isValid())
    for (QDateEdit* e : {date_start, date_begin_daily, date_begin_weekly, date_begin_monthly}) set(e, start);
  if (time.isValid())
    for (QTimeEdit* e : {time_start, time_start_daily, time_start_weekly, time_start_monthly}) set(e, time);
  if (end.isValid() && (m_caps & CTL_HAS_END_DATE))
    for (QDateEdit* e : {daily_active_to, weekly_active_to, monthly_active_to}) set(e, end);
}

void CSchedulerOptions::ValidateData() {
  const int kind = CurrentKind();
  QDate start;
  bool shutdownAllowed = true;
  if (kind == AVAILABLE_TRIGGER_ONCE || kind == AVAILABLE_TRIGGER_DAILY || kind == AVAILABLE_TRIGGER_WEEKLY ||
      kind == AVAILABLE_TRIGGER_MONTHLY)
    start = date_start->date();
  if (kind == AVAILABLE_TRIGGER_STARTUP || kind == AVAILABLE_TRIGGER_LOGON) shutdownAllowed = false;
  if (m_caps & CTL_HAS_SHUTDOWN) {
    if (!shutdownAllowed) ShutdownCheckBox->setChecked(false);
    ShutdownCheckBox->setEnabled(shutdownAllowed);
  }
  if (start.isValid())
    for (QDateEdit* e : {daily_active_to, weekly_active_to, monthly_active_to}) {
      const QSignalBlocker block(e);
      e->setMinimumDate(start);
      if (e->date() < start) e->setDate(start);
    }
  // Valid exactly when GetSchedule would succeed.
  SCHEDULE_TRIGGER_DATA probe;
  probe.size = 46;
  emit OnDataValidate(BuildSchedule(&probe));
}

void CSchedulerOptions::OnTriggerTypeChanged() {
  if (type->currentIndex() >= 0) widget_stack->setCurrentIndex(type->currentData(kPageRole).toInt());
  ValidateData();
}

void CSchedulerOptions::OnStartDateChanged(const QDate& date) {
  SetDateTimes(date, QTime(), QDate());
  ValidateData();
}

void CSchedulerOptions::OnEndDateChanged(const QDate& date) {
  SetDateTimes(QDate(), QTime(), date);
  ValidateData();
}

void CSchedulerOptions::OnEnableEndDateToggled(bool on) {
  for (QCheckBox* c : {daily_to, weekly_to, monthly_to}) {
    const QSignalBlocker block(c);
    c->setChecked(on);
  }
  for (QDateEdit* e : {daily_active_to, weekly_active_to, monthly_active_to}) e->setEnabled(on);
  ValidateData();
}

void CSchedulerOptions::OnSwitchToUsers() {
  ValidateData();
  widgetstack->setCurrentIndex(1);
}

void CSchedulerOptions::OnSwitchToScheduler() {
  ValidateData();
  widgetstack->setCurrentIndex(0);
}

bool CSchedulerOptions::SetSchedule(const SCHEDULE_TRIGGER_DATA* record) {
  if (!record || record->size != 46) return false;
  const int kind = record->kind;
  int index = -1;
  for (int i = 0; i < type->count(); ++i)
    if (type->itemData(i, kKindRole).toInt() == kind) index = i;
  if (index < 0) return false;
  const QDate end = FromDay(record->endDate);
  SetDateTimes(FromDay(record->startDate), QTime::fromMSecsSinceStartOfDay(static_cast<int>(record->startTime)), end);
  std::uint16_t interval;
  std::memcpy(&interval, record->kindData, 2);
  if (kind == AVAILABLE_TRIGGER_DAILY) daily_interval->setValue(interval);
  if (kind == AVAILABLE_TRIGGER_WEEKLY) {
    weekly_interval->setValue(interval);
    for (int i = 0; i < 7; ++i) weekDays[i]->setChecked(record->kindData[2] & (1u << i));
  }
  if (kind == AVAILABLE_TRIGGER_MONTHLY) {
    std::uint32_t days;
    std::uint16_t monthMask;
    std::memcpy(&days, record->kindData, 4);
    std::memcpy(&monthMask, record->kindData + 4, 2);
    int highest = 0;
    for (int b = 0; b < 31; ++b)
      if (days & (1u << b)) highest = b;
    day->setValue(highest + 1);
    m_dayMask = days;
    m_dayMaskFor = highest + 1;
    for (int i = 0; i < 12; ++i) months[i]->setChecked(monthMask & (1u << i));
  }
  ShutdownCheckBox->setChecked((m_caps & CTL_HAS_SHUTDOWN) && (record->options & 1));
  GenerateNamesCheckBox->setChecked((m_caps & CTL_HAS_GENERATE_NAMES) && (record->options & 2));
  if ((m_caps & CTL_HAS_SET_CREDENTIALS) && record->accountKind != 0) {
    logged_on_user->setText(record->UserName());
    specified_user->setText(record->UserName());
    if (record->accountKind == 1) {
      default_runas->setChecked(true);
    } else {
      specified_runas->setChecked(true);
      specified_pswd->setText(record->Password());
    }
  }
  const bool endInUse = end.isValid() && (m_caps & CTL_HAS_END_DATE);
  type->setCurrentIndex(index);
  OnEnableEndDateToggled(endInUse);
  ValidateData();
  type->setCurrentIndex(index);
  widget_stack->setCurrentIndex(type->itemData(index, kPageRole).toInt());
  return true;
}

bool CSchedulerOptions::BuildSchedule(SCHEDULE_TRIGGER_DATA* r) const {
  const int kind = CurrentKind();
  if (kind == 0) return false;
  r->startDate = 0;
  r->startTime = 0;
  r->endDate = 0;
  r->endTime = 0;
  r->kind = kind;
  std::memset(r->kindData, 0, sizeof r->kindData);
  r->accountKind = 0;
  r->options = 0;
  r->SetUserName(QString());
  r->SetPassword(QString());
  // The end date is the last day the task may run on: a start on that day
  // is within it, whatever its time.
  const auto dates = [r](const QDateEdit* begin, const QTimeEdit* time, const QCheckBox* to, const QDateEdit* end) {
    r->startDate = ToDay(begin->date());
    r->startTime = static_cast<std::uint32_t>(time->time().msecsSinceStartOfDay());
    if (to->isChecked() && to->isEnabled()) {
      r->endDate = ToDay(end->date());
      if (begin->date() > end->date()) return false;
    }
    return true;
  };
  const auto put16 = [r](int offset, std::uint16_t v) { std::memcpy(r->kindData + offset, &v, 2); };
  switch (kind) {
    case AVAILABLE_TRIGGER_ONCE:
      r->startDate = ToDay(date_start->date());
      r->startTime = static_cast<std::uint32_t>(time_start->time().msecsSinceStartOfDay());
      break;
    case AVAILABLE_TRIGGER_DAILY:
      if (!dates(date_begin_daily, time_start_daily, daily_to, daily_active_to)) return false;
      put16(0, static_cast<std::uint16_t>(daily_interval->value()));
      break;
    case AVAILABLE_TRIGGER_WEEKLY: {
      if (!dates(date_begin_weekly, time_start_weekly, weekly_to, weekly_active_to)) return false;
      put16(0, static_cast<std::uint16_t>(weekly_interval->value()));
      std::uint8_t mask = 0;
      for (int i = 0; i < 7; ++i)
        if (weekDays[i]->isChecked()) mask |= static_cast<std::uint8_t>(1u << i);
      if (!mask) return false;
      r->kindData[2] = mask;
      break;
    }
    case AVAILABLE_TRIGGER_MONTHLY: {
      if (!dates(date_begin_monthly, time_start_monthly, monthly_to, monthly_active_to)) return false;
      std::uint16_t monthMask = 0;
      for (int i = 0; i < 12; ++i)
        if (months[i]->isChecked()) monthMask |= static_cast<std::uint16_t>(1u << i);
      if (!monthMask) return false;
      const std::uint32_t days = day->value() == m_dayMaskFor && m_dayMask ? m_dayMask : 1u << (day->value() - 1);
      std::memcpy(r->kindData, &days, 4);
      put16(4, monthMask);
      break;
    }
    default:
      break;
  }
  std::uint32_t options = 0;
  if ((m_caps & CTL_HAS_SHUTDOWN) && ShutdownCheckBox->isChecked()) options |= 1;
  if ((m_caps & CTL_HAS_GENERATE_NAMES) && GenerateNamesCheckBox->isChecked()) options |= 2;
  r->options = options;
  if (m_caps & CTL_HAS_SET_CREDENTIALS) {
    const bool byName = default_runas->isChecked();
    const QString user = byName ? logged_on_user->text() : specified_user->text();
    QString check = user;
    int pos = 0;
    if (user.isEmpty() || m_accountValidator->validate(check, pos) != QValidator::Acceptable) return false;
    r->accountKind = byName ? 1 : 2;
    r->SetUserName(user);
    // Kind 1 runs without a password: none is carried for it.
    if (!byName) r->SetPassword(specified_pswd->text());
  }
  return true;
}

bool CSchedulerOptions::GetSchedule(SCHEDULE_TRIGGER_DATA* record) {
  if (!record || record->size != 46) return false;
  SCHEDULE_TRIGGER_DATA result;
  result.size = 46;
  if (!BuildSchedule(&result)) return false;
  *record = result;
  return true;
}
