// The services the wizard base offers its wizards' pages.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFile>
#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/progress/ProgressDialog.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/BackupWizardShared.h"
#include "qt_ui/lib/wizardlib/QRVWizard.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/outside/davire/Davire.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/outside/mvc/OutsideServices.h"

namespace {
constexpr unsigned kScriptOptions = 142, kScriptShutdown = 64;
constexpr unsigned kButtonClose = 12;
using backupwiz::kDefaultButton, backupwiz::kEscapeButton;
}  // namespace

CInteriorPage* CQRVWizard::AddFormPage(int pageId, const QString& title, const QString& subtitle,
                                       const QString& form) {
  CInteriorPage* page = AddInteriorPage(pageId, title, subtitle, QString(), nullptr);
  page->SetNextEnabled(false);
  return page->LoadPageForm(form, this) ? page : nullptr;
}

bool CQRVWizard::AddProgressPage(int pageId, const QString& title, const QString& subtitle, const QString& form,
                                 const QString& widgetName) {
  CInteriorPage* page = AddInteriorPage(pageId, title, subtitle, QString(), nullptr);
  // The library's widget brings its own progress form; the wizard's form
  // name only tells which page asked for it.
  (void)form;
  QWidget* widget = nullptr;
  if (GetEmbeddedProgressWidget(page, 0, 0, &widget) != 0 || !widget) return false;
  if (!widgetName.isEmpty()) widget->setObjectName(widgetName);
  // The library's form is made for a dialog of its own and is taller than
  // a wizard page: it scrolls in the page the wizard's size gives, rather
  // than stretching every page.
  auto* scroll = new QScrollArea;
  scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(widget);
  page->AddPageWidget(scroll);
  page->SetNextEnabled(false);
  page->SetBackEnabled(false);
  page->SetCancelEnabled(false);
  return true;
}

bool CQRVWizard::AddSchedulerPage(int pageId, const QString& title, const QString& subtitle, const QString& form,
                                  const QString& triggerText) {
  CInteriorPage* page = AddFormPage(pageId, title, subtitle, form);
  if (!page) return false;
  auto* holder = SafeCast<QFrame>(page->findChild<QObject*>("SchedulerHolder"));
  if (!holder) return false;
  m_trigger = new scheduler::widget_trigger(holder, nullptr, triggerText);
  if (!holder->layout()) new QVBoxLayout(holder);
  holder->layout()->addWidget(m_trigger);
  if (auto* box = page->findChild<QCheckBox*>("ShutdownCheckBox"))
    connect(box, &QCheckBox::toggled, this, &CQRVWizard::ShutdownCheckBox_toggled);
  if (auto* tip = page->findChild<CStaticTip*>("ScheduleWarning_Tip")) tip->SetPixmapByName("info_large.png");
  page->SetNextEnabled(true);
  return true;
}

void CQRVWizard::ResetConfirmation(int newPageId, int confirmationPageId, const char* buttonGroup) {
  if (newPageId != confirmationPageId) return;
  CWizardPage* page = GetPageById(confirmationPageId);
  if (!page) return;
  page->SetNextEnabled(false);
  auto* group = page->findChild<QButtonGroup*>(QString::fromLatin1(buttonGroup));
  if (!group) return;
  if (QAbstractButton* b = group->button(1)) {
    b->setChecked(true);
    b->setFocus();
  }
}

void CQRVWizard::ConfirmationButtonGroup_clicked(int id) {
  if (CWizardPage* page = GetCurrentPage()) page->SetNextEnabled(id == 0);
}

bool CQRVWizard::IsSchedulerAvailable(QString* reason) {
  m_schedulerMode = m_settings && m_settings->ReadBool("UseSchedulerMode", false);
  if (!m_schedulerMode) return true;
  std::wstring why;
  m_schedulerMode = scheduler::is_scheduler_available(&why);
  if (reason) *reason = QString::fromStdWString(why);
  return m_schedulerMode;
}

std::uint32_t CQRVWizard::ShowSchedulerUnavailable() {
  QString reason;
  if (IsSchedulerAvailable(&reason) || reason.isEmpty()) return 0;
  VandrelMsgBox(this, tr("Scheduler will not be available"), reason, QString(), QString(), kIconWarning,
                kButtonClose | kDefaultButton | kEscapeButton, 0, 0, QString(), nullptr);
  return wizres::kClosed;
}

std::uint32_t CQRVWizard::ScheduleTask(scheduler::widget_trigger* trigger, const QString& first,
                                       const QString& second, const QString& third, bool closeStep) {
  if (!m_repository || !trigger) return wizres::kBadArgument;
  CGenerateScriptArgs args(m_repository.data());
  args.GenerateScriptFileName();
  auto* shutdown = findChild<QCheckBox*>("ShutdownCheckBox");
  args.SetOptions(shutdown && shutdown->isChecked() ? kScriptOptions + kScriptShutdown : kScriptOptions);
  if (const unsigned long e = m_repository->ExecuteCommand(mvc::kGenerateScript, m_rootId, &args, mvc::kSynchronous))
    return static_cast<std::uint32_t>(e);
  try {
    scheduler::task* task = scheduler::add_task(second.toStdWString(), first.toStdWString(),
                                                GetScriptHostFilePath().toStdWString(), args.GetPath().toStdWString(),
                                                third.toStdWString(), trigger->trigger(), trigger->user(),
                                                trigger->pswd());
    if (task) task->release();
  } catch (const std::exception&) {
    // No script is left behind for a task that does not exist.
    QFile::remove(args.GetPath());
    return wizres::kScheduleFailed;
  }
  if (closeStep)
    return static_cast<std::uint32_t>(m_repository->ExecuteCommand(mvc::kCloseStep, m_rootId, nullptr, mvc::kSynchronous));
  return 0;
}

bool CQRVWizard::IsMountSupported(const QVariant& id) { return ::IsMountSupported(m_repository.data(), id); }
