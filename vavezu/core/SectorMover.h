#pragma once
// The sector mover: copies or moves the sectors of a partition to another
// place on the same disk or on another disk, in the direction that never
// overwrites a source sector before it was read, optionally recording each
// chunk in the restart record so that a move cut short by a power loss is
// finished at the next start; then fixes the target's boot sector.
#include <cstdint>

#include "common/EngineError.h"
#include "vavezu/core/CoreRecords.h"

namespace fscore {
// Sectors moved per request, unless source and target on one disk are
// closer than that: then a chunk is their distance, so no chunk overlaps
// its own destination.
inline constexpr std::uint32_t kMoveChunkSectors = 4064;
}  // namespace fscore

// What the mover learns of the source's file system when it is known.
struct MoverVolumeFacts {
  std::uint32_t firstDataSector = 0;   // sectors before it are always in use
  std::uint32_t sectorsPerCluster = 1;
  std::uint32_t window = 0x8000;       // blocks one cached window of the engine covers
};
// The file-system engines' used-sector test, as the mover reaches it: open
// the source volume of a job (0, or a core code: 128-255 and engine errors
// other than 0x10018 are fatal, anything else means an unknown file system
// whose every sector is copied), ask per sector counted from the volume's
// start, close.
struct MoverFsAccess {
  std::uint32_t (*open)(const SectorMoveJob& job, void** context, MoverVolumeFacts* facts);
  bool (*isBlockUsed)(void* context, std::uint32_t sector, std::uint32_t firstDataSector);
  void (*close)(void* context);
};
// Not owned; null: every file system is unknown.
void SetMoverFsAccess(const MoverFsAccess* access);

// Puts a new job (at chunk 0) into the restart record as the job to resume;
// restart support written after this finds the move pending.
void RecordMoveJob(const SectorMoveJob& job);

// Whether a move whose record names `chunksRecorded` chunks as moved may
// not yet have written over any of its source: a move that overlaps its
// source writes there only over chunks a record names, so none may have
// been written before the first record; any other move never does.
bool MoveLeavesSourceWhole(const SectorMoveJob& job, std::uint64_t chunksRecorded);

// The chunk and the number of chunks of a job.
std::uint32_t MoveChunkSize(const SectorMoveJob& job);
std::uint64_t MoveChunkCount(const SectorMoveJob& job);

// Runs a job: 0; 1 a disk's drive parameters cannot be read; 10 no memory;
// 13 a chunk count beyond the job; 128 a read or write failed (the move
// stops: nothing is copied from a buffer that was not filled); 0x10091
// cancelled; 0x10093 the wipe mode, which needs the free-space wipe.
std::uint32_t MovePartSectors(SectorMoveJob* job);
// The same for a job taken up again from the restart record: restart
// support is already installed and is not installed again.
std::uint32_t MovePartSectorsResumed(SectorMoveJob* job);

// The core's entry point: copies the first five words of the caller's move
// description, starts at chunk 0 and runs the job with cancellation enabled.
// Core codes become engine errors (0x10010 + code).
EngineError MovePartition(const std::uint8_t* description);
