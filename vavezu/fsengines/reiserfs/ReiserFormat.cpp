// The ReiserFS format: a new, empty volume in the 3.5 format with the super
// block at 64 KB, the standard journal right after the first bitmap block,
// the r5 name hash and a root directory in a leaf of its own.
#include <algorithm>
#include <cstring>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"

using namespace reiserfs;

namespace {

// The numbers a new volume of block size B and N blocks is laid out by.
struct FormatLayout {
  std::uint32_t blockSize, blocks;
  std::uint32_t superBlock;     // 65536 / B
  std::uint32_t journalFirst;   // J
  std::uint32_t journalSize;    // L, without the header
  std::uint32_t transMax;       // T
  // The first block after the journal's header that is no bitmap block.
  std::uint32_t root() const {
    const std::uint32_t r = journalFirst + journalSize + 1;
    return r % (blockSize * 8) == 0 ? r + 1 : r;
  }
};

FormatLayout LayoutFor(std::uint32_t blockSize, std::uint32_t blocks) {
  FormatLayout l{};
  l.blockSize = blockSize;
  l.blocks = blocks;
  l.superBlock = kSuperOffset / blockSize;
  l.journalFirst = l.superBlock + 2;
  // The standard journal ends inside the first bitmap's blocks: checkers
  // take a standard journal only with exactly this size.
  l.journalSize = std::min<std::uint32_t>(8192, blockSize * 8 - l.journalFirst - 1);
  l.transMax = blockSize >= 4096 ? 1024 : 1024 / (4096 / blockSize);
  return l;
}

std::uint32_t CreateJournal(ReiserVolume* v, const FormatLayout& l, std::uint32_t s1) {
  if (l.blocks <= l.root()) return kErrNoRoom;
  ReiserBuffer* b = ReiserGetBlock(v->device, l.journalFirst + l.journalSize, l.blockSize);
  if (!b) return kErrMemory;
  const std::uint32_t s2 = static_cast<std::uint32_t>(GetTimeSeconds());
  ReiserJournalHeader h{};
  h.params.firstBlock = l.journalFirst;
  h.params.device = 0;
  h.params.size = l.journalSize;
  h.params.transMax = l.transMax;
  h.params.magic = s1 * 65536u + s2;
  h.params.maxBatch = l.transMax * 900 / 1024;
  h.params.maxCommitAge = 30;
  h.params.maxTransAge = 30;
  (void)StoreRecord(h, b->data, b->size);
  b->state |= kUpToDate | kDirty;
  v->journalHeader = b;
  ReiserSuperV1 s = ReiserSuper(*v);
  s.journal = h.params;
  ReiserPutSuper(v, s);
  v->superBuffer->state |= kDirty;
  return 0;
}

// Marks the blocks a new volume uses and sets its root and free count.
void MakeBitmap(ReiserVolume* v, const FormatLayout& l) {
  ReiserBitmap* m = v->bitmap;
  for (std::uint32_t b = 0; b <= l.superBlock; ++b) ReiserSetBit(m, b, true);
  ReiserSuperV1 s = ReiserSuper(*v);
  for (std::uint32_t i = 0; i < s.bitmapCount; ++i) ReiserSetBit(m, ReiserBitmapBlock(*v, i), true);
  for (std::uint32_t b = l.journalFirst; b <= l.journalFirst + l.journalSize; ++b) ReiserSetBit(m, b, true);
  ReiserSetBit(m, l.root(), true);
  std::uint32_t used = 0;
  for (std::uint32_t b = 0; b < l.blocks; ++b) used += ReiserTestBit(*m, b);
  s.rootBlock = l.root();
  s.freeBlocks = l.blocks - used;
  ReiserPutSuper(v, s);
}

// The root directory (object 2 in directory 1) in an empty leaf: its stat
// data and the entries "." and "..".
std::uint32_t MakeRootBlock(ReiserVolume* v, const FormatLayout& l) {
  ReiserBuffer* b = ReiserGetBlock(v->device, l.root(), l.blockSize);
  if (!b) return kErrMemory;
  b->state |= kUpToDate;
  InitLeaf(b->data, l.blockSize);
  const std::uint32_t now = static_cast<std::uint32_t>(GetTimeSeconds());
  const DirEntry entries[] = {{kDotOffset, 1, 2, ".", 1}, {kDotDotOffset, 0, 1, "..", 2}};
  std::uint8_t body[64];
  const std::uint32_t length = BuildDirItem(entries, 2, false, body, sizeof body);
  ReiserStatV1 sd{};
  sd.mode = 040755;
  sd.links = 3;
  sd.size = length;
  sd.atime = sd.mtime = sd.ctime = now;
  // Sectors the directory's bytes take, as every checker counts them (not
  // the sectors of a whole block).
  sd.blocks = (length + 511) / 512;
  sd.firstDirectByte = 0xFFFFFFFFu;
  ReiserItemHead sdHead{};
  sdHead.key = MakeKey(1, 2, 0, kTypeStat, 0);
  sdHead.length = sizeof sd;
  ReiserItemHead dirHead{};
  dirHead.key = MakeKey(1, 2, kDotOffset, kTypeDirEntry, 0);
  dirHead.entryCount = 2;
  dirHead.length = static_cast<std::uint16_t>(length);
  const bool ok = LeafInsert(b->data, l.blockSize, sdHead, &sd) && LeafInsert(b->data, l.blockSize, dirHead, body);
  b->state |= kDirty;
  ReiserReleaseBlock(b);
  if (!ok) return fscore::kCodeInternal;
  // Object ids 1 and 2 in use: the map's first interval is [1, 3).
  ReiserSuperV1 s = ReiserSuper(*v);
  zbits::PutLE32(v->superBuffer->data + sizeof s, 1);
  zbits::PutLE32(v->superBuffer->data + sizeof s + 4, 3);
  s.oidCurSize = 2;
  ReiserPutSuper(v, s);
  return 0;
}

std::uint32_t ZeroStart(ReiserDevice* d) {
  ReiserBuffer* b = ReiserReadBlock(d, 0, kSuperOffset);
  if (!b) return kErrIo;
  std::memset(b->data, 0, b->size);
  b->state |= kUpToDate | kDirty;
  const std::uint32_t e = ReiserWriteBlock(b);
  ReiserReleaseBlock(b);
  return e;
}

std::uint32_t ZeroJournal(ReiserVolume* v, const FormatLayout& l) {
  const std::int64_t start = GetTimeSeconds();
  ReportBeginPercent();
  std::uint32_t e = 0;
  for (std::uint32_t i = 0; i < l.journalSize && e == 0; ++i) {
    ReportProgress(i, l.journalSize, start);
    ReiserBuffer* b = ReiserGetBlock(v->device, l.journalFirst + i, l.blockSize);
    if (!b) {
      e = kErrMemory;
      break;
    }
    std::memset(b->data, 0, b->size);
    b->state |= kUpToDate | kDirty;
    e = ReiserWriteBlock(b);
    ReiserReleaseBlock(b);
  }
  ReportEndPercent();
  return e;
}

}  // namespace

