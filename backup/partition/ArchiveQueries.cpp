// The archive actions that answer about handed-out archives or remove
// them: getArchiveParent (279), getArchiveChildren (280),
// checkIncrementParams (308), deleteArchive (312), getArchiveState (319)
// and addArchiveToDB (328).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/partition/ArchiveActions.h"
#include "backup/partition/ArchiveReaders.h"
#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/PartitionArchive.h"
#include "backup/partition/PartitionArchiveInternal.h"
#include "common/Packed.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineState.h"
#include "engine/core/Step.h"
#include "engine/model/PartitionBase.h"
#include "platform/trannic/trannic.h"

namespace backup {

namespace {

// Results of checkIncrementParams.
constexpr EngineError kBaseNotOpened = 131252, kBaseNotPartition = 131253, kBaseOtherPartition = 131254,
                      kBaseIncremental = 131257;
constexpr std::size_t kDiskLists = 127;

// An archive's direct children (the extended partition's container among
// them), listed without asking for a volume that is missing.
EngineError DirectChildren(CArchive* archive, std::vector<CArchive*>* out) {
  CArchive** array = nullptr;
  std::uint32_t n = 0;
  const EngineError e = archive->ListChildren(&array, &n, false);
  if (e == 0) out->assign(array, array + n);
  delete[] array;
  return e;
}

// A sector-by-sector archive of the first format has no children.
EngineError HasNoChildren(CArchive* archive, bool* none) {
  ZRETURN_IF_ERROR(archive->Open());
  std::uint8_t* header = nullptr;
  const EngineError e = archive->ReadHeader(&header);
  *none = e == 0 && header && archive->IsSectorBySector() &&
          zbits::GetLE32(header + trannic::kHdrVersion) <= 0x20000;
  naFreeBuffer(header);
  archive->Close();
  return e;
}

// The first sector and the disk (0-126) of a child's archived record; a
// drive byte outside 0x80-0xFE groups it after every disk.
void RecordPlace(const CArchive* child, std::uint32_t* first, std::size_t* disk) {
  const std::uint8_t* r = child->GetObjectRecord();
  *first = zbits::GetLE32(r + 16);
  *disk = r[0] >= 0x80 && r[0] < 0x80 + kDiskLists ? std::size_t(r[0] - 0x80) : kDiskLists;
}

// Every descendant: partition and extended-partition archives in one list
// per disk, each in order of the first sector of the archived partition
// and the lists in disk order; extended partitions' and every other kind's
// archives are descended into.
EngineError AllDescendants(CArchive* archive, std::vector<CArchive*>* out) {
  std::vector<std::vector<CArchive*>> byDisk(kDiskLists + 1);
  std::vector<CArchive*> listed;
  std::vector<CArchive*> pending;
  ZRETURN_IF_ERROR(DirectChildren(archive, &pending));
  std::reverse(pending.begin(), pending.end());
  // Bounded: an archive is listed once, and no archive holds more members
  // than its header can name.
  while (!pending.empty()) {
    CArchive* child = pending.back();
    pending.pop_back();
    if (std::find(listed.begin(), listed.end(), child) != listed.end()) continue;
    listed.push_back(child);
    ZRETURN_IF_ERROR(child->GetChildArchiveInfo(nullptr));
    const std::int32_t kind = child->GetContentKind();
    if (kind == 1 || kind == 2) {
      std::uint32_t first = 0;
      std::size_t disk = 0;
      RecordPlace(child, &first, &disk);
      byDisk[disk].push_back(child);
    }
    if (kind != 1) {
      std::vector<CArchive*> inner;
      ZRETURN_IF_ERROR(DirectChildren(child, &inner));
      for (auto it = inner.rbegin(); it != inner.rend(); ++it) pending.push_back(*it);
    }
  }
  for (std::vector<CArchive*>& list : byDisk) {
    std::stable_sort(list.begin(), list.end(), [](const CArchive* a, const CArchive* b) {
      std::uint32_t fa = 0, fb = 0;
      std::size_t da = 0, db = 0;
      RecordPlace(a, &fa, &da);
      RecordPlace(b, &fb, &db);
      return fa < fb;
    });
    out->insert(out->end(), list.begin(), list.end());
  }
  return 0;
}

// The archive's files, its members' first (an extended partition's
// container has none of its own). Every member is found before anything
// is deleted. Only members beside the archive are of the set it names: one
// its reference finds elsewhere belongs to the set it was copied from.
EngineError DeleteWithMembers(CArchive* archive) {
  std::vector<CArchive*> members;
  if (archive->GetContentKind() != 1) {
    std::vector<CArchive*> pending;
    ZRETURN_IF_ERROR(DirectChildren(archive, &pending));
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (!pending[i]->IsVirtual()) {
        if (archive->MemberLiesBeside(pending[i])) members.push_back(pending[i]);
        continue;
      }
      std::vector<CArchive*> inner;
      ZRETURN_IF_ERROR(DirectChildren(pending[i], &inner));
      pending.insert(pending.end(), inner.begin(), inner.end());
    }
  }
  CloseArchiveReaders(archive);
  for (CArchive* m : members) ZRETURN_IF_ERROR(m->DeleteFiles());
  return archive->DeleteFiles();
}

// The queued copy of a deleteArchive: the archive by its path and the
// identity of the partition that holds it, its password by a token.
EngineError QueueDeleteCopy(CArchive* archive, const std::uint8_t* rec, PendingOp* op) {
  const char* name = archive->GetFileName();
  if (!name || !*name) return zerr::kBadParameter;
  const std::size_t n = std::strlen(name);
  const std::size_t total = kHandleParamsPath + n + 1;
  auto* copy = new (std::nothrow) std::uint8_t[total]();
  if (!copy) return zerr::kNoMemory;
  auto* p = reinterpret_cast<ArchiveHandleParams*>(copy);
  p->length = std::uint32_t(total);
  std::memcpy(p->password, rec + offsetof(ArchiveHandleParams, password), sizeof p->password);
  if (CVObject* location = archive->GetLocation()) {
    ObjectInfo id{};
    const EngineError e = GetObjectId(location, &id);
    if (e) {
      delete[] copy;
      return e;
    }
    std::memcpy(p->locationId, &id, sizeof id);
  }
  std::memcpy(copy + kHandleParamsPath, name, n);
  StashPassword(p->password, sizeof p->password);
  delete[] op->record;
  op->record = copy;
  op->length = std::uint32_t(total);
  op->converted = 1;
  return 0;
}

}  // namespace

