// The records of a partition object: its 457-byte PartitionRecord (stored,
// filled, completed with availability bits), the 1,312-byte PartitionInfo and
// the conversions between them.
#include <cstring>

#include "bio/BlockDevices.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/DriverGlue.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/TypeIds.h"

namespace {

std::uint8_t RecordTypeId(const CPartitionBase& p, bool keepService) {
  const std::uint8_t t = p.GetTypeId();
  if (keepService && (IsServiceTypeId(t) || UnhiddenTypeId(t) == kTypeVorlane || t == kTypeVorlane)) return t;
  return UnhiddenTypeId(t);
}

bool BeyondChs(const CPartitionBase& p, const CHardDisk* disk) {
  if (p.Entry().flags & kEntryLba) return true;
  return disk && std::uint64_t{p.GetLastSector()} >= disk->GetDriveParams().totalSectors;
}

void SetBit(std::uint8_t& byte, int bit, bool on) {
  if (on)
    byte |= static_cast<std::uint8_t>(1u << bit);
  else
    byte &= static_cast<std::uint8_t>(~(1u << bit));
}

bool IsFatOrNtfsOrExt2(std::uint8_t kind) {
  return kind == kFsFat16 || kind == kFsFat12 || kind == kFsFat32 || kind == kFsNtfs || kind == kFsExt2;
}

}  // namespace

// ---- PartitionRecord ---------------------------------------------------------------

EngineError CPartitionBase::StorePartitionRecord() {
  CHardDisk* disk = GetDisk();
  PartitionRecord r{};
  r.biosDisk = m_driveParams.driveNumber;
  r.typeId = UnhiddenTypeId(m_entry.typeId);
  r.flagsA = static_cast<std::uint8_t>((IsActive() ? kPrActive : 0) | (IsHidden() ? kPrHidden : 0) |
                                       (IsPrimary() ? kPrPrimary : 0) | kPrFillFs);
  r.flagsB = static_cast<std::uint8_t>((IsExtended() ? kPrExtended : 0) | (BeyondChs(*this, disk) ? kPrBeyondChs : 0) |
                                       (IsFreeSpace() ? kPrFree : 0) | (IsKnownTypeId(m_entry.typeId) ? kPrKnownType : 0));
  r.mbrSlot = EntrySlot(m_entry);
  r.entryRef = IsExtended() ? 0 : GetHandle();
  r.firstSector = GetFirstSector();
  r.sectorCount = GetSectorCount();
  CPartitionBase* next = CPartitionBase::GetNextPartition();
  r.maxSectorCount = (next && next->IsFreeSpace()) ? next->GetLastSector() - GetFirstSector() + 1 : GetSectorCount();
  r.hiddenSectors = GetHiddenSectors();
  r.driveNumber = m_record.driveNumber;
  r.handle = GetHandle();
  if (!m_fsObject) return zerr::kNoMemory;
  m_fsObject->SetRecord(&r, nullptr);
  return zerr::kSuccess;
}

