#pragma once
// Whether a mount holds a volume, told by what holds their bytes rather than
// by the paths that name them. A block device, an image file, a loop device
// over either, a partition of a disk or of a loop device, and a symbolic link
// to any of them all come down to one base (an image file by its file
// system's device and inode numbers, a disk by its device number) and the
// range of its bytes they take. A mount and a volume meet when they share a
// base and their ranges overlap: "n.img", "./n.img", a path through a linked
// folder, /dev/loop0 over n.img and /dev/loop0p1 over part of it all reach
// the bytes of n.img.
#include <cstdint>
#include <string>

namespace zmount {

struct Extent {
  bool file = false;         // the base is a regular file; else a block device
  std::uint64_t device = 0;  // st_dev of the file, st_rdev of the disk
  std::uint64_t inode = 0;   // of the file
  std::uint64_t offset = 0;  // first byte of the base taken
  std::uint64_t length = 0;  // bytes taken; 0: to the base's end
};

// What the path (links followed) comes down to, through the kernel's
// account of its block devices under sysRoot ("/sys"). False when the path
// names neither a file nor a block device.
bool ExtentOf(const std::string& path, Extent* out, const std::string& sysRoot = "/sys");
// The range that starts `offset` bytes into the extent and takes `length`
// of them (0: to its end).
Extent SubExtent(const Extent& whole, std::uint64_t offset, std::uint64_t length);
// Whether the two share a byte.
bool Overlap(const Extent& a, const Extent& b);
// Whether a mount table's source (as /proc/mounts gives it) reaches a byte
// of the volume. A source that is not an absolute path ("proc", "tmpfs")
// reaches none.
bool SourceReaches(const std::string& source, const Extent& volume, const std::string& sysRoot = "/sys");

}  // namespace zmount
