#include "ZYNK_SDK/src/ext2fs/Ext3Log.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "common/Ext2Records.h"
#include "common/Packed.h"

namespace ZYNK {

namespace {

// Journal block types and the fields of their common header (big-endian).
enum : std::uint32_t { JB_DESCRIPTOR = 1, JB_COMMIT = 2, JB_REVOKE = 5 };
constexpr std::uint32_t kHeaderBytes = 12;
constexpr std::uint32_t kUuidBytes = 16;
// Tag flags.
enum : std::uint16_t { TAG_ESCAPE = 1, TAG_SAME_UUID = 2, TAG_LAST = 8 };
// Incompatible journal features: revoke records, 64-bit block numbers,
// commits without a wait (all read and written here); block checksums and
// fast commits are not.
enum : std::uint32_t { JF_REVOKE = 0x1, JF_64BIT = 0x2, JF_ASYNC_COMMIT = 0x4 };
constexpr std::uint32_t kKnownJournalIncompat = JF_REVOKE | JF_64BIT | JF_ASYNC_COMMIT;
// Journal superblock fields.
enum : std::uint32_t { JS_BLOCK_SIZE = 12, JS_LENGTH = 16, JS_FIRST = 20, JS_SEQUENCE = 24, JS_START = 28,
                       JS_INCOMPAT = 40, JS_UUID = 48 };

std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint16_t Be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 8), p[3] = std::uint8_t(v);
}
void PutBe16(std::uint8_t* p, std::uint16_t v) { p[0] = std::uint8_t(v >> 8), p[1] = std::uint8_t(v); }
// Transaction numbers wrap: a is after b when the difference is positive.
bool After(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) > 0; }

std::uint32_t Hash(std::uint32_t block) { return block * 2654435761u; }

