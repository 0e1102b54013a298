// Placing a partition object on its disk: attaching it from table entries,
// library extents and copies, its bounds and CHS values, its neighbours and
// number, alignment, and moves and resizes inside the model.
#include <algorithm>
#include <cstring>

#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/TypeIds.h"

namespace {

// First and last sector of a library extent in 512-byte sectors; false when
// the extent is empty or does not fit the 32-bit sector fields.
bool ExtentSectors(std::uint64_t offset, std::uint64_t length, std::uint32_t* first, std::uint32_t* last) {
  if (length < 512) return false;
  const std::uint64_t f = offset / 512;
  const std::uint64_t l = (offset + length) / 512 - 1;
  if (!FitsIn<std::uint32_t>(f) || !FitsIn<std::uint32_t>(l)) return false;
  *first = static_cast<std::uint32_t>(f);
  *last = static_cast<std::uint32_t>(l);
  return true;
}

}  // namespace

void CPartitionBase::RefreshEntryChs() {
  if (m_disk && IsDiskObject(m_disk)) SetEntryChs(m_disk, m_entry.firstSector, m_entry.lastSector, &m_entry);
}

void CPartitionBase::RebuildContainer() {
  if (m_ownerExtended && m_ownerExtended != this)
    m_ownerExtended->RebuildFreeSpace();
  else if (m_disk && IsDiskObject(m_disk))
    m_disk->RebuildFreeSpace();
}

// ---- attaching -------------------------------------------------------------------

EngineError CPartitionBase::InitFromEntry(CHardDisk* disk, const PartitionEntry* entry) {
  if (!IsDiskObject(disk)) return merr::kInvalidDrive;
  if (!entry) return zerr::kBadParameter;
  SetParent(disk->GetParent());
  m_disk = disk;
  m_driveParams = disk->GetDriveParams();
  m_sectorsPerCylinder = disk->GetSectorsPerCylinder();
  m_entry = *entry;
  m_isVorlane = UnhiddenTypeId(m_entry.typeId) == kTypeVorlane || m_entry.typeId == kTypeVorlane;
  if (IsInFirstStep() || !m_origin) m_origin = this;
  if (disk->IsGpt() && m_isVorlane) std::memcpy(m_typeGuid, kVorlaneTypeGuid, 16);
  return zerr::kSuccess;
}

EngineError CPartitionBase::InitFromExtent(CHardDisk* disk, void*, const LibraryExtent* extent) {
  if (!IsDiskObject(disk)) return merr::kInvalidDrive;
  if (!extent) return zerr::kBadParameter;
  PartitionEntry e{};
  e.typeId = extent->typeId;
  std::uint32_t first = 0, last = 0;
  if (!ExtentSectors(extent->startingOffset, extent->length, &first, &last)) return merr::kSectorBeyond32Bits;
  e.firstSector = first;
  e.lastSector = last;
  SetEntryChs(disk, first, last, &e);
  e.flags = kEntryInMbr;
  if (e.typeId == 0) e.flags |= kEntryFree;
  if (extent->bootIndicator) e.flags |= kEntryActive;
  if (ModelSettings().lbaOnly) e.flags |= kEntryLba;
  SetEntrySlot(e, static_cast<std::uint8_t>(extent->mbrSlot <= 3 ? extent->mbrSlot : kEntryNoSlot));
  ZRETURN_IF_ERROR(InitFromEntry(disk, &e));
  std::memset(&m_layoutInfo, 0, sizeof m_layoutInfo);
  m_layoutInfo.style = 0;
  m_layoutInfo.startingOffset = extent->startingOffset;
  m_layoutInfo.length = extent->length;
  m_layoutInfo.partitionNumber = extent->partitionNumber;
  m_layoutInfo.rewrite = extent->rewrite;
  m_layoutInfo.mbr.typeId = extent->typeId;
  m_layoutInfo.mbr.bootIndicator = extent->bootIndicator;
  m_layoutInfo.mbr.recognized = extent->recognized;
  m_layoutInfo.mbr.hiddenSectors = extent->hiddenSectors;
  return zerr::kSuccess;
}

