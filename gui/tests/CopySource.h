#pragma once
// The source disk of the copy wizard's test: 64 MiB with an NTFS volume and
// an ext3 volume, both holding files; the ext3 one holds a boot loader's boot record. A shared fixture made by
// recipes/GuiRecipes.cpp; the test copies it onto a larger empty disk.
#include <map>
#include <string>
#include <vector>

namespace guicopy {

inline constexpr const char* kLayout =
    "label: dos\nstart=2048, size=49152, type=7\nstart=51200, size=61440, type=83\n";
inline constexpr unsigned long long kSourceBytes = 64ull << 20;

inline const std::map<std::string, std::string> kNtfsFiles = {
    {"README.TXT", "copied by the one-button wizard\n"},
    {"Data/blob.bin", std::string(700000, 'n')},
    {"Data/empty.dat", ""}};
inline const std::map<std::string, std::string> kExtFiles = {
    {"etc/hostname", "copy-source\n"}, {"home/user/big.bin", std::string(900000, 'e')}};

// The features the engine's ext2/3 resizer keeps true: 128-byte inodes, no
// reserved descriptor blocks, no extended attribute blocks.
inline const std::vector<std::string> kExtFormat = {"-I", "128", "-O", "^resize_inode,^ext_attr"};

}  // namespace guicopy
