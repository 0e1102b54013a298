#pragma once
// The FAT layout rule: which FAT type and table length a volume of a job's
// size, cluster size, reserved sectors, root entries and FAT count gets.
#include <cstdint>

#include "vavezu/core/CoreRecords.h"

namespace fatlayout {
// The published cluster-count bounds: FAT12 below 4,085, FAT16 below 65,525.
inline constexpr std::uint32_t kFat12Limit = 4085;
inline constexpr std::uint32_t kFat16Limit = 65525;
}  // namespace fatlayout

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
