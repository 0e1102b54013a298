// Code-page files and time zones.
#include "qt_ui/lib/holvane/support/CodePages.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "vossel/vossel.h"

namespace {

constexpr std::size_t kMaxPath = 515;

struct File {
  std::FILE* f = nullptr;
  std::uint64_t size = 0;
  ~File() {
    if (f) std::fclose(f);
  }
  bool Read(std::uint64_t offset, std::uint64_t length, void* to) const {
    if (offset > size || length > size - offset) return false;
    if (length == 0) return true;
    return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(to, 1, length, f) == length;
  }
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the file of the code page and checks its header.
int Open(const char* folder, std::uint16_t codePage, File* file, CpiHeader* header) {
  if (!folder) return cpierr::kBadFile;
  std::string path = folder;
  if (path.empty() || !IsSeparator(path.back())) path += '/';
  char name[16];
  std::snprintf(name, sizeof name, "%hu.cpi", codePage);
  path += name;
  if (path.size() > kMaxPath) return cpierr::kPathTooLong;
  file->f = std::fopen(path.c_str(), "rb");
  if (!file->f) {
    // The files our build makes carry the upper-case extension.
    path.replace(path.size() - 3, 3, "CPI");
    file->f = std::fopen(path.c_str(), "rb");
  }
  if (!file->f) return cpierr::kBadFile;
  struct stat st {};
  if (::fstat(::fileno(file->f), &st) != 0 || !S_ISREG(st.st_mode)) return cpierr::kBadFile;
  file->size = static_cast<std::uint64_t>(st.st_size);
  if (!file->Read(0, sizeof *header, header)) return cpierr::kBadFile;
  if (header->version != kCpiVersion || header->codePage != codePage) return cpierr::kBadFile;
  return 0;
}

// A table read whole, after the file has been seen to hold it.
int ReadBlock(const File& file, std::uint32_t offset, std::uint32_t size, std::unique_ptr<std::uint8_t[]>* out) {
  if (offset > file.size || size > file.size - offset) return cpierr::kBadFile;
  out->reset(new (std::nothrow) std::uint8_t[size ? size : 1]);
  if (!*out) return cpierr::kNoMemory;
  return file.Read(offset, size, out->get()) ? 0 : cpierr::kBadFile;
}

bool TableFits(const std::uint8_t* block, std::uint64_t offset, std::uint64_t size) {
  if (size < 4 || offset > size - 4) return false;
  const std::uint8_t first = block[offset], last = block[offset + 1];
  return first <= last && offset + 4 + 2u * (last - first) <= size;
}

char16_t Lookup(const std::uint8_t* table, std::uint8_t b) {
  if (b < table[0] || b > table[1]) return u'?';
  return static_cast<char16_t>(zbits::GetLE16(table + 2 + 2 * (b - table[0])));
}

struct Slot {
  CCodePage* object = nullptr;
  unsigned codePage = 0xFFFF;
};
Slot g_slots[2];
std::vector<CCodePage*> g_retired;

bool CodePageFolder(char* folder, unsigned capacity) {
  const QByteArray app = QFile::encodeName(GetAppSubDirectory(4)).left(259);
  if (static_cast<unsigned>(app.size()) + 1 > capacity) return false;
  std::memcpy(folder, app.constData(), static_cast<std::size_t>(app.size()) + 1);
  return FindNLSFolder(folder, capacity) == 0;
}

void ShowError(unsigned code) {
  const char* text = getErrorDescription(code);
  qWarning("%s", text && *text ? text : "Invalid code page");
}

}  // namespace

int CCodePage::Load(const char* folder, std::uint16_t codePage, std::uint8_t parts) {
  File file;
  CpiHeader h{};
  if (const int e = Open(folder, codePage, &file, &h)) return e;
  doubleByte = h.doubleByte;
  if (parts & kCpToUnicode) {
    const std::uint32_t size = h.byteTableSize;
    if (size < 4) return cpierr::kBadFile;
    if (const int e = ReadBlock(file, h.byteTableOffset, size, &toUnicode)) return e;
    if (toUnicode[0] > toUnicode[1] || size != 4u + 2u * (toUnicode[1] - toUnicode[0])) return cpierr::kBadFile;
    std::fill(std::begin(leadIndex), std::end(leadIndex), -1);
    if (doubleByte) {
      const std::uint32_t n = h.leadCount, blockSize = h.leadSize;
      if (blockSize < 9 * n + 1) return cpierr::kBadFile;
      if (const int e = ReadBlock(file, h.leadOffset, blockSize, &leads)) return e;
      if (leads[n] != 0) return cpierr::kBadFile;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!TableFits(leads.get(), zbits::GetLE32(leads.get() + n + 1 + 4 * i), blockSize)) return cpierr::kBadFile;
        if (leadIndex[leads[i]] < 0) leadIndex[leads[i]] = static_cast<std::int16_t>(i);
      }
      leadCount = static_cast<std::uint8_t>(n);
      leadSize = blockSize;
    }
  }
  if (parts & kCpFromUnicode) {
    const std::uint32_t count = h.rangeCount, size = h.reverseSize;
    if (count == 0 || size < 6 * count) return cpierr::kBadFile;
    if (const int e = ReadBlock(file, h.reverseOffset, size, &fromUnicode)) return e;
    const std::uint64_t unit = doubleByte ? 2 : 1, data = size - 6 * count;
    std::uint16_t previousLast = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* r = fromUnicode.get() + 6 * i;
      const std::uint16_t first = zbits::GetLE16(r), last = zbits::GetLE16(r + 2), index = zbits::GetLE16(r + 4);
      if (first > last || (i > 0 && first < previousLast)) return cpierr::kBadFile;
      if ((std::uint64_t{index} + last - first + 1) * unit > data) return cpierr::kBadFile;
      previousLast = last;
    }
    rangeCount = static_cast<std::uint16_t>(count);
    fromUnicodeSize = size;
  }
  loaded |= parts & (kCpFromUnicode | kCpToUnicode);
  return 0;
}

