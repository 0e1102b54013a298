#pragma once
// Moving or copying a partition's data to another place, and then writing
// the table that points at it. With the file-system core linked this goes
// through its sector mover: a move on one disk is restartable, its job is
// registered before the first data write and restart support stands until
// the table names the new place, so a power loss anywhere in between is
// finished at the next start. Without the core the model copies the sectors
// itself through the block layer's copy routine, with no restart record.
#include <cstdint>

#include "bio/SectorCopy.h"
#include "common/EngineError.h"

class CHardDisk;
class CPartitionBase;

// The state of a moved partition that the table gets back after a resumed
// move (the job header's state byte).
inline constexpr std::uint8_t kRestartMakeActive = 0x01;
inline constexpr std::uint8_t kRestartHide = 0x02;
// The partition grows over the partitions that begin inside its new span
// (a merge), which leave the table first.
inline constexpr std::uint8_t kRestartJoinNext = 0x04;
// What a merged volume becomes afterwards (the merge's job header option):
// two FAT volumes are merged as NTFS and made FAT again.
inline constexpr std::uint8_t kMergeStaysNtfs = 0;
inline constexpr std::uint8_t kMergeThenFat16 = 1;
inline constexpr std::uint8_t kMergeThenFat32 = 2;

struct PartitionDataMove {
  CHardDisk* source = nullptr;
  CHardDisk* target = nullptr;      // the source for a move on one disk
  std::uint32_t sourceFirst = 0;
  std::uint32_t targetFirst = 0;
  std::uint32_t count = 0;          // sectors of data
  std::uint32_t newSectorCount = 0; // the partition's size at its new place
  std::uint8_t typeId = 0;          // the partition's type id
  std::uint8_t state = 0;           // kRestartMakeActive, kRestartHide
  bool verify = false;              // every write is read back
  bool everySector = false;         // free sectors are copied too, the file system not consulted
  // Restart support for the move (a move in place on one disk).
  bool restartable = false;
  // Progress and cancel between chunks of the model's own copy; null: none.
  bio::ISectorCopyHooks* hooks = nullptr;
};

// The description the mover receives: the disks by BIOS number, and the
// hidden sectors the boot sector at the target must name.
struct SectorMoveRequest {
  std::uint8_t sourceDrive = 0;
  std::uint8_t targetDrive = 0;
  std::uint32_t sourceFirst = 0;
  std::uint32_t targetFirst = 0;
  std::uint32_t count = 0;
  std::uint32_t hiddenSectors = 0;  // written into a FAT or NTFS boot sector at the target
  bool fixBootSector = false;       // the source's boot sector named its old place
  bool verify = false;
  bool everySector = false;
  bool restartable = false;
  // The job header (restartable moves): the partition's disk index, its new
  // size, its type id and state.
  std::uint32_t diskIndex = 0;
  std::uint32_t newSectorCount = 0;
  std::uint8_t typeId = 0;
  std::uint8_t state = 0;
};

// Writes the table that points at the data's new place; an engine error.
using PartitionCommitFn = EngineError (*)(void* context);
// The mover: moves the data, then runs commit (null: nothing to write) while
// restart support still stands, then ends restart support. A failure after
// the move began overwriting its own source, or a failed commit, leaves the
// job pending for the next start. An engine error.
using SectorMoverFn = EngineError (*)(const SectorMoveRequest& request, PartitionCommitFn commit, void* context);
// Not owned; null: the model's own copy.
void SetSectorMover(SectorMoverFn mover);

// An operation of several jobs on one disk: a move with a resize (each a
// job of its own), a boundary moved between two partitions, the move of an
// extended partition with its logicals. Its goal is recorded with restart
// support before its first job's first write and stays until its last
// job's table is written, so that a power loss in any job, or between two,
// is finished to the goal at the next start (or the start says what it
// could not finish).
inline constexpr std::uint8_t kStagedPartition = 1;  // the partition takes the goal's place and size
inline constexpr std::uint8_t kStagedBoundary = 2;   // so, then the partition before it grows to meet it
inline constexpr std::uint8_t kStagedExtended = 3;   // the extended partition moves there with its logicals
// The partition before it first ends where the goal begins (its volume
// shrunk by the driver, which keeps no job of its own for a restart), then
// the partition takes the goal's place and size.
inline constexpr std::uint8_t kStagedShrunkBoundary = 4;
struct StagedGoal {
  std::uint8_t kind = 0;
  std::uint32_t diskIndex = 0;   // counted from 0
  std::uint32_t startFirst = 0;  // the partition's first sector when the operation begins
  std::uint32_t goalFirst = 0;
  std::uint32_t goalCount = 0;
  // The operation's jobs begun so far, each counted with its first record:
  // from the second on, the first one's result stands in the table. For
  // the move of an extended partition, its logicals in the order they move:
  // those before the last begun stand at their new places.
  std::uint32_t done = 0;
};
// begin: before the first job; end: after the last one (or the failed
// one), with the operation's result, which it returns unless ending
// restart support failed; advance: the count of the goal's `done`, taken
// to the disk with the record of the next job. Scopes nest: only the
// outermost records a goal.
// A job that keeps no record of its own (a volume its driver resizes):
// holdTable puts the entry the table is to give the partition (the
// request's target place and new size) into the record's job header on
// the disk at once, so that a start after a power loss in the job writes
// the table again and finishes the operation; releaseTable drops it once
// the table names it.
struct StagedOperationHooks {
  EngineError (*begin)(const StagedGoal& goal);
  EngineError (*end)(EngineError result);
  void (*advance)(std::uint32_t done);
  EngineError (*holdTable)(const SectorMoveRequest& entry);
  void (*releaseTable)();
};
// Not owned; null: operations run their jobs one after the other with
// nothing recorded between them.
void SetStagedOperationHooks(const StagedOperationHooks* hooks);
// The scope of one operation (real mode, a disk of the machine); a disk
// without restart support runs the jobs as they come.
class CStagedOperation {
 public:
  CStagedOperation() = default;
  CStagedOperation(const CStagedOperation&) = delete;
  CStagedOperation& operator=(const CStagedOperation&) = delete;
  ~CStagedOperation();
  [[nodiscard]] EngineError Begin(CHardDisk* disk, const StagedGoal& goal);
  // The goal's `done` from now on (nothing outside a recorded scope, nor in
  // a scope inside another, whose jobs are the outer operation's one).
  void Advance(std::uint32_t done);
  // The operation's result, or the failure to end restart support.
  [[nodiscard]] EngineError End(EngineError result);

 private:
  bool m_open = false;
  bool m_outermost = false;
};

// The hooks' holdTable and releaseTable for a partition that stays at its
// first sector with `count` sectors, inside a recorded operation (nothing
// otherwise).
EngineError HoldPartitionTable(CPartitionBase* partition, std::uint32_t count);
void ReleasePartitionTable();

// Moves the data (real mode only; a virtual disk holds none) and commits.
EngineError MovePartitionData(const PartitionDataMove& move, PartitionCommitFn commit, void* context);
template <typename F>
EngineError MovePartitionData(const PartitionDataMove& move, F& commit) {
  return MovePartitionData(move, [](void* c) { return (*static_cast<F*>(c))(); }, &commit);
}
