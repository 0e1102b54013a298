#pragma once
// The surface test and the bad-sector scan of formats and resizes: a run of
// sectors read in pieces of 127 sectors, and with the core's write check
// also written with its complement, read back and restored.
#include <cstdint>
#include <functional>

#include "bio/BioRecords.h"

// Called with a bad sector's index from the scan's first sector; a
// non-zero answer stops the scan with it.
using BadSectorFunc = std::function<std::uint32_t(std::uint64_t index)>;

namespace fscore {
inline constexpr std::uint32_t kScanPieceSectors = 127;
}  // namespace fscore

// 0 when every sector passed or every bad one was accepted by the callback;
// 10 without buffers; else the disk layer's code (above 128 fatal; 1-128 a
// bad sector, which ends a scan without a callback).
std::uint32_t ScanBadSectors(const DriveParams* drive, std::uint64_t first, std::uint64_t count,
                             const BadSectorFunc& onBad);
// Sends "Sector n (cluster c) is bad !" as a text line; no cluster part for 0.
void ReportBadSector(std::uint64_t sector, std::uint32_t cluster);

// The surface test of a disk or partition (disk: BIOS number); stops at the
// first bad sector. 1 when the disk's parameters cannot be read.
std::uint32_t SurfaceTest(std::uint8_t disk, std::uint64_t first, std::uint64_t count);
