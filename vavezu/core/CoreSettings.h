#pragma once
// The settings and switches every job of the operation core and its engines
// reads, and the cluster-size rule they share.
#include <cstdint>

#include "vavezu/core/CoreRecords.h"

// The settings and switches every job reads.
struct FsCoreSettings {
  std::uint8_t largestFatCluster = 64;         // sectors; 128 with 64 KB clusters allowed
  std::uint32_t largestFat16Sectors = 0x400000;
  std::uint8_t surfaceWriteCheck = 0;          // non-zero: the surface test writes and compares
  std::uint8_t smallClusterAllowance = 0;      // non-zero: FAT32 with fewer than 4 sectors per cluster
  char workingDirectory[512] = {};
  // The legacy core's current disk (BIOS number) that imaging sets.
  std::uint8_t legacyCurrentDisk = 0;
};
FsCoreSettings& FsSettings();
// The legacy core's current-disk byte, as the imaging code names it.
std::uint8_t& LegacyCurrentDisk();

// 6 size above the largest, 14 no reserved sectors, 5 a cluster size that
// is no power of two up to 64 sectors (128 when 64 KB clusters are allowed
// or the file system is not FAT); else 0.
std::uint32_t CheckClusterSize(const FsJobParams* job);
