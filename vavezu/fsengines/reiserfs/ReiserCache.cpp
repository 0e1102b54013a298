// The ReiserFS engine's device record and buffer cache over the disk layer,
// and the opening, creation, closing and freeing of its volume objects.
#include <algorithm>
#include <cstring>
#include <new>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"

using namespace reiserfs;

namespace {

// Buffers are made ten at a time, their records in one allocation.
constexpr std::uint32_t kGroupSize = 10;
// Ring and chain links point into this array, so once its buffers are in the ring a group cannot
// be freed on its own; ReiserFreeBuffers deletes all groups together.
struct BufferGroup {
  ReiserBuffer buffers[kGroupSize];
  BufferGroup* next = nullptr;
};

// One cache serves every device. A buffer sits in the ring from its making on, but in a chain only
// while hashed is set. Chains are picked by block number alone, so a lookup must also compare
// device and size.
struct Cache {
  ReiserBuffer* chains[kHashChains] = {};
  ReiserBuffer* ring = nullptr;  // least recently used first; circular
  BufferGroup* groups = nullptr;
  std::uint32_t made = 0;
  std::size_t bytes = 0;
} g_cache;

void RingUnlink(ReiserBuffer* b) {
  if (b->ringNext == b) {
    g_cache.ring = nullptr;
  } else {
    b->ringPrev->ringNext = b->ringNext;
    b->ringNext->ringPrev = b->ringPrev;
    // Taking out the head passes its role to the next least recently used buffer, so the ring
    // pointer never refers to an unlinked one.
    if (g_cache.ring == b) g_cache.ring = b->ringNext;
  }
  b->ringNext = b->ringPrev = nullptr;
}

// Puts a buffer before the head: at the ring's end, or, with asHead, as the
// new head (reused first).
void RingInsert(ReiserBuffer* b, bool asHead) {
  ReiserBuffer* head = g_cache.ring;
  if (!head) {
    b->ringNext = b->ringPrev = b;
    g_cache.ring = b;
    return;
  }
  // In a circular list the place before the head is also the end, so only the head pointer tells
  // the two cases apart: X put into A B C gives A B C X, or X A B C with asHead.
  b->ringNext = head;
  b->ringPrev = head->ringPrev;
  head->ringPrev->ringNext = b;
  head->ringPrev = b;
  if (asHead) g_cache.ring = b;
}

void MoveToEnd(ReiserBuffer* b) {
  RingUnlink(b);
  RingInsert(b, false);
}

// The chain is found from b->block, so this must run before a buffer is given another block
// number.
void Unhash(ReiserBuffer* b) {
  if (!b->hashed) return;
  ReiserBuffer** at = &g_cache.chains[b->block % kHashChains];
  while (*at && *at != b) at = &(*at)->hashNext;
  if (*at) *at = b->hashNext;
  b->hashNext = nullptr;
  b->hashed = false;
}

void Hash(ReiserBuffer* b) {
  ReiserBuffer*& head = g_cache.chains[b->block % kHashChains];
  b->hashNext = head;
  head = b;
  b->hashed = true;
}

// Searches from the least recently used end for an exact size. Held buffers are skipped because
// someone still uses their data, dirty ones because their contents are not on disk yet. The result
// is still hashed under its old block; the caller unhashes it.
ReiserBuffer* FindReusable(std::uint32_t size) {
  ReiserBuffer* b = g_cache.ring;
  if (!b) return nullptr;
  do {
    if (b->useCount == 0 && !(b->state & kDirty) && b->size == size) return b;
    b = b->ringNext;
  } while (b != g_cache.ring);
  return nullptr;
}

// Ten new buffers of this size at the ring's head; false when memory for a
// whole group could not be had (nothing is added then).
bool MakeGroup(std::uint32_t size) {
  auto* g = new (std::nothrow) BufferGroup();
  if (!g) return false;
  // All data areas are allocated before any buffer enters the ring, so a failure at buffer i has
  // only the i earlier areas and the group itself to undo.
  for (std::uint32_t i = 0; i < kGroupSize; ++i) {
    g->buffers[i].data = new (std::nothrow) std::uint8_t[size];
    if (!g->buffers[i].data) {
      for (std::uint32_t j = 0; j < i; ++j) delete[] g->buffers[j].data;
      delete g;
      return false;
    }
    g->buffers[i].size = size;
  }
  // At the head, the new empty buffers are taken before blocks that are still worth keeping in the
  // cache.
  for (std::uint32_t i = 0; i < kGroupSize; ++i) RingInsert(&g->buffers[i], true);
  g->next = g_cache.groups;
  g_cache.groups = g;
  g_cache.made += kGroupSize;
  g_cache.bytes += std::size_t{size} * kGroupSize;
  return true;
}

// Moves whole blocks of one region in pieces the disk layer takes.
std::uint32_t Transfer(std::uint32_t flags, const DriveParams& drive, std::uint64_t sector, std::uint32_t count,
                       std::uint8_t* data) {
  // A block of 65536 bytes is 128 sectors and goes as 127 and then 1. An error ends the loop at
  // once, with the earlier pieces already moved.
  while (count) {
    const std::uint32_t n = std::min<std::uint32_t>(count, 127);
    if (const EngineError e = AbsRW(flags, &drive, sector, n, data)) return e;
    sector += n;
    count -= n;
    data += std::size_t{n} * 512;
  }
  return 0;
}

// The lengths count the terminating zero, so a longer text that merely begins with a magic does
// not match. The smallest block, 512 bytes, covers the bytes compared.
bool HasMagic(const std::uint8_t* super) {
  return std::memcmp(super + 52, "ReIsErFs", 9) == 0 || std::memcmp(super + 52, "ReIsEr2Fs", 10) == 0 ||
         std::memcmp(super + 52, "ReIsEr3Fs", 10) == 0;
}

}  // namespace

