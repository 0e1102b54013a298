// Depth-first walks over a directory's subtree through the $I30 indexes,
// the counting walk that sizes progress, and the highest cluster a run list
// reaches.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDir.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFile.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"
#include "ZYNK_SDK/src/ntfs2/NtfsTreeWalk.h"

namespace ZYNK {

namespace {
// Deeper trees than this are damage.
constexpr std::uint32_t kMaxDepth = 512;

// The folders the walk is inside, innermost first.
struct t_Ancestors {
  std::uint32_t record;
  const t_Ancestors* up;
  bool Holds(std::uint32_t r) const {
    for (const t_Ancestors* a = this; a != nullptr; a = a->up)
      if (a->record == r) return true;
    return false;
  }
};

std::uint32_t Walk(CNtfsFS* volume, std::uint32_t record, std::uint16_t sequence, t_EntryCallback callback,
                   std::uint32_t length, void* context, std::uint32_t depth, CNtfsIndex::t_Entry* entry,
                   const t_Ancestors* up) {
  if (depth > kMaxDepth) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // A folder inside itself, however far down, is damage, not a deeper tree.
  if (up != nullptr && up->Holds(record)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  const t_Ancestors here{record, up};
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(volume->GetFileRecord(record, &rec));
  CNtfsIndex index(volume);
  std::uint32_t rc = index.Open(rec, kNtfsI30Name, 4);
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
                entry, &here);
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
              entry, nullptr);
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

std::uint32_t CompressFile(CNtfsFS* volume, CNtfsFile* file, std::uint32_t mode) {
  if (volume->IsProtectedRecord(file->GetId())) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  if (mode > 1) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  CNtfsAttribute* data = file->GetData();
  if (data == nullptr) return 0;
  if (mode == 1 && (data->GetFlags() & NTFS_ATTR_ENCRYPTED)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if ((mode == 1) == ((data->GetFlags() & NTFS_ATTR_COMPRESSED) != 0)) return 0;
  return file->SetCompression(mode == 1);
}

namespace {
// The subtree's count as the progress total (at least 1), between the
// "Preparing ..." line and the pass's own.
std::uint32_t SetUpProgress(CNtfsDir* dir, IMessage* message, bool filesOnly, const char* title) {
  message->Print(0, "Preparing ...");
  t_CountContext c;
  c.message = message;
  ZYNK_RETURN_IF_ERROR(ForEachEntryRecursive(dir, &CountEntriesForProgress, 0, &c));
  std::uint64_t total = std::uint64_t(c.files) - c.protectedFiles;
  if (!filesOnly) total += std::uint64_t(c.directories) - c.protectedDirectories;
  if (total == 0) total = 1;
  message->SetTotal(total);
  message->SetPosition(0);
  message->Print(0, "%s", title);
  return 0;
}

// A system directory other than the root is left to the volume.
bool IsSystemDirectory(CNtfsDir* dir) {
  return dir->GetId() != 5 && dir->GetVolume()->IsProtectedRecord(dir->GetId());
}

// Calls `visit` on every child object of a directory but its system
// records, each file once (a Win32 name and its DOS partner are one file:
// met through the DOS entry), opening it for the call and closing it after
// when nothing else holds it. The message hears each file's path (and each
// folder's, when asked) and a step. A cancel ends the walk quietly.
template <typename F>
std::uint32_t ForEachChild(CNtfsDir* dir, const t_TreeControl& control, bool announceDirs, F&& visit) {
  CNtfsFS* volume = dir->GetVolume();
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(volume->GetMemoryManager()->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  CNtfsIndex::t_Path path;
  std::uint32_t rc = 0;
  while (!control.Cancelled()) {
    rc = dir->GetIndex()->Next(path, entry);
    if (rc == ZYNK_ERR_NOT_FOUND || rc == ZYNK_ERR_NO_ENTRY) {
      rc = 0;
      break;
    }
    if (rc != 0) break;
    NtfsFileName fn{};
    const std::uint8_t* text = nullptr;
    if (!KeyName(*entry, &fn, &text) || fn.nameSpace == 1) continue;
    if (NtfsRecordOf(fn.parent) != dir->GetId()) continue;
    const std::uint64_t child = NtfsRecordOf(entry->FileReference());
    if (child > 0xFFFFFFFFu || volume->IsProtectedRecord(std::uint32_t(child))) continue;
    std::uint16_t units[255];
    for (std::uint32_t i = 0; i < fn.nameLength; ++i) units[i] = zbits::GetLE16(text + 2 * i);
    const bool isDir = (fn.fileAttributes & NTFS_FILE_ATTR_DIRECTORY_INDEX) != 0;
    CFSObject* object = nullptr;
    rc = isDir ? dir->OpenDir(STR_UTF16, units, fn.nameLength, &object)
               : dir->OpenFile(STR_UTF16, units, fn.nameLength, &object);
    if (rc != 0) break;
    if (control.message != nullptr && (announceDirs || !isDir)) {
      char full[512];
      if (object->GetFullName(full, sizeof full) >= sizeof full) full[sizeof full - 1] = 0;
      control.message->Print(2, "%s", full);
      control.message->AddPosition(1);
    }
    rc = visit(object, isDir);
    const bool unused = object->GetRefCount() == 0 &&
                        (!isDir || (static_cast<CDir*>(object)->GetOpenFiles() == nullptr &&
                                    static_cast<CDir*>(object)->GetOpenDirs() == nullptr));
    if (unused) {
      const std::uint32_t closed = isDir ? dir->CloseDir(object) : dir->CloseFile(object);
      if (rc == 0) rc = closed;
    }
    if (rc != 0) break;
  }
  volume->GetMemoryManager()->Free(entry);
  return rc;
}
}  // namespace

std::uint32_t SetIndexFlags(CNtfsDir* dir, std::uint16_t set, std::uint16_t clear) {
  if (IsSystemDirectory(dir)) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  CNtfsFS* volume = dir->GetVolume();
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(volume->GetFileRecord(dir->GetId(), &rec));
  std::uint32_t rc = rec->BeginEdit();
  if (rc == 0) {
    const CNtfsFileRecord::t_Place root = rec->FindPlace(NTFS_AT_INDEX_ROOT, kNtfsI30Name, 4);
    std::uint32_t edit = root && root.attr.length <= volume->GetRecordSize() ? 0 : ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    const std::uint16_t old = edit == 0 ? root.attr.Flags() : 0;
    const std::uint16_t flags = std::uint16_t(set | (old & ~clear));
    if (edit == 0 && (flags & NTFS_ATTR_ENCRYPTED) && (flags & 0x00FF)) edit = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    if (edit == 0 && flags != old) {
      edit = volume->BeginWrite();
      auto* image = edit == 0 ? static_cast<std::uint8_t*>(volume->GetMemoryManager()->Malloc(root.attr.length)) : nullptr;
      if (edit == 0 && image == nullptr) edit = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      if (image != nullptr) {
        std::memcpy(image, root.attr.p, root.attr.length);
        zbits::PutLE16(image + 12, flags);
        edit = rec->ReplaceAt(root, image, root.attr.length);
        volume->GetMemoryManager()->Free(image);
      }
    }
    rc = rec->EndEdit(edit);
  }
  volume->ReleaseFileRecord(rec);
  return rc;
}

std::uint32_t SetCompression(CNtfsDir* dir, std::uint32_t mode, std::uint32_t flags, const t_TreeControl& control,
                             bool progress) {
  if (IsSystemDirectory(dir)) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  if (control.Cancelled()) return ZYNK_ERR_CANCELLED;
  if (progress && control.message != nullptr && (flags & 1)) {
    ZYNK_RETURN_IF_ERROR(SetUpProgress(dir, control.message, false,
                                       mode == 1 ? "Compressing Volume..." : "Uncompressing Volume..."));
  }
  if (mode > 1) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  CNtfsFS* volume = dir->GetVolume();
  ZYNK_RETURN_IF_ERROR(volume->BeginWrite());
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(volume->GetFileRecord(dir->GetId(), &rec));
  std::uint32_t rc = volume->SetAttributeBit(rec, 0x800, mode == 1);
  volume->ReleaseFileRecord(rec);
  if (rc == 0) rc = mode == 1 ? SetIndexFlags(dir, NTFS_ATTR_COMPRESSED, 0) : SetIndexFlags(dir, 0, NTFS_ATTR_COMPRESSED);
  if (rc == 0 && (flags & 1)) rc = CompressTree(dir, mode, flags, control);
  return rc;
}

std::uint32_t CompressTree(CNtfsDir* dir, std::uint32_t mode, std::uint32_t flags, const t_TreeControl& control) {
  return ForEachChild(dir, control, true, [&](CFSObject* object, bool isDir) {
    return isDir ? SetCompression(static_cast<CNtfsDir*>(object), mode, flags, control, false)
                 : CompressFile(dir->GetVolume(), static_cast<CNtfsFile*>(object), mode);
  });
}

std::uint32_t SparseTree(CNtfsDir* dir, std::uint32_t flags, const t_TreeControl& control, bool progress,
                         std::uint32_t* freed) {
  if (IsSystemDirectory(dir)) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  if (control.Cancelled()) return ZYNK_ERR_CANCELLED;
  if (progress && control.message != nullptr && (flags & 1)) {
    ZYNK_RETURN_IF_ERROR(SetUpProgress(dir, control.message, true, "Sparsing Volume..."));
  }
  if (!(flags & 1)) return 0;
  return ForEachChild(dir, control, false, [&](CFSObject* object, bool isDir) -> std::uint32_t {
    if (isDir) return SparseTree(static_cast<CNtfsDir*>(object), flags, control, false, freed);
    std::uint32_t n = 0;
    ZYNK_RETURN_IF_ERROR(static_cast<CNtfsFile*>(object)->MakeSparse(control.message, &n));
    *freed += n;
    return 0;
  });
}

std::uint32_t MaxRunEnd(std::uint32_t, std::uint32_t first, std::uint32_t count, std::uint64_t* highest) {
  if (first != 0xFFFFFFFF && std::uint64_t(first) + count > *highest) *highest = std::uint64_t(first) + count;
  return 0;
}

}  // namespace ZYNK
