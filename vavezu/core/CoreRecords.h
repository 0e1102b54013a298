#pragma once
// The job records of the file-system operation core: the job record every
// partition job works on and the job of the sector mover.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

// The core's copy of a job. Bytes 0-93 are the head of the engine's
// PartitionRecord, exchanged byte for byte; bytes 94-115 exist only here.
struct ZPACKED FsJobParams {
  std::uint8_t disk;           // BIOS disk number (0x80 + n)
  std::uint8_t partType;
  std::uint8_t options;        // bit 3 FAT32, bit 4 identify in full, bit 5 surface test, bit 6 verify
  std::uint8_t placement;
  std::uint8_t modes;          // bit 1 fast mode: no restart support
  std::uint8_t unused5[7];
  LE32 hiddenSectors;
  LE32 firstSector;
  LE32 sectorCount;
  LE32 maxSectors;
  std::uint8_t unused28[4];
  LE16 deviceId;
  LE16 reservedSectors;
  LE32 rootEntries;
  std::uint8_t sectorsPerCluster;
  std::uint8_t fatCount;
  char label[11];
  std::uint8_t fsType;
  std::uint8_t unused54;
  std::uint8_t osSlot;
  LE32 usedSectors;
  LE32 fsSectors;
  LE16 maxReserved;
  LE16 minReserved;
  LE16 reservedStep;
  LE16 rootEntriesStep;
  LE32 maxRootEntries;
  LE32 minRootEntries;
  std::uint8_t maxSectorsPerCluster;
  std::uint8_t minSectorsPerCluster;
  LE16 cylinderSectors;
  LE32 minSectors;
  LE32 rootFiles;
  LE16 osCode;
  std::uint8_t unused94[6];
  LE32 tempFirstSector;        // 0: no temp partition, save areas inside the volume
  LE32 resumePosition;
  std::uint8_t resumeStep;
  std::uint8_t tempDisk;
  std::uint8_t tempDriveLetter;
  std::uint8_t targetDisk;     // 127: in place
  LE32 targetFirstSector;
};
ZRECORD_SIZE(FsJobParams, 116);
ZRECORD_OFFSET(FsJobParams, hiddenSectors, 12);
ZRECORD_OFFSET(FsJobParams, firstSector, 16);
ZRECORD_OFFSET(FsJobParams, sectorCount, 20);
ZRECORD_OFFSET(FsJobParams, maxSectors, 24);
ZRECORD_OFFSET(FsJobParams, deviceId, 32);
ZRECORD_OFFSET(FsJobParams, reservedSectors, 34);
ZRECORD_OFFSET(FsJobParams, rootEntries, 36);
ZRECORD_OFFSET(FsJobParams, sectorsPerCluster, 40);
ZRECORD_OFFSET(FsJobParams, label, 42);
ZRECORD_OFFSET(FsJobParams, fsType, 53);
ZRECORD_OFFSET(FsJobParams, osSlot, 55);
ZRECORD_OFFSET(FsJobParams, usedSectors, 56);
ZRECORD_OFFSET(FsJobParams, maxRootEntries, 72);
ZRECORD_OFFSET(FsJobParams, minRootEntries, 76);
ZRECORD_OFFSET(FsJobParams, cylinderSectors, 82);
ZRECORD_OFFSET(FsJobParams, rootFiles, 88);
ZRECORD_OFFSET(FsJobParams, osCode, 92);
ZRECORD_OFFSET(FsJobParams, tempFirstSector, 100);
ZRECORD_OFFSET(FsJobParams, resumePosition, 104);
ZRECORD_OFFSET(FsJobParams, resumeStep, 108);
ZRECORD_OFFSET(FsJobParams, tempDisk, 109);
ZRECORD_OFFSET(FsJobParams, targetDisk, 111);
ZRECORD_OFFSET(FsJobParams, targetFirstSector, 112);

// The bytes of a PartitionRecord that a job takes over.
inline constexpr std::size_t kJobHeadBytes = 94;

// One job of the sector mover; its first 20 bytes also live in the restart
// record.
struct ZPACKED SectorMoveJob {
  std::uint8_t targetDisk;     // BIOS number; 127 is the layer's image device
  std::uint8_t sourceDisk;
  std::uint8_t modeFlags;      // kMoveWipe
  std::uint8_t transferFlags;  // kMove* bits
  LE32 targetFirstSector;      // in wipe mode: a reference to the wipe options
  LE32 sourceFirstSector;
  LE32 sectorCount;
  LE32 hiddenSectors;          // written into the target's boot sector
  LE32 chunksDone;             // restart position, 0 for a new job
};
ZRECORD_SIZE(SectorMoveJob, 24);
ZRECORD_OFFSET(SectorMoveJob, targetFirstSector, 4);
ZRECORD_OFFSET(SectorMoveJob, sourceFirstSector, 8);
ZRECORD_OFFSET(SectorMoveJob, sectorCount, 12);
ZRECORD_OFFSET(SectorMoveJob, hiddenSectors, 16);
ZRECORD_OFFSET(SectorMoveJob, chunksDone, 20);

// The part of a SectorMoveJob that describes it; chunks done is the progress.
inline constexpr std::size_t kSectorMoveJobHead = 20;

namespace fscore {
// SectorMoveJob::modeFlags
inline constexpr std::uint8_t kMoveWipe = 0x01;
// SectorMoveJob::transferFlags
inline constexpr std::uint8_t kMoveRestartable = 0x01;
inline constexpr std::uint8_t kMoveVerify = 0x02;
inline constexpr std::uint8_t kMoveNoRequestFlag = 0x04;
inline constexpr std::uint8_t kMoveOpenSourceFlag2 = 0x10;
inline constexpr std::uint8_t kMoveOpenTargetFlag2 = 0x20;
inline constexpr std::uint8_t kMoveEverySector = 0x40;
// The image device of the disk layer as a target.
inline constexpr std::uint8_t kImageDevice = 127;
// FsJobParams::targetDisk of a job that works in place.
inline constexpr std::uint8_t kInPlace = 127;
// FsJobParams::modes
inline constexpr std::uint8_t kModeFast = 0x02;
}  // namespace fscore
