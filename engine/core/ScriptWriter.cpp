#include "engine/core/ScriptWriter.h"

#include "engine/core/Dispatch.h"

EngineError GenerateScript(CStep*, std::uint8_t*, std::uint32_t) { return kNotSupported; }
