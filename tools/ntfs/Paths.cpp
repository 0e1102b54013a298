#include "tools/ntfs/Paths.h"

#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/MountSource.h"

namespace ntools {

namespace {
std::string g_mountTable = "/proc/mounts";

// One line of the mount table, copied out of the C library's buffer.
struct MountRow {
  std::string fsname, dir, type, options;
  int freq = 0, passno = 0;
};

// The first entry of the mount table (not "none") whose source is the
// device: by its name or its other name, or by the bytes it holds, so that
// an image file named relatively or through a linked folder, or reached
// through a loop device, is found as well as its exact path is.
bool FindMount(const char* device, bool verbose, MountRow* out) {
  std::string other;
  if (const char* o = GetAnotherName(device, verbose)) other = o;
  zmount::Extent volume;
  const bool known = zmount::ExtentOf(device, &volume);
  FILE* table = ::setmntent(g_mountTable.c_str(), "r");
  if (table == nullptr) return false;
  bool found = false;
  while (mntent* e = ::getmntent(table)) {
    if (std::strcmp(e->mnt_fsname, "none") == 0) continue;
    if (std::strcmp(e->mnt_fsname, device) == 0 || (!other.empty() && other == e->mnt_fsname) ||
        (known && zmount::SourceReaches(e->mnt_fsname, volume))) {
      *out = {e->mnt_fsname, e->mnt_dir, e->mnt_type, e->mnt_opts, e->mnt_freq, e->mnt_passno};
      found = true;
      break;
    }
  }
  ::endmntent(table);
  return found;
}

// Whether `path` begins with `prefix` followed by its end or '/'.
bool HasPrefix(const char* path, const char* prefix, std::size_t* length) {
  const std::size_t n = std::strlen(prefix);
  if (n == 0 || std::strncmp(path, prefix, n) != 0) return false;
  if (path[n] != 0 && path[n] != '/') return false;
  *length = n;
  return true;
}

void Replace(char** out, const char* value) {
  if (out == nullptr) return;
  std::free(*out);
  *out = value != nullptr ? strdup(value) : nullptr;
}

// A device that a file system has mounted: the outputs name the mount, so
// that the path reaches the volume through it and never behind its back.
void SetMounted(const MountRow& row, const char* rest, bool verbose, char** device, char** mountPoint,
                char** options, char** fsType, char** relative, bool* mounted) {
  if (verbose) {
    std::printf("ParsePath: Found mounted device: %s %s %s %s\n", row.fsname.c_str(), row.dir.c_str(),
                row.type.c_str(), row.options.c_str());
  }
  Replace(device, row.fsname.c_str());
  Replace(mountPoint, row.dir.c_str());
  Replace(options, row.options.c_str());
  Replace(fsType, row.type.c_str());
  Replace(relative, rest[0] != 0 ? rest : "/.");
  if (mounted != nullptr) *mounted = true;
  if (verbose) std::printf("ParsePath: Path is mounted\nParsePath: Relative path \"%s\"\n", rest);
}

// The first prefix of the path, ending before a later '/', that exists and
// is not a directory: the device; the rest is the path inside its volume.
const char* DeviceOfPath(const char* path, bool verbose, char** device, char** mountPoint, char** options,
                         char** fsType, char** relative, bool* mounted) {
  for (const char* slash = std::strchr(path + 1, '/'); slash != nullptr; slash = std::strchr(slash + 1, '/')) {
    const std::size_t prefix = std::size_t(slash - path);
    if (prefix >= 4096) return nullptr;
    const std::string head(path, prefix);
    struct stat st{};
    if (::stat(head.c_str(), &st) != 0) return nullptr;
    if (S_ISDIR(st.st_mode)) continue;
    if (verbose) std::printf("ParsePath: Found device: %.*s  %s\n", int(prefix), path, slash);
    MountRow row;
    if (FindMount(head.c_str(), false, &row)) {
      SetMounted(row, slash, verbose, device, mountPoint, options, fsType, relative, mounted);
      return slash;
    }
    Replace(device, head.c_str());
    Replace(relative, slash);
    if (verbose) std::printf("ParsePath: Path is not mounted\nParsePath: Relative path \"%s\"\n", slash);
    return slash;
  }
  return nullptr;
}
}  // namespace

void SetMountTable(const char* path) { g_mountTable = path; }

bool GetAbsPath(const char* path, bool verbose, char* buffer, std::size_t size) {
  if (verbose) std::printf("GetAbsPath input: \"%s\"\n", path);
  if (size == 0) {
    std::fprintf(stderr, "Invalid arguments\n");
    return false;
  }
  char saved[4096];
  if (::getcwd(saved, sizeof saved) == nullptr) {
    std::perror("getcwd failed");
    return false;
  }
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::fprintf(stderr, "Invalid relative path \"%s\"\n", path);
    return false;
  }
  // The folder to change into and what follows it. A path that runs
  // through a file (an image file or a device node, such as disk.img/dir)
  // reaches into that volume: the folders before the file are made absolute
  // and the rest, from the file on, is kept as it stands.
  std::string head(path, std::size_t(slash - path));
  const char* tail = slash + 1;
  const char* previous = nullptr;
  for (const char* s = std::strchr(path, '/'); s != nullptr && s <= slash; s = std::strchr(s + 1, '/')) {
    const std::string prefix(path, std::size_t(s - path));
    struct stat st{};
    if (prefix.empty()) {
      previous = s;
      continue;
    }
    if (::stat(prefix.c_str(), &st) != 0) break;
    if (!S_ISDIR(st.st_mode)) {
      head = previous != nullptr ? std::string(path, std::size_t(previous - path)) : std::string(".");
      tail = previous != nullptr ? previous + 1 : path;
      break;
    }
    previous = s;
  }
  if (head.size() > size - 1) head.resize(size - 1);
  std::memcpy(buffer, head.c_str(), head.size() + 1);
  // "/name" has an empty head: the root.
  if (::chdir(head.empty() ? "/" : buffer) != 0) {
    std::perror("chdir failed");
    std::fprintf(stderr, "Can't change directory to \"%s\"\n", buffer);
    return false;
  }
  bool ok = true;
  if (::getcwd(buffer, size) == nullptr) {
    std::perror("getcwd failed");
    ok = false;
  } else {
    std::size_t n = std::strlen(buffer);
    const bool addSlash = n == 0 || buffer[n - 1] != '/';
    if (n + (addSlash ? 1 : 0) + std::strlen(tail) < size) {
      if (addSlash) buffer[n++] = '/';
      std::strcpy(buffer + n, tail);
    } else {
      std::fprintf(stderr, "Input buffer %lu chars is too small\n", static_cast<unsigned long>(size));
      ok = false;
    }
  }
  if (::chdir(saved) != 0) {
    std::perror("chdir failed");
    std::fprintf(stderr, "Can't restore original directory \"%s\"\n", saved);
    return false;
  }
  if (ok && verbose) std::printf("GetAbsPath output: \"%s\"\n", buffer);
  return ok;
}

