#pragma once
// The row type of the operation core's one table of file-system engines
// (FsEngineTable.h): a row per file system holds every member the core calls
// for it and the facts it needs (defaults, limits, partition type id). A null
// member is an operation that engine does not have (yet): the core answers
// for it as each member says, never with success.
#include <cstddef>
#include <cstdint>

#include "bio/BioRecords.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/SectorIo.h"
#include "vavezu/core/FsRecords.h"

// What a probe member gets.
struct FsProbeArgs {
  const FsSectorIo* io = nullptr;
  std::uint64_t first = 0;            // the volume's first sector, in io's numbering
  std::uint64_t limit = 0;            // sectors the volume may occupy
  bool count = false;                 // count free space, opening what that needs
  const std::uint8_t* boot = nullptr; // the volume's first sector as read
};

struct DefragOptions;

struct FsEngineOps {
  std::uint8_t type;                  // the row's type code
  const char* name;                   // as reports and logs name it
  // Fills the record and leaves in its context slot what close frees, or a
  // core code with nothing left open. Null: 3.
  std::uint32_t (*probe)(const FsProbeArgs& args, FsVolumeInfo* info);
  // A further check of a probed volume (0 when it holds together).
  std::uint32_t (*checkProbed)(FsVolumeInfo* info);
  void (*close)(FsVolumeInfo* info);
  // The check of a job's parameters on the probed volume. Null: 3.
  std::uint32_t (*checkParams)(FsJobParams* job, FsVolumeInfo* probed);
  // Resize, move or convert; a core code or an engine error. Null: not supported.
  std::uint32_t (*resize)(FsJobParams* job);
  // Format; the core code in the low byte. Null: 3.
  std::uint32_t (*format)(FsJobParams* job, const DriveParams& drive);
  // Default parameters of a new volume, where the engine sets them itself.
  std::uint32_t (*defaultParams)(FsJobParams* job);
  // Opens what the used-block test needs on a probed volume; forWipe keeps
  // bad clusters used (spared) instead of free. Null: 3, every block is used.
  std::uint32_t (*openUsedMap)(FsVolumeInfo* info, bool forWipe);
  // Whether a sector counted from the volume's start is in use; asked only
  // after openUsedMap succeeded.
  bool (*isBlockUsed)(const FsVolumeInfo& info, std::uint32_t sector, std::uint32_t firstDataSector);
  // Blocks one cached window of the engine covers (0x8000 when null).
  std::uint32_t (*blockWindow)(const FsVolumeInfo& info);
  // The label as UTF-8 into out (length bytes, NUL-terminated); 0 when read.
  std::uint32_t (*readLabel)(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                             std::size_t length);
  // Writes a UTF-8 label; a core code, or an engine error. Null: 19 (not offered).
  std::uint32_t (*writeLabel)(const FsSectorIo& io, std::uint64_t first, FsVolumeInfo* info, const char* label);
  // MFT records in use (NTFS).
  std::uint32_t (*countFiles)(FsVolumeInfo* info);
  // Clears bad clusters in the used map (NTFS), so copies skip them.
  std::uint32_t (*dropBadClusters)(FsVolumeInfo* info);

  // Capabilities as data: the fixed start area, the cluster size and FAT
  // count of new volumes, the cluster-size range offered, and the type id.
  std::uint16_t reservedSectors;
  std::uint8_t fatCount;
  std::uint8_t defaultSectorsPerCluster;
  std::uint8_t minSectorsPerCluster;
  std::uint8_t maxSectorsPerCluster;
  std::uint8_t partitionType;

  // Proves the volume consistent without changing it; a core code or an
  // engine error. Null: not supported.
  std::uint32_t (*check)(FsJobParams* job);
  // Defragments the volume in place; options may be null. A core code or an
  // engine error. Null: not supported.
  std::uint32_t (*defragment)(FsJobParams* job, const DefragOptions* options, bool verify);
  // The file systems the resize member turns this one into, a bit per type
  // code (FsConvertBit); any other requested type is refused.
  std::uint16_t convertsTo = 0;
  // Judges a resize in place of the job's volume to its sector count as
  // the resize member does before its first write, reading only; a core
  // code or an engine error. Null: the engine has nothing to judge beyond
  // the job's parameters.
  std::uint32_t (*checkResize)(FsJobParams* job) = nullptr;
  // Whether a resize of this engine that a power loss cut, as the restart
  // record gives it back (Restart.h), has left its old volume whole so far,
  // so that the record may be dropped when the user declines to finish it.
  // Null: such a job is finished whatever the answer.
  bool (*resumeDiscardable)(const FsJobParams& job) = nullptr;
};

constexpr std::uint16_t FsConvertBit(std::uint8_t fsType) { return static_cast<std::uint16_t>(1u << fsType); }

// The identification every job starts with (FsProbe.h) belongs to the
// operation core above the engines, which installs it here: an engine's job
// that must identify its volume again calls IdentifyJobVolume. Without it
// the answer is kCodeInternal and nothing is read.
using FsIdentifyFunc = std::uint32_t (*)(FsJobParams* job, FsVolumeInfo* info, DriveParams* drive);
void SetFsIdentifyDriver(FsIdentifyFunc driver);
std::uint32_t IdentifyJobVolume(FsJobParams* job, FsVolumeInfo* info, DriveParams* drive);
