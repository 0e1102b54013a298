// The ReiserFS resize: the check of a job, growing, shrinking by relocating
// the tree and file data from the volume's end, copy-and-resize onto another
// disk, and restart after a power loss. Shrinking copies each block before
// its parent points at the copy and rewrites each parent in place right
// after one child moved, so the tree on disk is complete at every moment;
// the in-place rewrites are guarded by a two-block save area.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/SectorMover.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"

using namespace reiserfs;

namespace {

constexpr std::uint32_t kHeadSize = sizeof(ReiserBlockHead);
constexpr std::uint32_t kItemSize = sizeof(ReiserItemHead);
constexpr std::uint32_t kKeySize = sizeof(ReiserKey);
constexpr std::uint32_t kChildSize = sizeof(ReiserDiskChild);

// The state of the one job that runs.
struct Run {
  ReiserVolume* v = nullptr;
  bool restart = false;               // restart support is active
  // The save area.
  ReiserBuffer* save = nullptr;
  std::uint32_t saveBlock = 0;
  // The shrink.
  std::uint32_t newEnd = 0;
  std::uint64_t usedData = 0;
  std::uint64_t visited = 0;
  std::uint32_t searchStart = 1;
  std::uint64_t toMove = 0, moved = 0;
  std::int64_t start = 0;
} g_run;

std::uint32_t BlockCount() { return ReiserSuper(*g_run.v).blockCount; }

// Writes a block that is about to be rewritten in place into the save area
// first (while restart support stands); a save that fails stops the job.
std::uint32_t ReiserSaveBlock(const ReiserBuffer* b) {
  if (!g_run.restart || !g_run.save) return 0;
  const std::uint32_t bs = g_run.v->blockSize;
  std::memcpy(g_run.save->data, b->data, bs);
  std::memset(g_run.save->data + bs, 0, bs);
  zbits::PutLE32(g_run.save->data + bs, b->block);
  g_run.save->state |= kUpToDate | kDirty;
  return ReiserWriteBlock(g_run.save);
}

// A rewrite in place: saved, then written with the restart position 1.
std::uint32_t RewriteInPlace(ReiserBuffer* b) {
  if (const std::uint32_t e = ReiserSaveBlock(b)) return e;
  b->state |= kUpToDate | kDirty;
  // A position the disk does not hold stops the job before the block is
  // written: the next start would not put the saved copy back.
  if (RestartSetProgress(1, 1) != 0) return kErrIo;
  const std::uint32_t e = ReiserWriteBlock(b);
  if (e == 0 && RestartSetProgress(1, 0) != 0) return kErrIo;
  return e;
}

std::uint32_t ReiserReserveSaveArea() {
  ReiserVolume* v = g_run.v;
  if (!v->bitmap && (ReiserSetWriteMode(v, v->flags | kOpenWritable) != 0 || ReiserLoadBitmap(v, false) != 0))
    return kErrNoRoom;
  const std::uint32_t count = BlockCount();
  for (std::uint32_t a = count - 1; a >= 2; --a) {
    if (ReiserTestBit(*v->bitmap, a) || ReiserTestBit(*v->bitmap, a - 1)) continue;
    const std::uint32_t b = a - 1;
    g_run.save = ReiserReadBlock(v->device, b, 2 * v->blockSize);
    if (!g_run.save) return kErrIo;
    g_run.saveBlock = b;
    zbits::PutLE32(RestartRecord().engineState, b);
    ReiserSetBit(v->bitmap, b, true);
    ReiserSetBit(v->bitmap, b + 1, true);
    return 0;
  }
  return kErrNoRoom;
}

std::uint32_t ReiserReadSaveArea() {
  const std::uint32_t b = zbits::GetLE32(RestartRecord().engineState);
  // The area may lie past the new end when the shrink's last super block
  // write was done: it must lie on the disk.
  const ReiserDevice* d = g_run.v->device;
  const std::uint64_t end = d->sourceFirst + (std::uint64_t{b} + 2) * d->sectorsPerBlock;
  if (b < 1 || end > GetDiskSizeSectors(d->source.driveNumber - bio::kDriveBase)) return kErrIo;
  g_run.save = ReiserReadBlock(g_run.v->device, b, 2 * g_run.v->blockSize);
  if (!g_run.save) return kErrIo;
  g_run.saveBlock = b;
  return 0;
}

std::uint32_t ReiserRestoreSavedBlock() {
  const std::uint32_t bs = g_run.v->blockSize;
  const std::uint32_t block = zbits::GetLE32(g_run.save->data + bs);
  if (block >= BlockCount()) return kErrBadVolume;
  ReiserBuffer* b = ReiserGetBlock(g_run.v->device, block, bs);
  if (!b) return kErrMemory;
  std::memcpy(b->data, g_run.save->data, bs);
  b->state |= kUpToDate | kDirty;
  const std::uint32_t e = ReiserWriteBlock(b);
  ReiserReleaseBlock(b);
  return e;
}

void ReiserReleaseSaveArea() {
  if (!g_run.save) return;
  ReiserReleaseBlock(g_run.save);
  g_run.save = nullptr;
  if (g_run.v->bitmap) {
    ReiserSetBit(g_run.v->bitmap, g_run.saveBlock, false);
    ReiserSetBit(g_run.v->bitmap, g_run.saveBlock + 1, false);
  }
}

// The item heads of a leaf lie inside it and their bodies inside the node;
// false for a node that does not hold together.
bool LeafHolds(const std::uint8_t* node, std::uint32_t bs) {
  const std::uint32_t n = zbits::GetLE16(node + 2);
  if (kHeadSize + std::uint64_t{n} * kItemSize > bs) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    ReiserItemHead ih{};
    (void)LoadRecord(ih, node, bs, kHeadSize + kItemSize * i);
    if (ih.location < kHeadSize + kItemSize * n || std::uint32_t{ih.location} + ih.length > bs) return false;
  }
  return true;
}

