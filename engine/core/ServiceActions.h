#pragma once
// Dry runs of moves and copies in a throw-away step, and the small
// step-level services of the engine.
// Handlers of the action table (ActionHandlers.h).
#include <cstdint>
#include <initializer_list>

#include "common/EngineError.h"

class CStep;

// Runs one action on a copy of the record in a child step of `step` that is
// closed afterwards, with the journal off and real mode left for the call:
// the step's queue and model, the disks, the journal and the caller's
// record stay as they were. The result is the action's, or the failure to
// open the child step. The handles at `handleFields` of the copy that name
// objects of `step` are turned into the handles of their counterparts in
// the child step, so the action finds them there as it would in `step`.
EngineError DryRunInStep(CStep* step, std::int32_t code, const void* record, std::uint32_t length,
                         std::initializer_list<std::uint32_t> handleFields = {});
