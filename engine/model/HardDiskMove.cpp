// Moving and resizing partitions and converting them between primary and
// logical: the model is changed, and in real mode the data is moved before
// the table that points at it is written.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/TypeIds.h"

namespace {

// Copies count sectors from one place of the disk to another, in the order
// that never overwrites a sector before it was read when the ranges overlap.
EngineError CopySectors(CHardDisk* disk, std::uint32_t from, std::uint32_t to, std::uint32_t count) {
  constexpr std::uint32_t kChunk = 2048;
  std::vector<std::uint8_t> buffer(std::size_t{kChunk} * 512);
  if (from == to || count == 0) return zerr::kSuccess;
  const bool backwards = to > from;
  std::uint32_t done = 0;
  while (done < count) {
    const std::uint32_t n = std::min(kChunk, count - done);
    const std::uint32_t offset = backwards ? count - done - n : done;
    ZRETURN_IF_ERROR(disk->ReadSectorsNow(std::uint64_t{from} + offset, n, buffer.data()));
    ZRETURN_IF_ERROR(disk->WriteSectors(std::uint64_t{to} + offset, n, buffer.data()));
    done += n;
  }
  return zerr::kSuccess;
}

// A FAT or NTFS boot sector names its own first sector (hidden sectors, at
// 0x1C); after the volume moved it must name the new one. Only a value that
// named the old place is changed, and NTFS's backup boot sector with it.
EngineError UpdateHiddenSectors(CHardDisk* disk, std::uint32_t oldFirst, std::uint32_t newFirst, std::uint32_t count) {
  std::uint8_t bs[512];
  ZRETURN_IF_ERROR(disk->ReadSectorsNow(newFirst, 1, bs));
  if (bs[510] != 0x55 || bs[511] != 0xAA || zbits::GetLE32(bs + 0x1C) != oldFirst) return zerr::kSuccess;
  const bool ntfs = std::memcmp(bs + 3, "NTFS    ", 8) == 0;
  const bool fat = bs[0x26] == 0x29 || bs[0x42] == 0x29;
  if (!ntfs && !fat) return zerr::kSuccess;
  zbits::PutLE32(bs + 0x1C, newFirst);
  ZRETURN_IF_ERROR(disk->WriteSectors(newFirst, 1, bs));
  if (ntfs) {
    const std::uint64_t total = zbits::GetLE64(bs + 0x28);
    if (total < count) {
      std::uint8_t backup[512];
      const std::uint64_t at = std::uint64_t{newFirst} + total;
      ZRETURN_IF_ERROR(disk->ReadSectorsNow(at, 1, backup));
      if (std::memcmp(backup + 3, "NTFS    ", 8) == 0 && zbits::GetLE32(backup + 0x1C) == oldFirst) {
        zbits::PutLE32(backup + 0x1C, newFirst);
        ZRETURN_IF_ERROR(disk->WriteSectors(at, 1, backup));
      }
    }
  }
  return zerr::kSuccess;
}

}  // namespace

EngineError CHardDisk::MoveResizePartition(const MovePartitionParams* request) {
  if (!request) return zerr::kBadParameter;
  CPartitionBase* p = ResolvePartition(request->partition);
  if (!p) return merr::kNotAPartition;
  return MoveResizePartition(p, request->newFirst, request->newLength);
}

EngineError CHardDisk::MoveResizePartition(CPartitionBase* p, std::uint64_t newFirst64, std::uint64_t newLength64) {
  if (!IsPartitionOrExtended(p) || p->Disk() != this || p->IsLocked() || p->IsFreeSpace()) return merr::kNotAPartition;
  if (p->GetType() == kKindExtended) return zerr::kInvalidOpcode;
  if (newLength64 == 0 || !FitsIn<std::uint32_t>(newFirst64) || !FitsIn<std::uint32_t>(newFirst64 + newLength64 - 1))
    return merr::kSectorBeyond32Bits;
  const std::uint32_t oldFirst = p->GetFirstSector(), oldLast = p->GetLastSector();
  const std::uint32_t newFirst = static_cast<std::uint32_t>(newFirst64);
  const std::uint32_t newLast = static_cast<std::uint32_t>(newFirst64 + newLength64 - 1);
  if (newFirst == oldFirst && newLast == oldLast) return zerr::kSuccess;

  // The new extent may take only the partition's own sectors and the free
  // space beside it.
  CPartitionBase* prev = p->GetPrevPartition();
  CPartitionBase* next = p->GetNextPartition();
  CExtendedPartition* ext = p->GetOwnerExtended();
  const bool logical = ext && ext != p;
  std::uint32_t low = oldFirst, high = oldLast;
  if (prev && prev->IsFreeSpace()) low = prev->GetFirstSector();
  if (next && next->IsFreeSpace()) high = next->GetLastSector();
  if (!prev && !logical) low = IsGpt() ? GetFirstUsableSector() : GetSectorsPerTrack();
  if (!next) high = logical ? ext->GetLastSector() : GetLastUsableSector();
  if (logical) {
    // Room for the partition's extended boot record in front of it.
    CPartitionBase* before = GetPrevAllocatedPartition(p);
    const std::uint32_t floor = before ? before->GetLastSector() + 2 : ext->GetFirstSector() + 1;
    low = std::max(low, floor);
  }
  if (newFirst < low || newLast > high || newFirst > newLast) return merr::kBadPartitionOrder;
  const std::uint32_t newCount = newLast - newFirst + 1;
  // Only the partition moves here; its file system is not resized, so it
  // may not be cut.
  const PartitionRecord& r = p->GetFsObject() ? p->GetFsObject()->Record() : p->Record();
  if (p->IsFormatted()) {
    const std::uint32_t fsSectors = r.fsSectors ? static_cast<std::uint32_t>(r.fsSectors) : p->GetSectorCount();
    if (newCount < fsSectors) return zerr::kInvalidOpcode;
  }

  if (IsRealMode() && newFirst != oldFirst) {
    const std::uint32_t moved = std::min(p->GetSectorCount(), newCount);
    ZRETURN_IF_ERROR(CopySectors(this, oldFirst, newFirst, moved));
    ZRETURN_IF_ERROR(UpdateHiddenSectors(this, oldFirst, newFirst, newCount));
  }
  PartitionEntry e = p->Entry();
  SetEntryChs(this, newFirst, newLast, &e);
  p->SetEntry(&e);
  if (logical)
    ext->RebuildFreeSpace();
  else
    RebuildFreeSpace();
  if (IsRealMode() && newFirst != oldFirst) m_partitionsPlaced = 1;
  EngineError err = WriteLayout(0);
  if (err == 0) p->StorePartitionRecord();
  return err;
}

