#include "gui/EngineClient.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/Packed.h"
#include "engine/core/DiskActionRecords.h"

#include "bio/RestartLog.h"
#include "engine/core/EngineStart.h"
#include "engine/core/StubAct.h"
#include "gui/MainScreen.h"
#include "gui/PartitionHelpers.h"
#include "gui/ProgressWindow.h"
#include "gui/Questions.h"
#include "gui/dialogs/MessageBoxes.h"
#include "gui/dialogs/PleaseWait.h"
#include "enginehost/WholeEngine.h"
#include "vossel/vossel.h"

namespace {
constexpr std::int32_t kActLoadSettings = 4, kActDiskInfo = 49, kActPartitionInfo = 110, kActBuildPc = 128,
                       kActPartitionHandle = 135, kActOpenStep = 258, kActCloseStep = 259, kActApplyStep = 262,
                       kActVersion = 284, kActSetCritAns = 257, kActSetProgress = 289, kActBreak = 266,
                       kActBreak2 = 300, kActSaveSettings = 40, kActFillDisk = 129, kActArchiveHandle = 278,
                       kActArchiveInfo2 = 306, kActSetComment = 314, kActOpenDevice = 330, kActCloseDevice = 331;
constexpr EngineError kNotSupportedHere = 65683, kNoObject = 69642, kNoMemory = 65562;
constexpr EngineError kNoRestartLog = 73729, kNoRoot = 69633;


std::unique_ptr<EngineSession> g_session;
}  // namespace

std::int32_t CGuiComputer::DiskHandle(unsigned i) const {
  std::int32_t h = -1;
  if (17 + 4 * (i + 1) <= sizeof pcRecord) std::memcpy(&h, pcRecord + 17 + 4 * i, 4);
  return h;
}

EngineError CEngineClient::Execute(std::int32_t action, void* record, std::uint32_t length) {
  return stubAct(currentStep, action, record, length);
}

EngineError CEngineClient::GetDiskInfo(std::int32_t diskHandle, DiskInfo* record) {
  std::memset(record, 0, sizeof *record);
  record->handle = static_cast<std::uint32_t>(diskHandle);
  return Execute(kActDiskInfo, record, sizeof *record);
}

EngineError CEngineClient::GetPartitionInfo(std::int32_t partitionHandle, PartitionInfo* record) {
  std::memset(record, 0, sizeof *record);
  record->size = sizeof *record;
  record->partition = static_cast<std::uint32_t>(partitionHandle);
  return Execute(kActPartitionInfo, record, sizeof *record);
}

EngineError CEngineClient::BuildPcHandle(std::uint8_t* record529) {
  return Execute(kActBuildPc, record529, 529);
}

std::int32_t CEngineClient::GetPartitionHandle(std::int32_t diskHandle, std::int32_t index, std::int32_t selector,
                                               EngineError* error) {
  PartitionHandleQuery q{};
  q.byPosition = static_cast<std::uint32_t>(selector);
  q.position = static_cast<std::uint32_t>(index);
  q.disk = static_cast<std::uint32_t>(diskHandle);
  const EngineError e = Execute(kActPartitionHandle, &q, sizeof q);
  if (error) *error = e;
  return e == 0 && q.result != 0u ? static_cast<std::int32_t>(q.result.Get()) : -1;
}

EngineError CEngineClient::SetCritAns(CritAnsFunc handler) {
  return stubAct(0, kActSetCritAns, reinterpret_cast<void*>(handler), 4);
}

EngineError CEngineClient::SetProgressFunc(const std::uint8_t* table36) {
  return stubAct(0, kActSetProgress, const_cast<std::uint8_t*>(table36), 36);
}

EngineError CEngineClient::SaveSettings() {
  if (!g_session) return 0;
  return stubAct(0, kActSaveSettings, &g_session->settings, sizeof g_session->settings);
}

EngineError CEngineClient::LoadSettings() {
  if (!g_session) return 0;
  g_session->settings = LayoutSettings{};
  return stubAct(0, kActLoadSettings, &g_session->settings, sizeof g_session->settings);
}

EngineError CEngineClient::GetEngineVersion(std::uint8_t* record923) {
  return stubAct(0, kActVersion, record923, 923);
}

