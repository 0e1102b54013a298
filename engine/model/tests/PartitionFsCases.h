#pragma once
// The disk of the partition file-system tests: one partition of each file
// system in kCases, a cylinder apart, formatted with its label. A shared
// fixture (recipes/ModelRecipes.cpp); a test works on its own copy.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/PartitionRecord.h"
#include "tests/fixtures/Fixtures.h"

namespace partitionfs {

struct Case {
  testrig::Fs fs;
  const char* sfdiskType;
  std::uint64_t cylinders;
  const char* label;
  std::uint8_t typeId;
  std::uint8_t kind;
  const char* blkidType;
};

inline constexpr Case kCases[] = {
    {testrig::Fs::kFat16, "6", 4, "FATVOL", 0x06, kFsFat16, "vfat"},
    {testrig::Fs::kNtfs, "7", 4, "NTFSVOL", 0x07, kFsNtfs, "ntfs"},
    {testrig::Fs::kExt2, "83", 2, "EXTVOL", 0x83, kFsExt2, "ext2"},
    {testrig::Fs::kSwap, "82", 1, "SWAPVOL", 0x82, kFsSwap1, "swap"},
};

// The partitions of kCases in order, from the second cylinder on.
inline std::vector<testrig::PartSpan> CaseSpans() {
  std::vector<testrig::PartSpan> spans;
  std::uint64_t cyl = 1;
  for (const Case& c : kCases) {
    spans.push_back({cyl * testrig::kCyl, c.cylinders * testrig::kCyl, c.sfdiskType});
    cyl += c.cylinders;
  }
  return spans;
}

// The disk: the partitions and two spare cylinders behind them.
inline std::uint64_t CaseDiskBytes() {
  const testrig::PartSpan last = CaseSpans().back();
  return (last.start + last.sectors + 2 * testrig::kCyl) * testrig::kSector;
}

}  // namespace partitionfs