EngineError CPartitionBase::GetPartitionRecord(PartitionRecord* out) {
  if (m_fsObject) m_record = m_fsObject->Record();
  CHardDisk* disk = m_disk && IsDiskObject(m_disk) ? m_disk : nullptr;
  m_record.handle = GetHandle();
  m_record.biosDisk = m_driveParams.driveNumber;
  m_record.typeId = RecordTypeId(*this, true);
  SetBit(m_record.flagsB, 5, IsKnownTypeId(m_entry.typeId));
  m_record.entryRef = GetHandle();
  m_record.firstSector = GetFirstSector();
  m_record.newStart = 0;
  m_record.sectorCount = GetSectorCount();

  // The room the partition could grow into: up to the neighbours, taking in
  // free space beside it.
  CPartitionBase* prev = CPartitionBase::GetPrevPartition();
  CPartitionBase* next = CPartitionBase::GetNextPartition();
  const bool logical = m_ownerExtended && m_ownerExtended != this;
  std::uint32_t start;
  if (prev)
    start = prev->IsFreeSpace() ? prev->GetFirstSector() : prev->GetLastSector() + 1;
  else if (!logical)
    start = 0;
  else
    start = m_ownerExtended->GetFirstSector();
  std::uint32_t end;
  if (next)
    end = next->IsFreeSpace() ? next->GetLastSector() : next->GetFirstSector() - 1;
  else if (!logical)
    end = disk ? disk->GetLastUsableSector() : GetLastSector();
  else
    end = m_ownerExtended->GetLastSector();
  m_record.maxSectorCount = end >= start ? end - start + 1 : GetSectorCount();

  m_record.hiddenSectors = GetHiddenSectors();
  m_record.reserved28 = 0;
  GetPartitionRecordFull(&m_record);
  if (IsReadable() && !IsFreeSpace() && !IsExtended() && m_record.minSectorCount == 0 && m_record.usedSectors != 0)
    m_record.minSectorCount = m_record.usedSectors;
  if (disk) GetInfo(&m_record.source);
  if (out) std::memcpy(out, &m_record, sizeof m_record);
  return zerr::kSuccess;
}

EngineError CPartitionBase::GetPartitionRecordFull(PartitionRecord* r) {
  if (!r) return zerr::kBadParameter;
  CHardDisk* disk = m_disk && IsDiskObject(m_disk) ? m_disk : nullptr;
  const bool free = IsFreeSpace(), extended = IsExtended(), primary = IsPrimary(), locked = IsLocked();
  const bool formatted = IsFormatted();
  r->biosDisk = m_driveParams.driveNumber;
  r->typeId = RecordTypeId(*this, true);
  SetBit(r->flagsA, 0, IsActive());
  SetBit(r->flagsA, 1, IsHidden());
  SetBit(r->flagsA, 2, primary);
  SetBit(r->flagsA, 7, locked);
  SetBit(r->flagsB, 0, extended);
  SetBit(r->flagsB, 2, BeyondChs(*this, disk));
  SetBit(r->flagsB, 4, free);
  SetBit(r->flagsB, 5, IsKnownTypeId(m_entry.typeId));
  r->mbrSlot = EntrySlot(m_entry);
  r->flagsA &= static_cast<std::uint8_t>(~(kPrSurfaceTest | kPrVerify));

  std::uint8_t a[4];
  std::uint32_t av = r->availability;
  std::memcpy(a, &av, 4);
  std::uint32_t s = 0;
  const std::uint32_t n = GetSectorCount();
  const std::uint8_t t = r->typeId;
  const std::uint8_t kind = r->fsKind;
  if (extended) {
    r->usedSectors = 0xFFFFFFFF;
    r->flagsB &= static_cast<std::uint8_t>(~kPrFormatted);
    a[0] |= 0x02 | 0x08 | 0x20 | 0x40 | 0x80;
    a[1] |= 0x08 | 0x10 | 0x20;
    a[2] |= 0x02;
    a[2] &= static_cast<std::uint8_t>(~(0x08 | 0x10));
  } else {
    SetBit(a[0], 6, true);
    SetBit(a[0], 2, t == 0);
    SetBit(a[0], 5, t != 0);
    SetBit(a[0], 3, IsTableListTypeId(t));
    SetBit(a[0], 7, t != 0);
    SetBit(a[0], 4, !free);
    SetBit(a[1], 7, t == 0 && primary);
    SetBit(a[1], 0, t != 0 && primary);
    SetBit(a[1], 3, t != 0);
    a[1] |= 0x30;
    SetBit(a[1], 6, free);
    a[2] |= 0x06;
    const bool mountable = IsFsKindMountable(kind);
    SetBit(a[2], 3, !free && !locked && mountable);
    SetBit(a[2], 4, formatted);
    SetBit(a[2], 0, formatted && IsFatOrNtfsOrExt2(kind));
    bool beside = false;
    if (primary && !free && !locked && IsReadable()) {
      CExtendedPartition* ext = disk ? disk->GetExtendedPartition() : nullptr;
      if (!ext) {
        beside = true;
      } else {
        // One free-space object between the partition and the extended
        // partition still counts as beside it.
        auto isExt = [&](CPartitionBase* q) { return q == ext; };
        CPartitionBase* nx = CPartitionBase::GetNextPartition();
        if (nx && nx->IsFreeSpace()) nx = nx->GetNextPartition();
        CPartitionBase* pv = CPartitionBase::GetPrevPartition();
        if (pv && pv->IsFreeSpace()) pv = pv->GetPrevPartition();
        beside = isExt(nx) || isExt(pv);
      }
    }
    SetBit(a[2], 6, beside);
    const bool logical = !primary && !free;
    SetBit(a[2], 5, logical && !locked && (!GetNextAllocatedPartition(this) || !GetPrevAllocatedPartition(this)));
    if (!free) {
      const bool special = IsSpecial();
      const std::uint32_t limit = ModelSettings().fat16Limit;
      if (n < limit) s |= 1u << 0;
      if (n > 0x3FFFF) s |= 1u << 1;
      if (n >= 4096 && n <= 0x800000 && !special) s |= 1u << 2;
      if (n >= 4096) s |= 1u << 3;
      if (n >= 4096 && !special) s |= (1u << 4) | (1u << 7);
      if (n > 79 && n <= 0x40000 && !special) s |= 1u << 5;
      if (n > 79 && !special) s |= 1u << 6;
      if (n > 91135 && !special) s |= 1u << 8;
    }
    if (s == 0) a[0] &= static_cast<std::uint8_t>(~0x10);
  }
  SetBit(a[1], 1, t != 0 && formatted);
  const std::uint32_t spc = m_sectorsPerCylinder ? m_sectorsPerCylinder : 1;
  SetBit(a[1], 2, primary && (extended || kind < kFsFat32) && (std::uint64_t{GetFirstSector()} + n) / spc > 1023);
  SetBit(r->flagsD, 4, r->fsFlags & 4);
  SetBit(a[0], 1, extended ? true : (formatted ? (a[0] & 0x20) != 0 : false));
  if (free || extended || !formatted) a[2] &= static_cast<std::uint8_t>(~0x10);
  SetBit(a[2], 7, kind == kFsFat16 || kind == kFsFat12 || kind == kFsFat32 || kind == kFsNtfs);
  if (locked) {
    a[0] = 0x81;
    a[1] = a[2] = a[3] = 0;
    s = 0;
    r->conversionOptions = 0;
  }
  std::memcpy(&av, a, 4);
  r->availability = av;
  r->sizeOptions = s;
  return zerr::kSuccess;
}

