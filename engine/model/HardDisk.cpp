#include "engine/model/HardDisk.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/Packed.h"
#include "engine/model/BootConfig.h"
#include "engine/model/DynamicVolume.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/FsProbe.h"
#include "engine/model/FsServices.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "engine/model/TypeIds.h"
#include "fdisk/src/FDisk.h"

CNoCancelScope::CNoCancelScope() { EnterNoCancelSection(); }
CNoCancelScope::~CNoCancelScope() { LeaveNoCancelSection(); }

CHardDisk::CHardDisk() : CVContainer(kKindHardDisk) {
  m_lastError = zerr::kInvalidOpcode;
  m_diskInfo.bootDrive = 255;
  m_cylinderAlignment = ModelSettings().cylinderAlignment ? 1 : 0;
  m_alignmentGap = ModelSettings().alignmentGap;
}

CHardDisk::~CHardDisk() {
  ResetLayout();
  if (m_libraryDisk) m_libraryDisk->Release();
}

CHardDisk* ResolveDisk(ZHandle handle) {
  CVObject* o = ResolveVObject(handle);
  return IsDiskObject(o) ? static_cast<CHardDisk*>(o) : nullptr;
}

// ---- filling -----------------------------------------------------------------------

EngineError CHardDisk::FillFromDriveParams(const DriveParams& dp, std::uint32_t diskIndex, std::uint64_t deviceSectors) {
  std::memset(&m_driveParams, 0, sizeof m_driveParams);
  std::memset(&m_diskInfo, 0, sizeof m_diskInfo);
  const bool removable = dp.deviceFlags & bio::kDevRemovable;
  const std::uint64_t chs = std::uint64_t{dp.cylinders} * dp.heads * dp.sectorsPerTrack;
  const std::uint64_t total = removable ? deviceSectors : chs;
  // The partition records carry 32-bit sector numbers: a larger disk is
  // refused rather than wrapped.
  if (!FitsIn<std::uint32_t>(total) || total == 0) return merr::kSectorBeyond32Bits;
  m_driveParams = dp;
  m_driveParams.totalSectors = total;
  m_driveParams.driveNumber = static_cast<std::uint8_t>(0x80 + diskIndex);
  m_diskIndex = diskIndex;
  m_diskInfo.diskIndex = diskIndex;
  m_diskInfo.biosNumber = diskIndex + 128;
  m_diskInfo.handle = GetHandle();
  m_diskInfo.cylinders = dp.cylinders;
  m_diskInfo.heads = dp.heads;
  m_diskInfo.sectorsPerTrack = dp.sectorsPerTrack;
  m_diskInfo.sectorsPerCylinder = dp.heads * dp.sectorsPerTrack;
  m_diskInfo.chsTotal = static_cast<std::uint32_t>(total);
  const std::uint32_t full = FitsIn<std::uint32_t>(deviceSectors) ? static_cast<std::uint32_t>(deviceSectors) : 0xFFFFFFFFu;
  m_diskInfo.fullTotal = full > m_diskInfo.chsTotal ? full : static_cast<std::uint32_t>(m_diskInfo.chsTotal);
  m_diskInfo.bootDrive = static_cast<std::uint16_t>(GetBootDriveNumber());
  if (ModelSettings().bigDrives && m_diskInfo.fullTotal > m_diskInfo.chsTotal) {
    if (!FitsIn<std::uint32_t>(deviceSectors)) return merr::kSectorBeyond32Bits;
    m_diskInfo.chsTotal = m_diskInfo.fullTotal;
  }
  return zerr::kSuccess;
}

EngineError CHardDisk::InitFromDrive(CPc* pc, std::uint32_t diskIndex) {
  if (!IsVObject(pc)) return merr::kNoComputer;
  DriveParams dp{};
  if (GetDriveParameters(static_cast<int>(0x80 + diskIndex), &dp, 0) != 0) return zerr::kInternal;
  m_owner = pc;
  SetParent(pc->GetParent());
  ZRETURN_IF_ERROR(FillFromDriveParams(dp, diskIndex, ::GetDiskSizeSectors(static_cast<int>(diskIndex))));
  m_gpt = m_dynamic = 0;
  m_firstUsableSector = 1;
  m_lastUsableSector = GetLastSector();
  m_lastError = 0;
  return ReadPartitionTable();
}

EngineError CHardDisk::InitFromDiskInfo(CPc* pc, const DiskInfo* info) {
  if (!info || !IsVObject(pc)) return merr::kNoComputer;
  m_owner = pc;
  SetParent(pc->GetParent());
  m_diskIndex = info->diskIndex;
  std::memcpy(&m_diskInfo, info, sizeof m_diskInfo);
  m_diskInfo.handle = GetHandle();
  m_driveParams.cylinders = info->cylinders;
  m_driveParams.heads = info->heads;
  m_driveParams.sectorsPerTrack = info->sectorsPerTrack;
  m_driveParams.totalSectors = info->chsTotal;
  m_driveParams.bytesPerSector = 512;
  m_driveParams.driveNumber = static_cast<std::uint8_t>(0x80 + m_diskIndex);
  m_firstUsableSector = 1;
  m_lastUsableSector = info->chsTotal ? info->chsTotal - 1 : 0;
  return zerr::kSuccess;
}

