#include "engine/core/Progress.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "bio/TimeUtil.h"
#include "common/Packed.h"
#include "engine/core/EngineState.h"
#include "engine/core/EntryGuard.h"
#include "engine/core/Settings.h"
#include "platform/mirlo/mirlo.h"
#include "vossel/vossel.h"

namespace {

int NopBeginOps(const void*, std::uint32_t*) { return 0; }
int NopEndOps(std::uint32_t) { return 0; }
int NopBeginStep(std::uint32_t, std::uint32_t) { return 0; }
int NopPercent(std::uint32_t, std::uint32_t, std::uint32_t) { return 0; }
int NopText(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const char*) { return 0; }
int NopLog(std::uint32_t, std::int32_t, std::int32_t, const char*, std::uint32_t) { return 0; }
int NopTimes(std::uint32_t, std::uint32_t, const std::uint32_t*) { return 0; }
int NopSetCancel(EngineCancelFunc) { return 0; }

const ProgressFuncs kDefaultFuncs = {NopBeginOps, NopEndOps, NopBeginStep, NopPercent, NopText,
                                     NopLog,      NopTimes,  NopSetCancel, DefaultConfirm};

ProgressFuncs g_funcs = kDefaultFuncs;
CritAnsFunc g_critAns = nullptr;
CProgressSink* g_currentSink = nullptr;
bool g_ioStatistics = false;
DiskIoTiming g_ioTiming{};
UnattendedLogFn g_unattendedLog = nullptr;

// Callbacks travel through records as handles: entry i has its own kind, so a
// handle of one entry cannot be installed as another with a different type.
constexpr std::uint32_t EntryKind(int entry) { return zkind::Make(zkind::kStep, 0x100 + entry); }
constexpr std::uint32_t kCritAnsKind = zkind::Make(zkind::kStep, 0x10A);
constexpr std::uint32_t kTextKind = zkind::Make(zkind::kStep, 0x10B);

void* EntryPointer(const ProgressFuncs& f, int i) {
  void* const ptrs[kProgressEntries] = {
      reinterpret_cast<void*>(f.beginOperations), reinterpret_cast<void*>(f.endOperations),
      reinterpret_cast<void*>(f.beginStep),       reinterpret_cast<void*>(f.percent),
      reinterpret_cast<void*>(f.text),            reinterpret_cast<void*>(f.log),
      reinterpret_cast<void*>(f.times),           reinterpret_cast<void*>(f.setCancel),
      reinterpret_cast<void*>(f.confirm)};
  return ptrs[i];
}

void SetEntry(ProgressFuncs& f, int i, void* p) {
  switch (i) {
    case 0: f.beginOperations = reinterpret_cast<ProgressBeginOpsFunc>(p); break;
    case 1: f.endOperations = reinterpret_cast<ProgressEndOpsFunc>(p); break;
    case 2: f.beginStep = reinterpret_cast<ProgressBeginStepFunc>(p); break;
    case 3: f.percent = reinterpret_cast<ProgressPercentFunc>(p); break;
    case 4: f.text = reinterpret_cast<ProgressTextFunc>(p); break;
    case 5: f.log = reinterpret_cast<ProgressLogFunc>(p); break;
    case 6: f.times = reinterpret_cast<ProgressTimesFunc>(p); break;
    case 7: f.setCancel = reinterpret_cast<ProgressSetCancelFunc>(p); break;
    default: f.confirm = reinterpret_cast<ProgressConfirmFunc>(p); break;
  }
}

std::int64_t Now() { return GetTimeSeconds(); }

void FillTimes(std::uint32_t* times, std::int64_t since, float percent) {
  int eh = 0, em = 0, es = 0, rh = 0, rm = 0, rs = 0;
  CalcElapsedAndRemaining(static_cast<int>(since), static_cast<int>(Now()), percent, &eh, &em, &es, &rh, &rm, &rs);
  // Before the first percent the time still runs; only what remains is unknown.
  if (percent <= 0) SplitDuration(Now() - since, &eh, &em, &es);
  const int parts[6] = {eh, em, es, rh, rm, rs};
  for (int i = 0; i < 6; ++i) times[9 + i] = static_cast<std::uint32_t>(parts[i]);
}

}  // namespace

