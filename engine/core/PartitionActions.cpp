#include "engine/core/PartitionActions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/CopyProgress.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/PartitionActionRecords.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/core/VolumeCopy.h"
#include "engine/core/VolumeFiles.h"
#include "engine/model/BootConfig.h"
#include "engine/model/DataMove.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "engine/model/TypeIds.h"

namespace partact {

// ---- the common preamble ------------------------------------------------------------

// Writes the object's id into the queued copy and clears the copy's handle,
// so the replay finds the object again by id in the step that replays it.
EngineError ConvertQueuedCopy(PendingOp* op, CVObject* object, std::uint32_t handleAt, std::uint32_t idAt) {
  if (!op || !op->record) return zerr::kSuccess;
  if (op->length < std::max(handleAt + 4, idAt + static_cast<std::uint32_t>(sizeof(ObjectInfo))))
    return zerr::kBadParameter;
  ObjectInfo id{};
  const EngineError e = GetObjectId(object, &id);
  if (e == zerr::kSuccess) std::memcpy(op->record + idAt, &id, sizeof id);
  zbits::PutLE32(op->record + handleAt, 0);
  return e;
}

// The handlers that always take their object from the record's id: with a
// queued copy, the caller's handle is turned into the copy's id first and
// the handler works on the copy. The resolved handle is written into the
// record worked on.
struct IdAddressed {
  std::uint8_t* work;
  CVObject* object;
};
IdAddressed ResolveById(CStep* step, std::uint8_t* rec, PendingOp* op, std::uint32_t handleAt, std::uint32_t idAt,
                        bool markConverted) {
  std::uint8_t* work = rec;
  if (op && op->record) {
    if (CVObject* given = ResolveVObject(zbits::GetLE32(rec + handleAt))) ConvertQueuedCopy(op, given, handleAt, idAt);
    if (markConverted) op->converted = 1;
    work = op->record;
  }
  CVObject* o = ObjectFromId(step, work + idAt);
  if (o) zbits::PutLE32(work + handleAt, o->GetHandle());
  return {work, o};
}

// The partition a handle/id pair names: the handle when it is set (with
// idWhenNoPartition, only when it names a partition), else the id.
CPartitionBase* ResolveByHandleOrId(CStep* step, const std::uint8_t* rec, std::uint32_t handleAt, std::uint32_t idAt,
                                    bool idWhenNoPartition = true) {
  const ZHandle h = zbits::GetLE32(rec + handleAt);
  if (CPartitionBase* p = AsPartition(PartitionFromHandle(h))) return p;
  if (h != kNullHandle && !idWhenNoPartition) return nullptr;
  return AsPartition(ObjectFromId(step, rec + idAt));
}

// A partition object the step may change: its own, never another step's.
EngineError CheckOwnership(CStep* step, CVObject* object) {
  return OwningStep(object) == step ? zerr::kSuccess : zerr::kNotThisStep;
}

// A text of a record that runs to its terminator or to the record's end:
// false when it has no terminator within max bytes (a text is refused,
// never cut).
bool RecordText(const std::uint8_t* at, std::size_t room, std::size_t max, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < room; ++i) {
    if (at[i] == 0) return true;
    if (out->size() == max) return false;
    out->push_back(static_cast<char>(at[i]));
  }
  return true;
}

// ---- sector copies -------------------------------------------------------------------

// Copies a partition's sectors into free space (on its own or another disk)
// with the boot sector following the copy's place.
EngineError CopyPartitionData(CHardDisk* from, std::uint32_t fromFirst, CHardDisk* to, std::uint32_t toFirst,
                              std::uint32_t count, std::uint32_t newCount) {
  CCopyProgress progress(count, CCopyProgress::Gauge::kSub);
  progress.Next(count);
  PartitionDataMove move;
  move.source = from;
  move.target = to;
  move.sourceFirst = fromFirst;
  move.targetFirst = toFirst;
  move.count = count;
  move.newSectorCount = newCount;
  move.hooks = &progress;
  return MovePartitionData(move, nullptr, nullptr);
}

// The sectors a partition's file system occupies: a copy or move that
// keeps the file system whole needs at least these.
std::uint32_t FileSystemSectors(CPartitionBase* p) {
  if (!p->IsFormatted()) return 1;
  const PartitionRecord& r = p->GetFsObject() ? p->GetFsObject()->Record() : p->Record();
  return r.fsSectors ? static_cast<std::uint32_t>(r.fsSectors) : p->GetSectorCount();
}

// A copy with a size of its own gives its file system the whole partition
// where the core can resize it (without restart support: the source is
// still whole if the power fails); other file systems keep their size.
EngineError FillCopiedVolume(CPartitionBase* copy, std::uint32_t copied) {
  if (copy->GetType() != kKindPartition || copy->GetSectorCount() <= copied) return zerr::kSuccess;
  auto* p = static_cast<CPartition*>(copy);
  if (engine::IsRealMode()) ZRETURN_IF_ERROR(p->StorePartitionRecord());
  if (!p->CanResizeFs()) return zerr::kSuccess;
  return p->ResizeFsInPlace(p->GetSectorCount(), true, nullptr, nullptr);
}

// ---- the partition table (PartitionRecord form) ----------------------------------------

