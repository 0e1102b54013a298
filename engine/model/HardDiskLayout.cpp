// Layout changes of a disk: creating and deleting partitions in the model and
// writing the MBR table and the extended chain. In virtual mode only the model
// changes; in real mode the writer at the end puts the table on the disk.
#include <cstring>
#include <new>
#include <vector>

#include "bio/BlockDevices.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/MountRelease.h"
#include "engine/model/TypeIds.h"
#include "engine/model/ModelEnv.h"
#include "fdisk/src/TableIo.h"

// Turns the model's partitions into MBR table records and applies create and delete requests to
// the model. The creation methods settle on an extent inside one free-space object and end in
// CreatePartitionAt, which hands a finished entry to the disk or, for a logical, to the extended
// partition. Deletion unhooks a partition from m_primarySlots and m_extendedPartition before the
// object goes. WriteLayout builds sector 0 from those slots, so slots, count and objects must
// agree when it runs; the create and delete methods do not call it directly.
void CHardDisk::EntryToTableRecord(MbrTableRecord* out, const PartitionEntry& e) const {
  std::memset(out, 0, sizeof *out);
  out->bootIndicator = (e.flags & kEntryActive) ? 0x80 : 0;
  out->type = e.typeId;
  const CChsGeometry g = Geometry();
  EncodeEntryChs(g, e.firstSector, out->startChs);
  EncodeEntryChs(g, e.lastSector, out->endChs);
  out->relativeSector = e.firstSector;
  // Both ends are inclusive: sectors 2048 to 4095 give a count of 2048.
  out->sectorCount = e.lastSector - e.firstSector + 1;
}

// The returned code is the same in every case; only the noted reason tells them apart. A dynamic
// disk takes precedence over a damaged table, and a disk that is neither notes no reason.
EngineError CHardDisk::LockedRefusal() const {
  if (IsDynamic())
    NoteRefusalReason(refusal::kDynamicDisk);
  else if (m_readOnlyView)
    NoteRefusalReason(refusal::kDamagedTable);
  return merr::kLockedEntry;
}

// Sector 0 is read, patched in memory and written last as a whole. A GPT disk leaves early through
// CommitLayout, and a read-only view is refused before anything is read.
EngineError CHardDisk::WriteLayout(std::uint32_t tell) {
  if (m_readOnlyView) return LockedRefusal();
  if (IsGpt()) return CommitLayout();
  CNoCancelScope noCancel;
  std::uint8_t sector[512];
  const EngineError readResult = ReadSectorsNow(0, 1, sector);
  if (readResult != 0) {
    // Without sector 0 nothing is written: its boot code and signature
    // would be lost.
    return readResult;
  }
  if (sector[510] != 0x55 || sector[511] != 0xAA) m_rewriteBootCode = 1;
  // Sector 0 names the chain the disk holds until this write.
  std::uint8_t onDisk[512];
  std::memcpy(onDisk, sector, sizeof onDisk);
  // The loader area ends at byte 440: the disk signature at 440-443 and the
  // two bytes after it stay as they are, in the same single write.
  if (m_rewriteBootCode) std::memcpy(sector, kMbrBootCode, sizeof kMbrBootCode);
  // Clears bytes 446 to 509, so a slot without a partition ends up as an empty record. On a
  // dynamic disk such a slot keeps the record that was read.
  if (!IsDynamic()) std::memset(sector + 446, 0, 64);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  for (int slot = 0; slot < 4; ++slot) {
    CPartitionBase* p = m_primarySlots[slot];
    if (!p || p->IsFreeSpace()) continue;
    MbrTableRecord rec{};
    // A locked partition gets its raw record back unchanged instead of one recomputed from the
    // entry. Type 0 means there is no raw record to keep, so the entry is used.
    if (p->IsLocked() && p->RawRecord().type != 0)
      rec = p->RawRecord();
    else
      EntryToTableRecord(&rec, p->Entry());
    // Records are 16 bytes: slot 3 starts at 494 and ends at 509, just before the signature.
    if (!StoreRecord(rec, sector, sizeof sector, 446 + 16 * slot)) return zerr::kInternal;
  }
  m_rewriteBootCode = 0;
  // While planning, or while the layout is locked, the work ends here with the model's free space
  // brought up to date and nothing written.
  if (!IsRealMode() || m_layoutLockCount) return RebuildFreeSpace();

  // Every record's place is checked before the first write; the chain is
  // written before sector 0, so a table entry never points at a chain that
  // is not there yet.
  EngineError e = zerr::kSuccess;
  if (m_extendedPartition) {
    // A chain whose first sector moves is planned beside the disk's.
    m_extendedPartition->NoteDiskChain(onDisk);
    std::vector<CPartitionBase*> logicals;
    std::vector<std::uint32_t> ebrs;
    // The two lists are not used afterwards; the call serves to find out whether every boot record
    // has a place before UpdateLogicalLayout runs.
    const EngineError planned = m_extendedPartition->PlanEbrChain(&logicals, &ebrs);
    if (planned == 0) e = m_extendedPartition->UpdateLogicalLayout();
    // Forgotten before the planning error is returned, so that no outcome leaves the noted chain
    // behind.
    m_extendedPartition->ForgetDiskChain();
    ZRETURN_IF_ERROR(planned);
  }
  if (e == 0) e = WriteSectorsNow(0, 1, sector);
  if (e != 0) {
    // The model follows the disk: what failed to reach it is read back.
    ReadPartitionTable();
    return e;
  }
  return RebuildFreeSpace();
}