bool InternalHolds(const std::uint8_t* node, std::uint32_t bs) {
  const std::uint32_t n = zbits::GetLE16(node + 2);
  return kHeadSize + std::uint64_t{n} * kKeySize + (std::uint64_t{n} + 1) * kChildSize <= bs;
}

std::uint32_t ChildAt(const std::uint8_t* node, std::uint32_t i) {
  const std::uint32_t n = zbits::GetLE16(node + 2);
  return zbits::GetLE32(node + kHeadSize + kKeySize * n + kChildSize * i);
}
void SetChildAt(std::uint8_t* node, std::uint32_t i, std::uint32_t block) {
  const std::uint32_t n = zbits::GetLE16(node + 2);
  zbits::PutLE32(node + kHeadSize + kKeySize * n + kChildSize * i, block);
}

// Calls f(pointer address) for every non-zero pointer of every indirect
// item of a leaf; stops at f's first error.
template <typename F>
std::uint32_t ForEachPointer(std::uint8_t* node, std::uint32_t bs, F f) {
  const std::uint32_t n = zbits::GetLE16(node + 2);
  for (std::uint32_t i = 0; i < n; ++i) {
    ReiserItemHead ih{};
    (void)LoadRecord(ih, node, bs, kHeadSize + kItemSize * i);
    const int version = ih.version == 1 ? 1 : 0;
    if (KeyType(ih.key, version) != kTypeIndirect) continue;
    for (std::uint32_t p = 0; p + 4 <= ih.length; p += 4) {
      std::uint8_t* at = node + ih.location + p;
      if (zbits::GetLE32(at) == 0) continue;
      if (const std::uint32_t e = f(at)) return e;
    }
  }
  return 0;
}

