// The engine-bound wizard base.
#include "qt_ui/lib/wizardlib/QRVWizard.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/outside/mvc/OutsideServices.h"

namespace {
constexpr unsigned long kRestartCode = 73753;
constexpr quint64 kProductRestartRecommended = 1, kProductPowerOff = 4;
}  // namespace

CQRVWizard::CQRVWizard(QWidget* parent, CWizardModelCore* model, int width, int height, unsigned flags)
    : CWizard97(parent, nullptr, 1, true), m_flags(flags), m_model(model) {
  WIZARD_CONTEXT* context = nullptr;
  if (model && model->GetContext(&context)) {
    m_repository = context->Repository;
    m_rootId = context->RootId;
    m_hostRepository = !context->OwnRepository;
    m_settings = context->Settings;
    context->Release();
  }
  SetPictureNames(wizardlib::PictureName("_wmrk"), wizardlib::PictureName("_logo"));
  setWindowIcon(QIcon(QPixmap::fromImage(LoadResourceImage(wizardlib::PictureName("_large")))));
  if (const WizardLibDescriptor* d = wizardlib::Library()) setWindowTitle(d->title());
  connect(this, &CWizard97::BeforePageChanged, this, &CQRVWizard::OnBeforePageChanged);
  connect(this, &CWizard97::AfterPageChanged, this, &CQRVWizard::OnAfterPageChanged);
  if (flags & wizflags::kSizeGiven) {
    QSize size(width, height);
    if (flags & wizflags::kDialogUnits) size = QSize(DluX(width), DluY(height));
    if (flags & wizflags::kFixedSize)
      setFixedSize(size);
    else
      resize(size);
  }
}

CQRVWizard::~CQRVWizard() = default;

std::uint32_t CQRVWizard::Start() {
  m_started = true;
  return Init();
}

std::uint32_t CQRVWizard::Init() {
  if (!m_repository) return wizres::kNoContext;
  m_repository->SetEventHandler(this);
  if (!CreatePages()) return wizres::kMissingWidget;
  SetWhatsThisStandardText(this, this);
  ComputeTallestPage();
  if (CWizardPage* first = PageAt(0)) {
    first->NextEnabled = false;
    first->CancelEnabled = false;
    UpdateButtons();
  }
  m_hasOperationLog = HasOperationLog();
  const std::uint32_t progress[6] = {24, 2, 12, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this)), 2, 0};
  (void)outside::SetProgressClientInfo(progress);
  if (m_settings && m_settings->ReadBool("UseContextInfo", false)) m_settings->Read("WizardContextInfo", &m_contextObject);
  COpenManagerArg arg(GetCurrentStep(), GetLoadingText(), GetOpenManagerOptions(), m_hasOperationLog, m_hostRepository);
  arg.SetRepository(m_repository.data());
  (void)m_repository->ExecuteCommand(mvc::kOpenManager, m_rootId, &arg, 0);
  return 0;
}

void CQRVWizard::LeaveRepository() {
  if (!m_repository || !m_started) return;
  if (auto* manager = qobject_cast<CQRVManager*>(dynamic_cast<QObject*>(m_repository->GetObjectByID(m_rootId))))
    manager->Unload(m_hostRepository);
  m_repository->RestoreEventHandler();
}

void* CQRVWizard::GetCurrentStep() const {
  if (!m_repository) return nullptr;
  auto* manager = qobject_cast<CQRVManager*>(dynamic_cast<QObject*>(m_repository->GetObjectByID(m_rootId)));
  return manager ? manager->GetCurrentStep() : nullptr;
}

int CQRVWizard::exec() {
  auto* app = qobject_cast<CVandrelApp*>(qApp);
  const QString key = QString::fromLatin1(metaObject()->className());
  if (app) app->ReadWidgetSizePos(this, key, -1, -1);
  const int accepted = QDialog::exec();
  if (app) app->WriteWidgetSizePos(this, key);
  return accepted == QDialog::Accepted ? static_cast<int>(m_result) : static_cast<int>(wizres::kClosed);
}

void CQRVWizard::SwitchCancelToClose() {
  SetCancelAlwaysEnabled(true);
  button(3)->setText(tr("&Close"));
}

