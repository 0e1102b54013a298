#pragma once
// Progress callbacks, the progress sink of a running operation and the
// engine's question function.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bio/BioRecords.h"
#include "common/EngineError.h"
#include "common/HandleTable.h"
#include "engine/core/StubAct.h"
#include "engine/model/VObject.h"

// The nine progress callbacks as the engine holds them.
struct ProgressFuncs {
  ProgressBeginOpsFunc beginOperations;
  ProgressEndOpsFunc endOperations;
  ProgressBeginStepFunc beginStep;
  ProgressPercentFunc percent;
  ProgressTextFunc text;
  ProgressLogFunc log;
  ProgressTimesFunc times;
  ProgressSetCancelFunc setCancel;
  ProgressConfirmFunc confirm;
};
inline constexpr int kProgressEntries = 9;
inline constexpr std::uint32_t kProgressRecordSize = 36;  // nine 32-bit handles

// The 60-byte times record (15 words).
inline constexpr int kTimesWords = 15;

// The engine's current table (defaults until a caller registers its own).
const ProgressFuncs& CurrentProgressFuncs();
// The engine's own functions, which show nothing; their confirmation passes
// the question on to the question callback.
const ProgressFuncs& DefaultProgressFuncs();
// Action 289: each non-zero handle of the 36-byte record replaces its entry; a
// zero ninth entry restores the default confirmation. 69642 for a handle that
// names no callback of its entry (then nothing is replaced).
EngineError SetProgressFuncsRecord(const std::uint8_t* record);
// Action 301: the handles of the nine current entries.
void GetProgressFuncsRecord(std::uint8_t* record);
// Restores the defaults (engine stop and tests).
void ResetProgressFuncs();

// The registered question handler (action 257), null when none.
void SetCritAnsHandler(CritAnsFunc handler);
CritAnsFunc GetCritAnsHandler();
// The handle action 310 reports for the current handler (0 when none).
ZHandle CritAnsHandlerHandle();

// The engine's question function; the file-system engines get it as their
// question callback.
int CallCritAns(int question, int additional);
// The default confirmation callback (entry 8 until replaced).
int DefaultConfirm(std::int32_t action, std::int32_t mayContinue, std::int32_t atRisk);
// The engine's cancel function handed to entry 7.
int EngineCancel(int hard);

// The I/O statistics that ReportTotalsProgress reads (switched off: no times).
// The block layer adds to the engine's timing record while it is installed.
void SetIoStatistics(bool on);
DiskIoTiming& EngineIoTiming();
// The handle action 286 writes for a message text.
ZHandle EngineTextHandle(const char* text);

class CProgressSink : public CVContainer {
 public:
  CProgressSink();
  ~CProgressSink() override;

  CVObject* GetObjectHandle(const ObjectInfo* info) override;

