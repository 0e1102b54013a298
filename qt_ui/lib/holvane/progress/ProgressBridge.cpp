// The progress bridge: posts from any thread, handling on the GUI thread.
#include "qt_ui/lib/holvane/progress/ProgressBridge.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QHash>
#include <QThread>
#include <QTimer>
#include <memory>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/progress/Prompts.h"

namespace {

struct WidgetHandles {
  std::mutex lock;
  QHash<std::uint32_t, QPointer<QWidget>> widgets;
  std::uint32_t next = 1;
};
WidgetHandles& Handles() {
  static WidgetHandles h;
  return h;
}

std::shared_ptr<CEventCompletion> CompletionOf(QEvent* event) {
  auto* qrv = dynamic_cast<CQRVEvent*>(event);
  return qrv ? qrv->completion : nullptr;
}

void Release(QEvent* event, int answer = 0) {
  if (auto c = CompletionOf(event)) c->Complete(answer);
}

}  // namespace

std::uint32_t ProgressClientWidgetHandle(QWidget* widget) {
  if (!widget) return 0;
  WidgetHandles& h = Handles();
  std::lock_guard<std::mutex> guard(h.lock);
  for (auto it = h.widgets.cbegin(); it != h.widgets.cend(); ++it)
    if (it.value() == widget) return it.key();
  // Handles are never reused, so a stale one names nothing.
  const std::uint32_t handle = h.next++;
  h.widgets.insert(handle, widget);
  return handle;
}

QWidget* ProgressClientWidget(std::uint32_t handle) {
  if (!handle) return nullptr;
  WidgetHandles& h = Handles();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.widgets.value(handle);
}

int RefusalAnswer(unsigned code) {
  switch (code) {
    case 259:  // 0 would ignore an archive integrity error
    case 271:  // 0 would restart the computer
      return 2;
    case 269:  // 0 would mean "select a file"
      return -1;
    default:
      return 0;
  }
}

CProgressImpl* CProgressImpl::Instance() {
  // Process-wide and never deleted: posters on other threads may still hold
  // it while the program ends.
  static CProgressImpl* bridge = [] {
    auto* b = new CProgressImpl;
    if (QCoreApplication* app = QCoreApplication::instance(); app && b->thread() != app->thread())
      b->moveToThread(app->thread());
    return b;
  }();
  return bridge;
}

CProgressImpl::CProgressImpl() : m_prompt(&RunQuestionPrompt) {}

CProgressImpl::~CProgressImpl() {
  if (QCoreApplication::instance()) QCoreApplication::removePostedEvents(this);
}

int CProgressImpl::Ask(unsigned code, void* data, const char16_t* text, bool force, IQuestion* question) {
  const QString questionText = text ? QString::fromUtf16(text) : QString();
  const bool onGuiThread = QThread::currentThread() == thread();
  bool marshal = true;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    marshal = force || m_clientMode != 2 || !onGuiThread;
  }
  if (!marshal) {
    QuestionPrompt prompt;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      prompt = m_prompt;
    }
    return prompt(PromptParent(), code, data, questionText, question);
  }
  auto* event = new CQRVEvent(static_cast<int>(code), data, question);
  // The text travels with its own question, never through shared state.
  event->comment = questionText;
  return PostEvent(event, true, false);
}

int CProgressImpl::PostEvent(CQRVEvent* event, bool, bool noWait) {
  if (!event) return 0;
  event->noWait = noWait;
  event->posterWaits = !noWait;
  std::shared_ptr<CEventCompletion> completion;
  if (!noWait) {
    completion = std::make_shared<CEventCompletion>();
    if (event->type() == static_cast<QEvent::Type>(kQuestionEvent))
      completion->SetUnansweredValue(RefusalAnswer(static_cast<unsigned>(event->code)));
    event->completion = completion;
  }
  const int timeout = [this] {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waitTimeout;
  }();
  if (!QCoreApplication::instance()) {
    delete event;
    return completion ? completion->Answer() : 0;
  }
  {
    std::lock_guard<std::mutex> guard(m_postLock);
    QCoreApplication::postEvent(this, event);
  }
  if (!completion) return 0;
  if (QThread::currentThread() == thread()) {
    // A poster on the GUI thread keeps the GUI alive until its own event
    // has been handled.
    QEventLoop loop;
    completion->SetOnComplete([&loop] { QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection); });
    if (timeout >= 0) QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    if (!completion->IsDone()) loop.exec();
    completion->SetOnComplete(nullptr);
    if (!completion->IsDone()) completion->Complete(completion->UnansweredValue());
    return completion->Answer();
  }
  if (!completion->Wait(timeout)) completion->Complete(completion->UnansweredValue());
  return completion->Answer();
}

void CProgressImpl::SetAnswer(CQRVEvent* event, int answer) {
  if (!event || event->noWait) return;
  if (event->completion) event->completion->Complete(answer);
}

void CProgressImpl::Stop() {
  QDialog* dialog = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    dialog = m_dialog;
  }
  if (dialog && QThread::currentThread() == thread()) dialog->done(0);
  // Deleting an undelivered event completes its poster with the refusal.
  if (QCoreApplication::instance()) QCoreApplication::removePostedEvents(this);
}

