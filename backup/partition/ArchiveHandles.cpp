// The archives handed out by handle: getArchiveHandle, their information
// and releaseArchive.
#include "backup/partition/PartitionArchiveInternal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/partition/ArchiveReaders.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/Step.h"
#include "engine/model/PartitionBase.h"
#include "platform/trannic/TrannicRecords.h"

namespace backup {

namespace {

constexpr std::size_t kHandleResult = 4, kHandlePassword = 8, kHandlePasswordRoom = 14, kHandleLocation = 24,
                      kHandleIdentity = 28, kHandleFirstSector = 40, kHandlePath = 184;

bool NamesLocation(const std::uint8_t* rec) {
  if (zbits::GetLE32(rec + kHandleLocation)) return true;
  return std::any_of(rec + kHandleIdentity, rec + kHandleIdentity + sizeof(ObjectInfo), [](std::uint8_t b) { return b; });
}

// The partition a handle record names by handle at 24 or identity at 28,
// found again in the root step (the disks' real state), which then owns
// the archive: it outlives the step that asked. The identity and the
// partition's first sector are written back.
EngineError HandleLocation(CStep* step, std::uint8_t* rec, CPartitionBase** partition, CVObject** owner) {
  CVObject* given = nullptr;
  if (const ZHandle h = zbits::GetLE32(rec + kHandleLocation)) {
    given = ResolveVObject(h);
    if (!given || !IsPartitionObject(given)) return kBadParam;
    ObjectInfo id{};
    ZRETURN_IF_ERROR(GetObjectId(given, &id));
    std::memcpy(rec + kHandleIdentity, &id, sizeof id);
  }
  CStep* root = ResolveStep(0);
  if (!root) root = step;
  ObjectInfo id{};
  std::memcpy(&id, rec + kHandleIdentity, sizeof id);
  CVObject* found = root ? root->GetObjectHandle(&id) : nullptr;
  // A record handed back keeps the first sector where the identity keeps
  // its key: the partition is found by number, then proven by its start.
  if (!found && root && !given) {
    const std::uint32_t first = id.partitionKey;
    id.partitionKey = 0;
    found = root->GetObjectHandle(&id);
    if (found && (!IsPartitionObject(found) || static_cast<CPartitionBase*>(found)->GetFirstSector() != first))
      found = nullptr;
  }
  if (!found) found = given;
  if (!found || !IsPartitionObject(found)) return zerr::kBadObjectType;
  *partition = static_cast<CPartitionBase*>(found);
  *owner = root;
  zbits::PutLE32(rec + kHandleFirstSector, static_cast<std::uint32_t>((*partition)->GetFirstSector()));
  return 0;
}

}  // namespace

CArchiveList& HandedArchives() {
  static CArchiveList list(nullptr);
  return list;
}

namespace {
CPartitionBase* OriginOf(CPartitionBase* p) { return p->GetOrigin() ? p->GetOrigin() : p; }
}  // namespace

EngineError CHeldLocation::Hold(CPartitionBase* location) {
  if (!location || m_held) return 0;
  CArchiveList& list = HandedArchives();
  for (CArchive* a = list.GetFirst(); a; a = list.GetNext(a)) {
    CVObject* at = a->GetLocation();
    if (!at || !IsPartitionObject(at) || OriginOf(static_cast<CPartitionBase*>(at)) != OriginOf(location)) continue;
    if (a->GetOpenCount() == 0) continue;
    m_paused.emplace_back(a->GetHandle(), a->GetOpenCount());
    while (a->GetOpenCount() > 0) (void)a->Close();
  }
  if (!location->OpenRWBlock(0, 1)) {
    const EngineError e = location->GetLastError();
    Resume();
    return e ? e : zerr::kInternal;
  }
  m_held = location;
  return 0;
}

CHeldLocation::~CHeldLocation() {
  if (m_held) m_held->ReleaseRWBlock();
  Resume();
}

void CHeldLocation::Resume() {
  // An archive deleted meanwhile is gone from the list and its handle.
  CArchiveList& list = HandedArchives();
  for (const auto& [handle, count] : m_paused)
    if (CArchive* a = ResolveArchive(handle); a && list.Contains(a))
      while (a->GetOpenCount() < count && a->Open() == 0) {
      }
  m_paused.clear();
}

bool ReleaseNames(CStep* step, std::uint8_t* rec, std::uint32_t length, CArchive* archive) {
  if (!rec || length <= kHandlePath || !archive) return false;
  const std::uint32_t handle = zbits::GetLE32(rec + kHandleResult);
  if (handle && archive->GetHandle() == handle) return true;
  const char* path = reinterpret_cast<const char*>(rec + kHandlePath);
  if (!std::memchr(path, 0, length - kHandlePath) || !*path) return false;
  std::vector<std::uint8_t> ref = HostReference(path);
  CPartitionBase* partition = nullptr;
  CVObject* owner = nullptr;
  if (ref.empty() || (NamesLocation(rec) && HandleLocation(step, rec, &partition, &owner) != 0)) return false;
  CArchive named(owner);
  if (named.TakeReference(partition, ref.data()) != 0 || !named.GetFileName() || !archive->GetFileName()) return false;
  return std::strcmp(named.GetFileName(), archive->GetFileName()) == 0 && SameArchiveLocation(archive, &named);
}

EngineError ArchiveHandleAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  if (!record) return kBadParam;
  if (length <= kHandlePath) return kTooSmall;
  std::uint8_t* rec = RecordBytes(record);
  rec[kHandlePassword + 13] = 0;
  zbits::PutLE32(rec + kHandleResult, 0);
  const char* path = reinterpret_cast<const char*>(rec + kHandlePath);
  if (!std::memchr(path, 0, length - kHandlePath) || !*path) return kBadParam;
  CPartitionBase* partition = nullptr;
  CVObject* owner = nullptr;
  if (NamesLocation(rec)) {
    // A queued request opens no archive of a partition: the partition may
    // not be there yet. It never falls back on a host file of that path.
    if (op) return kNotSupported;
    ZRETURN_IF_ERROR(HandleLocation(step, rec, &partition, &owner));
  }
  std::vector<std::uint8_t> ref = HostReference(path);
  if (ref.empty()) return kBadParam;
  CPasswordText password;
  if (!RequestPassword(reinterpret_cast<const char*>(rec + kHandlePassword), kHandlePasswordRoom, password.data(),
                       password.size()))
    return kArchiveWrongPassword;
  CArchiveList& list = HandedArchives();
  CArchive* archive = list.FindOrOpen(partition, ref.data(), password.text(), true, true, owner);
  if (!archive) return list.GetLastError() ? list.GetLastError() : kBadParam;
  zbits::PutLE32(rec + kHandleResult, archive->GetHandle());
  return 0;
}

