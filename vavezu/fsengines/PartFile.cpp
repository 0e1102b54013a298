#include "vavezu/fsengines/PartFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bio/BlockDevices.h"
#include "common/FatRecords.h"
#include "engine/core/StepServices.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/WideStrings.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/FsVolume.h"
#include "vavezu/ntfs/NtfsFileAccess.h"

namespace {

constexpr std::uint32_t kCacheWindow = 254;

// The core's current FAT volume: the one the directory iterator reads.
struct CurrentFatVolume {
  DriveParams drive{};
  FatCache* cache = nullptr;        // the open file's; not owned
  std::uint8_t sectorsPerCluster = 0;
  std::uint8_t fatType = 0;
  std::uint32_t rootStart = 0;      // absolute; FAT32: the root cluster's first sector
  std::uint32_t rootCluster = 0;    // FAT32
  std::uint32_t firstDataSector = 0;
  std::uint32_t clusters = 0;
  bool walkError = false;
};
CurrentFatVolume g_volume;

// The iterators' shared sector buffer.
std::vector<std::uint8_t> g_dirBuffer;

bool IsFatType(std::uint8_t t) { return t == fscore::kFsFat16 || t == fscore::kFsFat12 || t == fscore::kFsFat32; }

int DirFail() {
  g_volume.walkError = true;
  return 0;
}

// "%08X." as a cluster number; false for anything else.
bool ParseClusterName(const char* text, std::size_t length, std::uint32_t* cluster) {
  if (length != 9 || text[8] != '.') return false;
  std::uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = text[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  *cluster = v;
  return true;
}

std::string ClusterName(std::uint32_t cluster) {
  char text[12];
  std::snprintf(text, sizeof text, "%08X.", cluster);
  return text;
}

// A component "NAME.EXT" as the 11 raw bytes of its entry; false when it is
// no 8.3 name.
bool MakeKey(const std::string& component, std::uint8_t key[11]) {
  const std::size_t dot = component.find('.');
  const std::string name = component.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : component.substr(dot + 1);
  if (name.empty() || name.size() > 8 || ext.size() > 3) return false;
  std::memset(key, ' ', 11);
  std::memcpy(key, name.data(), name.size());
  std::memcpy(key + 8, ext.data(), ext.size());
  return true;
}

// Runs of a file's chain from its first cluster until bytes are covered;
// write: from the buffer.
int TransferChain(FatFile* f, std::uint8_t* buffer, std::uint32_t bytes, bool write) {
  const std::uint32_t clusterBytes = std::uint32_t{f->sectorsPerCluster} * 512;
  const std::uint32_t clusters = (bytes + clusterBytes - 1) / clusterBytes;
  const auto valid = [&](std::uint32_t c) { return c >= 2 && c <= 0x0FFFFFF6 && c < f->clusterLimit; };
  std::uint32_t c = f->firstCluster, done = 0;
  while (done < clusters) {
    if (!valid(c)) return partfile::kBadChain;
    // The run of consecutive clusters from c, within what is still needed.
    std::uint32_t n = 1, next = 0;
    while (true) {
      if (!FatCacheRead(f->cache, c + n - 1, &next)) return static_cast<int>(fscore::kCodeIoError) + partfile::kLowerError;
      if (done + n >= clusters || next != c + n) break;
      if (!valid(next)) return partfile::kBadChain;
      ++n;
    }
    const std::uint64_t sector = f->firstDataSector + std::uint64_t{c - 2} * f->sectorsPerCluster;
    const std::uint32_t flags = bio::kAbsRetry | (write ? bio::kAbsWrite : 0);
    if (const EngineError e = AbsRW(flags, &f->drive, sector, n * f->sectorsPerCluster,
                                    buffer + std::size_t{done} * clusterBytes))
      return static_cast<int>(e) + partfile::kLowerError;
    done += n;
    c = next;
  }
  return 0;
}

}  // namespace

bool FatWalkFailed() { return g_volume.walkError; }

// ---- FAT files ----

int FatFileOpen(PartFileContext* context, const char* path, FatFile** handle) {
  if (!context || !path || !handle || path[0] != '\\' || path[1] == 0) return partfile::kBadArgument;
  *handle = nullptr;
  FatFile* f = new (std::nothrow) FatFile;
  if (!f) return partfile::kNoMemory;
  const PartitionRecord& r = context->record;
  const auto fail = [&](int code) {
    if (f->cache && g_volume.cache == f->cache) g_volume = CurrentFatVolume{};
    FatCacheClose(&f->cache);
    delete f;
    return code;
  };
  if (GetDriveParameters(r.biosDisk, &f->drive, (r.flagsB & 0x04) ? 2 : 0) != 0) return fail(partfile::kNoDriveParams);
  if (r.fsKind > fscore::kFsFat32) return fail(partfile::kNotFat);
  FsVolumeInfo info{};
  const std::uint32_t probe = ProbeFileSystem(r.firstSector, &f->drive, 0, &info);
  CloseFsContext(&info);
  if (probe != 0) return fail(static_cast<int>(probe) + partfile::kLowerError);
  if (!IsFatType(info.fsType)) return fail(partfile::kNotFat);
  const std::uint32_t first = r.firstSector;
  f->cache = FatCacheOpen(&f->drive, first + info.reservedSectors, info.fatSectors, info.fsType, info.fatCount,
                          kCacheWindow);
  if (!f->cache) return fail(partfile::kNoMemory);
  f->fatType = info.fsType;
  f->sectorsPerCluster = info.sectorsPerCluster;
  f->clusterLimit = info.clusters + 2;

  // This volume becomes the current one.
  g_volume = CurrentFatVolume{};
  g_volume.drive = f->drive;
  g_volume.cache = f->cache;
  g_volume.sectorsPerCluster = info.sectorsPerCluster;
  g_volume.fatType = info.fsType;
  g_volume.clusters = info.clusters;
  g_volume.rootStart = first + info.reservedSectors + std::uint32_t{info.fatCount} * info.fatSectors;
  g_volume.firstDataSector = g_volume.rootStart + info.rootEntries / 16;
  const bool fat32 = info.fsType == fscore::kFsFat32;
  if (fat32) {
    g_volume.rootCluster = info.rootCluster;
    g_volume.rootStart = g_volume.firstDataSector + info.sectorsPerCluster * (info.rootCluster - 2);
  }
  f->firstDataSector = g_volume.firstDataSector;

  // The walk names folders by their clusters; components split at "\",
  // name and extension at the component's first ".".
  std::string directory = fat32 ? "\\" + ClusterName(info.rootCluster) : "";
  std::string rest(path + 1);
  FatDirIter it;
  bool keep = false;
  while (true) {
    const std::size_t slash = rest.find('\\');
    const bool last = slash == std::string::npos;
    const std::string component = rest.substr(0, slash);
    std::uint8_t key[11];
    if (!MakeKey(component, key)) return fail(partfile::kNotFound);
    char keyText[12] = {};
    std::memcpy(keyText, key, 11);
    if (!FatDirOpen(&it, directory.c_str(), keyText, last ? partfile::kMaskFiles : partfile::kMaskDirectories, fat32,
                    keep) ||
        !FatDirNext(&it)) {
      const bool failed = FatWalkFailed();
      FatDirClose(&it);
      return fail(failed ? static_cast<int>(fscore::kCodeIoError) + partfile::kLowerError : partfile::kNotFound);
    }
    keep = true;
    if (last) break;
    directory += "\\";
    directory += it.name;
    rest = rest.substr(slash + 1);
  }
  f->firstCluster = it.firstCluster;
  f->size = it.size;
  FatDirClose(&it);
  *handle = f;
  return 0;
}

int FatFileReadAll(FatFile* handle, std::uint8_t** buffer, std::uint32_t* size) {
  if (!handle || !buffer || !size) return partfile::kBadArgument;
  *buffer = nullptr;
  *size = 0;
  const std::uint64_t clusterBytes = std::uint64_t{handle->sectorsPerCluster} * 512;
  if (clusterBytes == 0) return partfile::kBadArgument;
  const std::uint64_t rounded = (handle->size + clusterBytes - 1) / clusterBytes * clusterBytes;
  auto* data = static_cast<std::uint8_t*>(std::calloc(rounded ? rounded : 1, 1));
  if (!data) return partfile::kNoMemory;
  // An empty file has no chain: nothing is read.
  if (rounded != 0) {
    if (const int e = TransferChain(handle, data, handle->size, false)) {
      std::free(data);
      return e;
    }
  }
  *buffer = data;
  *size = handle->size;
  return 0;
}

int FatFileWrite(FatFile* handle, const std::uint8_t* buffer) {
  if (!handle || !buffer) return partfile::kBadArgument;
  if (handle->size == 0) return 0;
  return TransferChain(handle, const_cast<std::uint8_t*>(buffer), handle->size, true);
}

int FatFileClose(FatFile** slot) {
  if (!slot || !*slot) return 0;
  FatFile* f = *slot;
  if (f->fatType > fscore::kFsFat32) return partfile::kNotFat;
  // The current volume read through this cache: it is gone with it.
  if (g_volume.cache == f->cache) g_volume = CurrentFatVolume{};
  const bool flushed = FatCacheClose(&f->cache);
  delete f;
  *slot = nullptr;
  return flushed ? 0 : static_cast<int>(fscore::kCodeIoError) + partfile::kLowerError;
}

// ---- the directory iterator ----

int FatDirOpen(FatDirIter* iter, const char* directory, const char* key, std::int8_t mask, bool fat32,
               bool keepBuffer) {
  if (!iter) return DirFail();
  g_volume.walkError = false;
  if (!keepBuffer) g_dirBuffer.clear();
  *iter = FatDirIter{};
  iter->mask = mask;
  iter->fat32 = fat32 ? 1 : 0;
  iter->firstDataSector = g_volume.firstDataSector;
  if (iter->firstDataSector == 0 || !g_volume.cache) return DirFail();
  const std::string path = directory ? directory : "";
  std::uint32_t sectors = g_volume.sectorsPerCluster;
  std::uint64_t start = 0;
  if ((path.empty() || path == "\\") && !fat32) {
    if (g_volume.rootStart == 0 || g_volume.firstDataSector <= g_volume.rootStart) return DirFail();
    iter->root = 1;
    iter->currentCluster = g_volume.rootStart;
    sectors = g_volume.firstDataSector - g_volume.rootStart;
    start = g_volume.rootStart;
  } else {
    std::uint32_t cluster = g_volume.rootCluster;
    if (!path.empty() && path != "\\") {
      const std::size_t slash = path.rfind('\\');
      const std::string last = path.substr(slash == std::string::npos ? 0 : slash + 1);
      if (!ParseClusterName(last.c_str(), last.size(), &cluster)) return DirFail();
    }
    if (cluster < 2 || cluster >= g_volume.clusters + 2) return DirFail();
    iter->currentCluster = cluster;
    start = g_volume.firstDataSector + std::uint64_t{cluster - 2} * g_volume.sectorsPerCluster;
  }
  try {
    if (g_dirBuffer.size() < std::size_t{sectors} * 512) g_dirBuffer.resize(std::size_t{sectors} * 512);
  } catch (const std::bad_alloc&) {
    return DirFail();
  }
  if (AbsRW(0, &g_volume.drive, start, sectors, g_dirBuffer.data()) != 0) return DirFail();
  iter->bufferBytes = sectors * 512;
  if (key) {
    const std::size_t n = std::strlen(key);
    std::uint32_t cluster = 0;
    if (ParseClusterName(key, n, &cluster)) {
      iter->clusterKey = cluster;
    } else {
      std::memset(iter->keyBytes, ' ', sizeof iter->keyBytes);
      std::memcpy(iter->keyBytes, key, std::min<std::size_t>(n, sizeof iter->keyBytes));
      iter->nameKey = iter->keyBytes;
    }
  }
  return 1;
}

int FatDirNext(FatDirIter* iter) {
  if (!iter) return DirFail();
  if (iter->ended) return 0;
  if (iter->bufferBytes == 0) return DirFail();
  const bool fat32 = iter->fat32 != 0;
  while (true) {
    if (iter->next + 32 > iter->bufferBytes) {
      if (iter->root) {
        iter->ended = 1;
        return 0;
      }
      std::uint32_t next = 0;
      if (!FatCacheRead(g_volume.cache, iter->currentCluster, &next)) return DirFail();
      if (next > fscore::kFatBad) {
        iter->ended = 1;
        return 0;
      }
      if (next == fscore::kFatBad || next < 2 || next >= g_volume.clusters + 2) return DirFail();
      const std::uint64_t sector = g_volume.firstDataSector + std::uint64_t{next - 2} * g_volume.sectorsPerCluster;
      if (AbsRW(0, &g_volume.drive, sector, g_volume.sectorsPerCluster, g_dirBuffer.data()) != 0) return DirFail();
      iter->currentCluster = next;
      iter->next = 0;
    }
    const std::uint8_t* e = g_dirBuffer.data() + iter->next;
    iter->next += 32;
    // A 0 byte ends the directory: what follows it is stale.
    if (e[0] == 0) {
      iter->ended = 1;
      return 0;
    }
    if (e[0] == kFatDeletedEntry || (e[11] & 0x0F) == 0x0F) continue;
    const std::uint32_t first = FatEntryFirstCluster(e, fat32);
    if (first >= g_volume.clusters + 2) return DirFail();
    const std::uint8_t attr = e[11];
    const std::uint8_t bits = static_cast<std::uint8_t>(iter->mask) & 0x7F;
    if (iter->mask < 0 ? (attr & bits) != 0 : (attr & bits) == 0) continue;
    if (iter->nameKey && std::memcmp(e, iter->nameKey, 11) != 0) continue;
    const bool dir = (attr & kFatAttrDirectory) != 0;
    if (dir && iter->clusterKey != fscore::kFatBad && first != iter->clusterKey) continue;
    iter->attributes = attr;
    iter->firstCluster = first;
    iter->size = zbits::GetLE32(e + 28);
    iter->time = zbits::GetLE16(e + 22);
    iter->date = zbits::GetLE16(e + 24);
    if (dir) {
      std::snprintf(iter->name, sizeof iter->name, "%08X.", first);
    } else {
      std::memcpy(iter->name, e, 11);
      iter->name[11] = 0;
    }
    std::size_t n = 0;
    for (int i = 0; i < 8 && e[i] != ' '; ++i) iter->displayName[n++] = static_cast<char>(e[i]);
    if (e[8] != ' ') {
      iter->displayName[n++] = '.';
      for (int i = 8; i < 11 && e[i] != ' '; ++i) iter->displayName[n++] = static_cast<char>(e[i]);
    }
    iter->displayName[n] = 0;
    return 1;
  }
}

void FatDirClose(FatDirIter* iter) {
  if (iter) iter->bufferBytes = 0;
  g_dirBuffer.clear();
  g_dirBuffer.shrink_to_fit();
}

int FatWalkDirectories(FatWalkCallback callback, void* user, bool fat32) {
  if (!callback) return 0;
  std::string iterPath = fat32 ? "\\" + ClusterName(g_volume.rootCluster) : "";
  const std::size_t top = iterPath.size();
  std::string display;
  FatDirIter it;
  if (!FatDirOpen(&it, iterPath.c_str(), nullptr, partfile::kMaskDirectories, fat32, false)) return 0;
  int result = 0;
  while (true) {
    if (FatDirNext(&it)) {
      if ((it.attributes & kFatAttrVolumeId) || it.displayName[0] == '.') continue;
      iterPath += "\\";
      iterPath += it.name;
      display += "\\";
      display += it.displayName;
      if (!callback(display.c_str(), it.firstCluster, user)) break;
      if (!FatDirOpen(&it, iterPath.c_str(), nullptr, partfile::kMaskDirectories, fat32, true)) break;
      continue;
    }
    if (FatWalkFailed()) break;
    if (iterPath.size() == top) {
      result = 1;
      break;
    }
    // Back to the parent, behind the folder just finished.
    const std::size_t cut = iterPath.rfind('\\');
    std::uint32_t done = 0;
    if (!ParseClusterName(iterPath.c_str() + cut + 1, iterPath.size() - cut - 1, &done)) break;
    iterPath.resize(cut);
    display.resize(display.rfind('\\'));
    if (!FatDirOpen(&it, iterPath.c_str(), nullptr, partfile::kMaskDirectories, fat32, true)) break;
    bool found = false;
    while (FatDirNext(&it))
      if (it.firstCluster == done && it.displayName[0] != '.') {
        found = true;
        break;
      }
    if (!found) {
      g_volume.walkError = true;
      break;
    }
  }
  FatDirClose(&it);
  return result;
}

// ---- the partition context ----

int PartFileMount(PartFileContext* context, std::uint32_t diskIndex, std::int32_t partition) {
  if (!context) return partfile::kBadArgument;
  PartFileCloseAll(context);
  if (GetPartitionRecord(diskIndex, partition, &context->record) != 1) return partfile::kNoPartition;
  if (context->record.fsKind == fscore::kFsNtfs)
    return NtfsVolumeOpen(context->record.biosDisk, context->record.firstSector, context->record.sectorCount,
                          &context->ntfsVolume);
  return 0;
}

int PartFileOpen(PartFileContext* context, const char* path) {
  if (!context || !path) return partfile::kBadArgument;
  const std::uint8_t type = context->record.fsKind;
  if (IsFatType(type)) {
    FatFileClose(&context->fatFile);
    return FatFileOpen(context, path, &context->fatFile);
  }
  if (type != fscore::kFsNtfs) return partfile::kBadArgument;
  NtfsFileClose(&context->ntfsFile);
  if (!context->ntfsVolume)
    (void)NtfsVolumeOpen(context->record.biosDisk, context->record.firstSector, context->record.sectorCount,
                         &context->ntfsVolume);
  if (!context->ntfsVolume) return partfile::kBadArgument;
  const std::size_t n = std::strlen(path);
  if (n > 255) return partfile::kBadArgument;
  std::uint16_t wide[256] = {};
  AnsiToWide(wide, static_cast<std::uint32_t>(n + 1), path);
  return NtfsFileOpen(context->ntfsVolume, reinterpret_cast<const char16_t*>(wide), &context->ntfsFile);
}

int PartFileReadAll(PartFileContext* context, std::uint8_t** buffer, std::uint32_t* size) {
  if (!context) return partfile::kBadArgument;
  if (IsFatType(context->record.fsKind)) return FatFileReadAll(context->fatFile, buffer, size);
  if (context->record.fsKind == fscore::kFsNtfs && context->ntfsFile)
    return NtfsFileReadAll(context->ntfsFile, buffer, size);
  return partfile::kBadArgument;
}

int PartFileWrite(PartFileContext* context, const std::uint8_t* buffer) {
  if (!context) return partfile::kBadArgument;
  if (IsFatType(context->record.fsKind)) return FatFileWrite(context->fatFile, buffer);
  if (context->record.fsKind == fscore::kFsNtfs && context->ntfsFile)
    return NtfsFileWriteData(context->ntfsFile, buffer);
  return partfile::kBadArgument;
}

int PartFileClose(PartFileContext* context) {
  if (!context) return partfile::kBadArgument;
  if (context->fatFile) return FatFileClose(&context->fatFile);
  NtfsFileClose(&context->ntfsFile);
  return 0;
}

void PartFileCloseAll(PartFileContext* context) {
  if (!context) return;
  NtfsFileClose(&context->ntfsFile);
  NtfsVolumeClose(&context->ntfsVolume);
  FatFileClose(&context->fatFile);
  context->fatFile = nullptr;
}
