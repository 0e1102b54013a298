#include "engine/core/CreateActions.h"

#include <cstddef>
#include <cstring>

#include "common/Packed.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/ActionTable.h"
#include "engine/core/CreateActionRecords.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/Step.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/Geometry.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/TypeIds.h"

namespace createact {

constexpr EngineError kExtendedNotFound = 0x10007;  // 65543
constexpr std::uint8_t kBackupPartitionTypeId = 0xBC;

// Boundary placements of an extended partition (CExtendedPartition::PlaceExtended).
enum : std::uint32_t {
  kStartAfterPrevious = 1,
  kStartBeforeFirstLogical = 2,
  kEndAtLastLogical = 4,
  kEndBeforeNext = 8,
};

// Default format options by file-system kind: byte 2 and byte 3 of the
// 8-byte area the format dialog starts from.
struct FormatOptionRow {
  std::uint8_t kind;
  std::uint8_t byte2;
  std::uint8_t byte3;
};
constexpr FormatOptionRow kFormatOptions[] = {
    {kFsFat16, 0x20, 7}, {kFsFat12, 0x20, 7}, {kFsFat32, 0x20, 5}, {kFsNtfs, 0x20, 1},
    {kFsExt2, 0x20, 1},  {kFsExt3, 0x20, 1},  {kFsReiser, 0, 1},
};

void SetBit(std::uint8_t& byte, std::uint8_t mask, bool on) {
  byte = static_cast<std::uint8_t>(on ? byte | mask : byte & ~mask);
}

CHardDisk* DiskOf(CPartitionBase* p) {
  CHardDisk* disk = p->GetDisk();
  return IsDiskObject(disk) ? disk : nullptr;
}

bool IsLogicalObject(const CPartitionBase* p) {
  const CExtendedPartition* owner = p->GetOwnerExtended();
  return owner && static_cast<const CPartitionBase*>(owner) != p;
}

// The partition of a request of the 512-767 family: its handle when that
// names a partition, else the ObjectId beside it. An object of another step
// is refused as the partition-record form refuses it.
EngineError FindRequestPartition(CStep* step, std::uint8_t* rec, std::uint32_t handleAt, std::uint32_t idAt,
                                 CPartitionBase** out) {
  *out = nullptr;
  CVObject* o = PartitionFromHandle(zbits::GetLE32(rec + handleAt));
  if (!o) o = ObjectFromId(step, rec + idAt);
  if (!IsPartitionObject(o)) return zerr::kInvalidPartitionId;
  if (OwningStep(o) != step) return zerr::kNotThisStep;
  *out = static_cast<CPartitionBase*>(o);
  return zerr::kSuccess;
}

// The queued copy names its object by id only, so that the replay in the
// older step's model finds it again.
EngineError ConvertQueuedCopy(PendingOp* op, CVObject* object, std::uint32_t handleAt, std::uint32_t idAt) {
  if (!op || !op->record || op->length < idAt + sizeof(ObjectInfo)) return zerr::kSuccess;
  ObjectInfo id{};
  ZRETURN_IF_ERROR(GetObjectId(object, &id));
  std::memcpy(op->record + idAt, &id, sizeof id);
  zbits::PutLE32(op->record + handleAt, 0);
  op->converted = 1;
  return zerr::kSuccess;
}

// The partition the model made in the free space [first, last]: the only
// allocated object that starts there.
CPartitionBase* FindCreated(CHardDisk* disk, std::uint32_t first, std::uint32_t last, bool extended) {
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true); p; p = disk->GetNextPartition(p, true)) {
    if (p->IsFreeSpace() || p->IsExtended() != extended) continue;
    if (p->GetFirstSector() >= first && p->GetFirstSector() <= last) return p;
  }
  return nullptr;
}

