#include "engine/core/EngineStart.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/RestartLog.h"
#include "engine/core/Commit.h"
#include "engine/core/CopyProgress.h"

#include <sys/stat.h>
#include "engine/core/ActCodeTable.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineServices.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/RestartServices.h"
#include "engine/core/Resume.h"
#include "engine/core/Settings.h"
#include "common/Packed.h"
#include "engine/core/StubAct.h"
#include "engine/core/Step.h"
#include "engine/core/StepServices.h"
#include "engine/core/VolumeCopy.h"
#include "engine/model/DiskCopy.h"
#include "bio/TextLog.h"
#include "bio/Mounts.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "vossel/vossel.h"

namespace {
bool RealModeForModel() { return engine::IsRealMode(); }
// The model's questions (confirmations of deletions, formats, its message
// boxes) go to the program's question handler once one is registered; with
// none they keep the model's own answer, yes.
std::uint32_t CritAnsForModel(std::uint32_t question, std::uint32_t extra) {
  if (!GetCritAnsHandler()) return 1;
  return static_cast<std::uint32_t>(::CallCritAns(static_cast<int>(question), static_cast<int>(extra)));
}
bool g_devicesOpen = false;

// What the block layer and its logs ask of the engine.
class CEngineHooks final : public bio::IEngineHooks {
 public:
  std::uint32_t CallCritAns(std::uint32_t question, std::uint32_t additional) override {
    return static_cast<std::uint32_t>(::CallCritAns(static_cast<int>(question), static_cast<int>(additional)));
  }
  CStep* ResolveRootStep() override { return engine::RootStep(); }
  EngineError LoadLayout(std::uint8_t* record) override {
    CopyCurrentSettings(reinterpret_cast<LayoutSettings*>(record));
    return zerr::kSuccess;
  }
  std::string GetModuleName() override { return EngineFolder(); }
  EngineError GetPartitionMountPoint(CPartitionBase* partition, std::string* out) override {
    if (!IsPartitionObject(partition)) return zerr::kBadParameter;
    auto info = std::make_unique<PartitionInfo>();
    std::memset(info.get(), 0, sizeof *info);
    ZRETURN_IF_ERROR(partition->GetPartitionInfo(info.get()));
    *out = std::string(info->mountPath, strnlen(info->mountPath, sizeof info->mountPath));
    return zerr::kSuccess;
  }
  std::string GetMessage(std::uint32_t number) override {
    const char* t = getMessage(number);
    return t ? t : "";
  }
};
CEngineHooks g_hooks;
}  // namespace

namespace {

CTextLog* g_vxlog = nullptr;
bool g_question37Asked = false;
bool g_driverStarted = false;
bool g_cdStarted = false;

// The component version table: entry 4 is the engine's own word, the other
// components are not separate libraries here.
EngineError CheckComponentVersions() {
  std::uint32_t table[13] = {};
  table[4] = 0x90091FC2;
  for (std::uint32_t v : table) {
    if (v == 0 || v == 0x90091FC2) continue;
    if (g_vxlog) {
      LogPrintf(g_vxlog, "Incompatible components versions.\n");
      for (int i = 4; i <= 9; ++i)
        if (i < 9 || table[9] != 0) LogPrintf(g_vxlog, "    component%d version = 0x%X.\n", i, table[i]);
    }
    return zerr::kIncompatibleVersion;
  }
  return zerr::kSuccess;
}

void Notice(std::uint32_t level, std::uint32_t message) {
  const char* text = getMessage(message);
  CurrentProgressFuncs().text(0, 4, level, 0, text ? text : "");
}

// Whether the file-system core's record names a job to finish; opens the
// block devices to look, and keeps them open only when it does.
bool InterruptedJobPending() {
  const RestartServices* rs = GetRestartServices();
  if (g_devicesOpen) return rs->isPending();
  if (InitBlockDevices(127) != zerr::kSuccess) {
    CloseBlockDevices();
    return false;
  }
  g_devicesOpen = rs->isPending();
  if (!g_devicesOpen) CloseBlockDevices();
  return g_devicesOpen;
}

// The disk copy's progress and smaller copies are the engine's, shared with
// its partition copies.
const DiskCopyServices kDiskCopyServices = {
    .progress = [](std::uint64_t total) -> std::unique_ptr<ICopyProgress> {
      return std::make_unique<CCopyProgress>(total, CCopyProgress::Gauge::kOperation);
    },
    .leastScaledSectors = LeastScaledSectors,
    .mostScaledSectors = MostScaledSectors,
    .copyVolumeSmaller = CopyVolumeSmaller,
    .testCopyTarget = TestCopyTarget,
};

void DeleteAllSteps() {
  CStep* newest = engine::RootStep();
  if (!newest) return;
  while (newest->Next()) newest = newest->Next();
  while (newest) {
    CStep* older = newest->Previous();
    delete newest;
    newest = older;
  }
}

}  // namespace

