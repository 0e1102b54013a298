#pragma once
// Connects the file-system operation core to the layers below it, which
// cannot link it: the engine's restart services and message callbacks, the
// model's probe, the sector mover's used-sector test and the wipe's
// used-cluster maps. A program that links the core calls this once before
// it starts the engine.
#include <cstdint>

#include "engine/core/WipeEnumerators.h"
#include "engine/model/FsProbe.h"
#include "vavezu/core/SectorMover.h"

void RegisterFsCore();
// Undoes RegisterFsCore (tests).
void UnregisterFsCore();
// The partition objects' format, resize, check and label jobs (part of
// RegisterFsCore).
void RegisterFsCoreJobs();
void UnregisterFsCoreJobs();

// The slots' members, for tests that call them directly.
std::uint32_t CoreProbeHook(const FsSectorReader& read, PartitionRecord* record);
EngineError CoreClusterMap(CPartitionBase* partition, FsClusterMap* out);
const MoverFsAccess* CoreMoverAccess();
