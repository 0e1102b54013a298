#pragma once
// File-system parameters of a job: defaults of a new volume, current values
// of an existing one, limits, checks before a resize or conversion, the FAT
// layout rule and the partition type id of a file system.
#include <cstdint>

#include "bio/BioRecords.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreSettings.h"
#include "vavezu/fat/FatLayout.h"

std::uint32_t FsDefaultParams(FsJobParams* job);
std::uint32_t FsCurrentParams(FsJobParams* job);
std::uint32_t FsGetInfo(FsJobParams* job);
std::uint32_t FsCheckParams(FsJobParams* job);
std::uint32_t GetConvertParams(FsJobParams* job);
void ComputeParamLimits(FsJobParams* job, const DriveParams& drive);
void ComputeParamLimitsForDefaults(FsJobParams* job, const DriveParams& drive);

// 1 when the job's partition type id was changed to suit its file system.
int PartitionTypeForFs(FsJobParams* job, int allowLarge);

std::uint8_t Fat32ClusterSize(std::uint32_t sectors);
std::uint8_t NtfsClusterSize(std::uint32_t sectors);
