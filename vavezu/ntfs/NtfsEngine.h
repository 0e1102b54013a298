#pragma once
// The NTFS engine's members of the core's engine table, and the bounded
// readers that serve NTFS where its engine does not (probe, label and
// used-cluster map; they write nothing).
#include <cstddef>
#include <cstdint>

#include "vavezu/core/FsEngineOps.h"
#include "vavezu/core/FsVolume.h"

std::uint32_t NtfsProbe(const FsProbeArgs& args, FsVolumeInfo* info);
std::uint32_t NtfsEngineUsedMap(FsVolumeInfo* info, bool forWipe);
std::uint32_t NtfsReadLabel(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                            std::size_t length);
std::uint32_t NtfsWriteLabel(const FsSectorIo& io, std::uint64_t first, FsVolumeInfo* info, const char* label);
std::uint32_t NtfsCountFiles(FsVolumeInfo* info);
std::uint32_t NtfsDropBadClusters(FsVolumeInfo* info);
std::uint32_t NtfsResizeJob(FsJobParams* job);
std::uint32_t NtfsCheckJob(FsJobParams* job);
std::uint32_t NtfsCheckResizeJob(FsJobParams* job);
// Format through the driver (NtfsDriverServices.h).
std::uint32_t NtfsFormatVolume(FsJobParams* job, const DriveParams& drive);

// ---- bounded readers of the engines not built yet ----
std::uint32_t NtfsProbeBounded(const FsProbeArgs& args, FsVolumeInfo* info);
std::uint32_t NtfsOpenUsedMap(FsVolumeInfo* info, bool forWipe);
std::uint32_t NtfsReadLabelBounded(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                                   std::size_t length);
std::uint32_t NtfsLayoutDefaults(FsJobParams* job);
