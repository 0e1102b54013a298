#include "ZYNK_SDK/src/reiserfs/ReiserFS.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "platform/mirlo/mirlo.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kTypeBit = 0x200;
constexpr std::uint32_t kHead = 24, kItemHead = 24, kKey = 16, kChild = 8, kEntryHead = 16;
constexpr std::uint32_t kSD = 0, kIndirect = 1, kDirect = 2, kDirEntry = 3, kAny = 15;
constexpr std::uint16_t kEntryVisible = 4;

int CompareKeys(const t_ReiserKey& a, const t_ReiserKey& b, bool withType) {
  if (a.dirId != b.dirId) return a.dirId < b.dirId ? -1 : 1;
  if (a.objectId != b.objectId) return a.objectId < b.objectId ? -1 : 1;
  if (a.offset != b.offset) return a.offset < b.offset ? -1 : 1;
  if (withType && a.type != b.type) return a.type < b.type ? -1 : 1;
  return 0;
}

// A key as stored; version 1 is the 3.6 form, 0 the 3.5 form, -1 "guess
// from its bits" (keys of internal nodes carry no version).
t_ReiserKey ParseKey(const std::uint8_t* p, int version) {
  t_ReiserKey k{zbits::GetLE32(p), zbits::GetLE32(p + 4), 0, kAny};
  const std::uint64_t v = zbits::GetLE64(p + 8);
  const std::uint32_t top = std::uint32_t(v >> 60);
  if (version == 1 || (version < 0 && top >= 1 && top <= 3)) {
    k.offset = v & ((std::uint64_t(1) << 60) - 1);
    k.type = top;
    return k;
  }
  k.offset = zbits::GetLE32(p + 8);
  const std::uint32_t u = zbits::GetLE32(p + 12);
  k.type = u == 0 ? kSD : u == 0xFFFFFFFE ? kIndirect : u == 0xFFFFFFFF ? kDirect : u == 500 ? kDirEntry : kAny;
  return k;
}

void FillStat(const t_ReiserStat& s, t_FileInfo* info) {
  info->creationTime = UnixToFileTime(s.ctime);
  info->lastAccessTime = UnixToFileTime(s.atime);
  info->lastWriteTime = UnixToFileTime(s.mtime);
  info->size = s.size;
  const std::uint32_t type = s.mode >> 12;
  std::uint32_t a = type == 4 ? FILE_ATTR_DIRECTORY : type == 8 ? 0 : 0x80000000u;
  if ((s.mode & 0222) == 0) a |= FILE_ATTR_READONLY;
  info->attributes = a;
  info->fsFlags = s.mode;
  info->linkCount = std::uint16_t(s.links > 0xFFFF ? 0xFFFF : s.links);
}

void PutName(t_FileInfo* info, const std::uint8_t* name, std::uint32_t n) {
  info->strType = STR_CHAR;
  info->nameLength = std::uint16_t(n);
  std::memcpy(info->name, name, n);
  info->name[n] = 0;
  info->hasShortName = 0;
}
}  // namespace

bool ReiserNameBytes(STRType type, const void* name, std::uint32_t length, std::uint8_t* out, std::uint32_t* n) {
  if (name == nullptr || length == 0) return false;
  if (type == STR_CHAR) {
    if (length > 255) return false;
    std::memcpy(out, name, length);
    *n = length;
  } else if (type == STR_UTF16) {
    const int k = Utf16ToUtf8(reinterpret_cast<char*>(out), 255, static_cast<const std::uint16_t*>(name), length);
    if (k < 0) return false;
    *n = std::uint32_t(k);
  } else {
    return false;
  }
  out[*n] = 0;
  return true;
}

// ---- the volume -----------------------------------------------------------------------

CReiserFS::~CReiserFS() {
  (void)CloseRoot();
  free(m_pBitmap);
}

