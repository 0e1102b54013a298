#include "platform/codepage/Cpi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// A table of the file, read whole into a new buffer that the caller owns.
CpiStatus ReadTable(const CpiFile& file, std::uint32_t offset, std::uint32_t size,
                    std::unique_ptr<std::uint8_t[]>* out) {
  // The file must hold the table before anything is allocated for it: a
  // size that lies costs nothing.
  if (!file.Fits(offset, size)) return CpiStatus::kBadFile;
  out->reset(new (std::nothrow) std::uint8_t[size ? size : 1]);
  if (!*out) return CpiStatus::kNoMemory;
  return file.Read(offset, size, out->get()) ? CpiStatus::kOk : CpiStatus::kBadFile;
}

bool SubTableFits(const std::uint8_t* table, std::uint32_t offset, std::uint32_t size) {
  if (size < 4 || offset > size - 4) return false;
  const std::uint8_t first = table[offset], last = table[offset + 1];
  return first <= last && std::uint64_t{offset} + 4 + 2u * (last - first) <= size;
}

char16_t Lookup(const std::uint8_t* table, std::uint8_t b) {
  if (b < table[0] || b > table[1]) return u'?';
  return static_cast<char16_t>(zbits::GetLE16(table + 2 + 2 * (b - table[0])));
}

}  // namespace

bool CpiFile::Read(std::uint64_t offset, std::uint64_t length, void* to) const {
  if (!Fits(offset, length)) return false;
  if (length == 0) return true;
  if (::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(to, 1, length, f) == length;
}

bool CpiFile::Open(const std::string& path, const std::string& otherPath, std::uint16_t codePage,
                   CpiHeader* header) {
  f = std::fopen(path.c_str(), "rb");
  if (!f) f = std::fopen(otherPath.c_str(), "rb");
  if (!f) return false;
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  if (!Read(0, sizeof *header, header)) return false;
  return header->version == kCpiVersion && header->codePage == codePage;
}

bool ReadCpiNames(const CpiFile& file, const CpiHeader& header, std::size_t capacity, char* out) {
  const std::size_t length = std::min<std::size_t>(capacity, header.namesSize);
  if (!out || length < 2 || !file.Read(header.namesOffset, length, out)) return false;
  out[length - 1] = 0;
  out[length - 2] = 0;
  return true;
}

CpiTables::CpiTables() { std::memset(leadIndex, 0xFF, sizeof leadIndex); }

void CpiTables::Clear() {
  m_reverse.reset();
  m_bytes.reset();
  m_leads.reset();
  m_ranges.reset();
  ranges = nullptr;
  reverseData = nullptr;
  byteTable = nullptr;
  leadTable = nullptr;
  leadOffsets = nullptr;
  doubleByte = 0;
  rangeCount = 0;
  leadCount = 0;
  leadSize = 0;
  reverseSize = 0;
  loaded = 0;
  std::memset(leadIndex, 0xFF, sizeof leadIndex);
}

CpiStatus CpiTables::Load(const CpiFile& file, const CpiHeader& h, std::uint8_t directions) {
  doubleByte = h.doubleByte;
  if (directions & kCpiDecode) {
    const std::uint32_t size = h.byteTableSize;
    if (size < 4) return CpiStatus::kBadFile;
    if (const CpiStatus e = ReadTable(file, h.byteTableOffset, size, &m_bytes); e != CpiStatus::kOk) return e;
    byteTable = m_bytes.get();
    if (byteTable[0] > byteTable[1] || size != 4u + 2u * (byteTable[1] - byteTable[0])) return CpiStatus::kBadFile;
    // A single-byte page loaded after a double-byte one must lead nothing.
    std::memset(leadIndex, 0xFF, sizeof leadIndex);
    if (doubleByte) {
      const std::uint32_t count = h.leadCount, leads = h.leadSize;
      if (leads < 9 * count + 1) return CpiStatus::kBadFile;
      if (const CpiStatus e = ReadTable(file, h.leadOffset, leads, &m_leads); e != CpiStatus::kOk) return e;
      leadTable = m_leads.get();
      if (leadTable[count] != 0) return CpiStatus::kBadFile;
      leadOffsets = leadTable + count + 1;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!SubTableFits(leadTable, zbits::GetLE32(leadOffsets + 4 * i), leads)) return CpiStatus::kBadFile;
        // A lead byte listed twice decodes through its first sub-table.
        if (leadIndex[leadTable[i]] < 0) leadIndex[leadTable[i]] = static_cast<std::int16_t>(i);
      }
      leadCount = static_cast<std::uint8_t>(count);
      leadSize = leads;
    }
  }
  if (directions & kCpiEncode) {
    const std::uint32_t count = h.rangeCount, size = h.reverseSize;
    if (count == 0 || size < 6 * count) return CpiStatus::kBadFile;
    if (const CpiStatus e = ReadTable(file, h.reverseOffset, size, &m_reverse); e != CpiStatus::kOk) return e;
    m_ranges.reset(new (std::nothrow) CpiRange[count]);
    if (!m_ranges) return CpiStatus::kNoMemory;
    for (std::uint32_t i = 0; i < count; ++i) std::memcpy(&m_ranges[i], m_reverse.get() + 6 * i, sizeof(CpiRange));
    const std::uint64_t data = size - 6 * count, unit = doubleByte ? 2 : 1;
    for (std::uint32_t i = 0; i < count; ++i) {
      const CpiRange& r = m_ranges[i];
      if (r.first > r.last) return CpiStatus::kBadFile;
      if ((std::uint64_t{r.index} + r.last - r.first + 1) * unit > data) return CpiStatus::kBadFile;
      if (i > 0 && r.first < m_ranges[i - 1].last) return CpiStatus::kBadFile;
    }
    // Kept only once every range is known to lie inside the table.
    ranges = m_ranges.get();
    reverseData = m_reverse.get() + 6 * count;
    rangeCount = static_cast<std::uint16_t>(count);
    reverseSize = size;
  }
  loaded |= directions & (kCpiEncode | kCpiDecode);
  return CpiStatus::kOk;
}

