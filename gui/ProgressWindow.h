#pragma once
// The window that shows the engine's course while it carries out queued
// operations: the operation list, three bars (sub-operation, operation,
// overall), times, amounts and speeds, the log, "close after finishing" and
// a Cancel button that becomes Close at the end. The engine feeds it through
// the nine progress callbacks registered with action 289; every callback
// ends with one idle step of the main screen so that the window's keys and
// buttons work while the engine runs on the program's only thread.
#include <cstdint>
#include <string>

#include "engine/core/StubAct.h"
#include "gui/dialogs/CustomWidgets.h"
#include "gui/dialogs/InputDialogs.h"
#include "platform/masking/masking.h"

class CProgressWindow : public CTemplateWindow {
 public:
  CProgressWindow(bool showCheckBox, bool checked);
  ~CProgressWindow() override;

  // level 0 overall, 1 operation, 2 sub-operation; the percent is clamped to
  // 0-100. True when the bar moved.
  bool SetPercent(int level, int percent);
  CPercentBar* Bar(int level) const;
  void SetOperations(const std::uint8_t* stepList);
  void SelectStep(std::uint32_t index);
  void AddLog(const char* text, bool replaceable);
  // kind 0: elapsed and remaining times; 1: amounts and speeds.
  void SetTimes(int kind, const std::uint32_t* counters);
  // The end of the operations: bars full, Close instead of Cancel. With
  // wait, the main screen runs until the user closes the window.
  void Finish(bool wait);

  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;
  void MsgStart() override;
  bool MsgClose() override { return true; }

  CPercentBar *subOperationBar, *operationBar, *overallBar;
  MAS::ListBox *operationList, *logList;
  MAS::CheckBox* closeWhenDone;
  MAS::Button* cancelButton;
  CValueLabel* valueLabels[6];  // widgets 60-65
  bool lastLineReplaceable = false;
  int lastEntryRows = 0;  // rows of the list the last log entry took
  bool finished = false;
  bool closed = false;  // the user closed the finished window
  int cancelState = 0;  // 0 nothing asked, 1 a cancel asked, 2 asked again
  std::uint32_t startTime = 0;
  MAS::Shortcut checkKey;

 private:
  void RequestCancel();
  std::uint64_t m_elapsed = 0;  // the elapsed time shown, in seconds
  // Places the two columns of captions and values so that no label draws
  // over its neighbour: each column's values start after its widest
  // caption, the right column after the widest left one. widen: the window
  // grows (up to the screen) until the values fit.
  void LayOutValueRows(bool widen);
  int m_templateRight[3] = {0, 0, 0};  // the right column's template x per row
};

// The open window, null while none is open.
extern CProgressWindow* ProgressWindow;

// How often the overall bar and the elapsed time went back in the last
// window opened: both only grow while its operations run.
struct ProgressSetbacks {
  int overall = 0, elapsed = 0;
};
const ProgressSetbacks& LastProgressSetbacks();

// Nothing when a window is open. Closes the please-wait window, adds the new
// window to the main screen and gives it the focus.
void OpenProgressWindow(bool showCheckBox, bool checked);
// Whether "close after finishing" was ticked at the end (false when no
// window is open or when closing at once). Unless at once the window waits
// for the user when the box is not ticked or an error occurred.
bool CloseProgressWindow(bool atOnce, bool error);
bool SetProgressPercent(int level, int percent);
// The settings' "close the progress window after finishing".
bool SettingsCloseProgress();
// The amount texts of the window (amounts and speeds in 512-byte sectors).
std::string FormatProgressSize(std::uint32_t amount, std::uint32_t speed, bool withSpeed);

// The nine progress callbacks, in the order of the engine's table.
int OnBeginOperations(const void* stepList, std::uint32_t* context);
int OnEndOperations(std::uint32_t context);
int OnBeginStep(std::uint32_t context, std::uint32_t stepIndex);
int OnPercent(std::uint32_t context, std::uint32_t level, std::uint32_t percent);
int OnText(std::uint32_t context, std::uint32_t a, std::uint32_t b, std::uint32_t c, const char* text);
int OnLogLine(std::uint32_t context, std::int32_t kind, std::int32_t a, const char* text, std::uint32_t replace);
int OnTimes(std::uint32_t context, std::uint32_t kind, const std::uint32_t* counters);
int SetCancelQuery(EngineCancelFunc cancel);
int OnAskBreak(std::int32_t action, std::int32_t ask, std::int32_t warn);

// The 36-byte record of action 289: the handles of the nine callbacks.
void BuildProgressTable(std::uint8_t table[36]);
// The cancel function the engine handed to SetCancelQuery, null before.
EngineCancelFunc ProgressCancelQuery();
// The local start and end times of the last operations (seconds since the epoch).
std::int64_t OperationsStartTime();
std::int64_t OperationsEndTime();