EngineError DeletePartitionAction(CStep* step, CPartitionBase* p) {
  CHardDisk* disk = p->GetDisk();
  if (!disk) return zerr::kInvalidPartitionData;
  const std::uint32_t first = p->GetFirstSector();
  const bool volume = !p->IsFreeSpace() && !p->IsExtended();
  EngineError e = disk->DeletePartition(p, 1);
  if (e == zerr::kSuccess) e = disk->WriteLayout(0);
  // No Windows boot entry keeps pointing at the partition that is gone.
  if (e == zerr::kSuccess && volume && engine::IsRealMode() && step && BootConfig().removeBcdEntriesOfPartition)
    BootConfig().removeBcdEntriesOfPartition(step->GetPc(), ReadDiskSignature(disk), first);
  // The disk is marked changed for the BOOT.INI pass after the apply
  // whatever the result.
  SetDiskMark(disk, 1);
  return e;
}

// One active partition per disk: making one active clears the others.
EngineError MakeActive(CHardDisk* disk, CPartitionBase* p) {
  ZRETURN_IF_ERROR(p->SetActive(true));
  for (CPartitionBase* q = disk->GetNextPartition(nullptr, true, true); q; q = disk->GetNextPartition(q, true, true))
    if (q != p && q->IsActive() && !q->IsLocked()) ZRETURN_IF_ERROR(q->SetActive(false));
  return zerr::kSuccess;
}

EngineError SetPartitionFlagsAction(CPartitionBase* p, std::uint8_t flags) {
  CHardDisk* disk = p->GetDisk();
  if (!disk) return zerr::kInvalidPartitionData;
  EngineError e = zerr::kSuccess;
  const bool hide = flags & 0x02, active = flags & 0x01;
  // A GPT entry keeps neither a hidden type id nor an active flag: a
  // change of either would be shown done and never written.
  if (disk->IsGpt() && (hide != p->IsHidden() || active != p->IsActive())) return zerr::kInvalidForObject;
  // Both changes run; the result is the last one's, so a failed active
  // change may follow a hidden change that stays.
  if (hide && !p->IsHidden()) e = p->Hide();
  else if (!hide && p->IsHidden()) e = p->Unhide();
  if (active && !p->IsActive()) e = MakeActive(disk, p);
  else if (!active && p->IsActive()) e = p->SetActive(false);
  if (e == zerr::kSuccess) e = disk->WriteLayout(0);
  return e;
}

// A copy smaller than its file system: the partition in the model first, its
// volume copied into it (applied), then the table that names it.
EngineError CopySmallerToFree(CPartitionBase* source, CHardDisk* to, std::uint32_t start, std::uint32_t count,
                              CopySmaller how, PartitionRecord fs) {
  const std::uint8_t type = source->GetTypeId();
  CPartitionBase* copy = nullptr;
  ZRETURN_IF_ERROR(to->CreatePartitionAt(type, start, count, &copy, 0));
  fs.flagsA &= static_cast<std::uint8_t>(~kPrActive);
  fs.typeId = type;
  copy->SetFromPartitionRecord(&fs);
  auto* made = static_cast<CPartition*>(copy);
  EngineError e;
  if (!engine::IsRealMode()) {
    // Planned, the model takes the size the copy will give the volume.
    e = made->ResizeFsInPlace(count, true, nullptr, nullptr);
  } else {
    CCopyProgress progress(source->GetSectorCount(), CCopyProgress::Gauge::kSub);
    progress.Next(source->GetSectorCount());
    e = CopyVolumeSmaller({.source = source->GetDisk(), .from = source, .target = to, .made = copy, .how = how,
                           .hooks = &progress});
    if (e == zerr::kSuccess) e = copy->StorePartitionRecord();
  }
  if (e == zerr::kSuccess && copy->GetTypeId() != type) e = copy->SetTypeId(type);
  else if (e == zerr::kSuccess) e = to->WriteLayout(0);
  if (e != zerr::kSuccess) {
    // The table was not written: the model follows the disk.
    if (engine::IsRealMode()) to->ReadPartitionTable();
    else to->DeletePartition(copy, 0);
    return e;
  }
  return made->FinishCopy();
}

