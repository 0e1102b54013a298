#pragma once
// Probing and used-block maps of the operation core: which file system a
// partition holds and what its probe record says, the identification every
// job starts with, and the used-block services of the sector mover, the
// wipe and backup.
//
//   FsVolumeInfo info{};
//   DriveParams drive{};
//   if (IdentifyPartitionFs(&job, &info, &drive) == 0) { ...; CloseFsContext(&info); }
#include <cstdint>

#include "bio/BioRecords.h"
#include "engine/model/PartitionRecord.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/SectorIo.h"
#include "vavezu/core/FsRecords.h"

namespace fscore {
inline constexpr std::uint32_t kProbeCount = 0x01;  // count free space
}  // namespace fscore

// Probes the volume at an absolute first sector of a disk; flags
// kProbeCount counts the free space. A core code; on success the record
// may hold an open context (close it with CloseFsContext).
std::uint32_t ProbeFileSystem(std::uint32_t firstSector, const DriveParams* drive, std::uint32_t flags,
                              FsVolumeInfo* info);
// The same over any sector source; the volume may not reach past limit
// sectors (a larger recorded size fails with 4).
std::uint32_t ProbeVolume(const FsSectorIo& io, std::uint64_t first, std::uint32_t flags, std::uint64_t limit,
                          FsVolumeInfo* info);

// Checks the job's partition type id, reads the disk's parameters into
// drive, probes (counting when options bit 4 asks to identify in full) and
// completes the job record. On success info holds an open context.
std::uint32_t IdentifyPartitionFs(FsJobParams* job, FsVolumeInfo* info, DriveParams* drive);

// Opens the source volume of a move job for FsIsBlockUsed; the caller
// closes with CloseFsContext also after a failure.
std::uint32_t OpenFsVolume(const SectorMoveJob& job, FsVolumeInfo* info, DriveParams* drive);
// Whether a sector counted from the volume's start is in use.
bool FsIsBlockUsed(const FsVolumeInfo& info, std::uint32_t sector, std::uint32_t firstDataSector);
// Blocks one cached window or bitmap block of the engine covers.
std::uint32_t FsBlockWindow(const FsVolumeInfo& info);
// The first data sector FsIsBlockUsed counts clusters from.
std::uint32_t FsFirstDataSector(const FsVolumeInfo& info);

// The used-block bitmap of a partition (bit i: block i from the first data
// sector, blocks of sectorsPerCluster sectors). The record handed out owns
// the bitmap; CloseFsVolume frees both. excludeSystemFiles: NTFS paging and
// hibernation files count as free (not offered yet: they stay used).
int GetUsedBlockMap(const DriveParams* drive, const PartitionRecord* partition, std::uint32_t* firstDataSector,
                    const std::uint8_t** bitmap, std::uint32_t* blockCount, FsVolumeInfo** info,
                    int excludeSystemFiles);
// Closes the record's context and frees the record; 0, also for null.
int CloseFsVolume(FsVolumeInfo* info);

// Backup reads many partitions in a row without a flush of all disk
// buffers before each.
void SuppressDiskReset();
void RestoreDiskReset();