EngineError InitEngine(std::uint32_t flags) {
  if (auto connect = GetEngineServices().connectFsCore) connect(FsCoreMessageSink, CallCritAns);
  bio::SetEngineHooks(&g_hooks);
  SetRealModeHook(RealModeForModel);
  SetCritAnsHook(CritAnsForModel);
  SetDiskCopyServices(&kDiskCopyServices);
  FirstCallInit();
  // The restart file (operations planned across a reboot) is looked for
  // where the commit writes it. Without it a restart start does nothing,
  // unless the file-system core's record names a job a power loss cut
  // short: that one is finished whatever the start was asked for, and only
  // then is the missing file answered.
  bool noRestartLog = false;
  if (flags & kInitRestart) {
    CRestartLog probe;
    struct stat st;
    if (::stat(probe.path().c_str(), &st) != 0) {
      if (!InterruptedJobPending()) return zerr::kNoRestartLog;
      noRestartLog = true;
    }
  }
  if (!g_vxlog) {
    g_vxlog = new (std::nothrow) CTextLog("vxlog.txt", 0);
    if (g_vxlog) {
      SetDebugLog(g_vxlog);
      WriteLogHeader(8, 0x90091FC2);
    }
  }
  EngineError result = zerr::kSuccess;
  if (flags & kInitReinit) {
    if (!engine::RootStep()) return zerr::kNotInitialized;
    DeleteAllSteps();
  } else {
    if (!g_devicesOpen) {
      const EngineError e = InitBlockDevices(127);
      if (e != zerr::kSuccess) result = e | 0x10000;
      g_devicesOpen = e == zerr::kSuccess;
    }
    if (!g_question37Asked) {
      // The host's code-page answer is only asked for here; the strings
      // service asks again when the driver needs it.
      g_question37Asked = true;
      std::uint8_t record[kQuestion37Size] = {};
      AskCodePageQuestion(record);
    }
    if (result == zerr::kSuccess) result = CheckComponentVersions();
  }
  if (result != zerr::kSuccess) return result;
  const EngineServices& services = GetEngineServices();
  if (!g_driverStarted && services.startZynkApi) {
    Notice(1, 637);
    ZRETURN_IF_ERROR(services.startZynkApi());
    g_driverStarted = true;
  }
  if (!g_cdStarted && services.cdInit) {
    ZRETURN_IF_ERROR(services.cdInit(nullptr, 0));
    g_cdStarted = true;
  }
  Notice(3, 639);
  auto* root = new (std::nothrow) CStep();
  if (!root) return zerr::kNoMemory;
  result = root->ConstructRoot(flags);
  if (result != zerr::kSuccess) {
    delete root;
    return result;
  }
  InitBadBlockMaps(root);
  GetActCodeTable(false);
  // The block layer compares later kernel updates with what it knows now.
  std::vector<KernelPartitionNode> nodes;
  if (CollectKernelPartitions(root, &nodes) == zerr::kSuccess) {
    const std::vector<PartitionSnapshotEntry> entries = ToSnapshotEntries(nodes);
    SetPartitionSnapshot(entries.empty() ? nullptr : entries.data());
  }
  // A job the core left half done comes first: the operations of
  // restart.log were planned over the disks as that job leaves them. Its
  // resume may build the model again, so the root is looked up afresh.
  (void)ResumeInterruptedOperation(root);
  root = engine::RootStep();
  if ((flags & kInitRestart) && !noRestartLog) result = root ? ResumeRestart(root) : zerr::kNotInitialized;
  return noRestartLog && result == zerr::kSuccess ? zerr::kNoRestartLog : result;
}

EngineError StopEngine() {
  if (g_vxlog) {
    g_vxlog->Flush(engine::RootStep());
    SetDebugLog(nullptr);
    delete g_vxlog;
    g_vxlog = nullptr;
  }
  const EngineServices& services = GetEngineServices();
  CStep* root = engine::RootStep();
  if (root) {
    SaveLayout(nullptr);
    if (services.releaseArchives)
      for (CStep* s = root; s; s = s->Next()) services.releaseArchives(s);
  }
  // Only what was started is shut down: a library's reference is dropped
  // once for each start.
  if (g_cdStarted && services.cdDone) services.cdDone();
  if (g_driverStarted && services.shutdownZynkApi) services.shutdownZynkApi();
  g_driverStarted = false;
  if (root) {
    FreeMailLog();
    FreeBadBlockMaps();
    FreeActCodeTable();
    // Newest first: each step's model is a copy of its older step's.
    DeleteAllSteps();
    if (g_devicesOpen) {
      CloseBlockDevices();
      g_devicesOpen = false;
    }
  }
  g_cdStarted = false;
  engine::ResetRealMode();
  engine::SetUnattended(false);
  engine::SetRebuildNeeded(false);
  SetCritAnsHandler(nullptr);
  ResetProgressFuncs();
  bio::SetEngineHooks(nullptr);
  SetRealModeHook(nullptr);
  SetCritAnsHook(nullptr);
  SetDiskCopyServices(nullptr);
  return root ? zerr::kSuccess : zerr::kNotInitialized;
}

