// The hive object: loading, cell lookup, allocation and freeing, write-back.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "reg/src/RegHive.h"

using namespace regfmt;
using zbits::GetLE32;
using zbits::PutLE32;

namespace {
RegMessageSink g_messageSink = nullptr;
RegLogSink g_debugSink = nullptr;

std::int32_t CellSizeAt(const std::uint8_t* p) { return static_cast<std::int32_t>(GetLE32(p)); }

// The file-name field as printable text; the hive only shows it in a log line.
std::string FileNameText(const RegBaseBlock& h) {
  std::string s;
  for (int i = 0; i + 1 < 64; i += 2) {
    unsigned c = h.fileName[i] | (h.fileName[i + 1] << 8);
    if (c == 0) break;
    s += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
  }
  return s;
}
}  // namespace

void RegSetErrorSinks(RegMessageSink message, RegLogSink debug) {
  g_messageSink = message;
  g_debugSink = debug;
}

EngineError RegError(EngineError code, const char* file, int line) {
  char text[512];
  if (g_messageSink) g_messageSink(kRegErrorMessage, code);
  if (g_debugSink) {
    const char* base = std::strrchr(file, '/');
    std::snprintf(text, sizeof text, "RegError %#X, in %s, line %d\n", code, base ? base + 1 : file, line);
    g_debugSink(text);
  }
  return code;
}

std::uint32_t CRegHive::Checksum(const RegBaseBlock& h) {
  unsigned char raw[512];
  std::memcpy(raw, &h, sizeof raw);
  std::uint32_t x = 0;
  for (int i = 0; i < 508; i += 4) x ^= GetLE32(raw + i);
  if (x == 0) return 1;
  if (x == 0xFFFFFFFFu) return 0xFFFFFFFEu;
  return x;
}

EngineError CRegHive::SetIdentity(const std::uint64_t* lastWritten, const unsigned char* fileName) {
  if (m_readOnly) return REG_ERROR(regerr::kReadOnly);
  if (m_poison) return REG_ERROR(m_poison);
  RegBaseBlock h = m_header;
  if (lastWritten != nullptr) h.lastWritten = *lastWritten;
  if (fileName != nullptr) std::memcpy(h.fileName, fileName, sizeof h.fileName);
  h.checksum = Checksum(h);
  if (std::memcmp(&h, &m_header, sizeof h) == 0) return 0;
  m_header = h;
  m_modified = true;
  return 0;
}

// ---- bins ---------------------------------------------------------------------

int CRegHive::BinIndexOf(std::uint32_t offset) const {
  const std::uint32_t page = offset >> 12;
  if (page >= m_pageBin.size()) return -1;
  for (std::uint32_t i = m_pageBin[page]; i < m_binCount; ++i) {
    const Bin& b = m_bins[i];
    if (offset < b.offset) return -1;
    if (offset - b.offset < b.size) return static_cast<int>(i);
  }
  return -1;
}

// Points every page whose first byte the last bin holds at that bin.
void CRegHive::MapLastBin() {
  const Bin& b = m_bins[m_binCount - 1];
  const std::uint32_t first = static_cast<std::uint32_t>((std::uint64_t{b.offset} + 4095) >> 12);
  const std::uint32_t last = static_cast<std::uint32_t>((std::uint64_t{b.offset} + b.size - 1) >> 12);
  if (first > last) return;
  if (m_pageBin.size() <= last) m_pageBin.resize(std::size_t{last} + 1);
  for (std::uint32_t p = first; p <= last; ++p) m_pageBin[p] = m_binCount - 1;
}

