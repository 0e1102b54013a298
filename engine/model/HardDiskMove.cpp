// Moving and resizing partitions and converting them between primary and
// logical: the model is changed, and in real mode the data is moved before
// the table that points at it is written.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/model/DataMove.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/FsProbe.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/MountRelease.h"
#include "engine/model/TypeIds.h"

namespace {

// Takes a logical partition out of its extended partition as a primary entry
// of the disk (not yet entered in its table).
EngineError DetachAsPrimary(CHardDisk* disk, CExtendedPartition* ext, CPartitionBase* p) {
  ZRETURN_IF_ERROR(ext->RemoveChild(p));
  PartitionEntry e = p->Entry();
  e.flags |= kEntryInMbr;
  SetEntrySlot(e, kEntryNoSlot);
  p->SetEntry(&e);
  p->SetOwners(disk, nullptr);
  return zerr::kSuccess;
}

// New bounds of the extended partition; its free space follows them.
void SetExtendedBounds(CHardDisk* disk, CExtendedPartition* ext, std::uint32_t first, std::uint32_t last) {
  PartitionEntry xe = ext->Entry();
  SetEntryChs(disk, first, last, &xe);
  ext->SetEntry(&xe);
  ext->RebuildFreeSpace();
}

// Enters a detached partition among the primaries and writes the table; when
// it cannot be entered the object goes and the table is read back.
EngineError InsertAsPrimary(CHardDisk* disk, CPartitionBase* p) {
  EngineError err = disk->InsertPartition(p);
  if (err != 0) {
    delete p;
    disk->ReadPartitionTable();
    return err;
  }
  return disk->WriteLayout(0);
}

// Whether every sector of the partition reads as zeros.
bool HoldsOnlyZeros(CPartitionBase* p) {
  constexpr std::uint32_t kChunk = 256;
  std::vector<std::uint8_t> buffer(std::size_t{kChunk} * 512);
  const std::uint64_t count = p->GetSectorCount();
  for (std::uint64_t at = 0; at < count; at += kChunk) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, count - at));
    if (p->ReadOwnSectors(at, n, buffer.data()) != zerr::kSuccess) return false;
    const auto end = buffer.begin() + std::ptrdiff_t{n} * 512;
    if (std::find_if(buffer.begin(), end, [](std::uint8_t b) { return b != 0; }) != end) return false;
  }
  return true;
}

// The fewest sectors a partition may keep without a file-system resize:
// its file system is never cut, nor a volume the probes do not take, nor
// contents no probe reads, unless they are known to be empty.
std::uint32_t KeptSectors(CPartitionBase* p) {
  if (p->GetUnsupportedFs()) return p->GetSectorCount();
  if (!p->IsFormatted()) return HoldsOnlyZeros(p) ? 1 : p->GetSectorCount();
  const PartitionRecord& r = p->GetFsObject() ? p->GetFsObject()->Record() : p->Record();
  return r.fsSectors ? static_cast<std::uint32_t>(r.fsSectors) : p->GetSectorCount();
}

// The fewest sectors the neighbour of a moved boundary may keep: a file
// system the core resizes shrinks down to its own least size, any other
// stays whole.
std::uint32_t NeighbourKeptSectors(CPartitionBase* p) {
  if (p->GetType() == kKindPartition && static_cast<CPartition*>(p)->CanResizeFs()) {
    PartitionRecord r{};
    if (p->GetPartitionRecord(&r) == zerr::kSuccess && r.minSectorCount) return r.minSectorCount;
  }
  return KeptSectors(p);
}

// Packing requests of the move record (its option byte).
constexpr std::uint8_t kMovePackRight = 0x08, kMovePackLeft = 0x10;
constexpr std::uint64_t kPackAlignment = 2048;

// The sectors a partition may take when it moves: its own and the free
// space beside it. The window is taken from the allocated neighbours, not
// from the free objects: a gap too small for a free object is still free.
void MoveWindow(const CHardDisk* disk, CPartitionBase* p, std::uint32_t* low, std::uint32_t* high) {
  CExtendedPartition* ext = p->GetOwnerExtended();
  const bool logical = ext && ext != p;
  CPartitionBase* before = GetPrevAllocatedPartition(p);
  CPartitionBase* after = GetNextAllocatedPartition(p);
  if (logical) {
    // Room for the partition's extended boot record in front of it, and for
    // the next one's in front of that.
    *low = before ? before->GetLastSector() + 2 : ext->GetFirstSector() + 1;
    *high = after ? after->GetFirstSector() - 2 : ext->GetLastSector();
  } else {
    *low = before ? before->GetLastSector() + 1 : disk->IsGpt() ? disk->GetFirstUsableSector()
                                                                 : disk->GetSectorsPerTrack();
    *high = after ? after->GetFirstSector() - 1 : disk->GetLastUsableSector();
  }
}

