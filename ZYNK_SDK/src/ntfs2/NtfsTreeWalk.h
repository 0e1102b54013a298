#pragma once
// Walks over a directory's whole subtree.
#include <cstdint>

#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"

namespace ZYNK {

// Called for every entry below the directory (DOS names too): the entry,
// the path length of the directory walked, the caller's context, whether
// the entry's record is a protected system record, and an out length the
// callback may set (added to the path length of the subdirectory walked
// next). A non-zero answer ends the walk with it.
using t_EntryCallback = std::uint32_t (*)(const CNtfsIndex::t_Entry& entry, std::uint32_t length, void* context,
                                          bool isProtected, std::uint32_t* added);

// Depth first, on the indexes as the disk holds them after a flush; the
// root's entry for itself and DOS names are not descended into. A length
// of 0 is taken as 1.
std::uint32_t ForEachEntryRecursive(CNtfsDir* dir, t_EntryCallback callback, std::uint32_t length, void* context);

// Counts of a subtree for a progress total: DOS names are left out.
struct t_CountContext {
  IMessage* message = nullptr;
  std::uint32_t directories = 0, files = 0, protectedDirectories = 0, protectedFiles = 0;
};
std::uint32_t CountEntriesForProgress(const CNtfsIndex::t_Entry& entry, std::uint32_t length, void* context,
                                      bool isProtected, std::uint32_t* added);

// The run callback that keeps the highest cluster end (holes skipped).
std::uint32_t MaxRunEnd(std::uint32_t vcn, std::uint32_t first, std::uint32_t count, std::uint64_t* highest);

}  // namespace ZYNK