EngineError CRegHive::GrowArrays() {
  if (m_binCount < m_binCapacity) return 0;
  // Doubling: a hive of a few hundred megabytes has a hundred thousand bins,
  // and growing by a fixed step copied the arrays once per step.
  if (m_binCapacity > 0x7FFFFFFFu / sizeof(Bin)) return REG_ERROR(regerr::kNoMemory);
  std::uint32_t cap = m_binCapacity ? 2 * m_binCapacity : 8;
  auto* bins = static_cast<Bin*>(m_file->Alloc(cap * sizeof(Bin)));
  if (!bins) return REG_ERROR(regerr::kNoMemory);
  auto* byAddr = static_cast<std::uint32_t*>(m_file->Alloc(cap * sizeof(std::uint32_t)));
  if (!byAddr) {
    m_file->Free(bins);
    return REG_ERROR(regerr::kNoMemory);
  }
  if (m_binCount) {
    std::memcpy(bins, m_bins, m_binCount * sizeof(Bin));
    std::memcpy(byAddr, m_byAddress, m_binCount * sizeof(std::uint32_t));
  }
  if (m_bins) m_file->Free(m_bins);
  if (m_byAddress) m_file->Free(m_byAddress);
  m_bins = bins;
  m_byAddress = byAddr;
  m_binCapacity = cap;
  return 0;
}

void CRegHive::SortByAddress() {
  // Only the new last bin can be out of place: insert it.
  std::uint32_t n = m_binCount - 1;
  std::uint32_t pos = static_cast<std::uint32_t>(
      std::upper_bound(m_byAddress, m_byAddress + n, n,
                       [this](std::uint32_t a, std::uint32_t b) {
                         return std::less<const void*>()(m_bins[a].buf, m_bins[b].buf);
                       }) - m_byAddress);
  std::memmove(m_byAddress + pos + 1, m_byAddress + pos, (n - pos) * sizeof(std::uint32_t));
  m_byAddress[pos] = n;
}

EngineError CRegHive::AddBin(std::uint32_t size, std::uint8_t* buf) {
  EngineError e = GrowArrays();
  if (e) return e;
  std::uint32_t offset = m_binCount ? m_bins[m_binCount - 1].offset + m_bins[m_binCount - 1].size : 0;
  m_bins[m_binCount] = Bin{offset, size, buf};
  ++m_binCount;
  SortByAddress();
  MapLastBin();
  return 0;
}

bool CRegHive::InSlab(const std::uint8_t* buf) const {
  return m_slab && buf >= m_slab && buf < m_slab + m_slabSize;
}

void CRegHive::FreeAll() {
  for (std::uint32_t i = 0; i < m_binCount; ++i)
    if (!InSlab(m_bins[i].buf)) m_file->Free(m_bins[i].buf);
  if (m_slab) m_file->Free(m_slab);
  m_slab = nullptr;
  m_slabSize = 0;
  if (m_bins) m_file->Free(m_bins);
  if (m_byAddress) m_file->Free(m_byAddress);
  m_bins = nullptr;
  m_byAddress = nullptr;
  m_binCount = m_binCapacity = 0;
  m_free.clear();
  m_freeIndexed = false;
  m_pageBin.clear();
}

// ---- open ---------------------------------------------------------------------

