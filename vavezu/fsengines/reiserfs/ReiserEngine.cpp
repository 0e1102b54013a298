// The ReiserFS engine's light view of a volume: the probe from the super
// block alone, the free-space count, the used-block test one bitmap block
// at a time, and the used-block map for backups through the volume object.
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/FsVolume.h"
#include "vavezu/core/FsVolume.h"

namespace {

// What the probe keeps of a volume, behind the record's context slot.
class CReiserProbeVolume final : public CFsVolume {
 public:
  ~CReiserProbeVolume() override { delete[] bitmap; }
  std::uint32_t superSector = 0;     // 128 or 16
  std::uint8_t sectorsPerBlock = 0;
  std::uint8_t layout = 0;           // where the magic stood (0-3)
  std::uint8_t* bitmap = nullptr;    // one block, allocated on first use
  std::uint32_t bitmapCount = 0;
  std::int32_t cachedIndex = -1;
  std::uint32_t blockCount = 0;
  std::uint8_t super[512] = {};
};

CReiserProbeVolume* ContextOf(const FsVolumeInfo& info) { return dynamic_cast<CReiserProbeVolume*>(VolumeOf(info)); }

// The magic as a NUL-terminated string at p: layout 1-3, 0 for none.
std::uint8_t MagicAt(const std::uint8_t* p) {
  static const char* const kMagics[] = {"ReIsErFs", "ReIsEr2Fs", "ReIsEr3Fs"};
  for (std::uint8_t i = 0; i < 3; ++i)
    if (std::memcmp(p, kMagics[i], std::strlen(kMagics[i]) + 1) == 0) return static_cast<std::uint8_t>(i + 1);
  return 0;
}

// Reads and checks the super block into a fresh context: 0, 3 (no magic
// at either place), 4 (it reaches past the partition), 8 (its counts
// disagree) or 10.
std::uint32_t ReiserReadSuper(const FsProbeArgs& a, CReiserProbeVolume** out) {
  *out = nullptr;
  auto* c = new (std::nothrow) CReiserProbeVolume();
  if (!c) return reiserfs::kErrMemory;
  c->io = *a.io;
  c->first = a.first;
  c->limit = a.limit;
  bool found = false;
  for (std::uint32_t sector : {128u, 16u}) {
    if (sector >= a.limit || a.io->Transfer(0, a.first + sector, 1, c->super) != 0) continue;
    if (std::uint8_t m = MagicAt(c->super + 20)) {
      (void)m;
      c->layout = 0;
    } else if ((m = MagicAt(c->super + 52)) != 0) {
      c->layout = m;
    } else {
      continue;
    }
    c->superSector = sector;
    found = true;
    break;
  }
  // No magic: not this file system, as every other engine answers it.
  if (!found) {
    delete c;
    return fscore::kCodeUnknownFs;
  }
  const std::uint8_t* s = c->super;
  const std::uint32_t blockSize = zbits::GetLE16(s + (c->layout == 0 ? 12 : 44));
  c->sectorsPerBlock = static_cast<std::uint8_t>(blockSize >> 9);
  c->bitmapCount = zbits::GetLE16(s + (c->layout == 0 ? 38 : 70));
  c->blockCount = zbits::GetLE32(s);
  const std::uint32_t freeBlocks = zbits::GetLE32(s + 4);
  const std::uint64_t perBitmap = std::uint64_t{c->sectorsPerBlock} * 4096;
  if (c->sectorsPerBlock == 0 || freeBlocks >= c->blockCount || c->bitmapCount >= c->blockCount ||
      c->bitmapCount < (c->blockCount + perBitmap - 1) / perBitmap) {
    delete c;
    return reiserfs::kErrBadVolume;
  }
  if (std::uint64_t{c->blockCount} * c->sectorsPerBlock > a.limit) {
    delete c;
    return fscore::kCodeBadFsData;
  }
  *out = c;
  return 0;
}

// The first sector of bitmap block index: the first one follows the super
// block, the others follow it in the old layout and start the groups they
// map in the new one.
std::uint64_t BitmapSector(const CReiserProbeVolume* c, std::uint32_t index) {
  const std::uint32_t spb = c->sectorsPerBlock;
  const std::uint64_t firstBitmap = c->superSector + spb;
  return index == 0             ? firstBitmap
         : c->superSector == 16 ? firstBitmap + std::uint64_t{index} * spb
                                : std::uint64_t{index} * 4096 * spb * spb;
}

// Makes bitmap block index the cached one; the index is kept only after a
// read that succeeded.
std::uint32_t ReiserLoadBitmapBlock(std::uint32_t index, CReiserProbeVolume* c) {
  if (c->cachedIndex >= 0 && static_cast<std::uint32_t>(c->cachedIndex) == index) return 0;
  if (index >= c->bitmapCount) return fscore::kCodeBadFsData;
  const std::uint32_t spb = c->sectorsPerBlock;
  if (!c->bitmap) {
    c->bitmap = new (std::nothrow) std::uint8_t[std::size_t{spb} * 512];
    if (!c->bitmap) return reiserfs::kErrMemory;
  }
  const std::uint64_t at = BitmapSector(c, index);
  if (at + spb > c->limit) return fscore::kCodeBadFsData;
  c->cachedIndex = -1;
  if (const EngineError e = c->io.Transfer(bio::kAbsRetry, c->first + at, spb, c->bitmap)) return e;
  c->cachedIndex = static_cast<std::int32_t>(index);
  return 0;
}

// Free blocks, one bitmap block at a time; false when one does not read.
bool CountFree(CReiserProbeVolume* c, std::uint64_t* free) {
  const std::uint32_t perBitmap = std::uint32_t{c->sectorsPerBlock} * 4096;
  *free = 0;
  for (std::uint32_t index = 0, start = 0; start < c->blockCount; ++index, start += perBitmap) {
    if (ReiserLoadBitmapBlock(index, c) != 0) return false;
    const std::uint32_t bits = std::min(perBitmap, c->blockCount - start);
    std::uint32_t i = 0;
    for (; i + 8 <= bits; i += 8) *free += 8 - static_cast<std::uint32_t>(__builtin_popcount(c->bitmap[i >> 3]));
    for (; i < bits; ++i) *free += !((c->bitmap[i >> 3] >> (i & 7)) & 1);
  }
  return true;
}

}  // namespace

