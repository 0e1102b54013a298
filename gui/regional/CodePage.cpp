#include "gui/regional/CodePage.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "gui/GuiEnv.h"
#include "gui/dialogs/MessageBoxes.h"
#include "vossel/vossel.h"

namespace {
constexpr std::size_t kMaxCpiPath = 1024;

std::uint16_t U16(const std::uint8_t* p) { return zbits::GetLE16(p); }

// An open code-page file, closed with its holder.
struct CpiFile {
  std::FILE* f = nullptr;
  std::uint64_t size = 0;
  ~CpiFile() {
    if (f) std::fclose(f);
  }
  // The block at [offset, offset + length) of the file into `to`; false when
  // any of it lies past the end or cannot be read.
  bool Read(std::uint64_t offset, std::uint64_t length, void* to) const {
    if (offset > size || length > size - offset) return false;
    if (length == 0) return true;
    if (::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(to, 1, length, f) == length;
  }
  bool Fits(std::uint64_t offset, std::uint64_t length) const { return offset <= size && length <= size - offset; }
};

// Opens <folder>/<codePage>.CPI, else the same with ".cpi", and reads and
// checks its header: 0, 69655 for a path past the limit, 65601 otherwise.
EngineError OpenCpi(const char* folder, int codePage, CpiFile* file, CpiHeader* header) {
  if (!folder || codePage < 0 || codePage > 0xFFFF) return cperr::kInvalidFile;
  char name[16];
  std::snprintf(name, sizeof name, "%hu.CPI", static_cast<unsigned short>(codePage));
  const std::size_t folderLength = std::strlen(folder);
  const bool slash = folderLength > 0 && folder[folderLength - 1] == '/';
  if ((slash ? 0 : 1) + folderLength + std::strlen(name) + 1 > kMaxCpiPath) return cperr::kPathTooLong;
  std::string path = std::string(folder) + (slash ? "" : "/") + name;
  file->f = std::fopen(path.c_str(), "rb");
  if (!file->f) {
    path.replace(path.size() - 4, 4, ".cpi");
    file->f = std::fopen(path.c_str(), "rb");
  }
  if (!file->f) return cperr::kInvalidFile;
  struct stat st {};
  if (::fstat(::fileno(file->f), &st) != 0 || !S_ISREG(st.st_mode)) return cperr::kInvalidFile;
  file->size = static_cast<std::uint64_t>(st.st_size);
  if (!file->Read(0, sizeof *header, header)) return cperr::kInvalidFile;
  if (header->version != kCpiVersion || header->codePage != static_cast<std::uint16_t>(codePage))
    return cperr::kInvalidFile;
  return zerr::kSuccess;
}

// A table of the file, read whole into a new buffer that the caller owns.
EngineError ReadTable(const CpiFile& file, std::uint32_t offset, std::uint32_t size,
                      std::unique_ptr<std::uint8_t[]>* out) {
  // The file must hold the table before anything is allocated for it: a
  // size that lies costs nothing.
  if (!file.Fits(offset, size)) return cperr::kInvalidFile;
  out->reset(new (std::nothrow) std::uint8_t[size ? size : 1]);
  if (!*out) return zerr::kNoMemory;
  return file.Read(offset, size, out->get()) ? zerr::kSuccess : cperr::kInvalidFile;
}

bool SubTableFits(const std::uint8_t* table, std::uint32_t offset, std::uint32_t size) {
  if (size < 4 || offset > size - 4) return false;
  const std::uint8_t first = table[offset], last = table[offset + 1];
  return first <= last && std::uint64_t{offset} + 4 + 2u * (last - first) <= size;
}

struct CacheSlot {
  CCodePage* object = nullptr;
  int codePage = -1;
};
CacheSlot g_cache[3];
}  // namespace

CCodePage::CCodePage() { std::memset(leadIndex, 0xFF, sizeof leadIndex); }

ZHandle CCodePage::Handle() {
  if (m_handle == kNullHandle) m_handle = CHandleTable::Instance().Add(this, kCodePageKind);
  return m_handle;
}

void CCodePage::Free() {
  // The engine may still hold the handle: it must find nothing from now on.
  if (m_handle != kNullHandle) CHandleTable::Instance().Remove(m_handle);
  m_handle = kNullHandle;
  m_reverse.reset();
  m_bytes.reset();
  m_leads.reset();
  m_ranges.reset();
  ranges = nullptr;
  reverseData = nullptr;
  byteTable = nullptr;
  leadTable = nullptr;
  leadOffsets = nullptr;
  rangeCount = 0;
  leadCount = 0;
  leadSize = 0;
  loaded = 0;
  std::memset(leadIndex, 0xFF, sizeof leadIndex);
}

EngineError CCodePage::Load(const char* folder, std::uint16_t codePage, std::uint8_t directions) {
  CpiFile file;
  CpiHeader h{};
  ZRETURN_IF_ERROR(OpenCpi(folder, codePage, &file, &h));
  doubleByte = h.doubleByte;
  if (directions & kCpDecode) {
    const std::uint32_t size = h.byteTableSize;
    if (size < 4) return cperr::kInvalidFile;
    ZRETURN_IF_ERROR(ReadTable(file, h.byteTableOffset, size, &m_bytes));
    byteTable = m_bytes.get();
    if (byteTable[0] > byteTable[1] || size != 4u + 2u * (byteTable[1] - byteTable[0])) return cperr::kInvalidFile;
    if (doubleByte) {
      const std::uint32_t count = h.leadCount, leads = h.leadSize;
      if (leads < 9 * count + 1) return cperr::kInvalidFile;
      ZRETURN_IF_ERROR(ReadTable(file, h.leadOffset, leads, &m_leads));
      leadTable = m_leads.get();
      if (leadTable[count] != 0) return cperr::kInvalidFile;
      leadCount = static_cast<std::uint8_t>(count);
      leadOffsets = leadTable + count + 1;
      leadSize = leads;
      std::memset(leadIndex, 0xFF, sizeof leadIndex);
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!SubTableFits(leadTable, zbits::GetLE32(leadOffsets + 4 * i), leads)) return cperr::kInvalidFile;
        // A lead byte listed twice decodes through its first sub-table.
        if (leadIndex[leadTable[i]] < 0) leadIndex[leadTable[i]] = static_cast<std::int16_t>(i);
      }
    }
  }
  if (directions & kCpEncode) {
    const std::uint32_t count = h.rangeCount, size = h.reverseSize;
    if (count == 0) return cperr::kInvalidFile;
    rangeCount = static_cast<std::uint16_t>(count);
    if (size < 6 * count) return cperr::kInvalidFile;
    ZRETURN_IF_ERROR(ReadTable(file, h.reverseOffset, size, &m_reverse));
    m_ranges.reset(new (std::nothrow) CpiRange[count]);
    if (!m_ranges) return zerr::kNoMemory;
    for (std::uint32_t i = 0; i < count; ++i) std::memcpy(&m_ranges[i], m_reverse.get() + 6 * i, sizeof(CpiRange));
    ranges = m_ranges.get();
    reverseData = m_reverse.get() + 6 * count;
    const std::uint64_t data = size - 6 * count, unit = doubleByte ? 2 : 1;
    for (std::uint32_t i = 0; i < count; ++i) {
      const CpiRange& r = ranges[i];
      if (r.first > r.last) return cperr::kInvalidFile;
      if ((std::uint64_t{r.index} + r.last - r.first + 1) * unit > data) return cperr::kInvalidFile;
      if (i > 0 && r.first < ranges[i - 1].last) return cperr::kInvalidFile;
    }
  }
  loaded |= directions & (kCpEncode | kCpDecode);
  return zerr::kSuccess;
}