// ---- the cache ----

ReiserBuffer* ReiserGetBlock(ReiserDevice* device, std::uint32_t block, std::uint32_t size) {
  // The buffer comes back with one more hold, which the caller must release. On a hit its contents
  // and state are kept; on a miss it is zeroed with no state bits, and nothing is read from disk.
  if (!device || size == 0 || size % 512) return nullptr;
  for (ReiserBuffer* b = g_cache.chains[block % kHashChains]; b; b = b->hashNext) {
    if (b->block == block && b->size == size && b->device == device) {
      MoveToEnd(b);
      ++b->useCount;
      return b;
    }
  }
  ReiserBuffer* b = FindReusable(size);
  if (!b) {
    // Past the budget, dirty buffers nobody holds are written back instead.
    if (g_cache.bytes + std::size_t{size} * kGroupSize > kCacheBudget || !MakeGroup(size))
      (void)ReiserFlushBuffers(device, 100);
    // The flush may have made buffers clean and so reusable, hence the second search. Its error is
    // ignored because a failed write leaves the buffer dirty, and this search passes over it.
    b = FindReusable(size);
    if (!b) return nullptr;
  }
  Unhash(b);
  MoveToEnd(b);
  b->useCount = 1;
  b->device = device;
  b->block = block;
  std::memset(b->data, 0, size);
  b->state = 0;
  Hash(b);
  return b;
}

ReiserBuffer* ReiserReadBlock(ReiserDevice* device, std::uint32_t block, std::uint32_t size) {
  ReiserBuffer* b = ReiserGetBlock(device, block, size);
  // An up-to-date buffer is not read again, which also keeps changes that have not been written
  // yet.
  if (!b || (b->state & kUpToDate)) return b;
  const bool fromTarget = device->targetFirst != 0 && block < device->targetLimit;
  const DriveParams& drive = fromTarget ? device->target : device->source;
  const std::uint64_t first = fromTarget ? device->targetFirst : device->sourceFirst;
  if (Transfer(bio::kAbsRetry, drive, first + std::uint64_t{device->sectorsPerBlock} * block, size / 512, b->data) !=
      0) {
    // The buffer stays hashed without kUpToDate, so a later request for the same block finds it
    // and tries the disk again.
    ReiserReleaseBlock(b);
    return nullptr;
  }
  b->state |= kUpToDate;
  return b;
}