void CProgressImpl::SetClientInfo(const ProgressClientInfo& info) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_info = info;
  m_clientMode = info.clientMode;
  m_dialogFlags = info.dialogFlags;
  m_parent = ProgressClientWidget(info.parentWidget);
  m_ownerDisable = info.ownerDisable;
  m_owner = ProgressClientWidget(info.ownerWindow);
}

ProgressClientInfo CProgressImpl::GetClientInfo() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_info;
}

QDialog* CProgressImpl::CurrentDialog() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_dialog;
}

void CProgressImpl::SetQuestionPrompt(QuestionPrompt prompt) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_prompt = prompt ? prompt : &RunQuestionPrompt;
}

void CProgressImpl::SetWaitTimeout(int milliseconds) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_waitTimeout = milliseconds;
}

void CProgressImpl::SetAnimationName(const QString& name) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_animation = name;
}

QWidget* CProgressImpl::PromptParent() const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_dialog) return m_dialog;
  return m_parent.data();
}

int CProgressImpl::AnswerQuestion(CQRVEvent* event) {
  QPointer<QWidget> owner;
  bool disable = false;
  QuestionPrompt prompt;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    owner = m_owner;
    disable = m_ownerDisable == 1;
    prompt = m_prompt;
  }
  // The owner is disabled here, on its own thread, and only when it was
  // enabled, so nested questions leave it as they found it.
  const bool disabled = disable && owner && owner->isEnabled();
  if (disabled) owner->setEnabled(false);
  const int answer = prompt(PromptParent(), static_cast<unsigned>(event->code), event->data, event->comment,
                            event->question);
  if (disabled && owner) owner->setEnabled(true);
  return answer;
}

void CProgressImpl::customEvent(QEvent* event) {
  { std::lock_guard<std::mutex> guard(m_postLock); }
  const int type = static_cast<int>(event->type());
  switch (type) {
    case kCloseProgressDialogEvent: {
      // Finished at once, whatever the close-on-finish setting says.
      if (QDialog* dialog = CurrentDialog()) dialog->accept();
      Release(event);
      return;
    }
    case kSendNotificationEvent:
      SendEmailNotification(0);
      Release(event);
      return;
    case kQuestionEvent: {
      auto* qrv = dynamic_cast<CQRVEvent*>(event);
      if (!qrv) return;
      SetAnswer(qrv, AnswerQuestion(qrv));
      return;
    }
    default:
      break;
  }
  emit EventNotification(event);
  unsigned flags;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    flags = m_dialogFlags;
  }
  auto* qrv = dynamic_cast<CQRVEvent*>(event);
  if (type == kOperationsBeginEvent && (flags & kDlgShowOnBegin) && qrv) {
    RunProgressDialog(qrv);
    return;
  }
  // A handler (the cancel confirmation) may have answered already.
  Release(event);
}

void CProgressImpl::RunProgressDialog(CQRVEvent* event) {
  unsigned flags;
  QString form, animation;
  QWidget* parent;
  bool foreground;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_formFile.isEmpty()) m_formFile = QStringLiteral("progressdlgform.ui");
    form = m_formFile;
    animation = m_animation;
    flags = m_dialogFlags;
    parent = m_parent.data();
    foreground = m_clientMode != 2;
  }
  if (IsWindowsPE()) flags |= kDlgHideTrayControl;
  std::unique_ptr<QDialog> dialog(MakeProgressDialog(this, parent, form, animation, event, flags));
  if (!dialog) {
    Release(event);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_dialog = dialog.get();
  }
  // The poster of 1518 goes on while the dialog runs.
  Release(event);
  if (foreground) dialog->activateWindow();
  dialog->exec();
  std::lock_guard<std::mutex> guard(m_lock);
  m_dialog = nullptr;
}

int DefCriticalEventHandler(int code, void* data, const char16_t* text, int force, IQuestion* question) {
  // Without the library nobody can be asked: the question is refused, as
  // 0 would mean consent for some codes.
  if (!QCoreApplication::instance() || !HolvaneIsInitialized()) return RefusalAnswer(static_cast<unsigned>(code));
  return CProgressImpl::Instance()->Ask(static_cast<unsigned>(code), data, text, (force & 0xFF) != 0, question);
}

int SetProgressClientInfo(const ProgressClientInfo* info) {
  if (!info || info->size != sizeof(ProgressClientInfo)) return static_cast<int>(holvaneerr::kInvalidStructSize);
  CProgressImpl::Instance()->SetClientInfo(*info);
  return 0;
}

void ClientInfoStore::Store(CProgressImpl* bridge) {
  const ProgressClientInfo current = bridge->GetClientInfo();
  std::lock_guard<std::mutex> guard(bridge->m_lock);
  bridge->m_saved = current;
  bridge->m_hasSaved = true;
}

void ClientInfoStore::Restore(CProgressImpl* bridge) {
  ProgressClientInfo saved;
  {
    std::lock_guard<std::mutex> guard(bridge->m_lock);
    if (!bridge->m_hasSaved) return;
    saved = bridge->m_saved;
    bridge->m_hasSaved = false;
  }
  bridge->SetClientInfo(saved);
}

int StoreProgressClientInfo() {
  ClientInfoStore::Store(CProgressImpl::Instance());
  return 0;
}

void RestoreProgressClientInfo() { ClientInfoStore::Restore(CProgressImpl::Instance()); }
