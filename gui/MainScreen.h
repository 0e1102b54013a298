#pragma once
// The main screen: the disk map of the machine's disks, the operations queued
// in the current step and the status panel. It starts the engine session
// from its start handler and runs the copy wizard; with "/nowizard" it stays
// as the place to create and delete partitions and apply them, until Alt-X.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/EngineError.h"
#include "gui/OperationList.h"
#include "gui/StatusPanel.h"
#include "gui/diskmap/DiskMap.h"
#include "platform/masking/masking.h"

class CMainScreen;
// Test programs only: what runs over the main screen once it is up without
// the wizard, before the keys are the user's.
using MainScreenScene = std::function<void(CMainScreen&)>;

class CMainScreen : public MAS::Dialog {
 public:
  CMainScreen(int argc, char** argv, std::string statePath);
  ~CMainScreen() override;
  void MsgStart() override;
  void MsgIdle() override;
  void MsgTimer(int id) override;
  void MsgInitSkin() override;
  bool MsgClose() override;
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;

  // True when the session started and the screen ran; false when it closed
  // because the start failed.
  bool Started() const { return m_started; }
  bool Resumed() const { return m_resumed; }
  // The model and map as text: one line per disk and per partition.
  std::string StateText() const;

  int LastDisk() const { return m_lastDisk; }
  void SetStatus(int state, const char* text = nullptr);
  int GetStatus() const { return m_statusPanel.State(); }
  void ShowStatusPanel(bool show);
  // A new engine step for the operations that follow; the engine's error.
  EngineError OpenStep();
  EngineError CloseStep();
  // An operation was queued in the current step (AddOperation).
  void NoteOperation(const std::string& caption, int disk, int action);
  // The step's operations are gone (applied or dropped): the list empties
  // and the map shows the disks as they are now.
  void OperationsDone();
  void Refresh();
  // One idle step, the cursor, one more idle step.
  void SetCursor(int cursor);
  // An idle step from the middle of work (not the loop's own step).
  void Idle();
  void IdleTimes(int count) {
    for (int i = 0; i < count; ++i) Idle();
  }
  void WriteState();
  // Off while a step is applied: the keys then belong to the progress window
  // and no operation may join the step being carried out.
  void EnableOperations(bool on);

  void SetScene(MainScreenScene scene) { m_scene = std::move(scene); }

  int mode = 7;

 private:
  void RefreshMap();
  // One message for each disk of ZDISK_IMAGES that the engine start left out.
  void ReportUnservedDisks();
  // Queues an operation on the map's selected block in the current step,
  // opening one first when there is none.
  void QueueOnSelected(EngineError (*queue)(const CGuiPartition*));
  void ApplySelected();
  EngineError EnsureStep();
  int m_argc;
  char** m_argv;
  std::string m_statePath, m_lastState;
  std::set<int> m_barValues;
  bool m_started = false, m_resumed = false, m_wizard = true;
  int m_state = 0;  // 3 once the wizard has returned
  int m_lastDisk = -1, m_lastAction = -1;
  int m_mousePollTimer = -1;
  // The keys the state counts as handled: those the loop had taken when it
  // went through a whole step without taking one more, so that everything
  // a key sets off (a window it closed, the work after) is over before the
  // state counts it.
  int m_keysHandled = 0, m_keysAtLastStep = 0;
  // The map's last event to this screen, with the count of them.
  int m_mapEvents = 0;
  std::string m_mapEvent;
  MAS::ClearScreen m_background;
  MAS::Label m_title;
  CDiskMapView m_map;
  COperationList m_operations;
  MAS::Button m_create, m_delete, m_apply, m_exit;
  MAS::Shortcut m_exitKey, m_createKey, m_deleteKey, m_applyKey;
  CStatusPanel m_statusPanel;
  MainScreenScene m_scene;
};
CMainScreen* MainScreen();
// Status states 0-6 of the main screen; nothing without one.
void SetMainStatus(int state);
// A pair of the state file that a window reports about itself ("page",
// "progress", ...); an empty value removes it.
void SetUiState(const std::string& key, const std::string& value);
// Several pairs at once: the state file never shows some of them changed
// and the others not yet.
void SetUiStates(const std::vector<std::pair<std::string, std::string>>& pairs);