EngineError CPartitionBase::GetConversionOptions(PartitionRecord* record) {
  std::uint32_t options = 0;
  if (IsLocked()) {
    if (record) {
      record->availability = 0x81;
      record->conversionOptions = 0;
    }
    return zerr::kSuccess;
  }
  const std::uint8_t kind = GetFsKind();
  const std::uint32_t n = GetSectorCount();
  if (kind <= kFsFat32 && IsFormatted()) {
    options |= 1u << 3;
    if (kind == kFsFat32 && n < ModelSettings().fat16Limit) options |= 1u << 0;
    if ((kind == kFsFat16 || kind == kFsFat12) && n >= 0x40000) options |= 1u << 1;
  } else if (kind == kFsNtfs) {
    // The core's conversion probe decides for NTFS; without it nothing is offered.
  } else if (kind == kFsExt2) {
    options |= 1u << 7;
  }
  if (record) record->conversionOptions = options;
  m_record.conversionOptions = options;
  return zerr::kSuccess;
}

EngineError CPartitionBase::SetFromPartitionRecord(const PartitionRecord* r) {
  if (!r) return zerr::kBadParameter;
  PartitionRecord& m = m_record;
  m.typeId = r->typeId;
  m.fsKind = r->fsKind;
  m.sectorsPerCluster = r->sectorsPerCluster;
  m.fatCount = r->fatCount;
  m.reservedSectors = r->reservedSectors;
  m.rootEntries = r->rootEntries;
  m.usedSectors = r->usedSectors;
  m.sizeOptions = r->sizeOptions;
  m.conversionOptions = r->conversionOptions;
  std::memcpy(m.label, r->label, sizeof m.label);
  m.flagsA = r->flagsA;
  const std::uint8_t maskB = 0x01 | 0x04 | 0x10 | 0x20 | 0x40;
  m.flagsB = static_cast<std::uint8_t>((m.flagsB & ~maskB) | (r->flagsB & maskB));
  std::uint32_t av = m.availability, rav = r->availability;
  // Bytes 128 and 129 whole, byte 130 bits 0-3 and 7.
  const std::uint32_t mask = 0x0000FFFFu | (0x8Fu << 16);
  av = (av & ~mask) | (rav & mask);
  m.availability = av;
  m.flagsD = static_cast<std::uint8_t>((m.flagsD & ~0x10) | (r->flagsD & 0x10));
  if (m_fsObject) m_fsObject->SetRecordCopy(&m);
  return zerr::kSuccess;
}