// A primary partition in primary free space. A zero start places it at the
// free space's beginning (option 1) or at its end (option 0); the model
// aligns it and clips it to the free space, which is refused when the
// request passes the free space by more than one cylinder: the model would
// make a far smaller partition than asked and report success.
EngineError CreatePrimaryAt(CHardDisk* disk, std::uint8_t type, std::uint32_t start, std::uint32_t count,
                            std::uint32_t option, CPartitionBase* freeObj, CPartitionBase** out) {
  *out = nullptr;
  if (!freeObj->IsFreeSpace() || IsLogicalObject(freeObj)) return merr::kLockedEntry;
  const std::uint32_t first = freeObj->GetFirstSector();
  const std::uint32_t last = freeObj->GetLastSector();
  if (start == 0 && !option && count && count <= last - first + 1) start = last - count + 1;
  const std::uint64_t end = std::uint64_t{start ? start : first} + count - 1;
  if (count && end > last && end - last > disk->GetSectorsPerCylinder()) return merr::kBadPartitionOrder;
  ZRETURN_IF_ERROR(disk->CreatePartition(type, start, count, freeObj, option, 0));
  *out = FindCreated(disk, first, last, IsExtendedTypeId(type));
  return *out ? zerr::kSuccess : zerr::kInternal;
}

// A logical partition in free space of the extended partition.
EngineError CreateLogical(CHardDisk* disk, std::uint8_t type, std::uint32_t start, std::uint32_t count,
                          std::uint32_t option, CPartitionBase* freeObj, CPartitionBase** out) {
  *out = nullptr;
  if (!freeObj->IsFreeSpace() || !IsLogicalObject(freeObj)) return merr::kLockedEntry;
  const std::uint32_t first = freeObj->GetFirstSector();
  const std::uint32_t last = freeObj->GetLastSector();
  ZRETURN_IF_ERROR(disk->CreatePartition(type, start, count, freeObj, option, 0));
  *out = FindCreated(disk, first, last, false);
  return *out ? zerr::kSuccess : zerr::kInternal;
}

// The aligned start of a logical partition and its count, clipped to the
// free space when it overshoots by no more than one cylinder. A larger
// overshoot is refused: the model would cut it to the extended partition's
// end, far smaller than asked.
EngineError AlignLogicalRequest(CHardDisk* disk, const CPartitionBase* freeObj, std::uint32_t* start,
                                std::uint32_t* count) {
  *start = disk->AlignLogicalStart(*start);
  const std::uint64_t end = std::uint64_t{*start} + *count - 1;
  const std::uint32_t last = freeObj->GetLastSector();
  if (!*count || *start > last || end <= last) return zerr::kSuccess;
  if (end - last > disk->GetSectorsPerCylinder()) return merr::kBadPartitionOrder;
  *count = last - *start + 1;
  return zerr::kSuccess;
}

// Moves a boundary of the extended partition; its start stays unless the
// placement names one.
EngineError PlaceExtended(CExtendedPartition* ext, std::uint32_t mode) {
  return ext->PlaceExtended(0, ext->GetFirstSector(), mode);
}

CPartitionBase* FirstChild(CExtendedPartition* ext) {
  CVObject* o = ext->GetFirstChild();
  return IsPartitionObject(o) ? static_cast<CPartitionBase*>(o) : nullptr;
}

CPartitionBase* LastChild(CExtendedPartition* ext) {
  CVObject* o = ext->GetLastChild();
  return IsPartitionObject(o) ? static_cast<CPartitionBase*>(o) : nullptr;
}

CPartitionBase* LastAllocatedChild(CExtendedPartition* ext) {
  CPartitionBase* found = nullptr;
  for (CVObject* o = ext->GetFirstChild(); o; o = ext->GetNextChild(o))
    if (IsPartitionObject(o) && !static_cast<CPartitionBase*>(o)->IsFreeSpace()) found = static_cast<CPartitionBase*>(o);
  return found;
}

// A sector aligned to a track boundary: mode 1 up (0 when that passes the
// limit), mode 2 down (0 when that gives sector 0).
std::uint32_t AlignToTrack(const CHardDisk* disk, std::uint32_t sector, std::uint32_t limit, std::uint32_t mode) {
  const std::uint32_t spt = disk->GetSectorsPerTrack();
  if (!spt || disk->IsGpt()) return sector;
  if (mode == 1) {
    const std::uint64_t up = (std::uint64_t{sector} + spt - 1) / spt * spt;
    return up <= limit ? static_cast<std::uint32_t>(up) : 0;
  }
  return sector / spt * spt;
}

// What a creation changed in the model, so that a failure later in the same
// request takes it back: the caller is told it failed, and a failed request
// is never carried out at commit, so the model must not keep it.
struct CreationUndo {
  CPartitionBase* partition = nullptr;
  bool createdExtended = false;
  bool movedExtended = false;
  std::uint32_t extFirst = 0;
  std::uint32_t extLast = 0;
  // A table write that failed made the model read the disk back: nothing
  // of this request is left in it to take back.
  bool reloaded = false;

