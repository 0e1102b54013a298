// Block readers over handed-out archives: openArchiveReader (320) makes a
// read-only block device over the partition image an archive holds and
// gives its handle in the record's first word; closeArchiveReader (321)
// takes that handle back. The device itself is reached by its handle
// (ResolveEngineBlock), for the file-system driver of the desktop programs
// to mount; the archive stays with whoever asked for its handle, and is
// released by them (releaseArchive) once the reader is closed.
#include <cstring>
#include <memory>
#include <new>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveRWBlock.h"
#include "common/HandleTable.h"
#include "engine/core/ArchiveReaders.h"
#include "engine/core/Dispatch.h"

namespace {

constexpr std::uint32_t kReaderKind = zkind::Make(zkind::kArchive, 0x320);
constexpr EngineError kInvalidArchive = 65573;

std::uint32_t Word(const void* record) {
  std::uint32_t v;
  std::memcpy(&v, record, 4);
  return v;
}

bool Close(ZHandle handle) {
  auto* reader = CHandleTable::Instance().Get<backup::CArchiveRWBlock>(handle, kReaderKind);
  if (!reader) return false;
  CHandleTable::Instance().Remove(handle);
  reader->Release();
  delete reader;
  return true;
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
void RegisterArchiveReaders() { SetArchiveReaderHandler(ReaderAction); }
}  // namespace enginehost

// The block device of a reader handle, or null.
extern "C" __attribute__((visibility("default"))) void* ResolveEngineBlock(std::uint32_t handle) {
  return static_cast<ZYNK::CRWBlock*>(CHandleTable::Instance().Get<backup::CArchiveRWBlock>(handle, kReaderKind));
}
