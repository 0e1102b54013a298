#pragma once
// The shared images of the ReiserFS engine's tests, and the two helpers
// they are made and read with. No kernel here mounts ReiserFS, so a
// populated volume is made by mkreiserfs and then given a tree of files
// written block by block (Populate); reiserfsck --check must accept it
// before any test uses it. Its files are read back through one
// debugreiserfs -d listing per volume (FilesOf): the tree walk, the names
// and the block lists are the tool's, the blocks are read from the image.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace reiserfix {

// The first sector of every volume on the tests' disks.
inline constexpr std::uint32_t kVolumeFirst = 2048;

// "reiseng-volumes": one volume file per row, made by mkreiserfs.
struct VolumeCase {
  const char* name;
  std::uint32_t sectors;
  std::vector<std::string> args;   // mkreiserfs options
};
inline const std::vector<VolumeCase>& VolumeCases() {
  static const std::vector<VolumeCase> cases = {
      {"v36_4k", 131072, {}},
      {"v35_4k", 131072, {"--format", "3.5"}},
      {"v36_1k", 40000, {"-b", "1024"}},
      // More than one bitmap block, and a last one that maps part of a byte.
      {"v36_4k_big", 2 * 262144 + 8 * 13, {}},
  };
  return cases;
}

// Populated volumes on a disk ("reiseng-pop-36", "reiseng-pop-35-1k",
// "reiseng-cut"): files and folders whose data and tree nodes lie at the
// volume's end, so that a shrink moves them all.
struct PopulatedCase {
  const char* fixture;
  const char* format;              // mkreiserfs --format
  std::uint32_t blockSize;
  std::uint32_t sectors;           // of the volume
  std::uint32_t files;             // in /many
};
inline constexpr PopulatedCase kPop36{"reiseng-pop-36", "3.6", 4096, 262144, 300};
// 1 KiB blocks: a tree of three levels.
inline constexpr PopulatedCase kPop35{"reiseng-pop-35-1k", "3.5", 1024, 65536, 400};
// Small (1 KiB blocks keep the journal small), for the power-loss test.
inline constexpr PopulatedCase kCut{"reiseng-cut", "3.6", 1024, 24000, 60};

// Fills the volume at offset of an image (made by mkreiserfs, with nothing
// in it yet) with the files (path -> contents; a block of zeros becomes a
// hole). Data blocks and tree nodes are taken from the volume's end
// downwards. The reason in *error when it fails.
bool Populate(const std::string& image, std::uint64_t offset, const std::map<std::string, std::string>& files,
              std::string* error);
// The files a populated case holds.
std::map<std::string, std::string> FilesOf(const PopulatedCase& c);

// Every file and folder of the volume at offset of an image, by one
// debugreiserfs -d: "/path" -> SHA-256 of its contents, folders "dir", as
// testrig::TreeManifest gives them. Empty with *error set on failure.
std::map<std::string, std::string> ListVolume(const std::string& image, std::uint64_t offset, std::uint64_t sectors,
                                              std::string* error);

// The number after label in a tool's text, ~0 without it.
inline std::uint64_t Field(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + label.size()));
}

}  // namespace reiserfix