EngineError CRegHive::Open() {
  unsigned char raw[512];
  EngineError e = m_file->Read(0, raw, sizeof raw);
  if (e) return e;
  if (!LoadRecord(m_header, raw, sizeof raw)) return regerr::kNotHive;
  const RegBaseBlock& h = m_header;
  if (h.signature != kSigRegf) return regerr::kNotHive;
  m_file->Log(0,
              "\nTry to opened registry file:\n  version: %u.%u\n  type   : %u\n  format : %u\n"
              "  root   : %u\n  fsize  : %u\n  name   : %.64s\n",
              h.majorVersion.Get(), h.minorVersion.Get(), h.fileType.Get(), h.fileFormat.Get(),
              h.rootCell.Get(), h.binsSize.Get(), FileNameText(h).c_str());
  if (h.fileType != 0) {
    m_file->Log(0, "Invalid type\n");
    return regerr::kNotHive;
  }
  if (h.fileFormat != 1) {
    m_file->Log(0, "Invalid format\n");
    return regerr::kNotHive;
  }
  if (h.primarySeq != h.secondarySeq) {
    m_file->Log(0, "Not equal sequences 0x%x and 0x%x. Is registry saved correctly?\n", h.primarySeq.Get(),
                h.secondarySeq.Get());
    return regerr::kNotHive;
  }
  if (h.checksum != Checksum(h)) {
    m_file->Log(0, "Incorrect header checksum: 0x%x, should be 0x%x\n", h.checksum.Get(), Checksum(h));
    return regerr::kNotHive;
  }
  if (h.majorVersion != 1) {
    m_file->Log(0, "Major version is unsupported\n");
    return regerr::kNotHive;
  }
  if (h.minorVersion <= 2) {
    m_file->Log(0, "Too old registry version. Not supported\n");
    return regerr::kNotHive;
  }
  if (h.minorVersion > 5) {
    m_file->Log(0, "Registry version is newer than known. Read-only\n");
    m_readOnly = true;
  }
  // The file offsets are 32-bit: bins must end below 4 GiB.
  if (h.binsSize > 0xFFFFFFFFu - kBaseBlockSize) return REG_ERROR(regerr::kDamaged);

  // The bins are read in one piece: one allocation and one read, where a bin
  // at a time cost three reads and an allocation per bin. The last byte is
  // read first, so a header that claims more than the file holds allocates
  // nothing.
  if (h.binsSize) {
    unsigned char last = 0;
    e = m_file->Read(kBaseBlockSize + h.binsSize - 1, &last, 1);
    if (e) return e;
    m_slab = static_cast<std::uint8_t*>(m_file->Alloc(h.binsSize));
    if (!m_slab) return REG_ERROR(regerr::kNoMemory);
    m_slabSize = h.binsSize;
    e = m_file->Read(kBaseBlockSize, m_slab, h.binsSize);
    if (e) return e;
  }
  std::uint32_t offset = 0;
  while (offset < h.binsSize) {
    const std::uint8_t* bh = m_slab + offset;
    RegBinHeader bin;
    // A bin must hold its own header and stay inside the bins data the header
    // declares, so a forged size can neither run past the file's bins nor make
    // the loader allocate without bound.
    if (!LoadRecord(bin, bh, h.binsSize - offset)) {
      m_file->Log(0, "Incorrect bin size. Offset 0x%x\n", offset);
      return REG_ERROR(regerr::kDamaged);
    }
    if (bin.signature != kSigHbin) {
      m_file->Log(0, "Incorrect bin signature: %c%c%c%c at offset 0x%x\n", bh[0], bh[1], bh[2], bh[3],
                  kBaseBlockSize + offset);
      return REG_ERROR(regerr::kDamaged);
    }
    if (bin.offset != offset) {
      m_file->Log(0, "Incorrect bin offset 0x%x should be 0x%x\n", bin.offset.Get(), offset);
      return REG_ERROR(regerr::kDamaged);
    }
    if (bin.size == 0 || bin.size < kBinHeaderSize || bin.size > h.binsSize - offset) {
      m_file->Log(0, "Incorrect bin size 0x%x. Offset 0x%x\n", bin.size.Get(), offset);
      return REG_ERROR(regerr::kDamaged);
    }
    e = AddBin(bin.size, m_slab + offset);
    if (e) return e;
    offset += bin.size;
  }
  if (Check(false, nullptr) != 0 || (!m_readOnly && !TreeCellsOnWalks())) {
    m_file->Log(0, "Registry %p is corrupted or have unknown structure. Read-only\n", static_cast<void*>(this));
    m_readOnly = true;
  }
  m_file->Log(0, "Registry %p is opened\n", static_cast<void*>(this));
  return 0;
}

// ---- cells --------------------------------------------------------------------

