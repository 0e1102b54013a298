#include "gui/browser/PathOps.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gui/GuiEnv.h"
#include "gui/MainScreen.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"
#include "zynkapi/zynkapi.h"

namespace {
constexpr unsigned char kPathBytes = 1, kPathUtf16 = 2;
// Deeper folders than this are not walked: a deletion that far down stops
// with an error instead of running out of stack.
constexpr int kMaxTreeDepth = 256;

bool Fits(const BrowseSearch& s, std::uint32_t attributes) {
  return (attributes & ~static_cast<std::uint32_t>(s.mask)) == 0;
}

// The driver's entry into the search's record.
void ConvertEntry(BrowseSearch* s) {
  const char* raw = reinterpret_cast<const char*>(s->info.name);
  s->byteNames = s->info.strType == 1;
  if (s->byteNames) {
    // 8-bit names of this driver build are UTF-8; bounded by the entry.
    const std::size_t n = strnlen(raw, sizeof s->info.name);
    const std::string name(raw, n);
    do_uconvert(name.c_str(), U_UTF8, s->data.name, U_CURRENT, sizeof s->data.name);
  } else {
    // UTF-16 units, terminated within the entry's room.
    char units[sizeof s->info.name + 2] = {};
    std::memcpy(units, raw, sizeof s->info.name);
    do_uconvert(units, U_UNICODE, s->data.name, U_CURRENT, sizeof s->data.name);
  }
  s->data.attrib = (s->info.attributes & kFindDirectory) ? kFindDirectory : 0;
}

int NextDriverEntry(BrowseSearch* s) {
  while (ZYNKFindNext(s->driverSearch, &s->info) == 0)
    if (Fits(*s, s->info.attributes)) {
      ConvertEntry(s);
      return 0;
    }
  return -1;
}

int NextLocalEntry(BrowseSearch* s) {
  while (dirent* e = ::readdir(s->dir)) {
    if (::fnmatch(s->pattern.c_str(), e->d_name, 0) != 0) continue;
    struct stat st {};
    const std::string full = s->folder + e->d_name;
    const std::uint32_t attrib = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? kFindDirectory : 0;
    if (!Fits(*s, attrib)) continue;
    if (std::strlen(e->d_name) >= sizeof s->data.name) continue;  // no room for the name: not listed
    std::strcpy(s->data.name, e->d_name);
    s->data.attrib = attrib;
    return 0;
  }
  return -1;
}

void ShowScanning(const std::string& path) {
  char text[kBrowsePathRoom + 64];
  const char* scanning = getMessage(1975);
  std::snprintf(text, sizeof text, "%s '%s' ...", scanning ? scanning : "", path.c_str());
  if (CMainScreen* m = MainScreen()) m->SetStatus(0, text);
}

int RemoveFile(const char* path) {
  if (std::remove(path) == 0) return 0;
  MakeWritable(path);
  return std::remove(path);
}

// True when the volume's folder holds nothing but "." and "..".
bool IsEmptyVolumeFolder(ZYNK::CRWBlock* block, const char* path) {
  std::string pattern = path;
  while (!pattern.empty() && pattern.back() == '/') pattern.pop_back();
  pattern += "/*";
  BrowseSearch s;
  bool empty = true;
  for (int r = FindFirstEntry(block, pattern.c_str(), &s, kFindAll); r == 0 && empty; r = FindNextEntry(&s))
    empty = std::strcmp(s.data.name, ".") == 0 || std::strcmp(s.data.name, "..") == 0;
  FindCloseEntry(&s);
  return empty;
}

int RemoveTree(const std::string& full, dev_t device, int depth) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return -1;
  // A link is an entry of this folder like a file: removed, never followed.
  if (!S_ISDIR(st.st_mode)) {
    const int r = RemoveFile(full.c_str());
    MainIdle();
    return r;
  }
  // Another file system mounted inside is not part of the folder.
  if (st.st_dev != device || depth > kMaxTreeDepth) {
    errno = EXDEV;
    return -1;
  }
  ShowScanning(full);
  DIR* d = ::opendir(full.c_str());
  if (!d) return -1;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& n : names) {
    const int r = RemoveTree(full + "/" + n, device, depth + 1);
    if (r != 0) return r;
    ShowScanning(full);
  }
  const int r = ::rmdir(full.c_str());
  if (r == 0) MainIdle();
  return r;
}
}  // namespace

