#pragma once
// Walks over a directory's whole subtree.
#include <cstdint>

#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"

namespace ZYNK {

class CNtfsDir;
class CNtfsFile;
class CNtfsFS;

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

// Compresses (mode 1) or uncompresses (mode 0) a file's unnamed data with
// its attribute bit: a system file answers 0xA000010D, an encrypted stream
// 0xA0000101, a file without data or already so stored is left alone, any
// other mode answers 0xA0000124.
std::uint32_t CompressFile(CNtfsFS* volume, CNtfsFile* file, std::uint32_t mode);

// What stops a tree pass: the message's cancel request or a cancel word
// (either may be none).
struct t_TreeControl {
  IMessage* message = nullptr;
  const volatile std::uint32_t* cancel = nullptr;
  bool Cancelled() const { return (message != nullptr && message->IsCancelled(false)) || (cancel != nullptr && *cancel); }
};

// A directory's compressed bit (inherited by new files) and its index
// root's compression flag; with bit 0 of `flags` every file and directory
// below follows (system records left out). With `progress` and a message the
// subtree is counted first for the progress total. A system directory other
// than the root answers 0xA000010D, a cancel before the start 0xA0000128, a
// mode other than 0 or 1 0xA0000124.
std::uint32_t SetCompression(CNtfsDir* dir, std::uint32_t mode, std::uint32_t flags, const t_TreeControl& control,
                             bool progress);
// The pass below a directory; a cancel ends it quietly between entries.
std::uint32_t CompressTree(CNtfsDir* dir, std::uint32_t mode, std::uint32_t flags, const t_TreeControl& control);
// Every file below the directory (with bit 0 of `flags`; system records
// left out) gives back the clusters of its all-zero units and becomes
// sparse; `freed` counts the clusters. Progress and refusals as for
// SetCompression, the total counting files only.
std::uint32_t SparseTree(CNtfsDir* dir, std::uint32_t flags, const t_TreeControl& control, bool progress,
                         std::uint32_t* freed);
// The attribute flags of the directory's $I30 root: set, then clear
// (encryption together with compression answers 0xA0000101).
std::uint32_t SetIndexFlags(CNtfsDir* dir, std::uint16_t set, std::uint16_t clear);

// The run callback that keeps the highest cluster end (holes skipped).
std::uint32_t MaxRunEnd(std::uint32_t vcn, std::uint32_t first, std::uint32_t count, std::uint64_t* highest);

}  // namespace ZYNK