std::uint32_t ReiserWriteBlock(ReiserBuffer* b) {
  if (!b || (b->state & (kDirty | kUpToDate)) != (kDirty | kUpToDate)) return 0;
  ReiserDevice* d = b->device;
  // A volume opened read-only is never written, whatever a caller does.
  if (!d->writable) return fscore::kCodeInternal;
  if (b->startWrite) b->startWrite(b->block);
  // Unlike a read, a write does not look at targetLimit: once targetFirst is set, the block goes
  // to the target whatever its number.
  const bool toTarget = d->targetFirst != 0;
  const DriveParams& drive = toTarget ? d->target : d->source;
  const std::uint64_t first = toTarget ? d->targetFirst : d->sourceFirst;
  if (const std::uint32_t e = Transfer(bio::kAbsWrite | bio::kAbsRetry, drive,
                                       first + std::uint64_t{d->sectorsPerBlock} * b->block, b->size / 512, b->data))
    return e;
  // Cleared only after the whole transfer succeeded; after an error the buffer stays dirty for a
  // later flush, and endWrite is not called.
  b->state &= ~kDirty;
  if (b->endWrite) b->endWrite(b, 1);
  return 0;
}

void ReiserReleaseBlock(ReiserBuffer* b) {
  if (b && b->useCount) --b->useCount;
}

// Drops one hold and makes the buffer unfindable and first in line for reuse. ReiserOpen uses it
// for trial reads, and passes null when such a read failed.
void ReiserForgetBlock(ReiserBuffer* b) {
  if (!b) return;
  ReiserReleaseBlock(b);
  Unhash(b);
  RingUnlink(b);
  RingInsert(b, true);
}

// A max of 0 writes all dirty, up-to-date buffers of the device, held ones too. Any other max
// writes at most that many and only those nobody holds. The first error ends the walk, leaving the
// rest dirty.
std::uint32_t ReiserFlushBuffers(ReiserDevice* device, std::uint32_t max) {
  ReiserBuffer* b = g_cache.ring;
  if (!b) return 0;
  std::uint32_t written = 0;
  // The ring does not change while it is walked: writes move no buffer.
  do {
    ReiserBuffer* next = b->ringNext;
    if (b->device == device && (b->state & (kDirty | kUpToDate)) == (kDirty | kUpToDate) &&
        (max == 0 || b->useCount == 0)) {
      if (const std::uint32_t e = ReiserWriteBlock(b)) return e;
      if (max && ++written >= max) break;
    }
    b = next;
  } while (b != g_cache.ring);
  return 0;
}

std::uint32_t ReiserFlushAll(ReiserDevice* device) { return device ? ReiserFlushBuffers(device, 0) : 1; }

// Buffers leave their chains but stay in the ring, so the next request for a block misses and goes
// to disk. Changes have to be flushed before this, as lookups no longer find them.
void ReiserInvalidateBuffers(ReiserDevice* device) {
  for (ReiserBuffer*& head : g_cache.chains) {
    ReiserBuffer** at = &head;
    while (*at) {
      ReiserBuffer* b = *at;
      if (b->device == device) {
        *at = b->hashNext;
        b->hashNext = nullptr;
        b->hashed = false;
      } else {
        at = &b->hashNext;
      }
    }
  }
}

// Holds and dirty bits are not looked at: unwritten changes are lost, and every buffer pointer
// handed out, for whichever device, is invalid afterwards.
void ReiserFreeBuffers() {
  for (BufferGroup* g = g_cache.groups; g;) {
    BufferGroup* next = g->next;
    for (ReiserBuffer& b : g->buffers) delete[] b.data;
    delete g;
    g = next;
  }
  g_cache = Cache{};
}

std::uint32_t ReiserBuffersMade() { return g_cache.made; }
std::size_t ReiserBufferBytes() { return g_cache.bytes; }

// ---- volume objects ----

ReiserSuperV1 ReiserSuper(const ReiserVolume& v) {
  ReiserSuperV1 s{};
  if (v.superBuffer) (void)LoadRecord(s, v.superBuffer->data, v.superBuffer->size);
  return s;
}

// Changes only the cached block and does not mark it dirty; the caller must do that for the change
// to reach the disk.
void ReiserPutSuper(ReiserVolume* v, const ReiserSuperV1& s) {
  if (v && v->superBuffer) (void)StoreRecord(s, v->superBuffer->data, v->superBuffer->size);
}