EngineError CHardDisk::InitAsCopyOf(CPc* pc, CHardDisk* source) {
  if (!IsVObject(pc)) return merr::kNoComputer;
  if (!IsDiskObject(source)) return zerr::kBadParameter;
  m_owner = pc;
  SetParent(pc->GetParent());
  m_diskIndex = source->m_diskIndex;
  m_driveParams = source->m_driveParams;
  m_diskInfo = source->m_diskInfo;
  m_diskInfo.handle = GetHandle();
  m_dynamic = source->m_dynamic;
  m_gpt = source->m_gpt;
  m_retainedMbr = source->m_retainedMbr;
  m_readOnlyView = source->m_readOnlyView;
  m_wholeDiskVolume = source->m_wholeDiskVolume;
  m_rebuildAllowed = source->m_rebuildAllowed;
  m_groupDisks = source->m_groupDisks;
  m_dynamicGpt = source->m_dynamicGpt;
  m_ldmFirst = source->m_ldmFirst;
  m_ldmCount = source->m_ldmCount;
  m_activeRangeStart = source->m_activeRangeStart;
  m_activeRangeLength = source->m_activeRangeLength;
  m_firstUsableSector = source->m_firstUsableSector;
  m_lastUsableSector = source->m_lastUsableSector;
  // The device is shared with the first step's disk, which owns nothing of it either.
  m_blockDevice = source->m_blockDevice;
  m_geometrySource = source->m_geometrySource;
  m_extendedType = source->m_extendedType;
  m_extendedSlot = source->m_extendedSlot;
  m_extendedEntry = source->m_extendedEntry;
  ZRETURN_IF_ERROR(CopyPartitionsFrom(source));
  CopyProperties(source);
  std::memcpy(m_diskGuid, source->m_diskGuid, 16);
  m_lastError = 0;
  return zerr::kSuccess;
}

EngineError CHardDisk::CopyPartitionsFrom(CHardDisk* source) {
  if (!IsDiskObject(source)) return zerr::kBadParameter;
  ResetLayout();
  for (CVObject* o = source->GetFirstChild(); o; o = source->GetNextChild(o)) {
    CPartitionBase* src = static_cast<CPartitionBase*>(o);
    std::unique_ptr<CPartitionBase> made;
    if (src->GetType() == kKindExtended)
      made.reset(NewPartitionObject<CExtendedPartition>());
    else if (IsDynamicVolume(src))
      made.reset(NewPartitionObject<CDynamicVolume>());
    else
      made.reset(NewPartitionObject<CPartition>());
    if (!made) {
      ResetLayout();
      return zerr::kNoMemory;
    }
    EngineError e = made->InitAsCopyOf(this, src);
    if (e == 0) e = AddChild(made.get());
    if (e != 0) {
      made.reset();
      ResetLayout();
      return e;
    }
    CPartitionBase* copy = made.release();  // the disk owns it now
    if (copy->GetType() == kKindExtended) m_extendedPartition = static_cast<CExtendedPartition*>(copy);
    const std::uint8_t slot = EntrySlot(copy->Entry());
    if (!copy->IsFreeSpace() && slot <= 3) m_primarySlots[slot] = copy;
  }
  m_usedPrimarySlots = source->m_usedPrimarySlots;
  SetId(source->GetId());
  SetPrototype(source->GetPrototype());
  return ReparentPartitions();
}

// ---- reading sector 0 -----------------------------------------------------------------

namespace {

// Every record as read and as unpacked, for the engine's debug log.
void TraceUnpackedRecord(const MbrTableRecord& rec, const PartitionEntry& e, bool primary, std::uint32_t parentStart,
                         std::uint32_t parentEnd) {
  auto twice = [](std::uint32_t v) { return std::make_pair(static_cast<long>(v), static_cast<unsigned long>(v)); };
  const auto type = static_cast<unsigned long>(rec.type);
  const auto sc = twice(rec.startChs[2] | ((rec.startChs[1] & 0xC0u) << 2)), sh = twice(rec.startChs[0]),
             ss = twice(rec.startChs[1] & 0x3Fu);
  const auto ec = twice(rec.endChs[2] | ((rec.endChs[1] & 0xC0u) << 2)), eh = twice(rec.endChs[0]),
             es = twice(rec.endChs[1] & 0x3Fu);
  const auto rel = twice(rec.relativeSector), size = twice(rec.sectorCount);
  const auto ps = twice(parentStart), pe = twice(parentEnd);
  const auto us = twice(e.firstSector), ue = twice(e.lastSector);
  const auto usc = twice(e.startCylinder), ush = twice(e.startHead), uss = twice(e.startSector);
  const auto uec = twice(e.endCylinder), ueh = twice(e.endHead), ues = twice(e.endSector);
  const bool lba = e.flags & kEntryLba;
  DebugLogPrintf(
      "\nFDISK>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n"
      "FDISK> raw info, type            : 0x%02lX\n"
      "FDISK> raw info, bootable        : %s\n"
      "FDISK> raw info, start cylinder  : %ld (0x%04lX)\n"
      "FDISK> raw info, start side      : %ld (0x%04lX)\n"
      "FDISK> raw info, start sector    : %ld (0x%04lX)\n"
      "FDISK> raw info, end cylinder    : %ld (0x%04lX)\n"
      "FDISK> raw info, end side        : %ld (0x%04lX)\n"
      "FDISK> raw info, end sector      : %ld (0x%04lX)\n"
      "FDISK> raw info, relative sectors: %ld (0x%08lX)\n"
      "FDISK> raw info, size            : %ld (0x%08lX)\n"
      "FDISK> primary       : %s\n"
      "FDISK> parent start  : %ld (0x%08lX)\n"
      "FDISK> parent end    : %ld (0x%08lX)\n"
      "FDISK> use CHS       : %s\n"
      "FDISK> use EBIOS     : %s\n"
      "FDISK> unpacked start         : %ld (0x%08lX)\n"
      "FDISK> unpacked end           : %ld (0x%08lX)\n"
      "FDISK> unpacked start cylinder: %ld (0x%04lX)\n"
      "FDISK> unpacked start side    : %ld (0x%04lX)\n"
      "FDISK> unpacked start sector  : %ld (0x%04lX)\n"
      "FDISK> unpacked end cylinder  : %ld (0x%04lX)\n"
      "FDISK> unpacked end side      : %ld (0x%04lX)\n"
      "FDISK> unpacked end sector    : %ld (0x%04lX)\n",
      type, rec.bootIndicator ? "Yes" : "No", sc.first, sc.second, sh.first, sh.second, ss.first, ss.second, ec.first,
      ec.second, eh.first, eh.second, es.first, es.second, rel.first, rel.second, size.first, size.second,
      primary ? "Yes" : "No", ps.first, ps.second, pe.first, pe.second, lba ? "No" : "Yes", lba ? "Yes" : "No",
      us.first, us.second, ue.first, ue.second, usc.first, usc.second, ush.first, ush.second, uss.first, uss.second,
      uec.first, uec.second, ueh.first, ueh.second, ues.first, ues.second);
}

}  // namespace

