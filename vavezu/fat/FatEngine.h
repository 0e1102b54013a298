#pragma once
// The FAT engine's members of the core's engine table: probe, used-cluster
// map, resize and conversion, check and defragmentation, and the reads of a
// probed volume's FAT and root folder that other parts of the core share.
// Its label and format members are the operation core's (FsLabels.h,
// FsFormat.h).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vavezu/core/FsEngineOps.h"
#include "vavezu/core/FsVolume.h"

struct FatCache;

std::uint32_t FatProbe(const FsProbeArgs& args, FsVolumeInfo* info);
std::uint32_t FatOpenUsedMap(FsVolumeInfo* info, bool forWipe);
bool FatIsBlockUsed(const FsVolumeInfo& info, std::uint32_t sector, std::uint32_t firstDataSector);
std::uint32_t FatBlockWindow(const FsVolumeInfo& info);
// The check of a resize or conversion and the resize itself.
std::uint32_t FatCheckJobParams(FsJobParams* job, FsVolumeInfo* probed);
std::uint32_t FatResizeJob(FsJobParams* job);
// Whether a FAT resize cut by a power loss (the job as the restart record
// gives it back) has not yet written anything its old volume needs: it has
// planned and saved its plan, but rewritten no directory in place. A copy
// onto another partition is taken up again from its whole source instead.
bool FatResizeDiscardable(const FsJobParams& job);
// The consistency check of a FAT volume (nothing written).
std::uint32_t FatCheckJob(FsJobParams* job);
// The defragmentation of a FAT16 or FAT32 volume, after the check.
std::uint32_t FatDefragJob(FsJobParams* job, const DefragOptions* options, bool verify);
// Opens the FAT cache of a probed FAT volume into a new context.
std::uint32_t FatOpenCache(const FsSectorIo& io, std::uint64_t first, std::uint64_t limit, FsVolumeInfo* info);
// A file of the root folder of a probed FAT volume, by its 11-byte folder
// name ("IO      SYS"): its size, and with data its contents; 3 when the
// folder has no such file.
std::uint32_t FatReadRootFile(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, const char* name,
                             std::vector<std::uint8_t>* data, std::uint32_t* size);
// Reads the FAT12/16 root region or the FAT32 root chain of a probed volume.
std::uint32_t FatReadRoot(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, FatCache* cache,
                          std::vector<std::uint8_t>* entries);

// The first sector after the FATs and the root region of a probed FAT volume.
std::uint64_t FatFirstDataSector(const FsVolumeInfo& info);
