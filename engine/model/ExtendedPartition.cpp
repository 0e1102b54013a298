#include "engine/model/ExtendedPartition.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "common/Packed.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/TypeIds.h"

CExtendedPartition::~CExtendedPartition() { DeleteAllChildren(); }

EngineError CExtendedPartition::InitFromEntryEx(CHardDisk* disk, const PartitionEntry* entry, std::uint32_t rebuildOnly) {
  ZRETURN_IF_ERROR(InitFromEntry(disk, entry));
  m_ownerExtended = this;
  return LoadLogicals(rebuildOnly);
}

EngineError CExtendedPartition::InitAsCopyOf(CHardDisk* disk, CPartitionBase* source) {
  ZRETURN_IF_ERROR(CPartitionBase::InitAsCopyOf(disk, source));
  m_ownerExtended = this;
  ClearLogicals();
  if (source->GetType() != kKindExtended) return zerr::kSuccess;
  auto* src = static_cast<CExtendedPartition*>(source);
  for (CVObject* o = src->GetFirstChild(); o; o = src->GetNextChild(o)) {
    auto* copy = NewPartitionObject<CPartition>();
    if (!copy) {
      ClearLogicals();
      return zerr::kNoMemory;
    }
    EngineError e = copy->InitAsCopyOf(disk, static_cast<CPartitionBase*>(o));
    if (e == 0) e = AddChild(copy);
    if (e != 0) {
      delete copy;
      ClearLogicals();
      return e;
    }
    copy->SetOwners(disk, this);
  }
  ReparentLogicals();
  return zerr::kSuccess;
}

bool CExtendedPartition::IsInUse(std::uint32_t flags) {
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    if ((flags & 4) && p->IsVorlane()) continue;
    if (p->IsInUse(flags)) return true;
  }
  return false;
}

EngineError CExtendedPartition::ClearLogicals() {
  DeleteAllChildren();
  return zerr::kSuccess;
}

EngineError CExtendedPartition::InsertLogical(CPartitionBase* logical) {
  if (!IsPartitionObject(logical)) return merr::kNotAPartition;
  const CVObject* after = nullptr;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o))
    if (static_cast<CPartitionBase*>(o)->GetFirstSector() <= logical->GetFirstSector()) after = o;
  ZRETURN_IF_ERROR(after ? InsertChildAfter(logical, after) : InsertChildFirst(logical));
  logical->SetOwners(m_disk, this);
  return RebuildFreeSpace();
}

EngineError CExtendedPartition::AddLogicalFromEntry(const PartitionEntry* entry, CPartitionBase** out) {
  if (!entry) return zerr::kBadParameter;
  auto* p = NewPartitionObject<CPartition>();
  if (!p) return zerr::kNoMemory;
  EngineError e = p->InitFromPartition(this, entry);
  if (e == 0) e = InsertLogical(p);
  if (e != 0) {
    if (p->GetListLink() == this) RemoveChild(p);
    delete p;
    return e;
  }
  if (out) *out = p;
  return zerr::kSuccess;
}

EngineError CExtendedPartition::DeleteLogical(CPartitionBase* logical) {
  ZRETURN_IF_ERROR(DeleteChild(logical) == 0 ? zerr::kSuccess : merr::kNotAPartition);
  return RebuildFreeSpace();
}

EngineError CExtendedPartition::DeleteLogicalAt(std::int32_t n) {
  std::int32_t i = 0;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    if (static_cast<CPartitionBase*>(o)->IsFreeSpace()) continue;
    if (i++ == n) return DeleteLogical(static_cast<CPartitionBase*>(o));
  }
  return merr::kNotAPartition;
}

