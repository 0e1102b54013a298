// Depth-first walks over a directory's subtree through the $I30 indexes,
// the counting walk that sizes progress, and the highest cluster a run list
// reaches.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsTreeWalk.h"

namespace ZYNK {

namespace {
const std::uint16_t kI30[] = {'$', 'I', '3', '0'};
// Deeper trees than this are damage (a directory that holds itself).
constexpr std::uint32_t kMaxDepth = 512;

std::uint32_t Walk(CNtfsFS* volume, std::uint32_t record, std::uint16_t sequence, t_EntryCallback callback,
                   std::uint32_t length, void* context, std::uint32_t depth, CNtfsIndex::t_Entry* entry) {
  if (depth > kMaxDepth) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(volume->GetFileRecord(record, &rec));
  CNtfsIndex index(volume);
  std::uint32_t rc = index.Open(rec, kI30, 4);
  CNtfsIndex::t_Path path;
  while (rc == 0) {
    rc = index.Next(path, entry);
    if (rc == ZYNK_ERR_NOT_FOUND || rc == ZYNK_ERR_NO_ENTRY) {
      rc = 0;
      break;
    }
    if (rc != 0) break;
    NtfsFileName fn{};
    const std::uint8_t* text = nullptr;
    if (!KeyName(*entry, &fn, &text)) continue;
    // Entries of other parents (hard links kept elsewhere) are not ours.
    if ((fn.parent & 0xFFFFFFFFFFFFULL) != record || std::uint16_t(fn.parent >> 48) != sequence) continue;
    const std::uint64_t reference = entry->FileReference();
    const std::uint32_t child = std::uint32_t(reference & 0xFFFFFFFF);
    std::uint32_t added = 0;
    rc = callback(*entry, length, context, volume->IsProtectedRecord(child), &added);
    if (rc != 0) break;
    if ((fn.fileAttributes & 0x10000000) != 0 && child != 5 && fn.nameSpace != 2) {
      // The entry is copied by the walk below; what the parent's walk needs
      // is its own path, kept in `path`.
      rc = Walk(volume, child, std::uint16_t(reference >> 48), callback, length + added + 1, context, depth + 1,
                entry);
    }
  }
  volume->ReleaseFileRecord(rec);
  return rc;
}
}  // namespace

std::uint32_t ForEachEntryRecursive(CNtfsDir* dir, t_EntryCallback callback, std::uint32_t length, void* context) {
  if (dir == nullptr || callback == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CNtfsFS* volume = dir->GetVolume();
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(volume->GetMemoryManager()->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // Writes pending in the open directories' indexes reach the disk first,
  // so that the walk sees them.
  std::uint32_t rc = volume->Flush();
  if (rc == 0) {
    rc = Walk(volume, dir->GetId(), std::uint16_t(dir->GetSequence()), callback, length == 0 ? 1 : length, context, 0,
              entry);
  }
  volume->GetMemoryManager()->Free(entry);
  return rc;
}

std::uint32_t CountEntriesForProgress(const CNtfsIndex::t_Entry& entry, std::uint32_t, void* context,
                                      bool isProtected, std::uint32_t* added) {
  auto* c = static_cast<t_CountContext*>(context);
  if (c->message != nullptr && c->message->IsCancelled(false)) return ZYNK_ERR_CANCELLED;
  if (entry.KeyLength() < 68) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  NtfsFileName fn{};
  const std::uint8_t* text = nullptr;
  if (!KeyName(entry, &fn, &text)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *added = fn.nameLength;
  if (fn.nameSpace == 2) return 0;
  if (fn.fileAttributes & 0x10000000) {
    ++c->directories;
    if (isProtected) ++c->protectedDirectories;
  } else {
    ++c->files;
    if (isProtected) ++c->protectedFiles;
  }
  return 0;
}

std::uint32_t MaxRunEnd(std::uint32_t, std::uint32_t first, std::uint32_t count, std::uint64_t* highest) {
  if (first != 0xFFFFFFFF && std::uint64_t(first) + count > *highest) *highest = std::uint64_t(first) + count;
  return 0;
}

}  // namespace ZYNK
