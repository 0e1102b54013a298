#include "vavezu/fat/FatCache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/Packed.h"
#include "vavezu/core/CoreState.h"

namespace {

// Entries per window sector unit: (divisor, multiplier) by FAT type.
std::uint32_t EntriesPerWindow(std::uint8_t fatType, std::uint32_t sectors) {
  switch (fatType) {
    case fscore::kFatType16: return sectors * 256;
    case fscore::kFatType12: return sectors / 3 * 1024;
    case fscore::kFatType32: return sectors * 128;
    default: return 0;
  }
}

// Entries one copy of the FAT has room for.
std::uint64_t FatCapacity(const FatCache& c) {
  const std::uint64_t bytes = std::uint64_t{c.fatSectors} * 512;
  switch (c.fatType) {
    case fscore::kFatType16: return bytes / 2;
    case fscore::kFatType12: return bytes * 2 / 3;
    default: return bytes / 4;
  }
}

}  // namespace

FatCache* FatCacheOpen(const FsSectorIo& io, std::uint64_t fatStart, std::uint32_t fatSectors, std::uint8_t fatType,
                       std::uint8_t fatCopies, std::uint32_t largestWindow) {
  if (fatType > fscore::kFatType32 || fatSectors == 0 || largestWindow == 0 || !io.valid()) return nullptr;
  std::unique_ptr<FatCache> c(new (std::nothrow) FatCache());
  if (!c) return nullptr;
  std::uint32_t window = std::min(fatSectors, largestWindow);
  if (fatType == fscore::kFatType12) {
    // Whole entry pairs: three sectors hold 1,024 entries. A FAT shorter
    // than that still gets a 3-sector window, read as far as the FAT goes.
    window -= window % 3;
    if (window == 0) window = 3;
  }
  c->buffer.reset(new (std::nothrow) std::uint8_t[std::size_t{window} * 512]);
  if (!c->buffer) {
    window = 3;
    c->buffer.reset(new (std::nothrow) std::uint8_t[3 * 512]);
    if (!c->buffer) return nullptr;
  }
  c->windowSectors = window;
  c->entriesPerWindow = EntriesPerWindow(fatType, window);
  c->fatStart = fatStart;
  c->fatSectors = fatSectors;
  c->io = io;
  c->fatType = fatType;
  c->fatCopies = fatCopies;
  return c.release();
}

FatCache* FatCacheOpen(const DriveParams* drive, std::uint32_t fatStart, std::uint32_t fatSectors, std::uint8_t fatType,
                       std::uint8_t fatCopies, std::uint32_t largestWindow) {
  if (!drive) return nullptr;
  return FatCacheOpen(FsSectorIo::OnDrive(*drive), fatStart, fatSectors, fatType, fatCopies, largestWindow);
}

bool FatCacheFlush(FatCache* c) {
  if (!c) return false;
  if (!(c->cacheFlags & fscore::kFatCacheDirty)) return true;
  const std::uint64_t offset = std::uint64_t{c->firstEntry / c->entriesPerWindow} * c->windowSectors;
  if (offset >= c->fatSectors) return false;
  const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(c->windowSectors, c->fatSectors - offset));
  // Every copy must take the window: a copy left behind disagrees with the
  // first, and a checker or another system may read that one.
  bool ok = true;
  for (std::uint32_t copy = 0; copy < std::max<std::uint32_t>(c->fatCopies, 1); ++copy) {
    const std::uint64_t at = c->fatStart + std::uint64_t{copy} * c->fatSectors + offset;
    if (c->io.Transfer(bio::kAbsWrite | bio::kAbsRetry | c->writeFlags, at, length, c->buffer.get()) != 0) ok = false;
  }
  if (ok) c->cacheFlags &= static_cast<std::uint8_t>(~fscore::kFatCacheDirty);
  return ok;
}

bool FatCacheLoad(std::uint32_t entry, FatCache* c) {
  if (!c || c->entriesPerWindow == 0) return false;
  if (c->firstEntry != fscore::kFatNoWindow && entry >= c->firstEntry && entry - c->firstEntry < c->entriesPerWindow)
    return true;
  if (!FatCacheFlush(c)) return false;
  const std::uint64_t offset = std::uint64_t{entry / c->entriesPerWindow} * c->windowSectors;
  if (offset >= c->fatSectors) return false;
  const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(c->windowSectors, c->fatSectors - offset));
  c->firstEntry = fscore::kFatNoWindow;
  // Bytes of a window past the FAT's end read as free entries.
  std::memset(c->buffer.get(), 0, std::size_t{c->windowSectors} * 512);
  if (c->io.Transfer(bio::kAbsRetry, c->fatStart + offset, length, c->buffer.get()) != 0) return false;
  c->firstEntry = c->entriesPerWindow * (entry / c->entriesPerWindow);
  return true;
}

bool FatCacheRead(FatCache* c, std::uint32_t entry, std::uint32_t* value) {
  if (!FatCacheLoad(entry, c)) return false;
  *value = FatGetEntry(entry - c->firstEntry, c->fatType, c->buffer.get());
  return true;
}

std::uint32_t FatCacheGet(std::uint32_t entry, FatCache* c) {
  std::uint32_t v = 0;
  return FatCacheRead(c, entry, &v) ? v : 0;
}

