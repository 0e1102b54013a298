// Loading the engine library.
#include "qt_ui/lib/holvane/EngineEntry.h"

#include <dlfcn.h>

#include <QFile>
#include <QFileInfo>
#include <mutex>

#include "enginehost/SharedVolumeApi.h"
#include "qt_ui/lib/holvane/Paths.h"

namespace {

StubActProc g_proc = nullptr;
using ResolveBlockProc = void* (*)(std::uint32_t);
ResolveBlockProc g_resolveBlock = nullptr;
using SharedVolumesProc = const void* (*)();
SharedVolumesProc g_sharedVolumes = nullptr;
std::once_flag g_once;

void Load() {
  QStringList folders{GetAppSubDirectory(4)};
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&GetStubActProc), &self) && self.dli_fname)
    folders << QFileInfo(QFile::decodeName(self.dli_fname)).absolutePath() + '/';
  for (const QString& folder : folders) {
    if (folder.isEmpty() || !folder.startsWith('/')) continue;
    void* library = dlopen(QFile::encodeName(folder + QStringLiteral("libqrv.so")).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library) continue;
    g_proc = reinterpret_cast<StubActProc>(dlsym(library, "stubAct"));
    g_resolveBlock = reinterpret_cast<ResolveBlockProc>(dlsym(library, "QrvResolveBlock"));
    g_sharedVolumes = reinterpret_cast<SharedVolumesProc>(dlsym(library, "QrvSharedVolumes"));
    if (g_proc) return;
    g_resolveBlock = nullptr;
    g_sharedVolumes = nullptr;
    dlclose(library);
  }
}

}  // namespace

StubActProc GetStubActProc() {
  std::call_once(g_once, Load);
  return g_proc;
}

std::uint32_t CallStubAct(std::int32_t action, void* record, std::uint32_t length) {
  const StubActProc proc = GetStubActProc();
  return proc ? proc(0, action, record, length) : kQuarvexNotLoaded;
}

ZYNK::CRWBlock* ResolveEngineBlock(std::uint32_t handle) {
  std::call_once(g_once, Load);
  return g_resolveBlock && handle ? static_cast<ZYNK::CRWBlock*>(g_resolveBlock(handle)) : nullptr;
}

const enginehost::SharedVolumeApi* GetSharedVolumeApi() {
  std::call_once(g_once, Load);
  const auto* api = static_cast<const enginehost::SharedVolumeApi*>(g_sharedVolumes ? g_sharedVolumes() : nullptr);
  // A table of another build's shape is not used.
  return api && api->size == sizeof(enginehost::SharedVolumeApi) ? api : nullptr;
}
