#pragma once
// The partition image writers: the used-cluster writer stores the sectors
// before the first cluster and every run of used clusters; the sector
// writer stores every sector. Both read a block at a time, poll the cancel
// request before each block and report progress after it.
#include <cstdint>
#include <functional>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/partition/ArchiveRecords.h"

class CPartitionBase;

namespace backup {

inline constexpr std::uint32_t kDefaultBlockSectors = 4096;

// What a writer reads: sectors of one partition and, for the used-cluster
// writer, its used-cluster bitmap (bit k, LSB first: cluster k, covering
// sectors dataStart + k x clusterSectors onwards).
class IImageSource {
 public:
  virtual EngineError Read(std::uint64_t first, std::uint32_t count, void* buffer) = 0;
  virtual std::uint64_t SectorCount() const = 0;
  // 0, or why the bitmap cannot be had. The bitmap stays valid while the
  // source lives.
  virtual EngineError UsedClusters(std::uint32_t* dataStart, std::uint32_t* clusterSectors,
                                   const std::uint8_t** bitmap, std::uint32_t* clusters) = 0;
  // A sector past the clusters that belongs to the file system (NTFS keeps
  // the copy of its boot sector there); false when there is none.
  virtual bool TailSector(std::uint64_t* sector) { return false; }

 protected:
  ~IImageSource() = default;
};

// A stretch of sectors of a block, counted from the block's start.
struct SectorRun {
  std::uint32_t offset = 0, sectors = 0;
};

// Fills `changed` with the runs of the block (sectors from `first`, read
// into `data`) that are to be stored, in order.
using ChangeFinder = std::function<void(std::uint64_t first, std::uint32_t sectors, const std::uint8_t* data,
                                        std::vector<SectorRun>* changed)>;

struct ImageWriteOptions {
  std::uint32_t blockSectors = kDefaultBlockSectors;
  bool compressed = false;     // the descriptor's flag 0x01
  bool absolute = false;       // sector writer: record positions from absoluteBase
  std::uint64_t absoluteBase = 0;
  // A counting run (used-cluster writer): only the first system block and
  // every sampleEvery-th cluster block, at most sampleLimit + 1 of them
  // (0: no limit), are written; bytesGiven counts what went to the archive.
  bool counting = false;
  std::uint64_t sampleEvery = 1;
  std::uint32_t sampleLimit = 0;
  std::uint64_t* bytesGiven = nullptr;
  // An increment: the runs of each block that the base archive does not
  // hold as they are now; only those are stored (null: the whole block is).
  // In a counting run with `changes` set, every block is read and only the
  // changed runs are sampled.
  ChangeFinder changes;
};

// The change finder of an increment on `base` (ready for random reads): a
// sector is changed when the base holds no such sector or other bytes in
// it. A base that cannot be read leaves the whole block changed.
ChangeFinder ChangesAgainstBase(trannic::CHDArchive* base);

// Walks the blocks the used-cluster writer (or, sectorImage, the sector
// writer) would store with these options and counts, without storing
// anything, the sectors and the records it would store (with `changes`,
// the changed runs only).
EngineError CountStoredImage(IImageSource* source, bool sectorImage, const ImageWriteOptions& options,
                             std::uint64_t* sectors, std::uint64_t* records);

// The sectors the used-cluster writer will store (system area and used
// clusters, the tail sector included).
std::uint64_t UsedImageSectors(IImageSource* source, std::uint32_t blockSectors);

EngineError WriteUsedClusterImage(IImageSource* source, CArchive* archive, const ImageWriteOptions& options);
EngineError WriteSectorImage(IImageSource* source, CArchive* archive, const ImageWriteOptions& options);

// A model partition as an image source (its driver or the file-system core
// gives the bitmap; freed when the source goes).
class CPartitionImageSource final : public IImageSource {
 public:
  explicit CPartitionImageSource(CPartitionBase* partition) : m_partition(partition) {}
  ~CPartitionImageSource();
  CPartitionImageSource(const CPartitionImageSource&) = delete;
  CPartitionImageSource& operator=(const CPartitionImageSource&) = delete;
  EngineError Read(std::uint64_t first, std::uint32_t count, void* buffer) override;
  std::uint64_t SectorCount() const override;
  EngineError UsedClusters(std::uint32_t* dataStart, std::uint32_t* clusterSectors, const std::uint8_t** bitmap,
                           std::uint32_t* clusters) override;
  bool TailSector(std::uint64_t* sector) override;

 private:
  CPartitionBase* m_partition;
  bool m_haveBitmap = false;
  EngineError m_error = 0;
  std::uint32_t m_dataStart = 0, m_clusters = 0;
  const std::uint8_t* m_bitmap = nullptr;
};

// Driver results as engine errors (the restore maps them the same way).
EngineError MapDriverResult(std::uint32_t result);

}  // namespace backup