std::uint32_t CReiserFS::Mount(CRWBlock* block, std::uint32_t) {
  if (block == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_pBlock = block;
  block->SetBlockSize(512);
  // The old layout keeps the superblock at 8 KiB, the new one at 64 KiB.
  bool found = false;
  for (std::uint64_t at : {8192ULL, 65536ULL}) {
    std::uint8_t sector[512];
    if (block->GetNumberOfBlocks() <= at / 512) continue;
    ZYNK_RETURN_IF_ERROR(block->ReadBlocks(at / 512, sector, 1));
    const char* magic = reinterpret_cast<const char*>(sector + 52);
    const bool v35 = std::memcmp(magic, "ReIsErFs", 8) == 0;
    const bool v36 = std::memcmp(magic, "ReIsEr2Fs", 9) == 0;
    const bool v3j = std::memcmp(magic, "ReIsEr3Fs", 9) == 0;
    if (!v35 && !v36 && !v3j) continue;
    if (v3j && zbits::GetLE16(sector + 72) != 0 && zbits::GetLE16(sector + 72) != 2) continue;
    std::memcpy(m_super, sector, sizeof m_super);
    m_nSuperAt = std::uint32_t(at);
    found = true;
    break;
  }
  if (!found) return ZYNK_ERR_UNKNOWN_FS;
  const std::uint32_t bs = zbits::GetLE16(m_super + 44);
  const std::uint32_t hash = zbits::GetLE32(m_super + 64);
  m_nBlocks = zbits::GetLE32(m_super);
  m_nRoot = zbits::GetLE32(m_super + 8);
  m_nHeight = zbits::GetLE16(m_super + 68);
  if (bs < 512 || bs > 65536 || (bs & (bs - 1)) != 0 || bs < block->GetSectorSize() || hash < 1 || hash > 3 ||
      m_nHeight < 2 || m_nHeight > kMaxHeight || m_nRoot == 0 || m_nRoot >= m_nBlocks) {
    return ZYNK_ERR_UNKNOWN_FS;
  }
  m_nBlockSize = bs;
  m_bNotClean = zbits::GetLE16(m_super + 50) != 1;
  block->SetBlockSize(bs);
  m_bMayWrite = !block->IsReadOnly() && !m_bNotClean && JournalIsEmpty();
  return 0;
}

// The journal lies on this device, and at the place where the next
// transaction to replay would begin there is none newer than the last one
// flushed. A volume cleanly unmounted leaves it so; anything else (a foreign
// journal device, a damaged header, a transaction waiting) keeps the volume
// read-only, since a replay at the next mount would write over our changes.
bool CReiserFS::JournalIsEmpty() {
  const std::uint32_t start = zbits::GetLE32(m_super + 12), device = zbits::GetLE32(m_super + 16);
  const std::uint32_t size = zbits::GetLE32(m_super + 20);
  if (device != 0 || start == 0 || size == 0 || std::uint64_t(start) + size >= m_nBlocks) return false;
  const std::uint32_t bs = m_nBlockSize;
  auto* b = static_cast<std::uint8_t*>(malloc(bs));
  if (b == nullptr) return false;
  bool empty = false;
  if (ReadBlock(start + size, b) == 0) {
    const std::uint32_t lastFlushed = zbits::GetLE32(b), firstUnflushed = zbits::GetLE32(b + 4);
    if (firstUnflushed < size && ReadBlock(start + firstUnflushed, b) == 0) {
      const bool descriptor = std::memcmp(b + bs - 12, "ReIsErLB", 8) == 0;
      empty = !descriptor || zbits::GetLE32(b) <= lastFlushed;
    }
  }
  free(b);
  return empty;
}

std::uint32_t CReiserFS::Flush() {
  if (!m_bWritten) return 0;
  m_bWritten = false;
  return m_pBlock->Flush();
}

std::uint32_t CReiserFS::WriteSuper() {
  auto* b = static_cast<std::uint8_t*>(malloc(m_nBlockSize));
  if (b == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint32_t block = m_nSuperAt / m_nBlockSize, at = m_nSuperAt % m_nBlockSize;
  std::uint32_t rc = m_pBlock->ReadBlocks(block, b, 1);
  if (rc == 0) {
    std::memcpy(b + at, m_super, sizeof m_super);
    rc = m_pBlock->WriteBlocks(block, b, 1);
    m_bWritten = true;
  }
  free(b);
  return rc;
}

std::uint32_t CReiserFS::WriteBlock(std::uint32_t block, const void* buffer, std::uint32_t count) {
  if (!m_bMayWrite) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (block == 0 || count == 0 || block >= m_nBlocks || m_nBlocks - block < count) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  m_bWritten = true;
  return m_pBlock->WriteBlocks(block, buffer, count);
}

std::uint32_t CReiserFS::BitmapCount() const {
  const std::uint32_t bits = m_nBlockSize * 8;
  const std::uint32_t n = zbits::GetLE16(m_super + 70);
  return n != 0 ? n : (m_nBlocks + bits - 1) / bits;
}

// The old layout keeps its bitmaps one after another behind the superblock;
// the new one puts bitmap i at the first block it describes (bitmap 0 just
// behind the superblock).
std::uint32_t CReiserFS::BitmapBlock(std::uint32_t index) const {
  const std::uint32_t first = m_nSuperAt / m_nBlockSize + 1;
  if (m_nSuperAt == 8192) return first + index;
  return index == 0 ? first : index * m_nBlockSize * 8;
}

std::uint32_t CReiserFS::MarkBlocks(std::uint32_t first, std::uint32_t count, bool used) {
  const std::uint32_t bits = m_nBlockSize * 8, index = first / bits;
  if (count == 0 || first % bits + std::uint64_t(count) > bits || std::uint64_t(first) + count > m_nBlocks) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (m_pBitmap == nullptr) m_pBitmap = static_cast<std::uint8_t*>(malloc(m_nBlockSize));
  if (m_pBitmap == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  ZYNK_RETURN_IF_ERROR(ReadBlock(BitmapBlock(index), m_pBitmap));
  for (std::uint32_t b = first % bits, e = b + count; b < e; ++b) {
    const std::uint8_t bit = std::uint8_t(1u << (b % 8));
    if (((m_pBitmap[b / 8] & bit) != 0) == used) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    m_pBitmap[b / 8] = std::uint8_t(used ? m_pBitmap[b / 8] | bit : m_pBitmap[b / 8] & ~bit);
  }
  ZYNK_RETURN_IF_ERROR(WriteBlock(BitmapBlock(index), m_pBitmap));
  const std::uint32_t freeBlocks = zbits::GetLE32(m_super + 4);
  zbits::PutLE32(m_super + 4, used ? (freeBlocks > count ? freeBlocks - count : 0) : freeBlocks + count);
  return WriteSuper();
}

std::uint32_t CReiserFS::AllocBlocks(std::uint32_t goal, std::uint32_t count, std::uint32_t* first,
                                     std::uint32_t* got) {
  *first = *got = 0;
  if (!m_bMayWrite) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (count == 0) return 0;
  const std::uint32_t bits = m_nBlockSize * 8, maps = BitmapCount();
  if (m_pBitmap == nullptr) m_pBitmap = static_cast<std::uint8_t*>(malloc(m_nBlockSize));
  if (m_pBitmap == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  auto isFree = [&](std::uint32_t b) { return (m_pBitmap[(b % bits) / 8] & (1u << (b % 8))) == 0; };
  // Free blocks of bitmap `index`, or of the part of it that the volume has.
  auto freeIn = [&](std::uint32_t index, std::uint32_t from) {
    std::uint32_t n = 0;
    const std::uint32_t end = std::min<std::uint64_t>(std::uint64_t(index + 1) * bits, m_nBlocks);
    for (std::uint32_t b = std::max(index * bits, from); b < end; ++b) n += isFree(b) ? 1 : 0;
    return n;
  };
  std::uint32_t start = ~0u;
  if (goal != 0 && goal < m_nBlocks) {
    ZYNK_RETURN_IF_ERROR(ReadBlock(BitmapBlock(goal / bits), m_pBitmap));
    const std::uint32_t end = std::min<std::uint64_t>(std::uint64_t(goal / bits + 1) * bits, m_nBlocks);
    for (std::uint32_t b = goal; b < end && start == ~0u; ++b) if (isFree(b)) start = b;
    for (std::uint32_t b = goal / bits * bits; b < goal && start == ~0u; ++b) if (isFree(b)) start = b;
  }
  if (start == ~0u) {
    // Elsewhere: while the volume has room, a bitmap with a tenth of its
    // blocks free, so that files do not scatter over nearly full stretches.
    const bool roomy = zbits::GetLE32(m_super + 4) >= m_nBlocks / 20;
    for (int pass = roomy ? 0 : 1; pass < 2 && start == ~0u; ++pass) {
      for (std::uint32_t i = 0; i < maps && start == ~0u; ++i) {
        ZYNK_RETURN_IF_ERROR(ReadBlock(BitmapBlock(i), m_pBitmap));
        const std::uint32_t n = freeIn(i, 0);
        if (n == 0 || (pass == 0 && n <= bits / 10)) continue;
        const std::uint32_t end = std::min<std::uint64_t>(std::uint64_t(i + 1) * bits, m_nBlocks);
        for (std::uint32_t b = i * bits; b < end && start == ~0u; ++b) if (isFree(b)) start = b;
      }
    }
  }
  if (start == ~0u) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  const std::uint32_t end = std::min<std::uint64_t>(std::uint64_t(start / bits + 1) * bits, m_nBlocks);
  std::uint32_t n = 1;
  while (n < count && start + n < end && isFree(start + n)) ++n;
  ZYNK_RETURN_IF_ERROR(MarkBlocks(start, n, true));
  *first = start;
  *got = n;
  return 0;
}

std::uint32_t CReiserFS::FreeBlocks(std::uint32_t first, std::uint32_t count) {
  const std::uint32_t bits = m_nBlockSize * 8;
  while (count != 0) {
    const std::uint32_t n = std::min(count, bits - first % bits);
    ZYNK_RETURN_IF_ERROR(MarkBlocks(first, n, false));
    first += n;
    count -= n;
  }
  return 0;
}

std::uint32_t CReiserFS::OpenRoot() {
  (void)CloseRoot();
  t_ReiserStat stat{};
  ZYNK_RETURN_IF_ERROR(ReadStat(1, 2, &stat));
  if ((stat.mode >> 12) != 4) return ZYNK_FAIL(ZYNK_ERR_BAD_ROOT);
  auto* root = new (m_pMemoryManager) CReiserDir(this, 1, 2, stat);
  if (root == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint32_t rc = root->Init(nullptr, STR_CHAR, "root", OBJECT_DIR, 4, STR_CHAR, "root", 4);
  if (rc != 0) {
    delete root;
    return rc;
  }
  m_pRoot = root;
  return 0;
}

std::uint32_t CReiserFS::ChangeAnswer() const {
  return m_pBlock != nullptr && m_pBlock->IsReadOnly() ? ZYNK_ERR_WRITE_PROTECTED : ZYNK_ERR_NOT_IMPLEMENTED;
}

std::uint32_t CReiserFS::GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters,
                                       std::uint32_t& clusterSize, unsigned char* serial, STRType labelType,
                                       void* label, std::uint32_t labelSize, VolumeState* state,
                                       std::uint32_t* bytesPerSector) {
  if (m_pBlock == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_INITIALIZED);
  freeClusters = zbits::GetLE32(m_super + 4);
  totalClusters = m_nBlocks;
  clusterSize = m_nBlockSize;
  // Eight bytes of the UUID: as wide as the widest serial any volume gives.
  if (serial != nullptr) std::memcpy(serial, m_super + 84, 8);
  if (state != nullptr) *state = m_bNotClean ? VOLUME_STATE_DIRTY : VOLUME_STATE_CLEAN;
  if (bytesPerSector != nullptr) *bytesPerSector = m_pBlock->GetSectorSize();
  if (label != nullptr && labelSize != 0) {
    const std::uint8_t* field = m_super + 100;
    std::uint32_t n = 0;
    while (n < 16 && field[n] != 0 && n + 1 < labelSize) ++n;
    if (labelType == STR_UTF16) {
      for (std::uint32_t i = 0; i < n; ++i) zbits::PutLE16(static_cast<std::uint8_t*>(label) + 2 * i, field[i]);
      zbits::PutLE16(static_cast<std::uint8_t*>(label) + 2 * n, 0);
    } else {
      std::memcpy(label, field, n);
      static_cast<char*>(label)[n] = 0;
    }
  }
  return 0;
}

std::uint32_t CReiserFS::SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label,
                                       VolumeState state) {
  if (m_pBlock == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_INITIALIZED);
  if (!m_bMayWrite) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  std::uint8_t field[16] = {};
  if (label != nullptr) {
    std::uint32_t n = 0;
    if (labelType == STR_UTF16) {
      const auto* units = static_cast<const std::uint16_t*>(label);
      std::uint32_t k = 0;
      while (units[k] != 0) ++k;
      // Too long for the field fails the conversion: stored whole or not at all.
      const int bytes = Utf16ToUtf8(reinterpret_cast<char*>(field), sizeof field, units, k);
      if (bytes < 0) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
      n = std::uint32_t(bytes);
    } else {
      const char* text = static_cast<const char*>(label);
      while (n < 16 && text[n] != 0) ++n;
      // A label is stored whole or not at all.
      if (text[n] != 0) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
      std::memcpy(field, text, n);
    }
    std::memset(field + n, 0, sizeof field - n);
  }
  std::uint8_t next[sizeof m_super];
  std::memcpy(next, m_super, sizeof next);
  if (label != nullptr) std::memcpy(next + 100, field, 16);
  // Eight bytes, as GetVolumeInfo gives them.
  if (serial != nullptr) std::memcpy(next + 84, serial, 8);
  if (state != VOLUME_STATE_UNCHANGED) zbits::PutLE16(next + 50, state == VOLUME_STATE_CLEAN ? 1 : 2);
  if (std::memcmp(next, m_super, sizeof next) == 0) return 0;
  std::uint8_t old[sizeof m_super];
  std::memcpy(old, m_super, sizeof old);
  std::memcpy(m_super, next, sizeof next);
  const std::uint32_t rc = WriteSuper();
  if (rc != 0) {
    std::memcpy(m_super, old, sizeof old);
    return rc;
  }
  m_bNotClean = zbits::GetLE16(m_super + 50) != 1;
  return 0;
}

std::uint32_t CReiserFS::FsIoControl(std::uint32_t code, const void*, std::uint32_t, void* out,
                                     std::uint32_t outSize, std::uint32_t* returned) {
  if (code != 1) return ZYNK_ERR_NOT_IMPLEMENTED;
  if (out == nullptr || outSize < 4) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  zbits::PutLE32(out, kTypeBit);
  if (returned != nullptr) *returned = 4;
  return 0;
}

std::uint32_t CReiserFS::ReadBlock(std::uint32_t block, void* buffer) {
  if (block == 0 || block >= m_nBlocks) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  return m_pBlock->ReadBlocks(block, buffer, 1);
}

// ---- the tree ---------------------------------------------------------------------------

std::uint32_t CReiserFS::LoadNode(std::uint32_t block, std::uint32_t level, std::uint8_t* b) {
  ZYNK_RETURN_IF_ERROR(ReadBlock(block, b));
  const std::uint32_t bs = m_nBlockSize;
  const std::uint32_t nodeLevel = zbits::GetLE16(b), n = zbits::GetLE16(b + 2), free = zbits::GetLE16(b + 4);
  if (nodeLevel != level) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (level == 1) {
    if (n == 0 || n > (bs - kHead) / 25) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    std::uint32_t end = bs;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t* ih = b + kHead + kItemHead * i;
      const std::uint32_t length = zbits::GetLE16(ih + 18), location = zbits::GetLE16(ih + 20);
      // Items lie packed downwards from the block's end, item 0 last.
      if (length == 0 || length > bs - 48 || location + length != end || location < kHead + kItemHead * n) {
        return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      }
      end = location;
    }
    if (free != end - kHead - kItemHead * n) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    return 0;
  }
  if (level < 2 || level > 5 || n > (bs - 32) / 24 || free != bs - (24 * n + 32)) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  return 0;
}

std::uint32_t CReiserFS::Descend(t_Cursor* c, std::uint32_t level, const t_ReiserKey* key, bool withType,
                                 bool* exact) {
  // From the node at c->blocks[c->depth - 1] (of `level`) down to a leaf;
  // without a key, always the leftmost child.
  std::uint8_t* b = c->leaf;
  while (true) {
    const std::uint32_t block = c->blocks[c->depth - 1];
    ZYNK_RETURN_IF_ERROR(LoadNode(block, level, b));
    const std::uint32_t n = zbits::GetLE16(b + 2);
    std::uint32_t lo = 0, hi = n;
    bool hit = false;
    while (key != nullptr && lo < hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      const t_ReiserKey k = level == 1 ? ParseKey(b + kHead + kItemHead * mid, zbits::GetLE16(b + kHead + kItemHead * mid + 22) == 1)
                                       : ParseKey(b + kHead + kKey * mid, -1);
      const int cmp = CompareKeys(k, *key, withType);
      if (cmp < 0) {
        lo = mid + 1;
      } else {
        if (cmp == 0) hit = true;
        hi = mid;
      }
    }
    if (level == 1) {
      c->item = lo;
      c->items = n;
      c->positions[c->depth - 1] = lo;
      if (exact != nullptr) *exact = hit && lo < n;
      return 0;
    }
    // The child right of every key not above the one searched.
    std::uint32_t child = lo;
    if (hit) ++child;
    if (child > n) child = n;
    c->positions[c->depth - 1] = child;
    if (c->depth >= kMaxHeight) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    c->blocks[c->depth] = zbits::GetLE32(b + kHead + kKey * n + kChild * child);
    ++c->depth;
    --level;
  }
}

std::uint32_t CReiserFS::Seek(const t_ReiserKey& key, bool withType, t_Cursor* c, bool* exact) {
  Drop(c);
  c->leaf = static_cast<std::uint8_t*>(malloc(m_nBlockSize));
  if (c->leaf == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  c->depth = 1;
  c->blocks[0] = m_nRoot;
  ZYNK_RETURN_IF_ERROR(Descend(c, m_nHeight - 1, &key, withType, exact));
  if (c->item >= c->items) {
    // Not in this leaf: the first item of the next one.
    c->item = c->items - 1;
    if (exact != nullptr) *exact = false;
    return Next(c);
  }
  return 0;
}

std::uint32_t CReiserFS::Next(t_Cursor* c) {
  if (c->leaf == nullptr) return ZYNK_ERR_NOT_FOUND;
  if (++c->item < c->items) return 0;
  // Up to the nearest node with a child further right, then down its
  // leftmost path. Internal nodes are read again on the way.
  std::uint8_t* b = c->leaf;
  for (std::uint32_t d = c->depth - 1; d > 0; --d) {
    const std::uint32_t level = m_nHeight - d;  // the level of blocks[d - 1]
    ZYNK_RETURN_IF_ERROR(LoadNode(c->blocks[d - 1], level, b));
    const std::uint32_t n = zbits::GetLE16(b + 2);
    if (c->positions[d - 1] < n) {
      const std::uint32_t child = ++c->positions[d - 1];
      c->blocks[d] = zbits::GetLE32(b + kHead + kKey * n + kChild * child);
      c->depth = d + 1;
      return Descend(c, level - 1, nullptr, false, nullptr);
    }
  }
  c->item = c->items;
  return ZYNK_ERR_NOT_FOUND;
}

void CReiserFS::Drop(t_Cursor* c) {
  free(c->leaf);
  c->leaf = nullptr;
  c->depth = 0;
}

t_ReiserKey CReiserFS::ItemKey(const t_Cursor& c) const {
  const std::uint8_t* ih = c.leaf + kHead + kItemHead * c.item;
  return ParseKey(ih, zbits::GetLE16(ih + 22) == 1 ? 1 : 0);
}

const std::uint8_t* CReiserFS::ItemBody(const t_Cursor& c, std::uint32_t* length) const {
  const std::uint8_t* ih = c.leaf + kHead + kItemHead * c.item;
  *length = zbits::GetLE16(ih + 18);
  return c.leaf + zbits::GetLE16(ih + 20);
}

std::uint32_t CReiserFS::ItemVersion(const t_Cursor& c) const {
  return zbits::GetLE16(c.leaf + kHead + kItemHead * c.item + 22);
}

std::uint32_t CReiserFS::ItemEntryCount(const t_Cursor& c) const {
  return zbits::GetLE16(c.leaf + kHead + kItemHead * c.item + 16);
}

std::uint32_t CReiserFS::ReadStat(std::uint32_t dirId, std::uint32_t objectId, t_ReiserStat* stat) {
  t_Cursor c;
  bool exact = false;
  std::uint32_t rc = Seek(t_ReiserKey{dirId, objectId, 0, kSD}, true, &c, &exact);
  if (rc == 0 && (!exact || ItemKey(c).type != kSD)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (rc == 0) {
    std::uint32_t length = 0;
    const std::uint8_t* p = ItemBody(c, &length);
    if (ItemVersion(c) == 1 && length >= 44) {
      *stat = {zbits::GetLE16(p), zbits::GetLE32(p + 4), zbits::GetLE64(p + 8), zbits::GetLE32(p + 24),
               zbits::GetLE32(p + 28), zbits::GetLE32(p + 32)};
    } else if (ItemVersion(c) == 0 && length >= 32) {
      *stat = {zbits::GetLE16(p), zbits::GetLE16(p + 2), zbits::GetLE32(p + 8), zbits::GetLE32(p + 12),
               zbits::GetLE32(p + 16), zbits::GetLE32(p + 20)};
    } else {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
  }
  Drop(&c);
  return rc;
}

// ---- directories ---------------------------------------------------------------------------

CReiserDir::~CReiserDir() {
  CloseChildren();
}

std::uint32_t CReiserDir::CompareName(STRType type, const void* name, std::uint32_t length) {
  return CompareExactName(this, type, name, length);
}

std::uint32_t CReiserDir::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::memset(info, 0, sizeof *info);
  FillStat(m_stat, info);
  info->objectId = m_nObjectId;
  std::uint32_t n = 0;
  const void* name = GetName(nullptr, false, &n);
  if (name != nullptr) PutName(info, static_cast<const std::uint8_t*>(name), n);
  return 0;
}

std::uint32_t CReiserDir::Flush(bool release) {
  if (release) delete this;
  return 0;
}

std::uint32_t CReiserDir::Scan(std::uint64_t from, const std::uint8_t* name, std::uint32_t nameLength, bool mask,
                               t_Entry* out) {
  CReiserFS* v = m_pVolume;
  CReiserFS::t_Cursor c;
  // The directory's items follow its stat data in key order.
  std::uint32_t rc = v->Seek(t_ReiserKey{m_nDirId, m_nObjectId, 0, kSD}, true, &c, nullptr);
  std::uint32_t result = ZYNK_ERR_NOT_FOUND;
  for (; rc == 0; rc = v->Next(&c)) {
    const t_ReiserKey k = v->ItemKey(c);
    if (k.dirId != m_nDirId || k.objectId != m_nObjectId) break;
    if (k.type != kDirEntry) continue;
    std::uint32_t length = 0;
    const std::uint8_t* body = v->ItemBody(c, &length);
    const std::uint32_t count = v->ItemEntryCount(c);
    if (std::uint64_t(count) * kEntryHead > length) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    std::uint32_t end = length;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* h = body + kEntryHead * i;
      const std::uint32_t offset = zbits::GetLE32(h), location = zbits::GetLE16(h + 12);
      const std::uint16_t state = zbits::GetLE16(h + 14);
      if (location < kEntryHead * count || location >= end) {
        rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        break;
      }
      std::uint32_t n = end - location;
      end = location;
      if (offset < from || (state & kEntryVisible) == 0) continue;
      const std::uint8_t* text = body + location;
      if (text[n - 1] == 0) n = std::uint32_t(std::strlen(reinterpret_cast<const char*>(text)));
      // Names from the disk are used as paths: none may be empty, hold a
      // "/" or NUL, or be longer than a name can be. "." and ".." are the
      // driver instance's to resolve.
      if (n == 0 || n > 255 || std::memchr(text, '/', n) != nullptr || IsDotName(text, n)) continue;
      bool match = true;
      if (name != nullptr) {
        char zname[256];
        std::memcpy(zname, text, n);
        zname[n] = 0;
        match = mask ? m_pStrings->MatchnMask(STR_CHAR, zname, name, n, 0) == 0
                     : (n == nameLength && std::memcmp(text, name, n) == 0);
      }
      if (!match) continue;
      out->offset = offset;
      out->dirId = zbits::GetLE32(h + 4);
      out->objectId = zbits::GetLE32(h + 8);
      // The root's parent stands for the root.
      if (out->objectId == 1) out->dirId = 1, out->objectId = 2;
      std::memcpy(out->name, text, n);
      out->name[n] = 0;
      out->nameLength = n;
      result = 0;
      break;
    }
    if (result == 0 || rc != 0) break;
  }
  v->Drop(&c);
  if (rc != 0 && rc != ZYNK_ERR_NOT_FOUND) return rc;
  return result;
}

std::uint32_t CReiserDir::Lookup(STRType type, const void* name, std::uint32_t length, t_Entry* out) {
  std::uint8_t bytes[256];
  std::uint32_t n = 0;
  if (name == nullptr || length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (!ReiserNameBytes(type, name, length, bytes, &n)) return ZYNK_ERR_NOT_FOUND;
  return Scan(0, bytes, n, false, out);
}

std::uint32_t CReiserDir::OpenChild(STRType type, const void* name, std::uint32_t length, bool wantDir,
                                    CFSObject** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  t_Entry e{};
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &e));
  for (CFSObject* p = wantDir ? m_pOpenDirs : m_pOpenFiles; p != nullptr; p = p->GetNext()) {
    if (p->GetId() == e.objectId && p->CompareName(STR_CHAR, e.name, e.nameLength) == 0) {
      *out = p;
      return 0;
    }
  }
  t_ReiserStat stat{};
  ZYNK_RETURN_IF_ERROR(m_pVolume->ReadStat(e.dirId, e.objectId, &stat));
  if (((stat.mode >> 12) == 4) != wantDir) return ZYNK_ERR_NOT_FOUND;
  if (wantDir) ZYNK_RETURN_IF_ERROR(RefuseAncestor(e.objectId));
  CFSObject* object = nullptr;
  std::uint32_t rc = 0;
  if (wantDir) {
    object = new (m_pMemoryManager) CReiserDir(m_pVolume, e.dirId, e.objectId, stat);
    if (object == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  } else {
    auto* f = new (m_pMemoryManager) CReiserFile(m_pVolume, e.dirId, e.objectId, stat);
    if (f == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    object = f;
    rc = f->Load();
  }
  if (rc == 0) {
    rc = object->Init(this, STR_CHAR, e.name, wantDir ? OBJECT_DIR : OBJECT_FILE, e.nameLength, STR_CHAR, e.name,
                      e.nameLength < 12 ? e.nameLength : 12);
  }
  if (rc != 0) {
    delete object;
    return rc;
  }
  AddOpenChild(object);
  *out = object;
  return 0;
}

std::uint32_t CReiserDir::OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  return OpenChild(type, name, length, true, out);
}

std::uint32_t CReiserDir::OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  return OpenChild(type, name, length, false, out);
}

std::uint32_t CReiserDir::CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject**) {
  t_Entry e{};
  const std::uint32_t rc = Lookup(type, name, length, &e);
  return rc == 0 ? std::uint32_t(ZYNK_ERR_EXISTS) : rc == ZYNK_ERR_NOT_FOUND ? m_pVolume->ChangeAnswer() : rc;
}

std::uint32_t CReiserDir::CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  return CreateDir(type, name, length, out);
}

