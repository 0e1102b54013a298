#pragma once
// The dialog every wizard derives from: the frame bound to the repository
// and its engine manager. It opens the manager when it starts, turns the
// repository's events into progress, texts, questions and completion
// handling, counts the engine steps the wizard opened and closes them as
// its flags say, handles restart, power-off and failures after an apply,
// and offers the wizards form, scheduler and confirmation pages and the
// hand-off of a task to the scheduler.
#include <QPointer>
#include <QVariant>

#include "qt_ui/lib/wizardlib/Wizard97.h"
#include "qt_ui/outside/mvc/MvcRepository.h"

class CCommandComplete;
class CMVCRepository;
class CPropertyBag;
class CQRVEvent;
class CWizardModelCore;
namespace scheduler {
class widget_trigger;
}

namespace wizflags {
inline constexpr unsigned kFixedSize = 0x1, kDialogUnits = 0x2, kSizeGiven = 0x10, kCloseStepsOnReject = 0x20,
                          kCloseStepsOnAccept = 0x40, kCloseStepsAlways = 0x80;
}

class CUDRItem;

class CQRVWizard : public CWizard97 {
  Q_OBJECT
 public:
  CQRVWizard(QWidget* parent, CWizardModelCore* model, int width, int height, unsigned flags);
  ~CQRVWizard() override;

  // Called by the model: marks the wizard started and runs Init.
  std::uint32_t Start();
  // The repository's previous handler back, the engine manager unloaded.
  void LeaveRepository();

  // The result code: the result field when accepted, 0x2000001 when rejected.
  int exec() override;
  void SetFlags(unsigned bits) { m_flags |= bits; }
  void ClearFlags(unsigned bits) { m_flags &= ~bits; }
  unsigned Flags() const { return m_flags; }
  unsigned OpenSteps() const { return m_openSteps; }
  unsigned Result() const { return m_result; }
  void SetResult(unsigned result) { m_result = result; }
  void SwitchCancelToClose();
  void* GetCurrentStep() const;
  CMVCRepository* Repository() const { return m_repository.data(); }
  CPropertyBag* Settings() const { return m_settings; }
  QVariant RootId() const { return m_rootId; }
  QVariant ContextObjectId() const { return m_contextObject; }
  CWizardModelCore* Model() const { return m_model; }
  bool SchedulerMode() const { return m_schedulerMode; }
  scheduler::widget_trigger* TriggerWidget() const { return m_trigger; }
  // Executes command 261 once per open step while the manager is loaded.
  void CloseOpenSteps();

  // ---- services for the wizards' pages ----
  CInteriorPage* AddFormPage(int pageId, const QString& title, const QString& subtitle, const QString& form);
  // The page that holds the desktop library's embedded progress widget,
  // named as the wizard's own progress form calls it; false leaves the
  // page in the list without content.
  bool AddProgressPage(int pageId, const QString& title, const QString& subtitle, const QString& form,
                       const QString& widgetName);
  bool AddSchedulerPage(int pageId, const QString& title, const QString& subtitle, const QString& form,
                        const QString& triggerText);
  void ResetConfirmation(int newPageId, int confirmationPageId, const char* buttonGroup);
  bool IsSchedulerAvailable(QString* reason);
  virtual std::uint32_t ShowSchedulerUnavailable();
  std::uint32_t ScheduleTask(scheduler::widget_trigger* trigger, const QString& first, const QString& second,
                             const QString& third, bool closeStep);
  virtual bool IsMountSupported(const QVariant& id);

  // ---- disk maps filled from the repository tree ----
  virtual std::uint32_t FillDiskMap(const QVariant& start, const QString& container, const QVariant& callerValue,
                                    const QList<QVariant>* select, bool childrenOnly);
  // parent and out hold the map item (a QObject*) that stands above the object.
  virtual std::uint32_t AddDiskMapItem(const QVariant& id, const QVariant& callerValue, const QVariant& parent,
                                       QVariant* out);
  virtual bool CanAddDiskMapItem(const QVariant& id, unsigned type, const QVariant& callerValue);
  virtual std::uint32_t SetDiskMapItemProperties(class CUDRItem* item, const QVariant& id, const QVariant& callerValue,
                                                 unsigned type);
  virtual void SelectDiskMapItems(class CUDRContainer* container, const QList<QVariant>& ids, unsigned flags,
                                  const QVariant& callerValue);
  // Every size shown is a sector count times this.
  unsigned SectorSize() const { return m_sectorSize; }

 public slots:
  virtual void OnBeforePageChanged(int oldId, int newId, bool& allow) = 0;
  virtual void OnAfterPageChanged(int newId, int oldId) = 0;
  virtual void ConfirmationButtonGroup_clicked(int id);
  void OnNextPage() override;
  virtual void OnRequestDefContextHelp(QString& text);
  virtual void ShutdownCheckBox_toggled(bool on);
  virtual void OnMsgBoxFootNotesLink(const QString& link);
  void OnNotesLinkClicked() override;
  // The disk map's request for an item's properties: a popup of them; the
  // second for the objects as they were before the current step.
  virtual void OnRequestProperties(CUDRItem* item);
  virtual void OnRequestPropertiesStepBefore(CUDRItem* item);

 signals:
  void ObjectStateChanged(const QVariant& id, quint32 ulStateHintMask);
  void ObjectChanged(const QVariant& id, quint32 ulChangeHintMask);

 public:
  void accept() override;
  void reject() override;

 protected:
  void customEvent(QEvent* event) override;

  virtual void OnRepositoryEvent(CMVCEvent* event);
  virtual void OnProgress(unsigned command, int flag, int percent) {}
  virtual void OnOperationText(unsigned command, const QString& text) {}
  virtual void OnCommentText(unsigned command, const QString& text) {}
  virtual void OnProgressTimes(unsigned command, const void* times) {}
  virtual void OnCommandComplete(CCommandComplete* event);
  virtual int OnCriticalEvent(unsigned command, int question, int additional);
  virtual void OnOperationFailed() { SwitchCancelToClose(); }
  virtual bool IsSilentError(unsigned long code);
  virtual std::uint32_t Init();
  virtual void OnManagerOpened(unsigned long result);
  virtual void OnApplyComplete(unsigned long result);
  virtual bool HasOperationLog() { return true; }
  virtual unsigned GetOpenManagerOptions() { return 0; }
  virtual QString GetLoadingText() = 0;
  virtual bool CreatePages() = 0;
  virtual bool CompletionCancelEnabled() { return false; }
  virtual bool CompletionBackEnabled() { return false; }
  virtual void OnNoSuitableObjects() {}
  virtual void ShowCannotContinue(const QString& message, bool explainDisks, const QString& explanation,
                                  const QString& heading, const QString& linkText);

 private:
  void RestartHandling(unsigned long result);
  unsigned m_result = 0;
  unsigned m_flags;
  unsigned m_sectorSize = 512;
  unsigned m_openSteps = 0;
  bool m_hasOperationLog = false;
  bool m_hostRepository = false;
  QVariant m_rootId;
  QVariant m_contextObject;
  QPointer<CMVCRepository> m_repository;
  CPropertyBag* m_settings = nullptr;
  scheduler::widget_trigger* m_trigger = nullptr;
  bool m_schedulerMode = false;
  bool m_started = false;
  CWizardModelCore* m_model;
  bool m_shutdownWhenDone = false;
};