// A handle that cannot be made (the table cannot grow) is 0, as for a null function.
extern "C" uint32_t RegisterProgressCallback(int entry, void* function) {
  if (entry < 0 || entry >= kProgressEntries || !function) return kNullHandle;
  return GuardEntry([&] { return CHandleTable::Instance().FindOrAdd(function, EntryKind(entry)); }, [](EngineError) { return kNullHandle; });
}

extern "C" CritAnsFunc ResolveCritAnsHandle(uint32_t handle) {
  return GuardEntry([&] { return reinterpret_cast<CritAnsFunc>(CHandleTable::Instance().Lookup(handle, kCritAnsKind)); },
                    [](EngineError) { return CritAnsFunc{}; });
}

extern "C" const char* ResolveEngineText(uint32_t handle) {
  return GuardEntry([&] { return static_cast<const char*>(CHandleTable::Instance().Lookup(handle, kTextKind)); },
                    [](EngineError) { return static_cast<const char*>(nullptr); });
}

extern "C" void* ResolveEngineBuffer(uint32_t handle, uint32_t* capacity) {
  return GuardEntry(
      [&]() -> void* {
        ZRecordBuffer* b = ResolveBuffer(ZHandle(handle));
        if (capacity) *capacity = b ? b->capacity : 0;
        return b ? b->data : nullptr;
      },
      [](EngineError) { return static_cast<void*>(nullptr); });
}

ZHandle EngineTextHandle(const char* text) { return CHandleTable::Instance().FindOrAdd(const_cast<char*>(text), kTextKind); }

const ProgressFuncs& CurrentProgressFuncs() { return g_funcs; }

EngineError SetProgressFuncsRecord(const std::uint8_t* record) {
  ProgressFuncs next = g_funcs;
  for (int i = 0; i < kProgressEntries; ++i) {
    const ZHandle h = zbits::GetLE32(record + 4 * i);
    if (h == kNullHandle) {
      if (i == kProgressEntries - 1) next.confirm = DefaultConfirm;
      continue;
    }
    void* p = CHandleTable::Instance().Lookup(h, EntryKind(i));
    if (!p) return zerr::kBadParameter;
    SetEntry(next, i, p);
  }
  g_funcs = next;
  return zerr::kSuccess;
}

void GetProgressFuncsRecord(std::uint8_t* record) {
  for (int i = 0; i < kProgressEntries; ++i)
    zbits::PutLE32(record + 4 * i, CHandleTable::Instance().FindOrAdd(EntryPointer(g_funcs, i), EntryKind(i)));
}

void ResetProgressFuncs() { g_funcs = kDefaultFuncs; }
const ProgressFuncs& DefaultProgressFuncs() { return kDefaultFuncs; }

void SetCritAnsHandler(CritAnsFunc handler) { g_critAns = handler; }
CritAnsFunc GetCritAnsHandler() { return g_critAns; }
ZHandle CritAnsHandlerHandle() { return CHandleTable::Instance().FindOrAdd(reinterpret_cast<void*>(g_critAns), kCritAnsKind); }

void SetIoStatistics(bool on) {
  g_ioStatistics = on;
  // Every disk's transfers count: a copy reads one disk and writes another.
  if (on) g_ioTiming.readDrive = g_ioTiming.writeDrive = kTimeEveryDrive;
  SetDiskIoTiming(on ? &g_ioTiming : nullptr);
}
DiskIoTiming& EngineIoTiming() { return g_ioTiming; }
void SetUnattendedLog(UnattendedLogFn fn) { g_unattendedLog = fn; }

int DefaultConfirm(std::int32_t action, std::int32_t mayContinue, std::int32_t atRisk) {
  if (!g_critAns) return 0;
  const int additional = mayContinue == 0 ? 4 : (atRisk ? 2 : 0);
  return g_critAns(3, additional);
}

int EngineCancel(int hard) {
  if (hard)
    engine::SetBreak(1);
  else
    engine::SetSoftBreak(1);
  return 0;
}