EngineError CExtendedPartition::LoadLogicals(std::uint32_t rebuildOnly) {
  ClearLogicals();
  if (rebuildOnly || !m_disk) return RebuildFreeSpace();
  const std::uint32_t extFirst = GetFirstSector(), extLast = GetLastSector();
  std::uint32_t ebr = extFirst;
  std::set<std::uint32_t> visited;
  // The last sector the chain's records and partitions have taken so far:
  // the next record lies behind it, or the chain overlaps itself.
  std::uint32_t reached = ebr;
  EngineError chainError = zerr::kSuccess;
  // A chain is followed at most kMaxLogicals links, never back to an EBR
  // already read and never outside the extended partition.
  for (int n = 0; n < kMaxLogicals && chainError == 0; ++n) {
    if (!visited.insert(ebr).second) {
      chainError = merr::kTableRecordOutOfParent;
      break;
    }
    std::uint8_t sector[512];
    chainError = m_disk->ReadSectorsNow(ebr, 1, sector);
    if (chainError != 0) break;
    if (sector[510] != 0x55 || sector[511] != 0xAA) break;
    bool haveLink = false;
    std::uint32_t next = 0;
    for (int slot = 0; slot < 4; ++slot) {
      MbrTableRecord rec{};
      if (!LoadRecord(rec, sector, sizeof sector, 446 + 16 * slot)) break;
      if (UnhiddenTypeId(rec.type) == 0) continue;
      PartitionEntry e{};
      if (IsExtendedTypeId(rec.type)) {
        if (haveLink) {
          chainError = merr::kSecondExtended;
          break;
        }
        EngineError err = m_disk->UnpackTableRecord(rec, &e, false, extFirst, extLast);
        if (err != 0 || e.firstSector <= ebr) {
          chainError = err ? err : merr::kTableRecordOutOfParent;
          break;
        }
        next = e.firstSector;
        haveLink = true;
      } else {
        EngineError err = m_disk->UnpackTableRecord(rec, &e, false, ebr, extLast);
        if (err != 0) {
          chainError = err;
          break;
        }
        if (e.firstSector <= reached) {
          chainError = merr::kTableRecordOutOfParent;
          break;
        }
        e.flags &= static_cast<std::uint8_t>(~kEntryInMbr);
        CPartitionBase* added = nullptr;
        chainError = AddLogicalFromEntry(&e, &added);
        if (added) added->SetRawRecord(rec);
        reached = std::max<std::uint32_t>(reached, e.lastSector);
      }
    }
    if (!haveLink || chainError) break;
    if (next <= reached) {
      chainError = merr::kTableRecordOutOfParent;
      break;
    }
    ebr = next;
    reached = ebr;
  }
  if (chainError == 0 && visited.size() >= static_cast<std::size_t>(kMaxLogicals)) chainError = merr::kTableRecordOutOfParent;
  if (chainError != 0) {
    // What was read stays visible, but a damaged chain is not changed: it
    // may hide partitions behind what it shows as free, so nothing of the
    // disk is.
    SetLocked(true);
    m_lastError = chainError;
    m_disk->SetReadOnlyView();
  }
  ZRETURN_IF_ERROR(RebuildFreeSpace());
  return StoreLogicalRecords();
}

EngineError CExtendedPartition::StoreLogicalRecords() {
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    if (!p->IsFreeSpace()) p->StorePartitionRecord();
  }
  return zerr::kSuccess;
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
  if (!m_disk) return zerr::kSuccess;
  const std::uint32_t spc = m_disk->GetSectorsPerCylinder();
  auto cylinderStart = [&](std::uint32_t s) { return spc ? s / spc * spc : s; };
  auto addGap = [&](std::uint32_t prevEnd, std::uint32_t end, CVObject* before) -> EngineError {
    std::uint32_t start = prevEnd + 1;
    if (spc && start % spc) start = (start / spc + 1) * spc;
    if (start > end || (spc && end - start + 1 < spc)) return zerr::kSuccess;
    auto* freeObj = NewPartitionObject<CPartition>();
    if (!freeObj) return zerr::kNoMemory;
    PartitionEntry e{};
    SetEntryChs(m_disk, start, end, &e);
    e.flags = 0xE1;  // free, not in the MBR, no slot
    freeObj->InitFromPartition(this, &e);
    EngineError err = before ? InsertChildBefore(freeObj, before) : AddChild(freeObj);
    if (err != 0) delete freeObj;
    return err;
  };
  std::uint32_t prevEnd = GetFirstSector() ? GetFirstSector() - 1 : 0;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    // The track before a logical partition holds its extended boot record.
    const std::uint32_t ebrTrack = EbrTrackBefore(p->GetFirstSector());
    if (ebrTrack > 0) ZRETURN_IF_ERROR(addGap(prevEnd, ebrTrack - 1, o));
    prevEnd = std::max(prevEnd, p->GetLastSector());
  }
  std::uint32_t end = GetLastSector();
  if (end > m_disk->GetLastUsableSector()) end = m_disk->GetLastUsableSector();
  ZRETURN_IF_ERROR(addGap(prevEnd, end, nullptr));
  (void)cylinderStart;
  ReparentLogicals();
  return zerr::kSuccess;
}

