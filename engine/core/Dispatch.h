#pragma once
// Routing of every step-addressed action by its row of the action table.
#include <cstdint>

#include "common/EngineError.h"

class CStep;
struct PendingOp;

// The step dispatcher: queues the request when the step is virtual and the
// code is queued, routes it by its row, journals it and stores the result in
// the queued entry. A code without a row answers 65683.
EngineError DispatchStep(CStep* step, std::int32_t action, void* record, std::uint32_t length);

// The shortest record an action's handler accepts and the error for a
// shorter (or, with exact, any other) length. False for codes whose handler
// checks nothing.
struct ActionLengthRule {
  std::int32_t code;
  std::uint32_t minimum;
  EngineError shortError;
  bool exact;
};
bool FindActionLengthRule(std::int32_t code, ActionLengthRule* out);

// An action's request record, byte by byte.
inline std::uint8_t* RecordBytes(void* record) { return static_cast<std::uint8_t*>(record); }

// Handlers that are not linked into this engine answer this ("not supported").
inline constexpr EngineError kNotSupported = 0x10093;
