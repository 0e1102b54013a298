#include "engine/core/EngineState.h"

#include "bio/BlockDevices.h"
#include "engine/model/VObject.h"

namespace engine {
namespace {
int g_realDepth = 0;
std::uint32_t g_break = 0;
std::uint32_t g_softBreak = 0;
std::uint32_t g_dataAtRisk = 0;
bool g_unattended = false;
bool g_rebuildNeeded = false;
CStep* g_root = nullptr;
}  // namespace

// The model unmounts volumes for raw access only inside real mode: its
// unmount lock follows the depth.
bool IsRealMode() { return g_realDepth > 0; }
void EnterRealMode() {
  ++g_realDepth;
  EnterUnmountLock();
}
void LeaveRealMode() {
  if (g_realDepth <= 0) return;
  --g_realDepth;
  LeaveUnmountLock();
}
void ResetRealMode() {
  while (g_realDepth > 0) LeaveRealMode();
}
int RealModeDepth() { return g_realDepth; }

void SetBreak(std::uint32_t value) {
  g_break = value;
  DiskSetBreak(value != 0 ? 1 : 0);
}
void ClearBreakValue() { g_break = 0; }
std::uint32_t IsBreak() { return g_break; }
void SetSoftBreak(std::uint32_t value) { g_softBreak = value; }
std::uint32_t IsSoftBreak() { return g_softBreak; }

void SetDataAtRisk(std::uint32_t value) { g_dataAtRisk = value; }
std::uint32_t IsDataAtRisk() { return g_dataAtRisk; }

void SetRebuildNeeded(bool on) { g_rebuildNeeded = on; }
bool IsRebuildNeeded() { return g_rebuildNeeded; }

void SetUnattended(bool on) { g_unattended = on; }
bool IsUnattended() { return g_unattended; }

CStep* RootStep() { return g_root; }
void SetRootStep(CStep* step) { g_root = step; }

}  // namespace engine
