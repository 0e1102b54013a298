#pragma once
// What the action handlers share: their form, and the lookups every handler
// needs to address model objects. The handlers are named in the action
// table (ActionTable.h).
#include <cstddef>
#include <cstdint>

#include "common/EngineError.h"
#include "engine/model/VObject.h"

class CStep;
struct PendingOp;

// A handler runs after the queueing and the length rule of its code's row;
// op is the queued copy in a virtual step, else null.
using ActionHandler = EngineError (*)(CStep* step, std::int32_t code, void* record, std::uint32_t length,
                                      PendingOp* op);
// The length check of a code's row; a null record counts as a short one.
bool LengthRefused(std::int32_t code, const void* record, std::uint32_t length, EngineError* error);
// The step that owns a model object (its parents walked up), or null.
CStep* OwningStep(CVObject* object);
// The object an ObjectId stored in a record names in the step, or null
// (the step's last error then says why).
CVObject* ObjectFromId(CStep* step, const std::uint8_t* at);
// A partition object by handle; null for anything else.
CVObject* PartitionFromHandle(ZHandle h);
// The partition a 457-byte PartitionRecord names: with byte 140 set the ids
// at 141 (the partition) and 297 (the second object) are resolved in the
// step and their handles written to 453 and 120 first. 65556 when the
// handle names no partition, 69639 when the partition is another step's.
// A handler whose work needs a subsystem not linked in answers kNotSupported
// (Dispatch.h).
EngineError ResolveRecordPartition(CStep* step, std::uint8_t* record, CVObject** out);
