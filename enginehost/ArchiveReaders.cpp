// Block readers over handed-out archives: openArchiveReader (320) makes a
// read-only block device over the partition image an archive holds and
// gives its handle in the record's first word; closeArchiveReader (321)
// takes that handle back. The device itself is reached by its handle
// (ResolveEngineBlock), for the file-system driver of the desktop programs
// to mount; the archive stays with whoever asked for its handle. A reader
// never outlives its archive: releasing the archive (releaseArchive, or the
// engine's stop) closes its readers first. Closing a reader takes its
// archive out of the handed-out archives as well.
//
// getArchiveHandle (278) of an archive kept in a file of a partition's
// volume (the partition's handle at 24 or its identity at 28) is answered
// here: the archive list above the engine opens host files only. Such
// archives are kept in a list of their own, found again by partition and
// file name, and released by 321, 324 and the engine's stop.
#include <strings.h>

#include <cstring>
#include <map>
#include <vector>
#include <memory>
#include <new>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveRWBlock.h"
#include "common/HandleTable.h"
#include "engine/core/ActionTable.h"
#include "engine/core/ArchiveReaders.h"
#include "engine/core/EngineServices.h"
#include "engine/core/Dispatch.h"
#include "engine/core/Step.h"
#include "engine/model/PartitionBase.h"
#include "enginehost/PartitionBlocks.h"
#include "platform/trannic/trannic.h"

