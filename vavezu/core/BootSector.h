#pragma once
// The boot-sector services the formats, the resize and the conversions of
// every engine share: the built-in boot sector program, the parameter block
// of a job, the boot code and texts for an installed system, and the label
// as code-page bytes.
#include <algorithm>
#include <cstdint>

#include "bio/BioRecords.h"
#include "bootcode/BootCode.h"
#include "vavezu/core/CoreRecords.h"

namespace fscore {
inline std::uint16_t Clamp16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF)); }
}  // namespace fscore

// Writes the job's geometry into a boot sector; kind is a type code 0-3.
void FillBootSectorBpb(std::uint8_t* boot, const FsJobParams& job, const DriveParams& drive, std::uint8_t kind);
// Puts the boot code for the file system (kind 0-4) and the installed
// system (0-6) into a boot sector, keeping its parameter block (and an NTFS
// volume's name); 18 for a kind or system out of range. FAT32 code comes in
// two sectors: the second is written at once to sector 12 of the volume
// (`firstSector` on `drive`) when its reserved area holds that sector (128
// when that write fails).
std::uint32_t ApplyBootTemplate(std::uint8_t* boot, const DriveParams& drive, std::uint32_t firstSector,
                                std::uint8_t kind, std::uint8_t system);

// The built-in boot sector (512 bytes), with the FAT12/16 code.
using bootcode::kFatBootSector;

// A UTF-8 label as the 11 code-page bytes of a FAT field, blank-padded;
// false when it cannot be converted.
bool LabelToOem(const char* label, char out[11]);

// The name of a system code 0-6; null for other codes.
const char* InstalledOsName(int code);
