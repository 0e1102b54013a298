#pragma once
// Services of a step's model: the in-use check before an apply and the
// bad-block maps the disk layer records failed transfers in.
#include <cstdint>

#include "common/EngineError.h"

class CBadBlockMaps;
class CStep;

// 1 when a queued operation of the step or an older one touches an object
// the system uses, else 0.
EngineError CheckApplyStep(CStep* step);

// Once per program: one map per disk of the step's computer that is not
// dynamic; installs the disk layer's error callback.
void InitBadBlockMaps(CStep* step);
void FreeBadBlockMaps();
CBadBlockMaps* GetBadBlockMaps();
// The handle under which action 533 hands the maps out.
std::uint32_t BadBlockMapsHandle();
// The disk layer's callback for a failed or retried transfer.
int OnDiskIoError(int disk, std::uint64_t sector, std::uint32_t count, int code, int* answer);
