#pragma once
// The file browser's operations on paths, each either on the running
// system's files (no block device) or inside the file system of a partition
// that nothing has mounted, through the driver API library on the
// partition's block device. The caller opens and closes the device.
#include <dirent.h>

#include <cstdint>
#include <string>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/FileInfo.h"

// Attribute masks of a search: every entry, or every entry but directories.
inline constexpr int kFindAll = -1;
inline constexpr int kFindNoDirectories = -17;
inline constexpr std::uint32_t kFindDirectory = 0x10;
inline constexpr std::size_t kBrowsePathRoom = 4096;  // patterns and paths
inline constexpr std::size_t kBrowseNameRoom = 1024;  // converted names

// One entry found: its attributes (0x10 a directory) and its name in the
// current text format.
struct BrowseFindData {
  std::uint32_t attrib = 0;
  char name[kBrowseNameRoom] = {};
};

// The state of one search.
struct BrowseSearch {
  BrowseFindData data;
  void* driverSearch = nullptr;  // the driver's search, null for a local one
  ZYNK::t_FileInfo info{};
  int mask = kFindAll;
  DIR* dir = nullptr;            // a local search
  std::string folder, pattern;
  bool byteNames = false;        // the last driver entry's name was an 8-bit text
};

// 0 and the first entry, non-zero when nothing was found. The pattern is a
// folder with "/" and a mask ("*", "*.zqa").
int FindFirstEntry(ZYNK::CRWBlock* block, const char* pattern, BrowseSearch* search, int mask);
int FindNextEntry(BrowseSearch* search);
void FindCloseEntry(BrowseSearch* search);
// -1 not found, 1 a directory, 0 something else.
int IsDirectoryPath(ZYNK::CRWBlock* block, const char* path);
bool PathExists(ZYNK::CRWBlock* block, const char* path);
// 0 created, 2 the name exists already, 1 another failure.
int MakeFolder(ZYNK::CRWBlock* block, const char* path);
// 0 done, 1 failed (also when the new name exists: nothing was renamed).
int RenamePath(ZYNK::CRWBlock* block, const char* oldPath, const char* newPath);
// 0 done, 2 the folder is not empty, 1 another failure. A local folder goes
// with everything in it.
int DeletePath(ZYNK::CRWBlock* block, const char* path, bool isFolder);
// Removes a local file, or a folder with everything in it: 0, or the failing
// C library call's result with errno set. Symbolic links are removed, never
// followed, and the walk never leaves the file system it started on.
int RemoveLocalTree(bool isFolder, const char* folder, const char* name);
// Lets the owner write the path (never anyone else).
int MakeWritable(const char* path);

// The driver's error when a name exists already.
inline constexpr std::uint32_t kDriverNameExists = 0xA000010F;
