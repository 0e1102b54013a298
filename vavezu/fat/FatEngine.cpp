// The FAT members of the core's engine table: probe and free-space count,
// the used-block test and the used-cluster map.
#include <algorithm>
#include <cstring>

#include "bio/TextLog.h"
#include "common/FatRecords.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fat/FatDefrag.h"
#include "vavezu/fat/FatVolume.h"
#include "vavezu/fat/FatEngine.h"

namespace {

// Windows of at most this many sectors for probes, labels and maps.
constexpr std::uint32_t kProbeWindow = 254;

bool IsPowerOfTwo(std::uint32_t v) { return v && !(v & (v - 1)); }

// Counts the entries of a directory that are in use.
std::uint32_t CountUsedEntries(const std::vector<std::uint8_t>& dir) {
  std::uint32_t n = 0;
  for (std::size_t at = 0; at + 32 <= dir.size(); at += 32)
    if (dir[at] != 0 && dir[at] != 0xE5) ++n;
  return n;
}

}  // namespace

std::uint32_t FatReadRoot(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, FatCache* cache,
                          std::vector<std::uint8_t>* entries) {
  entries->clear();
  const std::uint64_t data = FatFirstDataSector(info);
  if (info.fsType == fscore::kFsFat32)
    return FatReadChain(0, info.rootCluster, info.sectorsPerCluster, first + data, nullptr, entries, cache,
                        info.clusters + 1);
  const std::uint32_t sectors = info.rootEntries / 16;
  entries->assign(std::size_t{sectors} * 512, 0);
  if (sectors == 0) return 0;
  const std::uint64_t at = first + info.reservedSectors + std::uint64_t{info.fatCount} * info.fatSectors;
  return io.Transfer(bio::kAbsRetry, at, sectors, entries->data());
}

std::uint32_t FatReadRootFile(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, const char* name,
                             std::vector<std::uint8_t>* data, std::uint32_t* size) {
  if (!fscore::IsFat(info.fsType)) return fscore::kCodeInternal;
  FatCache* cache =
      FatCacheOpen(io, first + info.reservedSectors, info.fatSectors, info.fsType, info.fatCount, kProbeWindow);
  if (!cache) return fscore::kCodeNoMemory;
  std::vector<std::uint8_t> root;
  std::uint32_t code = FatReadRoot(io, first, info, cache, &root);
  bool found = false;
  for (std::size_t at = 0; code == 0 && !found && at + sizeof(FatDirEntry) <= root.size(); at += sizeof(FatDirEntry)) {
    FatDirEntry e{};
    (void)LoadRecord(e, root.data(), root.size(), at);
    if (e.name[0] == 0) break;
    if (static_cast<std::uint8_t>(e.name[0]) == 0xE5 || (e.attributes & (kFatAttrVolumeId | kFatAttrDirectory)) ||
        std::memcmp(e.name, name, 11) != 0)
      continue;
    found = true;
    *size = e.fileSize.Get();
    if (!data) break;
    data->clear();
    const std::uint32_t cluster = std::uint32_t{e.firstClusterHigh} << 16 | e.firstClusterLow;
    if (cluster == 0 || e.fileSize == 0) break;
    code = FatReadChain(0, cluster, info.sectorsPerCluster, first + FatFirstDataSector(info), nullptr, data, cache,
                        info.clusters + 1);
    // A chain shorter than the size its entry gives is a damaged file.
    if (code == 0 && data->size() < *size) code = fscore::kCodeBadDirTree;
    if (code == 0) data->resize(*size);
  }
  FatCacheClose(&cache);
  return code != 0 ? code : found ? 0 : fscore::kCodeUnknownFs;
}

