// Where a restore that is not in place puts the partition, and the
// partition made there.
#include "backup/partition/RestoreJob.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "backup/partition/ArchiveRecords.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineState.h"
#include "engine/core/Settings.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/Geometry.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionEntry.h"
#include "engine/model/PartitionRecord.h"
#include "engine/model/TypeIds.h"

namespace backup {

namespace {

constexpr std::uint32_t kLogicalLead = 2048;

bool SameArea(CPartitionBase* a, CPartitionBase* b) { return a->GetOwnerExtended() == b->GetOwnerExtended(); }

// With kRestoreAsIs: the range [first, last] must lie on the disk; the
// volumes it overlaps go. Inside the extended partition it takes a logical
// partition. Across the extended partition's bounds the extended partition
// goes too when none of its logical partitions is left (*dropExtended);
// else a logical archive's range moves the bounds to cover it, and a
// primary one's shrinks the extended partition to the logical partitions
// it keeps: they must all lie on one side of the range (*shrinkFirst and
// *shrinkLast are the extended partition's new bounds).
EngineError CheckRange(CHardDisk* disk, std::uint64_t first, std::uint64_t last, bool logical, bool* dropExtended,
                       std::uint32_t* shrinkFirst, std::uint32_t* shrinkLast) {
  *dropExtended = false;
  *shrinkFirst = *shrinkLast = 0;
  if (first == 0 || last < first || last > 0xFFFFFFFFull) return kBadParam;
  // Sectors between the model's objects (free space it keeps in whole
  // cylinders) count; past the disk's end nothing does.
  if (last >= disk->GetDeviceSectorCount()) return merr::kBadPartitionOrder;
  CExtendedPartition* extended = disk->GetExtendedPartition();
  if (!extended || last < extended->GetFirstSector() || first > extended->GetLastSector()) return 0;
  if (first > extended->GetFirstSector() && last <= extended->GetLastSector()) return 0;
  // The logical partitions the range leaves, before it and after it.
  std::uint64_t lastBefore = 0, firstAfter = 0;
  bool before = false, after = false;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p; p = disk->GetNextPartition(p, true, true)) {
    if (p->GetOwnerExtended() != extended || p->IsExtended() || p->IsFreeSpace()) continue;
    if (p->GetLastSector() < first) {
      lastBefore = std::max<std::uint64_t>(lastBefore, p->GetLastSector());
      before = true;
    } else if (p->GetFirstSector() > last) {
      firstAfter = after ? std::min<std::uint64_t>(firstAfter, p->GetFirstSector()) : p->GetFirstSector();
      after = true;
    }
  }
  if (!before && !after) {
    *dropExtended = true;
    return 0;
  }
  if (logical) return 0;
  // Logical partitions on both sides of a primary one would need the
  // extended partition cut in two.
  if (before && after) return merr::kBadPartitionOrder;
  if (after) {
    // The extended partition begins after the range, on a MiB boundary
    // when one lies before the first logical partition's data; its first
    // table goes there.
    const std::uint64_t aligned = (last + 1 + kLogicalLead - 1) / kLogicalLead * kLogicalLead;
    const std::uint64_t start = aligned < firstAfter ? aligned : last + 1;
    if (start >= firstAfter) return merr::kBadPartitionOrder;
    *shrinkFirst = std::uint32_t(start);
    *shrinkLast = extended->GetLastSector();
  } else {
    if (first == 0 || first - 1 < lastBefore) return merr::kBadPartitionOrder;
    *shrinkFirst = extended->GetFirstSector();
    *shrinkLast = std::uint32_t(first - 1);
  }
  return 0;
}

// Every sector from `from` up to `to` (both inclusive) is free space of the
// primary area, or lies in the extended partition `going` that is to be
// deleted with its logical partitions.
bool FreePrimaryArea(CHardDisk* disk, std::uint64_t from, std::uint64_t to, CExtendedPartition* going = nullptr) {
  for (std::uint64_t s = from; s <= to;) {
    CPartitionBase* o = disk->GetPartitionAtSector(std::uint32_t(s));
    if (!o) return false;
    if (o->GetFirstSector() > s) {
      s = o->GetFirstSector();  // sectors outside every object are free
      continue;
    }
    if (o == going) {
      // Its own sectors before its next logical or free-space object.
      std::uint64_t next = std::uint64_t{going->GetLastSector()} + 1;
      for (CVObject* c = going->GetFirstChild(); c; c = going->GetNextChild(c))
        if (const auto* q = static_cast<CPartitionBase*>(c); q->GetFirstSector() > s) next = std::min<std::uint64_t>(next, q->GetFirstSector());
      s = next;
      continue;
    }
    if (going && o->GetOwnerExtended() == going) {
      s = std::uint64_t{o->GetLastSector()} + 1;  // goes with it
      continue;
    }
    if (!o->IsFreeSpace() || (o->GetOwnerExtended() && o->GetOwnerExtended() != going)) return false;
    s = std::uint64_t{o->GetLastSector()} + 1;
  }
  return true;
}

// Deletes the volume partitions the range overlaps (checked by CheckRange),
// and with dropExtended the extended partition they left empty.
EngineError ClearRange(RestoreJob* job, CHardDisk* disk, std::uint64_t first, std::uint64_t last, bool dropExtended) {
  std::vector<CPartitionBase*> victims;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p; p = disk->GetNextPartition(p, true, true))
    if (!p->IsFreeSpace() && !p->IsExtended() && p->GetFirstSector() <= last && first <= p->GetLastSector())
      victims.push_back(p);
  for (CPartitionBase* o : victims) {
    DropBootEntriesOf(job, o);
    ZRETURN_IF_ERROR(disk->DeletePartition(o, 0));
  }
  bool deleted = !victims.empty();
  if (CExtendedPartition* extended = disk->GetExtendedPartition(); dropExtended && extended) {
    for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p; p = disk->GetNextPartition(p, true, true))
      if (p->GetOwnerExtended() == extended && !p->IsExtended()) return merr::kBadPartitionOrder;
    ZRETURN_IF_ERROR(disk->DeletePartition(extended, 0));
    ZRETURN_IF_ERROR(disk->RebuildFreeSpace());
    deleted = true;
  }
  return deleted ? disk->WriteLayout(0) : 0;
}

