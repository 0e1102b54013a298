#pragma once
// The members of the engine rows that live in this folder: the FAT engine
// of the core, and the bounded readers that serve NTFS where its engine
// does not (probe, label and used-cluster map; they write nothing). The
// ext2/ext3 engine's members are in Ext2Engine.h, the ReiserFS engine's in
// ReiserEngine.h.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vavezu/fsengines/FsEngineTable.h"
#include "vavezu/fsengines/FsVolume.h"

// ---- FAT ----
std::uint32_t FatProbe(const FsProbeArgs& args, FsVolumeInfo* info);
std::uint32_t FatOpenUsedMap(FsVolumeInfo* info, bool forWipe);
bool FatIsBlockUsed(const FsVolumeInfo& info, std::uint32_t sector, std::uint32_t firstDataSector);
std::uint32_t FatBlockWindow(const FsVolumeInfo& info);
std::uint32_t FatReadLabel(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                           std::size_t length);
std::uint32_t FatWriteLabel(const FsSectorIo& io, std::uint64_t first, FsVolumeInfo* info, const char* label);
std::uint32_t FatFormatVolume(FsJobParams* job, const DriveParams& drive);
// The check of a resize or conversion and the resize itself.
std::uint32_t FatCheckJobParams(FsJobParams* job, FsVolumeInfo* probed);
std::uint32_t FatResizeJob(FsJobParams* job);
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

// ---- NTFS, through the NTFS engine ----
std::uint32_t NtfsProbe(const FsProbeArgs& args, FsVolumeInfo* info);
std::uint32_t NtfsEngineUsedMap(FsVolumeInfo* info, bool forWipe);
std::uint32_t NtfsReadLabel(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                            std::size_t length);
std::uint32_t NtfsWriteLabel(const FsSectorIo& io, std::uint64_t first, FsVolumeInfo* info, const char* label);
std::uint32_t NtfsCountFiles(FsVolumeInfo* info);
std::uint32_t NtfsDropBadClusters(FsVolumeInfo* info);
std::uint32_t NtfsResizeJob(FsJobParams* job);
std::uint32_t NtfsCheckJob(FsJobParams* job);
// Format through the driver (FsDriverServices.h).
std::uint32_t NtfsFormatVolume(FsJobParams* job, const DriveParams& drive);

// ---- bounded readers of the engines not built yet ----
std::uint32_t NtfsProbeBounded(const FsProbeArgs& args, FsVolumeInfo* info);
std::uint32_t NtfsOpenUsedMap(FsVolumeInfo* info, bool forWipe);
std::uint32_t NtfsReadLabelBounded(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                                   std::size_t length);
std::uint32_t NtfsLayoutDefaults(FsJobParams* job);

// The used-block test of engines whose map was read whole.
bool MapIsBlockUsed(const FsVolumeInfo& info, std::uint32_t sector, std::uint32_t firstDataSector);