EngineError CPartitionBase::InitFromGptEntry(CHardDisk* disk, void* blockProvider, const PartitionInfoEx* entry) {
  if (!IsDiskObject(disk)) return merr::kInvalidDrive;
  if (!entry) return zerr::kBadParameter;
  PartitionEntry e{};
  static const std::uint8_t kZero[16] = {};
  const bool free = std::memcmp(entry->gpt.typeGuid, kZero, 16) == 0;
  std::uint32_t first = 0, last = 0;
  if (entry->length == 0 && entry->startingOffset >= 512 && FitsIn<std::uint32_t>(entry->startingOffset / 512)) {
    // An entry whose end lies before its start comes without a length: it
    // is kept as the reversed extent it is, which the disk locks.
    first = static_cast<std::uint32_t>(entry->startingOffset / 512);
    last = first - 1;
  } else if (!ExtentSectors(entry->startingOffset, entry->length, &first, &last)) {
    return merr::kSectorBeyond32Bits;
  }
  e.firstSector = first;
  e.lastSector = last;
  SetEntryChs(disk, first, last, &e);
  // GPT partitions carry no MBR type id; the basic-data id keeps the
  // type-id tests of the model meaningful for them.
  e.typeId = free ? 0 : 0x07;
  if (std::memcmp(entry->gpt.typeGuid, kVorlaneTypeGuid, 16) == 0) e.typeId = kTypeVorlane;
  e.flags = kEntryInMbr | (free ? kEntryFree : 0);
  const std::uint32_t number = entry->partitionNumber;
  SetEntrySlot(e, static_cast<std::uint8_t>(number >= 1 && number <= 4 ? number - 1 : std::uint32_t{kEntryNoSlot}));
  m_blockProvider = blockProvider;
  ZRETURN_IF_ERROR(InitFromEntry(disk, &e));
  std::uint16_t name[37] = {};
  for (int i = 0; i < 36; ++i) name[i] = entry->gpt.name[i];
  ZRETURN_IF_ERROR(SetWideName(name));
  std::memcpy(m_typeGuid, entry->gpt.typeGuid, 16);
  std::memcpy(m_partitionGuid, entry->gpt.partitionGuid, 16);
  std::memcpy(&m_layoutInfo, entry, sizeof m_layoutInfo);
  return zerr::kSuccess;
}

EngineError CPartitionBase::InitAsCopyOf(CHardDisk* disk, CPartitionBase* source) {
  if (!IsDiskObject(disk) || !IsPartitionObject(source)) return merr::kInvalidDrive;
  SetParent(disk->GetParent());
  m_disk = disk;
  m_driveParams = source->m_disk && IsDiskObject(source->m_disk) ? source->m_disk->GetDriveParams() : disk->GetDriveParams();
  m_sectorsPerCylinder = disk->GetSectorsPerCylinder();
  m_entry = source->m_entry;
  m_record = source->m_record;
  m_record.handle = GetHandle();
  m_isVorlane = source->m_isVorlane;
  if (m_fsObject && source->m_fsObject) {
    PartitionRecord r = source->m_fsObject->Record();
    r.handle = GetHandle();
    m_fsObject->SetRecord(&r, source->m_fsObject.get());
  }
  m_conversionFlag = source->m_conversionFlag;
  m_conversionFlag2 = source->m_conversionFlag2;
  m_windowsLetterCode = source->m_windowsLetterCode;
  m_ntfsVersion = source->m_ntfsVersion;
  CopyProperties(source);
  m_serialCached = source->m_serialCached;
  std::memcpy(m_volumeSerial, source->m_volumeSerial, 8);
  m_recordProbed = source->m_recordProbed;
  m_origin = source->m_origin;
  m_plannedSize = source->m_plannedSize;
  m_plannedStart = source->m_plannedStart;
  // The copy is the same object of the model in a later step.
  SetId(source->GetId());
  SetPrototype(source->GetPrototype());
  ZRETURN_IF_ERROR(SetWideName(source->GetWideName()));
  if (disk->IsGpt()) std::memcpy(m_typeGuid, source->m_typeGuid, 16);
  std::memcpy(m_partitionGuid, source->m_partitionGuid, 16);
  std::memcpy(m_mountPath, source->m_mountPath, sizeof m_mountPath);
  m_layoutInfo = source->m_layoutInfo;
  m_rawRecord = source->m_rawRecord;
  return zerr::kSuccess;
}

// ---- entry, neighbours and number --------------------------------------------------