// The goal of an operation of several jobs on this disk (DataMove.h).
StagedGoal StagedGoalOf(const CHardDisk* disk, std::uint8_t kind, std::uint32_t startFirst, std::uint32_t goalFirst,
                        std::uint32_t goalCount) {
  StagedGoal g;
  g.kind = kind;
  g.diskIndex = disk->GetBiosNumber() - bio::kDriveBase;
  g.startFirst = startFirst;
  g.goalFirst = goalFirst;
  g.goalCount = goalCount;
  return g;
}

// The move of a partition's data on its own disk, with what the table
// needs to follow it after a resumed move.
PartitionDataMove MoveOf(CPartitionBase* p, std::uint32_t newFirst, std::uint32_t newCount) {
  PartitionDataMove m;
  m.source = m.target = p->GetDisk();
  m.sourceFirst = p->GetFirstSector();
  m.targetFirst = newFirst;
  m.newSectorCount = newCount;
  m.typeId = p->GetTypeId();
  m.state = static_cast<std::uint8_t>((p->IsActive() ? kRestartMakeActive : 0) | (p->IsHidden() ? kRestartHide : 0));
  m.restartable = true;
  return m;
}

}  // namespace

EngineError PlaceNtfsBackupBootSector(CHardDisk* disk, std::uint32_t first, std::uint32_t count) {
  std::uint8_t bs[512];
  ZRETURN_IF_ERROR(disk->ReadSectorsNow(first, 1, bs));
  if (std::memcmp(bs + 3, "NTFS    ", 8) != 0 || bs[510] != 0x55 || bs[511] != 0xAA) return zerr::kSuccess;
  // The volume's own backup follows its last sector; a partition only one
  // sector longer already ends with it.
  const std::uint64_t total = zbits::GetLE64(bs + 0x28);
  if (total + 1 >= count) return zerr::kSuccess;
  return disk->WriteSectors(std::uint64_t{first} + count - 1, 1, bs);
}

EngineError CHardDisk::MoveResizePartition(const MovePartitionParams* request) {
  if (!request) return zerr::kBadParameter;
  CPartitionBase* p = ResolvePartition(request->partition);
  if (!p) return merr::kNotAPartition;
  const std::uint8_t packing = request->options & (kMovePackLeft | kMovePackRight);
  // A request that names its place is a plain move, whatever its bits.
  if (!packing || request->newFirst != 0) return MoveResizePartition(p, request->newFirst, request->newLength);
  // A packing request names no place: the partition goes to the start (or
  // the end) of the room its neighbours leave it, with the length asked.
  if (!IsPartitionOrExtended(p) || p->Disk() != this || p->IsFreeSpace()) return merr::kNotAPartition;
  if (packing == (kMovePackLeft | kMovePackRight)) return zerr::kBadParameter;
  const std::uint64_t length = request->newLength ? std::uint64_t{request->newLength} : p->GetSectorCount();
  std::uint32_t low = 0, high = 0;
  MoveWindow(this, p, &low, &high);
  if (low > high || length > std::uint64_t{high} - low + 1) return merr::kBadPartitionOrder;
  const std::uint64_t oldFirst = p->GetFirstSector();
  const bool logical = p->GetOwnerExtended() && static_cast<CPartitionBase*>(p->GetOwnerExtended()) != p;
  // A pass never moves a partition against its direction. Towards the start
  // a primary partition keeps the 1 MiB alignment where the room allows it
  // (the first one is not moved from 2048 down to the first track); towards
  // the end it closes up to its neighbour exactly, so the room it leaves is
  // the room the plan counted on.
  std::uint64_t first;
  if (packing == kMovePackLeft) {
    first = low;
    const std::uint64_t aligned = (std::uint64_t{low} + kPackAlignment - 1) / kPackAlignment * kPackAlignment;
    if (!logical && aligned + length - 1 <= high) first = aligned;
    first = std::min(first, oldFirst);
  } else {
    first = std::max(std::uint64_t{high} - length + 1, oldFirst);
    if (first + length - 1 > high) return merr::kBadPartitionOrder;
  }
  return MoveResizePartition(p, first, length);
}