std::uint32_t CExtendedPartition::EbrTrackBefore(std::uint32_t f) const {
  const std::uint32_t spt = m_disk ? m_disk->GetSectorsPerTrack() : 0;
  return spt && f >= spt ? (f - spt) / spt * spt : f;
}

CPartitionBase* CExtendedPartition::GetLogicalAt(std::int32_t n) const {
  return static_cast<CPartitionBase*>(GetChildAt(n));
}

// ---- writing the chain ------------------------------------------------------------

EngineError CExtendedPartition::WriteEbr(std::uint32_t ebrSector, std::uint8_t type, bool active, std::uint32_t first,
                                         std::uint32_t count, std::uint32_t linkStart, std::uint32_t linkCount) {
  if (!m_disk) return merr::kInvalidDrive;
  if (!ModelSettings().linkToNextLogical && linkCount) linkCount = GetLastSector() - linkStart + 1;
  std::uint8_t sector[512] = {};
  sector[510] = 0x55;
  sector[511] = 0xAA;
  // A record with only a link keeps its first entry empty, as readers skip it.
  if (count) {
    MbrTableRecord rec{};
    BuildTableEntry(&rec, type, active, first, first - ebrSector, count);
    if (!StoreRecord(rec, sector, sizeof sector, 446)) return zerr::kInternal;
  }
  if (linkCount) {
    MbrTableRecord link{};
    BuildTableEntry(&link, 0x05, false, linkStart, linkStart - GetFirstSector(), linkCount);
    if (!StoreRecord(link, sector, sizeof sector, 462)) return zerr::kInternal;
  }
  if (m_recorder) {
    if (count) m_recorder->RecordEntry(ebrSector, 0, first, count, first - ebrSector, type, active, 0);
    if (linkCount) m_recorder->RecordEntry(ebrSector, 1, linkStart, linkCount, linkStart - GetFirstSector(), 0x05, false, 0);
    m_recorder->FinishSector(ebrSector, sector);
    return zerr::kSuccess;
  }
  return m_disk->WriteSectors(ebrSector, 1, sector);
}

EngineError CExtendedPartition::PlanEbrChain(std::vector<CPartitionBase*>* logicals, std::vector<std::uint32_t>* ebrs,
                                             std::uint32_t* leading) {
  logicals->clear();
  ebrs->clear();
  if (leading) *leading = 0;
  if (!m_disk) return merr::kInvalidDrive;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o))
    if (!static_cast<CPartitionBase*>(o)->IsFreeSpace()) logicals->push_back(static_cast<CPartitionBase*>(o));
  const std::uint32_t spt = m_disk->GetSectorsPerTrack() ? m_disk->GetSectorsPerTrack() : 1;
  // Every record lies in the gap before its logical partition: at the first
  // track start after the previous one, or in the sector just before it.
  for (std::size_t i = 0; i < logicals->size(); ++i) {
    const std::uint32_t f = (*logicals)[i]->GetFirstSector();
    std::uint32_t s;
    if (i == 0) {
      s = GetFirstSector();
      // A first logical well inside the extended partition keeps its record
      // next to it; the extended partition's first sector then only links
      // there, so the chain still starts where the table points.
      const std::uint32_t near = EbrTrackBefore(f);
      if (m_leadingEbr && (*logicals)[0] != m_moving && near < f && near > (s / spt + 1) * spt) {
        if (leading) *leading = s;
        s = near;
      }
    } else {
      const std::uint32_t prevEnd = (*logicals)[i - 1]->GetLastSector();
      s = (prevEnd / spt + 1) * spt;
      if (s >= f) s = f - 1;
      // While a logical's data moves, the records on either side of it lie
      // where the move never writes: its own just after the one before it,
      // the next one's just before that one.
      if ((*logicals)[i] == m_moving) s = prevEnd + 1;
      if ((*logicals)[i - 1] == m_moving) s = f - 1;
      if (s <= prevEnd) return merr::kBadPartitionOrder;
    }
    if (s >= f || s < GetFirstSector()) return merr::kBadPartitionOrder;
    // Off the disk's chain while the first sector moves: another sector of
    // the same gap (the record at the partition's start cannot move). A gap
    // with no other sector keeps the usual place.
    const auto onDisk = [&](std::uint32_t x) {
      return std::find(m_diskChain.begin(), m_diskChain.end(), x) != m_diskChain.end();
    };
    const std::uint32_t floor = i == 0 ? GetFirstSector() : (*logicals)[i - 1]->GetLastSector();
    if (s != GetFirstSector() && onDisk(s)) {
      for (std::uint32_t t = f - 1; t > floor; --t) {
        if (onDisk(t)) continue;
        s = t;
        break;
      }
    }
    ebrs->push_back(s);
  }
  return zerr::kSuccess;
}

