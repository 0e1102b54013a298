#include "engine/model/BootConfig.h"

namespace {
BootConfigFixers g_fixers;
}  // namespace

void SetBootConfigFixers(const BootConfigFixers* fixers) { g_fixers = fixers ? *fixers : BootConfigFixers{}; }
const BootConfigFixers& BootConfig() { return g_fixers; }