EngineError CHardDisk::MoveResizePartition(CPartitionBase* p, std::uint64_t newFirst64, std::uint64_t newLength64) {
  if (!IsPartitionOrExtended(p) || p->Disk() != this || p->IsLocked() || p->IsFreeSpace()) return merr::kNotAPartition;
  if (p->GetType() == kKindExtended)
    return MoveExtendedPartition(static_cast<CExtendedPartition*>(p), newFirst64, newLength64);
  // A volume no engine takes moves whole or not at all.
  if (const UnsupportedFs* u = p->GetUnsupportedFs(); u && newLength64 != p->GetSectorCount()) return u->refusal;
  if (newLength64 == 0 || !FitsIn<std::uint32_t>(newFirst64) || !FitsIn<std::uint32_t>(newFirst64 + newLength64 - 1))
    return merr::kSectorBeyond32Bits;
  const std::uint32_t oldFirst = p->GetFirstSector(), oldLast = p->GetLastSector();
  const std::uint32_t newFirst = static_cast<std::uint32_t>(newFirst64);
  const std::uint32_t newLast = static_cast<std::uint32_t>(newFirst64 + newLength64 - 1);
  if (newFirst == oldFirst && newLast == oldLast) return zerr::kSuccess;
  // A volume the system has mounted is moved or resized only once it is
  // let go.
  CMountRelease release;
  ZRETURN_IF_ERROR(release.Begin(p));

  // The new extent may take only the partition's own sectors and the free
  // space beside it.
  CExtendedPartition* ext = p->GetOwnerExtended();
  const bool logical = ext && ext != p;
  std::uint32_t low, high;
  MoveWindow(this, p, &low, &high);
  if (newFirst < low || newLast > high || newFirst > newLast) return merr::kBadPartitionOrder;
  const std::uint32_t newCount = newLast - newFirst + 1;
  const std::uint32_t oldCount = oldLast - oldFirst + 1;
  // A file system the core can resize follows its partition: it shrinks
  // in place before the move, or grows in place after it.
  if (newCount != oldCount && p->GetType() == kKindPartition && static_cast<CPartition*>(p)->CanResizeFs())
    return MoveResizeWithFs(static_cast<CPartition*>(p), newFirst, newCount);
  // Only the partition moves here; its file system is not resized, so it
  // may not be cut.
  if (newCount < oldCount && newCount < KeptSectors(p))
    return p->IsFormatted() ? zerr::kInvalidOpcode : merr::kUnreadableContents;

  // A logical's records first go where its move never writes, so that a
  // power cut while its data moves leaves a chain that reaches every
  // logical; the usual places come back with the table after the move.
  struct MovingScope {
    CExtendedPartition* ext;
    ~MovingScope() {
      if (ext) ext->SetMovingLogical(nullptr);
    }
  } moving{logical && newFirst != oldFirst ? ext : nullptr};
  if (moving.ext) {
    moving.ext->SetMovingLogical(p);
    ZRETURN_IF_ERROR(WriteLayout(0));
  }
  PartitionEntry e = p->Entry();
  SetEntryChs(this, newFirst, newLast, &e);
  // The entry changes once the data stands at its new place.
  auto commit = [&]() -> EngineError {
    if (moving.ext) moving.ext->SetMovingLogical(nullptr);
    p->SetEntry(&e);
    if (logical)
      ext->RebuildFreeSpace();
    else
      RebuildFreeSpace();
    if (IsRealMode() && newFirst != oldFirst) m_partitionsPlaced = 1;
    return WriteLayout(0);
  };
  PartitionDataMove move = MoveOf(p, newFirst, newCount);
  move.count = newFirst != oldFirst ? std::min(p->GetSectorCount(), newCount) : 0;
  EngineError err = MovePartitionData(move, commit);
  // The volume is probed where it now lies; while a step is planned the
  // disk still holds it at the old place, and the model's view stands.
  if (err == 0 && (IsRealMode() || newFirst == oldFirst)) p->StorePartitionRecord();
  return release.End(err);
}