void CQRVWizard::customEvent(QEvent* event) {
  switch (static_cast<int>(event->type())) {
    case mvc::kEventComplete: {
      auto* e = static_cast<CCommandComplete*>(event);
      const unsigned long r = e->GetResult();
      switch (e->GetCommandID()) {
        case mvc::kOpenManager:
          if (r == 0 && e->GetSenderID() == m_rootId) ++m_openSteps;
          break;
        case mvc::kOpenStep:
          if (r == 0) ++m_openSteps;
          break;
        case mvc::kCloseStep:
          if (r == 0 && m_openSteps > 0) --m_openSteps;
          break;
        case mvc::kApply: m_openSteps = 0; break;
        default: break;
      }
      OnCommandComplete(e);
      return;
    }
    case mvc::kEventObjectChange: OnRepositoryEvent(static_cast<CMVCEvent*>(event)); return;
    case mvc::kEventQuestion: {
      auto* e = static_cast<CQRVEvent*>(event);
      // The repository names the command the question belongs to.
      const int answer = OnCriticalEvent(static_cast<unsigned>(e->step), e->code, e->value);
      if (m_repository) m_repository->SetEventResult(event, answer);
      return;
    }
    case mvc::kEventProgress: {
      auto* e = static_cast<CQRVEvent*>(event);
      OnProgress(static_cast<unsigned>(e->step), e->level, e->value);
      return;
    }
    case mvc::kEventComment: {
      auto* e = static_cast<CQRVEvent*>(event);
      OnCommentText(static_cast<unsigned>(e->step), e->GetCommentString());
      return;
    }
    case mvc::kEventOperationText: {
      auto* e = static_cast<CQRVEvent*>(event);
      OnOperationText(static_cast<unsigned>(e->step), e->GetCommentString());
      return;
    }
    case mvc::kEventProgressTimes: {
      auto* e = static_cast<CQRVEvent*>(event);
      OnProgressTimes(static_cast<unsigned>(e->step), e->statistics);
      return;
    }
    default: CWizard97::customEvent(event);
  }
}

void CQRVWizard::OnRepositoryEvent(CMVCEvent* event) {
  emit ObjectChanged(event->GetSenderID(), static_cast<quint32>(event->reservedInt));
}

void CQRVWizard::OnCommandComplete(CCommandComplete* event) {
  const unsigned long result = event->GetResult();
  if (event->GetCommandID() == mvc::kOpenManager && event->GetSenderID() == m_rootId) {
    QString reason;
    if (!IsSchedulerAvailable(&reason)) {
      ShowCannotContinue(tr("Task Sheduler is not available.<br>") + reason, false, QString(), QString(), QString());
      SwitchCancelToClose();
      reject();
      return;
    }
    if (!m_model || !m_model->HasSuitableObjects()) {
      OnNoSuitableObjects();
      SwitchCancelToClose();
      reject();
      return;
    }
    QSharedPointer<UnusableObjects> unusable;
    m_model->GetUnusableObjects(&unusable);
    if (unusable && !unusable->isEmpty()) {
      SetDecorativeNotes(unusable->size() == 1
                             ? tr("The wizard has found a hard disk it cannot work with. Please note that this disk "
                                  "will not be available in the wizard.")
                             : tr("The wizard has found hard disks it cannot work with. Please note that these disks "
                                  "will not be available in the wizard."),
                         tr("Why the wizard cannot work with my disks?"), GetIconName(0x10001, nullptr));
    }
    OnManagerOpened(result);
  } else if (event->GetCommandID() == mvc::kApply) {
    OnApplyComplete(result);
  }
  if (result != 0 && !IsSilentError(result)) IssueError(this, static_cast<unsigned>(result), nullptr, nullptr);
}

bool CQRVWizard::IsSilentError(unsigned long code) { return ::IsSilentError(code); }

void CQRVWizard::OnManagerOpened(unsigned long result) {
  if (result != 0) {
    SwitchCancelToClose();
    return;
  }
  if (CWizardPage* p = GetCurrentPage()) p->SetCancelEnabled(true);
  if (m_settings && m_settings->ReadBool("JumpFromWelcomePage", false)) OnNextPage();
}

void CQRVWizard::OnNextPage() {
  CWizard97::OnNextPage();
  auto* page = qobject_cast<CDecorativePage*>(GetCurrentPage());
  if (!page) return;
  page->SetCancelEnabled(CompletionCancelEnabled());
  page->SetBackEnabled(CompletionBackEnabled());
  QString picture;
  QStringList lines;
  const bool physical = m_settings && (m_settings->ReadBool("AllowPhysicalApply", false) ||
                                       m_settings->ReadBool("AllowPhysicalApplyAfter", false));
  if (!m_schedulerMode && m_openSteps > 0 && !physical &&
      !(m_flags & (wizflags::kCloseStepsOnAccept | wizflags::kCloseStepsAlways))) {
    picture = QStringLiteral("warning_large.png");
    lines << tr("<b>The wizard did not commit the changes.</b>")
          << tr("<ProductShortName> works in virtual mode now. To commit your changes use <b>Apply</b> command. You "
                "can also undo the changes or discard them.");
  }
  if (GetProductFlags() & kProductRestartRecommended) {
    picture = QStringLiteral("warning_large.png");
    lines << tr("<b>System restart is recommended.</b>")
          << tr("The changes you have committed will be effective only after system restart.");
  }
  if (!picture.isEmpty())
    if (auto* l = page->findChild<QLabel*>("FinalNotesPixmap")) l->setPixmap(QPixmap::fromImage(LoadResourceImage(picture)));
  if (!lines.isEmpty())
    if (auto* l = page->findChild<QLabel*>("FinalNotesText")) l->setText(lines.join("<br>"));
}

