// The backup wizard base's run: the size estimate, the start of the backup
// or of the estimate-only run, the hand-off to the scheduler, and the
// progress page.
#include "qt_ui/lib/wizardlib/BackupWizardBase.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/wizardlib/BackupWizardShared.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/outside/mvc/OutsideServices.h"

using namespace backupwiz;

namespace {

constexpr unsigned kRunTag = 65;
constexpr unsigned kFlagPowerOff = 4;

}  // namespace

// ---- estimate, run, schedule ---------------------------------------------------------------

bool CBackupWizardBase::EstimatePrecisely(int page) {
  if (m_estimateValid) return true;
  CWizardPage* p = GetPageById(page);
  if (p) {
    p->SetNextEnabled(false);
    p->SetBackEnabled(false);
    p->SetCancelEnabled(false);
  }
  ShowDestinationWarning(m_destination == kBackupVorlane, QStringLiteral("clock_large"),
                         tr("Please wait while the Wizard estimates archive size more precisely..."), true);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_args.preciseEstimate = true;
  m_args.requestTag = static_cast<unsigned>(page);
  m_options.Write("BackupPredictLevelSize", QVariant(GetPredictLevel(page)));
  m_estimatedSize = 0;
  m_updating = true;
  (void)Repository()->ExecuteCommand(mvc::kBackup, RootId(), &m_args, 1);
  QCoreApplication::sendPostedEvents(this);
  m_updating = false;
  m_estimateValid = true;
  QApplication::restoreOverrideCursor();
  ShowDestinationWarning(true, QString(), QString(), false);
  if (p) {
    p->SetNextEnabled(ValidateDestination());
    p->SetBackEnabled(true);
    p->SetCancelEnabled(true);
  }
  return true;
}

void CBackupWizardBase::ShowEstimatedSize() {
  const QString text = QStringLiteral("<b>%1</b>").arg(GetFormattedSize(m_estimatedSize));
  // Each destination page has its own label: a look-up across the wizard
  // would find the first page's only.
  const struct {
    int page;
    const char* label;
  } labels[] = {{kFolderPage, "EstimatedImageSize"},
                {kRecorderPage, "BurnerEstimatedImageSize"},
                {kVorlanePage, "VorlaneEstimatedImageSize"}};
  for (const auto& l : labels)
    if (auto* label = OnPage<QLabel>(l.page, l.label)) label->setText(text);
}

void CBackupWizardBase::OnCommandComplete(CCommandComplete* event) {
  if (event->GetCommandID() != mvc::kBackup || event->GetResult() != 0) return CRestoreWizardBase::OnCommandComplete(event);
  const QList<QVariant>& r = event->GetCommandResults();
  const unsigned tag = r.isEmpty() ? 0 : r[0].toUInt();
  if ((m_args.preciseEstimate || tag != kRunTag) && r.size() >= 3) {
    m_estimatedSize = r[1].toULongLong();
    m_estimatedTime = r[2].toTime();
  }
  // An estimate-only run's answer is its result.
  if (tag == kRunTag && m_mode == kEstimate && r.size() >= 2) m_estimatedSize = r[1].toULongLong();
  if (tag == kFolderPage || tag == kVorlanePage) RefreshFreeSpaceLabel();
  if (tag == kFolderPage || tag == kRecorderPage || tag == kVorlanePage) ShowEstimatedSize();
}

bool CBackupWizardBase::StartBackup() {
  m_args.preciseEstimate = false;
  m_args.requestTag = kRunTag;
  if (m_mode == kEstimate)
    m_args.optionFlags |= kRequestEstimate;
  else
    m_args.optionFlags &= ~kRequestEstimate;
  COpenStepArg open(tr("Performing backup..."), 0, 0);
  open.SetRepository(Repository());
  if (Repository()->ExecuteCommand(mvc::kOpenStep, RootId(), &open, mvc::kSynchronous) != 0) return false;
  ResetProgressCounters();
  if (Repository()->ExecuteCommand(mvc::kBackup, RootId(), &m_args, mvc::kSynchronous) == 0) return true;
  CCloseStepArg close;
  close.SetRepository(Repository());
  (void)Repository()->ExecuteCommand(mvc::kCloseStep, RootId(), &close, mvc::kSynchronous);
  return false;
}

QString CBackupWizardBase::GetTaskName() {
  const QString word = tr("Backup");
  const QString many = tr("%1 of %2 objects").arg(word).arg(m_args.count());
  if (m_args.count() != 1) return many;
  const QVariant id = m_args.GetSubBackupObjID(0);
  const unsigned flags = m_args.GetSubBackupFlags(0);
  QVariant type;
  if (Repository()->GetValue(mvc::kPropType, id, &type) != 0) return many;
  const unsigned t = type.toUInt();
  if ((t & 0xF) && (flags & (kSubMbr | kSubFirstTrack))) {
    QVariant disk;
    if (Repository()->GetValue(281, id, &disk) != 0) return many;
    return (flags & kSubFirstTrack) ? tr("%1 of first track of hard disk %2").arg(word).arg(disk.toString())
                                    : tr("%1 of MBR of hard disk %2").arg(word).arg(disk.toString());
  }
  if (t) {
    QVariant name;
    if (Repository()->GetValue(mvc::kPropName, id, &name) != 0) return many;
    return tr("%1 of %2").arg(word, name.toString());
  }
  return tr("%1 of unknown object").arg(word);
}

