// The whole engine as one shared library for the desktop programs' engine
// library to load; besides stubAct it gives the start that fills the
// engine's service tables, and the image files it opens as block devices.
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "enginehost/ImageDevices.h"
#include "enginehost/SharedVolumes.h"
#include "engine/core/EngineStart.h"
#include "enginehost/WholeEngine.h"

namespace {
// The folder this library was loaded from: an installation keeps the boot
// manager's code files beside the engine, whichever program loads it.
std::string LibraryFolder() {
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&LibraryFolder), &self) || !self.dli_fname) return {};
  const std::string path = self.dli_fname;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void QrvRegisterWholeEngine() { RegisterWholeEngine(); }
extern "C" __attribute__((visibility("default"))) std::uint32_t QrvStartEngine(std::uint32_t flags) {
  return StartWholeEngine(flags, LibraryFolder());
}
extern "C" __attribute__((visibility("default"))) std::uint32_t QrvStopEngine() { return StopEngine(); }

// An image file as a read-only block device under a handle that
// ResolveEngineBlock resolves as a partition's device: a file of this
// computer by its absolute path, or a file of a partition's volume by its
// driver URL ("zyn://address/path"). 0, or a system error (a missing file,
// a folder, a damaged table).
extern "C" __attribute__((visibility("default"))) std::uint32_t QrvOpenImage(const char* path, std::uint32_t* handle) {
  return enginehost::OpenImageDevice(path, handle);
}

extern "C" __attribute__((visibility("default"))) std::uint32_t QrvReleaseImage(std::uint32_t handle) {
  return enginehost::ReleaseImageDevice(handle);
}

// The partitions' volumes for the browser (enginehost/SharedVolumeApi.h),
// and their settling around an apply.
extern "C" __attribute__((visibility("default"))) const void* QrvSharedVolumes() {
  return enginehost::SharedVolumes();
}

extern "C" __attribute__((visibility("default"))) void QrvSettleSharedVolumes() { enginehost::SettleSharedVolumes(); }