// Moves a block at or beyond the new end into the first free block below
// it; the new number, or 0 when it stays (or on an error).
std::uint32_t ReiserMoveBlock(std::uint32_t block, std::uint32_t* error) {
  ReiserVolume* v = g_run.v;
  if (block >= BlockCount()) {
    *error = kErrBadVolume;
    return 0;
  }
  // More blocks than the counts allow are reached only through a tree that
  // points back into itself: the walk stops there.
  if (++g_run.visited > g_run.usedData) {
    *error = kErrBadVolume;
    return 0;
  }
  if (block < g_run.newEnd) return 0;
  ReiserBuffer* old = ReiserReadBlock(v->device, block, v->blockSize);
  if (!old) {
    *error = kErrIo;
    return 0;
  }
  std::uint32_t to = g_run.searchStart;
  while (to < g_run.newEnd && ReiserTestBit(*v->bitmap, to)) ++to;
  g_run.searchStart = to;
  if (to >= g_run.newEnd) {
    ReiserReleaseBlock(old);
    *error = kErrNoRoom;
    return 0;
  }
  ReiserBuffer* copy = ReiserGetBlock(v->device, to, v->blockSize);
  if (!copy) {
    ReiserReleaseBlock(old);
    *error = kErrMemory;
    return 0;
  }
  std::memcpy(copy->data, old->data, v->blockSize);
  ReiserSetBit(v->bitmap, block, false);
  ReiserSetBit(v->bitmap, to, true);
  ReiserReleaseBlock(old);
  copy->state |= kUpToDate | kDirty;
  *error = ReiserWriteBlock(copy);
  ReiserReleaseBlock(copy);
  ReportProgress(g_run.moved, g_run.toMove, g_run.start);
  ++g_run.moved;
  return *error ? 0 : to;
}

// Relocates what the node at block reaches. level is the level the node
// must have (0: any of 1-5); every step down must lower it by one, so the
// walk ends whatever the pointers say.
std::uint32_t ReiserMoveTree(std::uint32_t block, std::uint32_t level) {
  ReiserVolume* v = g_run.v;
  const std::uint32_t bs = v->blockSize;
  ReiserBuffer* node = ReiserReadBlock(v->device, block, bs);
  if (!node) return kErrIo;
  const std::uint32_t found = zbits::GetLE16(node->data);
  if (found < kLeafLevel || found > kMaxLevel || (level && found != level)) {
    ReiserReleaseBlock(node);
    return kErrBadVolume;
  }
  if (found == kLeafLevel) {
    if (!LeafHolds(node->data, bs)) {
      ReiserReleaseBlock(node);
      return kErrBadVolume;
    }
    bool changed = false;
    std::uint32_t e = ForEachPointer(node->data, bs, [&](std::uint8_t* at) -> std::uint32_t {
      std::uint32_t err = 0;
      const std::uint32_t to = ReiserMoveBlock(zbits::GetLE32(at), &err);
      if (err) return err;
      if (to) {
        zbits::PutLE32(at, to);
        changed = true;
      }
      return 0;
    });
    if (e == 0 && changed) e = RewriteInPlace(node);
    ReiserReleaseBlock(node);
    return e;
  }
  if (!InternalHolds(node->data, bs)) {
    ReiserReleaseBlock(node);
    return kErrBadVolume;
  }
  const std::uint32_t children = zbits::GetLE16(node->data + 2) + 1u;
  for (std::uint32_t i = 0; i < children; ++i) {
    std::uint32_t child = ChildAt(node->data, i), e = 0;
    const std::uint32_t to = ReiserMoveBlock(child, &e);
    if (e == 0 && to) {
      SetChildAt(node->data, i, to);
      e = RewriteInPlace(node);
      child = to;
    }
    ReiserReleaseBlock(node);
    if (e) return e;
    if (const std::uint32_t e2 = ReiserMoveTree(child, found - 1)) return e2;
    node = ReiserReadBlock(v->device, block, bs);
    if (!node) return kErrIo;
  }
  ReiserReleaseBlock(node);
  return 0;
}