int CallCritAns(int question, int additional) {
  if (engine::IsUnattended() && question != 3 && question != 37 && question != 55 && question != 276) {
    int answer;
    switch (question) {
      case 2: answer = 3; break;
      case 6: answer = additional; break;
      case 34: case 256: case 257: case 258: case 271: answer = 0; break;
      case 259: answer = 2; break;
      default: answer = 1; break;
    }
    // Nobody was asked: leave a trace of every answer given in the user's place,
    // so a destructive confirmation made unattended can be found afterwards.
    DebugLogPrintf("Unattended answer %d to question %d (0x%X)\n", answer, question,
                   static_cast<unsigned>(additional));
    if (g_currentSink) {
      char line[128];
      std::snprintf(line, sizeof line, "Question %d answered %d without asking (unattended mode)", question, answer);
      g_currentSink->LogText(line);
    }
    if (g_unattendedLog) g_unattendedLog(question, additional, answer);
    return answer;
  }
  if (question == 2 && additional != 0) {
    LayoutSettings settings{};
    if (LoadLayout(&settings) == zerr::kSuccess) {
      const std::uint32_t limit = settings.maxDrives;
      if (limit != 0 && limit <= static_cast<std::uint32_t>(additional)) return 3;
    }
  }
  if (question == 3) {
    const std::int32_t mayContinue = additional != 4;
    const std::int32_t atRisk = additional == 2 || engine::IsDataAtRisk();
    int answer = g_currentSink ? g_currentSink->Confirm(0, mayContinue, atRisk) : 0;
    if (answer == 0) engine::ClearBreakValue();
    return answer;
  }
  if (question == 49) {
    const int current = (additional >> 8) & 0xFFFFFF;
    const int fresh = additional & 0xFF;
    if (current == 0) return 0;
    if (current == 1) {
      LogMessage(0, 1065);
      return 0;
    }
    if (fresh > current) return 0;
    LogMessage(0, 1067);
    LogMessage(0, 1068, current);
    LogMessage(0, 1069, fresh);
    return 1;
  }
  return g_critAns ? g_critAns(question, additional) : 0;
}

// ---- CProgressSink ------------------------------------------------------------

CProgressSink::CProgressSink() : CVContainer(kKindList), m_funcs(&g_funcs) { g_currentSink = this; }

CProgressSink::~CProgressSink() {
  if (g_currentSink == this) g_currentSink = nullptr;
}

CProgressSink* CurrentProgressSink() { return g_currentSink; }

std::unique_ptr<CProgressSink> BeginProgressSink(const std::int32_t* codes, std::size_t count) {
  std::vector<std::uint8_t> list(4 * count + 12, 0);
  zbits::PutLE32(list.data(), static_cast<std::uint32_t>(list.size()));
  zbits::PutLE32(list.data() + 4, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) zbits::PutLE32(list.data() + 8 + 4 * i, static_cast<std::uint32_t>(codes[i]));
  std::unique_ptr<CProgressSink> sink(new (std::nothrow) CProgressSink());
  if (!sink) return sink;
  sink->SetFuncs(&CurrentProgressFuncs());
  sink->SetStepList(list.data(), static_cast<std::uint32_t>(list.size()));
  sink->BeginOperations();
  return sink;
}

void LogLineToUser(const char* line, std::int32_t actCode) {
  DebugLogPrintf("%s\n", line);
  if (g_currentSink) {
    g_currentSink->LogText(line);
  } else if (std::unique_ptr<CProgressSink> own = BeginProgressSink(&actCode, 1)) {
    own->LogText(line);
    own->EndOperations();
  }
}

CVObject* CProgressSink::GetObjectHandle(const ObjectInfo*) {
  m_lastError = zerr::kInvalidOpcode;
  return nullptr;
}

EngineError CProgressSink::SetFuncs(const ProgressFuncs* funcs) {
  m_funcs = funcs;
  return zerr::kSuccess;
}

void CProgressSink::BeginOperations() {
  m_opsStart = Now();
  // The amounts read and written while the operations run are measured
  // by the block layer, for the window's figures.
  SetIoStatistics(true);
  if (m_funcs) {
    m_funcs->beginOperations(m_list.get(), &m_context);
    m_funcs->setCancel(EngineCancel);
  }
  BeginStep(m_current);
}

void CProgressSink::EndOperations() {
  if (m_funcs) m_funcs->endOperations(m_context);
  SetIoStatistics(false);
}

EngineError CProgressSink::SetStepList(const std::uint8_t* list, std::uint32_t available) {
  if (!list) return zerr::kNoMemory;
  if (available < 4) return zerr::kBadParameter;
  const std::uint32_t size = zbits::GetLE32(list);
  // The list must hold what its own size word says, and its count must fit it.
  if (size < 12 || size > available) return zerr::kBadParameter;
  const std::uint32_t count = zbits::GetLE32(list + 4);
  if (count > (size - 12) / 4) return zerr::kBadParameter;
  m_count = 0;
  m_list.reset(new (std::nothrow) std::uint8_t[size]);
  if (!m_list) {
    m_listSize = 0;
    return zerr::kNoMemory;
  }
  std::memcpy(m_list.get(), list, size);
  m_listSize = size;
  m_count = count;
  BeginStep(0);
  return zerr::kSuccess;
}

