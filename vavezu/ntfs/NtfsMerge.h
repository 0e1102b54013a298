#pragma once
// Joining two NTFS volumes of one disk into one volume over both: the kept
// volume's root stays the root, the joined volume's root becomes a folder
// of it, and the joined volume's records follow the kept volume's in one
// new $MFT (their references renumbered by a record offset, their runs
// moved by the clusters between the two starts).
//
// Until the boot sector at the lower start is rewritten both old volumes
// stay whole: the new $MFT, its bitmap, $Bitmap and $MFTMirr, the rebuilt
// root indexes, the joined volume's index blocks and attribute lists (whose
// references change), and the data of a volume that does not start on a
// whole merged cluster are written only into clusters free in both, and
// nothing of the old metadata is written. A first pass lays everything out
// without writing, so a pair that cannot be merged (different geometry or
// version, a folder of that name in the kept root, not room enough) is
// refused with nothing written. The boot sector is the one write that
// switches to the merged volume; its backup follows. A job cut before the
// switch runs again from the start at the next start; one cut after it only
// writes the backup boot sector.
//
//   FsJobParams job = ...;  // the lower partition, sized over both
//   EngineError e = NtfsMergeVolumes(&job, keepFirst, joinFirst, "Data");
#include <cstdint>

#include "common/EngineError.h"

struct FsJobParams;

// Merge refusals of a pair whose geometry differs (nothing is written).
inline constexpr EngineError kNtfsMergeClusterSize = 0x11400;
inline constexpr EngineError kNtfsMergeRecordSize = 0x11401;
inline constexpr EngineError kNtfsMergeVersion = 0x11402;

// Merges the volume at joinFirst into the one at keepFirst under the folder
// `folder` (UTF-8, at most 63 bytes), both on job->disk. The job names the
// lower start and the merged partition's sector count; unless it asks for
// fast mode the merge is recorded for a restart before its first write, and
// that record stands until the caller ends restart support (after the table
// follows), so that a power loss in between is finished at the next start.
EngineError NtfsMergeVolumes(FsJobParams* job, std::uint64_t keepFirst, std::uint64_t joinFirst, const char* folder);
// The job taken up after a reboot is the merge the restart record holds.
bool NtfsMergePending(const FsJobParams& job);
// Forgets the merge's restart state once the job that wraps it has ended
// restart support (the table follows the merged volume).
void NtfsMergeDone();
// Finishes the merge the restart record holds (the job taken up after a
// reboot).
EngineError NtfsResumeMerge(FsJobParams* job);
