#pragma once
// The layout of a FAT volume as the label edit reads it from the boot sector,
// and the sectors of its root folder, where the label entry lives. Both are
// checked against the partition before a sector is read through them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/EngineError.h"
#include "common/FatRecords.h"
#include "engine/model/FsProbe.h"

// A FAT boot sector in both of its layouts; which one holds follows from the
// parameter block.
struct FatBoot {
  Fat16BootSector fat16{};
  Fat32BootSector fat32{};
  bool Load(const std::uint8_t sector[512]) { return LoadRecord(fat16, sector, 512) && LoadRecord(fat32, sector, 512); }
  const FatBpb& Bpb() const { return fat32.bpb; }
};

struct FatLabelLayout {
  bool fat32 = false;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t fatStart = 0;        // first FAT, in sectors of the partition
  std::uint32_t fatSize = 0;         // sectors of one FAT
  std::uint32_t rootStart = 0;       // FAT12/16: the fixed root folder
  std::uint32_t rootSectors = 0;
  std::uint32_t dataStart = 0;
  std::uint32_t rootCluster = 0;     // FAT32
  std::uint32_t clusters = 0;
  std::size_t extAt = 0;             // the extended parameter block in the sector
};

// The layout the boot sector gives a volume on a partition of that many
// sectors; "file system not supported" for one that does not fit the
// partition or whose areas do not follow each other inside the volume.
EngineError ReadFatLabelLayout(const FatBoot& boot, std::uint64_t partitionSectors, FatLabelLayout* out);

// The sectors of the root folder in order: the fixed area, or the FAT32 chain
// followed through the first FAT (read through `read`, in sectors of the
// partition), bounded by the cluster count so a looping chain ends.
EngineError FatRootFolderSectors(const FatLabelLayout& layout, const FsSectorReader& read,
                                 std::vector<std::uint32_t>* sectors);
