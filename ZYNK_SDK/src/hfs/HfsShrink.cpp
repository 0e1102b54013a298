// Moving every allocated block out of the tail a shrink gives up: the
// special files first, then every file of the catalog. A fork's blocks are
// copied outside any transaction into free blocks that nothing names yet;
// one transaction per fork then points its extents at the copies and frees
// the old blocks.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"

namespace ZYNK {

namespace {
struct t_Piece {
  std::uint32_t vcn, to, count, from;
};
}  // namespace

std::uint32_t CHfsFS::MoveFork(HfsForkData* fork, std::uint8_t type, std::uint32_t cnid, const HfsCatalogKey* key,
                               std::uint8_t* buffer, std::uint32_t bufferBlocks, IMessage* message) {
  const std::uint32_t total = fork->totalBlocks;
  if (total == 0) return 0;
  const std::uint32_t limit = m_nAllocLimit;
  CRunArray runs(m_pMemoryManager, 0xFFFFFFF0);
  ZYNK_RETURN_IF_ERROR(LoadAllRuns(&runs, fork, type, cnid, total));
  t_Piece pieces[256];
  std::uint32_t count = 0;
  std::uint32_t rc = 0;
  for (std::uint32_t i = 0; rc == 0 && i < runs.GetCount(); ++i) {
    std::uint32_t vcn = 0, lcn = 0, length = 0;
    if (!runs.GetRun(i, &vcn, &lcn, &length) || lcn == kSparseLcn) continue;
    if (std::uint64_t(lcn) + length <= limit) continue;
    std::uint32_t from = lcn < limit ? limit : lcn;
    std::uint32_t v = vcn + (from - lcn);
    std::uint32_t left = lcn + length - from;
    while (rc == 0 && left > 0) {
      if (count == sizeof pieces / sizeof pieces[0]) {
        rc = ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
        break;
      }
      std::uint32_t start = 0, got = 0;
      rc = AllocateBlocks(0, left, &start, &got, cnid == kHfsExtentsFileId);
      if (rc != 0) break;
      pieces[count++] = {v, start, got, from};
      // The copy goes to blocks nothing names yet, so it needs no journal.
      for (std::uint32_t done = 0; rc == 0 && done < got;) {
        std::uint32_t n = got - done < bufferBlocks ? got - done : bufferBlocks;
        rc = ReadWriteBlocks(from + done, n, buffer, false);
        if (rc == 0) rc = ReadWriteBlocks(start + done, n, buffer, true);
        done += n;
        if (message != nullptr) {
          message->AddPosition(n);
          if (message->IsCancelled(false)) rc = ZYNK_ERR_CANCELLED;
        }
      }
      v += got, from += got, left -= got;
    }
  }
  if (rc == 0 && count != 0) {
    rc = InTransaction([&]() -> std::uint32_t {
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!runs.Add(pieces[i].vcn, pieces[i].to, pieces[i].count)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      }
      ZYNK_RETURN_IF_ERROR(DeleteOverflowRecords(type, cnid));
      ZYNK_RETURN_IF_ERROR(WriteExtentRecords(&runs, fork, type, cnid, total));
      for (std::uint32_t i = 0; i < count; ++i) FreeBlocks(pieces[i].from, pieces[i].count);
      if (key == nullptr) {
        m_nFlags |= 3;
        if (cnid == kHfsAllocationFileId) m_allocRuns.Clear();
        if (cnid == kHfsExtentsFileId) m_pExtents->GetRuns()->Clear();
        if (cnid == kHfsCatalogFileId) m_pCatalog->GetRuns()->Clear();
        return 0;
      }
      std::uint8_t record[520];
      std::uint32_t length = 0;
      ZYNK_RETURN_IF_ERROR(GetCatalogRecord(*key, record, &length));
      auto* f = reinterpret_cast<HfsFileRecord*>(record);
      if (length != sizeof *f || f->recordType != kHfsFileRecord || f->fileId != cnid) {
        return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      }
      std::memcpy(type == kHfsDataFork ? &f->dataFork : &f->resourceFork, fork, sizeof *fork);
      return m_pCatalog->ReplaceData(record, length);
    });
  }
  if (rc != 0) {
    // The copies are not named by anything: their blocks go back.
    for (std::uint32_t i = 0; i < count; ++i) {
      if (m_pBitmap->AreBitsSet(pieces[i].to, pieces[i].count)) FreeBlocks(pieces[i].to, pieces[i].count);
    }
    return rc;
  }
  // An open file sees its new places.
  if (key != nullptr && type == kHfsDataFork) {
    if (CHfsForkRecord* open = FindForkRecord(cnid)) {
      open->record.dataFork = *fork;
      open->runs.Clear();
    }
  }
  return 0;
}

std::uint32_t CHfsFS::ReclaimTail(IMessage* message) {
  // The trees must be sound before anything moves.
  std::uint32_t records = 0;
  ZYNK_RETURN_IF_ERROR(m_pCatalog->Verify(&records));
  ZYNK_RETURN_IF_ERROR(m_pExtents->Verify(&records));
  if (message != nullptr) message->Print(1, "Reclaiming free space...");
  const std::uint32_t bufferBlocks = m_nBlockSize >= (2u << 20) ? 1 : (2u << 20) >> m_nBlockShift;
  auto* buffer = static_cast<std::uint8_t*>(malloc(bufferBlocks << m_nBlockShift));
  if (buffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = 0;
  for (std::uint32_t id : {kHfsAllocationFileId, kHfsExtentsFileId, kHfsCatalogFileId, kHfsAttributesFileId,
                           kHfsStartupFileId}) {
    if (rc == 0) rc = MoveFork(GetSpecialForkData(id), 0, id, nullptr, buffer, bufferBlocks, message);
  }
  // Every file of the catalog, in key order.
  HfsCatalogKey key{};
  key.keyLength = 6;
  std::uint8_t record[520];
  std::uint32_t length = 0;
  bool started = false;
  for (std::uint32_t guard = 0; rc == 0 && guard < 0x1000000; ++guard) {
    std::uint32_t found = m_pCatalog->Find(reinterpret_cast<const std::uint8_t*>(&key), record, sizeof record, &length);
    if (found != 0 && found != ZYNK_ERR_NOT_FOUND) {
      rc = found;
      break;
    }
    if (started || found != 0) {
      std::uint32_t next = m_pCatalog->Next(1, record, sizeof record, &length, reinterpret_cast<std::uint8_t*>(&key),
                                            sizeof key);
      if (next == ZYNK_ERR_NOT_FOUND) break;
      if (next != 0) {
        rc = next;
        break;
      }
    }
    started = true;
    if (key.keyLength < 6 || key.keyLength > 516) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    if (length != sizeof(HfsFileRecord) || std::int16_t(zbits::GetBE16(record)) != kHfsFileRecord) continue;
    auto* f = reinterpret_cast<HfsFileRecord*>(record);
    const std::uint32_t cnid = f->fileId;
    HfsForkData data = f->dataFork, rsrc = f->resourceFork;
    const HfsCatalogKey at = key;
    rc = MoveFork(&data, kHfsDataFork, cnid, &at, buffer, bufferBlocks, message);
    if (rc == 0) rc = MoveFork(&rsrc, kHfsResourceFork, cnid, &at, buffer, bufferBlocks, message);
    if (message != nullptr && message->IsCancelled(false)) rc = ZYNK_ERR_CANCELLED;
  }
  free(buffer);
  return rc;
}

}  // namespace ZYNK
