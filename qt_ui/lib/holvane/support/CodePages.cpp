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

#include "qt_ui/lib/holvane/Paths.h"
#include "vossel/vossel.h"

namespace {

constexpr std::size_t kMaxPath = 515;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the file of the code page and checks its header.
int Open(const char* folder, std::uint16_t codePage, CpiFile* file, CpiHeader* header) {
  if (!folder) return cpierr::kBadFile;
  std::string path = folder;
  if (path.empty() || !IsSeparator(path.back())) path += '/';
  char name[16];
  std::snprintf(name, sizeof name, "%hu.cpi", codePage);
  path += name;
  if (path.size() > kMaxPath) return cpierr::kPathTooLong;
  // The files our build makes carry the upper-case extension.
  std::string upper = path;
  upper.replace(upper.size() - 3, 3, "CPI");
  return file->Open(path, upper, codePage, header) ? 0 : cpierr::kBadFile;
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
  CpiFile file;
  CpiHeader h{};
  if (const int e = Open(folder, codePage, &file, &h)) return e;
  switch (CpiTables::Load(file, h, parts)) {
    case CpiStatus::kOk: return 0;
    case CpiStatus::kNoMemory: return cpierr::kNoMemory;
    default: return cpierr::kBadFile;
  }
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
  // A pair that does not fit whole is left out, never half written.
  return cp->FromUnicode(text, capacity > 0 ? static_cast<std::uint32_t>(capacity) : 0, out);
}

int CodePageToUnicode(CCodePage* cp, const char* text, int capacity, char16_t* out) {
  if (!cp) return 0;
  return cp->ToUnicode(text, capacity > 0 ? static_cast<std::uint32_t>(capacity) : 0, out);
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
  CpiFile file;
  CpiHeader h{};
  if (const int e = Open(folder, codePage, &file, &h)) return e == cpierr::kPathTooLong ? e : cpierr::kBadFile;
  return ReadCpiNames(file, h, capacity, names) ? 0 : cpierr::kBadFile;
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
