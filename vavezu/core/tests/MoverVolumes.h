#pragma once
// The volumes the sector mover tests move: one partition of a 64 MiB (or
// larger) MBR disk, formatted by the real formatter with a few files. They are
// shared fixtures (see recipes/MoverRecipes.cpp); a test moves its own copy.
#include <map>
#include <string>

#include "tests/fixtures/Fixtures.h"

namespace movertest {

inline const std::map<std::string, std::string> kFiles = {
    {"readme.txt", "moved data stays whole\n"},
    {"dir/big.bin", std::string(300000, 'x') + std::string(70000, 'y')},
    {"dir/sub/note.txt", "three levels down\n"},
};

inline const char* FsName(testrig::Fs fs) {
  switch (fs) {
    case testrig::Fs::kExt2: return "ext2";
    case testrig::Fs::kExt3: return "ext3";
    case testrig::Fs::kFat32: return "fat32";
    default: return "fat16";
  }
}
inline testrig::Fs FsByName(const std::string& name) {
  for (testrig::Fs fs : {testrig::Fs::kExt2, testrig::Fs::kExt3, testrig::Fs::kFat32})
    if (name == FsName(fs)) return fs;
  return testrig::Fs::kFat16;
}
// The partition type id the volume's table entry carries.
inline std::string TypeOf(testrig::Fs fs) {
  return fs == testrig::Fs::kExt2 || fs == testrig::Fs::kExt3 ? "83" : fs == testrig::Fs::kFat32 ? "c" : "6";
}

// The shared fixture holding the volume of `fs` at sector `start`.
inline std::string VolumeFixture(testrig::Fs fs, std::uint64_t start) {
  return std::string("mover-") + FsName(fs) + "-" + std::to_string(start);
}

}  // namespace movertest