  void NoteExtended(CExtendedPartition* ext) {
    if (movedExtended || createdExtended || !ext) return;
    movedExtended = true;
    extFirst = ext->GetFirstSector();
    extLast = ext->GetLastSector();
  }
  void Revert(CHardDisk* disk) {
    if (reloaded) return;
    if (partition) disk->DeletePartition(partition, 0);
    CExtendedPartition* ext = disk->GetExtendedPartition();
    if (createdExtended && ext) disk->DeletePartition(ext, 0);
    if (movedExtended && ext) ext->SetBounds(extFirst, extLast, 0);
    disk->WriteLayout(1);
  }
};

// ---- createPartition (80) -----------------------------------------------------------

EngineError CreatePartitionFromRecord(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record || length < sizeof(PartitionRecord)) return zerr::kInvalidOpcode;
  std::uint8_t* rec = RecordBytes(record);
  CVObject* object = nullptr;
  ZRETURN_IF_ERROR(ResolveRecordPartition(step, rec, &object));
  auto* freeObj = static_cast<CPartitionBase*>(object);
  CHardDisk* disk = DiskOf(freeObj);
  if (!disk) return zerr::kInvalidPartitionData;
  PartitionRecord r;
  if (!LoadRecord(r, rec, length)) return zerr::kInvalidOpcode;

  std::uint8_t type = r.fsKind ? r.fsKind : std::uint8_t{kFsNtfs};
  const std::uint32_t start = r.newStart;
  std::uint32_t count = r.sectorCount;
  const std::uint32_t option = r.flagsC & kPrBegin;
  if (r.flagsB & kPrExtended) {
    // An MBR extended partition has no place in a GUID partition table.
    if (disk->IsGpt()) return zerr::kInvalidForObject;
    std::uint32_t at = start;
    if (at == 0) {
      const std::uint64_t last = freeObj->GetLastSector();
      at = option ? r.firstSector.Get() : static_cast<std::uint32_t>(last + 1 > count ? last + 1 - count : 0);
    }
    type = GetExtendedPartitionType(disk, at, count);
  }

  CPartitionBase* created = nullptr;
  if (freeObj->IsPrimary()) {
    ZRETURN_IF_ERROR(CreatePrimaryAt(disk, type, start, count, option, freeObj, &created));
  } else {
    if (!disk->GetExtendedPartition()) return zerr::kInvalidPartitionData;
    std::uint32_t at = start ? start : freeObj->GetFirstSector();
    ZRETURN_IF_ERROR(AlignLogicalRequest(disk, freeObj, &at, &count));
    ZRETURN_IF_ERROR(CreateLogical(disk, type, at, count, option, freeObj, &created));
  }
  ZRETURN_IF_ERROR(disk->WriteLayout(1));
  zbits::PutLE32(rec + 453, created->GetHandle());
  return zerr::kSuccess;
}

// ---- createPartition (515) ----------------------------------------------------------