// Copies a partition into a free-space object: data first (real mode), then
// the table entry that points at it, so a table never names a half copy.
EngineError CopyPartitionToFree(CStep* step, CPartitionBase* source, std::uint8_t* rec) {
  CPartitionBase* target = ResolvePartition(zbits::GetLE32(rec + 120));
  if (source->GetType() != kKindPartition || source->IsFreeSpace() || !target ||
      target->GetType() != kKindPartition || !target->IsFreeSpace() || target->IsLocked())
    return zerr::kInvalidPartitionData;
  ZRETURN_IF_ERROR(CheckOwnership(step, target));
  CHardDisk* from = source->GetDisk();
  CHardDisk* to = target->GetDisk();
  if (!from || !to || to->IsDynamic()) return zerr::kInvalidPartitionData;

  PartitionRecord r{};
  if (!LoadRecord(r, rec, sizeof r)) return zerr::kInvalidOpcode;
  std::uint32_t count = source->GetSectorCount();
  CopySmaller smaller = CopySmaller::kNo;
  if (r.flagsC & 0x02) {
    // A size of its own: larger, the file system is copied whole and grown;
    // smaller, it is copied smaller where the core can, never below the
    // space its data needs.
    if (r.sectorCount < FileSystemSectors(source)) {
      smaller = HowToCopySmaller(source);
      if (smaller == CopySmaller::kNo) return kNotSupported;
      const std::uint32_t least = LeastVolumeSectors(source);
      if (least == 0 || r.sectorCount < least) return zerr::kInvalidPartitionData;
    }
    count = r.sectorCount;
    // A FAT16 copy taken to the FAT16 limit goes on as FAT32: asked first,
    // unless the settings convert without asking.
    if (source->GetType() == kKindPartition && !ConvertsToFat32Freely())
      ZRETURN_IF_ERROR(static_cast<CPartition*>(source)->ConfirmFat32Growth(count));
  }
  std::uint32_t start = target->AlignStart(target->GetFirstSector(), target->GetFirstSector());
  if (!(r.flagsC & 0x01) && r.firstSector > start && r.firstSector <= target->GetLastSector())
    start = target->AlignStart(r.firstSector, target->GetFirstSector());
  const std::uint64_t last = std::uint64_t{start} + count - 1;
  if (start < target->GetFirstSector() || last > target->GetLastSector()) return merr::kBadPartitionOrder;
  // Copied whole before it is shrunk, the volume needs its whole length
  // there first: shrinking it where it is would write the source.
  if (smaller == CopySmaller::kCopyThenShrink &&
      std::uint64_t{start} + source->GetSectorCount() - 1 > target->GetLastSector())
    return merr::kBadPartitionOrder;

  const std::uint32_t sourceFirst = source->GetFirstSector();
  const std::uint32_t data = std::min(count, source->GetSectorCount());
  PartitionRecord fs{};
  ZRETURN_IF_ERROR(source->GetPartitionRecord(&fs));
  const std::uint8_t type = source->GetTypeId();
  if (r.flagsA & kPrSurfaceTest) ZRETURN_IF_ERROR(TestCopyTarget(to, start, count));
  if (smaller != CopySmaller::kNo) return CopySmallerToFree(source, to, start, count, smaller, fs);
  // The copy's boot sectors name its own place, or it does not boot.
  ZRETURN_IF_ERROR(CopyPartitionData(from, sourceFirst, to, start, data, count));
  CPartitionBase* copy = nullptr;
  ZRETURN_IF_ERROR(to->CreatePartitionAt(type, start, count, &copy, 0));
  // The copy carries the source's file system and type id; it is not the
  // active one.
  fs.flagsA &= static_cast<std::uint8_t>(~kPrActive);
  fs.typeId = type;
  copy->SetFromPartitionRecord(&fs);
  if (copy->GetTypeId() != type) {
    ZRETURN_IF_ERROR(copy->SetTypeId(type));
  } else {
    ZRETURN_IF_ERROR(to->WriteLayout(0));
  }
  if (r.flagsC & 0x02) ZRETURN_IF_ERROR(FillCopiedVolume(copy, data));
  ZRETURN_IF_ERROR(copy->GetType() == kKindPartition ? static_cast<CPartition*>(copy)->FinishCopy() : zerr::kSuccess);
  // The copy's Windows names its own place, and a Vista-or-later copy gets
  // a loader of its own.
  if (engine::IsRealMode() && step && BootConfig().fixCopiedPartition)
    BootConfig().fixCopiedPartition(step->GetPc(), ReadDiskSignature(from), sourceFirst, source->GetSectorCount(), copy,
                                    from != to, false, false);
  return zerr::kSuccess;
}