// ---- creating ------------------------------------------------------------------------

EngineError CHardDisk::CreatePartition(std::uint8_t type, std::uint32_t first, std::uint32_t length,
                                       CPartitionBase* freeObj, std::uint32_t option1, std::uint32_t option2) {
  if (!freeObj) freeObj = GetPartitionAtSector(first);
  if (!freeObj || !freeObj->IsFreeSpace() || freeObj->IsLocked()) return LockedRefusal();
  // An extended partition is its own owner, so an owner counts as a container only when it is a
  // different object.
  const bool logical = freeObj->GetOwnerExtended() && freeObj->GetOwnerExtended() != freeObj;
  if (!IsGpt() && !logical && m_usedPrimarySlots >= 4) return merr::kNoFreePrimarySlot;
  if (UnhiddenTypeId(type) == 0) return merr::kNotAPartition;
  if (length == 0) return merr::kBadPartitionOrder;
  std::uint32_t start = first ? first : freeObj->GetFirstSector();
  start = freeObj->AlignStart(start, freeObj->GetFirstSector());
  if (IsExtendedTypeId(type)) {
    if (m_extendedPartition) return merr::kSecondExtended;
    const std::uint32_t cyl1 = GetSectorsPerCylinder();
    // An extended partition starts no earlier than the second cylinder, and its end stays put.
    // With 16065 sectors per cylinder, start 2048 and length 100000 become 16065 and 85983; both
    // end at 102047.
    if (start < cyl1) {
      const std::uint32_t shift = cyl1 - start;
      length = length > shift ? length - shift : 0;
      start = cyl1;
    }
  }
  if (start < freeObj->GetFirstSector()) start = freeObj->GetFirstSector();
  // Computed in 64 bits so that a sum past the 32-bit range is refused instead of wrapping to a
  // small sector.
  const std::uint64_t rawEnd64 = std::uint64_t{start} + length - 1;
  if (!FitsIn<std::uint32_t>(rawEnd64)) return merr::kBadPartitionOrder;
  const std::uint32_t rawEnd = static_cast<std::uint32_t>(rawEnd64);
  std::uint32_t end = freeObj->AlignEnd(rawEnd);
  const std::uint32_t freeLast = freeObj->GetLastSector();
  // An overshoot of less than a cylinder is trimmed. A larger one, when the request itself runs
  // past the gap, slides the partition back with its length kept: for a gap ending at 99999, start
  // 60000 and length 60000 with an end of 119999 become start 40000. The check below refuses a
  // start that falls before the gap.
  if (end > freeLast) {
    if (end - freeLast < GetSectorsPerCylinder()) {
      end = freeLast;
    } else if (rawEnd > freeLast) {
      end = freeLast;
      start = end - length + 1;
    }
  }
  // Alignment may pull the end below the one asked for; where the gap has room, the requested end
  // wins.
  if (rawEnd > end && rawEnd <= freeLast) end = rawEnd;
  // On an MBR disk the first track stays out of reach, since it holds the table.
  if (start < freeObj->GetFirstSector() || start >= freeLast || end <= freeObj->GetFirstSector() || end > freeLast ||
      start > end || end >= GetSectorCount() || (!IsGpt() && start < GetSectorsPerTrack()))
    return merr::kBadPartitionOrder;
  return CreatePartitionAt(type, start, end - start + 1, nullptr, option1);
}