std::uint8_t* CRegHive::CellAt(std::uint32_t offset) const {
  if (offset == kNoCell) return nullptr;
  int i = BinIndexOf(offset);
  if (i < 0) return nullptr;
  const Bin& b = m_bins[i];
  std::uint32_t pos = offset - b.offset;
  if (pos < kBinHeaderSize || b.size - pos < 4) return nullptr;
  std::int32_t sz = CellSizeAt(b.buf + pos);
  if (sz >= 0 || sz == INT32_MIN) return nullptr;
  std::uint32_t len = static_cast<std::uint32_t>(-sz);
  if (len < 4 || len > b.size - pos) return nullptr;
  if (!m_walkCells.empty() && (offset % 8 != 0 || !((m_walkCells[offset / 64] >> (offset / 8 % 8)) & 1)))
    return nullptr;
  return b.buf + pos;
}

bool CRegHive::TreeCellsOnWalks() {
  m_walkCells.assign(BinsSize() / 64 + 1, 0);
  for (std::uint32_t i = 0; i < m_binCount; ++i) {
    const Bin& b = m_bins[i];
    for (std::uint32_t pos = kBinHeaderSize; pos + 4 <= b.size;) {
      const std::int32_t sz = CellSizeAt(b.buf + pos);
      if (sz == 0) break;
      const std::int64_t len = sz < 0 ? -static_cast<std::int64_t>(sz) : sz;
      if (len > b.size - pos || len < 4) break;
      const std::uint32_t cell = b.offset + pos;
      if (sz < 0 && cell % 8 == 0) m_walkCells[cell / 64] |= static_cast<std::uint8_t>(1u << (cell / 8 % 8));
      pos += static_cast<std::uint32_t>(len);
    }
  }
  const bool sound = Check(true, nullptr) == 0;
  std::vector<std::uint8_t>().swap(m_walkCells);
  return sound;
}

RegCell CRegHive::Cell(std::uint32_t offset) const {
  std::uint8_t* p = CellAt(offset);
  if (!p) return {};
  return RegCell{p + 4, static_cast<std::uint32_t>(-CellSizeAt(p)) - 4, offset};
}

std::uint32_t CRegHive::OffsetOf(const void* p) const {
  auto addr = reinterpret_cast<std::uintptr_t>(p);
  std::uint32_t lo = 0, hi = m_binCount;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    const Bin& b = m_bins[m_byAddress[mid]];
    auto start = reinterpret_cast<std::uintptr_t>(b.buf);
    if (addr < start) {
      hi = mid;
    } else if (addr - start >= b.size) {
      lo = mid + 1;
    } else {
      return b.offset + static_cast<std::uint32_t>(addr - start);
    }
  }
  return kNoCell;
}

// Smallest free cell of a bin that holds cellSize, the first among equals.
std::uint32_t CRegHive::BestFitInBin(int index, std::uint32_t cellSize, std::uint32_t* bestSize) {
  Bin& b = m_bins[index];
  std::uint32_t best = 0, bestLen = 0;
  for (std::uint32_t pos = kBinHeaderSize; pos + 4 <= b.size;) {
    std::int32_t sz = CellSizeAt(b.buf + pos);
    if (sz == 0) {
      m_file->Log(0, "Bin at offset 0x%x is corrupted\n", pos);
      break;
    }
    std::uint32_t len = sz < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(sz))
                               : static_cast<std::uint32_t>(sz);
    if (len > b.size - pos || len < 4) break;
    if (sz > 0 && len >= cellSize && (best == 0 || len < bestLen)) {
      best = pos;
      bestLen = len;
    }
    pos += len;
  }
  *bestSize = bestLen;
  return best;
}

void CRegHive::EnsureFreeIndex() {
  if (m_freeIndexed) return;
  m_free.clear();
  m_freeIndexed = true;
  IndexFreeCells(0);
}

bool CRegHive::FreeIndexIsExact() {
  if (!m_freeIndexed) return true;  // built from the bins when first needed
  auto saved = m_free;
  m_free.clear();
  IndexFreeCells(0);
  bool same = saved == m_free;
  m_free = std::move(saved);
  return same;
}

