#pragma once
// The one-button disk copy: the first disk with data that may be copied
// goes to the first empty disk, planned at once in a virtual step; the copy
// starts by itself ten seconds after the plan is shown unless the user
// pauses it.
#include <QTimer>

#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/QRVWizard.h"
#include "qt_ui/lib/wizardlib/SettingsManager.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/outside/mvc/PartitionArgs.h"

class CUDRItem;

namespace zarvel {
inline constexpr int kPageWelcome = 1, kPageInfo = 2, kPageError = 3, kPageProgress = 4, kPageCompletion = 5;
}

class COBCWizard : public CQRVWizard, public CSettingsManager {
  Q_OBJECT
 public:
  COBCWizard(QWidget* parent, CWizardModelCore* model, bool);

  QString savedNextText, savedTipText;
  bool busy = false;
  int countdown = 10;
  QTimer countdownTimer;
  int diskCount = 0;
  bool ready = false;
  unsigned sourceSectorSize = 512, targetSectorSize = 512;
  std::uint64_t sourceBytes = 0, targetBytes = 0;
  CPropertyBag copyOptions;
  CCopyHDDArgs copyArgs;
  unsigned planError = 0;
  // The disks' numbers as the plan names them.
  unsigned sourceNumber = 0, targetNumber = 0;

  std::uint32_t Plan(unsigned flags);
  void UpdateOptionControls();
  std::uint32_t ChooseDisk(const QVariant& id);

 public slots:
  void OnBeforePageChanged(int currentId, int newId, bool& allow) override;
  void OnAfterPageChanged(int newId, int previousId) override;
  void timerDone();
  void SettingCheckBox_toggled(bool on);

 public:
  void reject() override;
  void OnNextPage() override;
  bool appropriate(int pageId) override;
  std::uint32_t SetDiskMapItemProperties(CUDRItem* item, const QVariant& id, const QVariant& callerValue,
                                         unsigned type) override;

 protected:
  void OnProgress(unsigned command, int flag, int percent) override;
  void OnCommentText(unsigned command, const QString& text) override;
  int OnCriticalEvent(unsigned command, int question, int additional) override;
  void OnManagerOpened(unsigned long result) override;
  void OnApplyComplete(unsigned long result) override;
  QString GetLoadingText() override;
  bool CreatePages() override;
  void OnNoSuitableObjects() override;
  void FillBindings(QHash<QString, CTL_BINDING_ENTRY>* bindings) override;

 private:
  void PauseCountdown();
  void SetTip(const QString& text);
  QString TipText() const;
};

class COBCModel : public CWizardModelCore {
 public:
  static IWizardModel* Create();
  bool CanExecute() override;
  bool HasSuitableObjects() override;
  bool CheckErroneousVolumes() override;

 protected:
  CQRVWizard* NewWizard(QWidget* parent) override { return new COBCWizard(parent, this, true); }
};