EngineError CHardDisk::CreatePartitionAt(std::uint8_t type, std::uint32_t first, std::uint32_t length,
                                         CPartitionBase** out, std::uint32_t probe) {
  // Takes the extent exactly as given, without aligning or trimming: it must lie wholly inside one
  // free-space object. The slot and container rules are checked here as well, because
  // CreatePrimaryPartition comes here without passing through CreatePartition.
  if (length == 0) return merr::kBadPartitionOrder;
  CPartitionBase* freeObj = GetPartitionAtSector(first);
  const std::uint64_t last64 = std::uint64_t{first} + length - 1;
  if (!freeObj || !freeObj->IsFreeSpace() || first < freeObj->GetFirstSector() || last64 > freeObj->GetLastSector())
    return merr::kBadPartitionOrder;
  const std::uint32_t last = static_cast<std::uint32_t>(last64);
  const bool logical = freeObj->GetOwnerExtended() && freeObj->GetOwnerExtended() != freeObj;
  if (logical && IsGpt()) return merr::kBadPartitionOrder;
  if (logical && !m_extendedPartition) return merr::kBadPartitionOrder;
  if (!logical && !IsGpt() && m_usedPrimarySlots >= 4) return merr::kNoFreePrimarySlot;
  // A disk has one extended partition at most, and it cannot lie inside another.
  if (IsExtendedTypeId(type) && (m_extendedPartition || logical)) return merr::kSecondExtended;
  PartitionEntry e{};
  e.typeId = type;
  SetEntryChs(this, first, last, &e);
  CPartitionBase* p = nullptr;
  if (logical) {
    e.flags = 0;
    SetEntrySlot(e, kEntryNoSlot);
    ZRETURN_IF_ERROR(m_extendedPartition->AddLogicalFromEntry(&e, &p));
  } else {
    e.flags = kEntryInMbr;
    SetEntrySlot(e, kEntryNoSlot);
    ZRETURN_IF_ERROR(AddPartitionFromEntry(&e, &p, 1));
  }
  if (!IsExtendedTypeId(type)) p->ChooseTypeId(type);
  p->StorePartitionRecord();
  // Planning leaves this flag alone, and so does a new extended partition.
  if (IsRealMode() && !IsExtendedTypeId(type)) m_partitionsPlaced = 1;
  if (out) *out = p;
  return zerr::kSuccess;
}

EngineError CHardDisk::CreateExtendedPartition(std::uint32_t first, std::uint32_t length, std::uint32_t option1,
                                               std::uint32_t option2) {
  // A geometry without a cylinder size would otherwise divide by zero.
  const std::uint32_t spc = GetSectorsPerCylinder() ? GetSectorsPerCylinder() : 1;
  // CHS fields reach cylinder 1023 at most. The sum is one past the last sector: with 16065
  // sectors per cylinder, 16450559 still gives 0x05, while 16450560 gives 0x0F.
  const std::uint8_t type = (std::uint64_t{first} + length) / spc < 1024 ? 0x05 : 0x0F;
  return CreatePartition(type, first, length, nullptr, option1, option2);
}

// ---- deleting --------------------------------------------------------------------------

