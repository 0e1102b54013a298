#pragma once
// The populated volumes the shrink power-cut tests cut half way through
// their moves: one partition of a small MBR disk, formatted by the real
// formatter, a filler file written first, then the files, then the filler
// deleted, so that the files begin well into the volume and a shrink to
// 70 % moves those past its new end into the filler's place. The files are
// of 20 KiB to 1 MiB in three folders, or a mixed tree as a user's disk
// holds it, written by the real file system's own driver (ntfs-3g, mtools,
// the kernel's through a loop mount). Shared fixtures
// (recipes/MoveRecipes.cpp); a test shrinks its own copy.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "enginehost/tests/MoveVolumes.h"
#include "tests/fixtures/Fixtures.h"

namespace shrinkcut {

struct Volume {
  const char* fixture;
  testrig::Fs fs;
  const char* type;           // the table entry's type id
  std::uint64_t fillerBytes;  // written before the files, deleted after them
  std::uint64_t fileBytes;    // how much the files hold together
  bool mixed = false;         // the mixed tree (MixedFiles)
};

// Each volume is 64 MiB at sector 2048 of a disk just large enough.
inline constexpr std::uint64_t kStart = 2048;
inline constexpr std::uint64_t kSectors = 131072;
inline constexpr std::uint64_t kNewSectors = kSectors * 70 / 100;
// ntfs-3g keeps the first eighth of the volume for $MFT: its filler starts
// after it.
inline constexpr Volume kNtfs{"cutshrink-ntfs", testrig::Fs::kNtfs, "7", 22u << 20, 24u << 20};
inline constexpr Volume kFat32{"cutshrink-fat32", testrig::Fs::kFat32, "c", 28u << 20, 24u << 20};
inline constexpr Volume kExt3{"cutshrink-ext3", testrig::Fs::kExt3, "83", 26u << 20, 24u << 20};
inline constexpr const Volume* kVolumes[] = {&kNtfs, &kFat32, &kExt3};
inline constexpr Volume kMixedNtfs{"cutmixed-ntfs", testrig::Fs::kNtfs, "7", 22u << 20, 24u << 20, true};
inline constexpr Volume kMixedFat32{"cutmixed-fat32", testrig::Fs::kFat32, "c", 28u << 20, 24u << 20, true};
inline constexpr Volume kMixedExt3{"cutmixed-ext3", testrig::Fs::kExt3, "83", 26u << 20, 24u << 20, true};
inline constexpr const Volume* kMixedVolumes[] = {&kMixedNtfs, &kMixedFat32, &kMixedExt3};

inline testrig::PartSpan Span(std::uint64_t sectors, const Volume& v) { return {kStart, sectors, v.type}; }

// A user's tree in small: files of 0 bytes to 2 MiB, most of them small and
// one in twenty empty, spread over 8 folders two deep, until they hold
// `total` bytes; the same list every time.
inline std::map<std::string, std::string> MixedFiles(std::uint64_t total) {
  static const char* const kFolders[] = {"Documents/", "Documents/Letters/", "Pictures/", "Pictures/2019/",
                                         "Music/",     "Projects/",          "Projects/src/", "Downloads/"};
  std::map<std::string, std::string> files;
  std::mt19937 random(41);
  std::uint64_t held = 0;
  for (int i = 1; held < total; ++i) {
    const double u = static_cast<double>(random()) / 4294967296.0;
    std::uint64_t size = i % 20 == 0 ? 0 : static_cast<std::uint64_t>(std::pow(u, 3.3) * (2u << 20));
    size = std::min(size, total - held);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    files[std::string(kFolders[i % 8]) + "file" + std::to_string(i) + ".bin"] = std::move(data);
    held += size;
  }
  return files;
}

inline std::map<std::string, std::string> Files(const Volume& v) {
  return v.mixed ? MixedFiles(v.fileBytes) : movecut::Files(v.fileBytes);
}

}  // namespace shrinkcut
