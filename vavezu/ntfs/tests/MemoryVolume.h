#pragma once
// A volume whose clusters live in memory, for the engine's unit tests of run
// lists, bitmaps and indexes: its cluster transfer copies to and from a
// buffer, every other operation is the engine's own.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Bitmap.h"
#include "vavezu/ntfs/NtfsVolume.h"

class CMemoryVolume : public CNtfsVolume {
 public:
  explicit CMemoryVolume(std::uint32_t clusters, std::uint32_t clusterBytes = 4096) : m_disk(std::size_t{clusters} * clusterBytes) {
    clusterSize = clusterBytes;
    sectorsPerCluster = clusterBytes / 512;
    mftRecordSize = 1024;
    indexBlockSize = 4096;
    clustersPerRecord = std::max(1u, 1024 / clusterBytes);
    recordsPerCluster = clusterBytes > 1024 ? clusterBytes / 1024 : 1;
    totalClusters = clusterLimit = saveAreaTop = CUInt64(clusters);
    partitionSectors = std::uint64_t{clusters} * sectorsPerCluster + 1;
    volumeBitmapSize = BitmapBytes(clusters);
    volumeBitmap = static_cast<std::uint8_t*>(std::calloc(1, volumeBitmapSize));
    workBitmap = static_cast<std::uint8_t*>(std::calloc(1, volumeBitmapSize));
    checkFlags = ntfs::kNoBadClusterChecks;
    ntfsVersion = 0x0301;
  }
  EngineError ClusterIo(const CUInt64& lcn, const CUInt64& count, void* buffer, std::uint32_t flags,
                        std::uint32_t) override {
    const std::uint64_t at = lcn.Value() * clusterSize;
    const std::uint64_t n = count.Value() * clusterSize;
    if (at + n > m_disk.size()) return 0x10018;
    ++m_transfers;
    if (flags & 1) std::memcpy(m_disk.data() + at, buffer, n);
    else std::memcpy(buffer, m_disk.data() + at, n);
    return 0;
  }
  // Both the on-disk and the working bitmap say used.
  void Use(std::uint64_t first, std::uint64_t count) {
    MarkClustersUsed(CUInt64::FromValue(first), CUInt64::FromValue(count), 0);
    MarkClustersUsed(CUInt64::FromValue(first), CUInt64::FromValue(count), 2);
  }
  std::vector<std::uint8_t> m_disk;
  std::uint32_t m_transfers = 0;
};