// Sets the bits of everything the node reaches, bounded as the relocation is.
std::uint32_t ReiserMarkTree(std::uint32_t block, std::uint32_t level, std::uint64_t* nodes) {
  ReiserVolume* v = g_run.v;
  const std::uint32_t bs = v->blockSize, count = BlockCount();
  if (block >= count || ++*nodes > count) return kErrBadVolume;
  ReiserBuffer* node = ReiserReadBlock(v->device, block, bs);
  if (!node) return kErrIo;
  const std::uint32_t found = zbits::GetLE16(node->data);
  std::uint32_t e = 0;
  if (found < kLeafLevel || found > kMaxLevel || (level && found != level)) e = kErrBadVolume;
  if (e == 0) ReiserSetBit(v->bitmap, block, true);
  if (e == 0 && found == kLeafLevel) {
    e = LeafHolds(node->data, bs) ? ForEachPointer(node->data, bs, [&](std::uint8_t* at) -> std::uint32_t {
      const std::uint32_t b = zbits::GetLE32(at);
      if (b >= count) return kErrBadVolume;
      ReiserSetBit(v->bitmap, b, true);
      return 0;
    })
                                  : kErrBadVolume;
    ReiserReleaseBlock(node);
    return e;
  }
  if (e == 0 && !InternalHolds(node->data, bs)) e = kErrBadVolume;
  const std::uint32_t children = e ? 0 : zbits::GetLE16(node->data + 2) + 1u;
  for (std::uint32_t i = 0; i < children && e == 0; ++i) {
    const std::uint32_t child = ChildAt(node->data, i);
    ReiserReleaseBlock(node);
    node = nullptr;
    e = ReiserMarkTree(child, found - 1, nodes);
    if (e == 0) {
      node = ReiserReadBlock(v->device, block, bs);
      if (!node) return kErrIo;
    }
  }
  ReiserReleaseBlock(node);
  return e;
}

// The level the root must have: one below the tree height.
std::uint32_t RootLevel(const ReiserSuperV1& s) {
  return s.treeHeight >= 2 && s.treeHeight <= kMaxLevel + 1 ? s.treeHeight - 1u : 0;
}

// What the relocation of a shrink to newEnd blocks will meet, found by
// walking the tree as it will, reading only: every block it visits, and the
// blocks past the new end it must move.
struct ShrinkWalk {
  std::uint32_t newEnd = 0;
  std::uint64_t usedData = 0, visited = 0, past = 0;
};

// A block the relocation visits, as ReiserMoveBlock judges it.
std::uint32_t WalkBlock(std::uint32_t block, ShrinkWalk* w) {
  if (block >= BlockCount() || ++w->visited > w->usedData) return kErrBadVolume;
  if (block >= w->newEnd) ++w->past;
  return 0;
}

// The node at block and what it reaches, as ReiserMoveTree judges them.
std::uint32_t WalkTree(std::uint32_t block, std::uint32_t level, ShrinkWalk* w) {
  ReiserVolume* v = g_run.v;
  const std::uint32_t bs = v->blockSize;
  ReiserBuffer* node = ReiserReadBlock(v->device, block, bs);
  if (!node) return kErrIo;
  const std::uint32_t found = zbits::GetLE16(node->data);
  std::uint32_t e = 0;
  if (found < kLeafLevel || found > kMaxLevel || (level && found != level)) {
    e = kErrBadVolume;
  } else if (found == kLeafLevel) {
    e = LeafHolds(node->data, bs)
            ? ForEachPointer(node->data, bs, [&](std::uint8_t* at) { return WalkBlock(zbits::GetLE32(at), w); })
            : kErrBadVolume;
  } else if (!InternalHolds(node->data, bs)) {
    e = kErrBadVolume;
  } else {
    std::vector<std::uint32_t> children(zbits::GetLE16(node->data + 2) + 1u);
    for (std::uint32_t i = 0; i < children.size(); ++i) children[i] = ChildAt(node->data, i);
    ReiserReleaseBlock(node);
    node = nullptr;
    for (std::uint32_t i = 0; i < children.size() && e == 0; ++i) {
      e = WalkBlock(children[i], w);
      if (e == 0) e = WalkTree(children[i], found - 1, w);
    }
  }
  if (node) ReiserReleaseBlock(node);
  return e;
}

