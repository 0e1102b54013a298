#include "engine/core/EngineStart.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/RestartLog.h"
#include "engine/core/Commit.h"

#include <sys/stat.h>
#include "engine/core/ActCodeTable.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "vossel/vossel.h"

namespace {
bool RealModeForModel() { return engine::IsRealMode(); }
bool g_devicesOpen = false;

// What the block layer and its logs ask of the engine.
class CEngineHooks final : public bio::IEngineHooks {
 public:
  std::uint32_t CallCritAns(std::uint32_t question, std::uint32_t additional) override {
    return static_cast<std::uint32_t>(::CallCritAns(static_cast<int>(question), static_cast<int>(additional)));
  }
  CStep* ResolveRootStep() override { return engine::RootStep(); }
  EngineError LoadLayout(std::uint8_t* record) override {
    LayoutSettings s{};
    ::LoadLayout(&s);
    std::memcpy(record, &s, sizeof s);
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

EngineError InitEngine(std::uint32_t flags) {
  bio::SetEngineHooks(&g_hooks);
  FirstCallInit();
  // The restart file is looked for where the commit writes it.
  if (flags & kInitRestart) {
    CRestartLog probe;
    struct stat st;
    if (::stat(probe.path().c_str(), &st) != 0) return zerr::kNoRestartLog;
  }
  if (engine::RootStep()) {
    if (!(flags & kInitReinit)) return zerr::kStubExists;
    delete engine::RootStep();  // deletes the newer steps' links too
  }
  SetRealModeHook(RealModeForModel);
  if (!g_devicesOpen) {
    ZRETURN_IF_ERROR(InitBlockDevices(127));
    g_devicesOpen = true;
  }
  auto* root = new (std::nothrow) CStep();
  if (!root) return zerr::kNoMemory;
  const EngineError e = root->ConstructRoot(flags);
  if (e != zerr::kSuccess) {
    delete root;
    return e;
  }
  GetActCodeTable(false);
  if (flags & kInitRestart) return ResumeRestart(root);
  return zerr::kSuccess;
}

EngineError StopEngine() {
  CStep* root = engine::RootStep();
  if (!root) return zerr::kNotInitialized;
  SaveLayout(nullptr);
  // Newest first: a step's model is a copy of its older step's.
  CStep* newest = root;
  while (newest->Next()) newest = newest->Next();
  while (newest) {
    CStep* older = newest->Previous();
    delete newest;
    newest = older;
  }
  engine::ResetRealMode();
  engine::SetUnattended(false);
  SetCritAnsHandler(nullptr);
  ResetProgressFuncs();
  FreeActCodeTable();
  if (g_devicesOpen) {
    CloseBlockDevices();
    g_devicesOpen = false;
  }
  bio::SetEngineHooks(nullptr);
  SetRealModeHook(nullptr);
  return zerr::kSuccess;
}

EngineError GenerateScript(CStep* step, std::uint8_t* request, std::uint32_t length) {
  // The script writer is not linked into this engine.
  (void)step;
  (void)request;
  (void)length;
  return kNotSupported;
}