std::uint32_t FatProbe(const FsProbeArgs& a, FsVolumeInfo* info) {
  Fat32BootSector bs{};
  if (!LoadRecord(bs, a.boot, 512)) return fscore::kCodeInternal;
  info->reservedSectors = bs.bpb.reservedSectors.Get();
  info->fatCount = bs.bpb.fatCount;
  info->rootEntries = (bs.bpb.rootEntries + 15u) / 16 * 16;
  info->rootCluster = 0;
  info->fatSectors = bs.bpb.fatSectors16.Get();
  info->fsType = fscore::kFsFat16;
  if (info->fatSectors == 0) {
    if (IsDebugLogOpen())
      DebugLogPrintf("FAT32 BPB:\n LFatSect: %10u  %#10X\n RootClst: %10u  %#10X\n SInfSct:  %10u  %#10X\n"
                     " RBtSct:   %10u  %#10X\n DriveN:   %#10X\n ExtSig:   %#10X\n",
                     bs.fatSectors32.Get(), bs.fatSectors32.Get(), bs.rootCluster.Get(), bs.rootCluster.Get(),
                     bs.fsInfoSector.Get(), bs.fsInfoSector.Get(), bs.backupBootSector.Get(), bs.backupBootSector.Get(),
                     a.boot[64], a.boot[66]);
    // A FAT32 root lives in clusters: a root region as well is no FAT32.
    if (bs.bpb.rootEntries != 0) return fscore::kCodeBadFsData;
    info->fsType = fscore::kFsFat32;
    info->fatSectors = bs.fatSectors32.Get();
    info->fat32Flags = bs.extFlags.Get();
    info->rootCluster = bs.rootCluster.Get();
    info->fsVersion = bs.version.Get();
    info->fsInfoSector = bs.fsInfoSector.Get();
    info->backupBootSector = bs.backupBootSector.Get();
    info->rootEntries = 0;
  }
  const std::uint32_t total = info->totalSectors, spc = info->sectorsPerCluster;
  if (info->reservedSectors == 0 || !IsPowerOfTwo(spc) || spc > 128 || info->fatCount == 0 || info->fatSectors == 0 ||
      total == 0)
    return fscore::kCodeBadFsData;
  if (total > a.limit) return fscore::kCodeBadFsData;
  const std::uint64_t d = FatFirstDataSector(*info);
  if (d >= total) return fscore::kCodeBadFsData;
  const std::uint64_t t = (total - d) / spc;
  const std::uint64_t fat = info->fatSectors;
  // The type follows from the cluster count alone: fewer than 4,085 is
  // FAT12, fewer than 65,525 FAT16, as every other reader of FAT decides.
  bool ok;
  if (info->fsType != fscore::kFsFat32) {
    if (t < 4085) {
      info->fsType = fscore::kFsFat12;
      ok = fat * 1024 >= 3 * (t + 2);
    } else {
      ok = t < 65525 && fat * 256 >= t + 2;
    }
  } else {
    ok = t <= 0x0FFFFFF5 && fat * 128 >= t + 2 && info->rootCluster >= 2 && info->rootCluster < t + 2;
  }
  if (t == 0 || !ok) return fscore::kCodeBadFsData;
  info->clusters = static_cast<std::uint32_t>(t);
  if (!a.count) return 0;

  FatCache* cache = FatCacheOpen(*a.io, a.first + info->reservedSectors, info->fatSectors, info->fsType,
                                 info->fatCount, kProbeWindow);
  if (!cache) return fscore::kCodeNoMemory;
  std::uint64_t free = 0;
  std::uint32_t code = 0;
  for (std::uint32_t c = 2; c < t + 2 && code == 0; ++c) {
    std::uint32_t v = 0;
    // An unreadable table is an error: its clusters are not free.
    if (!FatCacheRead(cache, c, &v))
      code = fscore::kCodeIoError;
    else if (v == fscore::kFatFree)
      ++free;
  }
  std::vector<std::uint8_t> root;
  if (code == 0) code = FatReadRoot(*a.io, a.first, *info, cache, &root);
  FatCacheClose(&cache);
  if (code != 0) return code;
  info->freeSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(free * spc, 0xFFFFFFFFu));
  info->rootFiles = CountUsedEntries(root);
  if (IsDebugLogOpen())
    DebugLogPrintf("FreeSect: %10u  %#10X\nRotFiles: %10u\n", info->freeSectors.Get(), info->freeSectors.Get(),
                   info->rootFiles.Get());
  return 0;
}