std::uint32_t ReiserProbe(const FsProbeArgs& a, FsVolumeInfo* info) {
  CReiserProbeVolume* c = nullptr;
  if (const std::uint32_t code = ReiserReadSuper(a, &c)) return code;
  std::memset(info, 0, sizeof *info);
  info->reservedSectors = c->superSector;
  info->clusters = c->blockCount;
  info->totalSectors = c->blockCount * std::uint32_t{c->sectorsPerBlock};
  info->sectorsPerCluster = c->sectorsPerBlock;
  info->fsType = fscore::kFsReiser;
  info->fsVersion = c->layout;
  const std::uint32_t freeBlocks = zbits::GetLE32(c->super + 4), root = zbits::GetLE32(c->super + 8);
  if (IsDebugLogOpen())
    DebugLogPrintf("ReiserFS superblock:\nTotBlks:  %10u  %#10X\nFreBlks:  %10u  %#10X\nRootBlk:  %10u  %#10X\n"
                   "BlkSect:  %10u\nBitMaps:  %10u  %#10X\n",
                   c->blockCount, c->blockCount, freeBlocks, freeBlocks, root, root, c->sectorsPerBlock,
                   c->bitmapCount, c->bitmapCount);
  if (a.count) {
    std::uint64_t free = 0;
    // A bitmap that does not read leaves nothing counted as free.
    const std::uint64_t sectors = CountFree(c, &free) ? free * c->sectorsPerBlock : 0;
    info->freeSectors = static_cast<std::uint32_t>(sectors);
    if (IsDebugLogOpen())
      DebugLogPrintf("FreeSect:  %10u  %#10X\n", info->freeSectors.Get(), info->freeSectors.Get());
  }
  if (IsDebugLogOpen()) DebugLogPrintf("\n");
  if (!AdoptVolume(info, c)) return reiserfs::kErrMemory;
  return 0;
}

