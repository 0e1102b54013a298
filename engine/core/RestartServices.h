#pragma once
// The file-system core's restart services as the engine reaches them. The
// core lies above the engine in the build, so a program that links it
// registers its table here; with none registered nothing is ever pending.
#include <cstdint>

#include "common/EngineError.h"
#include "engine/model/DataMove.h"

class CPc;
class CPartitionBase;

// The job header the core keeps for the engine: what the finished job did
// to the partition, so that the table can follow it.
struct RestartJobHeader {
  std::uint32_t diskIndex = 0;       // counted from 0
  std::uint32_t oldFirstSector = 0;
  std::uint32_t newFirstSector = 0;
  std::uint32_t newSectorCount = 0;
  std::uint8_t typeId = 0;           // partition-table type id of the partition
  std::uint8_t option = 0;
  std::uint8_t state = 0;            // kRestartMakeActive, kRestartHide
};

struct RestartServices {
  // True when the boot disk carries the record of an unfinished job.
  bool (*isPending)();
  // Finishes the pending job; its result as an engine error. The record
  // stays until discard removes it, so that a power loss before the table
  // follows the job finds it again.
  EngineError (*resume)();
  // Removes the pending record and puts the real master boot record back;
  // an error when sector 0 could not be restored.
  EngineError (*discard)();
  // The job header; false when none is valid.
  bool (*getJobHeader)(RestartJobHeader* out);
  // Marks the job header as used.
  void (*invalidateJobHeader)();
  // Lets the Windows boot configuration follow a moved partition (old first
  // sector and size, the partition at its new place); null when no program
  // provides it.
  EngineError (*fixBootConfigForMovedPartition)(CPc* pc, std::uint32_t oldFirstSector, std::uint32_t oldSectorCount,
                                                CPartitionBase* partition);
  // The core's sector mover for the model's moves and copies of partition
  // data (DataMove.h); null: the model copies the sectors itself.
  SectorMoverFn moveSectors;
  // The goal of an operation of several jobs that the record keeps
  // (DataMove.h); false when it keeps none. Null: none is ever kept.
  bool (*getGoal)(StagedGoal* out) = nullptr;
  // The scopes of such operations for the model; null: none is recorded.
  const StagedOperationHooks* staged = nullptr;
  // True when the record names a job left half done (a resume of it, or a
  // job of what its operation had left, stopped after it began changing
  // data): the record must stay for the next start. Null: never.
  bool (*jobHalfDone)() = nullptr;
  // True while removing the pending record leaves every volume the table
  // names whole (the job has not yet written what its old volume needs);
  // false once only finishing the job makes the volume whole again. Null:
  // always true.
  bool (*discardKeepsVolume)() = nullptr;
};

// Not owned; null removes the table. The table's mover becomes the model's.
void SetRestartServices(const RestartServices* services);
// The registered table, or a table whose job is never pending.
const RestartServices* GetRestartServices();