// Steps 1-10 of the creation: the object the request lands in, then the new
// partition. Model changes are noted in undo.
EngineError CreateInFreeSpace(CHardDisk* disk, CPartitionBase* object, const CreatePartitionParams& req,
                              CreationUndo* undo, CPartitionBase** out) {
  *out = nullptr;
  const std::uint8_t flags = req.flags;
  if ((flags & (kCreateExtended | kCreateMustBeLogical)) && disk->IsGpt()) return zerr::kInvalidForObject;
  CExtendedPartition* ext = disk->GetExtendedPartition();
  std::uint8_t type = kFsNtfs;
  std::uint32_t start = req.start;
  std::uint32_t count = req.count;
  if (start == 0) {
    start = object->GetFirstSector();
    if (start == 0) start = object->AlignStart(0, 0);
  }

  const bool wantPrimary = flags & kCreateMustBePrimary;
  const bool wantLogical = flags & kCreateMustBeLogical;
  const bool mayMove = flags & kCreateMayMoveExtended;
  const bool exact = flags & kCreateExactPosition;

  if (IsLogicalObject(object) && wantLogical && mayMove && ext) {
    if (object == LastChild(ext)) {
      undo->NoteExtended(ext);
      ZRETURN_IF_ERROR(PlaceExtended(ext, kEndBeforeNext));
      object = LastChild(ext);
    } else if (object == FirstChild(ext)) {
      undo->NoteExtended(ext);
      ZRETURN_IF_ERROR(PlaceExtended(ext, kStartAfterPrevious));
      object = FirstChild(ext);
    }
  }
  if (object && !IsLogicalObject(object) && wantPrimary && mayMove && ext) {
    if (GetPrevAllocatedPartition(object) == ext) {
      undo->NoteExtended(ext);
      ZRETURN_IF_ERROR(PlaceExtended(ext, kEndAtLastLogical));
      object = disk->GetNextPartition(ext);
    } else if (GetNextAllocatedPartition(object) == ext) {
      undo->NoteExtended(ext);
      ZRETURN_IF_ERROR(PlaceExtended(ext, kStartBeforeFirstLogical));
      object = disk->GetPrevPartition(ext);
    }
  }
  if (object && !IsLogicalObject(object) && wantLogical) {
    if (ext && GetPrevAllocatedPartition(object) == ext) {
      undo->NoteExtended(ext);
      ZRETURN_IF_ERROR(PlaceExtended(ext, kEndBeforeNext));
      object = LastChild(ext);
    } else if (ext && GetNextAllocatedPartition(object) == ext) {
      undo->NoteExtended(ext);
      ZRETURN_IF_ERROR(PlaceExtended(ext, kStartAfterPrevious));
      object = FirstChild(ext);
    } else if (!ext) {
      if (!object->IsFreeSpace()) return merr::kLockedEntry;
      std::uint32_t extStart;
      std::uint32_t extCount;
      EngineError e;
      if (!exact) {
        extStart = AlignDownToCylinder(disk, object->GetFirstSector());
        if (extStart < object->GetFirstSector()) extStart = NextCylinderStart(disk, object->GetFirstSector());
        if (extStart > object->GetLastSector()) return merr::kBadPartitionOrder;
        extCount = object->GetLastSector() - extStart + 1;
        e = disk->CreateExtendedPartition(extStart, extCount, 1, 0);
      } else {
        const std::uint32_t from = start ? start : object->GetFirstSector();
        extStart = start ? AlignToTrack(disk, start, start, 2) : AlignToTrack(disk, from, object->GetLastSector(), 1);
        if (start && extStart == 0) extStart = AlignDownToCylinder(disk, start);
        // The extended partition keeps the end asked for: its count follows
        // the distance the alignment moved its start.
        const std::int64_t grown = std::int64_t{count} + from - extStart;
        if (grown <= 0 || !FitsIn<std::uint32_t>(grown)) return merr::kBadPartitionOrder;
        extCount = static_cast<std::uint32_t>(grown);
        CPartitionBase* made = nullptr;
        e = disk->CreatePartitionAt(GetExtendedPartitionType(disk, extStart, extCount), extStart, extCount, &made, 0);
      }
      if (e == zerr::kSuccess && !disk->GetExtendedPartition()) e = zerr::kInternal;
      ZRETURN_IF_ERROR(e);
      undo->createdExtended = true;
      ext = disk->GetExtendedPartition();
      object = FirstChild(ext);
    } else {
      // The extended partition lies elsewhere: a primary partition here
      // would not be what was asked for.
      return kExtendedNotFound;
    }
  }
  if (object && IsLogicalObject(object) && wantPrimary && ext) {
    if (object == LastChild(ext)) {
      undo->NoteExtended(ext);
      if (exact) {
        CPartitionBase* lastUsed = LastAllocatedChild(ext);
        ZRETURN_IF_ERROR(ext->SetBounds(ext->GetFirstSector(),
                                        lastUsed ? lastUsed->GetLastSector() : ext->GetFirstSector() + 1, 0));
      } else {
        ZRETURN_IF_ERROR(PlaceExtended(ext, kEndAtLastLogical));
      }
      object = disk->GetNextPartition(ext);
    } else if (object == FirstChild(ext)) {
      undo->NoteExtended(ext);
      ZRETURN_IF_ERROR(PlaceExtended(ext, kStartBeforeFirstLogical));
      object = disk->GetPrevPartition(ext);
    } else {
      object = nullptr;
    }
  }
  if (!object) return zerr::kInvalidPartitionId;

  if (wantPrimary || wantLogical) {
    const std::uint32_t first = object->GetFirstSector();
    const std::uint32_t last = object->GetLastSector();
    if (start < first) start = first;
    // The count keeps the object's last sector inside the partition.
    if (count && start <= last && std::uint64_t{start} + count - 1 > last) count = last - start + 1;
  }

  CPartitionBase* created = nullptr;
  if (!IsLogicalObject(object)) {
    if (flags & kCreateExtended) type = GetExtendedPartitionType(disk, start, count);
    if (exact)
      ZRETURN_IF_ERROR(disk->CreatePartitionAt(type, start, count, &created, 0));
    else
      ZRETURN_IF_ERROR(CreatePrimaryAt(disk, type, start, count, 0, object, &created));
  } else {
    if (!disk->GetExtendedPartition()) return kExtendedNotFound;
    if (exact) {
      ZRETURN_IF_ERROR(disk->CreatePartitionAt(type, start, count, &created, 0));
    } else {
      ZRETURN_IF_ERROR(AlignLogicalRequest(disk, object, &start, &count));
      ZRETURN_IF_ERROR(CreateLogical(disk, type, start, count, 0, object, &created));
    }
  }
  if (!created) return zerr::kInternal;
  undo->partition = created;
  const EngineError e = disk->WriteLayout(1);
  if (e != zerr::kSuccess && IsRealMode()) undo->reloaded = true;
  if (e == zerr::kSuccess) *out = created;
  return e;
}