// Adds the free cells of the bins from firstBin on to the free index, as far
// as each bin's walk reaches.
void CRegHive::IndexFreeCells(std::uint32_t firstBin) {
  for (std::uint32_t i = firstBin; i < m_binCount; ++i) {
    const Bin& b = m_bins[i];
    for (std::uint32_t pos = kBinHeaderSize; pos + 4 <= b.size;) {
      std::int32_t sz = CellSizeAt(b.buf + pos);
      if (sz == 0) break;
      std::uint32_t len = sz < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(sz))
                                 : static_cast<std::uint32_t>(sz);
      if (len > b.size - pos || len < 4) break;
      if (sz > 0) NoteFree(len, b.offset + pos);
      pos += len;
    }
  }
}

EngineError CRegHive::NewBin(std::uint32_t cellSize, int* index) {
  std::uint64_t want = (static_cast<std::uint64_t>(cellSize) + kBinHeaderSize + 4095) & ~std::uint64_t{4095};
  if (want > 0xFFFFFFFFu - kBaseBlockSize - m_header.binsSize) return REG_ERROR(regerr::kNoMemory);
  auto size = static_cast<std::uint32_t>(want);
  auto* buf = static_cast<std::uint8_t*>(m_file->Alloc(size));
  if (!buf) return REG_ERROR(regerr::kNoMemory);
  std::memset(buf, 0, size);
  RegBinHeader h{};
  h.signature = kSigHbin;
  h.offset = m_header.binsSize;
  h.size = size;
  h.spare = size;
  (void)StoreRecord(h, buf, size);
  PutLE32(buf + kBinHeaderSize, size - kBinHeaderSize);
  std::uint32_t offset = m_header.binsSize;
  // The bin reaches the file first, past what the header counts, so that a
  // file with no room for it (or a failed write) leaves the hive as it was
  // in memory and on disk: the change is refused, not half made.
  EngineError e = m_file->Write(kBaseBlockSize + offset, buf, size);
  if (!e) e = AddBin(size, buf);
  if (e) {
    m_file->Free(buf);
    return REG_ERROR(e);
  }
  m_header.binsSize = offset + size;
  m_header.checksum = Checksum(m_header);
  NoteFree(size - kBinHeaderSize, offset + kBinHeaderSize);
  Touch();
  *index = static_cast<int>(m_binCount - 1);
  return 0;
}

EngineError CRegHive::TakeCell(int index, std::uint32_t pos, std::uint32_t cellSize) {
  Bin& b = m_bins[index];
  std::uint32_t len = static_cast<std::uint32_t>(CellSizeAt(b.buf + pos));
  ForgetFree(len, b.offset + pos);
  if (len - cellSize <= 4) {
    cellSize = len;
  } else {
    PutLE32(b.buf + pos + cellSize, len - cellSize);
    NoteFree(len - cellSize, b.offset + pos + cellSize);
  }
  PutLE32(b.buf + pos, static_cast<std::uint32_t>(-static_cast<std::int32_t>(cellSize)));
  Touch();
  return 0;
}

EngineError CRegHive::AllocCell(std::uint32_t oldCell, std::uint32_t length, bool copy, std::uint32_t* out) {
  if (length > 0x7FFFFFF0u) return REG_ERROR(regerr::kNoMemory);
  std::uint32_t cellSize = (length + 4 + 7) & ~7u;
  int bin = -1;
  std::uint32_t pos = 0, bestLen = 0;
  if (oldCell != kNoCell) {
    int ob = BinIndexOf(oldCell);
    if (ob < 0 || !CellAt(oldCell)) return REG_ERROR(regerr::kDamaged);
    pos = BestFitInBin(ob, cellSize, &bestLen);
    if (pos) bin = ob;
  }
  EnsureFreeIndex();
  while (bin < 0) {
    auto it = m_free.lower_bound({cellSize, 0});
    if (it == m_free.end()) break;
    int b = BinIndexOf(it->second);
    std::uint32_t p = b < 0 ? 0 : it->second - m_bins[b].offset;
    // The index only ever names free cells; one that does not is dropped
    // rather than trusted.
    if (b < 0 || p < kBinHeaderSize || m_bins[b].size - p < 4 ||
        CellSizeAt(m_bins[b].buf + p) != static_cast<std::int32_t>(it->first)) {
      m_free.erase(it);
      continue;
    }
    bin = b;
    pos = p;
  }
  if (bin < 0) {
    EngineError e = NewBin(cellSize, &bin);
    if (e) return e;
    pos = kBinHeaderSize;
  }
  TakeCell(bin, pos, cellSize);
  std::uint32_t cell = m_bins[bin].offset + pos;
  if (oldCell != kNoCell) {
    RegCell from = Cell(oldCell), to = Cell(cell);
    if (copy) std::memcpy(to.data, from.data, std::min(from.size, to.size));
    EngineError e = FreeCell(oldCell);
    if (e) return e;
  }
  *out = cell;
  return 0;
}