EngineError CHardDisk::MoveExtendedPartition(CExtendedPartition* ext, std::uint64_t newFirst64,
                                             std::uint64_t newLength64) {
  if (newLength64 == 0 || !FitsIn<std::uint32_t>(newFirst64) || !FitsIn<std::uint32_t>(newFirst64 + newLength64 - 1))
    return merr::kSectorBeyond32Bits;
  const std::uint32_t newFirst = static_cast<std::uint32_t>(newFirst64);
  if (newFirst == ext->GetFirstSector() && newLength64 == ext->GetSectorCount()) return zerr::kSuccess;
  return MoveExtendedTo(ext, StagedGoalOf(this, kStagedExtended, ext->GetFirstSector(), newFirst,
                                          static_cast<std::uint32_t>(newLength64)));
}

EngineError CHardDisk::MoveExtendedTo(CExtendedPartition* ext, const StagedGoal& goal) {
  const std::uint32_t newFirst = goal.goalFirst;
  const std::uint64_t newLast64 = std::uint64_t{goal.goalFirst} + goal.goalCount - 1;
  if (goal.goalCount == 0 || !FitsIn<std::uint32_t>(newLast64)) return merr::kSectorBeyond32Bits;
  const std::uint32_t newLast = static_cast<std::uint32_t>(newLast64);
  // The container stands where the operation found it, or already at its
  // goal's first sector (widened to the left, or narrowed at the end).
  const std::uint32_t curFirst = ext->GetFirstSector(), curLast = ext->GetLastSector();
  if (curFirst != goal.startFirst && curFirst != newFirst) return merr::kBadPartitionOrder;
  std::vector<CPartitionBase*> logicals;
  for (CVObject* o = ext->GetFirstChild(); o; o = ext->GetNextChild(o)) {
    auto* l = static_cast<CPartitionBase*>(o);
    if (l->IsFreeSpace()) continue;
    if (l->IsLocked()) return merr::kNotAPartition;
    logicals.push_back(l);
  }
  // The logical partitions move with their container by the same distance
  // and keep their sizes, each in the order that never lets one run over
  // another not yet moved; those the goal counts as begun stand at their
  // new places already. Everything is checked before the first write.
  const std::int64_t shift = std::int64_t{newFirst} - goal.startFirst;
  if (shift > 0) std::reverse(logicals.begin(), logicals.end());
  if (goal.done > logicals.size()) return merr::kBadPartitionOrder;
  std::uint32_t low = 0, high = 0;
  MoveWindow(this, ext, &low, &high);
  // A container of the first cylinder would leave no room for the table's
  // own track.
  low = std::max(low, GetSectorsPerTrack());
  if (newFirst < low || newLast > high) return merr::kBadPartitionOrder;
  // Where each logical ends up, in the disk's order: each keeps a sector for
  // its boot record in front of it, the first at the container's start.
  std::vector<std::pair<std::int64_t, std::int64_t>> placed;
  for (std::size_t i = 0; i < logicals.size(); ++i) {
    const std::int64_t by = i < goal.done ? 0 : shift;
    placed.emplace_back(std::int64_t{logicals[i]->GetFirstSector()} + by, std::int64_t{logicals[i]->GetLastSector()} + by);
  }
  if (shift > 0) std::reverse(placed.begin(), placed.end());
  std::int64_t floor = newFirst;
  for (const auto& [first, last] : placed) {
    if (first <= floor || last > newLast) return merr::kBadPartitionOrder;
    floor = last + 1;
  }
  // Widened first to cover both places, so each logical can move inside it;
  // then each logical, its table written after its data, the count of those
  // begun recorded with its job; narrowed last. A power loss finishes the
  // logical it cut and the next start moves the rest. Its logical
  // partitions' volumes are let go before the container changes.
  CMountRelease release;
  ZRETURN_IF_ERROR(release.Begin(ext));
  CStagedOperation staged;
  ZRETURN_IF_ERROR(staged.Begin(this, goal));
  auto moveAll = [&]() -> EngineError {
    SetExtendedBounds(this, ext, std::min(curFirst, newFirst), std::max(curLast, newLast));
    ZRETURN_IF_ERROR(RebuildFreeSpace());
    ZRETURN_IF_ERROR(WriteLayout(0));
    for (std::size_t i = goal.done; i < logicals.size() && shift != 0; ++i) {
      CPartitionBase* l = logicals[i];
      staged.Advance(static_cast<std::uint32_t>(i + 1));
      ZRETURN_IF_ERROR(MoveResizePartition(l, std::uint64_t(std::int64_t{l->GetFirstSector()} + shift),
                                           l->GetSectorCount()));
    }
    SetExtendedBounds(this, ext, newFirst, newLast);
    if (IsRealMode() && newFirst != goal.startFirst) m_partitionsPlaced = 1;
    ZRETURN_IF_ERROR(RebuildFreeSpace());
    return WriteLayout(0);
  };
  return release.End(staged.End(moveAll()));
}