// Copies an extended partition with its logical partitions into free space
// at the top level of a disk that has no extended partition; the logicals
// keep their order, and their sizes unless the request gives the copy a
// size of its own: then each is scaled with it, grown or copied smaller as
// its file system allows (never below the space its data needs; a FAT16
// volume stops below the FAT16 limit unless the settings convert it).
EngineError CopyExtendedToFree(CStep* step, CPartitionBase* source, std::uint8_t* rec) {
  CPartitionBase* target = ResolvePartition(zbits::GetLE32(rec + 120));
  if (source->GetType() != kKindExtended || !target || target->GetType() != kKindPartition ||
      !target->IsFreeSpace() || target->IsLocked() || target->GetOwnerExtended())
    return zerr::kInvalidPartitionData;
  ZRETURN_IF_ERROR(CheckOwnership(step, target));
  CHardDisk* from = source->GetDisk();
  CHardDisk* to = target->GetDisk();
  if (!from || !to || to->IsDynamic() || to->IsGpt()) return zerr::kInvalidPartitionData;
  if (to->GetExtendedPartition()) return merr::kSecondExtended;
  PartitionRecord r{};
  if (!LoadRecord(r, rec, sizeof r)) return zerr::kInvalidOpcode;
  const std::uint32_t count = source->GetSectorCount();
  struct Logical {
    CPartitionBase* partition;
    PartitionRecord fs;
    std::uint32_t length, size;  // its sectors, and the copy's
    CopySmaller how;
    CPartitionBase* made;
  };
  std::vector<Logical> logicals;
  std::uint64_t used = 0;
  auto* ext = static_cast<CExtendedPartition*>(source);
  for (CVObject* o = ext->GetFirstChild(); o; o = ext->GetNextChild(o)) {
    auto* l = static_cast<CPartitionBase*>(o);
    if (l->IsFreeSpace()) continue;
    Logical entry{l, {}, l->GetSectorCount(), l->GetSectorCount(), CopySmaller::kNo, nullptr};
    ZRETURN_IF_ERROR(l->GetPartitionRecord(&entry.fs));
    logicals.push_back(entry);
    used += entry.length;
  }

  // The model places the new extended partition (never in cylinder 0) and
  // each logical at the next start its alignment allows, with room for the
  // records in front of them; the table reaches the disk only after the data.
  const std::uint32_t cylinder = to->GetSectorsPerCylinder() ? to->GetSectorsPerCylinder() : 1;
  const std::uint32_t first = std::max(target->GetFirstSector(), cylinder);
  if (first > target->GetLastSector()) return merr::kBadPartitionOrder;
  const std::uint64_t room = std::uint64_t{target->GetLastSector()} - first + 1;
  const std::uint64_t slack = std::uint64_t{cylinder} * (logicals.size() + 1);
  std::uint64_t wanted = std::uint64_t{count} + slack;
  if ((r.flagsC & 0x02) && r.sectorCount != count && used != 0) {
    wanted = r.sectorCount;
    if (wanted > room || wanted <= slack) return merr::kBadPartitionOrder;
    for (Logical& l : logicals) {
      const std::uint64_t scaled = std::uint64_t{l.length} * (wanted - slack) / used;
      l.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, 0xFFFFFFFFu));
      if (l.size < l.length) {
        const std::uint32_t least = LeastScaledSectors(l.partition, &l.how);
        l.size = least ? std::max(l.size, least) : l.length;
        if (l.size == l.length) l.how = CopySmaller::kNo;
      } else if (const std::uint32_t most = MostScaledSectors(l.partition)) {
        l.size = std::min(l.size, most);
      }
    }
  }
  ZRETURN_IF_ERROR(to->CreateExtendedPartition(first, static_cast<std::uint32_t>(std::min(room, wanted)), 1, 0));
  CExtendedPartition* copy = to->GetExtendedPartition();
  if (!copy) return merr::kBadPartitionOrder;
  std::vector<std::uint32_t> starts;
  for (Logical& l : logicals) {
    std::uint32_t at = 0;
    for (CVObject* o = copy->GetLastChild(); o && !at; o = copy->GetPrevChild(o)) {
      auto* f = static_cast<CPartitionBase*>(o);
      if (!f->IsFreeSpace()) break;  // only the space behind the last logical
      const std::uint32_t s = f->AlignStart(f->GetFirstSector(), f->GetFirstSector());
      // A volume shrunk after a whole copy needs its whole length there first.
      const std::uint32_t needs = l.how == CopySmaller::kCopyThenShrink ? l.length : l.size;
      if (s >= f->GetFirstSector() && std::uint64_t{s} + std::max(needs, l.size) - 1 <= f->GetLastSector()) at = s;
    }
    const std::uint8_t type = l.partition->GetTypeId();
    EngineError e = at ? to->CreatePartitionAt(type, at, l.size, &l.made, 0) : merr::kBadPartitionOrder;
    if (e == zerr::kSuccess) {
      l.fs.flagsA &= static_cast<std::uint8_t>(~kPrActive);
      l.fs.typeId = type;
      l.made->SetFromPartitionRecord(&l.fs);
      if (l.made->GetTypeId() != type) e = l.made->SetTypeId(type);
    }
    // Planned, the model takes the sizes the copies will give the volumes.
    if (e == zerr::kSuccess && !engine::IsRealMode() && l.size != l.length && l.made->GetType() == kKindPartition)
      e = l.size < l.length ? static_cast<CPartition*>(l.made)->ResizeFsInPlace(l.size, true, nullptr, nullptr)
                            : FillCopiedVolume(l.made, l.length);
    // The next logical is placed in the free space this one leaves.
    if (e == zerr::kSuccess) e = copy->RebuildFreeSpace();
    if (e != zerr::kSuccess) {
      to->DeletePartition(copy, 0);
      return e;
    }
    starts.push_back(at);
  }
  if (engine::IsRealMode())
    for (std::size_t i = 0; i < logicals.size(); ++i) {
      const Logical& l = logicals[i];
      EngineError e;
      if (l.size < l.length) {
        e = CopyVolumeSmaller({.source = from, .from = l.partition, .target = to, .made = l.made, .how = l.how});
        if (e == zerr::kSuccess) e = l.made->StorePartitionRecord();
      } else {
        e = CopyPartitionData(from, l.partition->GetFirstSector(), to, starts[i], l.length, l.size);
        if (e == zerr::kSuccess && l.size > l.length) e = FillCopiedVolume(l.made, l.length);
      }
      if (e != zerr::kSuccess) {
        // Nothing of the copy reached the table: the model follows the disk.
        to->ReadPartitionTable();
        return e;
      }
    }
  ZRETURN_IF_ERROR(to->WriteLayout(0));
  for (const Logical& l : logicals)
    if (l.made->GetType() == kKindPartition) ZRETURN_IF_ERROR(static_cast<CPartition*>(l.made)->FinishCopy());
  return zerr::kSuccess;
}

EngineError CopyPartitionAction(CStep* step, CPartitionBase* p, std::uint8_t* rec) {
  if (p->GetType() != kKindPartition && p->GetType() != kKindExtended) return zerr::kInvalidPartitionData;
  const std::uint8_t mode = rec[4] & 0x0C;
  if (mode != 8 && p->IsFreeSpace()) return zerr::kInvalidPartitionData;
  CHardDisk* disk = p->GetDisk();
  CPc* pc = disk ? disk->GetPc() : nullptr;
  if (!IsVObject(pc) || (pc->GetType() != kKindPc && pc->GetType() != kKindPcRef)) return zerr::kBadObjectType;
  if (mode == 4 || mode == 8) return zerr::kSuccess;
  if (p->IsExtended()) return CopyExtendedToFree(step, p, rec);
  return CopyPartitionToFree(step, p, rec);
}