EngineError CHardDisk::UnpackTableRecord(const MbrTableRecord& rec, PartitionEntry* entry, bool primary,
                                         std::uint32_t parentStart, std::uint32_t parentEnd) {
  if (!entry) return zerr::kBadParameter;
  const CChsGeometry g = Geometry();
  const std::uint64_t first64 = std::uint64_t{parentStart} + rec.relativeSector;
  const std::uint64_t last64 = first64 + rec.sectorCount - 1;
  if (rec.sectorCount == 0 || !FitsIn<std::uint32_t>(last64)) return merr::kTableRecordOutOfParent;
  std::uint32_t first = static_cast<std::uint32_t>(first64), last = static_cast<std::uint32_t>(last64);

  const std::uint32_t startCyl = rec.startChs[2] | ((rec.startChs[1] & 0xC0u) << 2);
  const std::uint32_t endCyl = rec.endChs[2] | ((rec.endChs[1] & 0xC0u) << 2);
  const std::uint32_t cylinders = GetCylinders();
  const std::uint32_t limit = cylinders <= 1022 ? (cylinders ? cylinders - 1 : 0) : 1022;
  const bool lbaTyped = rec.type == 0x0C || rec.type == 0x0E || rec.type == 0x0F || (!primary && m_extendedType == 0x0F);
  bool lba = true;
  if (g.SectorsPerCylinder() && !lbaTyped && !ModelSettings().lbaOnly && startCyl < limit && endCyl < limit) {
    const std::uint32_t lbaStartCyl = LbaToCylinder(g, first), lbaEndCyl = LbaToCylinder(g, last);
    const bool startOk = lbaStartCyl >= limit || (lbaStartCyl % 1024) == startCyl;
    const bool endOk = lbaEndCyl >= limit || (lbaEndCyl % 1024) == endCyl;
    if (startOk && endOk) {
      const std::uint32_t sh = rec.startChs[0], ss = rec.startChs[1] & 0x3F;
      const std::uint32_t eh = rec.endChs[0], es = rec.endChs[1] & 0x3F;
      const bool endsOnCylinder = eh + 1 == g.heads && es == g.sectorsPerTrack;
      if (ss && es) {
        const std::uint32_t chsFirst = ChsToLba(g, startCyl, static_cast<std::uint8_t>(sh), static_cast<std::uint8_t>(ss));
        const std::uint32_t chsLast = ChsToLba(g, endCyl, static_cast<std::uint8_t>(eh), static_cast<std::uint8_t>(es));
        if (endsOnCylinder && chsFirst == first && chsFirst + rec.sectorCount == chsLast + 1) {
          lba = false;
        } else if (endsOnCylinder && chsLast > chsFirst) {
          // The table's own CHS values describe a whole-cylinder partition the
          // LBA fields disagree with; the CHS values are kept, as written.
          first = chsFirst;
          last = chsLast;
          lba = false;
        }
      }
    }
  }
  std::memset(entry, 0, sizeof *entry);
  entry->typeId = rec.type;
  SetEntryChs(this, first, last, entry);
  std::uint8_t flags = 0;
  if (UnhiddenTypeId(rec.type) == 0) flags |= kEntryFree;
  if (primary) flags |= kEntryInMbr;
  if (rec.bootIndicator == 0x80) flags |= kEntryActive;
  if (lba) flags |= kEntryLba;
  entry->flags = flags;
  SetEntrySlot(*entry, kEntryNoSlot);
  if (IsDebugLogOpen()) TraceUnpackedRecord(rec, *entry, primary, parentStart, parentEnd);

  if (first <= parentStart || first >= last) return merr::kTableRecordOutOfParent;
  if (last > parentEnd && std::uint64_t{parentEnd} + 1 >= GetSectorCount()) {
    // The partition reaches past the CHS-addressable end: accepted when the
    // device really is that large, by switching to its full size.
    if (ExtendToDeviceSize(last) != 0) return merr::kTableRecordOutOfParent;
    entry->flags |= kEntryLba;
    parentEnd = GetLastSector();
  }
  if (last > parentEnd && std::uint64_t{parentEnd} + 1 < GetSectorCount()) return merr::kTableRecordOutOfParent;
  return zerr::kSuccess;
}

EngineError CHardDisk::ExtendToDeviceSize(std::uint32_t last) {
  if (last <= GetLastSector()) return zerr::kSuccess;
  const std::uint64_t device = ::GetDiskSizeSectors(static_cast<int>(m_diskIndex));
  if (device == 0 || device <= last || !FitsIn<std::uint32_t>(device)) return merr::kBadPartitionOrder;
  m_geometrySource = 2;
  m_diskInfo.chsTotal = static_cast<std::uint32_t>(device);
  if (m_diskInfo.fullTotal < m_diskInfo.chsTotal) m_diskInfo.fullTotal = m_diskInfo.chsTotal;
  m_lastUsableSector = GetLastSector();
  return zerr::kSuccess;
}