EngineError CHardDisk::MoveResizeWithFs(CPartition* p, std::uint32_t newFirst, std::uint32_t newCount) {
  const std::uint32_t oldFirst = p->GetFirstSector(), oldCount = p->GetSectorCount();
  if (newCount > oldCount) ZRETURN_IF_ERROR(p->ConfirmFat32Growth(newCount));
  // The table follows the file system's new size at the partition's present
  // start, inside the job's restart protection.
  auto resize = [&](std::uint32_t sectors) {
    auto commit = [&]() -> EngineError {
      PartitionEntry e = p->Entry();
      SetEntryChs(this, p->GetFirstSector(), p->GetFirstSector() + sectors - 1, &e);
      p->SetEntry(&e);
      CExtendedPartition* ext = p->GetOwnerExtended();
      if (ext && static_cast<CPartitionBase*>(ext) != p)
        ext->RebuildFreeSpace();
      else
        RebuildFreeSpace();
      return WriteLayout(0);
    };
    return p->ResizeFsInPlace(sectors, false, +[](void* c) { return (*static_cast<decltype(commit)*>(c))(); },
                              &commit);
  };
  if (newFirst == oldFirst) return resize(newCount);
  // A move with a resize is two jobs. The resize is judged before the first
  // write, and the goal stays recorded across both, so that a power loss in
  // either or between them is finished to the new place and size.
  ZRETURN_IF_ERROR(p->CheckFsResize(newCount));
  CStagedOperation staged;
  ZRETURN_IF_ERROR(staged.Begin(this, StagedGoalOf(this, kStagedPartition, oldFirst, newFirst, newCount)));
  EngineError e;
  staged.Advance(1);
  if (newCount < oldCount) {
    e = resize(newCount);
    staged.Advance(2);
    if (e == zerr::kSuccess) e = MoveResizePartition(p, newFirst, newCount);
  } else {
    e = MoveResizePartition(p, newFirst, oldCount);
    staged.Advance(2);
    if (e == zerr::kSuccess) e = resize(newCount);
  }
  return staged.End(e);
}

EngineError CHardDisk::ConvertPrimaryToLogical(CPartitionBase* p) {
  if (!IsPartitionObject(p) || p->Disk() != this || p->IsFreeSpace()) return merr::kNotAPartition;
  CExtendedPartition* ext = m_extendedPartition;
  if (!p->IsPrimary()) return zerr::kSuccess;
  if (!ext || p->GetType() == kKindExtended || p->IsLocked()) return merr::kNotAPartition;
  // Its entry moves into the chain (its data too, where it must): a volume
  // the system has mounted is let go first.
  CMountRelease release;
  ZRETURN_IF_ERROR(release.Begin(p));
  // The partition joins the end of the extended partition directly after it,
  // and needs a sector in front of it for its extended boot record.
  if (GetNextAllocatedPartition(ext) != p) return ConvertByMoving(p, 1, 0);
  CPartitionBase* lastLogical = nullptr;
  for (CVObject* o = ext->GetFirstChild(); o; o = ext->GetNextChild(o))
    if (!static_cast<CPartitionBase*>(o)->IsFreeSpace()) lastLogical = static_cast<CPartitionBase*>(o);
  const std::uint32_t floor = lastLogical ? lastLogical->GetLastSector() + 1 : ext->GetFirstSector();
  if (p->GetFirstSector() <= floor || (lastLogical && p->GetFirstSector() - 1 <= lastLogical->GetLastSector()))
    return ConvertByMoving(p, 1, 0);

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
  CMountRelease release;
  ZRETURN_IF_ERROR(release.Begin(p));
  // Only the last logical partition can leave without moving data: the
  // extended partition then ends before it.
  if (GetNextAllocatedPartition(p) != nullptr) return ConvertByMoving(p, 0, 0);
  CPartitionBase* before = GetPrevAllocatedPartition(p);
  ZRETURN_IF_ERROR(DetachAsPrimary(this, ext, p));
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
    SetExtendedBounds(this, ext, ext->Entry().firstSector, before->GetLastSector());
  }
  return InsertAsPrimary(this, p);
}