int ByBlock(const void* a, const void* b) {
  const std::uint32_t x = (*static_cast<const std::uint32_t* const*>(a))[0];
  const std::uint32_t y = (*static_cast<const std::uint32_t* const*>(b))[0];
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

CExt3Log::CExt3Log(CRWBlock* device, std::uint32_t blockSize, std::uint32_t fsBlocks, std::uint32_t* map,
                   std::uint32_t length)
    : CForwardingRWBlock(device), m_nBlockSize(blockSize), m_nFsBlocks(fsBlocks), m_pMap(map), m_nLength(length) {}

CExt3Log::~CExt3Log() {
  Clear();
  free(m_pEntries);
  free(m_pRevoked);
  free(m_pFreed);
  free(m_pSuper);
  free(m_pScratch);
  free(m_pMap);
}

std::uint32_t CExt3Log::Open(CRWBlock* device, std::uint32_t blockSize, std::uint32_t fsBlocks, std::uint32_t* map,
                             std::uint32_t length, CExt3Log** out) {
  *out = nullptr;
  // The object is made through malloc like the driver's other buffers;
  // it has no memory manager of its own.
  void* room = malloc(sizeof(CExt3Log));
  if (room == nullptr) {
    free(map);
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  auto* log = new (room) CExt3Log(device, blockSize, fsBlocks, map, length);
  const std::uint32_t rc = log->ReadSuper();
  if (rc != 0) {
    log->~CExt3Log();
    free(room);
    return rc;
  }
  *out = log;
  return 0;
}

std::uint32_t CExt3Log::ReadSuper() {
  m_pSuper = static_cast<std::uint8_t*>(malloc(m_nBlockSize));
  m_pScratch = static_cast<std::uint8_t*>(malloc(m_nBlockSize));
  if (m_pSuper == nullptr || m_pScratch == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (m_nLength < 2) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  for (std::uint32_t i = 0; i < m_nLength; ++i) {
    if (m_pMap[i] == 0 || m_pMap[i] >= m_nFsBlocks) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  {
    CRWBlock::CBlockSize size(m_pInner, m_nBlockSize);
    ZYNK_RETURN_IF_ERROR(m_pInner->ReadBlocks(m_pMap[0], m_pSuper, 1));
  }
  const std::uint32_t type = Be32(m_pSuper + 4);
  if (Be32(m_pSuper) != kExt3JournalMagic || (type != kExt3JournalSuperV1 && type != kExt3JournalSuperV2) ||
      Be32(m_pSuper + JS_BLOCK_SIZE) != m_nBlockSize) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  const std::uint32_t length = Be32(m_pSuper + JS_LENGTH);
  m_nFirst = Be32(m_pSuper + JS_FIRST);
  m_nSequence = Be32(m_pSuper + JS_SEQUENCE);
  m_nStart = Be32(m_pSuper + JS_START);
  // The journal may be shorter than its file, never longer.
  if (length > m_nLength || length < 4 || m_nFirst == 0 || m_nFirst >= length ||
      (m_nStart != 0 && (m_nStart < m_nFirst || m_nStart >= length))) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  m_nLength = length;
  m_nIncompat = type == kExt3JournalSuperV2 ? Be32(m_pSuper + JS_INCOMPAT) : 0;
  // A journal of other features cannot be read, so neither replayed nor
  // written; one that holds nothing leaves the volume readable as it is.
  m_bCanLog = (m_nIncompat & ~kKnownJournalIncompat) == 0 && m_nLength - m_nFirst >= 8;
  if ((m_nIncompat & ~kKnownJournalIncompat) != 0 && m_nStart != 0) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  return 0;
}

std::uint32_t CExt3Log::TagBytes() const { return (m_nIncompat & JF_64BIT) ? 12 : 8; }

std::uint32_t CExt3Log::ReadLogged(std::uint32_t position, std::uint8_t* out) {
  CRWBlock::CBlockSize size(m_pInner, m_nBlockSize);
  return m_pInner->ReadBlocks(m_pMap[position], out, 1);
}

std::uint32_t CExt3Log::WriteSuper(std::uint32_t start, std::uint32_t sequence) {
  PutBe32(m_pSuper + JS_START, start);
  PutBe32(m_pSuper + JS_SEQUENCE, sequence);
  ZYNK_RETURN_IF_ERROR(m_pInner->WriteBlocks(m_pMap[0], m_pSuper, 1));
  m_nStart = start;
  m_nSequence = sequence;
  return m_pInner->Flush();
}

// ---- the tables --------------------------------------------------------------------

CExt3Log::t_Entry* CExt3Log::Find(std::uint32_t block) const {
  if (m_nSlots == 0) return nullptr;
  for (std::uint32_t i = Hash(block) & (m_nSlots - 1); m_pEntries[i].used; i = (i + 1) & (m_nSlots - 1)) {
    if (m_pEntries[i].block == block) return &m_pEntries[i];
  }
  return nullptr;
}

void CExt3Log::Place(t_Entry* table, std::uint32_t slots, const t_Entry& e) {
  std::uint32_t i = Hash(e.block) & (slots - 1);
  while (table[i].used) i = (i + 1) & (slots - 1);
  table[i] = e;
}

std::uint32_t CExt3Log::Grow() {
  const std::uint32_t slots = m_nSlots == 0 ? 64 : m_nSlots * 2;
  auto* entries = static_cast<t_Entry*>(calloc(slots, sizeof(t_Entry)));
  if (entries == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  for (std::uint32_t k = 0; k < m_nSlots; ++k) {
    if (m_pEntries[k].used) Place(entries, slots, m_pEntries[k]);
  }
  free(m_pEntries);
  m_pEntries = entries;
  m_nSlots = slots;
  return 0;
}

std::uint32_t CExt3Log::Add(std::uint32_t block, t_Entry** out) {
  *out = Find(block);
  if (*out != nullptr) return 0;
  if ((m_nUsed + 1) * 2 > m_nSlots) ZYNK_RETURN_IF_ERROR(Grow());
  Place(m_pEntries, m_nSlots, t_Entry{block, 0, 0, 1, nullptr});
  ++m_nUsed;
  *out = Find(block);
  return 0;
}

// Linear probing: the entries after the emptied slot are placed again, so
// that none is cut off from its home slot.
void CExt3Log::Drop(std::uint32_t block) {
  t_Entry* e = Find(block);
  if (e == nullptr) return;
  free(e->data);
  std::uint32_t i = std::uint32_t(e - m_pEntries);
  m_pEntries[i] = t_Entry{};
  --m_nUsed;
  for (std::uint32_t j = (i + 1) & (m_nSlots - 1); m_pEntries[j].used; j = (j + 1) & (m_nSlots - 1)) {
    const t_Entry x = m_pEntries[j];
    m_pEntries[j] = t_Entry{};
    Place(m_pEntries, m_nSlots, x);
  }
}

void CExt3Log::Clear() {
  for (std::uint32_t i = 0; i < m_nSlots; ++i) {
    free(m_pEntries[i].data);
    m_pEntries[i] = t_Entry{};
  }
  m_nUsed = m_nHeld = 0;
}

std::uint32_t CExt3Log::SetRevoked(std::uint32_t block, std::uint32_t sequence) {
  if ((m_nRevokeUsed + 1) * 2 > m_nRevokeSlots) {
    const std::uint32_t slots = m_nRevokeSlots == 0 ? 64 : m_nRevokeSlots * 2;
    auto* table = static_cast<std::uint32_t*>(calloc(slots, 2 * sizeof(std::uint32_t)));
    if (table == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    for (std::uint32_t k = 0; k < m_nRevokeSlots; ++k) {
      if (m_pRevoked[2 * k] == 0) continue;
      std::uint32_t i = Hash(m_pRevoked[2 * k]) & (slots - 1);
      while (table[2 * i] != 0) i = (i + 1) & (slots - 1);
      table[2 * i] = m_pRevoked[2 * k], table[2 * i + 1] = m_pRevoked[2 * k + 1];
    }
    free(m_pRevoked);
    m_pRevoked = table;
    m_nRevokeSlots = slots;
  }
  // Keys are block + 1, so that 0 marks an empty slot.
  const std::uint32_t key = block + 1;
  std::uint32_t i = Hash(key) & (m_nRevokeSlots - 1);
  while (m_pRevoked[2 * i] != 0 && m_pRevoked[2 * i] != key) i = (i + 1) & (m_nRevokeSlots - 1);
  if (m_pRevoked[2 * i] == 0) {
    m_pRevoked[2 * i] = key, m_pRevoked[2 * i + 1] = sequence;
    ++m_nRevokeUsed;
  } else if (After(sequence, m_pRevoked[2 * i + 1])) {
    m_pRevoked[2 * i + 1] = sequence;
  }
  return 0;
}

// A copy logged in transaction `sequence` is not replayed when the block
// was revoked in that transaction or a later one.
bool CExt3Log::IsRevoked(std::uint32_t block, std::uint32_t sequence) const {
  if (m_nRevokeSlots == 0) return false;
  const std::uint32_t key = block + 1;
  for (std::uint32_t i = Hash(key) & (m_nRevokeSlots - 1); m_pRevoked[2 * i] != 0;
       i = (i + 1) & (m_nRevokeSlots - 1)) {
    if (m_pRevoked[2 * i] == key) return !After(sequence, m_pRevoked[2 * i + 1]);
  }
  return false;
}

// ---- replay -------------------------------------------------------------------------

// One pass over the log from its start, as the system's own recovery makes
// three: the end (the first transaction without its commit block), then
// the revoked blocks, then the copies to put in place. Every block number is
// checked against the volume; a log longer than the journal is damage.
std::uint32_t CExt3Log::Walk(t_Pass pass) {
  std::uint32_t position = m_nStart, sequence = m_nSequence;
  const std::uint32_t tagBytes = TagBytes();
  std::uint32_t rc = 0;
  // A transaction naming a block outside the volume is damage once its
  // commit block says it is whole; before that it is the log's torn end.
  bool damaged = false;
  for (std::uint32_t seen = 0;; ) {
    if (pass != PASS_SCAN && sequence == m_nEnd) break;
    if (++seen > m_nLength) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    rc = ReadLogged(position, m_pScratch);
    if (rc != 0) break;
    const std::uint8_t* b = m_pScratch;
    if (Be32(b) != kExt3JournalMagic || Be32(b + 8) != sequence) {
      if (pass != PASS_SCAN) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    const std::uint32_t type = Be32(b + 4);
    position = Next(position);
    if (type == JB_COMMIT) {
      if (damaged) {
        rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        break;
      }
      sequence += 1;
      continue;
    }
    if (type == JB_REVOKE) {
      const std::uint32_t used = Be32(b + kHeaderBytes);
      const std::uint32_t width = (m_nIncompat & JF_64BIT) ? 8 : 4;
      if (used < 16 || used > m_nBlockSize) {
        if (pass != PASS_SCAN) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        break;
      }
      if (pass == PASS_REVOKE) {
        for (std::uint32_t at = 16; at + width <= used && rc == 0; at += width) {
          const std::uint32_t high = width == 8 ? Be32(b + at) : 0;
          const std::uint32_t block = Be32(b + at + width - 4);
          if (high != 0 || block >= m_nFsBlocks) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
          else rc = SetRevoked(block, sequence);
        }
        if (rc != 0) break;
      }
      continue;
    }
    if (type != JB_DESCRIPTOR) {
      if (pass != PASS_SCAN) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    // The tags name the blocks whose copies follow the descriptor.
    const std::uint8_t* d = b;
    for (std::uint32_t at = kHeaderBytes; at + tagBytes <= m_nBlockSize && rc == 0;) {
      const std::uint32_t block = Be32(d + at);
      const std::uint16_t flags = Be16(d + at + 6);
      const std::uint32_t high = tagBytes == 12 ? Be32(d + at + 8) : 0;
      at += tagBytes;
      if (!(flags & TAG_SAME_UUID)) at += kUuidBytes;
      if (++seen > m_nLength) {
        rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        break;
      }
      if (high != 0 || block >= m_nFsBlocks) {
        damaged = true;
      } else if (pass == PASS_REPLAY && !IsRevoked(block, sequence)) {
        t_Entry* e = nullptr;
        rc = Add(block, &e);
        if (rc == 0) {
          e->logged = position;
          e->escaped = (flags & TAG_ESCAPE) ? 1 : 0;
        }
      }
      position = Next(position);
      if (flags & TAG_LAST) break;
    }
    if (rc != 0) break;
  }
  if (rc == 0 && pass == PASS_SCAN) m_nEnd = sequence;
  return rc;
}

std::uint32_t CExt3Log::CheckpointReplayed() {
  CRWBlock::CBlockSize size(m_pInner, m_nBlockSize);
  for (std::uint32_t i = 0; i < m_nSlots; ++i) {
    t_Entry& e = m_pEntries[i];
    if (e.logged == 0) continue;
    ZYNK_RETURN_IF_ERROR(ReadLogged(e.logged, m_pScratch));
    if (e.escaped) PutBe32(m_pScratch, kExt3JournalMagic);
    ZYNK_RETURN_IF_ERROR(m_pInner->WriteBlocks(e.block, m_pScratch, 1));
  }
  return m_pInner->Flush();
}

std::uint32_t CExt3Log::Recover(bool write) {
  if (m_nStart == 0) return 0;
  ZYNK_RETURN_IF_ERROR(Walk(PASS_SCAN));
  ZYNK_RETURN_IF_ERROR(Walk(PASS_REVOKE));
  ZYNK_RETURN_IF_ERROR(Walk(PASS_REPLAY));
  free(m_pRevoked);
  m_pRevoked = nullptr;
  m_nRevokeSlots = m_nRevokeUsed = 0;
  if (!write) return 0;
  // Idempotent until the journal is emptied: a cut here replays again.
  ZYNK_RETURN_IF_ERROR(CheckpointReplayed());
  ZYNK_RETURN_IF_ERROR(WriteSuper(0, m_nEnd));
  Clear();
  return 0;
}

// ---- transactions -------------------------------------------------------------------

std::uint32_t CExt3Log::LogBlocksFor(std::uint32_t copies) const {
  const std::uint32_t perDescriptor = (m_nBlockSize - kHeaderBytes - kUuidBytes) / TagBytes();
  return copies + (copies + perDescriptor - 1) / perDescriptor + 1;
}

std::uint32_t CExt3Log::BeginChange() {
  // Writes made outside any change go out on their own first, so that a
  // change always starts a transaction.
  if (m_nDepth++ == 0 && m_nHeld != 0) return Commit();
  return 0;
}

std::uint32_t CExt3Log::EndChange() {
  if (m_nDepth == 0) return 0;
  return --m_nDepth == 0 ? Commit() : 0;
}

std::uint32_t CExt3Log::StopLogging() {
  const std::uint32_t rc = Commit();
  if (rc == 0) m_bLogging = false;
  return rc;
}

std::uint32_t CExt3Log::Commit() {
  m_nFreed = 0;
  if (m_nHeld == 0) return 0;
  if (m_bFailed) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  CRWBlock::CBlockSize size(m_pInner, m_nBlockSize);
  auto** order = static_cast<t_Entry**>(malloc(sizeof(t_Entry*) * m_nHeld));
  if (order == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < m_nSlots; ++i) {
    if (m_pEntries[i].data != nullptr) order[n++] = &m_pEntries[i];
  }
  qsort(order, n, sizeof *order, ByBlock);
  const std::uint32_t sequence = m_nSequence;
  const std::uint32_t tagBytes = TagBytes();
  std::uint32_t rc = 0, position = m_nFirst;
  auto header = [&](std::uint8_t* b, std::uint32_t type) {
    std::memset(b, 0, m_nBlockSize);
    PutBe32(b, kExt3JournalMagic);
    PutBe32(b + 4, type);
    PutBe32(b + 8, sequence);
  };
  // The data reaches the disk before any metadata naming it commits.
  rc = m_pInner->Flush();
  for (std::uint32_t k = 0; k < n && rc == 0;) {
    std::uint8_t* d = m_pScratch;
    header(d, JB_DESCRIPTOR);
    const std::uint32_t descriptor = position;
    position = Next(position);
    std::uint32_t at = kHeaderBytes, lastTag = at, inThis = 0;
    const std::uint32_t start = k;
    // The first tag carries the journal's identifier, the others say it is
    // the same; checksums and high halves stay 0.
    while (k < n && at + tagBytes + (inThis == 0 ? kUuidBytes : 0) <= m_nBlockSize) {
      const t_Entry& e = *order[k];
      std::uint16_t flags = inThis == 0 ? 0 : TAG_SAME_UUID;
      if (Be32(e.data) == kExt3JournalMagic) flags |= TAG_ESCAPE;
      PutBe32(d + at, e.block);
      PutBe16(d + at + 6, flags);
      lastTag = at;
      at += tagBytes;
      if (inThis == 0) {
        std::memcpy(d + at, m_pSuper + JS_UUID, kUuidBytes);
        at += kUuidBytes;
      }
      ++inThis, ++k;
    }
    PutBe16(d + lastTag + 6, std::uint16_t(Be16(d + lastTag + 6) | TAG_LAST));
    rc = m_pInner->WriteBlocks(m_pMap[descriptor], d, 1);
    for (std::uint32_t j = start; j < k && rc == 0; ++j) {
      const t_Entry& e = *order[j];
      const std::uint8_t* copy = e.data;
      if (Be32(e.data) == kExt3JournalMagic) {
        std::memcpy(m_pScratch, e.data, m_nBlockSize);
        std::memset(m_pScratch, 0, 4);
        copy = m_pScratch;
      }
      rc = m_pInner->WriteBlocks(m_pMap[position], copy, 1);
      position = Next(position);
    }
  }
  if (rc == 0) rc = m_pInner->Flush();
  if (rc == 0) {
    header(m_pScratch, JB_COMMIT);
    rc = m_pInner->WriteBlocks(m_pMap[position], m_pScratch, 1);
  }
  if (rc == 0) rc = m_pInner->Flush();
  // The commit point: from here a replay puts the whole transaction in place.
  if (rc == 0) rc = WriteSuper(m_nFirst, sequence);
  for (std::uint32_t j = 0; j < n && rc == 0; ++j) rc = m_pInner->WriteBlocks(order[j]->block, order[j]->data, 1);
  if (rc == 0) rc = m_pInner->Flush();
  if (rc == 0) rc = WriteSuper(0, sequence + 1);
  free(order);
  if (rc != 0) {
    // What is held stays, for reads; no further transaction is written.
    m_bFailed = true;
    return rc;
  }
  Clear();
  return 0;
}

void CExt3Log::NoteFreed(std::uint32_t first, std::uint32_t count) {
  if (!m_bLogging || count == 0) return;
  if (m_nFreed == m_nFreedRoom) {
    const std::uint32_t room = m_nFreedRoom == 0 ? 16 : m_nFreedRoom * 2;
    auto* ranges = static_cast<t_Range*>(realloc(m_pFreed, room * sizeof(t_Range)));
    if (ranges == nullptr) {
      // Without room to remember the range, the whole volume counts as
      // freed: the next allocation commits first.
      m_nFreed = 0;
      if (m_pFreed != nullptr) m_pFreed[m_nFreed++] = t_Range{0, 0xFFFFFFFFu};
      return;
    }
    m_pFreed = ranges;
    m_nFreedRoom = room;
  }
  m_pFreed[m_nFreed++] = t_Range{first, count};
}

bool CExt3Log::WasFreed(std::uint32_t first, std::uint32_t count) const {
  for (std::uint32_t i = 0; i < m_nFreed; ++i) {
    const t_Range& r = m_pFreed[i];
    if (std::uint64_t(first) < std::uint64_t(r.first) + r.count && r.first < std::uint64_t(first) + count) return true;
  }
  return false;
}

// ---- the device -----------------------------------------------------------------------

std::uint32_t CExt3Log::ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) {
  ZYNK_RETURN_IF_ERROR(m_pInner->ReadBlocks(first, buffer, count));
  if (m_nUsed == 0 || count == 0) return 0;
  // Blocks of another size (the superblock read at mount) are laid over
  // byte by byte.
  const std::uint64_t unit = m_pInner->GetBlockSize();
  const std::uint64_t from = first * unit, to = from + std::uint64_t(count) * unit;
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint64_t b = from / m_nBlockSize; b * m_nBlockSize < to && b < m_nFsBlocks; ++b) {
    const t_Entry* e = Find(std::uint32_t(b));
    if (e == nullptr) continue;
    const std::uint8_t* copy = e->data;
    if (copy == nullptr) {
      const std::uint32_t position = e->logged, escaped = e->escaped;
      ZYNK_RETURN_IF_ERROR(ReadLogged(position, m_pScratch));
      if (escaped) PutBe32(m_pScratch, kExt3JournalMagic);
      copy = m_pScratch;
    }
    const std::uint64_t start = b * m_nBlockSize;
    const std::uint64_t lo = start > from ? start : from;
    const std::uint64_t hi = start + m_nBlockSize < to ? start + m_nBlockSize : to;
    std::memcpy(out + (lo - from), copy + (lo - start), std::size_t(hi - lo));
  }
  return 0;
}

std::uint32_t CExt3Log::WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) {
  if (!m_bLogging) return m_pInner->WriteBlocks(first, buffer, count);
  if (m_bFailed) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  if (m_pInner->GetBlockSize() != m_nBlockSize || first + count > m_nFsBlocks) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t block = std::uint32_t(first + i);
    t_Entry* e = Find(block);
    if (e == nullptr || e->data == nullptr) {
      // A transaction larger than the journal is cut here: what is held
      // commits first.
      if (LogBlocksFor(m_nHeld + 1) > m_nLength - m_nFirst) ZYNK_RETURN_IF_ERROR(Commit());
      ZYNK_RETURN_IF_ERROR(Add(block, &e));
      auto* copy = static_cast<std::uint8_t*>(malloc(m_nBlockSize));
      if (copy == nullptr) {
        if (e->logged == 0) Drop(block);
        return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      }
      e->data = copy;
      ++m_nHeld;
    }
    std::memcpy(e->data, in + std::size_t(i) * m_nBlockSize, m_nBlockSize);
  }
  return 0;
}

std::uint32_t CExt3Log::WriteThrough(std::uint64_t first, const void* buffer, std::uint32_t count) {
  if (!m_bLogging) return m_pInner->WriteBlocks(first, buffer, count);
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::uint32_t i = 0;
  while (i < count) {
    // A run the transaction does not hold goes to the device in one write.
    std::uint32_t run = 0;
    while (i + run < count) {
      const t_Entry* e = first + i + run < m_nFsBlocks ? Find(std::uint32_t(first + i + run)) : nullptr;
      if (e != nullptr && e->data != nullptr) break;
      ++run;
    }
    if (run != 0) {
      ZYNK_RETURN_IF_ERROR(m_pInner->WriteBlocks(first + i, in + std::size_t(i) * m_nBlockSize, run));
      i += run;
      continue;
    }
    ZYNK_RETURN_IF_ERROR(WriteBlocks(first + i, in + std::size_t(i) * m_nBlockSize, 1));
    ++i;
  }
  return 0;
}

std::uint32_t CExt3Log::Flush() {
  if (m_bLogging && m_nDepth == 0) ZYNK_RETURN_IF_ERROR(Commit());
  return m_pInner->Flush();
}

}  // namespace ZYNK