EngineError RecordCall(std::uint8_t* rec, EngineError (*call)(CPartitionBase*, PartitionRecord*),
                       CPartitionBase* p, bool storeBack) {
  PartitionRecord r{};
  if (!LoadRecord(r, rec, sizeof r)) return zerr::kInvalidOpcode;
  const EngineError e = call(p, &r);
  if (storeBack && e == zerr::kSuccess && !StoreRecord(r, rec, sizeof r)) return zerr::kInternal;
  return e;
}

// The second copy form (121): a 462-byte record whose ids are resolved as
// in the table form; the copy makes its own partition checks.
EngineError SecondCopyFormAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  constexpr std::uint32_t kLongRecord = 462;
  if (!record || length < kLongRecord) return zerr::kInvalidOpcode;
  std::uint8_t* rec = RecordBytes(record);
  if (rec[offsetof(PartitionRecord, idsValid)]) {
    CVObject* a = ObjectFromId(step, rec + offsetof(PartitionRecord, source));
    zbits::PutLE32(rec + offsetof(PartitionRecord, handle), a ? a->GetHandle() : 0);
    CVObject* b = ObjectFromId(step, rec + offsetof(PartitionRecord, target));
    zbits::PutLE32(rec + offsetof(PartitionRecord, secondHandle), b ? b->GetHandle() : 0);
  }
  CPartitionBase* p = ResolvePartition(zbits::GetLE32(rec + offsetof(PartitionRecord, handle)));
  if (!p) return zerr::kInvalidPartitionData;
  ZRETURN_IF_ERROR(CheckOwnership(step, p));
  return CopyPartitionAction(step, p, rec);
}

EngineError PartitionTableAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp*) {
  if (!record || length < sizeof(PartitionRecord)) return zerr::kInvalidOpcode;
  std::uint8_t* rec = RecordBytes(record);
  CVObject* object = nullptr;
  ZRETURN_IF_ERROR(ResolveRecordPartition(step, rec, &object));
  auto* p = static_cast<CPartitionBase*>(object);
  switch (code) {
    case 81: return DeletePartitionAction(step, p);
    case 82: return SetPartitionFlagsAction(p, rec[2]);
    case 83:
      return RecordCall(rec, [](CPartitionBase* q, PartitionRecord* r) { return q->QueryFsParams(r); }, p, true);
    case 85:
      // The data follow a changed record through the file-system core.
      return RecordCall(rec, [](CPartitionBase* q, PartitionRecord* r) { return q->MoveResizeData(r, 0); }, p, false);
    case 88: return CopyPartitionAction(step, p, rec);
    case 96:
      return RecordCall(rec, [](CPartitionBase* q, PartitionRecord* r) { return q->QueryFsDefaults(r); }, p, true);
    case 97:
      return RecordCall(rec, [](CPartitionBase* q, PartitionRecord* r) { return q->QueryConvertParams(r); }, p, true);
    case 107:
      return RecordCall(rec, [](CPartitionBase* q, PartitionRecord* r) { return q->ChangeClusterSize(r); }, p, false);
    case 108:
      return RecordCall(rec, [](CPartitionBase* q, PartitionRecord* r) { return q->SetRootEntries(r); }, p, false);
    case 109:
      return RecordCall(rec, [](CPartitionBase* q, PartitionRecord* r) { return q->SetReservedSectors(r); }, p, false);
    case 111: {
      CHardDisk* disk = p->GetDisk();
      if (!disk || p->IsPrimary()) return zerr::kSuccess;
      return disk->ConvertLogicalToPrimary(p);
    }
    case 112: {
      CHardDisk* disk = p->GetDisk();
      if (!disk) return zerr::kInvalidPartitionData;
      EngineError e = disk->ConvertPrimaryToLogical(p);
      if (e == zerr::kSuccess) e = disk->WriteLayout(1);
      return e;
    }
    default:
      return zerr::kSuccess;
  }
}

// ---- the PartitionInfo forms -----------------------------------------------------------

// A type id the table may carry for this partition: an empty id would drop
// the entry, and an extended id on a data partition (or the reverse) would
// make the table describe a chain that is not there.
bool AcceptableTypeId(const CPartitionBase* p, std::uint8_t id) {
  if (id == 0) return false;
  return IsExtendedTypeId(id) == p->IsExtended();
}