const CpiRange* CpiTables::FindRange(std::uint16_t value) const {
  if (!ranges) return nullptr;
  // The ranges are checked to ascend: none after one that starts past the value holds it.
  for (std::uint32_t i = 0; i < rangeCount; ++i) {
    const CpiRange& r = ranges[i];
    if (r.first > value) return nullptr;
    if (value <= r.last) return &r;
  }
  return nullptr;
}

std::uint16_t CpiTables::Encode(std::uint16_t value) const {
  if (value == 0) return 0;
  const CpiRange* r = FindRange(value);
  if (!r) return '?';
  const std::uint32_t at = std::uint32_t{r->index} + value - r->first;
  const std::uint16_t code = doubleByte ? zbits::GetLE16(reverseData + 2 * at) : reverseData[at];
  return code ? code : '?';
}

int CpiTables::ToUnicode(const char* bytes, std::uint32_t capacity, char16_t* out) const {
  if (!(loaded & kCpiDecode) || !bytes || !out) return -1;
  if (capacity == 0) return 0;
  std::uint32_t written = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes);
  while (*p && written + 1 < capacity) {
    const std::uint8_t b = *p++;
    const int lead = doubleByte && leadTable ? leadIndex[b] : -1;
    if (lead >= 0) {
      const std::uint8_t c = *p;
      if (c == 0) break;  // a lead byte without its partner ends the text
      ++p;
      out[written++] = Lookup(leadTable + zbits::GetLE32(leadOffsets + 4 * lead), c);
    } else {
      out[written++] = Lookup(byteTable, b);
    }
  }
  out[written] = 0;
  return static_cast<int>(written);
}

int CpiTables::FromUnicode(const char16_t* text, std::uint32_t capacity, char* out) const {
  if (!(loaded & kCpiEncode) || !text || !out) return -1;
  if (capacity == 0) return 0;
  int lost = 0;
  std::uint32_t used = 0;
  for (const char16_t* p = text; *p && used + 1 < capacity; ++p) {
    const std::uint16_t code = Encode(*p);
    if (doubleByte && code > 0xFF) {
      if (used + 2 >= capacity) {
        // Left out whole: a lone lead byte would swallow the byte after
        // it when the text is read back.
        break;
      }
      out[used++] = static_cast<char>(code >> 8);
      out[used++] = static_cast<char>(code & 0xFF);
    } else {
      out[used++] = static_cast<char>(code & 0xFF);
    }
    if (code == '?' && *p != u'?') ++lost;
  }
  out[used] = 0;
  return lost;
}
