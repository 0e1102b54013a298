#pragma once
// The progress bridge: engine work on any thread posts its progress and its
// questions here, and they are handled on the GUI thread, where the progress
// dialog and the prompts live. Every poster that waits gets its own
// completion, so it is released by its own event with its own answer. A
// poster on the GUI thread runs a local event loop while it waits; a worker
// blocks. Nothing here creates a widget off the GUI thread.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <mutex>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/support/CommandArgs.h"

class QDialog;

// The bridge's own events.
inline constexpr int kCloseProgressDialogEvent = 2280;
inline constexpr int kSendNotificationEvent = 2281;
// The progress events of the engine side.
inline constexpr int kPercentEvent = 1514;
inline constexpr int kClusterMapEvent = 1515;
inline constexpr int kLogLineEvent = 1516;
inline constexpr int kStatisticsEvent = 1517;
inline constexpr int kOperationsBeginEvent = 1518;
inline constexpr int kOperationsEndEvent = 1519;
inline constexpr int kStepEvent = 1520;
inline constexpr int kCancelFunctionEvent = 1521;
inline constexpr int kConfirmCancelEvent = 1522;

// Dialog flags: bit 0 shows the progress dialog on 1518; the rest the dialog
// reads.
inline constexpr unsigned kDlgShowOnBegin = 0x1;
inline constexpr unsigned kDlgMinimizeToTray = 0x2;
inline constexpr unsigned kDlgCloseOnlyWhenAsked = 0x4;
inline constexpr unsigned kDlgHideTrayControl = 0x8;

// The client settings a wizard hands over: {24, mode, dialog flags, parent
// widget, owner-disable switch, owner window}. Widgets are named by the
// handles of ProgressClientWidgetHandle, since the record's words are 32-bit.
#pragma pack(push, 1)
struct ProgressClientInfo {
  std::uint32_t size;
  std::int32_t clientMode;
  std::uint32_t dialogFlags;
  std::uint32_t parentWidget;
  std::int32_t ownerDisable;
  std::uint32_t ownerWindow;
};
#pragma pack(pop)
static_assert(sizeof(ProgressClientInfo) == 24);
static_assert(offsetof(ProgressClientInfo, parentWidget) == 12);

// A handle for a widget in the client record (0 for none); stale handles
// name no widget.
HOLVANE_API std::uint32_t ProgressClientWidgetHandle(QWidget* widget);
HOLVANE_API QWidget* ProgressClientWidget(std::uint32_t handle);

// What a question answers when nobody could ask the user: the refusal of
// that question ("cancel", "abort"), never a consent.
HOLVANE_API int RefusalAnswer(unsigned code);

// Builds the progress dialog of a 1518 event (the progress dialog's own
// file gives it); the bridge runs and destroys it.
HOLVANE_API QDialog* MakeProgressDialog(class CProgressImpl* bridge, QWidget* parent, const QString& formFile,
                                        const QString& animation, const CQRVEvent* begin, unsigned flags);

using QuestionPrompt = int (*)(QWidget* parent, unsigned code, void* data, const QString& text, IQuestion* question);

class HOLVANE_API CProgressImpl : public QObject {
  Q_OBJECT
 public:
  // The library's one bridge, on the GUI thread.
  static CProgressImpl* Instance();

  CProgressImpl();
  ~CProgressImpl() override;

  // Asks on the GUI thread; answers on the calling thread only when that is
  // the GUI thread, the client runs its own loop (mode 2) and force is off.
  int Ask(unsigned code, void* data, const char16_t* text, bool force, IQuestion* question);
  // Posts the event (the bridge takes it); unless noWait, waits for its own
  // answer. wake is kept for callers and has nothing left to wake.
  int PostEvent(CQRVEvent* event, bool wake, bool noWait);
  // The answer of a waiting poster's event; ignored for one that does not
  // wait and for a second answer.
  void SetAnswer(CQRVEvent* event, int answer);
  // The library stops: the dialog ends, events not yet delivered are
  // dropped, and their posters get their questions' refusals.
  void Stop();

  void SetClientInfo(const ProgressClientInfo& info);
  ProgressClientInfo GetClientInfo() const;
  QDialog* CurrentDialog() const;
  // The prompt that answers questions (RunQuestionPrompt unless replaced).
  void SetQuestionPrompt(QuestionPrompt prompt);
  // A bound on every wait of a poster, -1 for none; a wait that runs out
  // answers the question's refusal.
  void SetWaitTimeout(int milliseconds);
  void SetAnimationName(const QString& name);

 signals:
  // Emitted on the GUI thread; the event is valid only during the emission.
  void EventNotification(QEvent* lpEvent);

 protected:
  void customEvent(QEvent* event) override;

 private:
  void RunProgressDialog(CQRVEvent* event);
  int AnswerQuestion(CQRVEvent* event);
  QWidget* PromptParent() const;

  mutable std::mutex m_lock;
  // Held while an event is queued and taken again when it is delivered, so
  // what the poster wrote into it is seen by the GUI thread.
  std::mutex m_postLock;
  QDialog* m_dialog = nullptr;
  QString m_formFile;
  QString m_animation;
  QPointer<QWidget> m_parent;
  QPointer<QWidget> m_owner;
  int m_clientMode = 0;
  int m_ownerDisable = 1;
  unsigned m_dialogFlags = kDlgShowOnBegin;
  ProgressClientInfo m_info{24, 0, kDlgShowOnBegin, 0, 1, 0};
  ProgressClientInfo m_saved{24, 0, kDlgShowOnBegin, 0, 1, 0};
  bool m_hasSaved = false;
  QuestionPrompt m_prompt = nullptr;
  int m_waitTimeout = -1;

  friend struct ClientInfoStore;
};

struct ClientInfoStore {
  static void Store(CProgressImpl* bridge);
  static void Restore(CProgressImpl* bridge);
};

extern "C" {
// The engine's question entry for the wizard libraries.
HOLVANE_API int DefCriticalEventHandler(int code, void* data, const char16_t* text, int force, IQuestion* question);
HOLVANE_API int SetProgressClientInfo(const ProgressClientInfo* info);
HOLVANE_API int StoreProgressClientInfo();
HOLVANE_API void RestoreProgressClientInfo();
}