EngineError PartitionInfoAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp*) {
  if (!record || length < sizeof(PartitionInfo)) return zerr::kInvalidOpcode;
  std::uint8_t* rec = RecordBytes(record);
  if (code == 110 && zbits::GetLE32(rec + 8) == 0 && zbits::GetLE32(rec + 168) != 0) {
    // A null disk handle is resolved from the disk's id beside it.
    if (CVObject* disk = ObjectFromId(step, rec + 168)) zbits::PutLE32(rec + 8, disk->GetHandle());
  }
  // The id resolves for the call only; the caller's handle stays.
  CPartitionBase* p = ResolveByHandleOrId(step, rec, 4, 12);
  if (!p) return zerr::kInvalidPartitionData;
  switch (code) {
    case 110: {
      PartitionInfo info{};
      if (!LoadRecord(info, rec, length)) return zerr::kInvalidOpcode;
      // The word at 8 names a target partition for the model; a disk there
      // is the caller's own and is kept as it was.
      const ZHandle given = info.target;
      if (!ResolvePartition(given)) info.target = 0;
      const EngineError e = p->GetPartitionInfo(&info);
      info.target = given;
      if (e == zerr::kSuccess && !StoreRecord(info, rec, length)) return zerr::kInternal;
      return e;
    }
    case 113: {
      ZRETURN_IF_ERROR(CheckOwnership(step, p));
      const std::uint8_t* serial = rec + offsetof(PartitionInfo, volumeSerial);
      const EngineError own = p->SetVolumeSerial(serial);
      // Without the driver the engine writes the boot sectors it knows.
      return own == zerr::kInvalidOpcode ? SetBootSectorSerial(p, serial) : own;
    }
    case 119: {
      ZRETURN_IF_ERROR(CheckOwnership(step, p));
      const std::uint8_t id = rec[offsetof(PartitionInfo, typeId)];
      if (p->IsFreeSpace()) return zerr::kInvalidPartitionData;
      if (!AcceptableTypeId(p, id)) return zerr::kBadParameter;
      // A GPT entry names its kind by a type GUID, which no type id maps to.
      if (p->IsOnGptDisk() && id != p->GetTypeId()) return zerr::kInvalidForObject;
      return p->SetTypeId(id);
    }
    case 120: {
      CHardDisk* disk = p->GetDisk();
      if (!disk) return zerr::kInvalidPartitionData;
      zbits::PutLE32(rec + offsetof(PartitionInfo, partitionNumber), static_cast<std::uint32_t>(disk->GetPartitionOrder(p)));
      return zerr::kSuccess;
    }
    default:
      return zerr::kSuccess;
  }
}

// ---- direct handlers ----------------------------------------------------------------

// Mounting: the path is read within the record only, must end there, be
// absolute and name an existing folder; the block layer mounts it with
// mount(2), never through a shell.
EngineError MountAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  const IdAddressed a = ResolveById(step, RecordBytes(record), op, offsetof(MountRequest, partition),
                                    offsetof(MountRequest, partitionId), true);
  CPartitionBase* p = AsPartition(a.object);
  if (!p) return zerr::kInvalidPartitionData;
  if (a.work[offsetof(MountRequest, unmount)] == 0) {
    std::string path;
    const std::size_t at = offsetof(MountRequest, path);
    if (!RecordText(a.work + at, length - at, 255, &path) || path.empty() || path[0] != '/')
      return zerr::kBadParameter;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return zerr::kBadParameter;
    // The model reads the path to its terminator, which now lies in the record.
  }
  return p->MountAtPath(a.work, length);
}

EngineError UndeleteAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp* op) {
  const IdAddressed a = ResolveById(step, RecordBytes(record), op, offsetof(UndeleteRequest, freeSpace),
                                    offsetof(UndeleteRequest, freeSpaceId), true);
  CPartitionBase* free = AsPartition(a.object);
  if (!free) return zerr::kInvalidPartitionData;
  CHardDisk* disk = free->GetDisk();
  if (!disk) return zerr::kInvalidPartitionData;
  // The partition is recreated by the creation of the free-space object; the
  // boot configuration it may need afterwards is not linked here.
  const EngineError e = free->CreatePartition(a.work);
  SetDiskMark(disk, 1);
  return e;
}

EngineError FindDeletedAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  std::uint8_t* rec = RecordBytes(record);
  CPartitionBase* free = ResolvePartition(zbits::GetLE32(rec + kFindDeletedFreeSpaceAt));
  if (!free) return zerr::kInvalidPartitionData;
  ZRETURN_IF_ERROR(CheckOwnership(step, free));
  return free->SearchDeletedPartitions(rec);
}

EngineError CheckFsAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp* op) {
  const IdAddressed a = ResolveById(step, RecordBytes(record), op, offsetof(PartitionInfo, partition),
                                    offsetof(PartitionInfo, info), true);
  CPartitionBase* p = AsPartition(a.object);
  if (!p) return zerr::kInvalidPartitionData;
  return p->CheckFsByEngine();
}

EngineError SurfaceTestAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp* op) {
  const IdAddressed a = ResolveById(step, RecordBytes(record), op, offsetof(SurfaceTestRequest, object),
                                    offsetof(SurfaceTestRequest, objectId), true);
  if (!IsVObject(a.object)) return zerr::kBadParameter;
  std::uint8_t setting = a.work[0];
  if (setting) --setting;
  LayoutSettings settings{};
  LoadLayout(&settings);
  if (settings.surfaceTest != setting) {
    settings.surfaceTest = setting;
    SaveLayout(&settings);
  }
  return a.object->SurfaceTest(a.work);
}

