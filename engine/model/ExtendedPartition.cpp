#include "engine/model/ExtendedPartition.h"

#include <new>

#include "engine/model/HardDisk.h"

CExtendedPartition::~CExtendedPartition() { DeleteAllChildren(); }

EngineError CExtendedPartition::InitAsCopyOf(CHardDisk* disk, CPartitionBase* source) {
  ZRETURN_IF_ERROR(CPartitionBase::InitAsCopyOf(disk, source));
  m_ownerExtended = this;
  DeleteAllChildren();
  if (source->GetType() != kKindExtended) return zerr::kSuccess;
  auto* src = static_cast<CExtendedPartition*>(source);
  for (CVObject* o = src->GetFirstChild(); o; o = src->GetNextChild(o)) {
    auto* copy = new (std::nothrow) CPartition();
    if (!copy) return zerr::kNoMemory;
    EngineError e = copy->InitAsCopyOf(disk, static_cast<CPartitionBase*>(o));
    if (e == 0) e = AddChild(copy);
    if (e != 0) {
      delete copy;
      return e;
    }
  }
  ReparentLogicals();
  return zerr::kSuccess;
}

EngineError CExtendedPartition::AdoptLogical(CPartitionBase* logical) {
  if (!IsPartitionObject(logical)) return zerr::kBadParameter;
  const CVObject* after = nullptr;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o))
    if (static_cast<CPartitionBase*>(o)->GetFirstSector() <= logical->GetFirstSector()) after = o;
  ZRETURN_IF_ERROR(after ? InsertChildAfter(logical, after) : InsertChildFirst(logical));
  return RebuildFreeSpace();
}

void CExtendedPartition::ReparentLogicals() {
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    p->SetOwners(m_disk, this);
    p->LinkNeighbourEntries();
  }
}

EngineError CExtendedPartition::RebuildFreeSpace() {
  for (CVObject* o = GetFirstChild(); o;) {
    CVObject* next = GetNextChild(o);
    if (static_cast<CPartitionBase*>(o)->IsFreeSpace()) DeleteChild(o);
    o = next;
  }
  const std::uint32_t spc = m_disk ? m_disk->GetSectorsPerCylinder() : 0;
  auto addGap = [&](std::uint32_t start, std::uint32_t end, CVObject* before) -> EngineError {
    if (start > end || (spc && end - start + 1 < spc)) return zerr::kSuccess;
    CPartitionBase* freeObj = nullptr;
    ZRETURN_IF_ERROR(m_disk->CreatePartitionObject(start, end, &freeObj));
    // Free space inside the extended partition is not in the MBR table.
    PartitionEntry e = freeObj->Entry();
    e.flags &= static_cast<std::uint8_t>(~kEntryInMbr);
    freeObj->SetEntry(&e);
    EngineError err = before ? InsertChildBefore(freeObj, before) : AddChild(freeObj);
    if (err != 0) delete freeObj;
    return err;
  };
  if (!m_disk) return zerr::kSuccess;
  std::uint32_t reached = GetFirstSector();
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    // The track before a logical partition holds its extended boot record.
    const std::uint32_t ebr = p->GetFirstSector() > m_disk->GetSectorsPerTrack() ? p->GetFirstSector() - m_disk->GetSectorsPerTrack() : 0;
    if (ebr > reached) ZRETURN_IF_ERROR(addGap(reached, ebr - 1, o));
    reached = std::max(reached, p->GetLastSector() + 1);
  }
  if (reached <= GetLastSector()) ZRETURN_IF_ERROR(addGap(reached, GetLastSector(), nullptr));
  ReparentLogicals();
  return zerr::kSuccess;
}

CPartitionBase* CExtendedPartition::GetLogicalAt(std::int32_t n) const {
  return static_cast<CPartitionBase*>(GetChildAt(n));
}