std::uint32_t ReiserFormat(FsJobParams* job, const DriveParams&) {
  const std::uint32_t spb = job->sectorsPerCluster;
  const std::uint32_t blockSize = spb * 512;
  if (blockSize != 1024 && blockSize != 2048 && blockSize != 4096 && blockSize != 8192) return kErrBlockSize;
  const FormatLayout l = LayoutFor(blockSize, job->sectorCount / spb);
  const std::uint32_t s1 = static_cast<std::uint32_t>(GetTimeSeconds());
  std::uint32_t error = 0;
  ReiserVolume* v = ReiserCreate(job->disk, job->firstSector, 0, l.blocks, blockSize, true, true, &error);
  if (!v) return error;
  // A new volume's writes are not synced one by one: the disk is flushed once
  // at the end.
  v->device->source.ioFlags = static_cast<std::uint8_t>(v->device->source.ioFlags | bio::kIoNoFlush);
  std::uint32_t code = CreateJournal(v, l, s1);
  if (code == 0 && ReiserNewBitmap(v, l.blocks) != 0) code = kErrLimit;
  if (code == 0) {
    ReiserSuperV1 s = ReiserSuper(*v);
    s.umountState = 1;
    s.treeHeight = 2;
    s.hashCode = 3;
    s.reservedForJournal = 0;
    ReiserPutSuper(v, s);
    v->hash = 3;
    MakeBitmap(v, l);
    code = MakeRootBlock(v, l);
  }
  if (code == 0) code = ZeroStart(v->device);
  if (code == 0) {
    ReportMessage(900);
    code = ZeroJournal(v, l);
  }
  const std::uint32_t closed = ReiserCloseVolume(v);
  if (code == 0) code = closed;
  FlushAll();
  return static_cast<std::uint32_t>(fscore::kFsReiser) << 8 | code;
}
