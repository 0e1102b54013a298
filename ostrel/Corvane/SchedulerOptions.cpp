// The scheduling control of the console's task dialogs.
#include "ostrel/Corvane/SchedulerOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimeEdit>
#include <cstring>

#include "kadrem/src/ConsoleSchedule.h"

CSchedulerOptions::CSchedulerOptions(QWidget* parent, const char* name) : QWidget(parent) {
  setObjectName(QString::fromLatin1(name ? name : "CSchedulerOptions"));
  auto* form = new QFormLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  m_kind = new QComboBox(this);
  m_kind->setObjectName(QStringLiteral("m_cbKind"));
  m_kind->addItem(tr("Once"), int(kScheduleOnce));
  m_kind->addItem(tr("Daily"), int(kScheduleDaily));
  m_kind->addItem(tr("Weekly"), int(kScheduleWeekly));
  m_kind->addItem(tr("Monthly"), int(kScheduleMonthly));
  form->addRow(tr("Run:"), m_kind);
  m_date = new QDateEdit(QDate::currentDate(), this);
  m_date->setObjectName(QStringLiteral("m_deStart"));
  m_date->setCalendarPopup(true);
  m_time = new QTimeEdit(QTime::currentTime(), this);
  m_time->setObjectName(QStringLiteral("m_teStart"));
  auto* when = new QHBoxLayout;
  when->addWidget(m_date);
  when->addWidget(m_time);
  form->addRow(tr("Start:"), when);
  m_pages = new QStackedWidget(this);
  form->addRow(m_pages);
  m_pages->addWidget(new QWidget(m_pages));  // once
  auto* intervalPage = new QWidget(m_pages);
  auto* il = new QVBoxLayout(intervalPage);
  il->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(tr("Every"), intervalPage));
  m_interval = new QSpinBox(intervalPage);
  m_interval->setObjectName(QStringLiteral("m_sbInterval"));
  m_interval->setRange(1, 365);
  row->addWidget(m_interval);
  row->addStretch();
  il->addLayout(row);
  auto* daysRow = new QHBoxLayout;
  const QLocale locale;
  for (int i = 0; i < 7; ++i) {
    m_days[i] = new QCheckBox(locale.dayName(i + 1, QLocale::ShortFormat), intervalPage);
    m_days[i]->setObjectName(QStringLiteral("m_cbDay%1").arg(i));
    daysRow->addWidget(m_days[i]);
    connect(m_days[i], &QCheckBox::toggled, this, &CSchedulerOptions::Validate);
  }
  il->addLayout(daysRow);
  m_pages->addWidget(intervalPage);
  auto* monthPage = new QWidget(m_pages);
  auto* ml = new QHBoxLayout(monthPage);
  ml->setContentsMargins(0, 0, 0, 0);
  ml->addWidget(new QLabel(tr("On day"), monthPage));
  m_monthDay = new QSpinBox(monthPage);
  m_monthDay->setObjectName(QStringLiteral("m_sbMonthDay"));
  m_monthDay->setRange(1, 31);
  ml->addWidget(m_monthDay);
  ml->addWidget(new QLabel(tr("of every month"), monthPage));
  ml->addStretch();
  m_pages->addWidget(monthPage);
  connect(m_kind, &QComboBox::currentIndexChanged, this, &CSchedulerOptions::OnKindChanged);
  OnKindChanged();
}

int CSchedulerOptions::Kind() const { return m_kind->currentData().toInt(); }

void CSchedulerOptions::OnKindChanged() {
  const int kind = Kind();
  m_pages->setCurrentIndex(kind == kScheduleOnce ? 0 : kind == kScheduleMonthly ? 2 : 1);
  for (QCheckBox* day : m_days) day->setVisible(kind == kScheduleWeekly);
  Validate();
}

bool CSchedulerOptions::IsValid() const {
  if (!m_date->date().isValid()) return false;
  if (Kind() == kScheduleWeekly) {
    for (QCheckBox* day : m_days)
      if (day->isChecked()) return true;
    return false;
  }
  return true;
}

void CSchedulerOptions::Validate() { emit OnDataValidate(IsValid()); }

void CSchedulerOptions::SetSchedule(const SCHEDULE_TRIGGER_DATA& d) {
  const int kind = std::int32_t(d.kind);
  const int index = m_kind->findData(kind);
  m_kind->setCurrentIndex(index < 0 ? 0 : index);
  if (std::uint32_t(d.startDate)) m_date->setDate(QDate::fromJulianDay(std::uint32_t(d.startDate)));
  m_time->setTime(QTime::fromMSecsSinceStartOfDay(int(std::uint32_t(d.startTime))));
  const unsigned interval = unsigned(d.kindData[0] | (d.kindData[1] << 8));
  m_interval->setValue(interval ? int(interval) : 1);
  for (int i = 0; i < 7; ++i) m_days[i]->setChecked(kind == kScheduleWeekly && (d.kindData[2] & (1u << i)));
  if (kind == kScheduleMonthly) {
    const std::uint32_t days = std::uint32_t(d.kindData[0]) | (std::uint32_t(d.kindData[1]) << 8) |
                               (std::uint32_t(d.kindData[2]) << 16) | (std::uint32_t(d.kindData[3]) << 24);
    for (int i = 0; i < 31; ++i)
      if (days & (1u << i)) {
        m_monthDay->setValue(i + 1);
        break;
      }
  }
  OnKindChanged();
}

bool CSchedulerOptions::GetSchedule(SCHEDULE_TRIGGER_DATA* d) const {
  if (!IsValid()) return false;
  d->size = kScheduleRecordSize;
  d->kind = Kind();
  d->startDate = std::uint32_t(m_date->date().toJulianDay());
  d->startTime = std::uint32_t(QTime(m_time->time().hour(), m_time->time().minute()).msecsSinceStartOfDay());
  d->endDate = 0;
  d->endTime = 0;
  std::memset(d->kindData, 0, sizeof d->kindData);
  const int kind = Kind();
  if (kind == kScheduleDaily || kind == kScheduleWeekly) {
    d->kindData[0] = std::uint8_t(m_interval->value());
    d->kindData[1] = std::uint8_t(m_interval->value() >> 8);
  }
  if (kind == kScheduleWeekly)
    for (int i = 0; i < 7; ++i)
      if (m_days[i]->isChecked()) d->kindData[2] |= std::uint8_t(1u << i);
  if (kind == kScheduleMonthly) {
    const std::uint32_t days = 1u << (m_monthDay->value() - 1);
    for (int i = 0; i < 4; ++i) d->kindData[i] = std::uint8_t(days >> (8 * i));
    d->kindData[4] = 0xFF;  // every month
    d->kindData[5] = 0x0F;
  }
  return true;
}
