#pragma once
// The main wizard: one-button copy of a whole disk onto another. The copy
// page picks the disks, queues the copy in a new engine step and shows both
// disks as they will be; page 70 applies the step with the progress window
// and shows the finish page with the result.
#include <memory>

#include "common/EngineError.h"
#include "gui/dialogs/CustomWidgets.h"
#include "gui/dialogs/DialogTemplate.h"
#include "gui/diskmap/DiskMap.h"
#include "gui/diskmap/GuiModel.h"
#include "platform/masking/masking.h"

// What Run answers.
enum WizardNavigation { kWizardNext = 2, kWizardEnd = 3, kWizardBack = -3, kWizardBackAll = -2 };

class CMainWizardPage : public MAS::Window {
 public:
  ~CMainWizardPage() override { dialogTemplate.Clear(); }
  virtual int Run(MAS::Dialog* parent) = 0;
  CDialogTemplate dialogTemplate;
  int pageId = 0;
  int nextPageId = -1;
};

// The disk pair the copy page chooses: 0 both found, 1 no source, 2 no target.
int ChooseCopyDisks(CGuiComputer* model, CGuiDisk** source, CGuiDisk** target);

class CDiskCopyPage : public CMainWizardPage {
 public:
  CDiskCopyPage();
  ~CDiskCopyPage() override;
  int Run(MAS::Dialog* parent) override;
  void MsgStart() override;
  void MsgTimer(int id) override;
  void MsgInitSkin() override;
  bool MsgClose() override { return true; }
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;

  EngineError PrepareDiskCopy();
  bool cannotRun = false;
  EngineError prepareError = 0;

 private:
  void ApplyOptionRules();
  void Reprepare();
  void StartCountdown();
  void StopCountdown();
  void ShowDescription();
  void ShowModel();
  void SetStartText(int message);
  void ReportState() const;
  MAS::CheckBox* Box(int id) const;

  CGuiComputer* m_model = nullptr;
  std::unique_ptr<CGuiComputer> m_ownedModel;
  CDiskMapView m_sourceMap, m_targetMap;
  bool m_partitionRaw = false, m_diskRaw = false, m_skipFreeSpace = false, m_resizeProportionally = false;
  std::uint32_t m_targetSize = 0;
  std::int32_t m_sourceIndex = -1, m_targetIndex = -1;
  std::uint32_t m_sourceRequired = 0;
  bool m_countdownArmed = true, m_startRequested = false, m_stepOpen = false;
  int m_countdownTimer = -1, m_countdownLeft = 0;
  MAS::Button* m_start = nullptr;
  MAS::Label *m_hint = nullptr, *m_description = nullptr;
  CValueLabel* m_countdown = nullptr;
  MAS::Shortcut m_startKey;
  char m_text[512] = {};
};

class CWizardFinishPage : public CMainWizardPage {
 public:
  CWizardFinishPage(bool skipIfDone, EngineError error);
  int Run(MAS::Dialog* parent) override;
  void MsgStart() override;
  void MsgInitSkin() override;
  bool MsgClose() override { return true; }
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;
  bool skipIfDone;
  EngineError resultError;
  bool hasNote = false;  // the operations' note is shown
};

// 10 the copy page, 20 the finish page alone, 70 the apply and then the
// finish page with its result; null for any other number.
CMainWizardPage* CreateWizardPage(int page);
void RunMainWizard();