// ---- PartitionInfo ----------------------------------------------------------------

namespace {
void FillChs(ChsTriple& out, const CChsGeometry& g, std::uint32_t lba) {
  out.cylinder = LbaToCylinder(g, lba);
  out.head = LbaToHead(g, lba);
  out.sector = LbaToSector(g, lba);
}
}  // namespace

EngineError CPartitionBase::GetPartitionInfo(PartitionInfo* info) {
  if (!info) return zerr::kBadParameter;
  CPartitionBase* target = nullptr;
  if (info->target != 0) {
    target = ResolvePartition(info->target);
    if (!target || target->IsFreeSpace()) return merr::kNotAPartition;
  }
  CHardDisk* disk = target ? target->GetDisk() : GetDisk();
  if (!disk) return merr::kInvalidDrive;
  CHardDisk* ownDisk = GetDisk();
  if (!ownDisk) return merr::kInvalidDrive;
  const CChsGeometry g = ownDisk->Geometry();

  const std::uint32_t flagsIn = info->flags;
  const std::uint32_t targetIn = info->target;
  std::memset(reinterpret_cast<std::uint8_t*>(info) + 4, 0, sizeof *info - 4);
  info->flags = flagsIn;
  info->target = targetIn;
  info->partition = GetHandle();
  GetInfo(&info->info);
  if (target) target->GetInfo(&info->info);
  info->disk = ownDisk->GetHandle();
  info->extended = (m_ownerExtended && m_ownerExtended != this) ? m_ownerExtended->GetHandle() : 0;

  PartitionRecord r{};
  GetPartitionRecord(&r);
  m_isVorlane = UnhiddenTypeId(m_entry.typeId) == kTypeVorlane || m_entry.typeId == kTypeVorlane;
  info->typeId = r.typeId;
  info->shownTypeId = (IsHidden() || (flagsIn & kInfoShowHidden)) ? HiddenTypeId(r.typeId) : r.typeId;
  info->fsKind = m_entry.typeId == kTypeVorlane ? static_cast<std::uint8_t>(kFsBackupVorlane) : r.fsKind;
  info->biosDisk = r.biosDisk;
  info->firstSector = GetFirstSector();
  info->lastSector = GetLastSector();
  info->sectorCount = GetSectorCount();
  FillChs(info->firstChs, g, GetFirstSector());
  FillChs(info->lastChs, g, GetLastSector());
  info->reservedSectorsLow = static_cast<std::uint8_t>(r.reservedSectors & 0xFF);
  info->rootEntries = r.rootEntries;
  info->sectorsPerCluster = r.sectorsPerCluster;
  info->fatCount = r.fatCount;
  info->fsParam7 = r.fsParam7;
  info->installedOs = r.fsParam8;
  info->usedSectors = std::min<std::uint32_t>(r.usedSectors, GetSectorCount());
  info->fsSectors = r.fsSectors;
  info->fsParam1 = r.fsParam1;
  info->fsParam2 = r.fsParam2;
  info->fsParam4 = r.fsParam4;
  info->fsParam5 = r.fsParam5;
  info->clusterParam1 = r.clusterParam1;
  info->clusterParam2 = r.clusterParam2;
  info->sectorCount64 = GetSectorCount();
  info->fsSectors64 = GetClusterCount();
  info->sizeOptions = r.sizeOptions;
  info->conversionOptions = 0;
  info->fsFlags = r.fsFlags;

  std::uint8_t state = 0;
  if (IsPrimary()) state |= kStatePrimary;
  if (IsExtended()) state |= kStateExtended;
  if (IsHidden()) state |= kStateHidden;
  if (IsActive()) state |= kStateActive;
  if (IsFormatted()) state |= kStateFormatted;
  if (IsKnownTypeId(m_entry.typeId)) state |= kStateKnownType;
  if (IsFreeSpace()) state |= kStateFree;
  if (IsLocked()) state |= kStateLocked;
  info->stateFlags = state;
  std::uint8_t more = 0;
  if (r.flagsB & kPrFromInfo) more |= kMoreFromInfo;
  if (IsActive()) more |= kMoreActive;
  if (IsServiceType()) more |= kMoreServiceType;
  if (ownDisk->IsGpt()) {
    more |= kMoreGptDisk;
    if (std::memcmp(m_typeGuid, kEfiSystemTypeGuid, 16) == 0) more |= kMoreServiceType;
    std::memcpy(info->partitionGuid, m_partitionGuid, 16);
    std::memcpy(info->typeGuid, m_typeGuid, 16);
    info->typeName = GptTypeNameMessage(m_typeGuid);
  }
  info->moreFlags = more;

  const std::uint32_t minSectors = GetMinimumSectors(ownDisk);
  info->minSectors = minSectors;
  info->bytesPerCylinder = ownDisk->GetSectorsPerCylinder() * 512;

  // Move and resize limits.
  std::uint32_t minFirst, maxLast;
  if (target) {
    minFirst = target->GetFirstSector();
    maxLast = target->GetLastSector();
  } else {
    CPartitionBase* prev = CPartitionBase::GetPrevPartition();
    CPartitionBase* next = CPartitionBase::GetNextPartition();
    minFirst = (prev && prev->IsFreeSpace()) ? prev->GetFirstSector() : GetFirstSector();
    maxLast = (next && next->IsFreeSpace()) ? next->GetLastSector() : GetLastSector();
  }
  auto alignStart = [&](std::uint32_t s) {
    if (IsExtended()) return disk->AlignExtendedStart(s);
    if (IsPrimary()) return disk->AlignPrimaryStart(s);
    return disk->AlignLogicalStart(s);
  };
  minFirst = std::min(alignStart(minFirst), GetFirstSector());
  const std::uint32_t span = (flagsIn & kInfoUseMinSectors) ? static_cast<std::uint32_t>(info->minSectors) : minSectors;
  std::uint32_t minLast = span ? minFirst + span - 1 : minFirst;
  std::uint32_t maxFirst = maxLast >= span ? maxLast - span + 1 : minFirst;
  maxFirst = std::max(alignStart(maxFirst), GetFirstSector());
  minLast = std::min(disk->AlignEnd(minLast), GetLastSector());
  // The highest end is pulled back to a cylinder end that still lies in the room.
  const std::uint32_t spcOwn = disk->GetSectorsPerCylinder();
  if (!disk->IsGpt() && spcOwn && (std::uint64_t{maxLast} + 1) % spcOwn) maxLast = disk->AlignEndBefore(maxLast);
  maxLast = std::max(maxLast, GetLastSector());
  info->minFirst = minFirst;
  info->maxFirst = maxFirst;
  info->minLast = minLast;
  info->maxLast = maxLast;
  info->maxSize = maxLast - minFirst + 1;

  std::memcpy(info->label, r.label, sizeof r.label);
  GetVolumeSerial64(info->volumeSerial);
  info->bootCodeState = 0;  // the boot-code check belongs to the partition-change code
  info->volumeOrder = ownDisk->GetVolumeOrder(this);
  info->partitionNumber = InfoPartitionNumber(IsPrimary(), EntrySlot(m_entry));
  if (IsFreeSpace()) {
    info->deviceNumber = 256;
  } else {
    const std::uint32_t id = (ownDisk->GetIndex() + 1) * 256 + (info->partitionNumber & 0xFF);
    info->deviceNumber = static_cast<std::uint16_t>(id);
    ::GetPartitionDeviceName(static_cast<int>(id), info->devicePath);
    std::memcpy(info->mountPath, m_mountPath, sizeof info->mountPath);
  }
  CPartitionBase* pa = GetPrevAllocatedPartition(this);
  CPartitionBase* na = GetNextAllocatedPartition(this);
  info->prevAllocated = pa ? pa->GetHandle() : 0;
  info->nextAllocated = na ? na->GetHandle() : 0;

  std::uint8_t ops[8] = {};
  if (GetAvailableOperations(ops) == 0) {
    if (!IsExtended() && (ops[1] & 0x02) && std::uint64_t{minFirst} + minSectors >= maxLast)
      ops[1] &= static_cast<std::uint8_t>(~0x02);
    std::memcpy(info->availableOperations, ops, 8);
  }
  return zerr::kSuccess;
}