EngineError CEngineClient::ReadPcRecord() {
  if (!g_session) return kNoMemory;
  std::memset(g_session->pcRecord, 0, sizeof g_session->pcRecord);
  return stubAct(0, kActBuildPc, g_session->pcRecord, sizeof g_session->pcRecord);
}

EngineError CEngineClient::FillDiskHandle(std::int32_t diskHandle, DiskRecord* record) {
  std::memset(record, 0, sizeof *record);
  record->sourceDisk = static_cast<std::uint32_t>(diskHandle);
  return Execute(kActFillDisk, record, sizeof *record);
}

EngineError CEngineClient::GetDiskHandle(std::int32_t index, std::int32_t* handle) {
  *handle = -1;
  CGuiComputer pc;
  if (EngineError e = BuildPcHandle(pc.pcRecord)) return e;
  if (index < 0 || static_cast<unsigned>(index) >= pc.DiskCount()) return kNotSupportedHere;
  *handle = pc.DiskHandle(static_cast<unsigned>(index));
  return 0;
}

std::int32_t CEngineClient::GetObjectHandle(const CGuiObject* object) {
  if (!object) return -1;
  std::int32_t disk = -1;
  if (object->kind == kGuiDisk) return GetDiskHandle(object->index, &disk) == 0 ? disk : -1;
  if (object->kind != kGuiPartition) return -1;
  const auto* p = static_cast<const CGuiPartition*>(object);
  if (!p->disk || GetDiskHandle(p->disk->index, &disk) != 0) return -1;
  return GetPartitionHandle(disk, p->index, p->level == kLevelLogical ? 0 : 1);
}

EngineError CEngineClient::GetArchiveHandle(std::int32_t* handle, std::int32_t value, const char* path,
                                            const char* secondPath) {
  *handle = -1;
  // The second path has 16 bytes before the caller's value: a longer one
  // would name another archive.
  if (!path || (secondPath && std::strlen(secondPath) > 15)) return kNoObject;
  const std::size_t pathSize = std::strlen(path) + 1;
  std::vector<std::uint8_t> rec(pathSize + 185, 0);
  zbits::PutLE32(&rec[0], static_cast<std::uint32_t>(rec.size()));
  if (secondPath) std::strncpy(reinterpret_cast<char*>(&rec[8]), secondPath, 15);
  zbits::PutLE32(&rec[24], static_cast<std::uint32_t>(value));
  std::memcpy(&rec[184], path, pathSize);
  const EngineError e = Execute(kActArchiveHandle, rec.data(), static_cast<std::uint32_t>(rec.size()));
  if (e == 0) *handle = static_cast<std::int32_t>(zbits::GetLE32(&rec[4]));
  return e;
}

EngineError CEngineClient::GetArchiveInfo2(std::int32_t archiveHandle, std::uint8_t* record2069) {
  zbits::PutLE32(record2069, static_cast<std::uint32_t>(archiveHandle));
  return Execute(kActArchiveInfo2, record2069, 2069);
}

EngineError CEngineClient::SetComment(std::uint32_t step, std::uint8_t* record16) {
  return stubAct(step, kActSetComment, record16, 16);
}

std::uint32_t CEngineClient::OpenObjectDevice(const CGuiObject* object, EngineError* error) {
  if (error) *error = kNoObject;
  if (!object) return 0;
  OpenBlockRecord r{};
  r.partition = static_cast<std::uint32_t>(object->handle);
  const EngineError e = Execute(kActOpenDevice, &r, sizeof r);
  if (error) *error = e;
  return e == 0 ? r.device.Get() : 0;
}

EngineError CEngineClient::CloseObjectDevice(const CGuiObject* object) {
  if (!object) return kNoObject;
  LE32 h{static_cast<std::uint32_t>(object->handle)};
  return Execute(kActCloseDevice, &h, sizeof h);
}

namespace {
// A cancel request through the engine's cancel function with `hard`, or as
// the action before it gave one.
EngineError SendBreak(CEngineClient& client, int hard, std::int32_t action) {
  const EngineCancelFunc cancel = ProgressCancelQuery();
  const EngineError e = cancel ? static_cast<EngineError>(cancel(hard)) : client.Execute(action, nullptr, 0);
  ShowErrorBox(e, 0);
  return e;
}
}  // namespace