const char* GetAnotherName(const char* device, bool verbose) {
  static char result[4096];
  struct stat st{};
  if (device == nullptr || std::strlen(device) <= 5 || std::strncmp(device, "/dev/", 5) != 0) return nullptr;
  if (::lstat(device, &st) != 0) return nullptr;
  const char* rest = device + 5;
  struct stat target{};
  const bool isBlock = ::stat(device, &target) == 0 && S_ISBLK(target.st_mode);
  if (isBlock && std::strchr(rest, '/') == nullptr) {
    if (!S_ISLNK(st.st_mode)) return nullptr;
    char link[4000];
    const ssize_t n = ::readlink(device, link, sizeof link - 1);
    if (n <= 0) return nullptr;
    link[n] = 0;
    if (link[0] == '/') std::snprintf(result, sizeof result, "%s", link);
    else std::snprintf(result, sizeof result, "/dev/%s", link);
    return result;
  }
  DIR* dir = ::opendir("/dev");
  if (dir == nullptr) return nullptr;
  const char* found = nullptr;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || std::strcmp(e->d_name, "root") == 0) {
      continue;
    }
    char entry[4096];
    std::snprintf(entry, sizeof entry, "/dev/%s", e->d_name);
    struct stat es{};
    if (::stat(entry, &es) != 0 || !S_ISBLK(es.st_mode)) continue;
    char link[4096];
    const ssize_t n = ::readlink(entry, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    if (std::strcmp(link, rest) == 0) {
      std::snprintf(result, sizeof result, "%s", entry);
      if (verbose) std::printf("GetAnotherName: Link \"%s\" links to \"%s\"\n", result, device);
      found = result;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

const char* GetMount(const char* device, bool verbose) {
  static char result[512];
  if (verbose) std::printf("GetMount: \"%s\"\n", device);
  MountRow row;
  if (!FindMount(device, verbose, &row)) {
    if (verbose) std::printf("GetMount: Device is not mounted\n");
    return nullptr;
  }
  std::snprintf(result, sizeof result, "%s %s %s %d %d", row.dir.c_str(), row.type.c_str(), row.options.c_str(),
                row.freq, row.passno);
  if (verbose) std::printf("GetMount found: \"%s\"\n", result);
  return result;
}

int CheckDevice(const char* device, bool verbose, const char* consequence, bool consequenceFirst) {
  if (device == nullptr) {
    std::fprintf(stderr, "Device is not supplied\n");
    return -2;
  }
  if (consequence == nullptr) return 0;
  const char* mount = GetMount(device, verbose);
  if (mount == nullptr) return 0;
  if (consequenceFirst) {
    std::fprintf(stderr, "\n%s\nThe device \"%s\" is mounted as \"%s\"\n\n", consequence, device, mount);
  } else {
    std::fprintf(stderr, "\nThe device \"%s\" is mounted as \"%s\"\n%s\n\n", device, mount, consequence);
  }
  return -3;
}

const char* ParsePath(const char* path, bool verbose, char** device, char** mountPoint, char** options,
                      char** fsType, char** relative, bool* mounted) {
  for (char** out : {device, mountPoint, options, fsType, relative}) {
    if (out != nullptr) *out = nullptr;
  }
  if (mounted != nullptr) *mounted = false;
  if (verbose) std::printf("ParsePath: \"%s\"\n", path);
  // A path that runs through a file (an image file or a device node, such
  // as /dev/sdb1/Windows or disk.img/Users) reaches into that volume: no
  // mounted file system can hold such a path, but one can hold the volume.
  if (const char* rest = DeviceOfPath(path, verbose, device, mountPoint, options, fsType, relative, mounted)) {
    return rest;
  }
  FILE* table = ::setmntent(g_mountTable.c_str(), "r");
  if (table == nullptr) return nullptr;
  std::size_t best = 0;
  bool matched = false;
  while (mntent* e = ::getmntent(table)) {
    if (std::strcmp(e->mnt_fsname, "none") == 0 || std::strcmp(e->mnt_fsname, "/dev") == 0 ||
        std::strcmp(e->mnt_fsname, "udev") == 0) {
      continue;
    }
    std::size_t length = 0;
    const char* how = nullptr;
    if (std::strlen(e->mnt_dir) > 1 && HasPrefix(path, e->mnt_dir, &length)) {
      how = "ParsePath: Found mounted directory: %s %s %s %s\n";
    } else if (HasPrefix(path, e->mnt_fsname, &length)) {
      how = "ParsePath: Found mounted device: %s %s %s %s\n";
    } else if (const char* other = GetAnotherName(e->mnt_fsname, false); other != nullptr &&
                                                                        HasPrefix(path, other, &length)) {
      how = "ParsePath: Found mounted device by link: %s %s %s %s\n";
    }
    if (how == nullptr) continue;
    if (verbose) std::printf(how, e->mnt_fsname, e->mnt_dir, e->mnt_type, e->mnt_opts);
    if (!matched || length > best) {
      matched = true;
      best = length;
      Replace(device, e->mnt_fsname);
      Replace(mountPoint, e->mnt_dir);
      Replace(options, e->mnt_opts);
      Replace(fsType, e->mnt_type);
      Replace(relative, path[length] != 0 ? path + length : "/.");
    }
  }
  ::endmntent(table);
  if (matched) {
    if (mounted != nullptr) *mounted = true;
    if (verbose) {
      std::printf("ParsePath: Path is mounted\n");
      std::printf("ParsePath: Relative path \"%s\"\n", path + best);
    }
    return path + best;
  }
  const std::size_t n = std::strlen(path);
  if (n > 5 && std::strncmp(path, "/dev/", 5) == 0) {
    if (verbose) std::printf("ParsePath: Try to parse /dev/XXX for \"%s\"\n", path);
    const char* slash = std::strchr(path + 5, '/');
    MountRow row;
    if (slash == nullptr && FindMount(path, false, &row)) {
      // Mounted under another name than the one given.
      SetMounted(row, path + n, verbose, device, mountPoint, options, fsType, relative, mounted);
      return path + n;
    }
    if (slash == nullptr) {
      Replace(device, path);
      Replace(relative, "/.");
      if (verbose) std::printf("ParsePath: Path is not mounted\nParsePath: No relative path\n");
      return nullptr;
    }
    if (verbose) std::printf("ParsePath: Path is not mounted\n");
  }
  if (path[0] == '/') {
    Replace(relative, path);
    Replace(mountPoint, "/");
    if (mounted != nullptr) *mounted = true;
    return path;
  }
  if (verbose) std::printf("ParsePath: No relative path\n");
  return nullptr;
}

}  // namespace ntools
