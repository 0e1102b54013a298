#pragma once
// Routing of every step-addressed action: the step dispatcher, the range
// dispatchers and the table of record lengths each action accepts.
#include <cstdint>

#include "common/EngineError.h"

class CStep;
struct PendingOp;

// The step dispatcher: queues the request when the step is virtual and the
// code is queued, routes it, journals it and stores the result in the entry.
EngineError DispatchStep(CStep* step, std::int32_t action, void* record, std::uint32_t length);

EngineError DispatchSettingsAction(CStep* step, std::int32_t code, void* record, std::uint32_t length);
EngineError DispatchDiskAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError DispatchPartitionAction(CStep* step, std::int32_t code, void* record, std::uint32_t length);
EngineError DispatchHandleAction(CStep* step, std::int32_t code, void* record, std::uint32_t length);
EngineError DispatchStepAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError DispatchExtendedAction(CStep* step, std::int32_t code, void* record, std::uint32_t length,
                                   PendingOp* op);
EngineError DispatchBootAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);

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

// Handlers that are not linked into this engine answer this ("not supported").
inline constexpr EngineError kNotSupported = 0x10093;
