// The view-log dialog: one client's log of a task run.
#include "ostrel/Corvane/Dialogs.h"

#include <QDate>
#include <QFileInfo>
#include <QLocale>
#include <QPushButton>
#include <QTime>
#include <QVBoxLayout>

#include "ostrel/Corvane/DialogWidgets.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/LogViewer.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"

using namespace corvanedialogs;

// ---- view log ----

CViewLogsDlg::CViewLogsDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CViewLogsDlg"));
  setWindowTitle(QStringLiteral("Form1"));
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(11, 11, 11, 11);
  top->setSpacing(6);
  cTaskDlgLabel1 = Header(this, "cTaskDlgLabel1", "print_preview32.png", tr("View log"), QString());
  top->addWidget(cTaskDlgLabel1);
  m_pLogView = new CStubLogViewCtl(this, "m_pLogView");
  top->addWidget(m_pLogView, 1);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Close"));
  m_pbCancel->setDefault(true);
  top->addLayout(ButtonRow(nullptr, m_pbCancel));
  resize(610, 470);
  connect(m_pbCancel, &QPushButton::clicked, this, &CViewLogsDlg::On_Close);
}

std::uint32_t CViewLogsDlg::Init(const OSTREL_TASK_INFO& task, const QString& logPath, const QString& clientName,
                                 const QString& clientDescription) {
  m_task = task;
  setWindowTitle(ShortName());
  const QLocale locale;
  const QString when = tr("%1 %2").arg(
      locale.toString(QDate::fromJulianDay(std::uint32_t(task.schedule.data.startDate)), QLocale::ShortFormat),
      locale.toString(QTime::fromMSecsSinceStartOfDay(int(std::uint32_t(task.schedule.data.startTime))),
                      QLocale::ShortFormat));
  const QString header =
      clientDescription.isEmpty()
          ? tr("<b>%1</b> log. The task has been run on <b>%2</b>, on %3").arg(task.name, clientName, when)
          : tr("<b>%1</b> log.The task has been run on <b>%2</b> (%3), on %4")
                .arg(task.name, clientName, clientDescription, when);
  cTaskDlgLabel1->SetSubCaption(header);
  // The log lies in the store; an empty path, a folder, a missing file or
  // one the log viewer cannot read is no log.
  if (logPath.isEmpty() || !QFileInfo(logPath).isFile()) return 87;
  return m_pLogView->SetLogFile(logPath) ? 0 : 87;
}
