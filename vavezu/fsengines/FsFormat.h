#pragma once
// Formatting: new FAT12/16/32 volumes by the core itself, the other file
// systems through their engines; and the two boot-sector services the
// resize and the conversions share.
#include <cstdint>

#include "bio/BioRecords.h"
#include "vavezu/fat/CoreRecords.h"

// The low byte is the core code (0 success), the byte above it the type
// code of the new volume.
std::uint32_t FsFormat(FsJobParams* job);

// Writes the job's geometry into a boot sector; kind is a type code 0-3.
void FillBootSectorBpb(std::uint8_t* boot, const FsJobParams& job, const DriveParams& drive, std::uint8_t kind);
// Puts the boot code for the file system (kind 0-4) and the installed
// system (0-6) into a boot sector, keeping its parameter block (and an NTFS
// volume's name); 18 for a kind or system out of range.
std::uint32_t ApplyBootTemplate(std::uint8_t* boot, const DriveParams& drive, std::uint32_t firstSector,
                                std::uint8_t kind, std::uint8_t system);

// The built-in boot sector, as assembled (512 bytes).
extern const std::uint8_t kFatBootSector[512];
