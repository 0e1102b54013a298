#pragma once
// What the computer's disk copy (CPc::CopyDisk) needs of the engine above
// the model: the progress of its transfers and the copies of single volumes
// into fewer sectors, which the engine's partition copies share. The engine
// fills the table at its start; an empty slot leaves the copy without
// progress, without smaller copies and without surface tests.
#include <cstdint>
#include <memory>

#include "bio/SectorCopy.h"
#include "common/EngineError.h"

class CHardDisk;
class CPartitionBase;

enum class CopySmaller : std::uint8_t {
  kNo,              // copied at its size or larger only
  kCopyResize,      // the core copies and resizes in one pass (FAT, ext2/ext3)
  kCopyThenShrink,  // copied whole onto the target, then shrunk there (NTFS,
                    // whose own copy with resize would shrink the source first)
};

struct SmallerCopy {
  CHardDisk* source = nullptr;
  CPartitionBase* from = nullptr;  // the source partition
  CHardDisk* target = nullptr;
  CPartitionBase* made = nullptr;  // its smaller place on the target, in the model
  CopySmaller how = CopySmaller::kNo;
  bool verify = false;
  bio::ISectorCopyHooks* hooks = nullptr;
};

// The progress of one operation's transfers, sector copy after sector copy.
class ICopyProgress : public bio::ISectorCopyHooks {
 public:
  // The next copy of `count` sectors in chunks of `chunk` (that copy's own).
  virtual void Next(std::uint64_t count, std::uint32_t chunk = bio::kCopyChunkSectors) = 0;
};

struct DiskCopyServices {
  // A gauge of the operation over `total` sectors.
  std::unique_ptr<ICopyProgress> (*progress)(std::uint64_t total) = nullptr;
  // The fewest sectors a scaled copy may give the volume, and how it is
  // copied smaller; 0 (and kNo) when it cannot be.
  std::uint32_t (*leastScaledSectors)(CPartitionBase* source, CopySmaller* how) = nullptr;
  // The most sectors a scaled copy may give it; 0 for no bound.
  std::uint32_t (*mostScaledSectors)(CPartitionBase* source) = nullptr;
  EngineError (*copyVolumeSmaller)(const SmallerCopy& copy) = nullptr;
  // The surface test of a copy's target area, with the question on bad
  // sectors (applied only).
  EngineError (*testCopyTarget)(CHardDisk* target, std::uint32_t first, std::uint32_t count) = nullptr;
};

// Copies the table; null empties every slot.
void SetDiskCopyServices(const DiskCopyServices* services);
const DiskCopyServices& DiskCopy();