std::uint32_t FatOpenCache(const FsSectorIo& io, std::uint64_t first, std::uint64_t limit, FsVolumeInfo* info) {
  CFsVolume* v = AttachVolume(info, io, first, limit);
  if (!v) return fscore::kCodeNoMemory;
  v->cache = FatCacheOpen(io, first + info->reservedSectors, info->fatSectors, info->fsType, info->fatCount,
                          kProbeWindow);
  v->closeCache = FatCacheClose;
  if (!v->cache) {
    CloseFsContext(info);
    return fscore::kCodeNoMemory;
  }
  return 0;
}

std::uint32_t FatOpenUsedMap(FsVolumeInfo* info, bool forWipe) {
  CFsVolume* v = VolumeOf(*info);
  if (!v || !v->cache) return fscore::kCodeInternal;
  FsClusterBits& m = v->map;
  m.firstDataSector = FatFirstDataSector(*info);
  m.sectorsPerCluster = info->sectorsPerCluster;
  m.clusters = info->clusters;
  try {
    m.bits.assign((m.clusters + 7) / 8, 0);
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  // A wipe spares and a copy takes along what any copy of the table marks
  // (a wipe spares bad clusters too, whose writes would only fail): a first
  // table that lost its start marks its clusters free, and fsck.fat reads
  // the second one then.
  for (std::uint32_t copy = 0; copy < info->fatCount; ++copy) {
    FatCache* cache = v->cache;
    if (copy > 0) {
      cache = FatCacheOpen(v->io, v->first + info->reservedSectors + std::uint64_t{copy} * info->fatSectors,
                           info->fatSectors, info->fsType, 1, kProbeWindow);
      if (!cache) return fscore::kCodeNoMemory;
    }
    for (std::uint32_t i = 0; i < m.clusters; ++i) {
      std::uint32_t e = 0;
      // A cluster whose entry cannot be read counts as used: a copy takes
      // it along and a wipe leaves it alone.
      const bool used = !FatCacheRead(cache, i + 2, &e) || (e != fscore::kFatFree && (forWipe || e != fscore::kFatBad));
      if (used) m.SetUsed(i);
    }
    if (copy > 0) FatCacheClose(&cache);
  }
  m.valid = true;
  return 0;
}

bool FatIsBlockUsed(const FsVolumeInfo& info, std::uint32_t sector, std::uint32_t firstDataSector) {
  if (sector < firstDataSector) return true;
  const std::uint64_t cluster = (sector - firstDataSector) / std::max<std::uint32_t>(info.sectorsPerCluster, 1);
  // Sectors behind the last cluster belong to no cluster: kept.
  if (cluster >= info.clusters) return true;
  CFsVolume* v = VolumeOf(info);
  if (!v) return true;
  if (v->map.valid) return v->map.Used(cluster);
  std::uint32_t e = 0;
  if (!FatCacheRead(v->cache, static_cast<std::uint32_t>(cluster + 2), &e)) return true;
  // Bad clusters hold nothing to keep.
  return e != fscore::kFatFree && e != fscore::kFatBad;
}

std::uint32_t FatBlockWindow(const FsVolumeInfo& info) {
  CFsVolume* v = VolumeOf(info);
  return v && v->cache ? v->cache->entriesPerWindow : 0x8000;
}


std::uint32_t FatDefragJob(FsJobParams* job, const DefragOptions* options, bool verify) {
  // A volume whose table or tree does not hold together is refused before
  // anything is written.
  if (const EngineError e = FatCheckVolume(job->disk, job->firstSector)) return e;
  return FatDefragment(job->disk, job->firstSector, verify, 0, options);
}

std::uint64_t FatFirstDataSector(const FsVolumeInfo& info) {
  return std::uint64_t{info.reservedSectors} + info.rootEntries / 16 + std::uint64_t{info.fatCount} * info.fatSectors;
}
