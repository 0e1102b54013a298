// The ReiserFS tree layer the engine works through: the block bitmap (load,
// flush, grow, truncate), the journal header, keys of both forms, leaves
// with their items, directory items and the r5 name hash.
#include <algorithm>
#include <cstring>
#include <new>

#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"

using namespace reiserfs;

// ---- the block bitmap ----

std::uint32_t ReiserBitmapBlock(const ReiserVolume& v, std::uint32_t i) {
  const std::uint32_t first = v.superBlock + 1;
  if (i == 0) return first;
  // Volumes with the super block at 8 KB keep their bitmap blocks together.
  if (std::uint64_t{v.superBlock} * v.blockSize == kOldSuperOffset) return first + i;
  return i * v.blockSize * 8;
}

bool ReiserTestBit(const ReiserBitmap& m, std::uint32_t block) {
  return block < m.count && ((m.bits[block >> 3] >> (block & 7)) & 1);
}

void ReiserSetBit(ReiserBitmap* m, std::uint32_t block, bool used) {
  if (!m || block >= m->count) return;
  const auto bit = static_cast<std::uint8_t>(1u << (block & 7));
  if (used)
    m->bits[block >> 3] |= bit;
  else
    m->bits[block >> 3] &= static_cast<std::uint8_t>(~bit);
  m->changed = true;
}

std::uint32_t ReiserResizeBitmap(ReiserBitmap* m, std::uint32_t count) {
  if (!m) return fscore::kCodeInternal;
  const std::uint32_t need = static_cast<std::uint32_t>((std::uint64_t{count} + 7) / 8);
  if (need > m->bytes) {
    auto* bits = new (std::nothrow) std::uint8_t[need];
    if (!bits) return kErrMemory;
    if (m->bytes) std::memcpy(bits, m->bits, m->bytes);
    std::memset(bits + m->bytes, 0, need - m->bytes);
    delete[] m->bits;
    m->bits = bits;
    m->bytes = need;
  }
  // The bits past the old count were whatever the disk held (set, in the
  // last bitmap block): a grown bitmap starts its new blocks free.
  for (std::uint32_t b = m->count; b < count && b % 8; ++b)
    m->bits[b >> 3] &= static_cast<std::uint8_t>(~(1u << (b & 7)));
  const std::uint32_t from = (m->count + 7) / 8;
  if (count > m->count && need > from) std::memset(m->bits + from, 0, need - from);
  m->count = count;
  m->changed = true;
  return 0;
}

std::uint32_t ReiserNewBitmap(ReiserVolume* v, std::uint32_t count) {
  ReiserFreeBitmap(v);
  auto* m = new (std::nothrow) ReiserBitmap();
  if (!m) return kErrLimit;
  v->bitmap = m;
  if (ReiserResizeBitmap(m, count) != 0) {
    ReiserFreeBitmap(v);
    return kErrLimit;
  }
  return 0;
}

std::uint32_t ReiserLoadBitmap(ReiserVolume* v, bool unreadableAsUsed) {
  if (!v) return fscore::kCodeInternal;
  const ReiserSuperV1 s = ReiserSuper(*v);
  if (const std::uint32_t e = ReiserNewBitmap(v, s.blockCount)) return e;
  ReiserBitmap* m = v->bitmap;
  const std::uint32_t bs = v->blockSize;
  const std::uint32_t count = s.bitmapCount;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = std::uint64_t{i} * bs;
    if (at >= m->bytes) break;
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(bs, m->bytes - at));
    const std::uint32_t where = ReiserBitmapBlock(*v, i);
    ReiserBuffer* b = where < s.blockCount ? ReiserReadBlock(v->device, where, bs) : nullptr;
    if (!b) {
      if (!unreadableAsUsed) {
        ReiserFreeBitmap(v);
        return kErrIo;
      }
      // What cannot be read may hold data: it is kept.
      std::memset(m->bits + at, 0xFF, n);
      continue;
    }
    std::memcpy(m->bits + at, b->data, n);
    ReiserReleaseBlock(b);
  }
  m->changed = false;
  return 0;
}