CCodePage* LoadCodePage(unsigned short codePage, bool showError) {
  unsigned error = cpierr::kEngineBadCodePage;
  if (codePage != 0) {
    auto* cp = new (std::nothrow) CCodePage;
    char folder[1024];
    if (!cp) {
      error = cpierr::kEngineNoMemory;
    } else if (CodePageFolder(folder, sizeof folder) && cp->Load(folder, codePage, kCpFromUnicode | kCpToUnicode) == 0) {
      return cp;
    }
    delete cp;
  }
  if (showError) ShowError(error);
  return nullptr;
}

CCodePage* GetCodePage(unsigned short codePage, int slot, bool showError) {
  for (const Slot& s : g_slots)
    if (s.object && s.codePage == codePage) return s.object;
  if (slot < 0 || slot > 1) return nullptr;
  Slot& s = g_slots[slot];
  if (s.object) g_retired.push_back(s.object);
  s = Slot{};
  s.object = LoadCodePage(codePage, showError);
  if (s.object) s.codePage = codePage;
  return s.object;
}

void FreeCodePages() {
  for (Slot& s : g_slots) {
    delete s.object;
    s = Slot{};
  }
  for (CCodePage* cp : g_retired) delete cp;
  g_retired.clear();
}

int CodePageFromUnicode(CCodePage* cp, const char16_t* text, int capacity, char* out) {
  if (!cp) return 0;
  if (!(cp->loaded & kCpFromUnicode) || !text || !out) return -1;
  if (capacity <= 0) return 0;
  const std::uint8_t* ranges = cp->fromUnicode.get();
  const std::uint8_t* data = ranges + 6 * cp->rangeCount;
  auto code = [&](char16_t c) -> std::uint16_t {
    if (c == 0) return 0;
    for (unsigned i = 0; i < cp->rangeCount; ++i) {
      const std::uint8_t* r = ranges + 6 * i;
      const std::uint16_t first = zbits::GetLE16(r), last = zbits::GetLE16(r + 2);
      if (c < first || c > last) continue;
      const std::uint32_t at = zbits::GetLE16(r + 4) + (c - first);
      const std::uint16_t v = cp->doubleByte ? zbits::GetLE16(data + 2 * at) : data[at];
      return v ? v : u'?';
    }
    return u'?';
  };
  int lost = 0, used = 0;
  for (const char16_t* p = text; *p && used + 1 < capacity; ++p) {
    const std::uint16_t v = code(*p);
    if (cp->doubleByte && v > 0xFF) {
      // A pair needs both places: a lone lead byte would swallow the byte
      // after it when the text is read back.
      if (used + 2 >= capacity) break;
      out[used++] = static_cast<char>(v >> 8);
      out[used++] = static_cast<char>(v & 0xFF);
    } else {
      out[used++] = static_cast<char>(v);
    }
    if (v == u'?' && *p != u'?') ++lost;
  }
  out[used] = 0;
  return lost;
}