void CExtendedPartition::NoteDiskChain(const std::uint8_t* sector0) {
  m_diskChain.clear();
  if (!m_disk || !sector0) return;
  std::uint32_t base = 0;
  for (int i = 0; i < 4 && base == 0; ++i) {
    MbrTableRecord r{};
    if (LoadRecord(r, sector0, 512, 446 + 16 * i) && IsExtendedTypeId(r.type)) base = r.relativeSector;
  }
  if (base == 0 || base == GetFirstSector()) return;
  std::vector<std::uint32_t> chain;
  for (std::uint32_t at = base; at != 0 && chain.size() <= static_cast<std::size_t>(kMaxLogicals);) {
    if (at >= m_disk->GetSectorCount() || std::find(chain.begin(), chain.end(), at) != chain.end()) break;
    std::uint8_t record[512];
    if (m_disk->ReadSectorsNow(at, 1, record) != 0) return;
    if (record[510] != 0x55 || record[511] != 0xAA) break;
    chain.push_back(at);
    MbrTableRecord link{};
    if (!LoadRecord(link, record, sizeof record, 462) || !IsExtendedTypeId(link.type) || link.relativeSector == 0) break;
    const std::uint64_t next = std::uint64_t{base} + link.relativeSector;
    at = next < m_disk->GetSectorCount() ? static_cast<std::uint32_t>(next) : 0;
  }
  m_diskChain = std::move(chain);
}

EngineError CExtendedPartition::WriteEbrChain() { return WriteEbrChain(nullptr); }

EngineError CExtendedPartition::WriteEbrChain(CLayoutRecorder* recorder) {
  ZRETURN_IF_ERROR(RebuildFreeSpace());
  if (!m_disk) return zerr::kSuccess;
  if (!recorder && !IsRealMode()) return zerr::kSuccess;
  std::vector<CPartitionBase*> logicals;
  std::vector<std::uint32_t> ebrs;
  std::uint32_t leading = 0;
  ZRETURN_IF_ERROR(PlanEbrChain(&logicals, &ebrs, &leading));
  if (logicals.empty()) {
    const std::uint8_t zero[512] = {};
    if (recorder) {
      recorder->FinishSector(GetFirstSector(), zero);
      return zerr::kSuccess;
    }
    return m_disk->WriteSectors(GetFirstSector(), 1, zero);
  }
  // The recorder is this chain's only while it is built.
  struct RecorderScope {
    CLayoutRecorder*& slot;
    RecorderScope(CLayoutRecorder*& s, CLayoutRecorder* r) : slot(s) { slot = r; }
    ~RecorderScope() { slot = nullptr; }
  } scope(m_recorder, recorder);
  // Records are written from the last to the first, so the chain the disk
  // holds never links to a record not yet written.
  for (std::size_t k = logicals.size(); k-- > 0;) {
    CPartitionBase* l = logicals[k];
    std::uint32_t linkStart = 0, linkCount = 0;
    if (k + 1 < logicals.size()) {
      linkStart = ebrs[k + 1];
      linkCount = logicals[k + 1]->GetLastSector() - linkStart + 1;
    }
    ZRETURN_IF_ERROR(WriteEbr(ebrs[k], l->GetTypeId(), l->IsActive(), l->GetFirstSector(), l->GetSectorCount(),
                              linkStart, linkCount));
  }
  if (leading) ZRETURN_IF_ERROR(WriteEbr(leading, 0, false, 0, 0, ebrs[0], logicals[0]->GetLastSector() - ebrs[0] + 1));
  return zerr::kSuccess;
}