EngineError CHardDisk::ReadPartitionTable() {
  std::uint8_t sector[512];
  const EngineError readResult = ReadSectorsNow(0, 1, sector);
  if (IsRemovable() && readResult == 0) {
    // A medium without a table carries its file system at sector 0.
    PartitionRecord probe{};
    probe.sectorCount = GetSectorCount();
    const FsSectorReader reader = [this](std::uint64_t s, std::uint32_t n, void* b) { return ReadSectorsNow(s, n, b); };
    if (RunFsProbe(reader, &probe) == 0) {
      ResetLayout();
      auto* p = NewPartitionObject<CPartition>();
      if (!p) return zerr::kNoMemory;
      PartitionEntry e{};
      e.typeId = 0x04;
      SetEntryChs(this, 0, GetLastSector(), &e);
      e.flags = kEntryInMbr;
      SetEntrySlot(e, 0);
      p->InitFromEntry(this, &e);
      EngineError err = AddChild(p);
      if (err != 0) {
        delete p;
        return err;
      }
      p->SetOwners(this, nullptr);
      p->StorePartitionRecord();
      m_wholeDiskVolume = 1;
      return zerr::kSuccess;
    }
  }
  ResetLayout();
  m_geometrySource = 0;
  m_readOnlyView = 0;
  if (readResult != 0) return readResult;
  const bool signature = sector[510] == 0x55 && sector[511] == 0xAA;
  bool seenExtended = false;
  for (int slot = 0; signature && slot < 4; ++slot) {
    MbrTableRecord rec{};
    if (!LoadRecord(rec, sector, sizeof sector, 446 + 16 * slot)) return zerr::kInternal;
    if (UnhiddenTypeId(rec.type) == 0) continue;
    PartitionEntry e{};
    ZRETURN_IF_ERROR(UnpackTableRecord(rec, &e, true, 0, GetLastSector()));
    SetEntrySlot(e, static_cast<std::uint8_t>(slot));
    if (IsExtendedTypeId(rec.type)) {
      if (seenExtended) return merr::kSecondExtended;
      seenExtended = true;
    }
    if (rec.type == kTypeDynamic) m_dynamic = 1;
    // A protective entry claims the disk for a GPT that could not be read:
    // any MBR write would replace it.
    if (rec.type == kTypeGptProtective) m_readOnlyView = 1;
    CPartitionBase* added = nullptr;
    ZRETURN_IF_ERROR(AddPartitionFromEntry(&e, &added, 0));
    if (added) added->SetRawRecord(rec);
    if (added && added->GetType() == kKindExtended) {
      m_extendedType = rec.type;
      m_extendedSlot = static_cast<std::uint8_t>(slot);
      m_extendedEntry = e;
    }
  }
  ZRETURN_IF_ERROR(RebuildFreeSpace());
  // Hand every partition's record to its file-system object, which probes it.
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    CPartitionBase* p = static_cast<CPartitionBase*>(o);
    if (!p->IsFreeSpace() && p->GetFirstSector() < GetLastSector()) p->StorePartitionRecord();
  }
  return zerr::kSuccess;
}

// ---- the child list -----------------------------------------------------------------

EngineError CHardDisk::ResetLayout() {
  DeleteAllChildren();
  std::memset(m_primarySlots, 0, sizeof m_primarySlots);
  m_usedPrimarySlots = 0;
  m_extendedPartition = nullptr;
  return zerr::kSuccess;
}

void CHardDisk::RemoveFreeSpaceObjects() {
  for (CVObject* o = GetFirstChild(); o;) {
    CVObject* next = GetNextChild(o);
    if (static_cast<CPartitionBase*>(o)->IsFreeSpace()) DeleteChild(o);
    o = next;
  }
}

void CHardDisk::LinkInOrder(CPartitionBase* p) {
  const std::uint32_t f = p->GetFirstSector();
  CVObject* after = nullptr;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    CPartitionBase* q = static_cast<CPartitionBase*>(o);
    CPartitionBase* next = static_cast<CPartitionBase*>(GetNextChild(o));
    const std::uint32_t upper = next ? next->GetFirstSector() : GetLastSector();
    if (q->GetFirstSector() <= f && f <= upper) {
      after = o;
      break;
    }
  }
  if (after)
    InsertChildAfter(p, after);
  else if (GetFirstChild() && f > GetLastSector())
    AddChild(p);
  else
    InsertChildFirst(p);
}

EngineError CHardDisk::AssignPrimarySlot(CPartitionBase* p) {
  if (IsGpt() || IsDynamic() || p->IsFreeSpace() || m_wholeDiskVolume || !p->IsPrimary()) return zerr::kSuccess;
  std::uint8_t slot = EntrySlot(p->Entry());
  if (slot > 3 || m_primarySlots[slot]) {
    slot = 4;
    for (std::uint8_t i = 0; i < 4; ++i)
      if (!m_primarySlots[i]) {
        slot = i;
        break;
      }
    if (slot == 4) return merr::kNoFreePrimarySlot;
  }
  PartitionEntry e = p->Entry();
  SetEntrySlot(e, slot);
  p->SetEntry(&e);
  m_primarySlots[slot] = p;
  ++m_usedPrimarySlots;
  return zerr::kSuccess;
}

