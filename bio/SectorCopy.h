#pragma once
// The one routine that copies a run of sectors from one place of a disk to
// another place of the same or another disk: chunk by chunk, in the direction
// that never overwrites a source sector before it was read, optionally only
// the sectors its caller marks as used, and resumable at any chunk. Moves,
// partition copies and disk copies all go through it; what differs between
// them (progress, cancel, restart records, used-sector maps) is the caller's
// part, reached through the hooks between chunks.
#include <cstddef>
#include <cstdint>

#include "bio/BioRecords.h"
#include "bio/BlockDevices.h"
#include "common/EngineError.h"

namespace bio {

inline constexpr std::uint32_t kCopyChunkSectors = 4064;

class ISectorCopyHooks {
 public:
  virtual ~ISectorCopyHooks() = default;
  // Before a chunk moves: its source and target first sectors and its
  // length. `used` holds one bit per sector of the chunk (bit i % 8 of byte
  // i / 8), all set; clearing a bit leaves that sector out. Non-zero stops
  // the copy with that code before anything of the chunk is written.
  virtual EngineError BeforeChunk(std::uint64_t source, std::uint64_t target, std::uint32_t count,
                                  std::uint8_t* used) {
    (void)source, (void)target, (void)count, (void)used;
    return zerr::kSuccess;
  }
  // After a chunk's sectors are read into `data` (the chunk's first sector
  // at its start) and before any of them is written: a hook that makes an
  // earlier chunk durable does it here, so that the disk writes it while the
  // chunk is read. Non-zero stops the copy with that code before anything of
  // the chunk is written.
  virtual EngineError BeforeWrite(const std::uint8_t* data, std::uint32_t count) {
    (void)data, (void)count;
    return zerr::kSuccess;
  }
  // After a chunk is written: the chunks done so far, counted from the start
  // of the job (those a resumed job skipped included). Non-zero stops the
  // copy with that code; *finished ends it early as done.
  virtual EngineError AfterChunk(std::uint64_t chunksDone, bool* finished) {
    (void)chunksDone, (void)finished;
    return zerr::kSuccess;
  }
};

struct SectorCopyJob {
  const DriveParams* source = nullptr;
  const DriveParams* target = nullptr;
  std::uint64_t sourceFirst = 0;
  std::uint64_t targetFirst = 0;
  std::uint64_t count = 0;
  std::uint32_t chunk = kCopyChunkSectors;  // sectors per request
  std::uint64_t chunksDone = 0;             // a resumed job skips these
  std::uint32_t readFlags = 0;              // AbsRW flags of the reads (kAbsRetry)
  std::uint32_t writeFlags = kAbsWrite;     // ... and of the writes (kAbsVerify reads each back)
  std::uint8_t* buffer = nullptr;           // chunk x 512 bytes; null: the copy allocates its own
  ISectorCopyHooks* hooks = nullptr;
};

// True when the copy runs from the end: source and target on one disk, the
// target starting inside the source range after its start.
bool CopiesBackwards(const SectorCopyJob& job);

// Runs the job: 0; an AbsRW code of the first failed transfer (nothing is
// written from a buffer whose read failed); 65562 (no memory); 69642 (a
// chunksDone beyond the job, or a chunk of 0); or a hook's code.
EngineError CopySectors(const SectorCopyJob& job);

// After a volume was copied to `first` (count sectors) on `target`: a FAT or
// NTFS boot sector there is given the target's sectors per track and heads
// and `hiddenSectors`, in its backup copy too (FAT32's in its reserved area,
// NTFS's after the volume) when that lies inside the copy. Other file
// systems are left alone: their bytes at those offsets mean something else.
// 0, or the AbsRW code of the first failed read or write.
EngineError FixCopiedBootSector(const DriveParams& target, std::uint64_t first, std::uint64_t count,
                                std::uint32_t hiddenSectors);

// A 64-bit digest of a run of sectors as they stand, so that a record of a
// few bytes can tell whether a run on the disk holds what was written there
// (a torn or lost write changes it). Not cryptographic; the same bytes give
// the same value on every machine.
std::uint64_t SectorsDigest(const std::uint8_t* data, std::size_t bytes);

// The file system a boot sector belongs to, as far as the fix knows it.
enum class BootFsKind { kUnknown, kFat1216, kFat32, kNtfs };
BootFsKind DetectBootFsKind(const std::uint8_t sector[512]);
// The hidden sectors a FAT or NTFS boot sector names (the volume's first
// sector as its formatter saw it); false for other sectors.
bool BootSectorHiddenSectors(const std::uint8_t sector[512], std::uint32_t* hidden);

}  // namespace bio