std::uint32_t ReiserFlushBitmap(ReiserVolume* v) {
  if (!v || !v->bitmap) return 0;
  ReiserBitmap* m = v->bitmap;
  const std::uint32_t bs = v->blockSize;
  const std::uint64_t groupBits = std::uint64_t{bs} * 8;
  const std::uint32_t count = m->count ? static_cast<std::uint32_t>((m->count - 1) / groupBits + 1) : 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    ReiserBuffer* b = ReiserGetBlock(v->device, ReiserBitmapBlock(*v, i), bs);
    if (!b) return kErrMemory;
    std::memset(b->data, 0xFF, bs);
    const std::uint64_t at = std::uint64_t{i} * bs;
    const std::uint64_t bits = std::min<std::uint64_t>(groupBits, m->count - i * groupBits);
    std::memcpy(b->data, m->bits + at, static_cast<std::size_t>((bits + 7) / 8));
    // The bits past the block count stay set, as every checker expects.
    for (std::uint64_t k = bits; k < ((bits + 7) & ~std::uint64_t{7}); ++k)
      b->data[k >> 3] |= static_cast<std::uint8_t>(1u << (k & 7));
    b->state |= kUpToDate | kDirty;
    const std::uint32_t e = ReiserWriteBlock(b);
    ReiserReleaseBlock(b);
    if (e) return e;
  }
  m->changed = false;
  return 0;
}

void ReiserFreeBitmap(ReiserVolume* v) {
  if (!v || !v->bitmap) return;
  delete[] v->bitmap->bits;
  delete v->bitmap;
  v->bitmap = nullptr;
}

// ---- the journal header ----

std::uint32_t ReiserOpenJournal(ReiserVolume* v) {
  if (!v) return fscore::kCodeInternal;
  const ReiserSuperV1 s = ReiserSuper(*v);
  const std::uint64_t at = std::uint64_t{s.journal.firstBlock} + s.journal.size;
  if (s.journal.size == 0 || at >= s.blockCount) return kErrBadVolume;
  ReiserBuffer* b = ReiserReadBlock(v->device, static_cast<std::uint32_t>(at), v->blockSize);
  if (!b) return kErrIo;
  ReiserJournalHeader h{};
  (void)LoadRecord(h, b->data, b->size);
  if (std::memcmp(s.magic, "ReIsEr3Fs", 10) == 0 &&
      (h.params.firstBlock != s.journal.firstBlock || h.params.device != s.journal.device ||
       h.params.size != s.journal.size)) {
    ReiserReleaseBlock(b);
    return kErrBadVolume;
  }
  ReiserReleaseBlock(v->journalHeader);
  v->journalHeader = b;
  return 0;
}

// ---- keys, leaves and directory items ----

namespace reiserfs {

std::uint32_t R5Hash(const char* name, std::size_t length) {
  std::uint32_t a = 0;
  for (std::size_t i = 0; i < length && name[i]; ++i) {
    const int c = static_cast<signed char>(name[i]);
    a += static_cast<std::uint32_t>(c << 4);
    a += static_cast<std::uint32_t>(c >> 4);
    a *= 11;
  }
  return a;
}

std::uint32_t EntryOffset(const char* name, std::size_t length) {
  if (length == 1 && name[0] == '.') return kDotOffset;
  if (length == 2 && name[0] == '.' && name[1] == '.') return kDotDotOffset;
  // Bits 7-30 of the hash; the low seven bits tell names of equal hash apart.
  const std::uint32_t h = R5Hash(name, length) & 0x7FFFFF80u;
  return h ? h : 128;
}

ReiserKey MakeKey(std::uint32_t dirId, std::uint32_t objectId, std::uint64_t offset, std::uint32_t type,
                  int keyVersion) {
  ReiserKey k{};
  k.dirId = dirId;
  k.objectId = objectId;
  if (keyVersion == 1) {
    k.offsetType = (offset & ((std::uint64_t{1} << 60) - 1)) | (std::uint64_t{type} << 60);
  } else {
    static constexpr std::uint32_t kUniq[] = {kUniqStat, kUniqIndirect, kUniqDirect, kUniqDirEntry};
    k.offsetType = (offset & 0xFFFFFFFFu) | (std::uint64_t{kUniq[type & 3]} << 32);
  }
  return k;
}

std::uint64_t KeyOffset(const ReiserKey& k, int keyVersion) {
  return keyVersion == 1 ? k.offsetType & ((std::uint64_t{1} << 60) - 1) : k.offsetType & 0xFFFFFFFFu;
}

std::uint32_t KeyType(const ReiserKey& k, int keyVersion) {
  if (keyVersion == 1) return static_cast<std::uint32_t>(k.offsetType >> 60);
  switch (static_cast<std::uint32_t>(k.offsetType >> 32)) {
    case kUniqStat: return kTypeStat;
    case kUniqIndirect: return kTypeIndirect;
    case kUniqDirect: return kTypeDirect;
    case kUniqDirEntry: return kTypeDirEntry;
    default: return 15;
  }
}

int CompareKeys(const ReiserKey& a, int av, const ReiserKey& b, int bv) {
  const auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.dirId, b.dirId)) return c;
  if (int c = cmp(a.objectId, b.objectId)) return c;
  if (int c = cmp(KeyOffset(a, av), KeyOffset(b, bv))) return c;
  return cmp(KeyType(a, av), KeyType(b, bv));
}

