#pragma once
// The populated volumes the power-cut tests move: one partition in the
// middle of a small MBR disk, free space on both sides of it, formatted by
// the real formatter and filled with files of pseudo-random data spread over
// most of the volume, so that every stage of a move carries live data.
// Shared fixtures (recipes/MoveRecipes.cpp); a test moves its own copy.
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "tests/fixtures/Fixtures.h"

namespace movecut {

struct Volume {
  const char* fixture;
  testrig::Fs fs;
  const char* type;       // the table entry's type id
  std::uint64_t diskMiB;
  std::uint64_t start;    // sectors
  std::uint64_t sectors;
  std::uint64_t fileBytes;  // how much the files hold together
};

// Each volume starts 8 MiB into its disk and leaves more than that free
// behind it.
inline constexpr Volume kExt3{"cutmove-ext3", testrig::Fs::kExt3, "83", 64, 16384, 49152, 15 << 20};
inline constexpr Volume kFat32{"cutmove-fat32", testrig::Fs::kFat32, "c", 96, 16384, 81920, 26 << 20};
inline constexpr Volume kNtfs{"cutmove-ntfs", testrig::Fs::kNtfs, "7", 64, 16384, 49152, 13 << 20};
inline constexpr const Volume* kVolumes[] = {&kExt3, &kFat32, &kNtfs};

inline testrig::PartSpan Span(const Volume& v) { return testrig::PartSpan{v.start, v.sectors, v.type}; }

// Files of 20 KiB to 1 MiB, a few folders deep, until they hold `total`
// bytes; the same list every time.
inline std::map<std::string, std::string> Files(std::uint64_t total) {
  std::map<std::string, std::string> files;
  std::mt19937 random(44);
  std::uint64_t held = 0;
  for (int i = 0; held < total; ++i) {
    const std::size_t size = std::min<std::uint64_t>(20480 + random() % (1 << 20), total - held);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::string folder = i % 3 == 0 ? "" : i % 3 == 1 ? "docs/" : "docs/deep/";
    files[folder + "file" + std::to_string(i) + ".bin"] = std::move(data);
    held += size;
  }
  files["readme.txt"] = "a moved volume keeps every file\n";
  return files;
}

}  // namespace movecut
