/*
 * Forwards volume identification to the installed driver, so engines can request it without naming
 * the code that does it.
 */
#include "vavezu/core/FsEngineOps.h"

#include "vavezu/core/CoreState.h"

namespace {
FsIdentifyFunc g_identify = nullptr;
}  // namespace

void SetFsIdentifyDriver(FsIdentifyFunc driver) { g_identify = driver; }

std::uint32_t IdentifyJobVolume(FsJobParams* job, FsVolumeInfo* info, DriveParams* drive) {
  return g_identify ? g_identify(job, info, drive) : fscore::kCodeInternal;
}
