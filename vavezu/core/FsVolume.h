#pragma once
// An open volume of the operation core, kept behind the context handle of
// its probe record: how its sectors are reached, the FAT cache, and the
// used-cluster map when one was read whole.
#include <cstdint>
#include <memory>
#include <vector>

#include "vavezu/core/FsRecords.h"
#include "vavezu/core/SectorIo.h"

struct FatCache;

// Clusters in use, one bit each (bit i: cluster i of the map), from the
// volume's first data sector on.
struct FsClusterBits {
  std::uint64_t firstDataSector = 0;
  std::uint32_t sectorsPerCluster = 1;
  std::uint64_t clusters = 0;
  std::vector<std::uint8_t> bits;
  bool valid = false;
  bool Used(std::uint64_t cluster) const { return (bits[cluster / 8] >> (cluster % 8)) & 1; }
  void SetUsed(std::uint64_t cluster) { bits[cluster / 8] |= static_cast<std::uint8_t>(1u << (cluster % 8)); }
};

class CFsVolume {
 public:
  virtual ~CFsVolume();
  FsSectorIo io;
  std::uint64_t first = 0;          // the volume's first sector in io's numbering
  std::uint64_t limit = 0;          // sectors the volume may occupy (partition size)
  FatCache* cache = nullptr;        // FAT: the first table
  // Closes cache when the volume goes; the FAT engine sets it with the cache.
  bool (*closeCache)(FatCache** cache) = nullptr;
  FsClusterBits map;                // a map read whole (or built for a caller)
  std::uint32_t blocksPerGroup = 0; // ext2/ext3
  ZHandle mapHandle = 0;            // the map's bits as handed out by GetUsedBlockMap
};

// The volume behind a probe record's context, null when none is open.
CFsVolume* VolumeOf(const FsVolumeInfo& info);
// Makes a volume the record's context (replacing nothing: the slot must be
// empty); false when no handle is left or memory is short.
CFsVolume* AttachVolume(FsVolumeInfo* info, const FsSectorIo& io, std::uint64_t first, std::uint64_t limit);
// The same for a volume an engine made (a class of its own): the record
// owns it from now on, also when this fails (it is deleted then).
CFsVolume* AdoptVolume(FsVolumeInfo* info, CFsVolume* volume);
// Frees the record's context and empties the slot; nothing for an empty slot.
void CloseFsContext(FsVolumeInfo* info);

// The used-block test of engines whose map was read whole.
bool MapIsBlockUsed(const FsVolumeInfo& info, std::uint32_t sector, std::uint32_t firstDataSector);
