#pragma once
// The file browser's test disk: 40 MiB with a FAT16 volume and an NTFS
// volume that nothing mounts, both holding files and a folder. A shared
// fixture made by recipes/GuiRecipes.cpp; the tests work on private copies.
#include <map>
#include <string>

namespace guibrowse {

inline constexpr const char* kLayout =
    "label: dos\nstart=2048, size=36864, type=6\nstart=38912, size=38912, type=7\n";
inline constexpr unsigned long long kDiskBytes = 40ull << 20;

inline const std::map<std::string, std::string> kFatFiles = {
    {"DOCS/README.TXT", "on the FAT volume\n"}, {"OLD.TXT", "to be renamed\n"}, {"TRASH.TXT", "to be deleted\n"}};
inline const std::map<std::string, std::string> kNtfsFiles = {
    {"Users/notes.txt", "on the NTFS volume\n"}, {"old.txt", "to be renamed\n"}, {"trash.txt", "to be deleted\n"}};

}  // namespace guibrowse
