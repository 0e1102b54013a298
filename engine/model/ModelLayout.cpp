/*
 * Fetches the layout settings through the installed loader; whatever a failing loader left behind
 * is wiped to zero bytes.
 */
#include "engine/model/ModelLayout.h"

#include <cstring>

namespace {
LayoutLoadFn g_load = nullptr;
}

void SetLayoutLoadHook(LayoutLoadFn fn) { g_load = fn; }

bool LoadModelLayout(LayoutSettings* out) {
  std::memset(out, 0, sizeof *out);
  if (!g_load) return false;
  if (g_load(out) == zerr::kSuccess) return true;
  std::memset(out, 0, sizeof *out);
  return false;
}
