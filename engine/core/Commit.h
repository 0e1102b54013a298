#pragma once
// Committing a step: the queued operations of the step and of its older
// steps are carried out on the disks, in order, through the same handlers.
#include "common/EngineError.h"

class CStep;
struct PendingOp;

#include <cstdint>

// Operations after which the whole model is rebuilt from the disks.
bool IsRebuildCode(std::int32_t action);
// False for an operation whose interruption can lose data: while it runs the
// engine marks the data at risk.
bool IsInterruptSafe(const PendingOp* op);

// Action 262; the record (4 bytes) is not read.
EngineError ApplyStep(CStep* step, void* record);
// Actions 262 (restartOnly false) and 298 (true: the operations go to
// restart.log for the next start and nothing is carried out; 69643).
EngineError ApplySteps(CStep* step, bool restartOnly);
// Writes every pending operation of the chain, oldest step first, to
// restart.log (replacing it); records hold object ids, never handles.
EngineError WriteRestartSteps(CStep* step);
// The recovery-environment record (kind 778, 1,237 bytes) goes first into
// restart.log, followed by the operations the file already holds (up to a
// damaged record, whose code is returned). Null: as above.
inline constexpr std::int32_t kRestartBootKind = 778;
inline constexpr std::uint32_t kRestartBootRecordSize = 1237;
EngineError WriteRestartSteps(CStep* step, const std::uint8_t* bootRecord);
// An operation that a power loss must not lose between the writes of its
// stages puts its own record first in restart.log (nothing when the file
// starts with these bytes already), the others kept behind it; one
// replayed from the file takes the place of its own first record there
// (`replacing`: that record's data, or null). It takes it out again once
// the stage that needs it is past: the first record is removed when it is
// of `kind` and `match` accepts its data (the file goes when nothing is
// left). Both leave the file whole or as it was.
using RestartRecordMatch = bool (*)(const std::uint8_t* data, std::uint32_t length, const void* context);
EngineError PutRestartRecordFirst(std::int32_t kind, const std::uint8_t* data, std::uint32_t length,
                                  const std::uint8_t* replacing = nullptr, std::uint32_t replacingLength = 0);
EngineError DropFirstRestartRecord(std::int32_t kind, RestartRecordMatch match, const void* context);
// Carries out the operations of restart.log on the root. The file shrinks
// to the operations not yet carried out after each one, so a crash during
// the replay repeats none that finished and loses none that did not.
EngineError ResumeRestart(CStep* root);
// Tests: called before the replay of restart record `index`.
using ReplayObserver = void (*)(std::uint32_t index);
void SetReplayObserver(ReplayObserver observer);
// Clears the handle fields of a queued record of this action (they name
// objects of one process only); false when the record is too short for the
// action, which is then not written or replayed.
bool ScrubRecordHandles(std::int32_t action, std::uint8_t* record, std::uint32_t length);
