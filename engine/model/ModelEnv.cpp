#include "engine/model/ModelEnv.h"

namespace {
CModelSettings g_settings;
RealModeFn g_realMode = nullptr;
CritAnsFn g_critAns = nullptr;
}  // namespace

CModelSettings& ModelSettings() { return g_settings; }

void SetRealModeHook(RealModeFn fn) { g_realMode = fn; }
bool IsRealMode() { return g_realMode && g_realMode(); }

void SetCritAnsHook(CritAnsFn fn) { g_critAns = fn; }
std::uint32_t CallCritAns(std::uint32_t question, std::uint32_t extra) { return g_critAns ? g_critAns(question, extra) : 1; }
