#pragma once
// The FAT cache window, FAT12/16/32 entries, cluster-chain transfers and the
// bit operations of the engines' bitmaps.
//
// FAT values are handled in the 28-bit FAT32 value space whatever the FAT
// type: 0 free, kFatBad, above it the end of a chain.
//
//   FatCache* c = FatCacheOpen(io, fatStart, fatSectors, fatType, 2, 254);
//   std::uint32_t v = 0;
//   if (FatCacheRead(c, cluster, &v) && v == 0) ...   // free
//   FatCacheSet(kFatEnd, cluster, c);
//   FatCacheClose(&c);                                  // writes every copy
#include <cstdint>
#include <memory>
#include <vector>

#include "common/Bitmap.h"
#include "common/EngineError.h"
#include "vavezu/core/SectorIo.h"

namespace fscore {
// FAT types, as FsJobParams::fsType numbers them.
inline constexpr std::uint8_t kFatType16 = 0;
inline constexpr std::uint8_t kFatType12 = 1;
inline constexpr std::uint8_t kFatType32 = 2;
inline constexpr std::uint32_t kFatFree = 0;
inline constexpr std::uint32_t kFatBad = 0x0FFFFFF7;
inline constexpr std::uint32_t kFatEnd = 0x0FFFFFFF;
inline constexpr std::uint32_t kFatNoWindow = 0x0FFFFFFF;
// cacheFlags
inline constexpr std::uint8_t kFatCacheDirty = 0x01;
}  // namespace fscore

// A window over a FAT on disk; changes are written back to every copy.
struct FatCache {
  std::unique_ptr<std::uint8_t[]> buffer;  // windowSectors x 512 bytes
  std::uint32_t entriesPerWindow = 0;
  std::uint32_t firstEntry = fscore::kFatNoWindow;
  std::uint32_t windowSectors = 0;
  std::uint64_t fatStart = 0;              // first sector of the first copy, in io's numbering
  std::uint32_t fatSectors = 0;            // sectors of one copy
  FsSectorIo io;
  std::uint8_t fatType = 0;
  std::uint8_t fatCopies = 0;              // laid out one after the other
  std::uint8_t cacheFlags = 0;
  std::uint32_t writeFlags = 0;            // added to the flags of window writes (verify)
};

// Window length: the FAT, or the largest window when that is smaller, in
// whole entry triples for FAT12. When the window buffer cannot be had a
// 3-sector window is tried; null when that fails too.
FatCache* FatCacheOpen(const FsSectorIo& io, std::uint64_t fatStart, std::uint32_t fatSectors, std::uint8_t fatType,
                       std::uint8_t fatCopies, std::uint32_t largestWindow);
FatCache* FatCacheOpen(const DriveParams* drive, std::uint32_t fatStart, std::uint32_t fatSectors, std::uint8_t fatType,
                       std::uint8_t fatCopies, std::uint32_t largestWindow);
// Writes a changed window to the same place of every copy; false (the
// window stays changed) when any copy could not be written.
bool FatCacheFlush(FatCache* cache);
// Makes the window holding the entry the loaded one; false past the FAT's
// end (the previous window's data stay) or when a flush or read fails.
bool FatCacheLoad(std::uint32_t entry, FatCache* cache);
// The entry's value; false when its window cannot be loaded.
bool FatCacheRead(FatCache* cache, std::uint32_t entry, std::uint32_t* value);
// The entry's value, 0 when its window cannot be loaded: only for callers to
// whom an unreadable entry and a free one mean the same.
std::uint32_t FatCacheGet(std::uint32_t entry, FatCache* cache);
// Stores a value; false (nothing stored) when the window cannot be loaded.
bool FatCacheSet(std::uint32_t value, std::uint32_t entry, FatCache* cache);
// Flushes (the result is that of the flush), frees and sets the pointer to
// null; true for a null cache.
bool FatCacheClose(FatCache** cache);

// Entries in a FAT held in memory (fat points at entry 0). A FAT32 store
// keeps the reserved top four bits of the word it overwrites.
std::uint32_t FatGetEntry(std::uint32_t index, std::uint8_t fatType, const std::uint8_t* fat);
void FatSetEntry(std::uint32_t value, std::uint32_t index, std::uint8_t fatType, std::uint8_t* fat);

namespace fscore {
// FatReadChain flags
inline constexpr std::uint32_t kChainWrite = 0x01;
inline constexpr std::uint32_t kChainFree = 0x02;    // sets each entry to 0 in the cache's buffer
inline constexpr std::uint32_t kChainVerify = 0x08;
}  // namespace fscore

// Reads (or writes) every cluster of a chain. Reading into an empty buffer
// first counts the chain and sizes the buffer to its 32-byte entries
// (*entries set). Clusters are those from 2 up to lastCluster; a chain
// longer than the FAT has entries (a loop) or leaving that range is 17, a
// failed transfer ends the walk with the disk layer's code.
std::uint32_t FatReadChain(std::uint32_t flags, std::uint32_t firstCluster, std::uint32_t sectorsPerCluster,
                           std::uint64_t firstDataSector, std::uint32_t* entries, std::vector<std::uint8_t>* buffer,
                           FatCache* cache, std::uint32_t lastCluster);

// Bits of the engines' bitmaps: bit i is bit i mod 8 of byte i / 8.
inline std::uint32_t BitmapTestBit(std::uint32_t bit, const void* bitmap) { return BitmapTest32(bit, bitmap) ? 1 : 0; }
inline void BitmapSetBit(std::uint32_t value, std::uint32_t bit, void* bitmap) {
  if (value & 1)
    BitmapSet32(bit, bitmap);
  else
    BitmapClearBit(bit, bitmap);
}
// fill 0 clears, 0xFF sets the range.
inline void BitmapFillRange(std::uint8_t fill, std::uint32_t first, std::uint32_t count, void* bitmap) {
  if (fill)
    BitmapSetRange(first, count, bitmap);
  else
    BitmapClearRange(first, count, bitmap);
}