EngineError CHardDisk::ConvertByMoving(CPartitionBase* p, std::uint32_t toLogical, std::uint32_t option) {
  (void)option;
  CExtendedPartition* ext = m_extendedPartition;
  if (!IsPartitionObject(p) || p->Disk() != this || p->IsFreeSpace() || p->IsLocked() || IsGpt() || IsDynamic())
    return merr::kNotAPartition;
  if (!ext || p == ext || p->GetType() == kKindExtended) return merr::kNotAPartition;
  const std::uint32_t first = p->GetFirstSector(), last = p->GetLastSector(), count = p->GetSectorCount();

  if (!toLogical) {
    if (p->GetOwnerExtended() != ext || p->IsPrimary()) return merr::kNotAPartition;
    if (GetNextAllocatedPartition(p) == nullptr) return ConvertLogicalToPrimary(p);
    // The first logical leaves by the front: the extended partition then
    // starts at the record of the next logical, which lies after this one.
    if (GetPrevAllocatedPartition(p) != nullptr) return zerr::kInvalidOpcode;
    if (m_usedPrimarySlots >= 4) return merr::kNoFreePrimarySlot;
    std::vector<CPartitionBase*> logicals;
    std::vector<std::uint32_t> ebrs;
    ZRETURN_IF_ERROR(ext->PlanEbrChain(&logicals, &ebrs));
    if (logicals.size() < 2 || logicals[0] != p || ebrs[1] <= last) return zerr::kInvalidOpcode;
    const std::uint32_t newExtFirst = ebrs[1];
    ZRETURN_IF_ERROR(DetachAsPrimary(this, ext, p));
    SetExtendedBounds(this, ext, newExtFirst, ext->Entry().lastSector);
    return InsertAsPrimary(this, p);
  }

  if (!p->IsPrimary()) return zerr::kSuccess;
  // The partition joins the extended partition beside it: directly after it
  // (the extended partition grows to its end) or directly before it (the
  // extended partition grows back to a record in front of it).
  const bool after = GetNextAllocatedPartition(ext) == p;
  const bool before = GetPrevAllocatedPartition(ext) == p;
  if (!after && !before) return zerr::kInvalidOpcode;

  // The sectors the partition may take: its own and the free space beside it.
  CPartitionBase* nextAlloc = GetNextAllocatedPartition(p);
  const std::uint32_t high = nextAlloc ? nextAlloc->GetFirstSector() - 1 : std::max(last, GetLastUsableSector());
  // base: the first sector its extended boot record may take.
  std::uint32_t base;
  if (after) {
    CPartitionBase* lastLogical = nullptr;
    for (CVObject* o = ext->GetFirstChild(); o; o = ext->GetNextChild(o))
      if (!static_cast<CPartitionBase*>(o)->IsFreeSpace()) lastLogical = static_cast<CPartitionBase*>(o);
    base = lastLogical ? lastLogical->GetLastSector() + 1 : ext->GetFirstSector();
  } else {
    CPartitionBase* prevAlloc = GetPrevAllocatedPartition(p);
    base = std::max(prevAlloc ? prevAlloc->GetLastSector() + 1 : 0, GetSectorsPerTrack());
  }

  // Candidate starts: as it is, the aligned logical start of the gap before
  // it, then that of its own cylinder; the first with room wins.
  std::uint32_t newFirst = 0, newLast = 0;
  const std::uint32_t spc = GetSectorsPerCylinder();
  const std::uint32_t candidates[3] = {first, AlignLogicalStart(base),
                                       spc ? AlignLogicalStart(CylinderStart(Geometry(), first) + spc) : first};
  bool found = false;
  for (std::uint32_t c : candidates) {
    if (c <= base || c > high) continue;
    const std::uint64_t rawLast = std::uint64_t{c} + count - 1;
    if (rawLast > high) continue;
    // A partition that moved to a new cylinder ends on its cylinder end
    // when that space is free.
    std::uint32_t l = static_cast<std::uint32_t>(rawLast);
    if (c != first) {
      const std::uint32_t aligned = AlignEnd(l);
      if (aligned >= l && aligned <= high) l = aligned;
    }
    newFirst = c;
    newLast = l;
    found = true;
    break;
  }
  if (!found) return merr::kBadPartitionOrder;
  const std::uint32_t extFirst = before ? std::max(base, CylinderStart(Geometry(), newFirst - 1)) : ext->GetFirstSector();
  if (extFirst >= newFirst) return merr::kBadPartitionOrder;

  const std::uint32_t newCount = newLast - newFirst + 1;
  PartitionDataMove move = MoveOf(p, newFirst, newCount);
  move.count = newFirst != first ? count : 0;
  auto commit = [&]() -> EngineError { return JoinExtended(p, ext, newFirst, newLast, extFirst, after); };
  const EngineError err = MovePartitionData(move, commit);
  if (err == 0) p->StorePartitionRecord();
  return err;
}