EngineError CHardDisk::AddPartitionFromEntry(const PartitionEntry* entry, CPartitionBase** out, std::uint32_t readChain) {
  if (!entry) return zerr::kBadParameter;
  CPartitionBase* p = nullptr;
  if (IsExtendedTypeId(entry->typeId)) {
    if (m_extendedPartition) return merr::kSecondExtended;
    auto* ext = NewPartitionObject<CExtendedPartition>();
    if (!ext) return zerr::kNoMemory;
    PartitionEntry e = *entry;
    if (e.lastSector > GetLastSector()) e.lastSector = GetLastSector();
    EngineError err = ext->InitFromEntryEx(this, &e, readChain);
    if (err != 0) {
      delete ext;
      return err;
    }
    p = ext;
  } else {
    auto* part = NewPartitionObject<CPartition>();
    if (!part) return zerr::kNoMemory;
    EngineError err = part->InitFromEntry(this, entry);
    if (err != 0) {
      delete part;
      return err;
    }
    p = part;
  }
  RemoveFreeSpaceObjects();
  EngineError err = AssignPrimarySlot(p);
  if (err != 0) {
    delete p;
    return err;
  }
  LinkInOrder(p);
  if (p->GetType() == kKindExtended) m_extendedPartition = static_cast<CExtendedPartition*>(p);
  if (out) *out = p;
  return RebuildFreeSpace();
}

EngineError CHardDisk::AddDynamicVolumeFromEntry(const PartitionEntry* entry, CDynamicVolume** out) {
  if (!entry) return zerr::kBadParameter;
  if (!IsDynamic()) return zerr::kInternal;
  std::unique_ptr<CDynamicVolume> v(NewPartitionObject<CDynamicVolume>());
  if (!v) return zerr::kNoMemory;
  ZRETURN_IF_ERROR(v->InitFromEntry(this, entry));
  // Two volumes of one disk never share a sector.
  for (CPartitionBase* p = GetFirstPartition(); p; p = GetNextPartition(p))
    if (!p->IsFreeSpace() && p->GetFirstSector() <= entry->lastSector && entry->firstSector <= p->GetLastSector())
      return merr::kBadPartitionOrder;
  RemoveFreeSpaceObjects();
  CDynamicVolume* made = v.release();
  LinkInOrder(made);
  made->SetOwners(this, nullptr);
  if (out) *out = made;
  return RebuildFreeSpace();
}

EngineError CHardDisk::InsertPartition(CPartitionBase* p) {
  if (!IsPartitionObject(p)) return merr::kNotAPartition;
  if (p->IsFreeSpace()) return zerr::kSuccess;
  RemoveFreeSpaceObjects();
  ZRETURN_IF_ERROR(AssignPrimarySlot(p));
  LinkInOrder(p);
  if (p->GetType() == kKindExtended) m_extendedPartition = static_cast<CExtendedPartition*>(p);
  return RebuildFreeSpace();
}

EngineError CHardDisk::CreatePartitionObject(std::uint32_t first, std::uint32_t last, CPartitionBase** out) {
  auto* p = NewPartitionObject<CPartition>();
  if (!p) return zerr::kNoMemory;
  PartitionEntry e{};
  SetEntryChs(this, first, last, &e);
  e.flags = kEntryFree | kEntryInMbr;
  SetEntrySlot(e, kEntryNoSlot);
  p->InitFromEntry(this, &e);
  if (out) *out = p;
  return zerr::kSuccess;
}

EngineError CHardDisk::RebuildFreeSpace() {
  RemoveFreeSpaceObjects();
  const std::uint32_t spc = GetSectorsPerCylinder();
  // A gap counts only when a whole cylinder fits after its start is moved up
  // to a cylinder boundary.
  auto gapFits = [&](std::uint32_t start, std::uint32_t end) {
    if (start > end) return false;
    if (!spc) return true;
    std::uint64_t s = start;
    if (s % spc) s += spc - s % spc;
    return s + spc - 1 <= end;
  };
  std::uint32_t reached = 0;
  CPartitionBase* prev = nullptr;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    CPartitionBase* p = static_cast<CPartitionBase*>(o);
    const std::uint32_t f = p->GetFirstSector(), l = p->GetLastSector();
    if (prev) reached = std::max(reached, std::max(prev->GetLastSector(), prev->GetFirstSector()));
    const bool overlap = prev && reached >= f;
    if (f >= l || l > GetLastSector() || overlap) {
      p->SetLocked(true);
      if (overlap) prev->SetLocked(true);
    }
    const std::uint32_t gapStart = reached ? reached + 1 : m_firstUsableSector;
    if (f > 0 && gapFits(gapStart, f - 1)) {
      CPartitionBase* freeObj = nullptr;
      ZRETURN_IF_ERROR(CreatePartitionObject(gapStart, f - 1, &freeObj));
      EngineError e = InsertChildBefore(freeObj, p);
      if (e != 0) {
        delete freeObj;
        return e;
      }
    }
    reached = std::max(reached, l);
    prev = p;
  }
  std::uint32_t start = reached ? reached + 1 : m_firstUsableSector;
  std::uint32_t end = m_lastUsableSector;
  if (!ModelSettings().bigDrives && spc && (end + 1) % spc) {
    const std::uint32_t c = end / spc;
    end = c ? c * spc - 1 : end;
  }
  if (start < end && start < GetCylinderAlignedSize() && gapFits(start, end)) {
    CPartitionBase* freeObj = nullptr;
    ZRETURN_IF_ERROR(CreatePartitionObject(start, end, &freeObj));
    EngineError e = AddChild(freeObj);
    if (e != 0) {
      delete freeObj;
      return e;
    }
  }
  if (m_readOnlyView)
    for (CPartitionBase* p = GetNextPartition(nullptr, true, false); p; p = GetNextPartition(p, true, false))
      p->SetLocked(true);
  return ReparentPartitions();
}

void CHardDisk::SetReadOnlyView() {
  m_readOnlyView = 1;
  for (CPartitionBase* p = GetNextPartition(nullptr, true, false); p; p = GetNextPartition(p, true, false))
    p->SetLocked(true);
}