// Creates the partition of the placement with the archived type and file
// system, its data restored in real mode (an image, or the files), and
// grows an image's file system to fill it where the engines can resize it.
// The extended partition's new bounds, in the model and its layout.
EngineError SetExtendedBounds(CHardDisk* disk, std::uint32_t first, std::uint32_t last) {
  CExtendedPartition* extended = disk->GetExtendedPartition();
  if (!extended) return merr::kBadPartitionOrder;
  ZRETURN_IF_ERROR(extended->SetBounds(first, last, 0));
  ZRETURN_IF_ERROR(disk->RebuildFreeSpace());
  return disk->WriteLayout(0);
}

// Creates a partition on exactly this range: it must overlap no other
// partition and, a logical one, lie inside the extended partition after
// the room of its table.
EngineError CreateExactly(CHardDisk* disk, std::uint8_t type, std::uint32_t first, std::uint32_t length, bool logical,
                          CPartitionBase** out) {
  const std::uint64_t last = std::uint64_t{first} + length - 1;
  if (length == 0 || last >= disk->GetDeviceSectorCount()) return merr::kBadPartitionOrder;
  CExtendedPartition* extended = disk->GetExtendedPartition();
  if (logical && (disk->IsGpt() || !extended || first <= extended->GetFirstSector() || last > extended->GetLastSector()))
    return merr::kBadPartitionOrder;
  if (IsExtendedTypeId(type) && (extended || logical)) return merr::kSecondExtended;
  if (!logical && !disk->IsGpt() && disk->GetUsedPrimarySlots() >= 4) return merr::kNoFreePrimarySlot;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false)) {
    if (p->IsFreeSpace() || (logical && p == extended)) continue;
    if (p->GetFirstSector() <= last && first <= p->GetLastSector()) return merr::kBadPartitionOrder;
  }
  PartitionEntry e{};
  e.typeId = type;
  SetEntryChs(disk, first, std::uint32_t(last), &e);
  e.flags = logical ? 0 : kEntryInMbr;
  SetEntrySlot(e, kEntryNoSlot);
  CPartitionBase* made = nullptr;
  if (logical) {
    ZRETURN_IF_ERROR(extended->AddLogicalFromEntry(&e, &made));
  } else {
    ZRETURN_IF_ERROR(disk->AddPartitionFromEntry(&e, &made, 1));
    ZRETURN_IF_ERROR(disk->RebuildFreeSpace());
  }
  if (!made) return merr::kBadPartitionOrder;
  if (!IsExtendedTypeId(type)) made->ChooseTypeId(type);
  made->StorePartitionRecord();
  if (out) *out = made;
  return 0;
}

}  // namespace