namespace {

constexpr std::uint32_t kReaderKind = zkind::Make(zkind::kArchive, 0x320);
constexpr EngineError kInvalidArchive = 65573;

std::uint32_t Word(const void* record) {
  std::uint32_t v;
  std::memcpy(&v, record, 4);
  return v;
}

// The archive of each open reader, by reader handle.
std::map<ZHandle, ZHandle>& Readers() {
  static std::map<ZHandle, ZHandle> readers;
  return readers;
}

bool Close(ZHandle handle) {
  auto* reader = CHandleTable::Instance().Get<backup::CArchiveRWBlock>(handle, kReaderKind);
  if (!reader) return false;
  CHandleTable::Instance().Remove(handle);
  Readers().erase(handle);
  reader->Release();
  delete reader;
  return true;
}

// Every reader over the archive (every reader when archive is 0).
void CloseReadersOf(const backup::CArchive* archive) {
  std::vector<ZHandle> going;
  for (const auto& [reader, of] : Readers())
    if (!archive || backup::ResolveArchive(of) == archive || !backup::ResolveArchive(of)) going.push_back(reader);
  for (ZHandle h : going) (void)Close(h);
}

ActionHandler g_archiveActions = nullptr;
void (*g_releaseArchives)(CStep*) = nullptr;

constexpr std::size_t kHandleResult = 4, kHandlePassword = 8, kHandleLocation = 24, kHandleIdentity = 28,
                      kHandleFirstSector = 40, kHandlePath = 184;
constexpr std::uint32_t kHandleRecordMinimum = kHandlePath + 1;

// Archives in files of partitions' volumes, handed out by getArchiveHandle.
std::vector<std::unique_ptr<backup::CArchive>>& LocatedArchives() {
  static std::vector<std::unique_ptr<backup::CArchive>> archives;
  return archives;
}

// Closes and forgets the located archives the test accepts.
template <typename Test>
void DropLocated(Test test) {
  auto& list = LocatedArchives();
  for (auto it = list.begin(); it != list.end();) {
    if (test(it->get())) {
      (*it)->Close();
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

bool NamesLocation(const std::uint8_t* rec) {
  if (Word(rec + kHandleLocation)) return true;
  for (std::size_t i = kHandleIdentity; i < kHandleIdentity + sizeof(ObjectInfo); ++i)
    if (rec[i]) return true;
  return false;
}

// getArchiveHandle with a location: the partition named by handle or
// identity, its first sector written back, the archive opened once to
// prove the password and kept.
EngineError LocatedArchiveHandle(CStep* step, std::uint8_t* rec, std::uint32_t length) {
  rec[kHandlePassword + 13] = 0;
  std::memset(rec + kHandleResult, 0, 4);
  CVObject* given = nullptr;
  if (const ZHandle h = Word(rec + kHandleLocation)) {
    given = ResolveVObject(h);
    if (!given || !IsPartitionObject(given)) return zerr::kBadParameter;
    ObjectInfo id{};
    ZRETURN_IF_ERROR(GetObjectId(given, &id));
    std::memcpy(rec + kHandleIdentity, &id, sizeof id);
  }
  // The archive outlives the step that asked for it: it is the root
  // step's, which finds its partition again by identity, in the disks'
  // real state.
  CStep* owner = ResolveStep(0);
  if (!owner) owner = step;
  ObjectInfo id{};
  std::memcpy(&id, rec + kHandleIdentity, sizeof id);
  CVObject* found = owner ? owner->GetObjectHandle(&id) : nullptr;
  if (!found) found = given;
  if (!found || !IsPartitionObject(found)) return zerr::kBadObjectType;
  auto* partition = static_cast<CPartitionBase*>(found);
  const std::uint32_t first = static_cast<std::uint32_t>(partition->GetFirstSector());
  std::memcpy(rec + kHandleFirstSector, &first, 4);

  const char* path = reinterpret_cast<const char*>(rec + kHandlePath);
  if (!std::memchr(path, 0, length - kHandlePath) || !*path) return zerr::kBadParameter;
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
  if (!trannic::MakeFileReference(ref.data(), ref.size(), 6, backup::kLocationHostFile, "", path))
    return zerr::kBadParameter;
  auto archive = std::make_unique<backup::CArchive>(owner);
  ZRETURN_IF_ERROR(archive->TakeReference(partition, ref.data()));
  char password[trannic::kMaxPassword + 1] = {};
  std::memcpy(password, rec + kHandlePassword, trannic::kMaxPassword);
  struct Wipe {
    char* text;
    ~Wipe() { explicit_bzero(text, trannic::kMaxPassword + 1); }
  } wipe{password};
  // The same file of the same partition is the archive handed out before,
  // for its own password only.
  const char* name = archive->GetFileName();
  for (const auto& a : LocatedArchives()) {
    if (a->GetLocation() != partition || !a->GetFileName() || std::strcmp(a->GetFileName(), name) != 0) continue;
    if (!a->CheckPassword(password)) return backup::kArchiveWrongPassword;
    const ZHandle handle = a->GetHandle();
    std::memcpy(rec + kHandleResult, &handle, 4);
    return 0;
  }
  if (*password && !archive->SetPassword(password)) return trannic::kPasswordTooLong;
  ZRETURN_IF_ERROR(archive->Open());
  ZRETURN_IF_ERROR(archive->Close());
  const ZHandle handle = archive->GetHandle();
  std::memcpy(rec + kHandleResult, &handle, 4);
  LocatedArchives().push_back(std::move(archive));
  return 0;
}

// releaseArchive closes the readers of the archives it releases first.
EngineError ArchiveActions(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op) {
  auto* rec = static_cast<std::uint8_t*>(record);
  // A queued request goes on to the list above the engine, which keeps what
  // outlives a restart (and opens no archive on a partition).
  if (code == 278 && rec && length >= kHandleRecordMinimum && !op && NamesLocation(rec))
    return LocatedArchiveHandle(step, rec, length);
  if (code == 324 && rec && length > kHandlePath) {
    const ZHandle handle = Word(rec + kHandleResult);
    const char* path = reinterpret_cast<const char*>(rec + kHandlePath);
    const bool named = std::memchr(path, 0, length - kHandlePath) && *path;
    std::vector<ZHandle> going;
    for (const auto& [reader, of] : Readers()) {
      backup::CArchive* a = backup::ResolveArchive(of);
      const char* name = a ? a->GetFileName() : nullptr;
      if (!a || (handle && of == handle) || (named && name && std::strcmp(name, path) == 0)) going.push_back(reader);
    }
    for (ZHandle h : going) (void)Close(h);
    DropLocated([&](backup::CArchive* a) {
      const char* name = a->GetFileName();
      return (handle && a->GetHandle() == handle) || (named && name && std::strcmp(name, path) == 0);
    });
  }
  return g_archiveActions ? g_archiveActions(step, code, record, length, op) : kNotSupported;
}

// The archive of a closed reader leaves the handed-out archives: a located
// one here, any other through releaseArchive by its handle alone.
void ForgetArchive(CStep* step, ZHandle archive) {
  bool located = false;
  DropLocated([&](backup::CArchive* a) { return a->GetHandle() == archive && (located = true); });
  if (located || !g_archiveActions) return;
  std::uint8_t rec[kHandleRecordMinimum] = {};
  std::memcpy(rec, &kHandleRecordMinimum, 4);
  std::memcpy(rec + kHandleResult, &archive, 4);
  (void)g_archiveActions(step, 324, rec, sizeof rec, nullptr);
}

void ReleaseArchives(CStep* step) {
  CloseReadersOf(nullptr);
  DropLocated([](backup::CArchive*) { return true; });
  if (g_releaseArchives) g_releaseArchives(step);
}

EngineError OpenReader(void* record, std::uint32_t archiveHandle) {
  if (!record) return zerr::kBadParameter;
  if (archiveHandle <= 3) return zerr::kInvalidOpcode;
  (void)Close(Word(record));
  std::memset(record, 0, 4);
  backup::CArchive* archive = backup::ResolveArchive(archiveHandle);
  if (!archive) return kInvalidArchive;
  auto reader = std::unique_ptr<backup::CArchiveRWBlock>(new (std::nothrow) backup::CArchiveRWBlock());
  if (!reader) return zerr::kNoMemory;
  if (reader->Init(archive) != 0) {
    reader->Release();
    return kInvalidArchive;
  }
  const ZHandle handle = CHandleTable::Instance().Add(reader.get(), kReaderKind);
  if (!handle) {
    reader->Release();
    return zerr::kNoMemory;
  }
  reader.release();
  Readers()[handle] = archiveHandle;
  std::memcpy(record, &handle, 4);
  return 0;
}

EngineError ReaderAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp*) {
  if (code == 320) return OpenReader(record, length);
  if (code != 321) return kNotSupported;
  // A handle that names no reader is refused, never answered as closed.
  if (!record || !Close(Word(record))) return zerr::kBadParameter;
  if (length > 3) ForgetArchive(step, length);
  return 0;
}

}  // namespace

namespace enginehost {
// After the archive actions are registered.
void RegisterArchiveReaders() {
  SetArchiveReaderHandler(ReaderAction);
  if (GetArchiveActionHandler() != ArchiveActions) {
    g_archiveActions = GetArchiveActionHandler();
    SetArchiveActionHandler(ArchiveActions);
  }
  EngineServices services = GetEngineServices();
  if (services.releaseArchives != ReleaseArchives) {
    g_releaseArchives = services.releaseArchives;
    services.releaseArchives = ReleaseArchives;
    SetEngineServices(&services);
  }
}
}  // namespace enginehost

// The block device of a reader handle or of a partition's device handle,
// or null.
extern "C" __attribute__((visibility("default"))) void* ResolveEngineBlock(std::uint32_t handle) {
  if (auto* reader = CHandleTable::Instance().Get<backup::CArchiveRWBlock>(handle, kReaderKind))
    return static_cast<ZYNK::CRWBlock*>(reader);
  return enginehost::PartitionBlockOf(handle);
}
