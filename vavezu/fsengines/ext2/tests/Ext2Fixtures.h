#pragma once
// The shared images of the ext2/ext3 engine's tests: what each recipe makes
// and what the tests expect of it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"

namespace ext2fix {

// Options of mke2fs for volumes as older versions made them: 128-byte
// inodes, no attribute blocks, no resize inode, no hashed folders.
inline const std::vector<std::string> kPlainFeatures = {"-I", "128", "-O", "^dir_index,^resize_inode,^ext_attr"};

// "ext2-volumes": one volume file per row, named by it.
struct VolumeCase {
  const char* name;
  const char* kind;                 // mke2fs -t
  std::uint32_t sectors;
  std::vector<std::string> args;    // after the kind
  bool handled;                     // the engine would resize it (its parameter check takes it)
  bool probed;                      // the probe takes it
  std::uint8_t type;                // type code when probed
};

inline const std::vector<VolumeCase>& VolumeCases() {
  static const std::vector<VolumeCase> cases = {
      {"ext2_1k", "ext2", 40960, {"-b", "1024", "-I", "128", "-O", "^dir_index,^resize_inode,^ext_attr"}, true, true, 5},
      {"ext2_4k_rev0", "ext2", 65536, {"-b", "4096", "-r", "0"}, true, true, 5},
      {"ext3_2k", "ext3", 49152, {"-b", "2048", "-I", "128", "-O", "^dir_index,^resize_inode,^ext_attr"}, true, true, 8},
      {"ext3_hashed", "ext3", 32768, {"-b", "1024", "-I", "128", "-O", "^resize_inode,^ext_attr"}, true, true, 8},
      // Today's defaults: 256-byte inodes, the resize inode, attribute blocks.
      {"ext2_default", "ext2", 32768, {}, true, true, 5},
      {"ext3_default", "ext3", 32768, {}, true, true, 8},
      // Features ext4 shares with them that leave the block layout as it is.
      {"ext2_wide_inodes", "ext2", 32768, {"-O", "huge_file,dir_nlink,extra_isize"}, true, true, 5},
      // ext4: extents, flexible groups, checksums; not taken at all.
      {"ext4_default", "ext4", 65536, {}, false, false, 0},
  };
  return cases;
}

inline const std::map<std::string, std::string> kFiles = {
    {"etc/hostname", "volume\n"},
    {"data/blob.bin", std::string(300000, 'b')},
    {"data/deep/er/odd.txt", std::string(5000, 'o')}};

// Populated volumes for resizes ("ext2-pop-1k", "ext3-pop-4k", "ext2-cut",
// "ext2-tind"): a folder of many files, a file reaching double-indirect
// blocks, a sparse file, hard links, short and long symbolic links and a
// deep folder.
struct PopulatedCase {
  const char* fixture;
  const char* kind;
  std::uint32_t blockSize;
  std::uint32_t sectors;
  std::uint32_t files;       // in /many
  std::uint32_t inodes;      // mke2fs -N, 0: its default
  std::uint32_t removed;     // the first files removed again (debugfs), so that
                             // the last groups' inodes fit in the first ones
  bool huge = false;         // a sparse 1 GiB file whose blocks, triple-indirect
                             // ones among them, lie in the second group
};
inline constexpr PopulatedCase kPop1k{"ext2-pop-1k", "ext2", 1024, 131072, 10000, 0, 3000};
inline constexpr PopulatedCase kPop4k{"ext3-pop-4k", "ext3", 4096, 196608, 10000, 0, 0};
// Small, with few inodes per group, so that a shrink moves inodes and
// blocks in every stage: the power-loss volume.
inline constexpr PopulatedCase kCut{"ext2-cut", "ext2", 1024, 24576, 400, 512, 200};
// Two groups of 1 KiB blocks: a shrink to the first moves the 1 GiB file's
// blocks, every level of indirect blocks with them.
inline constexpr PopulatedCase kTind{"ext2-tind", "ext2", 1024, 32768, 20, 0, 0, true};
// Where the huge file has data, and how much at each place.
inline constexpr std::uint64_t kHugeSize = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kHugeData[] = {0, 100u << 20, 700u << 20, kHugeSize - 5000};

// Volumes as today's mke2fs makes them (256-byte inodes, attribute blocks,
// the resize inode, hashed folders unless told otherwise), four groups of
// 8 MiB, each an MBR disk image with the volume at kVolumeFirst and room
// behind it. The fill: a hashed folder of many entries (two index levels
// with 1 KiB blocks), a deep folder, hard links, attributes in the inode and
// in blocks (one block shared by two files, one on a symbolic link kept in
// its inode), and data and inodes in the last two groups, which a shrink to
// two groups moves. The hashed folder of "ext3-today" holds 20,000 entries:
// most are further names of its files, so that the inodes fit in the two
// groups a shrink keeps.
struct ModernCase {
  const char* fixture;
  const char* kind;
  std::vector<std::string> args;  // after the kind
  std::uint32_t blockSize;
  std::uint32_t links = 0;        // further names in /hash
};
inline constexpr std::uint32_t kModernSectors = 65536;      // 32 MiB
inline constexpr std::uint32_t kModernHashed = 2500;        // files made in /hash
inline constexpr std::uint32_t kModernRemoved = 600;        // ... and removed again
inline constexpr std::uint32_t kModernLinks = 18100;        // further names of the others
inline std::uint32_t EntriesOf(const ModernCase& c) { return kModernHashed - kModernRemoved + c.links; }
inline const std::vector<ModernCase>& ModernCases() {
  static const std::vector<ModernCase> cases = {
      {"ext2-today", "ext2", {"-b", "1024"}, 1024},
      {"ext3-today", "ext3", {"-b", "1024"}, 1024, kModernLinks},
      {"ext2-today-i128", "ext2", {"-b", "1024", "-I", "128"}, 1024},
      {"ext3-today-4k", "ext3", {"-b", "4096", "-g", "2048"}, 4096},
      {"ext2-today-nores", "ext2", {"-b", "1024", "-O", "^resize_inode"}, 1024},
      {"ext2-today-nohash", "ext2", {"-b", "1024", "-O", "^dir_index"}, 1024},
  };
  return cases;
}
// The files that carry attributes, for one ea_list run over all of them.
inline const std::vector<std::string> kModernAttributed = {
    "/attr/small", "/attr/large", "/attr/shared1", "/attr/shared2", "/attr/link", "/d1/d2/d3/d4/d5/d6/d7/d8/leaf",
    "/tail.bin", "/tail2.bin"};

// "ext2-reserve", "ext3-reserve": a small volume of today's mke2fs with groups of 256
// blocks of 1 KiB, whose descriptor table of one block has one reserved
// block behind it: 64 groups fit, a grow past them moves the bitmaps and
// inode tables of every group with a superblock copy. Full first groups, so
// that data lies in the way.
inline constexpr std::uint32_t kReserveSectors = 4096;     // 8 groups
inline constexpr std::uint32_t kReservePast = 2 * 70 * 256;  // 70 groups: three descriptor blocks
inline constexpr std::uint32_t kReserveFiles = 150;

// The first sector of every volume of the resize tests.
inline constexpr std::uint32_t kVolumeFirst = 2048;

}  // namespace ext2fix