EngineError CPartitionBase::GetEntry(PartitionEntry* out) {
  RefreshEntryChs();
  if (out) *out = m_entry;
  return zerr::kSuccess;
}

EngineError CPartitionBase::SetEntry(const PartitionEntry* in) {
  if (!in) return zerr::kBadParameter;
  m_entry = *in;
  return zerr::kSuccess;
}

EngineError CPartitionBase::LinkNeighbourEntries() {
  CPartitionBase* prev = CPartitionBase::GetPrevPartition();
  CPartitionBase* next = CPartitionBase::GetNextPartition();
  m_entry.prev = prev ? prev->GetHandle() : 0;
  m_entry.next = next ? next->GetHandle() : 0;
  if (prev) prev->m_entry.next = GetHandle();
  if (next) next->m_entry.prev = GetHandle();
  return zerr::kSuccess;
}

CPartitionBase* CPartitionBase::GetNextPartition() {
  CVContainer* c = GetListLink();
  if (!c) return nullptr;
  return static_cast<CPartitionBase*>(c->GetNextChild(this));
}

CPartitionBase* CPartitionBase::GetPrevPartition() {
  CVContainer* c = GetListLink();
  if (!c) return nullptr;
  return static_cast<CPartitionBase*>(c->GetPrevChild(this));
}

std::uint8_t CPartitionBase::GetPartitionNumber() const {
  CVContainer* c = GetListLink();
  if (!c) return 0;
  const std::int32_t i = c->GetChildIndex(this);
  return static_cast<std::uint8_t>(i < 0 ? 0 : i);
}