std::uint32_t CReiserDir::Delete(STRType type, const void* name, std::uint32_t length) {
  t_Entry e{};
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &e));
  return m_pVolume->ChangeAnswer();
}

std::uint32_t CReiserDir::Rename(STRType type, const void* oldName, std::uint32_t oldLength, STRType, CFSObject*,
                                 const void*, std::uint32_t) {
  return Delete(type, oldName, oldLength);
}

std::uint32_t CReiserDir::SetEntryInfo(STRType type, const void* name, std::uint32_t length, const t_FileInfo*,
                                       std::uint32_t) {
  // Changes kept only in memory would be reported done and then lost.
  return Delete(type, name, length);
}

std::uint32_t CReiserDir::OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  auto* e = new (m_pMemoryManager) CReiserEnum(m_pMemoryManager);
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  e->m_pMask = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(256));
  std::uint32_t n = 0;
  if (e->m_pMask == nullptr || !ReiserNameBytes(type, mask, maskLength, e->m_pMask, &n)) {
    delete e;
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  e->m_nMaskLength = n;
  *out = e;
  return 0;
}

std::uint32_t CReiserDir::GetNextEntry(CEnum* en, t_FileInfo* info) {
  if (en == nullptr || info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* e = static_cast<CReiserEnum*>(en);
  if (e->m_bEnded) return ZYNK_ERR_NOT_FOUND;
  t_Entry entry{};
  std::uint32_t rc = Scan(e->m_nCursor, e->m_pMask, e->m_nMaskLength, true, &entry);
  if (rc == ZYNK_ERR_NOT_FOUND) e->m_bEnded = true;
  if (rc != 0) return rc;
  e->m_nCursor = entry.offset + 1;
  t_ReiserStat stat{};
  ZYNK_RETURN_IF_ERROR(m_pVolume->ReadStat(entry.dirId, entry.objectId, &stat));
  std::memset(info, 0, sizeof *info);
  FillStat(stat, info);
  info->objectId = entry.objectId;
  PutName(info, entry.name, entry.nameLength);
  return 0;
}

std::uint32_t CReiserDir::GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  t_Entry e{};
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &e));
  t_ReiserStat stat{};
  ZYNK_RETURN_IF_ERROR(m_pVolume->ReadStat(e.dirId, e.objectId, &stat));
  std::memset(info, 0, sizeof *info);
  FillStat(stat, info);
  info->objectId = e.objectId;
  PutName(info, e.name, e.nameLength);
  return 0;
}