int CodePageToUnicode(CCodePage* cp, const char* text, int capacity, char16_t* out) {
  if (!cp) return 0;
  if (!(cp->loaded & kCpToUnicode) || !text || !out) return -1;
  if (capacity <= 0) return 0;
  int written = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text);
  while (*p && written + 1 < capacity) {
    const std::uint8_t b = *p++;
    const int lead = cp->doubleByte && cp->leads ? cp->leadIndex[b] : -1;
    if (lead >= 0) {
      if (*p == 0) break;
      const std::uint8_t* offsets = cp->leads.get() + cp->leadCount + 1;
      out[written++] = Lookup(cp->leads.get() + zbits::GetLE32(offsets + 4 * lead), *p++);
    } else {
      out[written++] = Lookup(cp->toUnicode.get(), b);
    }
  }
  out[written] = 0;
  return written;
}

int FindNLSFolder(char* folder, unsigned capacity) {
  if (!folder || !*folder) return -1;
  std::string path(folder, strnlen(folder, capacity));
  if (path.size() >= 260 || path.size() >= capacity) return -1;
  if (IsSeparator(path.back())) path.pop_back();
  const std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return 0;
  std::string chosen = path;
  const std::string sibling = path.substr(0, cut + 1) + "NLS";
  const std::string inside = path + "/NLS";
  if (IsDirectory(sibling)) chosen = sibling;
  else if (IsDirectory(inside)) chosen = inside;
  if (chosen.size() + 1 > capacity) return -1;
  std::memcpy(folder, chosen.c_str(), chosen.size() + 1);
  return 0;
}

unsigned ListCodePageFiles(const char* folder, unsigned* capacity, unsigned short* numbers) {
  const unsigned room = capacity ? *capacity : 0;
  unsigned found = 0;
  if (folder && numbers && std::strlen(folder) + 6 <= 516) {
    if (DIR* d = ::opendir(folder)) {
      while (found < room) {
        const dirent* e = ::readdir(d);
        if (!e) break;
        const std::size_t n = std::strlen(e->d_name);
        unsigned short number = 0;
        if (n < 4 || strcasecmp(e->d_name + n - 4, ".cpi") != 0) continue;
        if (std::sscanf(e->d_name, "%hu", &number) == 1) numbers[found++] = number;
      }
      ::closedir(d);
    }
  }
  if (capacity) *capacity = found;
  return found;
}

int ReadCodePageNames(const char* folder, unsigned short codePage, unsigned capacity, char* names) {
  File file;
  CpiHeader h{};
  if (const int e = Open(folder, codePage, &file, &h)) return e == cpierr::kPathTooLong ? e : cpierr::kBadFile;
  const std::uint32_t length = std::min<std::uint32_t>(h.namesSize, capacity);
  if (!names || length < 2 || !file.Read(h.namesOffset, length, names)) return cpierr::kBadFile;
  names[length - 1] = 0;
  names[length - 2] = 0;
  return 0;
}

void FillCodePageCombo(QComboBox* combo, QList<CodePageListEntry>* entries) {
  QList<CodePageListEntry> list;
  char folder[1024];
  if (CodePageFolder(folder, sizeof folder)) {
    std::vector<unsigned short> numbers(2048);
    unsigned count = static_cast<unsigned>(numbers.size());
    ListCodePageFiles(folder, &count, numbers.data());
    for (unsigned i = 0; i < count; ++i) {
      char names[2048] = {};
      if (ReadCodePageNames(folder, numbers[i], sizeof names, names) != 0) continue;
      std::uint16_t index = 0;
      for (const char* name = names; *name; name += std::strlen(name) + 1, ++index)
        list.append({QStringLiteral("%1 (CP-%2)").arg(QString::fromLocal8Bit(name)).arg(numbers[i]), numbers[i], index});
    }
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.text < b.text; });
    if (combo) {
      combo->clear();
      combo->setEnabled(!list.isEmpty());
      for (const CodePageListEntry& e : list) combo->addItem(e.text);
    }
  }
  if (entries) *entries = list;
}

void FillTimeZoneCombo(QComboBox* combo, const void** table, int* count) {
  std::int32_t n = 0;
  const TimeZoneEntry* zones = getTimeZones(&n);
  if (combo) {
    combo->clear();
    for (std::int32_t i = 0; i < n; ++i) combo->addItem(QString::fromLocal8Bit(zones[i].name));
    combo->setEnabled(n > 0);
  }
  if (table) *table = zones;
  if (count) *count = n;
}

std::uint8_t TimeZoneIndexFromOffset(short offset) {
  std::int32_t n = 0;
  const TimeZoneEntry* zones = getTimeZones(&n);
  for (std::int32_t i = 0; i < n; ++i)
    if (static_cast<std::int16_t>(zones[i].bias) == offset) return static_cast<std::uint8_t>(i);
  return 0;
}

short TimeZoneOffsetFromIndex(std::uint8_t index) {
  std::int32_t n = 0;
  const TimeZoneEntry* zones = getTimeZones(&n);
  return index < n ? static_cast<std::int16_t>(zones[index].bias) : 0;
}