// The recovery environment's actions (a whole installation 780, the state
// 783, the removal 778) belong to the boot code above the engine; they are
// reached through its registered handler.
EngineError KvtAction(CStep* step, std::int32_t code, std::uint8_t* request) {
  return BootManServiceAction(step, code, request, kKvtInstallParamsSize, nullptr);
}
EngineError KvtInstall(CStep* step, std::uint8_t* request) { return KvtAction(step, 780, request); }

EngineError CreatePartitionWithParams(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  if (!record) return zerr::kBadParameter;
  std::uint8_t* rec = RecordBytes(record);
  CreatePartitionParams req;
  if (!LoadRecord(req, rec, length)) return zerr::kParamMemoryTooSmall;
  CPartitionBase* object = nullptr;
  ZRETURN_IF_ERROR(FindRequestPartition(step, rec, 16, 24, &object));
  if (op) ZRETURN_IF_ERROR(ConvertQueuedCopy(op, object, 16, 24));
  CHardDisk* disk = DiskOf(object);
  if (!disk) return zerr::kInvalidPartitionId;

  CreationUndo undo;
  CPartitionBase* created = nullptr;
  EngineError result = CreateInFreeSpace(disk, object, req, &undo, &created);
  if (result == zerr::kSuccess && (req.flags & kCreateBackupPartition)) {
    result = created->CreateVorlane();
    if (result == zerr::kSuccess && (req.flags & kCreateInstallRecovery) && zbits::GetLE32(rec + 184) != 0 &&
        zbits::GetLE32(rec + 188) != 0) {
      rec[184 + kKvtTargetSet] = 1;
      zbits::PutLE32(rec + 184 + kKvtTargetPartition, created->GetHandle());
      result = KvtInstall(step, rec + 184);
    }
  }
  if (result != zerr::kSuccess) {
    undo.Revert(disk);
    created = nullptr;
  }
  zbits::PutLE32(rec + 20, created ? created->GetHandle() : 0);
  SetDiskMark(disk, 1);
  return result;
}

// ---- format ---------------------------------------------------------------------------

EngineError FormatFromRecord(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record || length < sizeof(PartitionRecord)) return zerr::kInvalidOpcode;
  std::uint8_t* rec = RecordBytes(record);
  CVObject* object = nullptr;
  ZRETURN_IF_ERROR(ResolveRecordPartition(step, rec, &object));
  auto* p = static_cast<CPartitionBase*>(object);
  PartitionRecord r;
  if (!LoadRecord(r, rec, length)) return zerr::kInvalidOpcode;
  const bool backup = r.fsKind == kFsBackupVorlane;
  if (backup) {
    r.fsKind = kFsNtfs;
    ZRETURN_IF_ERROR(p->QueryFsDefaults(&r));
  }
  ZRETURN_IF_ERROR(p->Format(&r, 1));
  if (backup) ZRETURN_IF_ERROR(p->SetTypeId(kBackupPartitionTypeId));
  if (!StoreRecord(r, rec, length)) return zerr::kInternal;
  return zerr::kSuccess;
}

