#pragma once
// Partition backup into archives and restore from them: the archive actions
// the engine hands over (backup 274, restore 272, checkRestore 273,
// checkIntegrity 294, predictArchiveSize 297).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/EngineError.h"

class CStep;
struct PendingOp;

namespace backup {

class CArchive;

inline constexpr EngineError kBackupToItself = 69678;  // "no possibility to backup disk or partition to itself"
inline constexpr EngineError kRestoreOntoItself = 69676;
inline constexpr EngineError kNoSpaceInPartition = 65561;

// The handler the engine's action table forwards the archive actions (272-274, 278,
// 282, 294, 297, 311, 318, 281) and the file backup (784) to.
EngineError PartitionArchiveAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);

// The predicted archive size in bytes of `used` data sectors at a
// compression level by the fixed ratio table (estimate modes 1 and 2), with
// one block added.
std::uint64_t EstimateByRatio(std::uint64_t used, std::uint8_t level, std::uint8_t mode, std::uint32_t blockSectors);

// A restore cut short (a power loss, a crash) leaves a mark in the engine
// folder that only a complete restore of that partition removes, and the
// partition's identifying sectors zeroed. After a start this answers
// kRestoreUnfinished with a partition such a restore was writing (disk
// index, first sector, sectors; zeros when its mark is unreadable), else 0.
inline constexpr EngineError kRestoreUnfinished = zerr::kAborted;
EngineError CheckUnfinishedRestore(std::uint32_t* disk, std::uint32_t* first, std::uint32_t* sectors);

// Every restore cut short, as its mark tells it (zeros and no name for a
// mark that cannot be read).
struct UnfinishedRestore {
  std::uint32_t disk = 0, first = 0, sectors = 0, number = 0;
  bool primary = true;
  std::string archive;
};
std::vector<UnfinishedRestore> ListUnfinishedRestores();

// The engine's start: a line for each restore cut short, in the engine's
// log and the current progress sink's ("Restore Primary partition 1 (disk
// 0) from file: ...: Aborted by user (sectors ...)"); how many there were.
std::size_t ReportUnfinishedRestores();

// Whether a releaseArchive record (handle at 4, or path at 184 of the
// partition named at 24/28, else of the host) names the handed-out archive.
bool ReleaseNames(CStep* step, std::uint8_t* rec, std::uint32_t length, CArchive* archive);

// Registers PartitionArchiveAction with the engine.
void RegisterPartitionArchiveActions();

// Passwords of queued requests live only in this process: the queued copy
// carries a token in their place, so neither the journal nor restart.log
// ever holds one. A token whose password is gone (after a restart) gives
// false; the request is then refused as one with a wrong password.
void StashPassword(char* field, std::size_t room);
bool TakeStashedPassword(const char* field, std::size_t room, char* out, std::size_t outRoom);
// Tests: forgets every stashed password, as a restart does.
void ForgetStashedPasswords();

}  // namespace backup
