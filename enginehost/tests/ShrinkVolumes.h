#pragma once
// The populated volumes the shrink power-cut tests cut half way through
// their moves: one partition of a small MBR disk, formatted by the real
// formatter, a filler file written first, then the files, then the filler
// deleted, so that the files begin well into the volume and a shrink to
// 70 % moves those past its new end into the filler's place. Shared
// fixtures (recipes/MoveRecipes.cpp); a test shrinks its own copy.
#include <cstdint>
#include <map>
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

inline testrig::PartSpan Span(std::uint64_t sectors, const Volume& v) { return {kStart, sectors, v.type}; }

inline std::map<std::string, std::string> Files(const Volume& v) { return movecut::Files(v.fileBytes); }

}  // namespace shrinkcut
