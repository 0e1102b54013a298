#include "backup/partition/ArchiveReaders.h"

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveRWBlock.h"
#include "backup/partition/ArchiveActions.h"
#include "backup/partition/PartitionArchive.h"
#include "backup/partition/PartitionArchiveInternal.h"
#include "common/HandleTable.h"
#include "common/Packed.h"
#include "engine/core/Dispatch.h"

namespace backup {

namespace {

constexpr std::uint32_t kReaderKind = zkind::Make(zkind::kArchive, 0x320);

std::uint32_t Word(const void* record) {
  std::uint32_t v;
  std::memcpy(&v, record, 4);
  return v;
}

// The archive handle of each open reader, by reader handle.
std::map<ZHandle, ZHandle>& Readers() {
  static std::map<ZHandle, ZHandle> readers;
  return readers;
}

bool Close(ZHandle handle) {
  auto* reader = CHandleTable::Instance().Get<CArchiveRWBlock>(handle, kReaderKind);
  if (!reader) return false;
  CHandleTable::Instance().Remove(handle);
  Readers().erase(handle);
  reader->Release();
  delete reader;
  return true;
}

// Whether `x` is `a`, a member of it or of its base, at any depth.
bool BelongsTo(const CArchive* x, const CArchive* a) {
  for (const CArchive* p = a; p; p = p->GetBaseArchiveObject())
    for (const CArchive* q = x; q; q = q->GetParentArchive())
      if (q == p) return true;
  return false;
}

EngineError OpenReader(void* record, std::uint32_t archiveHandle) {
  (void)Close(Word(record));
  std::memset(record, 0, 4);
  CArchive* archive = ResolveArchive(archiveHandle);
  if (!archive) return kInvalidArchive;
  auto reader = std::unique_ptr<CArchiveRWBlock>(new (std::nothrow) CArchiveRWBlock());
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

}  // namespace

void CloseArchiveReaders(const CArchive* archive) {
  std::vector<ZHandle> going;
  for (const auto& [reader, of] : Readers()) {
    const CArchive* over = ResolveArchive(of);
    if (!archive || !over || BelongsTo(over, archive)) going.push_back(reader);
  }
  for (ZHandle h : going) (void)Close(h);
}

ZYNK::CRWBlock* ArchiveReaderBlock(std::uint32_t handle) {
  auto* reader = CHandleTable::Instance().Get<CArchiveRWBlock>(handle, kReaderKind);
  return reader ? static_cast<ZYNK::CRWBlock*>(reader) : nullptr;
}

// openArchiveReader (320): the archive handle comes in the length argument;
// a reader already in the record's first word goes first. closeArchiveReader
// (321): the record's first word is the reader; closing it also takes the
// archive (the length argument) out of the handed-out archives. A handle
// that names no reader is refused, never answered as closed.
EngineError ArchiveReaderAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp*) {
  if (!record) return zerr::kBadParameter;
  if (code == 320) return OpenReader(record, length);
  if (!Close(Word(record))) return zerr::kBadParameter;
  if (length > 3) {
    std::uint8_t rec[185] = {};
    zbits::PutLE32(rec, sizeof rec);
    zbits::PutLE32(rec + 4, length);
    (void)ReleaseArchiveAction(step, 324, rec, sizeof rec, nullptr);
  }
  return 0;
}

void ReleaseHandedArchives() {
  CloseArchiveReaders(nullptr);
  HandedArchives().ReleaseArchives();
}

}  // namespace backup