EngineError CRegHive::FreeCell(std::uint32_t offset) {
  std::uint8_t* p = CellAt(offset);
  int index = BinIndexOf(offset);
  if (index < 0) return REG_ERROR(regerr::kDamaged);
  if (!p) return REG_ERROR(regerr::kInvalid);
  Bin& b = m_bins[index];
  std::uint32_t target = offset - b.offset;
  std::uint32_t prev = 0;
  for (std::uint32_t pos = kBinHeaderSize; pos < target;) {
    std::int32_t sz = CellSizeAt(b.buf + pos);
    if (sz == 0) return REG_ERROR(regerr::kDamaged);
    std::uint32_t len = sz < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(sz))
                               : static_cast<std::uint32_t>(sz);
    if (len > b.size - pos) return REG_ERROR(regerr::kDamaged);
    prev = pos;
    pos += len;
    if (pos > target) return REG_ERROR(regerr::kDamaged);  // the offset is inside another cell
  }
  std::uint32_t len = static_cast<std::uint32_t>(-CellSizeAt(p));
  std::uint32_t next = target + len;
  if (next + 4 <= b.size) {
    std::int32_t ns = CellSizeAt(b.buf + next);
    if (ns > 0 && static_cast<std::uint32_t>(ns) <= b.size - next) {
      ForgetFree(static_cast<std::uint32_t>(ns), b.offset + next);
      len += static_cast<std::uint32_t>(ns);
    }
  }
  std::uint32_t start = target;
  // The freed cell's own size field turns positive even when it is merged
  // into the cell before it, so a stale offset of it never reads as allocated.
  PutLE32(b.buf + target, static_cast<std::uint32_t>(-CellSizeAt(p)));
  if (prev && CellSizeAt(b.buf + prev) > 0) {
    ForgetFree(target - prev, b.offset + prev);
    len += target - prev;
    start = prev;
  }
  PutLE32(b.buf + start, len);
  NoteFree(len, b.offset + start);
  Touch();
  return 0;
}

// ---- typed lookups -------------------------------------------------------------

RegCell CRegHive::KeyAt(std::uint32_t handle) const {
  RegCell c = Cell(KeyOffset(handle));
  if (!c || c.size < sizeof(RegKeyRecord) || zbits::GetLE16(c.data) != kSigNk) return {};
  if (c.size - sizeof(RegKeyRecord) < zbits::GetLE16(c.data + offsetof(RegKeyRecord, nameLength))) return {};
  return c;
}

RegCell CRegHive::ValueAt(std::uint32_t offset) const {
  RegCell c = Cell(offset);
  if (!c || c.size < sizeof(RegValueRecord) || zbits::GetLE16(c.data) != kSigVk) return {};
  if (c.size - sizeof(RegValueRecord) < zbits::GetLE16(c.data + offsetof(RegValueRecord, nameLength))) return {};
  return c;
}

RegCell CRegHive::SecurityAt(std::uint32_t offset) const {
  RegCell c = Cell(offset);
  if (!c || c.size < sizeof(RegSecurityRecord) || zbits::GetLE16(c.data) != kSigSk) return {};
  return c;
}