EngineError CEngineClient::Break() { return SendBreak(*this, -1, kActBreak); }

EngineError CEngineClient::Break2() { return SendBreak(*this, 0, kActBreak2); }

EngineError CEngineClient::OpenStep() {
  LE32 step{};
  const EngineError e = Execute(kActOpenStep, &step, sizeof step);
  if (e == 0) currentStep = step;
  return e;
}

EngineError CEngineClient::CloseStep() {
  if (currentStep == 0) return 0;
  LE32 step{};
  const EngineError e = Execute(kActCloseStep, &step, sizeof step);
  currentStep = e == 0 ? step.Get() : 0;
  return e;
}

EngineError CEngineClient::ApplyStep() {
  LE32 step{};
  const EngineError e = Execute(kActApplyStep, &step, sizeof step);
  if (e == 0) {
    currentStep = step;
  } else {
    while (currentStep != 0 && CloseStep() == 0) {
    }
  }
  ReadRootModel();
  return e;
}

EngineError CEngineClient::FillComputer(CGuiComputer* computer) {
  computer->lastError = BuildPcHandle(computer->pcRecord);
  if (computer->lastError) return computer->lastError;
  for (unsigned i = 0; i < computer->DiskCount(); ++i) {
    auto disk = std::make_unique<CGuiDisk>();
    disk->index = static_cast<std::int32_t>(i);
    disk->computer = computer;
    disk->handle = computer->DiskHandle(i);
    disk->lastError = FillDisk(disk.get());
    computer->disks.push_back(std::move(disk));
  }
  return 0;
}

EngineError CEngineClient::FillDisk(CGuiDisk* disk) {
  disk->lastError = GetDiskInfo(disk->handle, &disk->info);
  if (disk->lastError) return disk->lastError;
  for (std::int32_t i = 0;; ++i) {
    const std::int32_t h = GetPartitionHandle(disk->handle, i, -1);
    if (h < 0) break;
    auto p = std::make_unique<CGuiPartition>();
    p->index = i;
    p->disk = disk;
    p->handle = h;
    CGuiPartition* raw = p.get();
    disk->partitions.push_back(std::move(p));
    raw->lastError = FillPartition(raw);
  }
  return 0;
}

EngineError CEngineClient::FillPartition(CGuiPartition* partition) {
  partition->lastError = GetPartitionInfo(partition->handle, &partition->info);
  if (partition->lastError) return partition->lastError;
  if (!(partition->info.stateFlags & kStateExtended)) {
    partition->level = kLevelTop;
    return 0;
  }
  partition->level = kLevelExtended;
  for (std::int32_t i = 0;; ++i) {
    const std::int32_t h = GetPartitionHandle(partition->disk->handle, i, 0);
    if (h < 0) break;
    auto child = std::make_unique<CGuiPartition>();
    child->level = kLevelLogical;
    child->index = i;
    child->extended = partition;
    child->disk = partition->disk;
    child->handle = h;
    child->lastError = GetPartitionInfo(h, &child->info);
    partition->children.push_back(std::move(child));
  }
  return 0;
}

CGuiComputer* CEngineClient::GetModelOfStep(std::uint32_t step) {
  const std::uint32_t saved = currentStep;
  currentStep = step;
  auto model = std::make_unique<CGuiComputer>();
  const EngineError e = FillComputer(model.get());
  currentStep = saved;
  return e ? nullptr : model.release();
}

EngineError CEngineClient::ReadCurrentModel() {
  m_currentModel.reset(GetModelOfStep(currentStep));
  if (m_currentModel) return 0;
  auto probe = std::make_unique<CGuiComputer>();
  return FillComputer(probe.get());
}

EngineError CEngineClient::ReadRootModel() {
  m_rootModel.reset(GetModelOfStep(0));
  if (m_rootModel) return 0;
  auto probe = std::make_unique<CGuiComputer>();
  const std::uint32_t saved = currentStep;
  currentStep = 0;
  const EngineError e = FillComputer(probe.get());
  currentStep = saved;
  return e;
}

void CEngineClient::ForgetModels() {
  m_currentModel.reset();
  m_rootModel.reset();
}

