#pragma once
// The operation script writer: the queued operations of a step written out
// as a script for the scheduler's interpreter.
#include <cstdint>

#include "common/EngineError.h"

class CStep;

// generateScript (296).
EngineError GenerateScript(CStep* step, std::uint8_t* request, std::uint32_t length);
