/*
 * Splits the job between a model, which decides whether the wizard may start on the given disk,
 * and the wizard it creates, which carries the user's choices across the pages. The chosen task
 * settles which partition is the target, and the page controls then set its new size or the boot
 * options. Overridden planning hooks turn that state into moves, so the task and target must be
 * settled before a size is read or a plan committed.
 */
#pragma once
// The hidden backup partition wizard: creates the partition where none
// exists; otherwise enlarges, shrinks, deletes or cleans it up, or changes
// its boot-time recovery options. Every change is planned in a virtual step.
#include <QButtonGroup>

#include "qt_ui/lib/wizardlib/NewPartitionWizard.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"

namespace faxtor {
// The route depends on the mode: creating runs 0, 1, 2, 5, 9; the three size tasks run 0, 3, 4, 9;
// cleaning up goes from 3 straight to 9, having no size to choose; recovery options go 0, 3, 5.
inline constexpr int kPageWelcome = 0, kPageSelectDest = 1, kPageCreatePart = 2, kPageSelectTask = 3,
                     kPageResize = 4, kPageBootOptions = 5, kPageBeforeApply = 9, kPageProgress = 10,
                     kPageCompletion = 20;
// The values double as button ids in Tasks_BtnGroup, so renumbering them means renumbering the
// buttons too.
enum Task { kEnlarge = 0, kShrink = 1, kDelete = 2, kCleanUp = 3, kRecoveryOptions = 4 };
// Index of the key combo to its PC keyboard scan code: F1-F10, F11, F12.
std::uint16_t BootKeyScanCode(int index);
}  // namespace faxtor

class CManageVorlaneWizard : public CNewPartitionWizard {
  Q_OBJECT
 public:
  CManageVorlaneWizard(QWidget* parent, CWizardModelCore* model, bool);
  ~CManageVorlaneWizard() override;

  // The target is the partition whose size the plan sets, not always the hidden one. Enlarging
  // makes targetId equal vorlaneId; shrinking and deleting aim at the neighbour that takes the
  // space, so newSize goes up there while the hidden partition loses room.
  QVariant vorlaneId, targetId, vorlaneDiskId;
  bool exists = false;
  int task = faxtor::kEnlarge;
  // Both count 512-byte sectors: the 40 MiB floor is 81920.
  std::uint64_t vorlaneMinimum = 0, vorlaneSize = 0;
  QVariant neighbourAnswer;

  void SetTask(int task);
  QVariant FindVorlaneNeighbour(bool needSpace);
  QString GetBootMessage();
  void ShowMbrWarning(bool off);
  // Returns false while the boot start is off. With the second key chosen, F2, it gives key 60 and
  // a prompt naming F2.
  bool ReadBootOptions(std::uint16_t* timeout, std::uint16_t* key, QString* message);
  std::uint32_t PlanBootOptions(int page);
  std::uint32_t ApplyRecoveryOptions();
  std::uint32_t CleanUpVorlane();
  void SelectNeighbourNearMarker();

 public slots:
  void OnBeforePageChanged(int currentId, int newId, bool& allow) override;
  void OnAfterPageChanged(int newId, int previousId) override;
  void ResultDiskContainer_SelectionChanged(CUDRItem* item) override;
  void Tasks_BtnGroup_clicked(int id);
  // A value of 50 asks for half of the possible change; newSize follows only once the replan timer
  // has fired.
  void VorlaneSizeSlider_valueChanged(int value);
  void ResizeUDR_SelectionChanged(CUDRItem* item);
  void OnItemResized(CUDRItem* item, quint64 first, quint64 size) override;
  void BootManKeyCombo_activated(const QString&);
  void BootManDisableBtn_toggled(bool state);
  void TargetDiskContainer_SelectionChanged(CUDRItem* item) override;

 public:
  bool appropriate(int pageId) override;
  std::uint32_t Init() override;
  QString GetOperationName() override;
  bool IsPlanValid() override;
  std::uint32_t ResetPlan(int page, unsigned flags) override;
  std::uint32_t UpdatePlanPage(int page, unsigned flags) override;
  std::uint32_t OnBeforeMoves(unsigned flags, std::uint64_t delta, bool shrinking) override;
  bool EndsLeadingPass(const PlanEntry& e) override;
  bool EndsTrailingPass(const PlanEntry& e) override;
  // Sends one move carrying the final size, not the difference: 5000 to 3000 sends 3000. Equal
  // sizes send nothing.
  std::uint32_t CommitTarget(unsigned flags, std::uint64_t delta, bool shrinking) override;
  std::uint64_t ComputeDefaultSize() override;
  void SetItemConstraints(CUDRItem* item) override;
  void SetSliderPosition(QSlider* slider) override;
  void ShowVolumeInfo(QWidget* group, QWidget* minimumLabel, QWidget* maximumLabel) override;
  QString GetNoPositionMessage() override;
  bool FindFirstInsertion(CUDRItem*& parent, CUDRItem*& sibling) override;
  void UpdateMarkerState() override;
  QString GetSizeCaption() override;
  QString GetSizeSliderName() override;
  int PageIdForRole(int role) override;
  std::uint32_t SetDiskMapItemProperties(CUDRItem* item, const QVariant& id, const QVariant& callerValue,
                                         unsigned type) override;
  void SelectDiskMapItems(CUDRContainer* container, const QList<QVariant>& ids, unsigned flags,
                          const QVariant& callerValue) override;
  void UpdateVolumeInfo(int page) override;

 protected:
  void OnManagerOpened(unsigned long result) override;
  void OnCommandComplete(CCommandComplete* event) override;
  int OnCriticalEvent(unsigned command, int question, int additional) override;
  QString GetLoadingText() override;
  bool CreatePages() override;
  // Once changes have really been applied there is nothing left to cancel or step back to.
  bool CompletionCancelEnabled() override { return !PhysicalApply(); }
  bool CompletionBackEnabled() override { return !PhysicalApply(); }
  void OnNoSuitableObjects() override;

 private:
  bool PhysicalApply() const;
  void ConnectControls();
  std::uint64_t U64(unsigned property, const QVariant& id, std::uint32_t* error);
  QButtonGroup* m_tasks = nullptr;
  QButtonGroup* m_boot = nullptr;
  QButtonGroup* m_confirm = nullptr;
};

// The model's side: a hidden backup partition present, or "CreateMode".
class CManageVorlaneModel : public CWizardModelCore {
 public:
  // The caller runs Init before CreateWizard, and finishes with Done and then Release.
  static IWizardModel* Create();
  bool HasSuitableObjects() override;
  // A disk without the hidden partition is suitable only in create mode.
  bool IsObjectSuitable(const QVariant& id, unsigned type) override;
  bool CheckErroneousVolumes() override;
  bool exists = false;

 protected:
  CQRVWizard* NewWizard(QWidget* parent) override { return new CManageVorlaneWizard(parent, this, true); }
};
