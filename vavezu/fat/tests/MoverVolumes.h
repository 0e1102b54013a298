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
  return fs == testrig::Fs::kExt2 ? "ext2" : fs == testrig::Fs::kFat32 ? "fat32" : "fat16";
}

// The shared fixture holding the volume of `fs` at sector `start`.
inline std::string VolumeFixture(testrig::Fs fs, std::uint64_t start) {
  return std::string("mover-") + FsName(fs) + "-" + std::to_string(start);
}

}  // namespace movertest