EngineError LabelAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  const std::uint32_t total = zbits::GetLE32(RecordBytes(record));
  if (total < sizeof(LabelRequest) || total > length) return zerr::kBadParameter;
  const IdAddressed a = ResolveById(step, RecordBytes(record), op, offsetof(LabelRequest, partition),
                                    offsetof(LabelRequest, partitionId), true);
  CPartitionBase* p = AsPartition(a.object);
  if (!p) return zerr::kBadParameter;
  const EngineError own = p->SetLabel(a.work);
  if (own != zerr::kInvalidOpcode) return own;
  // Without the file-system core the engine writes the labels it can itself.
  std::string label;
  const std::size_t at = offsetof(LabelRequest, label);
  if (!RecordText(a.work + at, total - at, 16, &label)) return zerr::kBadParameter;
  if (p->IsFreeSpace() || p->IsExtended() || !p->IsFormatted()) return merr::kFsNotSupported;
  if (p->IsExt2Or3()) return SetExtLabel(p, label.c_str(), static_cast<std::uint32_t>(label.size()));
  if (p->IsFat()) return SetFatLabel(p, label.c_str(), static_cast<std::uint32_t>(label.size()));
  return kNotSupported;
}

EngineError ChangeSidAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  const IdAddressed a = ResolveById(step, RecordBytes(record), op, offsetof(SidRequest, object),
                                    offsetof(SidRequest, objectId), true);
  if (!IsVObject(a.object)) return zerr::kBadParameter;
  // The option text runs from its offset to its terminator or the record's
  // end; the changer gets a terminated copy.
  const std::uint32_t total = op ? op->length : length;
  const std::uint8_t* text = a.work + offsetof(SidRequest, request);
  const std::size_t room = total - offsetof(SidRequest, request);
  std::string options(reinterpret_cast<const char*>(text), ::strnlen(reinterpret_cast<const char*>(text), room));
  return a.object->ChangeSid(options.data());
}

EngineError DriverCheckAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp* op) {
  const IdAddressed a = ResolveById(step, RecordBytes(record), op, offsetof(DriverCheckRequest, partition),
                                    offsetof(DriverCheckRequest, partitionId), false);
  CPartitionBase* p = AsPartition(a.object);
  if (!p) return zerr::kBadParameter;
  const std::uint8_t flags = a.work[offsetof(DriverCheckRequest, flags)];
  return p->CheckFs(flags & 1 ? 0xFFFFFFFFu : 0, flags & 2 ? 0xFFFFFFFFu : 0, 0);
}

EngineError DeleteVorlaneAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  CVObject* found = step->GetVorlanePartition();
  if (!found) return zerr::kSuccess;
  CPartitionBase* vorlane = AsPartition(found);
  CHardDisk* disk = vorlane ? vorlane->GetDisk() : nullptr;
  if (!vorlane || !IsDiskObject(disk)) return zerr::kBadObjectType;
  CPartitionBase* before = nullptr;
  std::uint32_t lastSector = 0;
  if (zbits::GetLE32(RecordBytes(record)) != 0) {
    before = GetPrevAllocatedPartition(vorlane);
    lastSector = vorlane->GetLastSector();
  }
  EngineError e = disk->DeletePartition(vorlane, 1);
  // The deletion reaches the disk by itself: the neighbour's growth below is
  // optional and writes the table only when it happens.
  if (e == zerr::kSuccess) e = disk->WriteLayout(0);
  if (e != zerr::kSuccess || !before) return e;
  MovePartitionParams grow{};
  grow.options = 0x20;  // autoresize
  grow.partition = before->GetHandle();
  grow.newFirst = before->GetFirstSector();
  grow.newLength = std::uint64_t{lastSector} - before->GetFirstSector() + 1;
  return disk->MoveResizePartition(&grow);
}

EngineError MovePartitionAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp* op) {
  std::uint8_t* rec = RecordBytes(record);
  constexpr std::uint32_t kHandleAt = 20, kIdAt = 24;
  CPartitionBase* p = ResolveByHandleOrId(step, rec, kHandleAt, kIdAt);
  if (!p) return zerr::kInvalidPartitionId;
  ZRETURN_IF_ERROR(CheckOwnership(step, p));
  ConvertQueuedCopy(op, p, kHandleAt, kIdAt);
  CHardDisk* disk = p->GetDisk();
  if (!disk) return zerr::kInvalidPartitionId;
  zbits::PutLE32(rec + kHandleAt, p->GetHandle());
  MovePartitionParams params{};
  const std::uint32_t oldFirst = p->GetFirstSector(), oldCount = p->GetSectorCount();
  EngineError e = LoadRecord(params, rec, sizeof params) ? disk->MoveResizePartition(&params) : zerr::kInternal;
  // Windows' drive letters, volume keys and loaders follow the partition.
  // The object may have been replaced by the move: it is looked up again.
  if (e == zerr::kSuccess && engine::IsRealMode() && BootConfig().fixMovedPartition) {
    if (CPartitionBase* moved = IsVObject(p) ? p : nullptr)
      BootConfig().fixMovedPartition(step->GetPc(), oldFirst, oldCount, moved);
  }
  // The record returns without a handle, also after a success.
  zbits::PutLE32(rec + kHandleAt, 0);
  return e;
}

// The handlers of 512-767 that name a partition by handle and id and hand
// the work to one partition operation.
struct ExtendedCase {
  std::int32_t code;
  std::uint32_t handleAt, idAt;
  bool convertErrorReturned;
  bool idWhenNoPartition;  // a set handle that names no partition falls back to the id
};
constexpr ExtendedCase kExtendedCases[] = {
    {519, offsetof(FsJobRequest, partition), offsetof(FsJobRequest, partitionId), false, false},
    {523, offsetof(PartitionInfo, partition), offsetof(PartitionInfo, info), false, true},
    {525, offsetof(PartitionInfo, partition), offsetof(PartitionInfo, info), false, true},
    {537, offsetof(FsJobRequest, partition), offsetof(FsJobRequest, partitionId), true, false},
    {549, offsetof(PartitionInfo, partition), offsetof(PartitionInfo, info), false, true},
};

