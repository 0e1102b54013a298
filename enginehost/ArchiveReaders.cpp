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
// The archives themselves, of host files and of files of partitions'
// volumes, are in the one list of handed-out archives of the archive
// actions (getArchiveHandle 278, releaseArchive 324).
#include <strings.h>

#include <cstring>
#include <map>
#include <vector>
#include <memory>
#include <new>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveRWBlock.h"
#include "backup/partition/PartitionArchive.h"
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

constexpr std::size_t kHandleResult = 4, kHandlePath = 184;
constexpr std::uint32_t kHandleRecordMinimum = kHandlePath + 1;

// releaseArchive closes the readers of the archives it releases first.
EngineError ArchiveActions(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op) {
  auto* rec = static_cast<std::uint8_t*>(record);
  if (code == 324 && rec && length > kHandlePath) {
    std::vector<ZHandle> going;
    for (const auto& [reader, of] : Readers()) {
      backup::CArchive* a = backup::ResolveArchive(of);
      if (!a || backup::ReleaseNames(step, rec, length, a)) going.push_back(reader);
    }
    for (ZHandle h : going) (void)Close(h);
  }
  return g_archiveActions ? g_archiveActions(step, code, record, length, op) : kNotSupported;
}

// The archive of a closed reader leaves the handed-out archives, by its
// handle alone.
void ForgetArchive(CStep* step, ZHandle archive) {
  if (!g_archiveActions) return;
  std::uint8_t rec[kHandleRecordMinimum] = {};
  std::memcpy(rec, &kHandleRecordMinimum, 4);
  std::memcpy(rec + kHandleResult, &archive, 4);
  (void)g_archiveActions(step, 324, rec, sizeof rec, nullptr);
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