ReiserVolume* ReiserOpen(std::uint8_t disk, std::uint32_t flags, std::uint64_t firstSector, std::uint32_t* error,
                         std::uint32_t reserved) {
  std::uint32_t dummy = 0;
  if (!error) error = &dummy;
  *error = 0;
  auto* device = new (std::nothrow) ReiserDevice();
  if (!device) {
    *error = kErrMemory;
    return nullptr;
  }
  if (const EngineError e = GetDriveParameters(disk, &device->source, 0)) {
    delete device;
    *error = e;
    return nullptr;
  }
  auto* v = new (std::nothrow) ReiserVolume();
  if (!v) {
    delete device;
    *error = kErrMemory;
    return nullptr;
  }
  v->device = device;
  v->reserved = reserved;
  device->sourceFirst = firstSector;
  // Until the real block size is known, 4096-byte blocks of 8 sectors are assumed, so blocks 2 and
  // 16 lie at 8192 and 65536 bytes.
  device->sectorsPerBlock = 8;
  // The old placement at 8 KB first, then the one at 64 KB.
  ReiserBuffer* found = nullptr;
  std::uint32_t position = 0;
  for (std::uint32_t at : {2u, 16u}) {
    ReiserBuffer* b = ReiserReadBlock(device, at, 4096);
    if (b && HasMagic(b->data)) {
      found = b;
      position = at;
      break;
    }
    ReiserForgetBlock(b);
  }
  std::uint32_t bs = found ? zbits::GetLE16(found->data + 44) : 0;
  // A block size must be a power of two the cache can hold.
  if (found && (bs < 512 || bs > 65536 || (bs & (bs - 1)) != 0 || position * 4096 % bs != 0)) {
    ReiserForgetBlock(found);
    found = nullptr;
  }
  if (found && bs != 4096) {
    ReiserForgetBlock(found);
    // Must be set before the read, which turns block numbers into sectors with it. For 1024-byte
    // blocks it becomes 2, and position 16 becomes block 64.
    device->sectorsPerBlock = bs / 512;
    found = ReiserReadBlock(device, position * 4096 / bs, bs);
    if (found && (!HasMagic(found->data) || zbits::GetLE16(found->data + 44) != bs)) {
      ReiserForgetBlock(found);
      found = nullptr;
    }
  }
  if (!found) {
    ReiserFree(v);
    *error = fscore::kCodeBadFsData;
    return nullptr;
  }
  v->blockSize = bs;
  v->superBuffer = found;
  v->superBlock = position * 4096 / bs;
  const ReiserSuperV1 s = ReiserSuper(*v);
  // Counts that do not hold together are not trusted for anything.
  const std::uint64_t groupBits = std::uint64_t{bs} * 8;
  // One bitmap block covers groupBits blocks, 32768 at 4096 bytes, so 100000 blocks need 99999 /
  // 32768 + 1 = 4. The first test also catches a block count of 0 before the subtraction could
  // wrap.
  if (s.blockCount <= v->superBlock + 2 || s.freeBlocks >= s.blockCount || s.rootBlock >= s.blockCount ||
      s.bitmapCount != (s.blockCount - 1) / groupBits + 1) {
    ReiserFree(v);
    *error = kErrBadVolume;
    return nullptr;
  }
  v->hash = s.hashCode > 3 ? 3 : s.hashCode.Get();
  // The first two magics settle the version themselves. With the third, the version field decides,
  // and values other than 0 and 2 become -1.
  if (std::memcmp(s.magic, "ReIsErFs", 9) == 0)
    v->version = 0;
  else if (std::memcmp(s.magic, "ReIsEr2Fs", 10) == 0)
    v->version = 2;
  else
    v->version = s.version == 0 || s.version == 2 ? s.version.Get() : -1;
  v->flags = flags;
  v->dirty = flags & kOpenWritable;
  device->writable = flags & kOpenWritable;
  return v;
}