EngineError CHardDisk::JoinExtended(CPartitionBase* p, CExtendedPartition* ext, std::uint32_t newFirst,
                                    std::uint32_t newLast, std::uint32_t extFirst, bool after) {
  if (IsRealMode() && newFirst != p->GetFirstSector()) m_partitionsPlaced = 1;
  for (auto& slot : m_primarySlots)
    if (slot == p) {
      slot = nullptr;
      if (m_usedPrimarySlots) --m_usedPrimarySlots;
    }
  ZRETURN_IF_ERROR(RemoveChild(p));
  PartitionEntry e = p->Entry();
  e.flags &= static_cast<std::uint8_t>(~kEntryInMbr);
  SetEntrySlot(e, kEntryNoSlot);
  SetEntryChs(this, newFirst, newLast, &e);
  p->SetEntry(&e);
  PartitionEntry xe = ext->Entry();
  SetEntryChs(this, extFirst, after ? newLast : static_cast<std::uint32_t>(xe.lastSector), &xe);
  ext->SetEntry(&xe);
  EngineError err = ext->InsertLogical(p);
  if (err != 0) {
    delete p;
    ReadPartitionTable();
    return err;
  }
  ZRETURN_IF_ERROR(RebuildFreeSpace());
  return WriteLayout(0);
}

EngineError CHardDisk::MoveBoundary(CPartitionBase* p, std::uint64_t sector) {
  if (!IsGpt()) return merr::kNotGptDisk;
  if (!IsPartitionObject(p) || p->Disk() != this || p->IsFreeSpace()) return merr::kNotGptDisk;
  CPartitionBase* next = p->GetNextPartition();
  if (next && next->IsFreeSpace()) next = next->GetNextPartition();
  if (!next || next->IsFreeSpace() || p->IsLocked() || next->IsLocked()) return merr::kNotAPartition;
  for (CPartitionBase* side : {p, next})
    if (const UnsupportedFs* u = side->GetUnsupportedFs()) return u->refusal;
  // Contents no probe reads lose no sectors, unless they are known to be
  // empty: the boundary does not stop short of the request unasked.
  CPartitionBase* cut = sector <= p->GetLastSector() ? p : sector > next->GetFirstSector() ? next : nullptr;
  if (cut && !cut->IsFormatted() && !HoldsOnlyZeros(cut)) return merr::kUnreadableContents;
  // A volume only the driver resizes keeps its start: its own side moves by
  // the driver, the neighbour's through the core (moved, and shrunk or grown
  // with its file system). Otherwise both keep at least their file systems
  // and the range ends where either would be cut.
  const bool byDriver = p->ResizeFsByDriverPossible();
  const std::uint64_t pFirst = p->GetFirstSector();
  const std::uint64_t nextLast = next->GetLastSector();
  std::uint32_t least = KeptSectors(p);
  if (byDriver && p->FsControl33(&least, nullptr, nullptr) != zerr::kSuccess) least = KeptSectors(p);
  const std::uint64_t low = pFirst + std::max<std::uint32_t>(least, 1);
  const std::uint32_t nextKept = NeighbourKeptSectors(next);
  if (nextLast + 1 < nextKept || nextLast + 1 - nextKept < low) return zerr::kInvalidOpcode;
  const std::uint64_t high = nextLast + 1 - nextKept;
  const std::uint64_t boundary = std::min(std::max(sector, low), high);
  if (boundary == std::uint64_t{p->GetLastSector()} + 1 && boundary == next->GetFirstSector()) return zerr::kSuccess;
  const std::uint32_t count = static_cast<std::uint32_t>(boundary - pFirst);
  const std::uint32_t nextCount = static_cast<std::uint32_t>(nextLast - boundary + 1);
  // Everything either side can be refused for is judged before the first
  // write: a volume the core resizes is asked whether it takes its size.
  for (auto [side, sectors] : {std::pair{byDriver ? nullptr : p, count}, std::pair{next, nextCount}}) {
    if (side && side->GetType() == kKindPartition)
      ZRETURN_IF_ERROR(static_cast<CPartition*>(side)->CheckFsResize(sectors));
  }
  const auto ownSide = [&]() -> EngineError {
    return byDriver ? ResizeByDriver(p, count) : MoveResizePartition(p, pFirst, count);
  };
  // The shrinking side first, so the growing side has the space it takes.
  // The neighbour's new place is the goal recorded across both sides, and
  // this partition's end meeting it is part of the goal too: a driver's
  // resize keeps no job of its own for a restart.
  const bool shrinking = boundary <= p->GetLastSector();
  CStagedOperation staged;
  ZRETURN_IF_ERROR(staged.Begin(this, StagedGoalOf(this, shrinking ? kStagedShrunkBoundary : kStagedBoundary,
                                                   next->GetFirstSector(), static_cast<std::uint32_t>(boundary),
                                                   nextCount)));
  EngineError e;
  staged.Advance(1);
  if (shrinking) {
    e = ownSide();
    staged.Advance(2);
    if (e == zerr::kSuccess) e = MoveResizePartition(next, boundary, nextCount);
  } else {
    e = MoveResizePartition(next, boundary, nextCount);
    staged.Advance(2);
    if (e == zerr::kSuccess) e = ownSide();
  }
  return staged.End(e);
}