// getArchiveParent: the base archive of an increment (0 for an archive
// that has none), an archive object of the increment's over the base the
// library found and proved.
EngineError ArchiveParentAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  auto* rec = reinterpret_cast<ArchiveParentParams*>(record);
  CArchive* archive = ResolveArchive(rec->archive);
  if (!archive) return kInvalidArchive;
  std::vector<std::uint8_t> info(kArchiveInfoSize);
  ZRETURN_IF_ERROR(archive->GetArchiveInfo(info.data()));
  rec->parent = zbits::GetLE32(info.data() + kAiBase);
  return 0;
}

// getArchiveChildren: a record too short for the handles gets the length
// it needs and 65562; the count is 0 until the handles are written.
EngineError ArchiveChildrenAction(CStep*, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  auto* rec = reinterpret_cast<ArchiveChildrenParams*>(record);
  rec->count = 0;
  CArchive* archive = ResolveArchive(rec->archive);
  if (!archive) return kInvalidArchive;
  const std::uint8_t* ref = archive->GetReference();
  if (!engine::IsRealMode() && ref && imgRef_IsFileNamePipe(ref)) return 0;
  if (!archive->IsVirtual()) {
    bool none = false;
    ZRETURN_IF_ERROR(HasNoChildren(archive, &none));
    if (none) return 0;
  }
  std::vector<CArchive*> children;
  ZRETURN_IF_ERROR(rec->allDescendants == 1 ? AllDescendants(archive, &children) : DirectChildren(archive, &children));
  const std::uint64_t needed = 4ull * children.size() + kChildrenParamsMinimum;
  if (needed > 0xFFFFFFFFull) return zerr::kNoMemory;
  if (length < needed) {
    rec->length = std::uint32_t(needed);
    return zerr::kNoMemory;
  }
  std::uint8_t* handles = RecordBytes(record) + sizeof(ArchiveChildrenParams);
  for (std::size_t i = 0; i < children.size(); ++i) zbits::PutLE32(handles + 4 * i, children[i]->GetHandle());
  rec->count = std::uint32_t(children.size());
  return 0;
}

