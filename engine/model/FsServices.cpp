#include "engine/model/FsServices.h"

#include "engine/model/FsObject.h"

namespace {
FsJobServices g_fsJobServices;
}  // namespace

void SetFsJobServices(const FsJobServices* services) { g_fsJobServices = services ? *services : FsJobServices{}; }
const FsJobServices& GetFsJobServices() { return g_fsJobServices; }

EngineError FormatResultToError(std::uint32_t code) {
  if (code > 0xFFFF) return code;
  const std::uint32_t low = code & 0xFF;
  if (low == 0) return zerr::kSuccess;
  if (low == kCoreNotThisFs) return zerr::kInvalidOpcode;
  return CoreResultToError(low);
}
