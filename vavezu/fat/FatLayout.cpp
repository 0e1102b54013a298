#include "vavezu/fat/FatLayout.h"

#include <cstddef>

#include "vavezu/core/CoreSettings.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/FsRecords.h"

namespace {

using fatlayout::kFat12Limit;
using fatlayout::kFat16Limit;

// The FAT layout table, tried in this order.
struct FatLayoutRow {
  std::uint8_t type;
  std::uint32_t fewest;   // clusters at least
  std::uint32_t most;     // clusters at most
  std::uint32_t bytes;    // bytes numerator: 3 for FAT12's 3/2 bytes an entry
  std::uint32_t entries;  // entries per FAT sector unit
};
constexpr FatLayoutRow kLayout[] = {
    {fscore::kFsFat12, 1, kFat12Limit - 1, 3, 1024},
    {fscore::kFsFat16, kFat12Limit, kFat16Limit - 1, 1, 256},
    {fscore::kFsFat32, kFat16Limit, 0x0FFFFFF5, 1, 128},
};

}  // namespace

std::uint32_t FatChooseLayout(FsJobParams* job) {
  const std::uint64_t b = job->sectorsPerCluster, g = job->fatCount, S = job->sectorCount;
  if (b == 0 || g == 0) return 0;
  std::uint64_t r = job->reservedSectors, rootEntries = job->rootEntries;
  const bool asksFat32 = job->fsType == fscore::kFsFat32;
  // The previous row's layout, for when the next type's larger table leaves
  // it fewer clusters than it needs.
  std::uint64_t prevL = 0, prevR = 0, prevRoot = 0;
  for (std::size_t i = 0; i < sizeof kLayout / sizeof kLayout[0]; ++i) {
    const FatLayoutRow& row = kLayout[i];
    if (row.type == fscore::kFsFat32) {
      // A FAT12/16 job that outgrows FAT16 does not go on as FAT32 with
      // clusters below 2 KiB unless allowed; a FAT32 job takes any size.
      if (b <= 3 && !asksFat32 && FsSettings().smallClusterAllowance == 0) return 0;
      rootEntries = 0;
      if (r == 1) r = 32;
    }
    const std::uint64_t d = (rootEntries + 15) / 16;
    if (S <= r + d) return 0;
    const std::uint64_t l = S - r - d;
    const std::uint64_t p = row.bytes, c = row.entries;
    const std::uint64_t F = (p * (l + 2 * b) + (b * c + g * p) - 1) / (b * c + g * p);
    if (g * F >= l) return 0;
    const std::uint64_t N = (l - g * F) / b;
    if (N <= row.most) {
      if (N >= row.fewest) {
        job->fsType = row.type;
        job->reservedSectors = static_cast<std::uint16_t>(r);
        job->rootEntries = static_cast<std::uint32_t>(rootEntries);
        return static_cast<std::uint32_t>(F);
      }
      if (i == 0) return 0;
      // Too few clusters for this type, too many for the one before: the
      // one before takes a larger table, so that its count fits.
      const FatLayoutRow& before = kLayout[i - 1];
      const std::uint64_t over = prevL > b * (before.most + 1) ? prevL - b * (before.most + 1) : 0;
      const std::uint64_t padded = over / g + 1;
      if (g * padded >= prevL || (prevL - g * padded) / b < before.fewest) return 0;
      job->fsType = before.type;
      job->reservedSectors = static_cast<std::uint16_t>(prevR);
      job->rootEntries = static_cast<std::uint32_t>(prevRoot);
      return static_cast<std::uint32_t>(padded);
    }
    prevL = l;
    prevR = r;
    prevRoot = rootEntries;
  }
  return 0;
}

std::uint32_t FatLayoutOfType(FsJobParams* job, std::uint32_t* code) {
  const bool asksFat32 = job->fsType == fscore::kFsFat32;
  FsJobParams laid = *job;
  const std::uint32_t fat = FatChooseLayout(&laid);
  if (fat != 0 && (laid.fsType == fscore::kFsFat32) == asksFat32) {
    *job = laid;
    *code = 0;
    return fat;
  }
  if (!asksFat32) {
    *code = fscore::kCodeClusterTooSmall;
    return 0;
  }
  // Too few clusters for FAT32 at this size: a cluster size that gives
  // enough is the caller's to choose; none does on a partition this small.
  *code = fscore::kCodeOutOfRange;
  for (std::uint32_t b = 1; b <= FsSettings().largestFatCluster; b *= 2) {
    FsJobParams other = *job;
    other.sectorsPerCluster = static_cast<std::uint8_t>(b);
    if (FatChooseLayout(&other) != 0 && other.fsType == fscore::kFsFat32) *code = fscore::kCodeBadClusterSize;
  }
  return 0;
}