ReiserVolume* ReiserCreate(std::uint8_t disk, std::uint64_t firstSector, int version, std::uint32_t blockCount,
                           std::uint32_t blockSize, bool standardJournal, bool newLocation, std::uint32_t* error) {
  std::uint32_t dummy = 0;
  if (!error) error = &dummy;
  *error = 0;
  (void)standardJournal;
  if (blockSize < 512 || blockSize > 65536 || (blockSize & (blockSize - 1)) != 0 ||
      blockCount < kSuperOffset / blockSize + 3) {
    *error = kErrLimit;
    return nullptr;
  }
  auto* device = new (std::nothrow) ReiserDevice();
  if (!device) {
    *error = kErrMemory;
    return nullptr;
  }
  if (const EngineError e = GetDriveParameters(disk, &device->source, 0)) {
    delete device;
    *error = e;
    return nullptr;
  }
  auto* v = new (std::nothrow) ReiserVolume();
  if (!v) {
    delete device;
    *error = kErrMemory;
    return nullptr;
  }
  v->device = device;
  device->sourceFirst = firstSector;
  device->sectorsPerBlock = blockSize / 512;
  device->writable = true;
  v->blockSize = blockSize;
  v->version = version;
  v->superBlock = (newLocation ? kSuperOffset : kOldSuperOffset) / blockSize;
  // Taken without reading, since the super block is built from zeros. Nothing reaches the disk
  // here; the block goes out with a later flush or the close.
  v->superBuffer = ReiserGetBlock(device, v->superBlock, blockSize);
  if (!v->superBuffer) {
    ReiserFree(v);
    *error = kErrMemory;
    return nullptr;
  }
  ReiserSuperV1 s{};
  s.blockCount = blockCount;
  s.blockSize = static_cast<std::uint16_t>(blockSize);
  s.oidMaxSize = static_cast<std::uint16_t>((blockSize - sizeof(ReiserSuperV1)) / 8 * 2);
  // The terminating zero is not copied but comes from the zeroed record; HasMagic compares it too.
  std::memcpy(s.magic, version == 0 ? "ReIsErFs" : "ReIsEr2Fs", version == 0 ? 8 : 9);
  s.bitmapCount = static_cast<std::uint16_t>((std::uint64_t{blockCount} - 1) / (std::uint64_t{blockSize} * 8) + 1);
  s.version = static_cast<std::uint16_t>(version);
  ReiserPutSuper(v, s);
  // Both bits are needed, as ReiserWriteBlock skips a buffer lacking either.
  v->superBuffer->state = kUpToDate | kDirty;
  v->flags = kOpenWritable;
  v->dirty = true;
  return v;
}

// Later steps still run after an error, and the first error is the one returned. The volume is
// freed in every case, so v must not be used again even when the result is not 0.
std::uint32_t ReiserCloseVolume(ReiserVolume* v) {
  if (!v) return 0;
  std::uint32_t result = 0;
  if (v->journalHeader) {
    result = ReiserFlushAll(v->device);
    ReiserReleaseBlock(v->journalHeader);
    v->journalHeader = nullptr;
  }
  // A bitmap that did not reach the disk is a failure of the job, not a
  // detail of the close.
  if (v->bitmap && v->bitmap->changed) {
    const std::uint32_t e = ReiserFlushBitmap(v);
    if (result == 0) result = e;
  }
  ReiserFreeBitmap(v);
  if (v->dirty) {
    const std::uint32_t e = ReiserFlushAll(v->device);
    if (e == 0) v->dirty = false;
    if (result == 0) result = e;
  }
  ReiserFree(v);
  return result;
}

// Writes nothing, so it also serves to abandon a half-built volume. Holds are released before the
// buffers are freed, because releasing touches the buffer.
void ReiserFree(ReiserVolume* v) {
  if (!v) return;
  ReiserReleaseBlock(v->journalHeader);
  ReiserFreeBitmap(v);
  ReiserReleaseBlock(v->superBuffer);
  ReiserFreeBuffers();
  delete v->device;
  delete v;
}

std::uint32_t ReiserSetWriteMode(ReiserVolume* v, std::uint32_t flags) {
  if (!v) return fscore::kCodeInternal;
  v->flags = flags;
  v->device->writable = flags & kOpenWritable;
  if (!v->journalHeader) return 0;
  // The number is saved while the header is still held. The header is then flushed, dropped from
  // the chains and read anew from disk; if the flush fails, the volume is left without one.
  const std::uint32_t block = v->journalHeader->block;
  ReiserReleaseBlock(v->journalHeader);
  v->journalHeader = nullptr;
  if (const std::uint32_t e = ReiserFlushAll(v->device)) return e;
  ReiserInvalidateBuffers(v->device);
  v->journalHeader = ReiserReadBlock(v->device, block, v->blockSize);
  return v->journalHeader ? 0 : kErrMemory;
}
