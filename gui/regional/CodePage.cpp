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

// Opens <folder>/<codePage>.CPI, else the same with ".cpi", and reads and
// checks its header: 0, 69655 for a path past the limit, 65601 otherwise.
EngineError OpenCpi(const char* folder, int codePage, CpiFile* file, CpiHeader* header) {
  if (!folder || codePage < 0 || codePage > 0xFFFF) return cperr::kInvalidFile;
  char name[16];
  std::snprintf(name, sizeof name, "%hu.CPI", static_cast<unsigned short>(codePage));
  const std::size_t folderLength = std::strlen(folder);
  const bool slash = folderLength > 0 && folder[folderLength - 1] == '/';
  if ((slash ? 0 : 1) + folderLength + std::strlen(name) + 1 > kMaxCpiPath) return cperr::kPathTooLong;
  const std::string path = std::string(folder) + (slash ? "" : "/") + name;
  std::string lower = path;
  lower.replace(lower.size() - 4, 4, ".cpi");
  return file->Open(path, lower, static_cast<std::uint16_t>(codePage), header) ? zerr::kSuccess : cperr::kInvalidFile;
}

struct CacheSlot {
  CCodePage* object = nullptr;
  int codePage = -1;
};
CacheSlot g_cache[3];
}  // namespace

ZHandle CCodePage::Handle() {
  if (m_handle == kNullHandle) m_handle = CHandleTable::Instance().Add(this, kCodePageKind);
  return m_handle;
}

void CCodePage::Free() {
  // The engine may still hold the handle: it must find nothing from now on.
  if (m_handle != kNullHandle) CHandleTable::Instance().Remove(m_handle);
  m_handle = kNullHandle;
  Clear();
}

EngineError CCodePage::Load(const char* folder, std::uint16_t codePage, std::uint8_t directions) {
  CpiFile file;
  CpiHeader h{};
  ZRETURN_IF_ERROR(OpenCpi(folder, codePage, &file, &h));
  switch (CpiTables::Load(file, h, directions)) {
    case CpiStatus::kOk: return zerr::kSuccess;
    case CpiStatus::kNoMemory: return zerr::kNoMemory;
    default: return cperr::kInvalidFile;
  }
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
  return ReadCpiNames(file, h, capacity, out) ? zerr::kSuccess : cperr::kInvalidFile;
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
  return cp ? cp->ToUnicode(bytes, capacity, out) : 0;
}

const CpiRange* FindReverseRange(const CCodePage* cp, std::uint16_t value) {
  return cp ? cp->FindRange(value) : nullptr;
}

std::uint16_t EncodeChar(const CCodePage* cp, std::uint16_t value) {
  if (value == 0) return 0;
  return cp ? cp->Encode(value) : '?';
}

int UnicodeToCodePage(const CCodePage* cp, const char16_t* text, std::uint32_t capacity, char* out) {
  // The recovery program keeps the lead byte of a pair that does not fit
  // wholly, as its engine expects.
  return cp ? cp->FromUnicode(text, capacity, out) : 0;
}
