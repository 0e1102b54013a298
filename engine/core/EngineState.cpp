#include "engine/core/EngineState.h"

#include "engine/model/ModelEnv.h"

namespace engine {
namespace {
int g_realDepth = 0;
std::uint32_t g_break = 0;
std::uint32_t g_softBreak = 0;
std::uint32_t g_dataAtRisk = 0;
bool g_unattended = false;
CStep* g_root = nullptr;
}  // namespace

bool IsRealMode() { return g_realDepth > 0; }
void EnterRealMode() { ++g_realDepth; }
void LeaveRealMode() {
  if (g_realDepth > 0) --g_realDepth;
}
void ResetRealMode() { g_realDepth = 0; }
int RealModeDepth() { return g_realDepth; }

void SetBreak(std::uint32_t value) { g_break = value; }
std::uint32_t IsBreak() { return g_break; }
void SetSoftBreak(std::uint32_t value) { g_softBreak = value; }
std::uint32_t IsSoftBreak() { return g_softBreak; }

void SetDataAtRisk(std::uint32_t value) { g_dataAtRisk = value; }
std::uint32_t IsDataAtRisk() { return g_dataAtRisk; }

void SetUnattended(bool on) { g_unattended = on; }
bool IsUnattended() { return g_unattended; }

CStep* RootStep() { return g_root; }
void SetRootStep(CStep* step) { g_root = step; }

}  // namespace engine
