// Sector and block I/O of the volume, fork transfers through extents, fork
// sizes, block allocation and the allocation bitmap.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"

namespace ZYNK {

std::uint32_t CHfsFS::ReadWriteSectors(std::uint64_t sector, std::uint32_t count, void* buffer, bool write) {
  if (count == 0) return 0;
  if (sector > m_nTotalSectors || count > m_nTotalSectors - sector) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (m_badRuns.GetCount() != 0 &&
      IsBadBlockRange(std::uint32_t(sector >> m_nBlockToSector),
                      std::uint32_t(((sector + count - 1) >> m_nBlockToSector) - (sector >> m_nBlockToSector) + 1))) {
    return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  }
  const std::uint64_t device = sector + m_nEmbeddedOffset;
  if (write) {
    if (IsReadOnly()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
    if (HasTransaction()) return m_pJournal->AddBlocks(device, buffer, count);
    m_pHeader->writeCount = m_pHeader->writeCount + 1;
    return m_pDevice->WriteBlocks(device, buffer, count);
  }
  ZYNK_RETURN_IF_ERROR(m_pDevice->ReadBlocks(device, buffer, count));
  return HasTransaction() ? m_pJournal->OverlayRead(device, buffer, count) : 0;
}

std::uint32_t CHfsFS::ReadWriteBlocks(std::uint32_t block, std::uint32_t count, void* buffer, bool write) {
  return ReadWriteSectors(std::uint64_t(block) << m_nBlockToSector, count << m_nBlockToSector, buffer, write);
}

bool CHfsFS::AreBlocksFree(std::uint32_t start, std::uint32_t count) const {
  return m_pBitmap->AreBitsClear(start, count);
}
bool CHfsFS::AreBlocksUsed(std::uint32_t start, std::uint32_t count) const {
  return m_pBitmap->AreBitsSet(start, count);
}
void CHfsFS::FreeBlocks(std::uint32_t start, std::uint32_t count) { m_pBitmap->ClearBitsAndMarkDirty(start, count); }
void CHfsFS::MarkBlocksUsed(std::uint32_t start, std::uint32_t count) {
  m_pBitmap->SetBitsAndMarkDirty(start, count);
}

HfsForkData* CHfsFS::GetSpecialForkData(std::uint32_t cnid) {
  switch (cnid) {
    case kHfsExtentsFileId: return &m_pHeader->extentsFile;
    case kHfsCatalogFileId: return &m_pHeader->catalogFile;
    case kHfsAllocationFileId: return &m_pHeader->allocationFile;
    case kHfsStartupFileId: return &m_pHeader->startupFile;
    case kHfsAttributesFileId: return &m_pHeader->attributesFile;
    default: return nullptr;
  }
}

std::uint32_t CHfsFS::FindExtentRecord(HfsForkData* fork, std::uint8_t forkType, std::uint32_t cnid,
                                       std::uint32_t block, HfsExtent* record, std::uint32_t* recordStart) {
  if (HfsForkData* special = GetSpecialForkData(cnid)) fork = special;
  std::uint32_t covered = 0;
  for (const HfsExtent& e : fork->extents) {
    if (e.blockCount == 0) break;
    covered += e.blockCount;
  }
  if (block < covered) {
    std::memcpy(record, fork->extents, 64);
    *recordStart = 0;
    return 0;
  }
  if (cnid == kHfsExtentsFileId || m_pExtents == nullptr || m_pExtents->IsEmpty()) {
    return ZYNK_FAIL(ZYNK_ERR_NOT_FOUND);
  }
  HfsExtentKey key{};
  key.keyLength = 10;
  key.forkType = forkType;
  key.fileId = cnid;
  key.startBlock = block;
  std::uint32_t length = 0;
  std::uint32_t rc = m_pExtents->Find(reinterpret_cast<const std::uint8_t*>(&key), record, 64, &length);
  if (rc == ZYNK_ERR_NOT_FOUND) {
    rc = m_pExtents->Next(-1, record, 64, &length, reinterpret_cast<std::uint8_t*>(&key), sizeof key);
    if (rc == ZYNK_ERR_NOT_FOUND) return ZYNK_ERR_NOT_FOUND;
    ZYNK_RETURN_IF_ERROR(rc);
    if (key.fileId != cnid || key.forkType != forkType) return ZYNK_ERR_NOT_FOUND;
  } else if (rc != 0) {
    return rc;
  }
  if (length != 64) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  *recordStart = key.startBlock;
  std::uint64_t end = key.startBlock;
  for (int i = 0; i < 8; ++i) end += record[i].blockCount;
  if (block < key.startBlock) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (block >= end) return ZYNK_ERR_NOT_FOUND;
  return 0;
}

std::uint32_t CHfsFS::MapForkBlock(CRunArray* runs, HfsForkData* fork, std::uint8_t forkType, std::uint32_t cnid,
                                   std::uint32_t block, std::uint32_t* physical, std::uint32_t* left) {
  if (runs->Lookup(block, physical, left) && *physical != kSparseLcn) return 0;
  HfsExtent record[8];
  std::uint32_t start = 0;
  std::uint32_t rc = FindExtentRecord(fork, forkType, cnid, block, record, &start);
  if (rc == ZYNK_ERR_NOT_FOUND) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(rc);
  std::uint32_t at = start;
  for (const HfsExtent& e : record) {
    if (e.blockCount == 0) break;
    if (std::uint64_t(e.startBlock) + e.blockCount > m_nTotalBlocks) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    if (!runs->Add(at, e.startBlock, e.blockCount)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    at += e.blockCount;
  }
  if (!runs->Lookup(block, physical, left) || *physical == kSparseLcn || *left == 0) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  return 0;
}

std::uint32_t CHfsFS::ReadWriteFork(CRunArray* runs, HfsForkData* fork, std::uint8_t forkType, std::uint32_t cnid,
                                    std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done,
                                    bool write) {
  *done = 0;
  if (HfsForkData* special = GetSpecialForkData(cnid)) fork = special;
  if (fork != nullptr) {
    const std::uint64_t size = fork->logicalSize;
    if (offset >= size) return 0;
    if (length > size - offset) length = std::uint32_t(size - offset);
  }
  auto* p = static_cast<std::uint8_t*>(buffer);
  const std::uint32_t sectorMask = m_nSectorSize - 1;
  while (length > 0) {
    std::uint32_t block = std::uint32_t(offset >> m_nBlockShift);
    std::uint32_t inBlock = std::uint32_t(offset & (m_nBlockSize - 1));
    std::uint32_t physical = 0, left = 0;
    ZYNK_RETURN_IF_ERROR(MapForkBlock(runs, fork, forkType, cnid, block, &physical, &left));
    std::uint64_t sector = (std::uint64_t(physical) << m_nBlockToSector) + (inBlock >> m_nSectorShift);
    if ((inBlock & sectorMask) != 0 || length < m_nSectorSize) {
      // A piece of one sector through the bounce buffer.
      std::uint32_t within = inBlock & sectorMask;
      std::uint32_t piece = m_nSectorSize - within;
      if (piece > length) piece = length;
      ZYNK_RETURN_IF_ERROR(ReadWriteSectors(sector, 1, m_pBlockBuffer, false));
      if (write) {
        std::memcpy(m_pBlockBuffer + within, p, piece);
        ZYNK_RETURN_IF_ERROR(ReadWriteSectors(sector, 1, m_pBlockBuffer, true));
      } else {
        std::memcpy(p, m_pBlockBuffer + within, piece);
      }
      p += piece, offset += piece, length -= piece, *done += piece;
      continue;
    }
    // Whole sectors straight between the caller's buffer and the run.
    std::uint64_t runBytes = (std::uint64_t(left) << m_nBlockShift) - inBlock;
    std::uint64_t piece = length & ~std::uint64_t(sectorMask);
    if (piece > runBytes) piece = runBytes;
    if (piece > 0x40000000) piece = 0x40000000;
    ZYNK_RETURN_IF_ERROR(ReadWriteSectors(sector, std::uint32_t(piece >> m_nSectorShift), p, write));
    p += piece, offset += piece, length -= std::uint32_t(piece), *done += std::uint32_t(piece);
  }
  return 0;
}

std::uint32_t CHfsFS::AllocateBlocks(std::uint32_t hint, std::uint32_t count, std::uint32_t* start,
                                     std::uint32_t* got, bool contiguous) {
  if (count == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::uint32_t from = hint != 0 ? hint : std::uint32_t(m_pHeader->nextAllocation);
  if (from >= m_nAllocLimit) from = 0, hint = 0;
  std::uint32_t at = 0;
  if (m_pBitmap->FindFreeRun(from, count, &at, &m_nAllocLimit) ||
      (from != 0 && m_pBitmap->FindFreeRun(0, count, &at, &m_nAllocLimit))) {
    *start = at;
    *got = count;
  } else {
    if (contiguous || m_pBitmap->GetFreeCount() == 0) return ZYNK_ERR_NO_SPACE;
    std::uint32_t run = hint != 0 ? m_pBitmap->GetFreeRunLength(hint, count) : 0;
    if (run != 0 && hint + run <= m_nAllocLimit) {
      *start = hint;
    } else {
      m_pBitmap->ResetHint();
      run = m_pBitmap->FindLongestFreeRun(start, &m_nAllocLimit);
      if (run == 0) return ZYNK_ERR_NO_SPACE;
    }
    *got = run < count ? run : count;
  }
  std::uint32_t next = m_pHeader->nextAllocation;
  if (next >= *start && next < *start + *got) m_pHeader->nextAllocation = *start;
  m_pHeader->freeBlocks = m_pHeader->freeBlocks - *got;
  m_nFlags |= 1;
  MarkBlocksUsed(*start, *got);
  return 0;
}


std::uint32_t CHfsFS::DeleteOverflowRecords(std::uint8_t forkType, std::uint32_t cnid) {
  if (cnid == kHfsExtentsFileId || m_pExtents->IsEmpty()) return 0;
  for (;;) {
    HfsExtentKey key{};
    key.keyLength = 10;
    key.forkType = forkType;
    key.fileId = cnid;
    HfsExtent rec[8];
    std::uint32_t length = 0;
    std::uint32_t starts[64];
    std::uint32_t nstarts = 0;
    std::uint32_t rc = m_pExtents->Find(reinterpret_cast<const std::uint8_t*>(&key), rec, 64, &length);
    if (rc == ZYNK_ERR_NOT_FOUND) rc = m_pExtents->Next(1, rec, 64, &length, reinterpret_cast<std::uint8_t*>(&key), 12);
    while (rc == 0 && key.fileId == cnid && key.forkType == forkType && nstarts < 64) {
      starts[nstarts++] = key.startBlock;
      rc = m_pExtents->Next(1, rec, 64, &length, reinterpret_cast<std::uint8_t*>(&key), 12);
    }
    if (rc != 0 && rc != ZYNK_ERR_NOT_FOUND) return rc;
    for (std::uint32_t i = 0; i < nstarts; ++i) {
      HfsExtentKey k{};
      k.keyLength = 10;
      k.forkType = forkType;
      k.fileId = cnid;
      k.startBlock = starts[i];
      ZYNK_RETURN_IF_ERROR(m_pExtents->Delete(reinterpret_cast<const std::uint8_t*>(&k)));
    }
    if (nstarts < 64) return 0;
  }
}

std::uint32_t CHfsFS::WriteExtentRecords(CRunArray* runs, HfsForkData* fork, std::uint8_t forkType,
                                         std::uint32_t cnid, std::uint32_t newBlocks) {
  // Fork data's eight extents, then overflow records of eight runs.
  std::uint32_t at = 0;
  for (HfsExtent& e : fork->extents) {
    std::uint32_t lcn = 0, left = 0;
    if (at < newBlocks && runs->Lookup(at, &lcn, &left) && lcn != kSparseLcn) {
      if (left > newBlocks - at) left = newBlocks - at;
      e.startBlock = lcn;
      e.blockCount = left;
      at += left;
    } else {
      e.startBlock = 0;
      e.blockCount = 0;
    }
  }
  while (at < newBlocks) {
    if (cnid == kHfsExtentsFileId) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
    HfsExtentKey key{};
    key.keyLength = 10;
    key.forkType = forkType;
    key.fileId = cnid;
    key.startBlock = at;
    HfsExtent rec[8]{};
    for (HfsExtent& e : rec) {
      std::uint32_t lcn = 0, left = 0;
      if (at >= newBlocks || !runs->Lookup(at, &lcn, &left) || lcn == kSparseLcn) break;
      if (left > newBlocks - at) left = newBlocks - at;
      e.startBlock = lcn;
      e.blockCount = left;
      at += left;
    }
    if (rec[0].blockCount == 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    ZYNK_RETURN_IF_ERROR(m_pExtents->Insert(reinterpret_cast<const std::uint8_t*>(&key), rec, 64));
  }
  return 0;
}

std::uint32_t CHfsFS::LoadAllRuns(CRunArray* runs, HfsForkData* fork, std::uint8_t type, std::uint32_t cnid,
                                  std::uint32_t total) {
  for (std::uint32_t b = 0; b < total;) {
    std::uint32_t physical = 0, left = 0;
    ZYNK_RETURN_IF_ERROR(MapForkBlock(runs, fork, type, cnid, b, &physical, &left));
    b += left;
  }
  return 0;
}

std::uint32_t CHfsFS::SetForkSize(CRunArray* runs, HfsForkData* fork, std::uint8_t forkType, std::uint32_t cnid,
                                  std::uint64_t size) {
  const bool special = GetSpecialForkData(cnid) != nullptr;
  if (special) {
    fork = GetSpecialForkData(cnid);
    if (cnid == kHfsAllocationFileId) runs = &m_allocRuns;
    if (cnid == kHfsExtentsFileId) runs = m_pExtents->GetRuns();
    if (cnid == kHfsCatalogFileId) runs = m_pCatalog->GetRuns();
  }
  if (fork == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (size == fork->logicalSize) return 0;
  ZYNK_RETURN_IF_ERROR(CheckChange());
  const std::uint64_t blocks64 = (size + m_nBlockSize - 1) >> m_nBlockShift;
  if (blocks64 > m_nTotalBlocks) return ZYNK_ERR_NO_SPACE;
  CRunArray temporary(m_pMemoryManager, 0xFFFFFFF0);
  if (runs == nullptr) runs = &temporary;
  const std::uint32_t newBlocks = std::uint32_t(blocks64);
  const std::uint32_t oldBlocks = fork->totalBlocks;
  return InTransaction([&]() -> std::uint32_t {
    if (newBlocks != oldBlocks) {
      ZYNK_RETURN_IF_ERROR(LoadAllRuns(runs, fork, forkType, cnid, oldBlocks));
      ZYNK_RETURN_IF_ERROR(DeleteOverflowRecords(forkType, cnid));
      if (newBlocks < oldBlocks) {
        for (std::uint32_t i = 0; i < runs->GetCount(); ++i) {
          std::uint32_t vcn = 0, lcn = 0, length = 0;
          if (!runs->GetRun(i, &vcn, &lcn, &length) || lcn == kSparseLcn) continue;
          std::uint64_t end = std::uint64_t(vcn) + length;
          if (end <= newBlocks || vcn >= oldBlocks) continue;
          std::uint32_t from = vcn < newBlocks ? newBlocks : vcn;
          std::uint32_t to = end > oldBlocks ? oldBlocks : std::uint32_t(end);
          FreeBlocks(lcn + (from - vcn), to - from);
          m_pHeader->freeBlocks = m_pHeader->freeBlocks + (to - from);
        }
        runs->Truncate(newBlocks);
      } else {
        std::uint32_t hint = 0, physical = 0, left = 0;
        if (oldBlocks != 0 && runs->Lookup(oldBlocks - 1, &physical, &left)) hint = physical + 1;
        std::uint32_t at = oldBlocks;
        std::uint32_t rc = 0;
        while (at < newBlocks) {
          std::uint32_t start = 0, got = 0;
          if (cnid == kHfsExtentsFileId) {
            // The overflow tree cannot describe itself: it grows in place.
            if (hint == 0 || !AreBlocksFree(hint, newBlocks - at) || hint + newBlocks - at > m_nAllocLimit) {
              rc = ZYNK_ERR_NO_SPACE;
              break;
            }
            start = hint, got = newBlocks - at;
            MarkBlocksUsed(start, got);
            m_pHeader->freeBlocks = m_pHeader->freeBlocks - got;
          } else {
            rc = AllocateBlocks(hint, newBlocks - at, &start, &got, cnid < kHfsFirstUserId);
            if (rc != 0) break;
          }
          if (!runs->Add(at, start, got)) {
            FreeBlocks(start, got);
            m_pHeader->freeBlocks = m_pHeader->freeBlocks + got;
            rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
            break;
          }
          at += got;
          hint = start + got;
        }
        if (rc != 0) {
          // The blocks of this call go back.
          for (std::uint32_t i = 0; i < runs->GetCount(); ++i) {
            std::uint32_t vcn = 0, lcn = 0, length = 0;
            if (!runs->GetRun(i, &vcn, &lcn, &length) || lcn == kSparseLcn) continue;
            if (std::uint64_t(vcn) + length <= oldBlocks) continue;
            std::uint32_t from = vcn < oldBlocks ? oldBlocks : vcn;
            FreeBlocks(lcn + (from - vcn), vcn + length - from);
            m_pHeader->freeBlocks = m_pHeader->freeBlocks + (vcn + length - from);
          }
          runs->Truncate(oldBlocks);
          return rc;
        }
      }
      ZYNK_RETURN_IF_ERROR(WriteExtentRecords(runs, fork, forkType, cnid, newBlocks));
    }
    fork->logicalSize = size;
    fork->totalBlocks = newBlocks;
    if (special) m_nFlags |= (cnid == kHfsExtentsFileId || cnid == kHfsCatalogFileId || cnid == kHfsAttributesFileId)
                                 ? 3
                                 : 1;
    return 0;
  });
}

// ---------------------------------------------------------------- bitmap

std::uint32_t CHfsFS::BitmapIo(const std::uint64_t* offset, void* buffer, std::uint32_t length, bool write,
                               void* user) {
  auto* vol = static_cast<CHfsFS*>(user);
  std::uint32_t done = 0;
  if (write) ReverseBitOrder(buffer, length * 8);
  std::uint32_t rc = vol->ReadWriteFork(&vol->m_allocRuns, nullptr, 0, kHfsAllocationFileId, *offset, buffer, length,
                                        &done, write);
  if (write || rc != 0) {
    if (write) ReverseBitOrder(buffer, length * 8);
    if (rc == 0 && done != length) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    return rc;
  }
  // An allocation file shorter than the bitmap is damage.
  if (done != length) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  ReverseBitOrder(buffer, length * 8);
  return 0;
}

std::uint32_t CHfsFS::LoadBitmap() {
  delete m_pBitmap;
  m_pBitmap = new (m_pMemoryManager) CStoredBitmap(m_pMemoryManager);
  if (m_pBitmap == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  return m_pBitmap->LoadWithChunks(m_nTotalBlocks, &CHfsFS::BitmapIo, this, false, m_nSectorSize);
}

std::uint32_t CHfsFS::FlushBitmap() {
  if (m_pBitmap == nullptr) return 0;
  ZYNK_RETURN_IF_ERROR(m_pBitmap->Flush(&CHfsFS::BitmapIo, this));
  std::uint32_t free = m_pBitmap->GetFreeCount();
  std::uint32_t next = 0;
  if (!m_pBitmap->FindNextClear(0, &next)) next = 0;
  if (free != m_pHeader->freeBlocks || next != m_pHeader->nextAllocation) {
    m_pHeader->freeBlocks = free;
    m_pHeader->nextAllocation = next;
    m_nFlags |= 1;
  }
  return 0;
}

}  // namespace ZYNK