void CProgressSink::BeginStep(std::uint32_t index) {
  m_stepStart = Now();
  std::fill(std::begin(m_amounts), std::end(m_amounts), 0u);
  // Each operation's amounts count from its own start.
  DiskIoTiming& t = EngineIoTiming();
  t.readTime = t.writeTime = t.readSectors = t.writeSectors = 0;
  ClearCopyPlan();
  m_owned = -1;
  m_current = index;
  if (m_funcs) m_funcs->beginStep(m_context, index);
  BeginSubStep();
}

void CProgressSink::BeginSubStep() {
  m_subStart = Now();
  SetSubPercent(0);
}

void CProgressSink::NextStep() {
  BeginStep(m_current + 1);
  const std::uint32_t count = m_count ? m_count : 1;
  SetTotalPercent(static_cast<float>(m_current * 100 / count));
}

void CProgressSink::SendTimes(std::uint32_t level, std::int64_t since, float percent, std::uint32_t* times) {
  std::uint32_t local[kTimesWords] = {};
  std::uint32_t* t = times ? times : local;
  FillTimes(t, since, percent);
  if (m_funcs) m_funcs->times(m_context, level, t);
}

void CProgressSink::SetTotalPercent(float percent) {
  m_totalPercent = percent;
  if (m_funcs) m_funcs->percent(m_context, 0, static_cast<std::uint32_t>(percent));
  SendTimes(0, m_opsStart, percent, nullptr);
}

void CProgressSink::SetOperationPercent(float percent, std::uint32_t* times) {
  if (m_owned >= 0) percent = m_owned = std::max(m_owned, std::min(percent, 100.0f));
  m_operationPercent = percent;
  const std::uint32_t whole = static_cast<std::uint32_t>(percent);
  if (m_funcs) m_funcs->percent(m_context, 1, whole);
  const std::uint32_t count = m_count ? m_count : 1;
  SetTotalPercent(static_cast<float>(m_current * 100 / count + whole / count));
  if (times) {
    std::copy(times, times + kTimesWords, m_amounts);
    SendTimes(1, m_stepStart, percent, times);
    return;
  }
  std::uint32_t last[kTimesWords];
  std::copy(std::begin(m_amounts), std::end(m_amounts), last);
  SendTimes(1, m_stepStart, percent, last);
}

void CProgressSink::SetAmounts(std::uint32_t* times) {
  std::copy(times, times + kTimesWords, m_amounts);
  SendTimes(1, m_stepStart, m_operationPercent, times);
}

void CProgressSink::SetCopyPlan(std::uint64_t total, std::uint64_t before, std::uint64_t stage) {
  OwnOperationPercent();
  m_havePlan = true;
  m_planTotal = total;
  m_planBefore = before;
  m_planStage = stage;
  m_stageWritten = m_passWritten = EngineIoTiming().writeSectors;
}

void CProgressSink::ClearCopyPlan() {
  m_havePlan = false;
  m_planTotal = m_planBefore = m_planStage = 0;
  m_stageWritten = m_passWritten = EngineIoTiming().writeSectors;
}

void CProgressSink::BeginAmountsPass() {
  m_passWritten = EngineIoTiming().writeSectors;
  // An owned operation shows each pass as its sub-operation.
  if (m_owned >= 0) BeginSubStep();
}

void CProgressSink::OwnOperationPercent() {
  if (m_owned < 0) m_owned = 0;
}

void CProgressSink::ReportOwnedPass(float percent, std::uint32_t* times) {
  SetSubPercent(percent);
  float operation = m_owned;
  const std::uint64_t written = EngineIoTiming().writeSectors;
  if (m_havePlan && m_planStage && m_planTotal && written > m_passWritten) {
    const double stage = static_cast<double>(m_planStage) * std::min(percent, 100.0f) / 100.0;
    operation = static_cast<float>(100.0 * (static_cast<double>(m_planBefore) + stage) / static_cast<double>(m_planTotal));
  }
  SetOperationPercent(operation, times);
}