std::uint32_t CPartitionBase::InfoPartitionNumber(bool primary, std::uint32_t slot) {
  // A GPT has up to 128 entries: a partition there has the number of its
  // entry, which a table slot of three bits cannot hold.
  if (m_disk && IsOnGptDisk())
    if (const std::uint32_t number = m_disk->GptPartitionNumber(this)) return number;
  if (primary) return slot + 1u;
  std::uint32_t pos = 0;
  if (m_ownerExtended && m_ownerExtended != this)
    for (CPartitionBase* q = m_ownerExtended->GetLogicalAt(0); q && q != this; q = q->GetNextPartition())
      if (!q->IsFreeSpace()) ++pos;
  return 5 + pos;
}

EngineError CPartitionBase::RecordToPartitionInfo(PartitionInfo* info, const PartitionRecord* r) {
  if (!info || !r) return zerr::kBadParameter;
  info->biosDisk = r->biosDisk;
  info->typeId = r->typeId;
  std::uint8_t state = 0;
  if (r->flagsA & kPrActive) state |= kStateActive;
  if (r->flagsA & kPrHidden) state |= kStateHidden;
  if (r->flagsA & kPrPrimary) state |= kStatePrimary;
  if (r->flagsA & kPrLocked) state |= kStateLocked;
  if (r->flagsB & kPrExtended) state |= kStateExtended;
  if (r->flagsB & kPrFree) state |= kStateFree;
  if (r->flagsB & kPrKnownType) state |= kStateKnownType;
  if (r->flagsB & kPrFormatted) state |= kStateFormatted;
  info->stateFlags = state;
  info->moreFlags = static_cast<std::uint8_t>((info->moreFlags & ~kMoreFromInfo) | ((r->flagsB & kPrFromInfo) ? kMoreFromInfo : 0));
  info->reservedSectorsLow = static_cast<std::uint8_t>((info->reservedSectorsLow & ~1u) | ((r->flagsD & 0x02) ? 1 : 0));
  info->firstSector = r->firstSector;
  info->sectorCount = r->sectorCount;
  info->lastSector = r->sectorCount ? r->firstSector + r->sectorCount - 1 : static_cast<std::uint32_t>(r->firstSector);
  info->maxSize = r->maxSectorCount;
  info->rootEntries = r->rootEntries;
  info->sectorsPerCluster = r->sectorsPerCluster;
  info->fatCount = r->fatCount;
  std::memset(info->label, 0, sizeof info->label);
  std::memcpy(info->label, r->label, sizeof r->label);
  info->fsKind = r->fsKind;
  info->usedSectors = std::min<std::uint32_t>(r->usedSectors, r->sectorCount);
  info->fsSectors = r->fsSectors;
  info->fsParam1 = r->fsParam1;
  info->fsParam2 = r->fsParam2;
  info->fsParam4 = r->fsParam4;
  info->fsParam5 = r->fsParam5;
  info->clusterParam1 = r->clusterParam1;
  info->clusterParam2 = r->clusterParam2;
  info->fsParam7 = r->fsParam7;
  info->installedOs = r->fsParam8;
  info->fsFlags = r->fsFlags;
  info->sizeOptions = r->sizeOptions;
  info->conversionOptions = r->conversionOptions;
  if (r->fsKind == kFsNtfs) info->bootCodeState = GetNtfsVersion();
  info->partitionNumber = InfoPartitionNumber((r->flagsA & kPrPrimary) != 0, r->mbrSlot & 7);
  if (state & kStateFree) {
    info->deviceNumber = 256;
    std::memset(info->devicePath, 0, sizeof info->devicePath);
    std::memset(info->mountPath, 0, sizeof info->mountPath);
  } else {
    const std::uint32_t id = (GetDiskIndex() + 1) * 256 + (info->partitionNumber & 0xFF);
    info->deviceNumber = static_cast<std::uint16_t>(id);
    ::GetPartitionDeviceName(static_cast<int>(id), info->devicePath);
    std::memcpy(info->mountPath, m_mountPath, sizeof info->mountPath);
  }
  return zerr::kSuccess;
}

