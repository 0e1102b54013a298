#include "engine/core/FatLabelLayout.h"

#include "common/Packed.h"
#include "engine/model/ModelErrors.h"

EngineError ReadFatLabelLayout(const FatBoot& boot, std::uint64_t partitionSectors, FatLabelLayout* out) {
  const FatBpb& b = boot.Bpb();
  const std::uint32_t spc = b.sectorsPerCluster, reserved = b.reservedSectors, fats = b.fatCount;
  const std::uint32_t rootEntries = b.rootEntries;
  const std::uint32_t fatSize = b.fatSectors16 ? std::uint32_t{b.fatSectors16} : std::uint32_t{boot.fat32.fatSectors32};
  const std::uint32_t total = b.totalSectors16 ? std::uint32_t{b.totalSectors16} : std::uint32_t{b.totalSectors32};
  if (b.bytesPerSector != 512 || spc == 0 || (spc & (spc - 1)) || reserved == 0 || fats == 0 || fatSize == 0)
    return merr::kFsNotSupported;
  if (total > partitionSectors) return merr::kFsNotSupported;
  // The areas are added in 64 bits: FATs whose 32-bit sum wraps past the end
  // of the volume must not put the root folder on the reserved sectors or
  // on the FATs themselves.
  const std::uint64_t rootStart = reserved + std::uint64_t{fats} * fatSize;
  const std::uint64_t rootSectors = (rootEntries * 32u + 511) / 512;
  const std::uint64_t dataStart = rootStart + rootSectors;
  if (dataStart >= total) return merr::kFsNotSupported;
  out->sectorsPerCluster = spc;
  out->fatStart = reserved;
  out->fatSize = fatSize;
  out->rootStart = static_cast<std::uint32_t>(rootStart);
  out->rootSectors = static_cast<std::uint32_t>(rootSectors);
  out->dataStart = static_cast<std::uint32_t>(dataStart);
  out->clusters = (total - out->dataStart) / spc;
  out->fat32 = rootEntries == 0 && b.fatSectors16 == 0;
  out->rootCluster = out->fat32 ? std::uint32_t{boot.fat32.rootCluster} : 0;
  out->extAt = out->fat32 ? offsetof(Fat32BootSector, ext) : offsetof(Fat16BootSector, ext);
  if (out->fat32 && (out->rootCluster < 2 || out->rootCluster - 2 >= out->clusters)) return merr::kFsNotSupported;
  return zerr::kSuccess;
}

EngineError FatRootFolderSectors(const FatLabelLayout& f, const FsSectorReader& read,
                                 std::vector<std::uint32_t>* sectors) {
  if (!f.fat32) {
    for (std::uint32_t i = 0; i < f.rootSectors; ++i) sectors->push_back(f.rootStart + i);
    return zerr::kSuccess;
  }
  std::uint8_t fat[512];
  std::uint64_t loaded = ~std::uint64_t{0};
  std::uint32_t cluster = f.rootCluster;
  for (std::uint32_t n = 0; n <= f.clusters; ++n) {
    if (cluster < 2 || cluster - 2 >= f.clusters) return zerr::kSuccess;
    for (std::uint32_t i = 0; i < f.sectorsPerCluster; ++i)
      sectors->push_back(f.dataStart + (cluster - 2) * f.sectorsPerCluster + i);
    // The link lies in the first FAT; a chain the FAT is too small to hold
    // is not followed into the next area.
    const std::uint64_t at = std::uint64_t{cluster} * 4 / 512;
    if (at >= f.fatSize) return merr::kFsNotSupported;
    if (at != loaded) {
      ZRETURN_IF_ERROR(read(f.fatStart + at, 1, fat));
      loaded = at;
    }
    cluster = zbits::GetLE32(fat + std::uint64_t{cluster} * 4 % 512) & kFat32EntryMask;
    if (cluster >= kFat32EndOfChain) return zerr::kSuccess;
  }
  return merr::kFsNotSupported;  // more links than clusters: a loop
}
