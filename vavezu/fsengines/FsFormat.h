#pragma once
// Formatting: new FAT12/16/32 volumes by the core itself, the other file
// systems through their engines. The boot-sector services the resize and
// the conversions share are in BootSector.h.
#include <cstdint>

#include "bio/BioRecords.h"
#include "vavezu/core/BootSector.h"
#include "vavezu/core/CoreRecords.h"

// The low byte is the core code (0 success), the byte above it the type
// code of the new volume.
std::uint32_t FsFormat(FsJobParams* job);

// The FAT engine's format member: a new FAT12/16/32 volume over the job's
// partition; the core code in the low byte, the type code above it.
std::uint32_t FatFormatVolume(FsJobParams* job, const DriveParams& drive);