EngineError PlanPlacement(const RestoreJob& job, Placement* out) {
  CPartitionBase* t = job.target;
  CHardDisk* disk = t->GetDisk();
  if (!disk) return kBadParam;
  const std::uint8_t flags = job.rec[offsetof(RestoreParams, flags)];
  const std::uint32_t newStart = zbits::GetLE32(job.rec + offsetof(RestoreParams, newStart));
  const std::uint32_t newSize = zbits::GetLE32(job.rec + offsetof(RestoreParams, newSize));
  const bool asIs = flags & kRestoreAsIs;
  // Dynamic disks are restored onto without a layout change, elsewhere.
  // An extended partition as the target goes with its logical partitions:
  // the archived partition takes its place.
  if (disk->IsDynamic()) return kNotSupported;
  CExtendedPartition* going = !asIs && t->IsExtended() ? disk->GetExtendedPartition() : nullptr;
  // ... never with the volume the archive is read from.
  if (auto* holder = AsPartition(job.archive->ResolveLocation(job.archive->GetReference()));
      going && holder && holder->GetOwnerExtended() == going)
    return kRestoreOntoItself;
  const std::uint64_t archived = job.archivedSectors;
  const std::uint64_t needed = std::min<std::uint64_t>(job.usedSectors, archived);
  std::uint64_t size = newSize ? newSize : archived;
  std::uint64_t first = 0, last = 0;
  const bool archivedLogical = !(job.archive->GetObjectRecord()[2] & kPrPrimary);
  bool dropExtended = false;
  if (asIs) {
    first = newStart;
    last = first + size - 1;
    // The range would delete the volume the archive is read from.
    if (auto* holder = AsPartition(job.archive->ResolveLocation(job.archive->GetReference()));
        holder && holder->GetDisk() == disk && holder->GetFirstSector() <= last && first <= holder->GetLastSector())
      return kRestoreOntoItself;
    ZRETURN_IF_ERROR(CheckRange(disk, first, last, archivedLogical, &dropExtended, &out->shrinkFirst, &out->shrinkLast));
  } else {
    first = t->GetFirstSector();
    last = t->GetLastSector();
    // The free space beside the target joins it (beside an extended
    // partition that goes, the primary area's).
    auto joins = [&](CPartitionBase* free) {
      return free && free->IsFreeSpace() && (going ? !free->GetOwnerExtended() : SameArea(free, t));
    };
    if (!t->IsFreeSpace()) {
      if (CPartitionBase* before = first ? disk->GetPartitionAtSector(std::uint32_t(first - 1)) : nullptr; joins(before))
        first = before->GetFirstSector();
      if (CPartitionBase* after = disk->GetPartitionAtSector(std::uint32_t(last + 1)); joins(after))
        last = after->GetLastSector();
    }
    // A target smaller than archived without a size of its own that fits
    // takes its own size.
    const std::uint64_t own = t->GetSectorCount();
    if (own < archived && (newSize == 0 || newSize > own)) size = own;
  }
  // Fewer sectors than archived but room for the data: a file copy, unless
  // the archive holds a Linux or swap partition, which keeps its size.
  bool byFiles = flags & kRestoreByFiles;
  const std::uint8_t type = std::uint8_t(job.archive->GetObjectRecord()[1] & 0xEF);
  if (size < needed) return merr::kBadPartitionOrder;
  if (size < archived) {
    if (type == 0x82 || type == 0x83)
      size = archived;
    else
      byFiles = true;
  }
  std::uint64_t start;
  if (asIs) {
    start = newStart;
  } else if (!t->IsFreeSpace() && !(newStart && newStart != t->GetFirstSector())) {
    start = t->GetFirstSector();  // re-created where the partition was
  } else {
    const bool fitsAtNewStart = newStart && newStart >= first && newStart + size - 1 <= last;
    start = t->AlignStart(fitsAtNewStart ? newStart : std::uint32_t(first), std::uint32_t(first));
  }
  if (!asIs && start >= first && start <= last && start + size - 1 > last) {
    if (byFiles && last - start + 1 >= needed)
      size = last - start + 1;  // a file copy ends at the space's end
    else if (size <= last - first + 1)
      start = last - size + 1;  // else it moves back to end there
  }
  if (start < first || start + size - 1 > last) return merr::kBadPartitionOrder;
  // A logical partition kept logical in the primary area.
  LayoutSettings settings;
  CopyCurrentSettings(&settings);
  const bool keepLogical = asIs || (reinterpret_cast<const std::uint8_t*>(&settings)[38] & 0x04);
  CExtendedPartition* extended = dropExtended || going ? nullptr : disk->GetExtendedPartition();
  const std::uint64_t end = start + size - 1;
  const bool insideExtended = extended && start > extended->GetFirstSector() && end <= extended->GetLastSector();
  if (archivedLogical && keepLogical && !insideExtended) {
    // The model keeps the room inside an extended partition on cylinder
    // bounds: it starts at the cylinder that holds the 1 MiB before the
    // partition (a re-placed one moves up to leave that room).
    const std::uint64_t spc = disk->GetSectorsPerCylinder() ? disk->GetSectorsPerCylinder() : 1;
    if (start <= kLogicalLead) return merr::kBadPartitionOrder;
    std::uint64_t extendedStart = (start - kLogicalLead) / spc * spc;
    if (!asIs && extendedStart < first) {
      extendedStart = (first + spc - 1) / spc * spc;
      start = std::max<std::uint64_t>(start, extendedStart + kLogicalLead);
    }
    if (start + size - 1 > last) return merr::kBadPartitionOrder;
    const std::uint64_t newEnd = start + size - 1;
    if (extended) {
      // The extended partition grows to cover the range: its start moves
      // back when the range begins before it, its end on when the range
      // ends after it. What lies between them must be free.
      const std::uint64_t eFirst = extended->GetFirstSector(), eLast = extended->GetLastSector();
      std::uint64_t growFirst = eFirst, growLast = eLast;
      if (start <= eFirst) {
        if (newEnd + 1 < eFirst && !FreePrimaryArea(disk, newEnd + 1, eFirst - 1)) return merr::kBadPartitionOrder;
        growFirst = extendedStart;
        if (!FreePrimaryArea(disk, growFirst, std::min(start, eFirst) - 1)) return merr::kBadPartitionOrder;
      }
      if (newEnd > eLast) {
        // The logical partition's table goes in the sector before it.
        if (start > eLast && (start == eLast + 1 || !FreePrimaryArea(disk, eLast + 1, start - 1)))
          return merr::kBadPartitionOrder;
        growLast = newEnd;
      }
      out->growFirst = std::uint32_t(growFirst);
      out->growLast = std::uint32_t(growLast);
    } else {
      // The room before it must be free: only the range's own volumes go.
      if (!FreePrimaryArea(disk, extendedStart, start - 1, dropExtended || going ? disk->GetExtendedPartition() : nullptr))
        return merr::kBadPartitionOrder;
      out->extendedStart = std::uint32_t(extendedStart);
      out->extendedSize = std::uint32_t(start + size - extendedStart);
    }
  }
  // A new primary partition (and a new extended one) needs its slot of the
  // table, after the partitions that go have left theirs.
  if (!disk->IsGpt()) {
    std::uint32_t freed = 0;
    if (asIs) {
      for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false))
        if (!p->IsFreeSpace() && p->IsPrimary() && !p->IsExtended() && p->GetFirstSector() <= last &&
            first <= p->GetLastSector())
          ++freed;
      if (dropExtended) ++freed;
    } else if (!t->IsFreeSpace() && t->IsPrimary()) {
      ++freed;
    }
    const bool newLogical = archivedLogical && keepLogical;
    const std::uint32_t slots = (newLogical || insideExtended ? 0u : 1u) +
                                (newLogical && !insideExtended && !extended ? 1u : 0u);
    if (disk->GetUsedPrimarySlots() + slots > 4 + freed) return merr::kNoFreePrimarySlot;
  }
  out->dropExtended = dropExtended;
  out->start = std::uint32_t(start);
  out->size = std::uint32_t(size);
  out->byFiles = byFiles;
  out->clearRange = asIs;
  out->needed = std::uint32_t(needed);
  return 0;
}