void CHardDisk::CheckGptWriteBack() {
  if (!IsGpt()) return;
  // The GPT writer takes only partitions inside the usable area; one that
  // is not would be dropped or refused by the next table write.
  for (CPartitionBase* p = GetNextPartition(nullptr, false, true); p; p = GetNextPartition(p, false, true))
    if (p->GetFirstSector() > p->GetLastSector() || p->GetFirstSector() < m_firstUsableSector ||
        p->GetLastSector() > m_lastUsableSector) {
      SetReadOnlyView();
      return;
    }
}

EngineError CHardDisk::ReparentPartitions() {
  EngineError result = zerr::kSuccess;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    CPartitionBase* p = static_cast<CPartitionBase*>(o);
    p->SetOwners(this, m_extendedPartition && p == m_extendedPartition ? m_extendedPartition : nullptr);
    result = p->LinkNeighbourEntries();
  }
  return result;
}

// ---- sectors ----------------------------------------------------------------------

namespace {
EngineError DiskIoResult(EngineError e) {
  if (e == 0 || e == zerr::kAborted || e == 73731) return e;
  return merr::kSectorIo;
}
}  // namespace

EngineError CHardDisk::ReadSectorsNow(std::uint64_t first, std::uint32_t count, void* buffer) {
  if (!buffer) return zerr::kBadParameter;
  if (IsVirtual()) {
    std::memset(buffer, 0, std::size_t{count} * 512);
    return zerr::kSuccess;
  }
  return DiskIoResult(AbsRW(0, &m_driveParams, first, count, buffer));
}

EngineError CHardDisk::ReadSectors(std::uint64_t first, std::uint32_t count, void* buffer) {
  return ReadSectorsNow(first, count, buffer);
}

EngineError CHardDisk::WriteSectorsNow(std::uint64_t first, std::uint32_t count, const void* buffer) {
  if (!buffer) return zerr::kBadParameter;
  if (IsVirtual()) return zerr::kSuccess;
  return DiskIoResult(AbsRW(bio::kAbsWrite, &m_driveParams, first, count, const_cast<void*>(buffer)));
}

void CHardDisk::SetLazyWrites(bool on) {
  m_driveParams.ioFlags = static_cast<std::uint8_t>(on ? m_driveParams.ioFlags | bio::kIoNoFlush
                                                       : m_driveParams.ioFlags & ~bio::kIoNoFlush);
}

EngineError CHardDisk::WriteSectors(std::uint64_t first, std::uint32_t count, const void* buffer) {
  // Nothing reaches the disk before the user applies.
  if (!IsRealMode()) return zerr::kSuccess;
  return WriteSectorsNow(first, count, buffer);
}

EngineError CHardDisk::WriteSectorsUnsynced(std::uint64_t first, std::uint32_t count, const void* buffer) {
  if (!IsRealMode()) return zerr::kSuccess;
  if (!buffer) return zerr::kBadParameter;
  if (IsVirtual()) return zerr::kSuccess;
  DriveParams lazy = m_driveParams;
  lazy.ioFlags = static_cast<std::uint8_t>(lazy.ioFlags | bio::kIoNoFlush);
  return DiskIoResult(AbsRW(bio::kAbsWrite, &lazy, first, count, const_cast<void*>(buffer)));
}

EngineError CHardDisk::SyncWrites() {
  if (!IsRealMode() || IsVirtual()) return zerr::kSuccess;
  return DiskIoResult(SyncDrive(&m_driveParams));
}

namespace {

// Adds one transfer's time; a record never shows zero time once used.
void AddTiming(IoTiming* t, std::chrono::steady_clock::time_point start, std::uint32_t count) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t elapsed = std::uint64_t{t->elapsedMs} + static_cast<std::uint64_t>(ms);
  t->elapsedMs = elapsed == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed, 0xFFFFFFFFu));
  const std::uint64_t total = std::uint64_t{t->totalSectors} + count;
  t->totalSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
  t->rate = t->totalSectors / t->elapsedMs;
}

}  // namespace

// The time is taken around the transfer itself, for reads as for writes.
EngineError CHardDisk::ReadSectors(std::uint64_t first, std::uint32_t count, void* buffer, IoTiming* timing) {
  const auto start = std::chrono::steady_clock::now();
  const EngineError e = ReadSectors(first, count, buffer);
  if (timing && e == 0) AddTiming(timing, start, count);
  return e;
}

EngineError CHardDisk::WriteSectors(std::uint64_t first, std::uint32_t count, const void* buffer, IoTiming* timing) {
  const auto start = std::chrono::steady_clock::now();
  const EngineError e = WriteSectors(first, count, buffer);
  if (timing && e == 0 && IsRealMode()) AddTiming(timing, start, count);
  return e;
}

std::uint32_t CHardDisk::ReadDiskSignature() {
  std::uint8_t sector[512];
  if (ReadSectorsNow(0, 1, sector) != 0) return 0;
  return zbits::GetLE32(sector + 440);
}

// ---- identity and records ------------------------------------------------------------

EngineError CHardDisk::GetInfo(ObjectInfo* info) {
  if (!info) return zerr::kBadParameter;
  CPc* pc = GetPc();
  if (!pc) return m_lastError;
  ZRETURN_IF_ERROR(pc->GetInfo(info));
  info->kind = kKindHardDisk;
  info->diskIndex = m_diskIndex;
  info->flags = 0;
  info->diskSignature = IsGpt() ? 0 : ReadDiskSignature();
  info->objectId = GetId();
  return zerr::kSuccess;
}