std::uint32_t CBackupWizardBase::ScheduleBackup() {
  const QString archive = QStringLiteral("Archive name %1").arg(m_args.GetArchiveLocation());
  const QString scheduled = tr("Backup has been scheduled: %1")
                                .arg(QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat));
  return ScheduleTask(TriggerWidget(), GetTaskName(), archive, scheduled, false);
}

// ---- progress ------------------------------------------------------------------------------

int CBackupWizardBase::OnCriticalEvent(unsigned command, int question, int additional) {
  if (question != 3) return CRestoreWizardBase::OnCriticalEvent(command, question, additional);
  if (VandrelMsgBox(this, AbortQuestion(), AbortQuestionText(), QString(), QString(), kIconQuestion, kYes,
                    kNo | kDefaultButton | kEscapeButton, 0, QString(), nullptr) != static_cast<int>(kYes))
    return 0;
  if (auto* stop = findChild<QPushButton*>("backupProgressCancel")) stop->setEnabled(false);
  if (additional == 4) {
    CBreakOpArgs arg(0, 1);
    arg.SetRepository(Repository());
    (void)Repository()->ExecuteCommand(mvc::kStopOperation, RootId(), &arg, 12);
  }
  return 1;
}

void CBackupWizardBase::onBackupProgressCancel() {
  (void)Repository()->ExecuteCommand(mvc::kStopOperation, RootId(), nullptr, 12);
}

void CBackupWizardBase::OnProgress(unsigned command, int flag, int percent) {
  const char* name = command == 1 ? "LoadWizardProgress" : (command == mvc::kApply && flag == 0) ? "OverallProgress" : nullptr;
  if (!name) return;
  if (auto* bar = findChild<QProgressBar*>(QString::fromLatin1(name))) {
    bar->setRange(0, 100);
    bar->setValue(std::clamp(percent, 0, 100));
  }
}

void CBackupWizardBase::OnOperationText(unsigned command, const QString& text) {
  if (command != mvc::kApply) return;
  if (auto* list = findChild<QListWidget*>("OperationList")) {
    auto* item = new QListWidgetItem(QIcon(Picture("info_small")), text, list);
    list->setCurrentItem(item);
  }
}

void CBackupWizardBase::OnCommentText(unsigned command, const QString& text) {
  if (command != 1) return;
  if (auto* l = findChild<QLabel*>("InitComment")) l->setText(text);
}

void CBackupWizardBase::OnProgressTimes(unsigned command, const void* times) {
  if (command != mvc::kApply || !times) return;
  // processed (512-byte units), a word, elapsed h:m:s, total h:m:s.
  quint32 w[8];
  std::memcpy(w, times, sizeof w);
  const quint32 elapsed = w[2] * 3600 + w[3] * 60 + w[4];
  const auto hms = [](quint32 s) { return QTime(0, 0).addSecs(static_cast<int>(s % 86400)).toString("hh:mm:ss"); };
  if (elapsed > m_lastElapsed) {
    m_lastElapsed = elapsed;
    if (auto* l = findChild<QLabel*>("backupProgressTimeElapsedLabel")) l->setText("<b>" + hms(elapsed) + "</b>");
    if (auto* l = findChild<QLabel*>("backupProgressTimeTotalLabel"))
      l->setText("<b>" + hms(w[5] * 3600 + w[6] * 60 + w[7]) + "</b>");
  }
  if (w[0] > m_lastProcessed) {
    m_lastProcessed = w[0];
    if (auto* l = findChild<QLabel*>("backupProgressSizeProcessedLabel"))
      l->setText("<b>" + GetFormattedSize(quint64{w[0]} * 512) + "</b>");
  }
  if (auto* l = findChild<QLabel*>("backupProgressArchiveSizeLabel"))
    l->setText("<b>" + GetFormattedSize(m_estimatedSize) + "</b>");
}

void CBackupWizardBase::StartProgressMovie(bool run) {
  if (CWizardPage* p = GetPageById(kProgressPage)) {
    if (m_movie)
      ::ShowMovie(p, m_movie, "WorkingAnimation", run);
    else if (auto* l = p->findChild<QLabel*>("WorkingAnimation"))
      l->setVisible(run);
  }
}

void CBackupWizardBase::OnApplyComplete(unsigned long result) {
  for (const char* name : {"MinimizeToTray", "ShutdownOnCompleteCheckBox"})
    if (auto* w = findChild<QWidget*>(QString::fromLatin1(name))) w->setEnabled(false);
  StartProgressMovie(false);
  auto* list = findChild<QListWidget*>("OperationList");
  if (result != 0) {
    if (auto* stop = findChild<QPushButton*>("backupProgressCancel")) stop->setEnabled(false);
    if (list) list->setCurrentItem(new QListWidgetItem(QIcon(Picture("error_small")), GetFormattedMsg(result), list));
  } else if (list) {
    list->setCurrentItem(new QListWidgetItem(QIcon(Picture("info_small")), tr("The backup is complete."), list));
  }
  CRestoreWizardBase::OnApplyComplete(result);
}

void CBackupWizardBase::ShutdownOnCompleteCheckBox_toggled(bool on) {
  if (on)
    AddProductFlags(kFlagPowerOff);
  else
    RemoveProductFlags(kFlagPowerOff);
}