// Whether the shrink to newCount blocks can be carried out to its end: the
// tree holds together as the relocation reads it, and every block past the
// new end finds a free one before it (the save area, which a run with
// restart support takes first, counted out). A volume that fails is refused
// before the shrink's first write instead of being left half moved.
std::uint32_t CheckShrink(std::uint32_t newCount, bool saveArea) {
  ReiserVolume* v = g_run.v;
  if (!v->bitmap && (ReiserSetWriteMode(v, v->flags | kOpenWritable) != 0 || ReiserLoadBitmap(v, false) != 0))
    return kErrLimit;
  const ReiserSuperV1 s = ReiserSuper(*v);
  ShrinkWalk w;
  w.newEnd = newCount;
  w.usedData = std::uint64_t{s.blockCount} - s.freeBlocks - s.bitmapCount - s.journal.size -
               kSuperOffset / v->blockSize - 2;
  std::uint32_t e = WalkBlock(s.rootBlock, &w);
  if (e == 0) e = WalkTree(s.rootBlock, RootLevel(s), &w);
  if (e) return e;
  std::uint64_t free = 0;
  for (std::uint32_t b = 1; b < newCount && b < s.blockCount; ++b) free += !ReiserTestBit(*v->bitmap, b);
  // The save area is the highest pair of free blocks.
  for (std::uint32_t a = s.blockCount - 1; saveArea && a >= 2; --a) {
    if (ReiserTestBit(*v->bitmap, a) || ReiserTestBit(*v->bitmap, a - 1)) continue;
    if (a < newCount) free -= std::min<std::uint64_t>(free, 2);
    break;
  }
  return w.past > free ? kErrNoRoom : 0;
}

void BitmapClear(ReiserBitmap* m, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t b = from; b < to && b < m->count; ++b) m->bits[b >> 3] &= static_cast<std::uint8_t>(~(1u << (b & 7)));
  m->changed = true;
}

std::uint32_t ReiserRebuildBitmap() {
  ReiserVolume* v = g_run.v;
  ReiserFreeBitmap(v);
  if (ReiserSetWriteMode(v, v->flags | kOpenWritable) != 0 || ReiserLoadBitmap(v, false) != 0) return kErrLimit;
  const ReiserSuperV1 s = ReiserSuper(*v);
  const bool journal3 = std::memcmp(s.magic, "ReIsEr3Fs", 10) == 0;
  const std::uint32_t journalBlocks = journal3 ? s.reservedForJournal.Get() : s.journal.size + 1;
  const std::uint32_t first = s.journal.size && journalBlocks ? s.journal.firstBlock + journalBlocks : v->superBlock + 2;
  if (first < s.blockCount) BitmapClear(v->bitmap, first, s.blockCount);
  for (std::uint32_t i = 0; i < s.bitmapCount; ++i) ReiserSetBit(v->bitmap, ReiserBitmapBlock(*v, i), true);
  if (g_run.save) {
    ReiserSetBit(v->bitmap, g_run.saveBlock, true);
    ReiserSetBit(v->bitmap, g_run.saveBlock + 1, true);
  }
  std::uint64_t nodes = 0;
  return ReiserMarkTree(s.rootBlock, RootLevel(s), &nodes);
}

std::uint32_t WriteSuper() {
  g_run.v->superBuffer->state |= kUpToDate | kDirty;
  return ReiserWriteBlock(g_run.v->superBuffer);
}

