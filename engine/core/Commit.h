#pragma once
// Committing a step: the queued operations of the step and of its older
// steps are carried out on the disks, in order, through the same handlers.
#include "common/EngineError.h"

class CStep;

// Action 262; the record (4 bytes) is not read.
EngineError ApplyStep(CStep* step, void* record);
// Action 285: 1 when a queued operation of the step or an older one touches
// an object in use, else 0.
EngineError CheckApplyStep(CStep* step);