EngineError FormatWithParams(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  if (!record) return zerr::kBadParameter;
  std::uint8_t* rec = RecordBytes(record);
  FormatPartitionParams req;
  if (!LoadRecord(req, rec, length)) return zerr::kParamMemoryTooSmall;
  CPartitionBase* p = nullptr;
  ZRETURN_IF_ERROR(FindRequestPartition(step, rec, 0, 4, &p));
  if (op) ZRETURN_IF_ERROR(ConvertQueuedCopy(op, p, 0, 4));

  PartitionRecord r{};
  if (!p->IsSpecial()) ZRETURN_IF_ERROR(p->QueryFsParams(&r));
  std::uint8_t* raw = RecordBytes(&r);
  const bool backup = req.fsKind == kFsBackupVorlane;
  SetBit(raw[131], 0x01, req.options & 0x02);
  if (!backup) {
    r.fsKind = req.fsKind;
    r.sectorsPerCluster = static_cast<std::uint8_t>(req.clusterValue & 0xFF);
    r.fatCount = static_cast<std::uint8_t>(req.fatCount & 0xFF);
    r.rootEntries = req.rootEntries.Get();
    r.reservedSectors = static_cast<std::uint16_t>(req.bootAreaSize & 0xFFFF);
    std::memcpy(r.label, req.label, sizeof r.label);
    SetBit(r.flagsA, kPrVerify, req.options & 0x01);
    SetBit(r.flagsA, kPrSurfaceTest, req.surfaceTest != 0);
  }
  // A recovery environment the partition carries is noted (with its boot
  // manager's parameters) and removed before the format, to be installed
  // again on the new volume.
  bool installed = false, block = false;
  std::uint8_t kept[kKvtBlockSize] = {};
  if (backup) {
    // The hidden backup partition is an NTFS volume made with the defaults.
    r.fsKind = kFsNtfs;
    ZRETURN_IF_ERROR(p->QueryFsDefaults(&r));
    if (IsRealMode()) {
      std::uint8_t state[kKvtInstallParamsSize] = {};
      state[kKvtTargetSet] = 1;
      zbits::PutLE32(state + kKvtTargetPartition, p->GetHandle());
      if (KvtAction(step, 783, state) == zerr::kSuccess && zbits::GetLE32(state + kKvtInstalled) != 0) {
        installed = true;
        block = zbits::GetLE32(state + kKvtBlockPresent) != 0;
        if (block) std::memcpy(kept, state + kKvtBlock, sizeof kept);
        std::uint8_t removal[kKvtInstallParamsSize] = {};
        zbits::PutLE32(removal + 0, 2);  // for good
        zbits::PutLE32(removal + 4, 3);  // DOS and Linux
        zbits::PutLE32(removal + 8, 1);
        removal[kKvtTargetSet] = 1;
        zbits::PutLE32(removal + kKvtTargetPartition, p->GetHandle());
        ZRETURN_IF_ERROR(KvtAction(step, 778, removal));
      }
    }
  }
  ZRETURN_IF_ERROR(p->Format(&r, 1));
  if (!backup) return zerr::kSuccess;
  ZRETURN_IF_ERROR(p->CreateVorlane());
  std::uint8_t* kvt = rec + offsetof(FormatPartitionParams, kvt);
  if (!installed || zbits::GetLE32(kvt) == 0 || zbits::GetLE32(kvt + 4) == 0) return zerr::kSuccess;
  kvt[kKvtTargetSet] = 1;
  zbits::PutLE32(kvt + kKvtTargetPartition, p->GetHandle());
  if (block) {
    zbits::PutLE32(kvt + kKvtBlockPresent, 1);
    std::memcpy(kvt + kKvtBlock, kept, sizeof kept);
  }
  return KvtInstall(step, kvt);
}