// A restored primary partition is hidden unless settings byte 4 says to
// show restored partitions (two visible volumes of one identity confuse
// Windows); shown, a new one is visible, one made anew in its own place
// keeps its old flag and one restored in place stays as it is. One made
// anew in its own place stays the active one; on a disk with no active
// partition an archived active one becomes active, and visible.
EngineError SetRestoredVisibility(RestoreJob* job, bool made, const Before& before) {
  CPartitionBase* p = job->target;
  CHardDisk* disk = p->GetDisk();
  if (before.keep || !disk || !p->IsPrimary() || p->IsExtended() || p->IsFreeSpace() || p->IsServiceType() || !p->CanHide())
    return 0;
  LayoutSettings settings;
  CopyCurrentSettings(&settings);
  const bool show = settings.doNotHideTarget != 0;
  const bool hide = !show || (before.recreated ? before.hidden : !made && p->IsHidden());
  bool anyActive = false;
  for (CPartitionBase* q = disk->GetNextPartition(nullptr, true, true); q; q = disk->GetNextPartition(q, true, true))
    anyActive = anyActive || q->IsActive();
  const bool archivedActive = job->archive->GetObjectRecord()[2] & kPrActive;
  const bool activate = (before.recreated && before.active) || (!anyActive && archivedActive);
  const std::uint8_t type = p->GetTypeId();
  const bool wasActive = p->IsActive();
  if (hide && !activate && !p->IsHidden()) ZRETURN_IF_ERROR(p->Hide());
  if ((!hide || activate) && p->IsHidden()) ZRETURN_IF_ERROR(p->Unhide());
  if (activate && !wasActive) ZRETURN_IF_ERROR(p->MakeActive());
  return p->GetTypeId() != type || p->IsActive() != wasActive ? disk->WriteLayout(0) : 0;
}