EngineError CHardDisk::ConvertPrimaryToLogical(CPartitionBase* p) {
  if (!IsPartitionObject(p) || p->Disk() != this || p->IsFreeSpace()) return merr::kNotAPartition;
  CExtendedPartition* ext = m_extendedPartition;
  if (!p->IsPrimary()) return zerr::kSuccess;
  if (!ext || p->GetType() == kKindExtended || p->IsLocked()) return merr::kNotAPartition;
  // The partition joins the end of the extended partition directly after it,
  // and needs a sector in front of it for its extended boot record.
  if (GetNextAllocatedPartition(ext) != p) return zerr::kInvalidOpcode;
  CPartitionBase* lastLogical = nullptr;
  for (CVObject* o = ext->GetFirstChild(); o; o = ext->GetNextChild(o))
    if (!static_cast<CPartitionBase*>(o)->IsFreeSpace()) lastLogical = static_cast<CPartitionBase*>(o);
  const std::uint32_t floor = lastLogical ? lastLogical->GetLastSector() + 1 : ext->GetFirstSector();
  if (p->GetFirstSector() <= floor || (lastLogical && p->GetFirstSector() - 1 <= lastLogical->GetLastSector()))
    return zerr::kInvalidOpcode;

  for (auto& slot : m_primarySlots)
    if (slot == p) {
      slot = nullptr;
      if (m_usedPrimarySlots) --m_usedPrimarySlots;
    }
  ZRETURN_IF_ERROR(RemoveChild(p));
  PartitionEntry e = p->Entry();
  e.flags &= static_cast<std::uint8_t>(~kEntryInMbr);
  SetEntrySlot(e, kEntryNoSlot);
  p->SetEntry(&e);
  PartitionEntry xe = ext->Entry();
  SetEntryChs(this, xe.firstSector, p->GetLastSector(), &xe);
  ext->SetEntry(&xe);
  ZRETURN_IF_ERROR(ext->InsertLogical(p));
  ZRETURN_IF_ERROR(RebuildFreeSpace());
  return WriteLayout(0);
}

EngineError CHardDisk::ConvertLogicalToPrimary(CPartitionBase* p) {
  CExtendedPartition* ext = m_extendedPartition;
  if (!IsPartitionObject(p) || !ext || p->GetOwnerExtended() != ext || p->IsPrimary() || p->IsFreeSpace())
    return merr::kNotAPartition;
  if (m_usedPrimarySlots >= 4) return merr::kNoFreePrimarySlot;
  // Only the last logical partition can leave without moving data: the
  // extended partition then ends before it.
  if (GetNextAllocatedPartition(p) != nullptr) return zerr::kInvalidOpcode;
  CPartitionBase* before = GetPrevAllocatedPartition(p);
  ZRETURN_IF_ERROR(ext->RemoveChild(p));
  PartitionEntry e = p->Entry();
  e.flags |= kEntryInMbr;
  SetEntrySlot(e, kEntryNoSlot);
  p->SetEntry(&e);
  p->SetOwners(this, nullptr);
  if (!before) {
    // The extended partition is left empty: it goes.
    for (auto& slot : m_primarySlots)
      if (slot == ext) {
        slot = nullptr;
        if (m_usedPrimarySlots) --m_usedPrimarySlots;
      }
    m_extendedPartition = nullptr;
    DeleteChild(ext);
  } else {
    PartitionEntry xe = ext->Entry();
    SetEntryChs(this, xe.firstSector, before->GetLastSector(), &xe);
    ext->SetEntry(&xe);
    ext->RebuildFreeSpace();
  }
  EngineError err = InsertPartition(p);
  if (err != 0) {
    delete p;
    ReadPartitionTable();
    return err;
  }
  return WriteLayout(0);
}