// ---- size limits ----------------------------------------------------------------

std::uint32_t CExtendedPartition::GetMinimumSectors(CHardDisk* disk) {
  if (!disk) disk = m_disk;
  const std::uint32_t spc = disk ? disk->GetSectorsPerCylinder() : 0;
  if (!spc) return GetSectorCount();
  std::uint64_t sum = 0;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    if (p->IsFreeSpace()) continue;
    sum += (std::uint64_t{p->GetMinimumSectors(disk)} + spc - 1) / spc * spc;
  }
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

EngineError CExtendedPartition::GetPartitionInfo(PartitionInfo* info) {
  ZRETURN_IF_ERROR(CPartitionBase::GetPartitionInfo(info));
  CHardDisk* disk = m_disk;
  if (!disk) return merr::kInvalidDrive;
  const std::uint32_t spc = disk->GetSectorsPerCylinder();
  CPartitionBase* first = nullptr;
  CPartitionBase* last = nullptr;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    if (p->IsFreeSpace()) continue;
    if (!first) first = p;
    last = p;
  }
  // The extended partition must keep holding its logicals.
  std::uint64_t minSectors = first ? std::uint64_t{last->GetLastSector()} - first->GetFirstSector() + 1 : 0;
  if (spc) minSectors = (minSectors + spc - 1) / spc * spc;
  if (spc && minSectors < spc) minSectors = spc;
  info->minSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(minSectors, 0xFFFFFFFFu));
  std::uint32_t maxFirst = info->maxLast, minLast = info->minFirst;
  if (first) {
    maxFirst = spc ? first->GetFirstSector() / spc * spc : first->GetFirstSector();
    if (spc && maxFirst < spc) maxFirst = spc;
  }
  if (last) minLast = last->GetLastSector();
  info->maxFirst = maxFirst;
  info->minLast = minLast;
  if (!first) info->availableOperations[1] &= static_cast<std::uint8_t>(~0x01);
  if (info->minFirst >= info->maxFirst && info->minLast >= info->maxLast) {
    info->availableOperations[1] &= static_cast<std::uint8_t>(~0x02);
    info->availableOperations[2] &= static_cast<std::uint8_t>(~0x01);
  }
  return zerr::kSuccess;
}

// ---- the layout recorder ----------------------------------------------------------

std::uint32_t CLayoutRecorder::RecordEntry(std::uint32_t ebrSector, std::uint32_t index, std::uint32_t first,
                                           std::uint32_t count, std::uint32_t relativeStart, std::uint8_t type,
                                           bool active, std::uint32_t flag) {
  m_entries.push_back({ebrSector, index, first, count, relativeStart, type, active, flag});
  return 1;
}

std::uint32_t CLayoutRecorder::FinishSector(std::uint32_t lba, const std::uint8_t* bytes) {
  Sector s{lba, {}};
  if (bytes) std::memcpy(s.bytes, bytes, sizeof s.bytes);
  m_sectors.push_back(s);
  return 1;
}

EngineError CExtendedPartition::UpdateLogicalLayout() {
  if (!m_disk) return merr::kInvalidDrive;
  CLayoutRecorder recorder;
  ZRETURN_IF_ERROR(WriteEbrChain(&recorder));
  if (!IsRealMode()) return zerr::kSuccess;
  // In the order the chain recorded them, from the last logical's record
  // to the first, so the disk's chain never links to a record not yet
  // written; a record the disk already holds is not written again.
  const auto& sectors = recorder.Sectors();
  for (std::size_t k = 0; k < sectors.size(); ++k) {
    std::uint8_t now[512];
    if (m_disk->ReadSectorsNow(sectors[k].lba, 1, now) == 0 && std::memcmp(now, sectors[k].bytes, 512) == 0) continue;
    ZRETURN_IF_ERROR(m_disk->WriteSectors(sectors[k].lba, 1, sectors[k].bytes));
  }
  return zerr::kSuccess;
}