std::uint32_t ReiserGrow(std::uint32_t newCount) {
  ReiserVolume* v = g_run.v;
  if (ReiserSetWriteMode(v, v->flags | kOpenWritable) != 0 || ReiserLoadBitmap(v, false) != 0) return kErrLimit;
  ReiserSuperV1 s = ReiserSuper(*v);
  s.fsState = 1;
  ReiserPutSuper(v, s);
  if (const std::uint32_t e = WriteSuper()) return e;
  const std::uint32_t oldCount = s.blockCount;
  if (ReiserResizeBitmap(v->bitmap, newCount) != 0) return kErrMemory;
  const std::uint64_t groupBits = std::uint64_t{v->blockSize} * 8;
  const std::uint32_t m = static_cast<std::uint32_t>((newCount - 1) / groupBits + 1), k = s.bitmapCount;
  s.freeBlocks = s.freeBlocks + (newCount - oldCount) - (m - k);
  s.blockCount = newCount;
  s.bitmapCount = static_cast<std::uint16_t>(m);
  ReiserPutSuper(v, s);
  for (std::uint32_t i = k; i < m; ++i) ReiserSetBit(v->bitmap, ReiserBitmapBlock(*v, i), true);
  v->bitmap->changed = true;
  return 0;
}

std::uint32_t ReiserShrink(std::uint32_t newCount) {
  ReiserVolume* v = g_run.v;
  ReiserSuperV1 s = ReiserSuper(*v);
  const std::uint64_t groupBits = std::uint64_t{v->blockSize} * 8;
  const std::uint32_t m = static_cast<std::uint32_t>((newCount - 1) / groupBits + 1);
  if (std::int64_t{s.freeBlocks} + s.bitmapCount - m < std::int64_t{s.blockCount} - newCount) return kErrNoRoom;
  if (!v->bitmap && (ReiserSetWriteMode(v, v->flags | kOpenWritable) != 0 || ReiserLoadBitmap(v, false) != 0))
    return kErrLimit;
  s.fsState = 1;
  ReiserPutSuper(v, s);
  if (const std::uint32_t e = RewriteInPlace(v->superBuffer)) return e;
  g_run.newEnd = newCount;
  g_run.usedData = std::uint64_t{s.blockCount} - s.freeBlocks - s.bitmapCount - s.journal.size -
                   kSuperOffset / v->blockSize - 2;
  g_run.visited = 0;
  g_run.searchStart = 1;
  g_run.toMove = 0;
  for (std::uint32_t b = newCount; b < s.blockCount; ++b)
    if (b % groupBits != 0 && ReiserTestBit(*v->bitmap, b)) ++g_run.toMove;
  g_run.moved = 0;
  g_run.start = GetTimeSeconds();
  ReportBeginPercent();
  ReportMessage(747);
  std::uint32_t e = 0;
  const std::uint32_t root = ReiserMoveBlock(s.rootBlock, &e);
  if (e == 0) e = ReiserMoveTree(root ? root : s.rootBlock.Get(), RootLevel(s));
  ReportEndPercent();
  if (e) return e;
  s = ReiserSuper(*v);
  if (root) s.rootBlock = root;
  ReiserReleaseSaveArea();
  if (ReiserResizeBitmap(v->bitmap, newCount) != 0) return kErrMemory;
  s.freeBlocks = s.freeBlocks + newCount + s.bitmapCount - s.blockCount - m;
  s.blockCount = newCount;
  s.bitmapCount = static_cast<std::uint16_t>(m);
  ReiserPutSuper(v, s);
  return 0;
}

// The job as the core's resume finds it in the restart record.
void StoreJob(const FsJobParams& job) {
  RestartStoreResizeJob(job);
  RestartData& r = RestartRecord();
  r.jobCopy[40] = static_cast<std::uint8_t>(job.osCode & 0xFF);
  zbits::PutLE16(r.jobCopy + 41, static_cast<std::uint16_t>(job.rootFiles & 0xFFFF));
}