std::uint64_t CProgressSink::StillToCopy(std::uint64_t written, float percent) const {
  // A pass's percentage only measures that pass: its rest follows from its
  // own writes, never from what earlier stages wrote. A pass that has
  // written nothing yet (one that counts what to copy) tells nothing.
  const std::uint64_t inPass = written > m_passWritten ? written - m_passWritten : 0;
  const bool measured = inPass > 0 && percent >= 1;
  const std::uint64_t passLeft =
      !measured || percent >= 100
          ? 0
          : static_cast<std::uint64_t>(static_cast<double>(inPass) * 100.0 / percent) - inPass;
  if (!m_havePlan) return passLeft;
  const std::uint64_t inStage = written > m_stageWritten ? written - m_stageWritten : 0;
  const std::uint64_t stageLeft = m_planStage > inStage ? m_planStage - inStage : 0;
  const std::uint64_t later = m_planTotal > m_planBefore + m_planStage ? m_planTotal - m_planBefore - m_planStage : 0;
  return (measured ? std::min(passLeft, stageLeft) : stageLeft) + later;
}

void CProgressSink::SetSubPercent(float percent) {
  if (percent < 0) percent = m_operationPercent;
  if (m_funcs) m_funcs->percent(m_context, 2, static_cast<std::uint32_t>(percent));
  SendTimes(2, m_subStart, percent, nullptr);
}

EngineError CProgressSink::Log(std::int32_t kind, std::int32_t a, const char* text, std::uint32_t extra) {
  if (m_funcs) m_funcs->log(m_context, kind, a, text, extra);
  return zerr::kSuccess;
}

std::int32_t CProgressSink::CurrentActCode() const {
  if (!m_list || m_current > m_count) return 0;
  // Index == count reads the list's closing zero word.
  return static_cast<std::int32_t>(zbits::GetLE32(m_list.get() + 8 + 4 * m_current));
}

int CProgressSink::Confirm(std::int32_t action, std::int32_t mayContinue, std::int32_t atRisk) {
  if (action == 0) action = CurrentActCode();
  return m_funcs ? m_funcs->confirm(action, mayContinue, atRisk) : 0;
}

std::uint32_t CProgressSink::PollCancel() { return engine::RootStep() ? DiskTakeBreakState() : 0; }

EngineError CProgressSink::Notify(std::uint32_t a, std::uint32_t b, std::uint32_t c, const char* text) {
  if (m_funcs) m_funcs->text(m_context, a, b, c, text);
  return zerr::kSuccess;
}

// ---- helpers on the current sink -----------------------------------------------

void LogMessage(std::uint32_t extra, std::uint32_t number, ...) {
  if (!g_currentSink) return;
  const char* format = getMessage(number);
  if (!format) return;
  char text[256];
  va_list args;
  va_start(args, number);
  utf8vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_currentSink->Log(1, -1, text, extra);
}

void ReportTotalsProgress(float percent) {
  if (!g_currentSink) return;
  std::uint32_t times[kTimesWords] = {};
  if (g_ioStatistics) {
    // The block layer's totals come in through the engine's timing record
    // (hundredths of a second); the counters are in sectors and sectors per
    // second. What was written is what the operation copied so far; the
    // whole adds what is still to copy.
    const DiskIoTiming& t = EngineIoTiming();
    times[0] = t.readTime;
    times[1] = t.writeTime;
    const std::uint64_t read = t.readSectors, written = t.writeSectors;
    times[2] = t.readTime ? static_cast<std::uint32_t>(std::min<std::uint64_t>(read * 100 / t.readTime, 0xFFFFFFFFu)) : 0;
    times[3] = t.writeTime ? static_cast<std::uint32_t>(std::min<std::uint64_t>(written * 100 / t.writeTime, 0xFFFFFFFFu)) : 0;
    times[5] = t.readSectors;
    times[6] = t.writeSectors;
    times[7] = t.writeSectors;
    times[8] = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(written + g_currentSink->StillToCopy(written, percent), 0xFFFFFFFFu));
  }
  std::uint32_t* amounts = g_ioStatistics ? times : nullptr;
  if (g_currentSink->OwnsOperationPercent()) {
    g_currentSink->ReportOwnedPass(percent, amounts);
  } else {
    g_currentSink->SetOperationPercent(percent, amounts);
  }
}

void BeginTotalsPass() {
  if (g_currentSink) g_currentSink->BeginAmountsPass();
}