// ---- write-back -----------------------------------------------------------------

EngineError CRegHive::Flush() {
  if (!m_modified) return 0;
  // A hive opened read-only (newer format or damaged) is never rewritten, and
  // neither is one that a failed change left half-edited.
  if (m_readOnly) return REG_ERROR(regerr::kReadOnly);
  if (m_poison) return REG_ERROR(m_poison);
  m_file->Log(0, "Flush registry %p\n", static_cast<void*>(this));
  std::uint32_t keep = m_binCount;
  while (keep > 1) {
    const Bin& b = m_bins[keep - 1];
    std::int32_t sz = CellSizeAt(b.buf + kBinHeaderSize);
    if (sz <= 0 || static_cast<std::uint64_t>(sz) + kBinHeaderSize < b.size) break;
    --keep;
  }
  RegBaseBlock header = m_header;
  if (keep < m_binCount) {
    header.binsSize = m_bins[keep - 1].offset + m_bins[keep - 1].size;
    header.checksum = Checksum(header);
  }
  unsigned char raw[512];
  (void)StoreRecord(header, raw, sizeof raw);
  EngineError e = m_file->Write(0, raw, sizeof raw);
  for (std::uint32_t i = 0; !e && i < keep; ++i)
    e = m_file->Write(kBaseBlockSize + m_bins[i].offset, m_bins[i].buf, m_bins[i].size);
  if (!e && keep < m_binCount) e = m_file->SetSize(header.binsSize + kBaseBlockSize);
  if (!e) e = m_file->Commit();
  if (e) return REG_ERROR(e);
  if (keep < m_binCount) {
    // Drop the trailing bins only now, so a failed flush loses nothing.
    for (std::uint32_t i = keep; i < m_binCount; ++i)
      if (!InSlab(m_bins[i].buf)) m_file->Free(m_bins[i].buf);
    m_binCount = keep;
    m_free.clear();
    m_freeIndexed = false;
    const Bin& lastKept = m_bins[keep - 1];
    m_pageBin.resize(static_cast<std::size_t>((std::uint64_t{lastKept.offset} + lastKept.size - 1) >> 12) + 1);
    // Rebuild the address order over the kept bins.
    for (std::uint32_t i = 0; i < keep; ++i) m_byAddress[i] = i;
    std::sort(m_byAddress, m_byAddress + keep, [this](std::uint32_t a, std::uint32_t b) {
      return std::less<const void*>()(m_bins[a].buf, m_bins[b].buf);
    });
    m_header = header;
  }
  m_modified = false;
  return 0;
}

EngineError CRegHive::Release() {
  const EngineError e = Flush();
  FreeAll();
  m_file->Log(0, "Registry %p is closed\n\n", static_cast<void*>(this));
  return e;
}

// ---- cell walk ----------------------------------------------------------------------

EngineError CRegHive::CheckCells(RegHiveStats* stats) {
  for (std::uint32_t i = 0; i < m_binCount; ++i) {
    const Bin& b = m_bins[i];
    for (std::uint32_t pos = kBinHeaderSize; pos + 4 <= b.size;) {
      std::int32_t sz = CellSizeAt(b.buf + pos);
      if (sz == 0) {
        m_file->Log(0, "Bin at offset 0x%x is corrupted\n", pos);
        break;
      }
      std::int64_t len = sz < 0 ? -static_cast<std::int64_t>(sz) : sz;
      if (len > b.size - pos || len < 4) {
        m_file->Log(0, "Cell (offset 0x%x, size 0x%x) of bin 0x%x is corrupted\n", pos,
                    static_cast<std::uint32_t>(sz), b.offset);
        return REG_ERROR(regerr::kDamaged);
      }
      if (sz < 0) stats->dataBytes += static_cast<std::int32_t>(len - 4);
      pos += static_cast<std::uint32_t>(len);
    }
  }
  stats->bins = m_binCount;
  return 0;
}
