#pragma once
// The source disks of the disk copy tests: 64 MiB with a FAT16 volume
// (SRCFAT) first and an ext2 volume, both holding files. They are shared
// fixtures made by recipes/CoreRecipes.cpp; a test copies its own.
#include <map>
#include <string>

namespace diskcopy {

inline constexpr const char* kPrimaries =
    "label: dos\nstart=2048, size=20480, type=6\nstart=22528, size=40960, type=83\n";
// A FAT primary and an ext2 logical in an extended partition.
inline constexpr const char* kLogical =
    "label: dos\nstart=2048, size=20480, type=6\nstart=22528, size=40960, type=5\nstart=24576, size=30720, type=83\n";

inline const std::map<std::string, std::string> kFatFiles = {{"HELLO.TXT", "hello from fat\n"},
                                                             {"DIR/DATA.BIN", std::string(300000, 'x')}};
inline const std::map<std::string, std::string> kExtFiles = {{"notes.txt", "ext2 notes\n"},
                                                             {"deep/blob.bin", std::string(500000, 'y')}};

// The fixture of each source: MBR primaries, MBR with a logical, GPT.
inline constexpr const char* kPrimariesFixture = "diskcopy-primaries";
inline constexpr const char* kLogicalFixture = "diskcopy-logical";
inline constexpr const char* kGptFixture = "diskcopy-gpt";

}  // namespace diskcopy