namespace {

// Makes the partition of the placement, the volumes it replaces gone
// first, and in real mode writes its data (*out: the partition made).
EngineError MakeAndFill(RestoreJob* job, const Placement& place, CHardDisk* disk, bool recreated,
                        CPartitionBase** out) {
  if (place.clearRange) {
    ZRETURN_IF_ERROR(ClearRange(job, disk, place.start, std::uint64_t{place.start} + place.size - 1, place.dropExtended));
    if (place.shrinkLast) ZRETURN_IF_ERROR(SetExtendedBounds(disk, place.shrinkFirst, place.shrinkLast));
  } else if (recreated) {
    // An extended partition goes with its logical partitions.
    if (job->target->IsExtended())
      for (CVObject* c = job->target->GetFirstChild(); c; c = job->target->GetNextChild(c)) {
        auto* logical = static_cast<CPartitionBase*>(c);
        if (logical->IsFreeSpace()) continue;
        if (engine::IsRealMode()) ZRETURN_IF_ERROR(logical->UnmountNoFlags());
        DropBootEntriesOf(job, logical);
      }
    DropBootEntriesOf(job, job->target);
    ZRETURN_IF_ERROR(disk->DeletePartition(job->target, 0));
  }
  // A partition that reached past the disk's last whole cylinder leaves
  // free space only up to it: the disk reaches its device's end again.
  const std::uint32_t end = std::max({place.start + place.size - 1,
                                      place.extendedSize ? place.extendedStart + place.extendedSize - 1 : 0u, place.growLast});
  if (!disk->IsGpt() && (end > disk->GetLastUsableSector() || end > disk->GetLastSector())) {
    ZRETURN_IF_ERROR(disk->ExtendToDeviceSize(end));
    ZRETURN_IF_ERROR(disk->RebuildFreeSpace());
  }
  if (place.growLast) ZRETURN_IF_ERROR(SetExtendedBounds(disk, place.growFirst, place.growLast));
  if (place.extendedSize) {
    const std::uint32_t spc = disk->GetSectorsPerCylinder() ? disk->GetSectorsPerCylinder() : 1;
    const std::uint8_t type = (std::uint64_t{place.extendedStart} + place.extendedSize) / spc < 1024 ? 0x05 : 0x0F;
    ZRETURN_IF_ERROR(place.exactOn
                         ? CreateExactly(disk, type, place.extendedStart, place.extendedSize, false, nullptr)
                         : disk->CreatePartitionAt(type, place.extendedStart, place.extendedSize, nullptr, 0));
    // The new extended partition's room, as free space to create in.
    CExtendedPartition* extended = disk->GetExtendedPartition();
    if (!extended) return merr::kBadPartitionOrder;
    ZRETURN_IF_ERROR(extended->RebuildFreeSpace());
  }
  // The model keeps free space in whole cylinders. A partition made anew
  // where its free space now begins later (inside an extended partition)
  // starts at that free space, the next cylinder; a file copy whose room
  // ends sooner than planned ends there, with room for the data.
  std::uint32_t start = place.start, size = place.size;
  if (CPartitionBase* here = disk->GetPartitionAtSector(start); recreated && here && !here->IsFreeSpace()) {
    const std::uint32_t spc = disk->GetSectorsPerCylinder() ? disk->GetSectorsPerCylinder() : 1;
    CPartitionBase* next = disk->GetPartitionAtSector(start / spc * spc + spc);
    if (next && next->IsFreeSpace() && SameArea(next, here) && next->GetFirstSector() > start) {
      start = next->GetFirstSector();
      if (!place.byFiles && std::uint64_t{start} + size - 1 > next->GetLastSector()) return merr::kBadPartitionOrder;
    }
  }
  const std::uint64_t last = std::uint64_t{start} + size - 1;
  if (CPartitionBase* room = disk->GetPartitionAtSector(start);
      place.byFiles && room && room->IsFreeSpace() && room->GetLastSector() < last &&
      room->GetLastSector() >= start && room->GetLastSector() - start + 1 >= place.needed)
    size = room->GetLastSector() - start + 1;
  PartitionRecord fs{};
  std::memcpy(&fs, job->archive->GetObjectRecord(), sizeof fs);
  fs.flagsA &= std::uint8_t(~kPrActive);
  if (place.fromDynamic) {
    fs.typeId = 0x07;
    fs.flagsA |= kPrPrimary;
  }
  // An exact range the model's free space (kept in whole cylinders) does
  // not cover whole is taken as it is, logical inside the extended partition.
  CPartitionBase* room = disk->GetPartitionAtSector(start);
  const bool modelRoom = room && room->IsFreeSpace() && start >= room->GetFirstSector() && last <= room->GetLastSector();
  CExtendedPartition* extended = disk->GetExtendedPartition();
  const bool exact = place.exactOn || (place.clearRange && !modelRoom);
  const bool logical = place.exactOn ? place.logical
                                     : extended && start > extended->GetFirstSector() && last <= extended->GetLastSector();
  CPartitionBase* made = nullptr;
  ZRETURN_IF_ERROR(exact ? CreateExactly(disk, fs.typeId, start, size, logical, &made)
                         : disk->CreatePartitionAt(fs.typeId, start, size, &made, 0));
  *out = made;
  made->SetFromPartitionRecord(&fs);
  // The archive keeps no GPT name: the entry gets none, as it had none.
  static constexpr std::uint16_t kNoName[1] = {0};
  if (disk->IsGpt()) ZRETURN_IF_ERROR(made->SetWideName(kNoName));
  // On a GPT disk it takes the archived type and, unless the disk has a
  // partition of that identity already, the archived partition GUID.
  if (disk->IsGpt() && !place.exactOn) {
    auto given = [](const std::uint8_t* g) { return std::any_of(g, g + 16, [](std::uint8_t b) { return b != 0; }); };
    const std::uint8_t* typeGuid = fs.source.gptTypeGuid;
    const std::uint8_t* partitionGuid = fs.source.gptPartitionGuid;
    if (given(typeGuid)) made->SetTypeGuid(typeGuid);
    bool taken = false;
    for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p && !taken; p = disk->GetNextPartition(p, true, true))
      taken = p != made && std::memcmp(p->GetGuidField(), partitionGuid, 16) == 0;
    if (given(partitionGuid) && !taken) made->SetPartitionGuid(partitionGuid);
  }
  ZRETURN_IF_ERROR(made->GetTypeId() != fs.typeId ? made->SetTypeId(fs.typeId) : disk->WriteLayout(0));
  job->target = made;
  if (engine::IsRealMode()) {
    ZRETURN_IF_ERROR(made->UnmountNoFlags());
    EngineError e = place.byFiles ? WriteRestoreFiles(job) : WriteRestoreData(job);
    if (e == 0 && place.fromDynamic) {
      const std::uint8_t type = disk->DynamicVolumeTypeId(made);
      if (type != made->GetTypeId()) e = made->SetTypeId(type);
    }
    made->Remount();
    ZRETURN_IF_ERROR(e);
  }
  return 0;
}

