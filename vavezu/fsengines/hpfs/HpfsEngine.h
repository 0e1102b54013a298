#pragma once
// The HPFS engine: it recognises a volume and opens a context over its super
// block, spare block and bitmaps, checks that super and spare block hold
// together, tells free and used sectors apart for copies and backups, and
// formats new volumes. It never writes through an open context.
#include <cstdint>
#include <memory>
#include <vector>

#include "bio/BioRecords.h"
#include "common/HpfsRecords.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/FsEngineOps.h"

// An open HPFS volume. Band bitmaps are cached in pairs (an even band and
// the next), one pair at a time, reloaded on a miss.
struct HpfsContext {
  FsSectorIo io;
  std::uint64_t first = 0;          // the volume's first sector in io's numbering
  std::uint64_t limit = 0;          // sectors the volume may occupy
  std::vector<std::uint32_t> hotfixMap;
  std::vector<std::uint32_t> badSectors;
  std::uint32_t cachedPair = 0xFFFFFFFF;
  std::uint32_t cachedListSector = 0xFFFFFFFF;
  std::uint32_t pairLoads = 0;      // bitmap pairs read so far
  HpfsSuperBlock super{};
  HpfsSpareBlock spare{};
  std::uint8_t bitmapList[512] = {};
  std::uint8_t bandBitmaps[2 * 2048] = {};
  std::uint8_t dirBandBitmap[2048] = {};
};

// Opens a context (0), or a core code with nothing left open.
std::uint32_t HpfsOpenContext(const FsSectorIo& io, std::uint64_t first, std::uint64_t limit,
                              std::unique_ptr<HpfsContext>* out);
// Whether the sector's bit in its band bitmap says free; false when the
// bitmaps cannot be read.
bool HpfsIsSectorFree(std::uint32_t sector, HpfsContext* context);
// Whether a copy or backup must take the sector.
bool HpfsIsBlockUsed(HpfsContext* context, std::uint32_t sector);
// 0 when the super block and the spare block hold together for a volume of
// totalSectors, else 4.
std::uint32_t HpfsCheckSuper(const HpfsContext& context, std::uint32_t totalSectors);

// ---- the engine's members of the core's table ----
std::uint32_t HpfsProbe(const FsProbeArgs& args, FsVolumeInfo* info);
std::uint32_t HpfsCheckProbed(FsVolumeInfo* info);
std::uint32_t HpfsOpenUsedMap(FsVolumeInfo* info, bool forWipe);
// The check of the job's volume: super and spare block (nothing written).
std::uint32_t HpfsCheckJob(FsJobParams* job);
// Formats the job's partition: the core code in the low byte, the job's
// fsType (3) in the second.
std::uint32_t HpfsFormat(FsJobParams* job);
std::uint32_t HpfsFormatVolume(FsJobParams* job, const DriveParams& drive);
// s = rotate-left(s + byte, 7) over the bytes: the checksum of the super
// block, the spare block and the code pages.
std::uint32_t HpfsChecksum(const std::uint8_t* bytes, std::size_t length);
