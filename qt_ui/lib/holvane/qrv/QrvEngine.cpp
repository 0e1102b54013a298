// The whole engine as one shared library for the desktop programs' engine
// library to load; besides stubAct it gives the start that fills the
// engine's service tables.
#include "engine/core/EngineStart.h"
#include "enginehost/WholeEngine.h"

extern "C" __attribute__((visibility("default"))) void QrvRegisterWholeEngine() { RegisterWholeEngine(); }
extern "C" __attribute__((visibility("default"))) std::uint32_t QrvStartEngine(std::uint32_t flags) {
  return StartWholeEngine(flags);
}
extern "C" __attribute__((visibility("default"))) std::uint32_t QrvStopEngine() { return StopEngine(); }