// A restore into free space that failed leaves the model as the disk
// still has it, its table writes held back till now: the partition made
// goes, and the extended partition made or moved for it.
void UndoPlacement(CHardDisk* disk, CPartitionBase* made, bool hadExtended, std::uint32_t first, std::uint32_t last) {
  if (made) (void)disk->DeletePartition(made, 0);
  if (CExtendedPartition* now = disk->GetExtendedPartition(); now && !hadExtended)
    (void)disk->DeletePartition(now, 0);
  else if (now && (now->GetFirstSector() != first || now->GetLastSector() != last))
    (void)now->SetBounds(first, last, 0);
  (void)disk->RebuildFreeSpace();
}

}  // namespace

EngineError RestoreIntoPlacement(RestoreJob* job, const Placement& place) {
  CHardDisk* disk = place.exactOn ? place.exactOn : job->target->GetDisk();
  // A partition made anew in its own place keeps being the active one and
  // hidden when it was.
  Before before;
  before.recreated = !place.exactOn && !place.clearRange && !job->target->IsFreeSpace();
  before.active = before.recreated && job->target->IsActive();
  before.hidden = before.recreated && job->target->IsHidden();
  before.keep = place.exactOn != nullptr;  // a whole-disk restore keeps the archived flags
  // Into free space a restore overwrites no volume and reads its archive
  // once, each record checked as it is written: the table takes the new
  // partition (and an extended partition made or moved for it) only once
  // the last record is in, so a damaged archive leaves the table as it was.
  const bool tableLast = engine::IsRealMode() && !place.exactOn && !place.clearRange && !before.recreated;
  // A disk that holds nothing yet gets its signature with its first
  // partition (the boot configuration names partitions by it).
  const bool blank = engine::IsRealMode() && !disk->GetNextPartition(nullptr, true, true);
  if (blank && !tableLast) ZRETURN_IF_ERROR(disk->EnsureDiskSignature());
  CExtendedPartition* extended = disk->GetExtendedPartition();
  const std::uint32_t extendedFirst = extended ? extended->GetFirstSector() : 0;
  const std::uint32_t extendedLast = extended ? extended->GetLastSector() : 0;
  CPartitionBase* made = nullptr;
  EngineError e = 0;
  {
    std::optional<CLayoutLockScope> held;
    if (tableLast) held.emplace(disk);
    job->markUntilTable = tableLast;
    e = MakeAndFill(job, place, disk, before.recreated, &made);
    job->markUntilTable = false;
    if (e && tableLast) {
      if (made) (void)RemoveRestoreMark(made);  // nothing names those sectors
      UndoPlacement(disk, made, extended != nullptr, extendedFirst, extendedLast);
      job->target = disk->GetPartitionAtSector(place.start);
    }
  }
  if (e == 0 && tableLast) {
    if (blank) e = disk->EnsureDiskSignature();
    if (e == 0) e = disk->WriteLayout(0);
    // The mark goes after the table's last write; a table that could not
    // be written keeps it, saying how the restore ended.
    if (e == 0)
      e = RemoveRestoreMark(made);
    else
      (void)WriteRestoreMark(made, job->archive->GetFileName(), kRestoreWritingTable, e);
  }
  ZRETURN_IF_ERROR(e);
  if (made->GetType() != kKindPartition) return SetRestoredVisibility(job, true, before);
  auto* p = static_cast<CPartition*>(made);
  if (place.byFiles) {
    // The copy's file system is the model's now: its kind (a FAT16 volume
    // too large for FAT16 became FAT32), clusters and used sectors.
    if (engine::IsRealMode()) {
      ZRETURN_IF_ERROR(p->QueryVolumeInfo(nullptr));
      ZRETURN_IF_ERROR(p->MarkVorlaneType());
      ZRETURN_IF_ERROR(p->StorePartitionRecord());
    }
    return SetRestoredVisibility(job, true, before);
  }
  if (place.size > job->archivedSectors) {
    if (engine::IsRealMode()) ZRETURN_IF_ERROR(p->StorePartitionRecord());
    if (p->CanResizeFs()) ZRETURN_IF_ERROR(p->ResizeFsInPlace(place.size, true, nullptr, nullptr));
  }
  ZRETURN_IF_ERROR(SetRestoredVisibility(job, true, before));
  return p->FinishCopy();
}

}  // namespace backup