void CQRVWizard::OnApplyComplete(unsigned long result) {
  if (result == 0) {
    OnNextPage();
    if ((GetProductFlags() & kProductPowerOff) && m_settings && m_settings->ReadBool("AllowPhysicalApply", false)) {
      if (m_settings->ReadBool("AllowPowerOff", false)) {
        RemoveProductFlags(kProductPowerOff);
        if (!PowerOff(this, m_repository.data(), m_rootId)) return;
      }
      accept();
    }
    return;
  }
  OnOperationFailed();
  if (IsRestardRequired(result)) RestartHandling(result);
  if (m_hasOperationLog) {
    if (auto* log = findChild<QTreeWidget*>("TeletypeListCtrl")) {
      auto* item = new QTreeWidgetItem(log);
      item->setText(0, GetFormattedMsg(result));
      item->setIcon(0, QIcon(QPixmap::fromImage(LoadResourceImage("error_small"))));
      log->scrollToItem(item);
    }
    if (auto* b = findChild<QPushButton*>("ProgressCancelBtn")) b->setEnabled(false);
  }
}

void CQRVWizard::RestartHandling(unsigned long result) {
  if (m_settings && m_settings->ReadBool("AllowReboot", false)) {
    if (!RestartSystem(this, windowTitle(), m_repository.data(), m_rootId, QStringLiteral("QRVLauncher"),
                       QApplication::applicationFilePath(), result == kRestartCode, false)) {
      SwitchCancelToClose();
      return;
    }
  }
  m_result = static_cast<unsigned>(result);
  accept();
}

int CQRVWizard::OnCriticalEvent(unsigned, int question, int additional) {
  return DefCriticalEventHandler(question, additional, windowTitle(), nullptr, wizardlib::Context().ItemEnumerator);
}

void CQRVWizard::CloseOpenSteps() {
  if (!m_repository || m_openSteps == 0) return;
  QVariant loaded;
  if (m_repository->GetValue(mvc::kPropLoaded, m_rootId, &loaded) != 0 || !loaded.toBool()) return;
  const unsigned n = m_openSteps;
  for (unsigned i = 0; i < n; ++i) {
    CCloseStepArg arg;
    arg.SetRepository(m_repository.data());
    if (m_repository->ExecuteCommand(mvc::kCloseStep, m_rootId, &arg, mvc::kSynchronous) != 0) break;
  }
}

void CQRVWizard::accept() {
  if (m_flags & (wizflags::kCloseStepsOnAccept | wizflags::kCloseStepsAlways)) CloseOpenSteps();
  CWizard97::accept();
}

void CQRVWizard::reject() {
  CWizardPage* p = GetCurrentPage();
  const bool allowed = CancelAlwaysEnabled() || (p && (p->CancelEnabled || p->FinishEnabled));
  if (allowed && (m_flags & (wizflags::kCloseStepsOnReject | wizflags::kCloseStepsAlways))) CloseOpenSteps();
  CWizard97::reject();
}

void CQRVWizard::OnRequestDefContextHelp(QString& text) {
  text = tr("The Wizard walks you through the process. Fill in the requested information on each step and click on "
            "next to move on to the next step. At the end of the Wizard process click on <b>Finish</b>.<br><br>The "
            "Wizard operations will not actually occur until you select <b>Apply</b> on the main screen.<br><br>You "
            "can exit at any time by pressing <b>Cancel</b>.");
}

void CQRVWizard::ShutdownCheckBox_toggled(bool on) { m_shutdownWhenDone = on; }

void CQRVWizard::OnMsgBoxFootNotesLink(const QString&) { OnNotesLinkClicked(); }

void CQRVWizard::OnNotesLinkClicked() {
  if (!m_model || !m_repository) return;
  QSharedPointer<UnusableObjects> unusable;
  m_model->GetUnusableObjects(&unusable);
  QStringList parts;
  for (const auto& [id, reason] : *unusable) {
    QVariant name;
    if (m_repository->GetValue(mvc::kPropName, id, &name) != 0) continue;
    parts << QStringLiteral("<b><nobr>%1</nobr></b><br>%2").arg(name.toString(), reason);
  }
  auto* target = qobject_cast<QWidget*>(sender());
  ShowAssistantTextFor(target ? target : this, nullptr, QString(), parts.join("<br><br>"), QString(), 0, 0, 34);
}

void CQRVWizard::ShowCannotContinue(const QString& message, bool explainDisks, const QString& explanation,
                                    const QString& heading, const QString& linkText) {
  QString details;
  if (explainDisks) {
    details = explanation.isEmpty()
                  ? tr("Depending on your system configuration and hardware some disks can be unavalable for the program.")
                  : explanation;
    QSharedPointer<UnusableObjects> unusable;
    if (m_model) m_model->GetUnusableObjects(&unusable);
    if (unusable && !unusable->isEmpty())
      details += QStringLiteral("<br><a href=\"more_info\">%1</a>")
                     .arg(linkText.isEmpty() ? tr("Tell me, why the program cannot use my disks?") : linkText);
  }
  const QString title = heading.isEmpty() ? tr("Sorry, the wizard cannot continue.") : heading;
  // The box shows the heading, the message and the details as one text.
  ShowOperationFailedBox(this, QStringLiteral("<b>%1</b><br>%2").arg(title, message), details);
}
