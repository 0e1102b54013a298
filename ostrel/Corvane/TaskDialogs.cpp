// The task properties dialog and the change-scheduling dialog.
#include "ostrel/Corvane/Dialogs.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "ostrel/Corvane/DialogWidgets.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/SchedulerOptions.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"

using namespace corvanedialogs;

// ---- task properties ----

CEditTaskDlg::CEditTaskDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CEditTaskDlg"));
  setWindowTitle(QStringLiteral("Form1"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  m_TaskDlgLabel = Header(this, "m_TaskDlgLabel", "change_task32.png", tr("Change task"),
                          tr("Please specify new name and scheduling for <b>System Partition Backup</b> task."));
  grid->addWidget(m_TaskDlgLabel, 0, 0, 1, 3);
  grid->addWidget(new QLabel(tr("<nobr><b>Name and Script:</b>"), this), 1, 0, 1, 3);
  m_pbView = Button(this, "m_pbView", tr("&Edit Script..."));
  m_pbView->setEnabled(false);
  const TaskFields fields = AddTaskFields(this, grid, 2, m_pbView);
  m_leName = fields.name;
  m_leDescription = fields.description;
  m_leFileName = fields.file;
  m_leFileName->setReadOnly(true);
  m_pScheduler = fields.scheduler;
  m_ObsoleteAfter = fields.obsolete;
  m_pbOk = Button(this, "m_pbOk", tr("C&hange"));
  m_pbOk->setEnabled(false);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  grid->addLayout(ButtonRow(m_pbOk, m_pbCancel), 8, 0, 1, 3);
  grid->setRowStretch(9, 1);
  setMinimumSize(497, 621);
  connect(m_pbOk, &QPushButton::clicked, this, &CEditTaskDlg::On_Ok);
  connect(m_pbView, &QPushButton::clicked, this, &CEditTaskDlg::On_View);
  connect(m_pbCancel, &QPushButton::clicked, this, &CEditTaskDlg::On_Cancel);
  connect(m_leName, &QLineEdit::textChanged, this, &CEditTaskDlg::On_NameChanged);
}

std::uint32_t CEditTaskDlg::Init(CTaskItem* entry, bool readOnly) {
  setWindowTitle(ShortName());
  m_leName->setMaxLength(63);
  m_leDescription->setMaxLength(127);
  record = entry->Record();
  if (readOnly) {
    m_leName->setReadOnly(true);
    m_leDescription->setReadOnly(true);
    m_pScheduler->setEnabled(false);
    m_pbOk->hide();
    m_pbCancel->setText(tr("Close"));
    m_TaskDlgLabel->SetIcon("task32.png");
    m_TaskDlgLabel->SetCaption(tr("Task Properties"));
    m_TaskDlgLabel->SetSubCaption(QString());
  } else {
    m_TaskDlgLabel->SetSubCaption(tr("Please specify new name and scheduling for <b>\"%1\"</b> task.").arg(record.name));
  }
  m_pbView->setEnabled(true);
  m_leName->setText(record.name);
  m_leDescription->setText(record.description);
  m_leFileName->setText(record.script);
  m_ObsoleteAfter->setValue(int(record.timeSlice));
  m_pScheduler->SetSchedule(&record.schedule.data);
  return 0;
}

void CEditTaskDlg::On_NameChanged(const QString& text) { m_pbOk->setEnabled(!text.trimmed().isEmpty()); }

void CEditTaskDlg::On_View() { ShowShellError(this, QStringLiteral("notepad.exe"), record.script); }

void CEditTaskDlg::On_Ok() {
  record.name = m_leName->text().trimmed();
  record.description = m_leDescription->text();
  record.timeSlice = std::uint32_t(m_ObsoleteAfter->value());
  if (m_pScheduler->GetSchedule(&record.schedule.data)) accept();
}

// ---- change scheduling ----

CChangeSchedulingDlg::CChangeSchedulingDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CChangeSchedulingDlg"));
  setWindowTitle(QStringLiteral("Form4"));
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(11, 11, 11, 11);
  top->setSpacing(6);
  m_TaskDlgLabel = Header(this, "m_TaskDlgLabel", "_031-clock.png", tr("Change task scheduling?"),
                          tr("Please specify new scheduling for <b>System Partition Backup</b> task."));
  top->addWidget(m_TaskDlgLabel);
  m_pScheduler = NewScheduler(this);
  top->addWidget(m_pScheduler);
  top->addStretch();
  m_pbOk = Button(this, "m_pbOk", tr("C&hange"));
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  top->addLayout(ButtonRow(m_pbOk, m_pbCancel));
  setMinimumSize(420, 484);
  connect(m_pbOk, &QPushButton::clicked, this, &CChangeSchedulingDlg::On_Ok);
  connect(m_pbCancel, &QPushButton::clicked, this, &CChangeSchedulingDlg::On_Cancel);
  connect(m_pScheduler, &CSchedulerOptions::OnDataValidate, m_pbOk, &QPushButton::setEnabled);
}

std::uint32_t CChangeSchedulingDlg::Init(CTaskItem* entry) {
  setWindowTitle(ShortName());
  record = entry->Record();
  m_TaskDlgLabel->SetSubCaption(tr("Please specify new scheduling scenario for <b>\"%1\"</b> task.").arg(record.name));
  m_pScheduler->SetSchedule(&record.schedule.data);
  return 0;
}

void CChangeSchedulingDlg::On_Ok() {
  if (m_pScheduler->GetSchedule(&record.schedule.data)) accept();
}