std::uint32_t CPartitionBase::GetMinimumSectors(CHardDisk* disk) {
  if (!disk) disk = m_disk;
  const std::uint32_t spc = disk && IsDiskObject(disk) ? disk->GetSectorsPerCylinder() : m_sectorsPerCylinder;
  if (!IsReadable()) return GetSectorCount();
  std::uint64_t value;
  if (IsFreeSpace()) {
    value = spc;
  } else {
    const std::uint32_t min = m_fsObject ? m_fsObject->Record().minSectorCount : m_record.minSectorCount;
    value = min ? min : spc;
  }
  if (spc) value = (value + spc - 1) / spc * spc;
  const bool logical = m_ownerExtended && m_ownerExtended != static_cast<const CPartitionBase*>(this);
  const bool firstFree = IsFreeSpace() && IsPrimary() && !CPartitionBase::GetPrevPartition();
  const std::uint32_t spt = disk && IsDiskObject(disk) ? disk->GetSectorsPerTrack() : 0;
  if ((logical || firstFree) && value > spt) value -= spt;
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// ---- table entries and alignment ---------------------------------------------------

void CPartitionBase::BuildTableEntry(MbrTableRecord* out, std::uint8_t type, bool active, std::uint32_t first,
                                     std::uint32_t relativeStart, std::uint32_t count) {
  if (!out) return;
  if (active) out->bootIndicator = 0x80;
  out->type = type;
  out->relativeSector = relativeStart;
  out->sectorCount = count;
  const CChsGeometry g = m_disk && IsDiskObject(m_disk) ? m_disk->Geometry() : CChsGeometry{};
  EncodeEntryChs(g, first, out->startChs);
  EncodeEntryChs(g, count ? first + count - 1 : first, out->endChs);
}

std::uint32_t CPartitionBase::CylinderEndOf(std::uint32_t sector) const {
  return m_disk ? LastSectorOfCylinder(m_disk->Geometry(), sector) : sector;
}

std::uint32_t CPartitionBase::CylinderEndBefore(std::uint32_t sector) const {
  return m_disk ? ::AlignEndBefore(m_disk->Geometry(), sector) : sector;
}

std::uint32_t CPartitionBase::NextCylinderOf(std::uint32_t sector) const {
  return m_disk ? ::NextCylinderStart(m_disk->Geometry(), sector) : sector;
}

std::uint32_t CPartitionBase::AlignEnd(std::uint32_t sector) {
  CHardDisk* disk = GetDisk();
  if (!disk) return sector;
  if (disk->IsGpt() || !disk->GetSectorsPerCylinder()) return sector;
  std::uint32_t e = CylinderEndOf(sector);
  if (e > disk->GetLastSector()) e = disk->GetLastSector();
  const bool logical = m_ownerExtended && m_ownerExtended != static_cast<const CPartitionBase*>(this);
  if (logical && e > m_ownerExtended->GetLastSector()) e = m_ownerExtended->GetLastSector();
  CPartitionBase* next = GetNextAllocatedPartition(this);
  if (next && next->GetFirstSector() <= e) e = CylinderEndBefore(next->GetFirstSector());
  return e;
}

std::uint32_t CPartitionBase::AlignStart(std::uint32_t sector, std::uint32_t lowerBound) {
  CHardDisk* disk = GetDisk();
  if (!disk) return sector;
  if (disk->IsGpt() || !disk->GetSectorsPerCylinder()) return sector;
  const bool logical = m_ownerExtended && m_ownerExtended != static_cast<const CPartitionBase*>(this);
  if (CPartitionBase* prev = GetPrevAllocatedPartition(this)) lowerBound = prev->GetLastSector() + 1 + (logical ? 1 : 0);
  auto align = [&](std::uint32_t s) { return logical ? disk->AlignLogicalStart(s) : disk->AlignPrimaryStart(s); };
  std::uint32_t s = align(sector);
  if (s < lowerBound) s = align(NextCylinderOf(lowerBound));
  return s;
}

// ---- bounds, moves and resizes ----------------------------------------------------

EngineError CPartitionBase::SetBounds(std::uint32_t first, std::uint32_t last, std::uint32_t) {
  CHardDisk* disk = GetDisk();
  if (!disk) return merr::kInvalidDrive;
  if (first > last) return zerr::kBadParameter;
  if (first == m_entry.firstSector && last == m_entry.lastSector) return zerr::kSuccess;
  // New bounds may reach into free space beside the object, never into a
  // neighbour or out of the disk or the extended partition.
  if (!IsFreeSpace()) {
    const bool logical = m_ownerExtended && m_ownerExtended != this;
    std::uint32_t low = logical ? m_ownerExtended->GetFirstSector() + 1 : disk->GetFirstUsableSector();
    std::uint32_t high = logical ? m_ownerExtended->GetLastSector() : disk->GetLastUsableSector();
    if (CPartitionBase* prev = GetPrevAllocatedPartition(this)) low = std::max(low, prev->GetLastSector() + 1);
    if (CPartitionBase* next = GetNextAllocatedPartition(this))
      high = std::min(high, next->GetFirstSector() ? next->GetFirstSector() - 1 : 0);
    if (IsExtended())
      for (CVObject* o = static_cast<CVContainer*>(this)->GetFirstChild(); o; o = GetNextChild(o)) {
        auto* l = static_cast<CPartitionBase*>(o);
        if (l->IsFreeSpace()) continue;
        // The logicals stay inside, with the first one's record before it.
        if (first >= l->GetFirstSector() || last < l->GetLastSector()) return merr::kBadPartitionOrder;
      }
    if (first < low || last > high) return merr::kBadPartitionOrder;
  }
  m_entry.firstSector = first;
  m_entry.lastSector = last;
  RefreshEntryChs();
  RebuildContainer();
  return disk->WriteLayout();
}

EngineError CPartitionBase::MoveTo(std::uint32_t* start) {
  if (!start) return zerr::kBadParameter;
  CHardDisk* disk = GetDisk();
  if (!disk) return merr::kInvalidDrive;
  std::uint32_t s = AlignStart(*start, 0);
  if (s == m_entry.firstSector) return zerr::kSuccess;
  const std::uint32_t count = GetSectorCount();
  std::uint64_t last = std::uint64_t{s} + count - 1;
  if (!FitsIn<std::uint32_t>(last)) return merr::kSectorBeyond32Bits;
  if (s > m_entry.firstSector) {
    const std::uint32_t limit = AlignEnd(static_cast<std::uint32_t>(last));
    if (limit < last) {
      const std::uint64_t overlap = last - limit;
      if (s < overlap || s - overlap < m_entry.firstSector) return zerr::kSuccess;
      s -= static_cast<std::uint32_t>(overlap);
      last = limit;
    }
  }
  m_entry.firstSector = s;
  m_entry.lastSector = static_cast<std::uint32_t>(last);
  RefreshEntryChs();
  *start = s;
  RebuildContainer();
  return zerr::kSuccess;
}

EngineError CPartitionBase::SetStartAndSize(std::uint32_t* start, std::uint32_t size) {
  if (!start) return zerr::kBadParameter;
  const bool moves = *start != m_entry.firstSector;
  const bool resizes = size != GetSectorCount();
  if (moves && !resizes) return MoveTo(start);
  if (!moves && resizes) return SetSectorCount(size);
  if (!moves) return zerr::kSuccess;
  if (*start >= m_entry.firstSector && *start <= m_entry.lastSector) {
    ZRETURN_IF_ERROR(MoveTo(start));
    return SetSectorCount(size);
  }
  ZRETURN_IF_ERROR(SetSectorCount(size));
  return MoveTo(start);
}

// ---- CPartition ----------------------------------------------------------------------

EngineError CPartition::InitFromEntry(CHardDisk* disk, const PartitionEntry* entry) {
  ZRETURN_IF_ERROR(CPartitionBase::InitFromEntry(disk, entry));
  if (disk->IsDynamic() && !IsServiceTypeId(entry->typeId) && !(entry->flags & kEntryFree) && entry->typeId != kTypeDynamic)
    return zerr::kInternal;
  return zerr::kSuccess;
}

EngineError CPartition::InitFromPartition(CPartitionBase* extended, const PartitionEntry* entry) {
  if (!IsPartitionObject(extended)) return merr::kInvalidDrive;
  m_ownerExtended = extended->GetType() == kKindExtended ? static_cast<CExtendedPartition*>(extended) : nullptr;
  return InitFromEntry(extended->Disk(), entry);
}

EngineError CPartition::InitFromExtentOf(CPartitionBase* extended, void* unused, const LibraryExtent* extent) {
  if (!IsPartitionObject(extended)) return merr::kInvalidDrive;
  ZRETURN_IF_ERROR(InitFromExtent(extended->Disk(), unused, extent));
  m_ownerExtended = extended->GetType() == kKindExtended ? static_cast<CExtendedPartition*>(extended) : nullptr;
  m_entry.flags &= static_cast<std::uint8_t>(~kEntryInMbr);
  return zerr::kSuccess;
}

EngineError CPartition::InitAsCopyOfOther(CPartitionBase* partition, CPartitionBase* source) {
  if (!IsPartitionObject(partition)) return merr::kInvalidDrive;
  return InitAsCopyOf(partition->Disk(), source);
}

EngineError CPartition::ResizeEntry(std::uint32_t* size, bool align) {
  if (!size || *size == 0) return zerr::kBadParameter;
  CHardDisk* disk = GetDisk();
  if (!disk) return merr::kNotAPartition;
  std::uint64_t last = std::uint64_t{m_entry.firstSector} + *size - 1;
  const bool logical = m_ownerExtended && m_ownerExtended != static_cast<const CPartitionBase*>(this);
  if (logical && last > m_ownerExtended->GetLastSector()) last = m_ownerExtended->GetLastSector();
  if (last > disk->GetLastUsableSector()) last = disk->GetLastUsableSector();
  if (CPartitionBase* next = GetNextAllocatedPartition(this))
    if (last >= next->GetFirstSector()) last = next->GetFirstSector() - 1;
  if (last < m_entry.firstSector) return zerr::kBadParameter;
  std::uint32_t newLast = static_cast<std::uint32_t>(last);
  if (newLast - m_entry.firstSector + 1 == GetSectorCount()) return zerr::kSuccess;
  const std::uint32_t before = GetSectorCount();
  if (align) {
    const std::uint32_t aligned = AlignEnd(newLast);
    if (aligned >= m_entry.firstSector) newLast = aligned;
  }
  PartitionEntry e = m_entry;
  e.lastSector = newLast;
  SetEntryChs(disk, e.firstSector, e.lastSector, &e);
  const std::uint32_t actual = newLast - m_entry.firstSector + 1;
  if (*size > before) *size = actual;
  SetEntry(&e);
  RebuildContainer();
  return zerr::kSuccess;
}

EngineError CPartition::SetSize(std::uint32_t size, bool align) {
  CHardDisk* disk = GetDisk();
  if (!disk) return merr::kNotADisk;
  ZRETURN_IF_ERROR(ResizeEntry(&size, align));
  return disk->WriteLayout();
}

EngineError CPartition::SetSectorCount(std::uint32_t count) { return SetSize(count, true); }