  virtual EngineError SetFuncs(const ProgressFuncs* funcs);
  virtual void BeginOperations();
  virtual void EndOperations();
  virtual EngineError SetStepList(const std::uint8_t* list, std::uint32_t available);
  virtual void BeginStep(std::uint32_t index);
  virtual void BeginSubStep();
  virtual std::uint32_t CurrentStep() const { return m_current; }
  virtual void NextStep();
  virtual void SetTotalPercent(float percent);
  virtual float GetTotalPercent() const { return m_totalPercent; }
  virtual void SetOperationPercent(float percent, std::uint32_t* times = nullptr);
  virtual float GetOperationPercent() const { return m_operationPercent; }
  virtual void SetSubPercent(float percent);
  // The amounts of the running operation (the counters' words 2-8, in
  // sectors and sectors per second), sent with its times; the bars stay.
  // They are sent again with every later percentage of the operation, so
  // a percentage without amounts does not blank them.
  void SetAmounts(std::uint32_t* times);
  // The copy the running operation plans, for what is still to copy: all of
  // it and the stage now beginning (`stage` sectors after `before`), in
  // sectors. The stage's own pass begins with it.
  void SetCopyPlan(std::uint64_t total, std::uint64_t before, std::uint64_t stage);
  void ClearCopyPlan();
  // The running operation's percentage is its own work's from now until the
  // next operation begins (a copy's plan, a whole-disk restore's shares):
  // the percentages of the file-system jobs' passes show as the
  // sub-operation's and move the operation's only through the copy stage
  // they write, and the operation's percentage never falls.
  void OwnOperationPercent();
  // A pass's percentage while the operation's is owned: the sub-operation
  // shows it; the operation's follows the copy stage when the pass has
  // written (a pass that only counts tells nothing of the copy).
  void ReportOwnedPass(float percent, std::uint32_t* times);
  // A pass of the running work begins: its percentages start again from 0.
  void BeginAmountsPass();
  bool OwnsOperationPercent() const { return m_owned >= 0; }
  // What is still to be written, in sectors, when `written` have been and
  // the running pass is `percent` done: that pass's rest at the rate of its
  // own writes (not the operation's), bounded by what the plan's stage has
  // left, and the plan's later stages. 0 when nothing tells.
  std::uint64_t StillToCopy(std::uint64_t written, float percent) const;
  virtual EngineError Log(std::int32_t kind, std::int32_t a, const char* text, std::uint32_t extra);
  virtual EngineError LogText(const char* text) { return Log(1, -1, text, 0); }
  virtual std::int32_t CurrentActCode() const;
  virtual int Confirm(std::int32_t action, std::int32_t mayContinue, std::int32_t atRisk);
  virtual std::uint32_t PollCancel();
  virtual EngineError Notify(std::uint32_t a, std::uint32_t b, std::uint32_t c, const char* text);

  std::uint32_t StepCount() const { return m_count; }

 private:
  void SendTimes(std::uint32_t level, std::int64_t since, float percent, std::uint32_t* times);

  std::uint32_t m_context = 0;
  const ProgressFuncs* m_funcs;
  std::unique_ptr<std::uint8_t[]> m_list;
  std::uint32_t m_listSize = 0;
  std::uint32_t m_count = 0;
  std::uint32_t m_current = 0;
  float m_totalPercent = 0;
  float m_operationPercent = 0;
  std::int64_t m_opsStart = 0;
  std::int64_t m_stepStart = 0;
  std::int64_t m_subStart = 0;
  std::uint32_t m_amounts[kTimesWords] = {};  // the operation's last amounts
  // The running copy's plan and where its stage and the pass began, as
  // sectors written since the operation began.
  bool m_havePlan = false;
  std::uint64_t m_planTotal = 0, m_planBefore = 0, m_planStage = 0;
  std::uint64_t m_stageWritten = 0, m_passWritten = 0;
  // The owned operation's last percentage, which it never falls below; -1
  // while the operation's percentage is not owned.
  float m_owned = -1;
};

// The current sink (null when none).
CProgressSink* CurrentProgressSink();
// A new sink, current from now on, over the current progress functions, with
// a step list of these action codes and its operations begun; null without
// memory.
std::unique_ptr<CProgressSink> BeginProgressSink(const std::int32_t* codes, std::size_t count);

// A line for the user at a time no operation may be showing its progress
// (an engine start): the engine's debug log, then the current sink's log,
// or, with none, a sink of its own over the current progress functions
// (its step list the one action code), which brings the line to the user
// interface's log.
void LogLineToUser(const char* line, std::int32_t actCode);

// Message n of the message module, formatted, to the current sink's log.
void LogMessage(std::uint32_t extra, std::uint32_t number, ...);
// The operation percentage with the I/O totals.
void ReportTotalsProgress(float percent);
// The file-system core begins a pass of its work (its percentage starts again).
void BeginTotalsPass();
// Writes a line to the engine's record of unattended answers (see CallCritAns).
using UnattendedLogFn = void (*)(int question, int additional, int answer);
void SetUnattendedLog(UnattendedLogFn fn);