EngineError PartitionJobAction(CStep* step, std::int32_t code, void* record, std::uint32_t, PendingOp* op) {
  const ExtendedCase* c = nullptr;
  for (const ExtendedCase& k : kExtendedCases)
    if (k.code == code) c = &k;
  if (!c) return zerr::kInvalidOpcode;
  std::uint8_t* rec = RecordBytes(record);
  CPartitionBase* p = ResolveByHandleOrId(step, rec, c->handleAt, c->idAt, c->idWhenNoPartition);
  if (!p) return zerr::kInvalidPartitionId;
  ZRETURN_IF_ERROR(CheckOwnership(step, p));
  const EngineError converted = ConvertQueuedCopy(op, p, c->handleAt, c->idAt);
  if (c->convertErrorReturned && converted != zerr::kSuccess) return converted;
  switch (code) {
    case 519: return p->DefragmentFs(rec);
    case 523: return p->UpdateBootSectDos();
    case 525:
      if (!p->IsNtfs()) return zerr::kBadParameter;
      return p->SetNtfsVersion(zbits::GetLE16(rec + offsetof(PartitionInfo, bootCodeState)));
    case 537: return p->DriverControl155(rec);
    default: return p->AdaptToNewHardware();
  }
}

// ---- the marker file ------------------------------------------------------------------

// The components of a folder text (either separator); false for a ".."
// component, which could leave the partition's mount.
bool SplitFolder(const std::string& folder, std::vector<std::string>* parts) {
  std::string part;
  auto flush = [&]() {
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    part.clear();
    return true;
  };
  for (char ch : folder) {
    if (ch == '/' || ch == '\\') {
      if (!flush()) return false;
    } else {
      part.push_back(ch);
    }
  }
  return flush();
}

// Creates the folders and the file below the mount folder, refusing every
// symbolic link on the way, so the file cannot land outside the partition.
EngineError WriteMarkerFile(const std::string& mount, const std::vector<std::string>& folders,
                            const std::string& name, const char* marker) {
  int dir = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return zerr::kWriteFile;
  for (const std::string& f : folders) {
    if (::mkdirat(dir, f.c_str(), 0755) != 0 && errno != EEXIST) {
      ::close(dir);
      return zerr::kWriteFile;
    }
    const int next = ::openat(dir, f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return zerr::kWriteFile;
    dir = next;
  }
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  ::close(dir);
  if (fd < 0) return zerr::kWriteFile;
  bool ok = ::write(fd, marker, kMarkerTextSize) == static_cast<ssize_t>(kMarkerTextSize);
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  return ok ? zerr::kSuccess : zerr::kWriteFile;
}

// The same inside a volume the system has not mounted, through the driver:
// the missing folders are made, then the file.
EngineError WriteVolumeMarkerFile(CPartitionBase* p, const std::vector<std::string>& folders, const std::string& name,
                                  const char* marker) {
  std::string path;
  for (const std::string& f : folders) path += "/" + f;
  path += "/" + name;
  const CVolumeWriteHold hold(p);
  if (!hold.Held()) return zerr::kWriteFile;
  std::unique_ptr<CNAFile> file = CreateVolumeFile(p);
  if (!file || file->MakeDirForFile(path.c_str()) != 0 ||
      file->OpenCreateFile(path.c_str(), CNAFile::kCreate, CNAFile::kAccessWrite, 0) != 0)
    return zerr::kWriteFile;
  const bool written = file->WriteFile(marker, kMarkerTextSize) == 0;
  const bool closed = file->CloseFile() == 0;
  return written && closed ? zerr::kSuccess : zerr::kWriteFile;
}

EngineError MarkerAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  std::uint8_t* rec = RecordBytes(record);
  constexpr std::uint32_t kHandleAt = offsetof(MarkerRequest, partition), kIdAt = offsetof(MarkerRequest, partitionId);
  CPartitionBase* p = ResolveByHandleOrId(step, rec, kHandleAt, kIdAt, false);
  if (!p) return zerr::kInvalidPartitionId;
  ZRETURN_IF_ERROR(CheckOwnership(step, p));
  ZRETURN_IF_ERROR(ConvertQueuedCopy(op, p, kHandleAt, kIdAt));
  if (!engine::IsRealMode()) return zerr::kSuccess;

  // The marker text is the file's name: 38 characters at most, one component.
  char marker[kMarkerTextSize];
  std::memcpy(marker, rec + offsetof(MarkerRequest, marker), kMarkerTextSize);
  const std::string name(marker, strnlen(marker, kMarkerTextSize));
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
    return zerr::kBadParameter;
  std::string folder;
  const std::size_t at = offsetof(MarkerRequest, folder);
  if (!RecordText(rec + at, length - at, length - at, &folder)) return zerr::kBadParameter;
  std::vector<std::string> folders;
  if (!SplitFolder(folder, &folders)) return zerr::kBadParameter;
  if (p->HasMountEntry()) return WriteMarkerFile(p->GetMountPath(), folders, name, marker);
  return WriteVolumeMarkerFile(p, folders, name, marker);
}

}  // namespace partact

using namespace partact;