EngineError CHardDisk::GetDiskInfo(DiskInfo* out) {
  if (!out) return zerr::kBadParameter;
  // The target of the size calculation: the disk named in the request, else this one.
  CHardDisk* target = ResolveDisk(out->targetDisk);
  if (!target) target = ResolveDisk(zbits::GetLE32(out->infoTail));
  if (!target) target = this;
  m_diskInfo.handle = GetHandle();
  GetInfo(&m_diskInfo.info);
  std::uint8_t flags2 = static_cast<std::uint8_t>(m_diskInfo.flags2 & kDiskVirtual);
  if (m_extendedPartition) flags2 |= kDiskHasExtended;
  if (IsGpt()) flags2 |= kDiskGpt;
  std::uint32_t allocated = 0, top = 0, logical = 0;
  for (CPartitionBase* p = GetFirstPartition(); p; p = GetNextPartition(p, true, false)) {
    if (p->IsFreeSpace()) {
      flags2 |= kDiskHasFree | kDiskCanMakeRoom;
      continue;
    }
    if (p->GetType() == kKindExtended) continue;
    ++allocated;
    const bool isLogical = p->GetOwnerExtended() && p->GetOwnerExtended() != p;
    (isLogical ? logical : top)++;
    const std::uint32_t aligned = isLogical ? AlignLogicalStart(p->GetFirstSector()) : AlignPrimaryStart(p->GetFirstSector());
    if (!IsGpt() && aligned != p->GetFirstSector()) flags2 |= kDiskMisaligned;
  }
  m_diskInfo.flags2 = flags2;
  // What the allocated partitions need on the target: the first one's
  // aligned start and every one's smallest size there.
  std::uint64_t required = 0;
  bool firstSeen = false;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    if (p->IsFreeSpace()) continue;
    if (!firstSeen) {
      required += p->GetType() == kKindExtended ? target->AlignExtendedStart(0) : target->AlignPrimaryStart(0);
      firstSeen = true;
    }
    required += p->GetMinimumSectors(target);
  }
  const std::uint32_t targetSectors = target->GetSectorCount();
  m_diskInfo.requiredSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(required, targetSectors));
  m_diskInfo.targetSectors = targetSectors;
  std::uint8_t flags1 = 0;
  std::uint32_t activeStart = 0, activeLength = 0;
  if (!IsGpt() || m_retainedMbr) GetActiveMbrRange(&activeStart, &activeLength);
  if (activeLength) flags1 |= kDiskHasActive;
  if (IsDynamic()) flags1 |= kDiskDynamic;
  if (allocated == 0) flags1 |= kDiskEmpty;
  m_diskInfo.flags1 = flags1;
  m_diskInfo.allocatedCount = allocated;
  if (IsGpt() || IsDynamic()) {
    std::memcpy(m_diskInfo.guidOrCounts, m_diskGuid, 16);
  } else {
    std::memset(m_diskInfo.guidOrCounts, 0, 16);
    zbits::PutLE32(m_diskInfo.guidOrCounts, top + (m_extendedPartition ? 1 : 0));
    zbits::PutLE32(m_diskInfo.guidOrCounts + 4, logical);
  }
  m_diskInfo.retainedMbr = m_retainedMbr;
  GetAllowedOperations(m_diskInfo.allowedOperations);
  std::memcpy(out, &m_diskInfo, sizeof m_diskInfo);
  return zerr::kSuccess;
}

EngineError CHardDisk::SetDiskGuid(const std::uint8_t* guid) {
  if (guid) std::memcpy(m_diskGuid, guid, 16);
  return zerr::kSuccess;
}

void CHardDisk::SetGeometryHeads(std::uint32_t heads) {
  if (!heads || !m_diskInfo.sectorsPerTrack) return;
  const std::uint64_t total = m_driveParams.totalSectors;
  const std::uint32_t cylinders = static_cast<std::uint32_t>(total / heads / m_diskInfo.sectorsPerTrack);
  m_diskInfo.heads = heads;
  m_diskInfo.cylinders = cylinders;
  m_diskInfo.sectorsPerCylinder = heads * m_diskInfo.sectorsPerTrack;
  m_driveParams.heads = heads;
  m_driveParams.cylinders = cylinders;
}

CPc* CHardDisk::GetPc() {
  if (!m_owner || !IsVObject(m_owner)) {
    m_lastError = merr::kNoComputer;
    return nullptr;
  }
  return m_owner;
}

CExtendedPartition* CHardDisk::GetExtendedPartition() {
  if (!m_extendedPartition || !IsPartitionObject(m_extendedPartition)) {
    m_lastError = merr::kNotAPartition;
    return nullptr;
  }
  return m_extendedPartition;
}

EngineError CHardDisk::SurfaceTest(void*) {
  const FsJobServices& fs = GetFsJobServices();
  if (!fs.surfaceTest) return zerr::kInvalidOpcode;
  if (!IsRealMode()) return zerr::kSuccess;
  const std::uint64_t count = std::max<std::uint64_t>(GetSectorCount(), GetDeviceSectorCount());
  return fs.surfaceTest(static_cast<std::uint8_t>(GetBiosNumber()), 0, count);
}

// The request is the changer's option text, NUL-terminated (null: none).
EngineError CHardDisk::ChangeSid(void* request) {
  CPc* pc = GetPc();
  if (!pc || pc->GetChildCount() == 0) return merr::kNotAPartition;
  if (!BootConfig().changeDiskSid) return zerr::kInvalidOpcode;
  if (!IsRealMode()) return zerr::kSuccess;
  const EngineError result = BootConfig().changeDiskSid(this, static_cast<const char*>(request));
  if (result == zerr::kSuccess || result == zerr::kInvalidOpcode) return result;
  return merr::kSidChangeFailed;
}

bool CHardDisk::IsInUse(std::uint32_t flags) {
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    CPartitionBase* p = static_cast<CPartitionBase*>(o);
    if ((flags & 4) && p->IsVorlane()) continue;
    if (p->IsInUse(flags)) return true;
  }
  return false;
}

std::uint32_t CHardDisk::GetCylinderAlignedSize() const {
  const std::uint32_t spc = GetSectorsPerCylinder();
  return spc ? GetSectorCount() / spc * spc : GetSectorCount();
}