// getArchiveInfo (282) and getArchiveInfo2 (306): the information record
// of the archive whose handle stands at 0, from its own header or, for a
// member of a disk archive, from its parent's information.
EngineError ArchiveInfoAction(CStep*, std::int32_t code, void* record, std::uint32_t, PendingOp*) {
  CArchive* archive = ResolveArchive(zbits::GetLE32(RecordBytes(record)));
  if (!archive) return trannic::kNotAnArchive;
  return code == 306 ? archive->GetChildArchiveInfo(RecordBytes(record)) : archive->GetArchiveInfo(RecordBytes(record));
}

// releaseArchive (324): the archives handed out under the handle at 4 or
// the path at 184 (of the partition the record names, else of the host)
// are closed and forgotten.
EngineError ReleaseArchiveAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record || length <= kHandlePath) return kTooSmall;
  std::uint8_t* rec = RecordBytes(record);
  const std::uint32_t handle = zbits::GetLE32(rec + kHandleResult);
  const char* path = reinterpret_cast<const char*>(rec + kHandlePath);
  if (!handle && !(std::memchr(path, 0, length - kHandlePath) && *path)) return kBadParam;
  CArchiveList& list = HandedArchives();
  for (CArchive* a = list.GetFirst(); a;) {
    CArchive* next = list.GetNext(a);
    if (ReleaseNames(step, rec, length, a)) {
      CloseArchiveReaders(a);
      a->Close();
      (void)list.RemoveArchive(a);
    }
    a = next;
  }
  return 0;
}

}  // namespace backup
