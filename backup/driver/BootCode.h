#pragma once
// The boot code of NTFS volumes (and of hidden backup partitions, which
// carry the NTFS boot area): the program's own loader code put in place of
// what a volume carries, on the boot sector and its backup.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"

inline constexpr std::uint32_t kNtfsBootCodeBytes = 4052;  // from byte 84 of the boot area
inline constexpr std::uint32_t kNtfsBootAreaSectors = 16;

// The built-in code of a variant (0 the older loader's layout, 1 the newer).
void BuiltInNtfsBootCode(std::uint32_t variant, std::uint8_t out[kNtfsBootCodeBytes]);

// Rewrites the code of the boot area (sectors 0-15 of the device) when its
// OEM name is "NTFS    " or "QUVO    " and the code differs from the
// built-in one, then the boot sector's backup behind the volume when that
// sector is a copy of it (its result is not reported). 0xA0000101 for a
// variant above 1, 0xA0000107 without memory, else the device's results.
std::uint32_t UpdateNtfsBootCode(ZYNK::CRWBlock* device, ZYNK::CMemoryManager* memory, std::uint32_t variant);
