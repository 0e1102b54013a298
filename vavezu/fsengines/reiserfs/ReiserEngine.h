#pragma once
// The ReiserFS engine: its members of the core's engine table, and the tree
// layer they work through. A volume object (ReiserVolume) reads and writes
// whole blocks through a process-wide buffer cache over a device record
// (ReiserDevice): a region of a disk reached through the disk layer, with
// an optional second region on another disk that stands in for it while a
// copy-and-resize runs. Only one volume object is open at a time. Results
// are core codes (0 success); nothing throws.
#include <cstddef>
#include <cstdint>

#include "bio/BioRecords.h"
#include "common/ReiserRecords.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/FsEngineOps.h"

// ---- the engine's members of the core's table ----
std::uint32_t ReiserProbe(const FsProbeArgs& args, FsVolumeInfo* info);
std::uint32_t ReiserOpenUsedMap(FsVolumeInfo* info, bool forWipe);
bool ReiserIsBlockUsed(const FsVolumeInfo& info, std::uint32_t sector, std::uint32_t firstDataSector);
std::uint32_t ReiserBlockWindow(const FsVolumeInfo& info);
std::uint32_t ReiserCheckParams(FsJobParams* job, FsVolumeInfo* probed);
std::uint32_t ReiserResize(FsJobParams* job);
// (fsType << 8) | code; 5 for a block size not offered, the bare error of
// the volume's creation when that fails.
std::uint32_t ReiserFormat(FsJobParams* job, const DriveParams& drive);
std::uint32_t ReiserCheckOrResize(FsJobParams* job, bool check);

namespace reiserfs {
// Engine codes used beside the core's.
inline constexpr std::uint32_t kErrBlockSize = 5;
inline constexpr std::uint32_t kErrBadVolume = 8;
inline constexpr std::uint32_t kErrNoRoom = 9;
inline constexpr std::uint32_t kErrMemory = 10;
inline constexpr std::uint32_t kErrLimit = 18;
inline constexpr std::uint32_t kErrIo = 128;
// Bytes of buffer data the cache may hold before it writes back instead of
// growing.
inline constexpr std::size_t kCacheBudget = std::size_t{48} << 20;
inline constexpr std::uint32_t kHashChains = 4096;
// Open flags.
inline constexpr std::uint32_t kOpenWritable = 0x02;
// Buffer state bits.
inline constexpr std::uint32_t kUpToDate = 0x01;
inline constexpr std::uint32_t kDirty = 0x02;
}  // namespace reiserfs

struct ReiserDevice {
  std::uint64_t sourceFirst = 0;     // absolute first sector of the partition
  std::uint32_t sectorsPerBlock = 8;
  std::uint64_t targetFirst = 0;     // 0: no target region
  std::uint32_t targetLimit = 0;     // blocks below it are read from the target
  DriveParams source{};
  DriveParams target{};
  bool writable = false;             // writes are refused on a volume opened read-only
};

struct ReiserBuffer {
  std::uint32_t block = 0;
  ReiserDevice* device = nullptr;
  std::uint32_t size = 0;
  std::uint8_t* data = nullptr;
  std::uint32_t state = 0;
  std::uint32_t useCount = 0;
  ReiserBuffer* ringPrev = nullptr;
  ReiserBuffer* ringNext = nullptr;
  ReiserBuffer* hashNext = nullptr;
  bool hashed = false;
  void (*startWrite)(std::uint32_t block) = nullptr;
  void (*endWrite)(ReiserBuffer* buffer, int uptodate) = nullptr;
};

// The in-memory block bitmap: one bit per block, set = in use.
struct ReiserBitmap {
  std::uint8_t* bits = nullptr;
  std::uint32_t count = 0;           // blocks mapped
  std::uint32_t bytes = 0;           // allocated
  bool changed = false;
};

struct ReiserVolume {
  std::uint32_t blockSize = 0;
  int version = -1;                  // 0 3.5, 2 3.6, -1 unknown
  std::uint32_t hash = 0;            // 1 tea, 2 rupasov, 3 r5, 0 none
  ReiserDevice* device = nullptr;
  ReiserBuffer* superBuffer = nullptr;
  std::uint32_t superBlock = 0;      // block number of the super block
  ReiserBitmap* bitmap = nullptr;    // absent until loaded
  ReiserBuffer* journalHeader = nullptr;
  std::uint32_t flags = 0;
  bool dirty = false;
  std::uint32_t reserved = 0;
};

