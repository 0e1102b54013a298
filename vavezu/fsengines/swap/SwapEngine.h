#pragma once
// The Linux swap engine's members of the core's engine table (type codes 6
// and 7, swap areas of version 0 and 1).
#include <cstddef>
#include <cstdint>

#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/FsEngineOps.h"

namespace swapfs {
// What a swap header says (check_swap).
struct SwapInfo {
  std::uint32_t version = 0;          // 0 or 1
  std::uint32_t pages = 0;            // the partition's pages, capped at the version's maximum
  std::uint32_t unusableSectors = 0;
  std::uint32_t cylinderSectors = 0;  // of the disk
};
}  // namespace swapfs

// Reads the header of the job's partition; with full, checks it whole.
// 0, 4 (size above maxSectors), 8 (no swap area or a header that does not
// hold together) or the disk layer's number.
std::uint32_t check_swap(const FsJobParams& job, swapfs::SwapInfo* info, bool full);

std::uint32_t SwapProbe(const FsProbeArgs& args, FsVolumeInfo* info);
std::uint32_t SwapCheckParams(FsJobParams* job, FsVolumeInfo* probed);
std::uint32_t SwapDefaultParams(FsJobParams* job);
// Format: (fsType << 8) | the engine's error number, also on success.
std::uint32_t AcSFPrms(FsJobParams* job);
std::uint32_t SwapFormatVolume(FsJobParams* job, const DriveParams& drive);
// Resize: the header written again for the job's size.
std::uint32_t AccSPrms(FsJobParams* job);
std::uint32_t SwapResize(FsJobParams* job);
// The label of a version 1 area (version 0 areas have none).
std::uint32_t SwapReadLabel(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                            std::size_t length);
// The full header check (nothing written).
std::uint32_t SwapCheckJob(FsJobParams* job);