bool Overlaps(std::uint8_t disk, std::uint64_t first, std::uint64_t sectors, std::uint8_t otherDisk,
              std::uint64_t otherFirst, std::uint64_t otherSectors) {
  return disk == otherDisk && first < otherFirst + otherSectors && otherFirst < first + sectors;
}

std::uint32_t CopyToTarget(FsJobParams* job, std::uint32_t oldCount, std::uint32_t newCount) {
  ReiserVolume* v = g_run.v;
  const std::uint32_t spb = v->device->sectorsPerBlock;
  SectorMoveJob move{};
  move.targetDisk = job->targetDisk;
  move.sourceDisk = job->disk;
  move.modeFlags = 0;
  move.transferFlags = static_cast<std::uint8_t>(((job->options & 0x40) ? fscore::kMoveVerify : 0) |
                                                 ((job->options & 0x20) ? fscore::kMoveNoRequestFlag : 0) |
                                                 ((job->placement & 0x04) ? 0x30 : 0));
  move.targetFirstSector = job->targetFirstSector.Get();
  move.sourceFirstSector = job->firstSector.Get();
  move.sectorCount = std::min<std::uint32_t>(oldCount * spb, job->sectorCount);
  move.hiddenSectors = job->hiddenSectors.Get();
  if (const std::uint32_t e = MovePartSectors(&move)) return e;
  if (const EngineError e = GetDriveParameters(job->targetDisk, &v->device->target, 0)) return e;
  v->device->targetFirst = job->targetFirstSector;
  v->device->targetLimit = newCount;
  v->device->target.ioFlags = static_cast<std::uint8_t>(v->device->target.ioFlags | bio::kIoNoFlush);
  return 0;
}

}  // namespace

