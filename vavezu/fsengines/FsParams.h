#pragma once
// File-system parameters of a job: defaults of a new volume, current values
// of an existing one, limits, checks before a resize or conversion, the FAT
// layout rule and the partition type id of a file system.
#include <cstdint>

#include "bio/BioRecords.h"
#include "vavezu/fat/CoreRecords.h"

std::uint32_t FsDefaultParams(FsJobParams* job);
std::uint32_t FsCurrentParams(FsJobParams* job);
std::uint32_t FsGetInfo(FsJobParams* job);
std::uint32_t FsCheckParams(FsJobParams* job);
std::uint32_t GetConvertParams(FsJobParams* job);
void ComputeParamLimits(FsJobParams* job, const DriveParams& drive);
void ComputeParamLimitsForDefaults(FsJobParams* job, const DriveParams& drive);

// Chooses the FAT type for the job's size, cluster size, reserved sectors,
// root entries and FAT count and sets fsType: the FAT length in sectors, 0
// when no type fits. A FAT12 volume has fewer than 4,085 clusters, a FAT16
// one fewer than 65,525, a FAT32 one at least that many; where the larger
// type's bigger table would leave too few clusters for it, the smaller type
// gets a table larger than it needs instead.
std::uint32_t FatChooseLayout(FsJobParams* job);
// The layout of the FAT type the job asks for, within that type's own
// limits: FAT32 from 65,525 clusters at any cluster size, FAT12 and FAT16
// below. The FAT length (fsType set), or 0 with *code: 5 when the asked
// FAT32 needs smaller clusters, 12 when the partition is too small for
// FAT32 at all, 7 when FAT16 cannot count the clusters.
std::uint32_t FatLayoutOfType(FsJobParams* job, std::uint32_t* code);
// 6 size above the largest, 14 no reserved sectors, 5 a cluster size that
// is no power of two up to 64 sectors (128 when 64 KB clusters are allowed
// or the file system is not FAT); else 0.
std::uint32_t CheckClusterSize(const FsJobParams* job);
// 1 when the job's partition type id was changed to suit its file system.
int PartitionTypeForFs(FsJobParams* job, int allowLarge);

std::uint8_t Fat32ClusterSize(std::uint32_t sectors);
std::uint8_t NtfsClusterSize(std::uint32_t sectors);