// ---- lookups and traversal -------------------------------------------------------------

CPartitionBase* CHardDisk::GetFirstPartition() const { return static_cast<CPartitionBase*>(GetFirstChild()); }

CPartitionBase* CHardDisk::GetNextPartition(CPartitionBase* p, bool descend, bool allocatedOnly) const {
  auto self = const_cast<CHardDisk*>(this);
  for (int guard = 0; guard < 65536; ++guard) {
    CPartitionBase* n = nullptr;
    if (!p) {
      n = GetFirstPartition();
    } else if (descend && p->GetType() == kKindExtended && static_cast<CVContainer*>(p)->GetFirstChild()) {
      n = static_cast<CPartitionBase*>(static_cast<CVContainer*>(p)->GetFirstChild());
    } else if (CVContainer* c = p->GetListLink()) {
      n = static_cast<CPartitionBase*>(c->GetNextChild(p));
      if (!n && descend && c != self) {
        // The end of the extended partition's list: on to the next top-level object.
        n = static_cast<CPartitionBase*>(self->GetNextChild(static_cast<CPartitionBase*>(c)));
      }
    }
    if (!n) return nullptr;
    p = n;
    if (allocatedOnly && (p->IsFreeSpace() || (descend && p->GetType() == kKindExtended))) continue;
    return p;
  }
  return nullptr;
}

CPartitionBase* CHardDisk::GetPrevPartition(CPartitionBase* p, bool descend, bool allocatedOnly) const {
  auto self = const_cast<CHardDisk*>(this);
  for (int guard = 0; guard < 65536; ++guard) {
    CPartitionBase* n = nullptr;
    if (!p) {
      n = static_cast<CPartitionBase*>(GetLastChild());
      if (descend && n && n->GetType() == kKindExtended && static_cast<CVContainer*>(n)->GetLastChild())
        n = static_cast<CPartitionBase*>(static_cast<CVContainer*>(n)->GetLastChild());
    } else if (CVContainer* c = p->GetListLink()) {
      n = static_cast<CPartitionBase*>(c->GetPrevChild(p));
      if (!n && descend && c != self) n = static_cast<CPartitionBase*>(c);
      else if (n && descend && n->GetType() == kKindExtended && static_cast<CVContainer*>(n)->GetLastChild())
        n = static_cast<CPartitionBase*>(static_cast<CVContainer*>(n)->GetLastChild());
    }
    if (!n) return nullptr;
    p = n;
    if (allocatedOnly && (p->IsFreeSpace() || (descend && p->GetType() == kKindExtended))) continue;
    return p;
  }
  return nullptr;
}

CPartitionBase* CHardDisk::GetNextVolumePartition(CPartitionBase* p) const { return GetNextPartition(p, true, true); }

CPartitionBase* CHardDisk::GetPartitionAt(std::int32_t n) const { return static_cast<CPartitionBase*>(GetChildAt(n)); }

CPartitionBase* CHardDisk::GetPartitionByStart(std::uint32_t sector) const {
  for (CPartitionBase* p = GetNextPartition(nullptr, true, true); p; p = GetNextPartition(p, true, true))
    if (p->GetFirstSector() == sector) return p;
  return nullptr;
}

CPartitionBase* CHardDisk::GetPartitionAtSector(std::uint32_t sector) const {
  for (CVObject* o = GetFirstChild(); o; o = const_cast<CHardDisk*>(this)->GetNextChild(o)) {
    CPartitionBase* p = static_cast<CPartitionBase*>(o);
    if (sector < p->GetFirstSector()) return p;
    if (sector <= p->GetLastSector()) {
      if (p->GetType() == kKindExtended)
        for (CVObject* l = static_cast<CVContainer*>(p)->GetFirstChild(); l; l = static_cast<CVContainer*>(p)->GetNextChild(l)) {
          CPartitionBase* q = static_cast<CPartitionBase*>(l);
          if (sector >= q->GetFirstSector() && sector <= q->GetLastSector()) return q;
        }
      return p;
    }
  }
  return nullptr;
}

std::uint32_t CHardDisk::GetVolumeOrder(const CPartitionBase* partition) {
  std::uint32_t n = 0;
  for (CPartitionBase* p = GetNextPartition(nullptr, true, true); p; p = GetNextPartition(p, true, true)) {
    ++n;
    if (p == partition) return n;
  }
  return 0;
}

// ---- alignment ----------------------------------------------------------------------

std::uint32_t CHardDisk::AlignPrimaryStart(std::uint32_t s) const {
  if (IsGpt()) return std::max(s, m_firstUsableSector);
  const std::uint32_t start = CylinderStart(Geometry(), s);
  return std::max(start, GetSectorsPerTrack());
}

std::uint32_t CHardDisk::AlignExtendedStart(std::uint32_t s) const {
  return std::max(CylinderStart(Geometry(), s), GetSectorsPerCylinder());
}

std::uint32_t CHardDisk::AlignLogicalStart(std::uint32_t s) const {
  const CChsGeometry g = Geometry();
  std::uint32_t c = LbaToCylinder(g, s);
  if (c < 1) c = 1;
  std::uint32_t r = ChsToLba(g, c, 1, 1);
  if (m_extendedPartition && m_extendedPartition->GetFirstSector() >= r) r = ChsToLba(g, c + 1, 1, 1);
  return r;
}

std::uint32_t CHardDisk::AlignEnd(std::uint32_t e) const {
  if (IsGpt()) return std::min(e, m_lastUsableSector);
  const std::uint32_t size = GetCylinderAlignedSize();
  if (size && e >= size) return size - 1;
  return LastSectorOfCylinder(Geometry(), e);
}

std::uint32_t CHardDisk::AlignEndBefore(std::uint32_t e) const { return ::AlignEndBefore(Geometry(), e); }
