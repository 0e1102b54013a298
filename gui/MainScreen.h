#pragma once
// The main screen: the disk map of the machine's disks and the status line.
// It starts the engine session from its start handler and closes when the
// session could not start.
#include <string>

#include "gui/diskmap/DiskMap.h"
#include "platform/masking/masking.h"

class CMainScreen : public MAS::Dialog {
 public:
  CMainScreen(int argc, char** argv, std::string statePath);
  ~CMainScreen() override;
  void MsgStart() override;
  void MsgIdle() override;
  void SetStatus(int state);
  // True when the session started and the screen ran; false when it closed
  // because the start failed.
  bool Started() const { return m_started; }
  bool Resumed() const { return m_resumed; }
  // The model and map as text: one line per disk and per partition.
  std::string StateText() const;

 private:
  void WriteState();
  int m_argc;
  char** m_argv;
  std::string m_statePath, m_lastState;
  bool m_started = false, m_resumed = false;
  int m_status = 0;
  MAS::ClearScreen m_background;
  MAS::Label m_title, m_statusLine;
  CDiskMapView m_map;
  MAS::Button m_exit;
  MAS::Shortcut m_exitKey;
};
CMainScreen* MainScreen();
// Status states 0-6 of the main screen; nothing without one.
void SetMainStatus(int state);