EngineError CHardDisk::DeletePartition(CPartitionBase* p, std::uint32_t ask) {
  if (!IsPartitionObject(p) || p->IsFreeSpace() || p->Disk() != this) return merr::kLockedEntry;
  if (m_readOnlyView) return LockedRefusal();
  // While a step is being planned the user confirms the loss of the data.
  if (!IsRealMode() && ask) {
    // An answer of 0 cancels before any mount is released or the model changes.
    if (CallCritAns(1, p->IsActive() ? 4 : 0) == 0) return zerr::kAborted;
    if (IsGpt() && m_retainedMbr && (p->GetTypeId() == 0xEE || p->GetTypeId() == 0xFE) &&
        CallCritAns(273, 0xD8000044) == 0)
      return zerr::kAborted;
  }
  // A volume the system has mounted loses its partition only once it is
  // let go; the mount of a partition that is gone is not made again.
  CMountRelease release;
  ZRETURN_IF_ERROR(release.Begin(p));
  CExtendedPartition* owner = p->GetOwnerExtended();
  // A logical is removed by its container and holds no primary slot. The extended partition, being
  // its own owner, takes the path below.
  if (owner && owner != p) {
    const EngineError e = owner->DeleteLogical(p);
    // Forgotten only on success, so that after a failed delete End still knows the mount.
    if (e == zerr::kSuccess) release.Forget();
    return release.End(e);
  }
  // The slot and m_extendedPartition must let go of the object before DeleteChild, or a later
  // WriteLayout would follow a stale pointer.
  for (auto& slot : m_primarySlots)
    if (slot == p) {
      slot = nullptr;
      if (m_usedPrimarySlots) --m_usedPrimarySlots;
    }
  if (p == m_extendedPartition) m_extendedPartition = nullptr;
  release.Forget();
  ZRETURN_IF_ERROR(DeleteChild(p) == 0 ? zerr::kSuccess : merr::kLockedEntry);
  return RebuildFreeSpace();
}

// Counts from 0 over the disk's own children, skipping free space. Logicals are children of the
// extended partition, so n cannot name one.
EngineError CHardDisk::DeletePartitionAt(std::int32_t n) {
  std::int32_t i = 0;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    if (p->IsFreeSpace()) continue;
    if (i++ == n) return DeletePartition(p, 1);
  }
  return merr::kNotAPartition;
}

EngineError CHardDisk::DeleteExtendedPartition() {
  if (!m_extendedPartition) return merr::kNotAPartition;
  // Passing 0 for ask skips the confirmation, even while planning.
  return DeletePartition(m_extendedPartition, 0);
}

EngineError CHardDisk::CreatePrimaryPartition(std::uint8_t type, std::uint32_t first, std::uint32_t length,
                                              CPartitionBase* freeObj, CPartitionBase** out) {
  if (!IsGpt() && m_usedPrimarySlots >= 4) return merr::kNoFreePrimarySlot;
  if (!freeObj) freeObj = GetPartitionAtSector(first);
  if (!freeObj || !freeObj->IsFreeSpace() || freeObj->IsLocked()) return LockedRefusal();
  if (freeObj->GetOwnerExtended() && freeObj->GetOwnerExtended() != freeObj) return merr::kLockedEntry;
  if (UnhiddenTypeId(type) == 0) return merr::kNotAPartition;
  // The bounds are kept as requested: an extent that does not fit is refused, where
  // CreatePartition would align or trim it.
  const std::uint64_t last = std::uint64_t{first} + length - 1;
  if (length == 0 || first < freeObj->GetFirstSector() || last > freeObj->GetLastSector() || last >= GetSectorCount() ||
      (!IsGpt() && first < GetSectorsPerTrack()))
    return merr::kBadPartitionOrder;
  return CreatePartitionAt(type, first, length, out, 0);
}

EngineError CHardDisk::CreatePartitionOfType(std::uint8_t type, std::uint32_t first, std::uint32_t length,
                                             std::uint32_t option, std::int32_t n) {
  // A nonzero start decides the place alone, and n is ignored.
  if (first) return CreatePartition(type, first, length, nullptr, option, 0);
  std::int32_t i = 0;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    // The counter advances only on free-space objects, so n = 1 picks the second gap. Start 0 then
    // means the beginning of that gap.
    if (p->IsFreeSpace() && i++ == n) return CreatePartition(type, 0, length, p, option, 0);
  }
  return merr::kNotAPartition;
}