EngineError PartitionInfoToRecord(PartitionRecord* r, const PartitionInfo* info) {
  if (!r || !info) return zerr::kBadParameter;
  std::memset(r, 0, sizeof *r);
  const std::uint8_t s = info->stateFlags, m = info->moreFlags;
  r->biosDisk = info->biosDisk;
  r->typeId = info->typeId;
  r->flagsA = static_cast<std::uint8_t>(((s & kStateActive) ? kPrActive : 0) | ((s & kStateHidden) ? kPrHidden : 0) |
                                        ((s & kStatePrimary) ? kPrPrimary : 0) | ((s & kStateLocked) ? kPrLocked : 0));
  r->flagsB = static_cast<std::uint8_t>(((s & kStateExtended) ? kPrExtended : 0) | ((m & kMoreFromInfo) ? kPrFromInfo : 0) |
                                        ((s & kStateFree) ? kPrFree : 0) | ((s & kStateKnownType) ? kPrKnownType : 0) |
                                        ((s & kStateFormatted) ? kPrFormatted : 0));
  r->flagsD = (info->reservedSectorsLow & 1) ? 0x02 : 0;
  r->firstSector = info->firstSector;
  r->sectorCount = info->sectorCount;
  r->maxSectorCount = info->maxSize;
  r->driveNumber = info->deviceNumber;
  r->rootEntries = info->rootEntries;
  r->sectorsPerCluster = info->sectorsPerCluster;
  r->fatCount = info->fatCount;
  std::memcpy(r->label, info->label, sizeof r->label);
  r->fsKind = info->fsKind;
  r->usedSectors = info->usedSectors;
  r->fsSectors = info->fsSectors;
  r->fsParam1 = info->fsParam1;
  r->fsParam2 = info->fsParam2;
  r->fsParam4 = info->fsParam4;
  r->fsParam5 = info->fsParam5;
  r->clusterParam1 = info->clusterParam1;
  r->clusterParam2 = info->clusterParam2;
  r->fsParam7 = info->fsParam7;
  r->fsParam8 = info->installedOs;
  r->fsFlags = info->fsFlags;
  r->sizeOptions = info->sizeOptions;
  r->conversionOptions = info->conversionOptions;
  return zerr::kSuccess;
}
