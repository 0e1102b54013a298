#include "engine/model/ModelEnv.h"

namespace {
CModelSettings g_settings;
RealModeFn g_realMode = nullptr;
}  // namespace

CModelSettings& ModelSettings() { return g_settings; }

void SetRealModeHook(RealModeFn fn) { g_realMode = fn; }
bool IsRealMode() { return g_realMode && g_realMode(); }