CGuiComputer* CEngineClient::GetCurrentModel(bool fresh) {
  if (fresh) return GetModelOfStep(currentStep);
  if (!m_currentModel) ReadCurrentModel();
  return m_currentModel.get();
}

CGuiComputer* CEngineClient::GetRootModel(bool fresh) {
  if (fresh) return GetModelOfStep(0);
  if (!m_rootModel) ReadRootModel();
  return m_rootModel.get();
}

EngineSession* Session() { return g_session.get(); }
CEngineClient* EngineClient() { return g_session ? &g_session->client : nullptr; }

EngineArgs ReadEngineArgs(int argc, char** argv, bool quiet) {
  EngineArgs a;
  for (int i = 1; i < argc; ++i) {
    if (strcasecmp(argv[i], "/nochs") == 0) a.flags |= 8;
    if (strcasecmp(argv[i], "/ebios") == 0) a.flags |= 4;
    if (strcasecmp(argv[i], "/cdbe") == 0) a.flags |= 0x10;
    if (!quiet && strcasecmp(argv[i], "/restart") == 0) a.restart = true;
  }
  return a;
}

namespace {
// The question handler and the progress table; the engine forgets both when
// it stops.
EngineError RegisterCallbacks() {
  if (EngineError e = CEngineClient::SetCritAns(CritAnsHandler)) return e;
  std::uint8_t table[36];
  BuildProgressTable(table);
  return CEngineClient::SetProgressFunc(table);
}

StartResult Fail(bool quiet, EngineError e) {
  if (!quiet) {
    ShowErrorBox(e, 0);
    ClosePleaseWait();
  }
  g_session.reset();
  return StartResult::kFailed;
}
}  // namespace

StartResult StartEngine(bool quiet, int argc, char** argv) {
  // Every service reaches the engine through its tables, filled once per
  // process by the whole engine's start.
  RegisterWholeEngine();
  const EngineArgs args = ReadEngineArgs(argc, argv, quiet);
  g_session = std::make_unique<EngineSession>();
  if (EngineError e = RegisterCallbacks()) return Fail(quiet, e);
  CEngineClient::LoadSettings();
  if (CEngineClient::GetEngineVersion(g_session->version)) {
    if (!quiet) {
      ShowErrorMessage(getMessage(392));
      ClosePleaseWait();
    }
    g_session.reset();
    return StartResult::kFailed;
  }
  // The engine first finishes an operation a power loss interrupted (in
  // this progress window), then looks for the restart file where its commit
  // writes it and answers 73729 when there is none.
  if (args.restart) {
    SetMainStatus(3);
    OpenProgressWindow(false, false);
    const EngineError e = StartWholeEngine(args.flags | kInitRestart);
    SetMainStatus(6);
    CloseProgressWindow(true, false);
    SetMainStatus(0);
    if (e == 0) {
      const std::string restartLog = CRestartLog().path();
      StopEngine();
      ::unlink(restartLog.c_str());
      if (!quiet) ClosePleaseWait();
      g_session.reset();
      return StartResult::kResumed;
    }
    if (e != kNoRestartLog) return Fail(quiet, e);
    StopEngine();
    if (EngineError r = RegisterCallbacks()) return Fail(quiet, r);
  }
  if (!quiet) ShowPleaseWait(false, nullptr);
  if (EngineError e = StartWholeEngine(args.flags)) return Fail(quiet, e);
  // The screen drawn while the start finished an interrupted job read the
  // disks as the job found them; what the map shows now is what it left.
  g_session->client.ForgetModels();
  CGuiComputer probe;
  if (EngineError e = g_session->client.BuildPcHandle(probe.pcRecord)) {
    if (quiet || e == kNoRoot) {
      if (!quiet) ClosePleaseWait();
      StopEngine();
      g_session.reset();
      return StartResult::kFailed;
    }
    StopEngine();
    return Fail(quiet, e);
  }
  if (probe.DiskCount() == 0) {
    if (!quiet) {
      ShowErrorMessage(getMessage(190));
      ClosePleaseWait();
    }
    StopEngine();
    g_session.reset();
    return StartResult::kFailed;
  }
  if (!quiet) ClosePleaseWait();
  return StartResult::kReady;
}

EngineError CloseEngine() {
  if (!g_session) return 0;
  const EngineError e = StopEngine();
  g_session.reset();
  return e;
}

