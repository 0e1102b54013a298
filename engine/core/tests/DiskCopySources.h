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

// The last partition ends at the disk's end, past the last whole cylinder.
inline constexpr const char* kToTheEnd = "label: dos\nstart=2048, size=20480, type=6\nstart=22528, type=83\n";

// One row per shared source disk "diskcopy-NAME": its MBR layout (null: the
// GPT one) and the table index of its ext2 volume. A new layout needs a row
// here and its name in engine/core/CMakeLists.txt.
struct Source {
  const char* name;
  const char* layout;
  std::size_t extIndex;
};
inline constexpr Source kSources[] = {
    {"primaries", kPrimaries, 1}, {"logical", kLogical, 2}, {"gpt", nullptr, 1}, {"to-the-end", kToTheEnd, 1}};

// The row of a layout (gpt: the GPT disk); null when there is none.
inline const Source* SourceOf(const char* layout, bool gpt) {
  for (const Source& s : kSources)
    if (gpt ? s.layout == nullptr : s.layout != nullptr && layout != nullptr && std::string(s.layout) == layout)
      return &s;
  return nullptr;
}

}  // namespace diskcopy