void InitLeaf(std::uint8_t* node, std::uint32_t blockSize) {
  std::memset(node, 0, blockSize);
  ReiserBlockHead h{};
  h.level = kLeafLevel;
  h.freeSpace = static_cast<std::uint16_t>(blockSize - sizeof(ReiserBlockHead));
  (void)StoreRecord(h, node, blockSize);
}

bool LeafInsert(std::uint8_t* node, std::uint32_t blockSize, const ReiserItemHead& head, const void* body) {
  ReiserBlockHead h{};
  if (!LoadRecord(h, node, blockSize) || h.level != kLeafLevel) return false;
  const std::uint32_t n = h.itemCount, length = head.length;
  if (std::size_t{h.freeSpace} < length + sizeof(ReiserItemHead)) return false;
  constexpr std::uint32_t kHead = sizeof(ReiserBlockHead), kItem = sizeof(ReiserItemHead);
  // The place of the new item among the heads, by key.
  std::uint32_t at = 0;
  for (; at < n; ++at) {
    ReiserItemHead ih{};
    (void)LoadRecord(ih, node, blockSize, kHead + kItem * at);
    if (CompareKeys(head.key, head.version, ih.key, ih.version) < 0) break;
  }
  // Bodies lie packed downwards from the node's end, item 0 last: the
  // bodies of the items after the new one move down to make room.
  const std::uint32_t low = n ? zbits::GetLE16(node + kHead + kItem * (n - 1) + 20) : blockSize;
  const std::uint32_t split = at ? zbits::GetLE16(node + kHead + kItem * (at - 1) + 20) : blockSize;
  std::memmove(node + low - length, node + low, split - low);
  for (std::uint32_t i = at; i < n; ++i) {
    std::uint8_t* loc = node + kHead + kItem * i + 20;
    zbits::PutLE16(loc, static_cast<std::uint16_t>(zbits::GetLE16(loc) - length));
  }
  std::memmove(node + kHead + kItem * (at + 1), node + kHead + kItem * at, kItem * (n - at));
  ReiserItemHead put = head;
  put.location = static_cast<std::uint16_t>(split - length);
  (void)StoreRecord(put, node, blockSize, kHead + kItem * at);
  std::memcpy(node + split - length, body, length);
  h.itemCount = static_cast<std::uint16_t>(n + 1);
  h.freeSpace = static_cast<std::uint16_t>(h.freeSpace - length - kItem);
  (void)StoreRecord(h, node, blockSize);
  return true;
}

std::uint32_t BuildDirItem(const DirEntry* e, std::uint32_t count, bool padNames, std::uint8_t* out,
                           std::uint32_t room) {
  std::uint32_t length = count * sizeof(ReiserDirEntryHead);
  for (std::uint32_t i = 0; i < count; ++i) length += padNames ? (e[i].nameLength + 7) & ~7u : e[i].nameLength;
  if (length > room) return 0;
  std::memset(out, 0, length);
  // Names lie from the item's end backwards, entry 0's last.
  std::uint32_t at = length;
  for (std::uint32_t i = 0; i < count; ++i) {
    at -= padNames ? (e[i].nameLength + 7) & ~7u : e[i].nameLength;
    std::memcpy(out + at, e[i].name, e[i].nameLength);
    ReiserDirEntryHead d{};
    d.offset = e[i].offset;
    d.dirId = e[i].dirId;
    d.objectId = e[i].objectId;
    d.location = static_cast<std::uint16_t>(at);
    d.state = kEntryVisible;
    (void)StoreRecord(d, out, length, sizeof d * i);
  }
  return length;
}

}  // namespace reiserfs
