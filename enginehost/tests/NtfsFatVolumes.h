#pragma once
// The NTFS volumes the conversion-to-FAT tests turn into FAT32, FAT16 and
// FAT12: one partition of an MBR disk, made by mkntfs and filled through
// ntfs-3g, whose names are in the POSIX namespace as ntfs-3g writes them.
// The FAT16 one holds 600 files in its root, more than a root of 512
// entries holds with their long names. Shared fixtures
// (recipes/MoveRecipes.cpp); a test converts its own copy.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"

namespace ntfsfat {

struct Volume {
  const char* fixture;
  const char* kind;       // the FAT kind asked for (the record's file-system kind)
  const char* type;       // the table entry's type id a FAT volume of that kind and size takes
  testrig::Fs fs;
  std::uint64_t sectors;  // from sector 2048
  const char* label;
  std::vector<std::string> mkntfs;
  int rootFiles;
};

// 75,000, 25,000 and 2,560 clusters of 4 KiB.
inline const Volume kFat32{"ntfs2fat-fat32", "2", "b", testrig::Fs::kFat32, 600000, "FROMNTFS", {}, 20};
inline const Volume kFat16{"ntfs2fat-fat16", "0", "6", testrig::Fs::kFat16, 200000, "SMALL", {"-c", "4096"}, 600};
inline const Volume kFat12{"ntfs2fat-fat12", "1", "1", testrig::Fs::kFat12, 20480, "TWELVE", {"-c", "4096"}, 20};
inline const Volume* const kVolumes[] = {&kFat32, &kFat16, &kFat12};

inline constexpr std::uint64_t kStart = 2048;
inline testrig::PartSpan Span(const Volume& v) { return testrig::PartSpan{kStart, v.sectors, "7"}; }

inline std::map<std::string, std::string> Files(const Volume& v) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < v.rootFiles; ++i) files["file" + std::to_string(i) + ".txt"] = "root file " + std::to_string(i) + "\n";
  for (int i = 0; i < 30; ++i)
    files["Some Folder/Long document name " + std::to_string(i) + ".text"] = std::string(3000 * i + 17, char('a' + i % 26));
  files["Some Folder/deeper/README.TXT"] = "upper case\n";
  files["a.b.c"] = "three parts\n";
  files["what?.txt"] = "a question\n";
  files["Gr\xC3\xBC\xC3\x9F" "e.txt"] = "not ASCII\n";
  return files;
}

}  // namespace ntfsfat