EngineError CHardDisk::MeetBoundary(CPartitionBase* next, std::uint32_t boundary) {
  CPartitionBase* p = next ? GetPrevAllocatedPartition(next) : nullptr;
  if (!p || p->IsExtended() || p->IsLocked()) return merr::kNotAPartition;
  if (boundary <= p->GetFirstSector() || boundary > next->GetFirstSector()) return merr::kBadPartitionOrder;
  const std::uint32_t count = boundary - p->GetFirstSector();
  if (!p->ResizeFsByDriverPossible()) return MoveResizePartition(p, p->GetFirstSector(), count);
  if (count != p->GetSectorCount()) return ResizeByDriver(p, count);
  // The table names the new size already (written once more: a GPT's copy
  // at the disk's end may not have followed); the volume takes it, the
  // driver changing nothing in a volume that has it.
  ZRETURN_IF_ERROR(WriteLayout(0));
  ZRETURN_IF_ERROR(p->ResizeFsByDriver(count));
  return p->StorePartitionRecord();
}

EngineError CHardDisk::ResizeByDriver(CPartitionBase* p, std::uint32_t count) {
  const std::uint32_t first = p->GetFirstSector();
  const bool shrink = count < p->GetSectorCount();
  // The driver keeps no record of its resize: inside an operation's restart
  // support the record names the partition's entry from before the first
  // write, its old size while the volume shrinks, so that a start after a
  // power loss writes the table again and finishes the resize from there.
  struct Held {
    ~Held() { ReleasePartitionTable(); }
  } held;
  ZRETURN_IF_ERROR(HoldPartitionTable(p, shrink ? p->GetSectorCount() : count));
  // The volume shrinks before its partition does and grows after it.
  if (shrink) {
    ZRETURN_IF_ERROR(p->ResizeFsByDriver(count));
    ZRETURN_IF_ERROR(HoldPartitionTable(p, count));
  }
  PartitionEntry e = p->Entry();
  SetEntryChs(this, first, first + count - 1, &e);
  p->SetEntry(&e);
  ZRETURN_IF_ERROR(RebuildFreeSpace());
  ZRETURN_IF_ERROR(WriteLayout(0));
  if (!shrink) ZRETURN_IF_ERROR(p->ResizeFsByDriver(count));
  if (IsRealMode()) return p->StorePartitionRecord();
  // Planned: the model takes the size the driver will give the volume.
  if (p->GetType() == kKindPartition) static_cast<CPartition*>(p)->NoteFsSize(count);
  return zerr::kSuccess;
}

EngineError CHardDisk::RedistributeSpace(CPartitionBase* p, std::uint32_t wanted) {
  if (!p) return zerr::kBadParameter;
  if (!IsPartitionObject(p) || p->Disk() != this || p->IsFreeSpace()) return merr::kNotAPartition;
  if (wanted == 0) return zerr::kBadParameter;
  // An HFS+ volume takes no less than the driver's smallest size and no
  // more than it and its neighbour's spare room together.
  if (IsGpt() && p->IsHfsPlus()) {
    std::uint32_t least = 0, most = 0;
    ZRETURN_IF_ERROR(p->FsControl33(&least, &most, nullptr));
    wanted = std::max(std::min(wanted, most), least);
  }
  return MoveBoundary(p, std::uint64_t{p->GetFirstSector()} + wanted);
}