void* GetMailLog() { return nullptr; }

void FreeMailLog() {}

std::uint32_t OpenArchiveReaderByPath(std::uint32_t* archiveHandle, const char* path, std::uint32_t diskIndex,
                                      std::int32_t partitionIndex, bool usePartition) {
  if (archiveHandle) *archiveHandle = 0;
  CStep* root = engine::RootStep();
  if (!root || !path) return 0;
  const std::size_t pathLength = strnlen(path, kMaxArchivePath + 1);
  if (pathLength > kMaxArchivePath) return 0;
  const auto total = static_cast<std::uint32_t>(pathLength + 186);
  std::vector<std::uint8_t> request(total, 0);
  zbits::PutLE32(request.data(), total);
  std::memcpy(request.data() + 184, path, pathLength);
  if (usePartition) {
    CPc* pc = root->GetPc();
    CHardDisk* disk = pc ? pc->FindDiskByIndex(diskIndex) : nullptr;
    CVObject* p = disk && partitionIndex >= 0 ? disk->GetPartitionByOrder(partitionIndex) : nullptr;
    if (IsPartitionObject(p)) zbits::PutLE32(request.data() + 24, p->GetHandle());
  }
  if (stubAct(0, 278, request.data(), total) != zerr::kSuccess) return 0;
  const std::uint32_t archive = zbits::GetLE32(request.data() + 4);
  if (archiveHandle) *archiveHandle = archive;
  std::uint8_t reader[4] = {};
  if (stubAct(0, 320, reader, archive) != zerr::kSuccess) return 0;
  return zbits::GetLE32(reader);
}

EngineError CloseArchiveReaderOnRoot(void* record, std::uint32_t length) {
  if (!engine::RootStep()) return zerr::kSuccess;
  return stubAct(0, 321, record, length);
}

EngineError IsThereBVOnce(std::uint32_t* answer) {
  if (!answer) return zerr::kSuccess;
  *answer = 0;
  ZRETURN_IF_ERROR(InitEngine(0));
  std::uint8_t rec[4] = {};
  const EngineError e = stubAct(0, 333, rec, 4);
  *answer = zbits::GetLE32(rec);
  StopEngine();
  return e;
}

EngineError DeleteBVOnce(std::uint32_t value) {
  ZRETURN_IF_ERROR(InitEngine(0));
  std::uint8_t handle[4] = {};
  EngineError e = stubAct(0, 258, handle, 4);
  if (e != zerr::kSuccess) {
    StopEngine();
    return e;
  }
  const std::uint32_t step = zbits::GetLE32(handle);
  // The caller asked for the deletion: its confirmation is answered here,
  // and the answer is left in the engine log.
  SetCritAnsHandler(+[](int question, int additional) {
    const int answer = question == 1 ? 1 : 0;
    DebugLogPrintf("DeleteBVOnce: question %d (0x%X) answered %d\n", question, static_cast<unsigned>(additional),
                   answer);
    return answer;
  });
  std::uint8_t rec[4] = {};
  zbits::PutLE32(rec, value);
  e = stubAct(step, 334, rec, 4);
  std::uint8_t out[4] = {};
  if (e == zerr::kSuccess || e == zerr::kRestartNeeded)
    e = stubAct(step, 262, out, 4);
  else
    stubAct(step, 259, out, 4);
  StopEngine();
  return e == zerr::kRestartNeeded ? zerr::kSuccess : e;
}

void FsCoreMessageSink(std::uint32_t code, const char* text) {
  if (code == 5) {
    // The "text" of code 5 carries a percentage.
    ReportTotalsProgress(static_cast<float>(reinterpret_cast<std::uintptr_t>(text)));
    return;
  }
  // Code 3: a percentage begins again from 0, for a pass of its own.
  if (code == 3) {
    BeginTotalsPass();
    return;
  }
  if (code != 2 || !text) return;
  std::size_t n = std::strlen(text);
  if (n && text[n - 1] == '\n') --n;
  const bool cr = n && text[n - 1] == '\r';
  if (cr) --n;
  LogMessage(cr ? 1 : 0, 608, static_cast<int>(n), text);
}
