#pragma once
// The engine's layout settings as the partition objects read them. The
// engine lies above the model in the build, so the program that links both
// installs the loader (RegisterFsCore); without one what the settings
// switch on is not done.
#include "common/EngineError.h"
#include "vossel/LayoutSettings.h"

using LayoutLoadFn = EngineError (*)(LayoutSettings* out);
void SetLayoutLoadHook(LayoutLoadFn fn);
// The current settings; false (and *out cleared) without a loader or when
// it fails.
bool LoadModelLayout(LayoutSettings* out);