EngineError CExtendedPartition::MakeRelativeEntry(const PartitionEntry* in, PartitionEntry* out) {
  if (!in || !out) return zerr::kBadParameter;
  if (!m_disk) return merr::kInvalidDrive;
  const CChsGeometry g = m_disk->Geometry();
  const std::uint32_t first = in->firstSector;
  if (first == 0 || first > in->lastSector) return zerr::kBadParameter;
  // The container begins at the logical's own cylinder, or at the one before
  // when the logical starts a cylinder (its record is then in that one).
  const std::uint32_t own = CylinderStart(g, first);
  const std::uint32_t start = own == first ? CylinderStart(g, first - 1) : own;
  const std::uint32_t last = ModelSettings().linkToNextLogical ? static_cast<std::uint32_t>(in->lastSector) : GetLastSector();
  if (start > last) return zerr::kBadParameter;
  *out = *in;
  SetEntryChs(m_disk, start, last, out);
  out->typeId = 0x05;
  out->flags = 0xE0;
  return zerr::kSuccess;
}

EngineError CExtendedPartition::SetBounds(std::uint32_t first, std::uint32_t last, std::uint32_t unused) {
  ZRETURN_IF_ERROR(CPartitionBase::SetBounds(first, last, unused));
  return RebuildFreeSpace();
}

EngineError CExtendedPartition::PlaceExtended(std::uint32_t size, std::uint32_t start, std::uint32_t flags) {
  CHardDisk* disk = m_disk;
  if (!disk) return merr::kInvalidDrive;
  CPartitionBase* firstLogical = nullptr;
  CPartitionBase* lastLogical = nullptr;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    if (p->IsFreeSpace()) continue;
    if (!firstLogical) firstLogical = p;
    lastLogical = p;
  }
  CPartitionBase* before = GetPrevAllocatedPartition(this);
  CPartitionBase* after = GetNextAllocatedPartition(this);
  if (flags & 1) start = before ? before->GetLastSector() + 1 : 0;
  if (flags & 2) start = firstLogical ? firstLogical->GetFirstSector() - 1 : GetLastSector() - 1;
  if (start != GetFirstSector()) {
    // A cylinder start, not before the partition in front of it, and never
    // past the first logical's record.
    const std::uint32_t low = std::max(before ? before->GetLastSector() + 1 : 0, disk->GetSectorsPerTrack());
    std::uint32_t s = disk->AlignExtendedStart(start);
    if (s < low) s = disk->AlignExtendedStart(NextCylinderStart(disk->Geometry(), low - 1));
    if (s < low) s = low;
    if (firstLogical && s >= firstLogical->GetFirstSector()) s = firstLogical->GetFirstSector() - 1;
    start = s;
  }
  std::uint64_t end64 = std::uint64_t{start} + (size ? size : GetSectorCount()) - 1;
  if (flags & 8) end64 = after ? after->GetFirstSector() - 1 : disk->GetLastUsableSector();
  if (flags & 4) end64 = lastLogical ? lastLogical->GetLastSector() : std::uint64_t{start} + 1;
  if (!FitsIn<std::uint32_t>(end64)) return merr::kSectorBeyond32Bits;
  std::uint32_t end = static_cast<std::uint32_t>(end64);
  if (end != GetLastSector()) {
    const std::uint32_t aligned = disk->AlignEnd(end);
    const std::uint32_t limit = after ? after->GetFirstSector() - 1 : disk->GetLastUsableSector();
    if (aligned >= end && aligned <= limit) end = aligned;
    if (lastLogical && end < lastLogical->GetLastSector()) end = lastLogical->GetLastSector();
  }
  return SetBounds(start, end, 0);
}