bool ReiserIsBlockUsed(const FsVolumeInfo& info, std::uint32_t sector, std::uint32_t firstDataSector) {
  CReiserProbeVolume* c = ContextOf(info);
  if (!c) return true;
  if (c->map.valid) return MapIsBlockUsed(info, sector, firstDataSector);
  const std::uint32_t block = sector / c->sectorsPerBlock;
  if (block >= c->blockCount) return true;
  const std::uint32_t perBitmap = std::uint32_t{c->sectorsPerBlock} * 4096;
  // A bitmap block that cannot be read may map data: its blocks are kept.
  if (ReiserLoadBitmapBlock(block / perBitmap, c) != 0) return true;
  const std::uint32_t bit = block % perBitmap;
  return (c->bitmap[bit >> 3] >> (bit & 7)) & 1;
}

std::uint32_t ReiserBlockWindow(const FsVolumeInfo& info) {
  CReiserProbeVolume* c = ContextOf(info);
  return c ? std::uint32_t{c->sectorsPerBlock} * 4096 : 0x8000;
}

std::uint32_t ReiserOpenUsedMap(FsVolumeInfo* info, bool) {
  CReiserProbeVolume* c = ContextOf(*info);
  if (!c) return fscore::kCodeInternal;
  if (c->map.valid) return 0;
  // Every bitmap block is read through the probe's own access (the volume
  // object's cache may belong to a job that is copying this volume); one
  // that does not read counts as all in use.
  const std::uint32_t perBitmap = std::uint32_t{c->sectorsPerBlock} * 4096;
  FsClusterBits& m = c->map;
  try {
    m.bits.assign((std::size_t{c->blockCount} + 7) / 8, 0);
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  for (std::uint32_t index = 0, start = 0; start < c->blockCount; ++index, start += perBitmap) {
    const std::uint32_t bits = std::min(perBitmap, c->blockCount - start);
    const std::uint32_t e = ReiserLoadBitmapBlock(index, c);
    if (e == reiserfs::kErrMemory) {
      m = FsClusterBits{};
      return fscore::kCodeNoMemory;
    }
    for (std::uint32_t i = 0; i < bits; ++i)
      if (e != 0 || ((c->bitmap[i >> 3] >> (i & 7)) & 1)) m.SetUsed(std::uint64_t{start} + i);
  }
  // A bitmap that leaves the volume's own blocks free (its super block, the
  // bitmap blocks) does not describe the volume: no map is given, so that
  // a copy takes every sector and nothing of it is left behind.
  const std::uint64_t super = c->superSector / c->sectorsPerBlock;
  bool own = super < c->blockCount && m.Used(super);
  for (std::uint32_t index = 0; own && index < c->bitmapCount; ++index) {
    const std::uint64_t block = BitmapSector(c, index) / c->sectorsPerBlock;
    own = block < c->blockCount && m.Used(block);
  }
  if (!own) {
    m = FsClusterBits{};
    return fscore::kCodeBadFsData;
  }
  m.clusters = c->blockCount;
  m.sectorsPerCluster = c->sectorsPerBlock;
  m.firstDataSector = 0;
  m.valid = true;
  return 0;
}

std::uint32_t ReiserCheckParams(FsJobParams* job, FsVolumeInfo*) { return ReiserCheckOrResize(job, true); }
std::uint32_t ReiserResize(FsJobParams* job) { return ReiserCheckOrResize(job, false); }