std::uint32_t CReiserDir::GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) {
  if (number == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  t_Entry e{};
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &e));
  *number = e.objectId;
  return 0;
}

CReiserEnum::~CReiserEnum() {
  if (m_pMask != nullptr) m_pMemoryManager->Free(m_pMask);
}

// ---- files ------------------------------------------------------------------------------------

CReiserFile::~CReiserFile() {
  free(m_pPieces);
  free(m_pTails);
  free(m_pBuffer);
}

std::uint32_t CReiserFile::AddPiece(const t_ReiserPiece& p) {
  if (m_nPieces == m_nPieceRoom) {
    const std::uint32_t room = m_nPieceRoom == 0 ? 64 : m_nPieceRoom * 2;
    if (room > (1u << 26)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    auto* grown = static_cast<t_ReiserPiece*>(malloc(room * sizeof(t_ReiserPiece)));
    if (grown == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    if (m_pPieces != nullptr) std::memcpy(grown, m_pPieces, m_nPieces * sizeof(t_ReiserPiece));
    free(m_pPieces);
    m_pPieces = grown;
    m_nPieceRoom = room;
  }
  m_pPieces[m_nPieces++] = p;
  return 0;
}

std::uint32_t CReiserFile::AddTail(const std::uint8_t* bytes, std::uint32_t n, std::uint32_t* index) {
  if (m_nTails + n > m_nTailRoom) {
    std::uint32_t room = m_nTailRoom == 0 ? 4096 : m_nTailRoom;
    while (room < m_nTails + n) room *= 2;
    auto* grown = static_cast<std::uint8_t*>(malloc(room));
    if (grown == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    if (m_pTails != nullptr) std::memcpy(grown, m_pTails, m_nTails);
    free(m_pTails);
    m_pTails = grown;
    m_nTailRoom = room;
  }
  std::memcpy(m_pTails + m_nTails, bytes, n);
  *index = m_nTails;
  m_nTails += n;
  return 0;
}

std::uint32_t CReiserFile::Load() {
  CReiserFS* v = m_pVolume;
  const std::uint32_t bs = v->BlockSize();
  CReiserFS::t_Cursor c;
  bool exact = false;
  std::uint32_t rc = v->Seek(t_ReiserKey{m_nDirId, m_nObjectId, 0, kSD}, true, &c, &exact);
  if (rc == 0 && (!exact || v->ItemKey(c).type != kSD)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (rc == 0) {
    std::uint32_t length = 0;
    m_nStatLeaf = c.blocks[c.depth - 1];
    m_nStatAt = std::uint32_t(v->ItemBody(c, &length) - c.leaf);
    m_nStatVersion = v->ItemVersion(c);
  }
  std::uint64_t expected = 0;  // pieces come in offset order
  for (; rc == 0; rc = v->Next(&c)) {
    const t_ReiserKey k = v->ItemKey(c);
    if (k.dirId != m_nDirId || k.objectId != m_nObjectId) break;
    if (k.type != kIndirect && k.type != kDirect) continue;
    if (k.offset == 0 || k.offset - 1 < expected || k.offset - 1 >= m_stat.size ||
        (k.type == kIndirect && (k.offset - 1) % bs != 0)) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    std::uint32_t length = 0;
    const std::uint8_t* body = v->ItemBody(c, &length);
    std::uint64_t at = k.offset - 1;
    if (k.type == kIndirect) {
      const std::uint32_t leaf = c.blocks[c.depth - 1], slot = std::uint32_t(body - c.leaf);
      for (std::uint32_t i = 0; i + 4 <= length && rc == 0; i += 4, at += bs) {
        rc = AddPiece({at, zbits::GetLE32(body + i), bs, ~0u, leaf, slot + i});
      }
    } else {
      std::uint32_t n = length;
      if (at + n > m_stat.size) n = std::uint32_t(m_stat.size - at);
      std::uint32_t index = 0;
      rc = AddTail(body, n, &index);
      if (rc == 0) rc = AddPiece({at, 0, n, index, 0, 0});
      at += n;
    }
    expected = at;
  }
  v->Drop(&c);
  if (rc == ZYNK_ERR_NOT_FOUND) rc = 0;
  // The stat data may claim no more than the items hold (the last block of
  // an indirect item counts whole): a larger size would be served as zeros
  // no item stands for.
  if (rc == 0 && m_stat.size > expected) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  return rc;
}

std::uint32_t CReiserFile::CompareName(STRType type, const void* name, std::uint32_t length) {
  return CompareExactName(this, type, name, length);
}

std::uint32_t CReiserFile::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::memset(info, 0, sizeof *info);
  FillStat(m_stat, info);
  info->objectId = m_nObjectId;
  std::uint32_t n = 0;
  const void* name = GetName(nullptr, false, &n);
  if (name != nullptr) PutName(info, static_cast<const std::uint8_t*>(name), n);
  return 0;
}

std::uint32_t CReiserFile::Flush(bool release) {
  if (release) delete this;
  return 0;
}

std::uint32_t CReiserFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) {
  if (size != nullptr) *size = m_stat.size;
  if (validSize != nullptr) *validSize = m_stat.size;
  return 0;
}

std::uint32_t CReiserFile::SetSize(const std::uint64_t*, const std::uint64_t*) { return m_pVolume->ChangeAnswer(); }

// Writes stay inside the file's blocks: its size, its tails (kept in the
// tree's leaves) and stretches no item covers would need the tree rebalanced.
std::uint32_t CReiserFile::Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                                 std::uint32_t length) {
  if (position == nullptr || done == nullptr || (buffer == nullptr && length != 0)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *done = 0;
  if (!m_pVolume->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (length == 0) return 0;
  const std::uint64_t pos = *position;
  if (pos > m_stat.size || m_stat.size - pos < length) return ZYNK_ERR_NOT_IMPLEMENTED;
  const std::uint64_t end = pos + length;
  std::uint32_t lo = 0, hi = m_nPieces;
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (m_pPieces[mid].offset + m_pPieces[mid].length <= pos) lo = mid + 1;
    else hi = mid;
  }
  // Everything is checked before the first byte is written.
  for (std::uint64_t at = pos, i = lo; at < end; ++i) {
    if (i >= m_nPieces || m_pPieces[i].offset > at) return ZYNK_ERR_NOT_IMPLEMENTED;
    if (m_pPieces[i].tail != ~0u) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
    at = m_pPieces[i].offset + m_pPieces[i].length;
  }
  const std::uint32_t bs = m_pVolume->BlockSize();
  const auto* data = static_cast<const std::uint8_t*>(buffer);
  for (std::uint32_t i = lo; i < m_nPieces && m_pPieces[i].offset < end;) {
    const t_ReiserPiece& p = m_pPieces[i];
    std::uint32_t used = 0, rc = 0;
    if (p.block == 0) {
      std::uint32_t n = 1;
      while (i + n < m_nPieces && m_pPieces[i + n].offset < end && m_pPieces[i + n].block == 0 &&
             m_pPieces[i + n].leaf == p.leaf && m_pPieces[i + n].slot == p.slot + 4 * n) {
        ++n;
      }
      rc = FillHoles(i, n, pos, data, length, &used);
    } else {
      rc = WriteBlocksOf(i, pos, data, length, &used);
    }
    if (rc != 0) return rc;
    i += used;
    const std::uint64_t reached = m_pPieces[i - 1].offset + bs;
    *done = std::uint32_t((reached < end ? reached : end) - pos);
  }
  return 0;
}

std::uint32_t CReiserFile::WriteBlocksOf(std::uint32_t i, std::uint64_t pos, const std::uint8_t* data,
                                         std::uint32_t length, std::uint32_t* used) {
  const std::uint32_t bs = m_pVolume->BlockSize();
  const std::uint64_t end = pos + length;
  const t_ReiserPiece& p = m_pPieces[i];
  if (pos <= p.offset && p.offset + bs <= end) {
    // A run of whole blocks, consecutive on the disk too, in one write.
    std::uint32_t n = 1;
    while (i + n < m_nPieces && m_pPieces[i + n].block == p.block + n &&
           m_pPieces[i + n].offset == p.offset + std::uint64_t(n) * bs && m_pPieces[i + n].offset + bs <= end) {
      ++n;
    }
    *used = n;
    return m_pVolume->WriteBlock(p.block, data + (p.offset - pos), n);
  }
  if (m_pBuffer == nullptr) m_pBuffer = static_cast<std::uint8_t*>(malloc(bs));
  if (m_pBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint64_t from = pos > p.offset ? pos : p.offset;
  const std::uint64_t to = end < p.offset + bs ? end : p.offset + bs;
  ZYNK_RETURN_IF_ERROR(m_pVolume->ReadBlock(p.block, m_pBuffer));
  std::memcpy(m_pBuffer + (from - p.offset), data + (from - pos), std::size_t(to - from));
  *used = 1;
  return m_pVolume->WriteBlock(p.block, m_pBuffer);
}

std::uint32_t CReiserFile::FillHoles(std::uint32_t i, std::uint32_t count, std::uint64_t pos, const std::uint8_t* data,
                                     std::uint32_t length, std::uint32_t* filled) {
  CReiserFS* v = m_pVolume;
  const std::uint32_t bs = v->BlockSize();
  const std::uint64_t end = pos + length;
  const t_ReiserPiece& p = m_pPieces[i];
  // Near the block before the hole in the same item, else near the leaf.
  std::uint32_t goal = p.leaf + 1;
  for (std::uint32_t j = i; j-- > 0;) {
    const t_ReiserPiece& q = m_pPieces[j];
    if (q.leaf != p.leaf || q.tail != ~0u || q.slot + 4 * (i - j) != p.slot) break;
    if (q.block != 0) {
      goal = q.block + 1;
      break;
    }
  }
  constexpr std::uint32_t kRunLimit = 64;  // blocks staged in memory at once
  std::uint32_t first = 0, got = 0;
  ZYNK_RETURN_IF_ERROR(v->AllocBlocks(goal, count < kRunLimit ? count : kRunLimit, &first, &got));
  auto* staged = static_cast<std::uint8_t*>(calloc(got, bs));
  auto* leaf = static_cast<std::uint8_t*>(malloc(bs));
  std::uint32_t rc = staged == nullptr || leaf == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
  for (std::uint32_t k = 0; rc == 0 && k < got; ++k) {
    // Bytes of the block the write does not give stay zero, as in the hole.
    const std::uint64_t o = m_pPieces[i + k].offset;
    const std::uint64_t from = pos > o ? pos : o, to = end < o + bs ? end : o + bs;
    std::memcpy(staged + std::size_t(k) * bs + (from - o), data + (from - pos), std::size_t(to - from));
  }
  // The data is on the disk before any entry names its blocks.
  if (rc == 0) rc = v->WriteBlock(first, staged, got);
  if (rc == 0) rc = v->ReadBlock(p.leaf, leaf);
  for (std::uint32_t k = 0; rc == 0 && k < got; ++k) {
    if (zbits::GetLE32(leaf + p.slot + 4 * k) != 0) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  const std::uint32_t blocksAt = m_nStatAt + (m_nStatVersion == 1 ? 36 : 24);
  auto addBlocks = [&](std::uint8_t* b, std::int64_t n) {
    zbits::PutLE32(b + blocksAt, std::uint32_t(zbits::GetLE32(b + blocksAt) + n * (bs / 512)));
  };
  bool linked = false;
  if (rc == 0) {
    for (std::uint32_t k = 0; k < got; ++k) zbits::PutLE32(leaf + p.slot + 4 * k, first + k);
    if (m_nStatLeaf == p.leaf) addBlocks(leaf, got);
    rc = v->WriteBlock(p.leaf, leaf);
    linked = rc == 0;
  }
  if (rc == 0 && m_nStatLeaf != p.leaf) {
    rc = v->ReadBlock(m_nStatLeaf, staged);
    if (rc == 0) {
      addBlocks(staged, got);
      rc = v->WriteBlock(m_nStatLeaf, staged);
    }
    if (rc != 0) {
      // The entries go back to holes, so no block is counted that the stat
      // data does not count.
      for (std::uint32_t k = 0; k < got; ++k) zbits::PutLE32(leaf + p.slot + 4 * k, 0);
      linked = v->WriteBlock(p.leaf, leaf) != 0;
    }
  }
  free(staged);
  free(leaf);
  if (rc != 0) {
    if (!linked) (void)v->FreeBlocks(first, got);
    return rc;
  }
  for (std::uint32_t k = 0; k < got; ++k) m_pPieces[i + k].block = first + k;
  *filled = got;
  return 0;
}

std::uint32_t CReiserFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) {
  if (position == nullptr || done == nullptr || (buffer == nullptr && length != 0)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *done = 0;
  // Reads end at the size: what lies past it belongs to no file.
  if (*position >= m_stat.size || length == 0) return 0;
  if (m_stat.size - *position < length) length = std::uint32_t(m_stat.size - *position);
  const std::uint32_t bs = m_pVolume->BlockSize();
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t pos = *position;
  // The piece that holds pos, found by bisection.
  std::uint32_t lo = 0, hi = m_nPieces;
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (m_pPieces[mid].offset + m_pPieces[mid].length <= pos) lo = mid + 1;
    else hi = mid;
  }
  while (*done < length) {
    std::uint32_t chunk = length - *done;
    if (lo >= m_nPieces || pos < m_pPieces[lo].offset) {
      // A stretch no item covers is a hole.
      const std::uint64_t next = lo < m_nPieces ? m_pPieces[lo].offset : m_stat.size;
      if (next - pos < chunk) chunk = std::uint32_t(next - pos);
      std::memset(out + *done, 0, chunk);
    } else {
      const t_ReiserPiece& p = m_pPieces[lo];
      const std::uint32_t in = std::uint32_t(pos - p.offset);
      if (p.length - in < chunk) chunk = p.length - in;
      if (p.tail != ~0u) {
        std::memcpy(out + *done, m_pTails + p.tail + in, chunk);
      } else if (p.block == 0) {
        std::memset(out + *done, 0, chunk);
      } else {
        if (m_pBuffer == nullptr) m_pBuffer = static_cast<std::uint8_t*>(malloc(bs));
        if (m_pBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
        ZYNK_RETURN_IF_ERROR(m_pVolume->ReadBlock(p.block, m_pBuffer));
        std::memcpy(out + *done, m_pBuffer + in, chunk);
      }
      if (in + chunk >= p.length) ++lo;
    }
    *done += chunk;
    pos += chunk;
  }
  return 0;
}

}  // namespace ZYNK