int FindFirstEntry(ZYNK::CRWBlock* block, const char* pattern, BrowseSearch* s, int mask) {
  if (!s || !pattern) return -1;
  FindCloseEntry(s);
  s->mask = mask;
  s->data = BrowseFindData{};
  if (block) {
    std::vector<char> wide(kBrowsePathRoom + 2, 0);
    do_uconvert(pattern, U_CURRENT, wide.data(), U_UNICODE, static_cast<int>(kBrowsePathRoom));
    if (ZYNKFindFirst(block, kPathUtf16, wide.data(), &s->info, &s->driverSearch) != 0) {
      s->driverSearch = nullptr;
      return -1;
    }
    if (Fits(*s, s->info.attributes)) {
      ConvertEntry(s);
      return 0;
    }
    if (NextDriverEntry(s) == 0) return 0;
    FindCloseEntry(s);
    return -1;
  }
  const std::string p = pattern;
  const std::size_t slash = p.rfind('/');
  s->folder = slash == std::string::npos ? "./" : p.substr(0, slash + 1);
  s->pattern = slash == std::string::npos ? p : p.substr(slash + 1);
  s->dir = ::opendir(s->folder.c_str());
  if (!s->dir) return -1;
  if (NextLocalEntry(s) == 0) return 0;
  FindCloseEntry(s);
  return -1;
}

int FindNextEntry(BrowseSearch* s) {
  if (!s) return -1;
  if (s->driverSearch) return NextDriverEntry(s);
  return s->dir ? NextLocalEntry(s) : -1;
}

void FindCloseEntry(BrowseSearch* s) {
  if (!s) return;
  if (s->driverSearch) ZYNKFindClose(s->driverSearch);
  s->driverSearch = nullptr;
  if (s->dir) ::closedir(s->dir);
  s->dir = nullptr;
}

int IsDirectoryPath(ZYNK::CRWBlock* block, const char* path) {
  if (!path) return -1;
  if (!block) {
    struct stat st {};
    if (::stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
  }
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The root of a volume is its top folder; it is no entry of any folder.
  if (p.empty() || p == "/") return 1;
  BrowseSearch s;
  if (FindFirstEntry(block, p.c_str(), &s, kFindAll) != 0) return -1;
  const int result = (s.data.attrib & kFindDirectory) ? 1 : 0;
  FindCloseEntry(&s);
  return result;
}

bool PathExists(ZYNK::CRWBlock* block, const char* path) {
  return block ? IsDirectoryPath(block, path) != -1 : FileExists(path);
}

int MakeFolder(ZYNK::CRWBlock* block, const char* path) {
  if (!path) return 1;
  if (block) {
    const std::uint32_t e = ZYNKCreateDir(block, kPathBytes, path);
    return e == 0 ? 0 : e == kDriverNameExists ? 2 : 1;
  }
  // Folders the program makes are the owner's to change.
  if (::mkdir(path, 0755) == 0) return 0;
  return errno == EEXIST ? 2 : 1;
}

int RenamePath(ZYNK::CRWBlock* block, const char* oldPath, const char* newPath) {
  if (!oldPath || !newPath) return 1;
  if (block) return ZYNKRenameFile(block, kPathBytes, oldPath, newPath) == 0 ? 0 : 1;
  if (std::strcmp(oldPath, newPath) == 0) return 0;
  // A plain rename() would replace a file of the new name: a rename never
  // deletes another file.
  if (::renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return 1;
  struct stat st {};
  if (::lstat(newPath, &st) == 0) return 1;
  return std::rename(oldPath, newPath) == 0 ? 0 : 1;
}

int DeletePath(ZYNK::CRWBlock* block, const char* path, bool isFolder) {
  if (!path) return 1;
  if (block) {
    // A driver may remove a folder with what is in it: only an empty one is
    // handed to it.
    if (isFolder && !IsEmptyVolumeFolder(block, path)) return 1;
    const std::uint32_t e = isFolder ? ZYNKDeleteDir(block, kPathBytes, path) : ZYNKDeleteFile(block, kPathBytes, path);
    return e == 0 ? 0 : 1;
  }
  int r;
  if (isFolder) {
    r = RemoveLocalTree(true, path, "");
    if (CMainScreen* m = MainScreen()) m->SetStatus(0, nullptr);
  } else {
    r = RemoveFile(path);
  }
  if (r == 0) return 0;
  return errno == ENOTEMPTY ? 2 : 1;
}

int RemoveLocalTree(bool isFolder, const char* folder, const char* name) {
  if (!folder) return -1;
  const std::string full = name && *name ? std::string(folder) + "/" + name : std::string(folder);
  struct stat st {};
  if (!isFolder) {
    const int r = RemoveFile(full.c_str());
    MainIdle();
    return r;
  }
  if (::lstat(full.c_str(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    // A link given as the folder: the link goes, what it names stays.
    const int r = ::unlink(full.c_str());
    MainIdle();
    return r;
  }
  if (!S_ISDIR(st.st_mode)) return 0;
  return RemoveTree(full, st.st_dev, 0);
}

int MakeWritable(const char* path) {
  struct stat st {};
  if (!path || ::lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return -1;
  return ::chmod(path, (st.st_mode & 07777) | S_IWUSR);
}