EngineError DefaultFormatInfo(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record) return zerr::kBadParameter;
  std::uint8_t* rec = RecordBytes(record);
  FormatPartitionParams req;
  if (!LoadRecord(req, rec, length)) return zerr::kParamMemoryTooSmall;
  CPartitionBase* p = nullptr;
  ZRETURN_IF_ERROR(FindRequestPartition(step, rec, 0, 4, &p));
  PartitionRecord r{};
  r.handle = p->GetHandle();
  r.fsKind = req.fsKind;
  std::uint8_t options[8];
  ZRETURN_IF_ERROR(GetFormatOptionFlags(p, req.fsKind, options));
  // The outputs change only when the query succeeded.
  ZRETURN_IF_ERROR(p->QueryFsDefaults(&r));
  const std::uint8_t* raw = RecordBytes(&r);
  std::memcpy(req.optionFlags, options, sizeof options);
  req.outClusterParam2 = raw[81];
  req.outClusterParam1 = raw[80];
  req.outFsParam2 = r.fsParam2.Get();
  req.outFsParam1 = r.fsParam1.Get();
  req.outFsParam5 = r.fsParam5.Get();
  req.outFsParam4 = r.fsParam4.Get();
  req.clusterValue = r.sectorsPerCluster;
  req.bootAreaSize = r.reservedSectors.Get();
  req.rootEntries = r.rootEntries.Get();
  req.fatCount = r.fatCount;
  std::memcpy(req.label, r.label, sizeof r.label);
  req.label[11] = 0;
  if (!StoreRecord(req, rec, length)) return zerr::kInternal;
  return zerr::kSuccess;
}

// ---- conversion -----------------------------------------------------------------------

EngineError ConvertFromRecord(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record || length < sizeof(PartitionRecord)) return zerr::kInvalidOpcode;
  std::uint8_t* rec = RecordBytes(record);
  CVObject* object = nullptr;
  ZRETURN_IF_ERROR(ResolveRecordPartition(step, rec, &object));
  PartitionRecord r;
  if (!LoadRecord(r, rec, length)) return zerr::kInvalidOpcode;
  ZRETURN_IF_ERROR(static_cast<CPartitionBase*>(object)->ConvertFs(&r, 1));
  if (!StoreRecord(r, rec, length)) return zerr::kInternal;
  return zerr::kSuccess;
}

EngineError ConvertWithParams(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  if (!record) return zerr::kBadParameter;
  std::uint8_t* rec = RecordBytes(record);
  ConvertPartitionParams req;
  if (!LoadRecord(req, rec, length)) return zerr::kParamMemoryTooSmall;
  CPartitionBase* p = nullptr;
  ZRETURN_IF_ERROR(FindRequestPartition(step, rec, 0, 4, &p));
  if (op) ZRETURN_IF_ERROR(ConvertQueuedCopy(op, p, 0, 4));
  PartitionRecord r{};
  ZRETURN_IF_ERROR(p->QueryFsParams(&r));
  r.fsKind = req.fsKind;
  r.sectorsPerCluster = static_cast<std::uint8_t>(req.clusterValue & 0xFF);
  SetBit(r.flagsA, kPrVerify, req.options & 0x01);
  SetBit(r.flagsA, kPrSurfaceTest, req.surfaceTest & 0x01);
  return p->ConvertFs(&r, 1);
}

EngineError DefaultConvertInfo(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record) return zerr::kBadParameter;
  std::uint8_t* rec = RecordBytes(record);
  ConvertPartitionParams req;
  if (!LoadRecord(req, rec, length)) return zerr::kParamMemoryTooSmall;
  CPartitionBase* p = nullptr;
  ZRETURN_IF_ERROR(FindRequestPartition(step, rec, 0, 4, &p));
  PartitionRecord r{};
  r.handle = p->GetHandle();
  r.fsKind = req.fsKind;
  ZRETURN_IF_ERROR(p->QueryConvertParams(&r));
  const std::uint8_t* raw = RecordBytes(&r);
  req.clusterValue = r.sectorsPerCluster;
  req.outClusterParam2 = raw[81];
  req.outClusterParam1 = raw[80];
  req.outConversionOptions = r.conversionOptions.Get();
  if (!StoreRecord(req, rec, length)) return zerr::kInternal;
  return zerr::kSuccess;
}

}  // namespace createact

using namespace createact;

std::uint32_t GetFormatOptionFlags(CPartitionBase*, std::uint8_t kind, std::uint8_t* out) {
  if (!out) return zerr::kBadParameter;
  std::memset(out, 0, 8);
  for (const FormatOptionRow& row : kFormatOptions)
    if (row.kind == kind) {
      out[2] = row.byte2;
      out[3] = row.byte3;
    }
  return zerr::kSuccess;
}