bool FatCacheSet(std::uint32_t value, std::uint32_t entry, FatCache* c) {
  if (!FatCacheLoad(entry, c)) return false;
  c->cacheFlags |= fscore::kFatCacheDirty;
  FatSetEntry(value, entry - c->firstEntry, c->fatType, c->buffer.get());
  return true;
}

bool FatCacheClose(FatCache** cache) {
  if (!cache || !*cache) return true;
  const bool ok = FatCacheFlush(*cache);
  delete *cache;
  *cache = nullptr;
  return ok;
}

std::uint32_t FatGetEntry(std::uint32_t index, std::uint8_t fatType, const std::uint8_t* fat) {
  switch (fatType) {
    case fscore::kFatType12: {
      const std::uint32_t word = zbits::GetLE16(fat + std::size_t{index} * 3 / 2);
      const std::uint32_t v = (index & 1) ? word >> 4 : word & 0xFFF;
      return v > 0xFF6 ? v + 0x0FFFF000 : v;
    }
    case fscore::kFatType16: {
      const std::uint32_t v = zbits::GetLE16(fat + std::size_t{index} * 2);
      return v > 0xFFF6 ? v + 0x0FFF0000 : v;
    }
    case fscore::kFatType32:
      return zbits::GetLE32(fat + std::size_t{index} * 4) & 0x0FFFFFFF;
    default:
      return 0;
  }
}

void FatSetEntry(std::uint32_t value, std::uint32_t index, std::uint8_t fatType, std::uint8_t* fat) {
  switch (fatType) {
    case fscore::kFatType12: {
      std::uint8_t* p = fat + std::size_t{index} * 3 / 2;
      std::uint32_t word = zbits::GetLE16(p);
      if (index & 1)
        word = (word & 0x000F) | ((value & 0xFFF) << 4);
      else
        word = (word & 0xF000) | (value & 0xFFF);
      zbits::PutLE16(p, static_cast<std::uint16_t>(word));
      break;
    }
    case fscore::kFatType16:
      zbits::PutLE16(fat + std::size_t{index} * 2, static_cast<std::uint16_t>(value));
      break;
    case fscore::kFatType32: {
      // The top four bits are reserved: they keep what the volume had.
      std::uint8_t* p = fat + std::size_t{index} * 4;
      zbits::PutLE32(p, (zbits::GetLE32(p) & 0xF0000000u) | (value & 0x0FFFFFFFu));
      break;
    }
    default:
      break;
  }
}

std::uint32_t FatReadChain(std::uint32_t flags, std::uint32_t firstCluster, std::uint32_t sectorsPerCluster,
                           std::uint64_t firstDataSector, std::uint32_t* entries, std::vector<std::uint8_t>* buffer,
                           FatCache* cache, std::uint32_t lastCluster) {
  if (!cache || !buffer || sectorsPerCluster == 0) return fscore::kCodeInternal;
  const std::uint64_t capacity = FatCapacity(*cache);
  if (lastCluster == 0 || lastCluster >= capacity) lastCluster = static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity - 1, fscore::kFatBad - 1));
  auto inRange = [&](std::uint32_t c) { return c >= 2 && c <= lastCluster; };
  // A chain can have no more clusters than the FAT has entries; more means
  // it loops.
  const std::uint64_t maxLength = lastCluster - 1;
  const std::size_t clusterBytes = std::size_t{sectorsPerCluster} * 512;
  if (!(flags & fscore::kChainWrite) && buffer->empty()) {
    std::uint64_t n = 0;
    for (std::uint32_t c = firstCluster; c < fscore::kFatBad;) {
      if (!inRange(c) || ++n > maxLength) return fscore::kCodeBadDirTree;
      std::uint32_t next = 0;
      if (!FatCacheRead(cache, c, &next)) return fscore::kCodeIoError;
      c = next;
    }
    const std::uint64_t bytes = n * clusterBytes;
    try {
      buffer->assign(bytes, 0);
    } catch (const std::bad_alloc&) {
      return fscore::kCodeNoMemory;
    }
    if (entries) *entries = static_cast<std::uint32_t>(bytes / 32);
  }
  const std::uint32_t transfer = (flags & (fscore::kChainWrite | fscore::kChainVerify)) | bio::kAbsRetry;
  std::size_t at = 0;
  std::uint64_t n = 0;
  for (std::uint32_t c = firstCluster; c < fscore::kFatBad;) {
    if (!inRange(c) || ++n > maxLength) return fscore::kCodeBadDirTree;
    if (at + clusterBytes > buffer->size()) return fscore::kCodeInternal;
    const std::uint64_t sector = firstDataSector + std::uint64_t{sectorsPerCluster} * (c - 2);
    // Any failed transfer ends the walk: a cluster not read is not data.
    const EngineError e = cache->io.Transfer(transfer, sector, sectorsPerCluster, buffer->data() + at);
    if (e != 0) return e;
    at += clusterBytes;
    std::uint32_t next = 0;
    if (!FatCacheRead(cache, c, &next)) return fscore::kCodeIoError;
    if (flags & fscore::kChainFree) {
      // The whole FAT is in the window here (FAT32 layout).
      if (c - cache->firstEntry >= cache->entriesPerWindow) return fscore::kCodeInternal;
      FatSetEntry(0, c - cache->firstEntry, fscore::kFatType32, cache->buffer.get());
      cache->cacheFlags |= fscore::kFatCacheDirty;
    }
    c = next;
  }
  return 0;
}