// ---- the buffer cache (block numbers in volume blocks, sizes in bytes) ----
ReiserBuffer* ReiserGetBlock(ReiserDevice* device, std::uint32_t block, std::uint32_t size);
ReiserBuffer* ReiserReadBlock(ReiserDevice* device, std::uint32_t block, std::uint32_t size);
// 0 when there was nothing to write (not dirty or not up to date).
std::uint32_t ReiserWriteBlock(ReiserBuffer* buffer);
void ReiserReleaseBlock(ReiserBuffer* buffer);
void ReiserForgetBlock(ReiserBuffer* buffer);
std::uint32_t ReiserFlushBuffers(ReiserDevice* device, std::uint32_t max);
std::uint32_t ReiserFlushAll(ReiserDevice* device);
void ReiserInvalidateBuffers(ReiserDevice* device);
void ReiserFreeBuffers();
// Buffers made and bytes of their data (tests).
std::uint32_t ReiserBuffersMade();
std::size_t ReiserBufferBytes();

// ---- volume objects ----
// disk: the disk's BIOS number. Null with *error set on failure.
ReiserVolume* ReiserOpen(std::uint8_t disk, std::uint32_t flags, std::uint64_t firstSector, std::uint32_t* error,
                         std::uint32_t reserved);
ReiserVolume* ReiserCreate(std::uint8_t disk, std::uint64_t firstSector, int version, std::uint32_t blockCount,
                           std::uint32_t blockSize, bool standardJournal, bool newLocation, std::uint32_t* error);
std::uint32_t ReiserCloseVolume(ReiserVolume* volume);
void ReiserFree(ReiserVolume* volume);
std::uint32_t ReiserSetWriteMode(ReiserVolume* volume, std::uint32_t flags);

// ---- the tree layer's services over a volume ----
ReiserSuperV1 ReiserSuper(const ReiserVolume& volume);
void ReiserPutSuper(ReiserVolume* volume, const ReiserSuperV1& super);
// Where bitmap block i lies.
std::uint32_t ReiserBitmapBlock(const ReiserVolume& volume, std::uint32_t i);
// Reads every bitmap block. With unreadableAsUsed a block that does not
// read counts as all in use; else it fails the load with 128.
std::uint32_t ReiserLoadBitmap(ReiserVolume* volume, bool unreadableAsUsed);
// An empty bitmap of count blocks (for a new volume).
std::uint32_t ReiserNewBitmap(ReiserVolume* volume, std::uint32_t count);
// Writes every bitmap block from the in-memory bits (bits past the block
// count set); the first write error.
std::uint32_t ReiserFlushBitmap(ReiserVolume* volume);
void ReiserFreeBitmap(ReiserVolume* volume);
// Grows (new bits clear) or truncates the in-memory bitmap.
std::uint32_t ReiserResizeBitmap(ReiserBitmap* bitmap, std::uint32_t count);
bool ReiserTestBit(const ReiserBitmap& bitmap, std::uint32_t block);
void ReiserSetBit(ReiserBitmap* bitmap, std::uint32_t block, bool used);
// Reads the journal header and checks it against the super block; 8 when
// they disagree, 128 when it does not read.
std::uint32_t ReiserOpenJournal(ReiserVolume* volume);

// ---- nodes and items ----
namespace reiserfs {
// The r5 name hash, and the offset of a new directory entry of that name.
std::uint32_t R5Hash(const char* name, std::size_t length);
std::uint32_t EntryOffset(const char* name, std::size_t length);
// A key of either form (keyVersion 0: 3.5, 1: 3.6).
ReiserKey MakeKey(std::uint32_t dirId, std::uint32_t objectId, std::uint64_t offset, std::uint32_t type,
                  int keyVersion);
std::uint64_t KeyOffset(const ReiserKey& key, int keyVersion);
std::uint32_t KeyType(const ReiserKey& key, int keyVersion);
// Orders keys as the tree does: object, then offset, then type.
int CompareKeys(const ReiserKey& a, int aVersion, const ReiserKey& b, int bVersion);
// An empty leaf of blockSize bytes.
void InitLeaf(std::uint8_t* node, std::uint32_t blockSize);
// Inserts an item into a leaf in key order; false when it does not fit.
bool LeafInsert(std::uint8_t* node, std::uint32_t blockSize, const ReiserItemHead& head, const void* body);
// A directory item body of entries (named objects, in ascending offset
// order), names padded to 8 bytes when padNames (else as long as they
// are); its length, 0 when out does not hold it.
struct DirEntry {
  std::uint32_t offset, dirId, objectId;
  const char* name;
  std::uint32_t nameLength;
};
std::uint32_t BuildDirItem(const DirEntry* entries, std::uint32_t count, bool padNames, std::uint8_t* out,
                           std::uint32_t room);
}  // namespace reiserfs
