#include "common/MountSource.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace zmount {
namespace {

// A loop device over a loop device over ... is followed this deep, so that
// a sysfs tree that lies cannot hold the search.
constexpr int kMaxDepth = 8;

// The first line of a small kernel file, without its line feed.
bool ReadLine(const std::string& path, std::string* out) {
  std::ifstream in(path);
  return in && std::getline(in, *out);
}

bool ReadNumber(const std::string& path, std::uint64_t* out) {
  std::ifstream in(path);
  return in && (in >> *out);
}

bool ExtentAt(const std::string& path, const std::string& sysRoot, int depth, Extent* out);

// A block device by its number, through its folder under sysRoot/dev/block:
// a partition is a range of the disk in the folder above it, a loop device
// one of its backing file or device; any other device is a base of its own.
Extent BlockExtent(std::uint64_t rdev, const std::string& sysRoot, int depth) {
  Extent plain;
  plain.device = rdev;
  char link[96];
  std::snprintf(link, sizeof link, "/dev/block/%u:%u", major(rdev), minor(rdev));
  char real[PATH_MAX];
  if (depth >= kMaxDepth || ::realpath((sysRoot + link).c_str(), real) == nullptr) return plain;
  const std::string dir = real;
  std::uint64_t number = 0, start = 0, size = 0;
  if (ReadNumber(dir + "/partition", &number) && ReadNumber(dir + "/start", &start) &&
      ReadNumber(dir + "/size", &size)) {
    std::string disk;
    unsigned diskMajor = 0, diskMinor = 0;
    if (!ReadLine(dir + "/../dev", &disk) || std::sscanf(disk.c_str(), "%u:%u", &diskMajor, &diskMinor) != 2) {
      return plain;
    }
    // sysfs counts partitions in 512-byte units whatever the sector size.
    return SubExtent(BlockExtent(makedev(diskMajor, diskMinor), sysRoot, depth + 1), start * 512, size * 512);
  }
  std::string backing;
  if (ReadLine(dir + "/loop/backing_file", &backing) && !backing.empty()) {
    std::uint64_t offset = 0, limit = 0;
    ReadNumber(dir + "/loop/offset", &offset);
    ReadNumber(dir + "/loop/sizelimit", &limit);
    // A backing file since deleted (" (deleted)") cannot be named: the
    // loop device then stands for itself.
    Extent under;
    if (ExtentAt(backing, sysRoot, depth + 1, &under)) return SubExtent(under, offset, limit);
  }
  return plain;
}

bool ExtentAt(const std::string& path, const std::string& sysRoot, int depth, Extent* out) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    *out = Extent{};
    out->file = true;
    out->device = st.st_dev;
    out->inode = st.st_ino;
    out->length = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  if (!S_ISBLK(st.st_mode)) return false;
  *out = BlockExtent(st.st_rdev, sysRoot, depth);
  return true;
}

std::uint64_t EndOf(const Extent& e) {
  return e.length != 0 ? e.offset + e.length : std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

bool ExtentOf(const std::string& path, Extent* out, const std::string& sysRoot) {
  return ExtentAt(path, sysRoot, 0, out);
}

Extent SubExtent(const Extent& whole, std::uint64_t offset, std::uint64_t length) {
  Extent part = whole;
  part.offset = whole.offset + offset;
  if (whole.length == 0) {
    part.length = length;
  } else {
    // Past the end nothing is taken; the empty range is kept as one byte at
    // the end, so that it never reads as "to the end".
    const std::uint64_t room = whole.length > offset ? whole.length - offset : 1;
    part.length = length != 0 && length < room ? length : room;
  }
  return part;
}

bool Overlap(const Extent& a, const Extent& b) {
  if (a.file != b.file || a.device != b.device || (a.file && a.inode != b.inode)) return false;
  return a.offset < EndOf(b) && b.offset < EndOf(a);
}

bool SourceReaches(const std::string& source, const Extent& volume, const std::string& sysRoot) {
  if (source.empty() || source[0] != '/') return false;
  Extent e;
  return ExtentOf(source, &e, sysRoot) && Overlap(e, volume);
}

}  // namespace zmount
