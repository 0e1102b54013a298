// The volume's circular journal: the info block and header, replay of what
// an earlier system left, and transactions that collect every metadata
// write in memory, write them to the journal, then home, then mark the
// journal empty again.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"

namespace ZYNK {

namespace {
std::uint32_t Checksum(const std::uint8_t* p, std::uint32_t n) {
  std::uint32_t c = 0;
  for (std::uint32_t i = 0; i < n; ++i) c = (c << 8) ^ (c + p[i]);
  return ~c;
}
std::uint32_t Swap32(std::uint32_t v) { return __builtin_bswap32(v); }
std::uint64_t Swap64(std::uint64_t v) { return __builtin_bswap64(v); }
std::uint16_t Swap16(std::uint16_t v) { return __builtin_bswap16(v); }

constexpr std::uint32_t kMaxListHeader = 0x100000;
}  // namespace

CHfsJournal::CHfsJournal(CMemoryManager* manager, CRWBlock* device) : CMemBased(manager), m_pDevice(device) {}

CHfsJournal::~CHfsJournal() {
  if (m_pFirst != nullptr) {
    // An open transaction is committed when it can be, else dropped.
    if (!m_bUnusable) {
      m_nNesting = 1;
      (void)EndTransaction();
    }
    FreeTransaction();
  }
  if (m_pInfoBuffer != nullptr) m_pMemoryManager->Free(m_pInfoBuffer);
}

std::uint32_t CHfsJournal::Open(std::uint32_t sectorShift, std::uint64_t infoSector, std::uint64_t volumeStart) {
  m_nShift = sectorShift;
  m_nBlock = 1u << sectorShift;
  m_nVolumeStart = volumeStart;
  m_nInfoBlock = volumeStart + infoSector;
  m_pInfoBuffer = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nBlock * 2));
  if (m_pInfoBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  ZYNK_RETURN_IF_ERROR(m_pDevice->ReadBlocks(m_nInfoBlock, m_pInfoBuffer, 1));
  std::memcpy(&m_info, m_pInfoBuffer, sizeof m_info);
  const std::uint32_t flags = m_info.flags;
  if ((flags & 1) == 0 || (flags & 2) != 0) return ZYNK_ERR_NOT_IMPLEMENTED;
  const std::uint64_t offset = m_info.offset, size = m_info.size;
  if (offset % m_nBlock != 0 || size % m_nBlock != 0 || size < 4 * std::uint64_t(m_nBlock) || size > 0x40000000) {
    m_bUnusable = true;
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  m_nJournalStart = volumeStart + offset / m_nBlock;
  const std::uint64_t deviceBlocks = m_pDevice->GetNumberOfBlocks();
  if (m_nJournalStart > deviceBlocks || size / m_nBlock > deviceBlocks - m_nJournalStart) {
    m_bUnusable = true;
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (NeedsInit()) return 0;
  std::uint8_t* raw = m_pInfoBuffer + m_nBlock;
  ZYNK_RETURN_IF_ERROR(m_pDevice->ReadBlocks(m_nJournalStart, raw, 1));
  HfsJournalHeader h{};
  std::memcpy(&h, raw, sizeof h);
  std::uint32_t magic = h.magic, endian = h.endian, stored = h.checksum;
  std::uint64_t start = h.start, end = h.end, jsize = h.size;
  std::uint32_t listSize = h.blockListHeaderSize, headerSize = h.headerSize;
  if (magic == 0x784C4E4A) {
    m_bOtherOrder = true;
    magic = Swap32(magic), endian = Swap32(endian), stored = Swap32(stored);
    start = Swap64(start), end = Swap64(end), jsize = Swap64(jsize);
    listSize = Swap32(listSize), headerSize = Swap32(headerSize);
  }
  // The header is trusted only when its checksum holds: a damaged header
  // would drive the replay to write anywhere.
  std::uint8_t copy[44];
  std::memcpy(copy, raw, 44);
  std::memset(copy + 36, 0, 4);
  if (Checksum(copy, 44) != stored) {
    m_bUnusable = true;
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (start % m_nBlock || end % m_nBlock || jsize % m_nBlock) {
    m_bUnusable = true;
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (magic == kJournalOldMagic) magic = kJournalMagic;
  if (magic != kJournalMagic || endian != kJournalEndian || headerSize != m_nBlock || jsize == 0 ||
      jsize > 0x40000000 || jsize > size || start == 0 || end == 0 || start > jsize || end > jsize ||
      (listSize != 0 && (listSize % m_nBlock != 0 || listSize > kMaxListHeader))) {
    m_bUnusable = true;
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  m_nStart = start >> m_nShift;
  m_nEnd = end >> m_nShift;
  m_nSize = jsize >> m_nShift;
  m_nSequence = m_bOtherOrder ? Swap32(h.sequence) : std::uint32_t(h.sequence);
  m_nListHeaderSize = listSize;
  if (m_nStart == m_nSize) m_nStart = 1;
  if (m_nEnd == m_nSize) m_nEnd = 1;
  return 0;
}

void CHfsJournal::SizeBuffers() {
  std::uint64_t bytes = m_nSize << m_nShift;
  std::uint32_t size = 0x40000;
  if (bytes / 2 < size) size = std::uint32_t(bytes / 2);
  if (size > 0x80000) size = 0x80000;
  size &= ~(m_nBlock - 1);
  m_nBufferSize = size;
  std::uint32_t header = (size / m_nBlock) * 16;
  header = (header + m_nBlock - 1) & ~(m_nBlock - 1);
  if (header < m_nBlock) header = m_nBlock;
  if (header > 2049 * 16) header = (2049 * 16 + m_nBlock - 1) & ~(m_nBlock - 1);
  m_nListHeaderSize = header;
}

std::uint32_t CHfsJournal::Initialize(bool readOnly) {
  if (NeedsInit()) {
    m_nSize = std::uint64_t(m_info.size) >> m_nShift;
    m_nStart = m_nEnd = 1;
    m_nSequence = 0;
    m_bOtherOrder = false;
    if (readOnly) {
      m_bInitPending = true;
    } else {
      SizeBuffers();
      ZYNK_RETURN_IF_ERROR(WriteHeader());
      m_info.flags = std::uint32_t(m_info.flags) & ~4u;
      ZYNK_RETURN_IF_ERROR(WriteInfo());
    }
  }
  SizeBuffers();
  return 0;
}

std::uint32_t CHfsJournal::WriteInfo() {
  std::memcpy(m_pInfoBuffer, &m_info, sizeof m_info);
  return m_pDevice->WriteBlocks(m_nInfoBlock, m_pInfoBuffer, 1);
}

std::uint32_t CHfsJournal::WriteHeader() {
  std::uint8_t* block = m_pInfoBuffer + m_nBlock;
  std::memset(block, 0, m_nBlock);
  HfsJournalHeader h{};
  h.magic = kJournalMagic;
  h.endian = kJournalEndian;
  h.start = m_nStart << m_nShift;
  h.end = m_nEnd << m_nShift;
  h.size = m_nSize << m_nShift;
  h.blockListHeaderSize = m_nListHeaderSize;
  h.checksum = 0;
  h.headerSize = m_nBlock;
  h.sequence = m_nSequence;
  std::memcpy(block, &h, sizeof h);
  zbits::PutLE32(block + 36, Checksum(block, 44));
  // From here on the journal is in this driver's byte order.
  m_bOtherOrder = false;
  std::uint32_t rc = m_pDevice->WriteBlocks(m_nJournalStart, block, 1);
  if (rc != 0) m_bUnusable = true;
  return rc;
}

std::uint32_t CHfsJournal::JournalIo(std::uint64_t offset, void* buffer, std::uint64_t count, bool write,
                                     std::uint64_t* after) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    if (offset >= m_nSize) offset = 1;
    std::uint64_t piece = m_nSize - offset;
    if (piece > count) piece = count;
    if (piece > 0x80000) piece = 0x80000;
    std::uint64_t at = m_nJournalStart + offset;
    std::uint32_t rc = write ? m_pDevice->WriteBlocks(at, p, std::uint32_t(piece))
                             : m_pDevice->ReadBlocks(at, p, std::uint32_t(piece));
    if (rc != 0) return rc;
    p += piece << m_nShift;
    count -= piece;
    offset += piece;
    if (offset >= m_nSize) offset = 1;
  }
  if (after != nullptr) *after = offset;
  return 0;
}

std::uint32_t CHfsJournal::Replay() {
  if (m_bUnusable) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (m_nStart == m_nEnd) return 0;
  const std::uint32_t listSize = m_nListHeaderSize;
  if (listSize < m_nBlock || listSize % m_nBlock != 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  const std::uint64_t listBlocks = listSize >> m_nShift;
  auto* header = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(listSize));
  if (header == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  struct t_Entry {
    std::uint64_t block, count, offset;
  };
  std::uint32_t capacity = 0, entries = 0;
  t_Entry* list = nullptr;
  std::uint8_t* data = nullptr;
  std::uint32_t dataSize = 0;
  const std::uint64_t deviceBlocks = m_pDevice->GetNumberOfBlocks();
  const std::uint64_t firstStart = m_nStart;
  std::uint64_t stopAt = m_nEnd;
  bool lookPastEnd = true;
  std::uint32_t rc = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::uint64_t pos = firstStart;
    std::uint64_t lastGood = ~0ULL;
    std::uint32_t lastSeq = 0;
    bool beyondEnd = false, bad = false;
    entries = 0;
    for (std::uint32_t guard = 0; (lookPastEnd || pos != stopAt) && guard < 0x100000; ++guard) {
      rc = JournalIo(pos, header, listBlocks, false, nullptr);
      if (rc != 0) {
        bad = true;
        break;
      }
      std::uint32_t stored = zbits::GetLE32(header + 8);
      if (m_bOtherOrder) stored = Swap32(stored);
      std::memset(header + 8, 0, 4);
      const bool good = Checksum(header, 32) == stored;
      std::uint32_t maxBlocks = zbits::GetLE16(header), numBlocks = zbits::GetLE16(header + 2);
      std::uint32_t bytesUsed = zbits::GetLE32(header + 4), flags = zbits::GetLE32(header + 12);
      std::uint32_t seq = zbits::GetLE32(header + 28);
      if (m_bOtherOrder) {
        maxBlocks = Swap16(std::uint16_t(maxBlocks)), numBlocks = Swap16(std::uint16_t(numBlocks));
        bytesUsed = Swap32(bytesUsed), flags = Swap32(flags), seq = Swap32(seq);
      }
      if (!good) {
        if (lookPastEnd && beyondEnd) {
          stopAt = pos;
          lookPastEnd = false;
          continue;
        }
        if (pos == firstStart) {
          rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
          break;
        }
        bad = true;
        break;
      }
      if (seq < lastSeq) {
        // Stale data from an older round of the journal.
        stopAt = lastGood = pos;
        if (lookPastEnd) {
          lookPastEnd = false;
          continue;
        }
        bad = true;
        break;
      }
      lastSeq = seq;
      if (maxBlocks < 1 || maxBlocks > 2048 || numBlocks < 1 || numBlocks > maxBlocks ||
          std::uint64_t(maxBlocks + 1) * 16 > listSize || bytesUsed < listSize || bytesUsed % m_nBlock != 0 ||
          (bytesUsed >> m_nShift) >= m_nSize) {
        bad = true;
        break;
      }
      if (flags & 2) lastGood = pos;
      std::uint64_t dataAt = pos + listBlocks;
      if (dataAt >= m_nSize) dataAt = dataAt - m_nSize + 1;
      for (std::uint32_t i = 1; i < numBlocks && !bad; ++i) {
        const std::uint8_t* e = header + 16 * (i + 1);
        std::uint64_t block = zbits::GetLE64(e);
        std::uint32_t bytes = zbits::GetLE32(e + 8), sum = zbits::GetLE32(e + 12);
        if (m_bOtherOrder) block = Swap64(block), bytes = Swap32(bytes), sum = Swap32(sum);
        if (bytes % m_nBlock != 0 || bytes > m_nBufferSize * 2 + kMaxListHeader) {
          bad = true;
          break;
        }
        const std::uint64_t count = bytes >> m_nShift;
        if (block != ~0ULL) {
          // Written so that a block number near 2^64 cannot wrap past it.
          if (count > deviceBlocks || block > deviceBlocks - count) {
            bad = true;
            break;
          }
          if ((flags & 1) && sum != 0) {
            if (bytes > dataSize) {
              if (data != nullptr) m_pMemoryManager->Free(data);
              data = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(bytes));
              dataSize = data != nullptr ? bytes : 0;
              if (data == nullptr) {
                rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
                break;
              }
            }
            if (JournalIo(dataAt, data, count, false, nullptr) != 0 || Checksum(data, bytes) != sum) {
              bad = true;
              break;
            }
          }
          std::uint32_t k = 0;
          while (k < entries && !(list[k].block == block && list[k].count == count)) ++k;
          if (k == entries) {
            if (entries == capacity) {
              auto* grown = static_cast<t_Entry*>(m_pMemoryManager->Malloc((capacity + 8) * sizeof(t_Entry)));
              if (grown == nullptr) {
                rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
                break;
              }
              if (list != nullptr) {
                std::memcpy(grown, list, entries * sizeof(t_Entry));
                m_pMemoryManager->Free(list);
              }
              list = grown;
              capacity += 8;
            }
            list[entries++] = {block, count, dataAt};
          } else {
            list[k].offset = dataAt;
          }
        }
        dataAt += count;
        if (dataAt >= m_nSize) dataAt = dataAt - m_nSize + 1;
      }
      if (rc != 0 || bad) break;
      pos += bytesUsed >> m_nShift;
      while (pos >= m_nSize) pos -= m_nSize - 1;
      if (pos == m_nEnd) beyondEnd = true;
    }
    if (rc != 0) break;
    if (!bad) break;
    // Replay the transactions before the damaged one, and nothing after.
    if (lastGood == ~0ULL || lastGood == firstStart || pass == 1) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    stopAt = lastGood;
    lookPastEnd = false;
  }
  for (std::uint32_t k = 0; rc == 0 && k < entries; ++k) {
    const std::uint32_t bytes = std::uint32_t(list[k].count << m_nShift);
    if (bytes > dataSize) {
      if (data != nullptr) m_pMemoryManager->Free(data);
      data = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(bytes));
      dataSize = data != nullptr ? bytes : 0;
      if (data == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    if (rc == 0) rc = JournalIo(list[k].offset, data, list[k].count, false, nullptr);
    if (rc == 0) rc = m_pDevice->WriteBlocks(list[k].block, data, std::uint32_t(list[k].count));
  }
  if (rc == 0) rc = m_pDevice->Flush();
  if (rc == 0) {
    m_nStart = m_nEnd = stopAt;
    if (m_nListHeaderSize == 0) SizeBuffers();
    rc = WriteHeader();
  }
  if (data != nullptr) m_pMemoryManager->Free(data);
  if (list != nullptr) m_pMemoryManager->Free(list);
  m_pMemoryManager->Free(header);
  return rc;
}

// ---------------------------------------------------------------- transactions

std::uint64_t CHfsJournal::FreeJournalBlocks() const {
  if (m_nStart < m_nEnd) return m_nSize - 1 - (m_nEnd - m_nStart);
  if (m_nStart > m_nEnd) return m_nStart - m_nEnd;
  return m_nSize - 1;
}

CHfsJournal::Buffer* CHfsJournal::NewBuffer(bool first) {
  auto* b = static_cast<Buffer*>(m_pMemoryManager->Malloc(sizeof(Buffer)));
  if (b == nullptr) return nullptr;
  b->next = nullptr;
  b->data = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nBufferSize));
  if (b->data == nullptr) {
    m_pMemoryManager->Free(b);
    return nullptr;
  }
  std::memset(b->data, 0, 32);
  std::memset(b->data + 32, 0x5A, m_nListHeaderSize - 32);
  zbits::PutLE16(b->data, std::uint16_t(m_nListHeaderSize / 16 - 1));
  zbits::PutLE16(b->data + 2, 1);
  zbits::PutLE32(b->data + 4, m_nListHeaderSize);
  zbits::PutLE32(b->data + 12, first ? 3 : 1);
  m_nTransactionBlocks += m_nListHeaderSize >> m_nShift;
  return b;
}

void CHfsJournal::FreeTransaction() {
  while (m_pFirst != nullptr) {
    Buffer* b = m_pFirst;
    m_pFirst = b->next;
    m_pMemoryManager->Free(b->data);
    m_pMemoryManager->Free(b);
  }
  m_nTransactionBlocks = 0;
}

std::uint32_t CHfsJournal::StartTransaction() {
  if (m_bUnusable) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (m_bInitPending) {
    ZYNK_RETURN_IF_ERROR(WriteHeader());
    if (NeedsInit()) {
      m_info.flags = std::uint32_t(m_info.flags) & ~4u;
      ZYNK_RETURN_IF_ERROR(WriteInfo());
    }
    m_bInitPending = false;
  }
  if (++m_nNesting > 1) return 0;
  if (FreeJournalBlocks() < (m_nBufferSize >> m_nShift)) {
    m_nNesting = 0;
    return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  }
  m_nTransactionBlocks = 0;
  m_pFirst = NewBuffer(true);
  if (m_pFirst == nullptr) {
    m_nNesting = 0;
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  m_nTransactionSequence = m_nSequence + 1;
  return 0;
}

std::uint32_t CHfsJournal::AddBlocks(std::uint64_t block, const void* data, std::uint32_t count) {
  if (m_bUnusable || m_pFirst == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint64_t bytes = std::uint64_t(count) << m_nShift;
  if (m_nTransactionBlocks + count >= m_nSize - 1 || bytes > m_nBufferSize - m_nListHeaderSize) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  const auto* src = static_cast<const std::uint8_t*>(data);
  bool whole = false;
  Buffer* last = m_pFirst;
  while (last->next != nullptr) last = last->next;
  (void)ForEachEntry([&](std::uint64_t eb, std::uint64_t ec, std::uint8_t* p) -> std::uint32_t {
    // Every copy of a block in the transaction holds its newest data.
    std::uint64_t lo = eb > block ? eb : block, hi = eb + ec < block + count ? eb + ec : block + count;
    if (lo < hi) {
      std::memcpy(p + ((lo - eb) << m_nShift), src + ((lo - block) << m_nShift), std::size_t((hi - lo) << m_nShift));
      if (eb == block && ec >= count) whole = true;
    }
    return 0;
  });
  if (whole) return 0;
  std::uint32_t n = zbits::GetLE16(last->data + 2);
  std::uint32_t used = zbits::GetLE32(last->data + 4);
  if (n + 1 > zbits::GetLE16(last->data) || used + bytes > m_nBufferSize) {
    Buffer* b = NewBuffer(false);
    if (b == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    last->next = b;
    last = b;
    n = 1;
    used = m_nListHeaderSize;
  }
  std::memcpy(last->data + used, src, std::size_t(bytes));
  std::uint8_t* e = last->data + 16 * (n + 1);
  zbits::PutLE64(e, block);
  zbits::PutLE32(e + 8, std::uint32_t(bytes));
  zbits::PutLE32(e + 12, 0);
  zbits::PutLE16(last->data + 2, std::uint16_t(n + 1));
  zbits::PutLE32(last->data + 4, std::uint32_t(used + bytes));
  m_nTransactionBlocks += count;
  return 0;
}

std::uint32_t CHfsJournal::OverlayRead(std::uint64_t block, void* buffer, std::uint32_t count) {
  if (m_bUnusable || m_pFirst == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* dst = static_cast<std::uint8_t*>(buffer);
  (void)ForEachEntry([&](std::uint64_t eb, std::uint64_t ec, std::uint8_t* p) -> std::uint32_t {
    std::uint64_t lo = eb > block ? eb : block, hi = eb + ec < block + count ? eb + ec : block + count;
    if (lo < hi) {
      std::memcpy(dst + ((lo - block) << m_nShift), p + ((lo - eb) << m_nShift), std::size_t((hi - lo) << m_nShift));
    }
    return 0;
  });
  return 0;
}

std::uint32_t CHfsJournal::Commit() {
  if (m_pFirst->next == nullptr && zbits::GetLE16(m_pFirst->data + 2) <= 1) {
    FreeTransaction();
    return 0;
  }
  std::uint64_t pos = m_nEnd;
  std::uint32_t rc = 0;
  for (Buffer* b = m_pFirst; rc == 0 && b != nullptr; b = b->next) {
    std::uint32_t n = zbits::GetLE16(b->data + 2);
    zbits::PutLE64(b->data + 16, b->next != nullptr ? 1 : 0);
    zbits::PutLE32(b->data + 24, 0);
    zbits::PutLE32(b->data + 28, m_nTransactionSequence);
    std::uint32_t at = m_nListHeaderSize;
    for (std::uint32_t i = 1; i < n; ++i) {
      std::uint8_t* e = b->data + 16 * (i + 1);
      std::uint32_t bytes = zbits::GetLE32(e + 8);
      zbits::PutLE32(e + 12, Checksum(b->data + at, bytes));
      at += bytes;
    }
    zbits::PutLE32(b->data + 8, 0);
    zbits::PutLE32(b->data + 8, Checksum(b->data, 32));
    rc = JournalIo(pos, b->data, zbits::GetLE32(b->data + 4) >> m_nShift, true, &pos);
  }
  if (rc == 0) rc = m_pDevice->Flush();
  if (rc == 0) {
    m_nEnd = pos;
    m_nSequence = m_nTransactionSequence;
    rc = WriteHeader();
  }
  if (rc == 0) rc = m_pDevice->Flush();
  // Then home.
  if (rc == 0) {
    rc = ForEachEntry([&](std::uint64_t eb, std::uint64_t ec, std::uint8_t* p) -> std::uint32_t {
      return m_pDevice->WriteBlocks(eb, p, std::uint32_t(ec));
    });
  }
  if (rc == 0) rc = m_pDevice->Flush();
  if (rc == 0) {
    m_nStart = m_nEnd;
    rc = WriteHeader();
  }
  if (rc != 0) m_bUnusable = true;
  FreeTransaction();
  return rc;
}

std::uint32_t CHfsJournal::EndTransaction() {
  // Writes collected by a journal that can no longer write are lost: that
  // is a failure, never a success.
  if (m_bUnusable) {
    m_nNesting = 0;
    FreeTransaction();
    return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  }
  if (m_nNesting <= 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (--m_nNesting > 0) return 0;
  return m_pFirst != nullptr ? Commit() : 0;
}

std::uint32_t CHfsJournal::AbortTransaction() {
  if (m_bUnusable) {
    m_nNesting = 0;
    FreeTransaction();
    return 0;
  }
  if (m_nNesting <= 0) return 0;
  if (--m_nNesting == 0) FreeTransaction();
  return 0;
}

}  // namespace ZYNK