std::uint32_t ReiserCheckOrResize(FsJobParams* job, bool check) {
  if (job->sectorCount < job->usedSectors) return kErrNoRoom;
  if (job->maxSectors < job->sectorCount) return fscore::kCodeOutOfRange;
  std::uint32_t error = 0;
  ReiserVolume* v = ReiserOpen(job->disk, 0, job->firstSector, &error, 0);
  if (!v) return error;
  g_run = Run{};
  g_run.v = v;
  const ReiserSuperV1 s = ReiserSuper(*v);
  const std::uint32_t spb = v->device->sectorsPerBlock;
  const bool copy = job->targetDisk != fscore::kInPlace;
  const bool resumed = job->resumeStep != 0;
  std::uint32_t code = ReiserOpenJournal(v);
  // The 8 KB placement and a volume not cleanly unmounted are not resized.
  if (code == 0 && (std::uint64_t{v->superBlock} * v->blockSize == kOldSuperOffset || s.umountState != 1))
    code = kErrBadVolume;
  // The job names the volume's own block size, or none.
  if (code == 0 && job->sectorsPerCluster != 0 && job->sectorsPerCluster != spb) code = fscore::kCodeBadClusterSize;
  const std::uint32_t newCount = job->sectorCount / spb;
  if (code == 0 && newCount <= v->superBlock + 2) code = kErrNoRoom;
  const std::uint8_t onDisk = copy ? job->targetDisk : job->disk;
  const std::uint64_t onFirst = copy ? job->targetFirstSector.Get() : job->firstSector.Get();
  if (code == 0 && onFirst + job->sectorCount > GetDiskSizeSectors(onDisk - bio::kDriveBase))
    code = fscore::kCodeNoRoom;
  // Blocks past the new end are read from the source after the copy wrote
  // the target: a target over the source would hand back overwritten data.
  if (code == 0 && copy &&
      Overlaps(job->disk, job->firstSector, std::uint64_t{s.blockCount} * spb, job->targetDisk, job->targetFirstSector,
               job->sectorCount))
    code = fscore::kCodeDenied;
  // Whether a shrink can find room for what it moves is known before
  // anything is set up or written.
  const std::uint64_t groupBits = std::uint64_t{v->blockSize} * 8;
  if (code == 0 && !resumed && newCount < s.blockCount &&
      std::int64_t{s.freeBlocks} + s.bitmapCount - std::int64_t((newCount - 1) / groupBits + 1) <
          std::int64_t{s.blockCount} - newCount)
    code = kErrNoRoom;
  if (code == 0 && !resumed && newCount < s.blockCount) code = CheckShrink(newCount, !(job->modes & fscore::kModeFast));
  if (code != 0 || check) {
    ReiserCloseVolume(v);
    g_run = Run{};
    return code;
  }
  const std::uint32_t oldCount = s.blockCount;
  bool changed = false;
  if (copy) {
    code = CopyToTarget(job, oldCount, newCount);
  } else {
    if (!(job->modes & fscore::kModeFast) && (newCount < oldCount || resumed))
      g_run.restart = RestartOpenBootDisk() == 0;
    if (job->resumeStep == 0) {
      if (g_run.restart) {
        StoreJob(*job);
        if (ReiserReserveSaveArea() != 0) {
          (void)RestartRemove();
          g_run.restart = false;
        }
      }
      if (newCount != oldCount) {
        code = SetCancelUnsafe();
        changed = true;
      }
      if (code == 0 && g_run.restart) {
        if (RestartInstall() == 0) {
          ReportMessage(774);
        } else {
          (void)RestartRemove();
          g_run.restart = false;
          ReiserReleaseSaveArea();
        }
      }
      job->resumeStep = 1;
      if (code == 0 && g_run.restart && RestartSetProgress(1, 0) != 0) code = kErrIo;
    } else if (job->resumeStep == 1) {
      changed = true;
      code = SetCancelUnsafe();
      // The interrupted rewrite is put right before anything else is read.
      if (code == 0 && ReiserSetWriteMode(v, v->flags | kOpenWritable) != 0) code = kErrMemory;
      if (code == 0) code = ReiserReadSaveArea();
      if (code == 0 && job->resumePosition == 1) {
        code = ReiserRestoreSavedBlock();
        job->resumePosition = 0;
        if (code == 0 && RestartSetProgress(1, 0) != 0) code = kErrIo;
      } else if (code == 0 && job->resumePosition != 0) {
        code = kErrLimit;
      }
      if (code == 0) {
        ReportMessage(759);
        code = ReiserRebuildBitmap();
      }
      if (code == 0) ReportMessage(774);
    } else {
      code = kErrLimit;
    }
    if (job->modes & fscore::kModeFast)
      v->device->source.ioFlags = static_cast<std::uint8_t>(v->device->source.ioFlags | bio::kIoNoFlush);
  }
  const std::uint32_t current = ReiserSuper(*v).blockCount;
  if (code == 0 && newCount != current) {
    changed = true;
    code = newCount > current ? ReiserGrow(newCount) : ReiserShrink(newCount);
  }
  ReiserReleaseSaveArea();
  // The bitmap reaches the disk before the super block that counts it.
  if (code == 0 && v->bitmap && v->bitmap->changed) code = ReiserFlushBitmap(v);
  if (code == 0 && changed) {
    ReiserSuperV1 done = ReiserSuper(*v);
    done.fsState = 0;
    ReiserPutSuper(v, done);
    code = WriteSuper();
    if (code == 0) ReportMessage(749);
  }
  const std::uint32_t closed = ReiserCloseVolume(v);
  if (code == 0) code = closed;
  if (copy) FlushAll();
  // A run that failed after its first change keeps restart support, so
  // that the next start finishes it.
  if (code == 0 || FsDataChanged() == 0) (void)RestartRemove();
  g_run = Run{};
  return code;
}
