#include "engine/model/ModelEnv.h"

namespace {
CModelSettings g_settings;
RealModeFn g_realMode = nullptr;
FsMountableFn g_mountable = nullptr;
}  // namespace

CModelSettings& ModelSettings() { return g_settings; }

void SetRealModeHook(RealModeFn fn) { g_realMode = fn; }
bool IsRealMode() { return g_realMode && g_realMode(); }

void SetFsMountableHook(FsMountableFn fn) { g_mountable = fn; }
bool IsFsKindMountable(std::uint8_t fsKind) { return g_mountable && g_mountable(fsKind); }