int FolderHasCodePageFiles(const char* folder) {
  if (!folder || !*folder) return -1;
  DIR* d = ::opendir(folder);
  if (!d) return -1;
  int result = -1;
  const std::string base = std::string(folder) + (folder[std::strlen(folder) - 1] == '/' ? "" : "/");
  while (dirent* e = ::readdir(d)) {
    const std::size_t n = std::strlen(e->d_name);
    if (n < 4 || strcasecmp(e->d_name + n - 4, ".cpi") != 0) continue;
    struct stat st {};
    if (::stat((base + e->d_name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      result = 0;
      break;
    }
  }
  ::closedir(d);
  return result;
}

int FindNlsFolder(const char* programFolder, char* out, std::size_t capacity) {
  if (!out || capacity == 0) return -1;
  out[capacity - 1] = 0;
  if (!programFolder || !*programFolder || std::strlen(programFolder) + 1 > capacity) return -1;
  std::string own = programFolder;
  if (own.back() != '/') own += '/';
  const std::string candidates[] = {own + "nls/", own + "../nls/", own + "NLS/", own + "../NLS/",
                                    "/etc/allegro/nls/", "/etc/allegro/NLS/", "/usr/local/nls/", "/usr/local/NLS/",
                                    "./"};
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  for (const std::string& c : candidates) {
    std::filesystem::path p(c);
    if (p.is_relative()) p = cwd / p;
    std::string s = p.lexically_normal().string();
    if (s.empty() || s.back() != '/') s += '/';
    if (s.size() + 1 > capacity || FolderHasCodePageFiles(s.c_str()) != 0) continue;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return 0;
  }
  return -1;
}

int ListCodePageFiles(const char* folder, int* count, int* numbers) {
  const int room = count && *count > 0 ? *count : 0;
  int found = 0;
  if (DIR* d = folder && numbers ? ::opendir(folder) : nullptr) {
    const std::string base = std::string(folder) + (folder[std::strlen(folder) - 1] == '/' ? "" : "/");
    while (found < room) {
      dirent* e = ::readdir(d);
      if (!e) break;
      const std::size_t n = std::strlen(e->d_name);
      if (n < 4 || strcasecmp(e->d_name + n - 4, ".cpi") != 0) continue;
      struct stat st {};
      if (::stat((base + e->d_name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      numbers[found++] = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
    }
    ::closedir(d);
  }
  if (count) *count = found;
  return found;
}

EngineError ReadCodePageNames(const char* folder, int codePage, std::size_t capacity, char* out) {
  CpiFile file;
  CpiHeader h{};
  const EngineError e = OpenCpi(folder, codePage, &file, &h);
  if (e != zerr::kSuccess) return e == cperr::kPathTooLong ? e : cperr::kInvalidFile;
  const std::size_t length = std::min<std::size_t>(capacity, h.namesSize);
  if (!out || length <= 1) return cperr::kInvalidFile;
  if (!file.Read(h.namesOffset, length, out)) return cperr::kInvalidFile;
  out[length - 1] = 0;
  out[length - 2] = 0;
  return zerr::kSuccess;
}

CCodePage* CreateCodePage(int codePage, bool showErrors) {
  EngineError e = cperr::kInvalidFile;
  char folder[4095];
  CCodePage* cp = nullptr;
  if (codePage > 0 && codePage <= 0xFFFF && FindNlsFolder(ProgramFolder(), folder, sizeof folder) == 0) {
    cp = new (std::nothrow) CCodePage;
    e = cp ? cp->Load(folder, static_cast<std::uint16_t>(codePage), kCpEncode | kCpDecode) : zerr::kNoMemory;
  }
  if (e == zerr::kSuccess) return cp;
  if (showErrors) {
    const char* text = getErrorDescription(e);
    ShowErrorMessage(text ? text : "");
  }
  delete cp;
  return nullptr;
}

CCodePage* GetCodePage(int codePage, int slot, bool showErrors) {
  if (g_cache[1].object && g_cache[1].codePage == codePage) return g_cache[1].object;
  if (g_cache[0].object && g_cache[0].codePage == codePage) return g_cache[0].object;
  if (slot < 0 || slot > 2) return nullptr;
  CacheSlot& s = g_cache[slot];
  delete s.object;
  s.object = CreateCodePage(codePage, showErrors);
  s.codePage = s.object ? codePage : -1;
  return s.object;
}

void ReleaseCodePages() {
  for (CacheSlot& s : g_cache) {
    delete s.object;
    s = CacheSlot{};
  }
}

CCodePage* CodePageOfHandle(std::uint32_t handle) {
  return CHandleTable::Instance().Get<CCodePage>(handle, kCodePageKind);
}

int CodePageToUnicode(const CCodePage* cp, const char* bytes, std::uint32_t capacity, char16_t* out) {
  if (!cp) return 0;
  if (!(cp->loaded & kCpDecode) || !bytes || !out) return -1;
  if (capacity == 0) return 0;
  const std::uint8_t* table = cp->byteTable;
  auto decode = [](const std::uint8_t* t, std::uint8_t b) -> char16_t {
    return b < t[0] || b > t[1] ? u'?' : static_cast<char16_t>(U16(t + 2 + 2 * (b - t[0])));
  };
  std::uint32_t written = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes);
  while (*p && written + 1 < capacity) {
    const std::uint8_t b = *p++;
    const int lead = cp->doubleByte && cp->leadTable ? cp->leadIndex[b] : -1;
    if (lead >= 0) {
      const std::uint8_t c = *p;
      if (c == 0) break;  // a lead byte without its partner ends the text
      ++p;
      out[written++] = decode(cp->leadTable + zbits::GetLE32(cp->leadOffsets + 4 * lead), c);
    } else {
      out[written++] = decode(table, b);
    }
  }
  out[written] = 0;
  return static_cast<int>(written);
}

const CpiRange* FindReverseRange(const CCodePage* cp, std::uint16_t value) {
  if (!cp || !cp->ranges) return nullptr;
  for (std::uint32_t i = 0; i < cp->rangeCount; ++i) {
    const CpiRange& r = cp->ranges[i];
    if (r.first > value) return nullptr;
    if (value <= r.last) return &r;
  }
  return nullptr;
}

std::uint16_t EncodeChar(const CCodePage* cp, std::uint16_t value) {
  if (value == 0) return 0;
  const CpiRange* r = FindReverseRange(cp, value);
  if (!r) return '?';
  const std::uint32_t at = std::uint32_t{r->index} + value - r->first;
  const std::uint16_t code = cp->doubleByte ? U16(cp->reverseData + 2 * at) : cp->reverseData[at];
  return code ? code : '?';
}

int UnicodeToCodePage(const CCodePage* cp, const char16_t* text, std::uint32_t capacity, char* out) {
  if (!cp) return 0;
  if (!(cp->loaded & kCpEncode) || !text || !out) return -1;
  if (capacity == 0) return 0;
  int lost = 0;
  std::uint32_t used = 0;
  for (const char16_t* p = text; *p && used + 1 < capacity; ++p) {
    const std::uint16_t code = EncodeChar(cp, *p);
    if (code == '?' && *p != u'?') ++lost;
    if (cp->doubleByte && code > 0xFF) {
      out[used++] = static_cast<char>(code >> 8);
      // A pair that does not fit wholly keeps its first byte.
      if (used + 1 < capacity) out[used++] = static_cast<char>(code & 0xFF);
    } else {
      out[used++] = static_cast<char>(code & 0xFF);
    }
  }
  out[used] = 0;
  return lost;
}
