// Block readers over handed-out archives: openArchiveReader (320) makes a
// read-only block device over the partition image an archive holds and
// gives its handle in the record's first word; closeArchiveReader (321)
// takes that handle back. The device itself is reached by its handle
// (ResolveEngineBlock), for the file-system driver of the desktop programs
// to mount; the archive stays with whoever asked for its handle. A reader
// never outlives its archive: releasing the archive (releaseArchive, or the
// engine's stop) closes its readers first.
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

constexpr std::size_t kHandleResult = 4, kHandlePath = 184;

// releaseArchive closes the readers of the archives it releases first.
EngineError ArchiveActions(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op) {
  if (code == 324 && record && length > kHandlePath) {
    const auto* rec = static_cast<const std::uint8_t*>(record);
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
  }
  return g_archiveActions ? g_archiveActions(step, code, record, length, op) : kNotSupported;
}

void ReleaseArchives(CStep* step) {
  CloseReadersOf(nullptr);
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

EngineError ReaderAction(CStep*, std::int32_t code, void* record, std::uint32_t length, PendingOp*) {
  if (code == 320) return OpenReader(record, length);
  if (code != 321) return kNotSupported;
  // A handle that names no reader is refused, never answered as closed.
  if (!record || !Close(Word(record))) return zerr::kBadParameter;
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

// The block device of a reader handle, or null.
extern "C" __attribute__((visibility("default"))) void* ResolveEngineBlock(std::uint32_t handle) {
  return static_cast<ZYNK::CRWBlock*>(CHandleTable::Instance().Get<backup::CArchiveRWBlock>(handle, kReaderKind));
}
