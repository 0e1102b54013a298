#pragma once
// Wiping of disks, partitions and the free space of a file system: passes
// of one fill byte and a read-back check, each message also appended to the
// caller's text log.
//
// Results: 0; 34 a request without options (or a free-space wipe without
// its flag); 67 a sector did not hold the fill byte; 26 no memory; a
// disk-layer error e as e + 16 (engine errors above 0xFFFF unchanged). A
// sector that could not be written or read does not stop the walk, but the
// pass or check then fails with the error.
#include <cstdint>

#include "engine/model/DiskRecords.h"
#include "engine/model/PartitionRecord.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/FsRecords.h"

std::uint32_t WipeDisk(DiskRecord* disk);
std::uint32_t WipePartition(PartitionRecord* partition);
// The job's target-first field is the handle of the wipe options; info is
// the open probe record of its volume (OpenFsVolume), unusedSectors the
// count the walk may stop after.
std::uint32_t WipeUnusedSpace(const SectorMoveJob* job, const FsVolumeInfo* info, std::uint32_t firstDataSector,
                              std::uint32_t unusedSectors);

// One write pass over count sectors at first of a disk (BIOS number); with
// a probe record only the sectors its file system does not use, at most
// limit of them.
std::uint32_t WipeArea(std::uint8_t disk, std::uint64_t first, std::uint64_t count, std::uint8_t fill,
                       const FsVolumeInfo* info, std::uint32_t firstDataSector, std::uint64_t limit, char* log,
                       std::uint32_t logSize);
// Reads back (a share of percent of the runs) and compares with the fill byte.
std::uint32_t WipeCheck(std::uint8_t disk, std::uint64_t first, std::uint64_t count, std::uint8_t fill,
                        std::uint8_t percent, const FsVolumeInfo* info, std::uint32_t firstDataSector,
                        std::uint64_t limit, char* log, std::uint32_t logSize);

// Appends formatted text to a NUL-terminated log of size bytes; nothing when
// the log is null, full, or the format alone does not fit.
void LogAppend(char* log, std::uint32_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