// checkIncrementParams: whether an incremental backup of the partition
// (its record) can take the archive at the path as its base. An archive
// handed out already is taken as it is (opened under its own password).
EngineError IncrementParamsAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  auto* rec = reinterpret_cast<IncrementParams*>(record);
  const ZRecordBuffer* source = ResolveBuffer(rec->sourceRecord);
  if (!source || !source->data || source->capacity < kPartitionRecordSize) return zerr::kBadParameter;
  const auto* path = reinterpret_cast<const char*>(RecordBytes(record) + kIncrementBasePath);
  if (!std::memchr(path, 0, length - kIncrementBasePath) || !*path) return zerr::kBadParameter;
  CVObject* location = nullptr;
  if (rec->location) {
    location = ResolveVObject(rec->location);
    if (!location || !IsPartitionObject(location)) return zerr::kBadParameter;
  }
  std::vector<std::uint8_t> ref = HostReference(path);
  if (ref.empty()) return zerr::kBadParameter;
  CArchive named(step);
  if (named.TakeReference(location, ref.data()) != 0 || !named.GetFileName()) return kBaseNotOpened;
  CArchiveList& list = HandedArchives();
  CArchive* base = nullptr;
  for (CArchive* a = list.GetFirst(); a && !base; a = list.GetNext(a))
    if (a->GetFileName() && std::strcmp(a->GetFileName(), named.GetFileName()) == 0 && SameArchiveLocation(a, &named))
      base = a;
  if (!base) base = list.FindOrOpen(location, ref.data(), "", true, true);
  std::vector<std::uint8_t> info(kArchiveInfoSize);
  if (!base || base->GetArchiveInfo(info.data()) != 0) return kBaseNotOpened;
  if (info[kAiFlags] & 0x40) return kBaseIncremental;
  if (zbits::GetLE32(info.data() + kAiKind) != 1) return kBaseNotPartition;
  const auto* now = static_cast<const std::uint8_t*>(source->data);
  const std::uint8_t* then = info.data() + kAiRecord;
  const bool same = zbits::GetLE32(now + 20) == zbits::GetLE32(then + 20) && now[53] == then[53] &&
                    zbits::GetLE32(now + 16) == zbits::GetLE32(then + 16) && (now[3] & 0x40);
  return same ? 0 : kBaseOtherPartition;
}

// deleteArchive: the archive at 4, else the one getArchiveHandle finds for
// the record; its volume files, its members' and its maps are deleted
// when the step is applied (at once in real mode), and it is released.
EngineError DeleteArchiveAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  std::uint8_t* rec = RecordBytes(record);
  if (zbits::GetLE32(rec) <= kHandleParamsPath) return zerr::kBadParameter;
  if (!zbits::GetLE32(rec + offsetof(ArchiveHandleParams, archive)))
    ZRETURN_IF_ERROR(ArchiveHandleAction(step, 278, record, length, nullptr));
  CArchive* archive = ResolveArchive(zbits::GetLE32(rec + offsetof(ArchiveHandleParams, archive)));
  if (!archive) return kInvalidArchive;
  if (op) return QueueDeleteCopy(archive, rec, op);
  // An archive in a partition's volume is deleted through the volume's
  // device held for writing; a refusal leaves the archive open as it was.
  CVObject* holder = archive->GetLocation();
  CHeldLocation held;
  if (holder && IsPartitionObject(holder)) {
    CloseArchiveReaders(archive);
    ZRETURN_IF_ERROR(held.Hold(static_cast<CPartitionBase*>(holder)));
  }
  ZRETURN_IF_ERROR(DeleteWithMembers(archive));
  CArchiveList& list = HandedArchives();
  if (list.Contains(archive)) {
    while (archive->GetOpenCount() > 0) (void)archive->Close();
    (void)list.RemoveArchive(archive);
  }
  zbits::PutLE32(rec + offsetof(ArchiveHandleParams, archive), 0);
  return 0;
}

// getArchiveState: the location kind of the archive's reference (the
// archive's handle in the length argument); 5 names a member that cannot
// be used from this disc.
EngineError ArchiveStateAction(CStep*, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  CArchive* archive = ResolveArchive(length);
  const std::uint8_t* ref = archive ? GetArchiveRef(archive) : nullptr;
  if (!ref) return kInvalidArchive;
  RecordBytes(record)[0] = ref[trannic::kRefLocation];
  return 0;
}

// addArchiveToDB: the engine keeps no archive database, so there is
// nothing to add to; a handle that names no archive is refused.
EngineError AddArchiveToDbAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  const std::uint32_t handle = zbits::GetLE32(RecordBytes(record));
  return handle == 0 || ResolveArchive(handle) ? 0 : kInvalidArchive;
}

}  // namespace backup
