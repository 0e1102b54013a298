#include "engine/core/DiskActions.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/Mounts.h"
#include "common/HandleTable.h"
#include "common/Packed.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/DiskActionRecords.h"
#include "engine/core/CopyProgress.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Step.h"
#include "engine/core/VolumeCopy.h"
#include "engine/core/WipeActions.h"
#include "engine/model/BootConfig.h"
#include "engine/model/DataMove.h"
#include "engine/model/DiskRecords.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/FsObject.h"
#include "engine/model/Geometry.h"
#include "engine/model/DynamicVolume.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionEntry.h"
#include "engine/model/PartitionInfo.h"
#include "engine/model/PartitionRecord.h"

namespace diskact {

// The disk a record names: its handle, else the ObjectId beside it.
CHardDisk* DiskOf(CStep* step, const std::uint8_t* rec, std::size_t handleAt, std::size_t idAt) {
  if (CHardDisk* d = ResolveDisk(zbits::GetLE32(rec + handleAt))) return d;
  CVObject* o = ObjectFromId(step, rec + idAt);
  return IsDiskObject(o) ? static_cast<CHardDisk*>(o) : nullptr;
}

// An object's ObjectId; all zero when there is none.
ObjectInfo IdOf(CVObject* object) {
  ObjectInfo id{};
  if (object && GetObjectId(object, &id) != zerr::kSuccess) id = ObjectInfo{};
  return id;
}

// Writes an object's ObjectId into a record.
void PutObjectId(CVObject* object, std::uint8_t* at) {
  const ObjectInfo id = IdOf(object);
  std::memcpy(at, &id, sizeof id);
}

// ---- handles and ids ----------------------------------------------------------------

EngineError ObjectIdAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  std::uint8_t* rec = RecordBytes(record);
  CVObject* o = ResolveVObject(zbits::GetLE32(rec + 156));
  // A handle that names no model object leaves the record as it was.
  if (!o) return zerr::kSuccess;
  ObjectInfo id{};
  const EngineError e = o->GetInfo(&id);
  if (e == zerr::kSuccess) std::memcpy(rec, &id, sizeof id);
  return e;
}

EngineError ObjectHandleAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  std::uint8_t* rec = RecordBytes(record);
  CVObject* o = ObjectFromId(step, rec);
  // An id that names nothing leaves no stale handle behind; the step's
  // lookup says why it found nothing.
  zbits::PutLE32(rec + 156, o ? o->GetHandle() : kNullHandle);
  return o ? zerr::kSuccess : step->GetLastError();
}

EngineError PropertiesAction(CStep*, std::int32_t code, void* record, std::uint32_t, PendingOp*) {
  std::uint8_t* rec = RecordBytes(record);
  CVObject* o = ResolveVObject(zbits::GetLE32(rec));
  if (!o) return zerr::kBadObjectType;
  PropertyRequest req;
  std::memcpy(&req, rec, sizeof req);
  EngineError e;
  switch (code) {
    case 314: e = o->SetPropertiesA(&req); break;
    case 315: e = o->SetPropertiesB(&req); break;
    case 316: e = o->GetPropertiesA(&req); break;
    default: e = o->GetPropertiesB(&req); break;
  }
  std::memcpy(rec, &req, sizeof req);
  return e;
}

// ---- the computer and its disks ------------------------------------------------------

EngineError BuildPcAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  PcRecord r{};
  if (CPc* pc = step->GetPc()) {
    const std::uint32_t count = std::min(pc->GetChildCount(), kPcRecordDiskRoom);
    r.diskCount = static_cast<std::uint8_t>(count);
    std::uint32_t n = 0;
    for (CVObject* o = pc->GetFirstChild(); o && n < count; o = pc->GetNextChild(o)) r.disks[n++] = o->GetHandle();
  }
  if (CPartitionBase* boot = AsPartition(step->GetBootPartition())) {
    r.bootPartition = boot->GetHandle();
    r.bootDriveNumber = static_cast<std::uint8_t>(boot->GetDriveNumber());
  }
  if (CVObject* vorlane = step->GetVorlanePartition()) r.vorlanePartition = vorlane->GetHandle();
  std::memcpy(record, &r, sizeof r);
  return zerr::kSuccess;
}

EngineError FillDiskAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  CHardDisk* disk = ResolveDisk(zbits::GetLE32(RecordBytes(record) + 369));
  if (!disk) return zerr::kInvalidDrive;
  DiskRecord r{};
  ZRETURN_IF_ERROR(disk->GetDiskRecord(&r));
  std::memcpy(record, &r, sizeof r);
  return zerr::kSuccess;
}

EngineError FillPartitionAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  CPartitionBase* p = AsPartition(ResolveVObject(zbits::GetLE32(RecordBytes(record) + 453)));
  if (!p) return zerr::kInvalidPartitionData;
  PartitionRecord r;
  std::memcpy(&r, record, sizeof r);
  const EngineError e = p->GetPartitionRecord(&r);
  if (e == zerr::kSuccess) std::memcpy(record, &r, sizeof r);
  return e;
}

// 131-134 have never had a handler.
EngineError NoHandleAction(CStep*, std::int32_t, void*, std::uint32_t, PendingOp*) { return zerr::kInvalidOpcode; }

EngineError PartitionHandleAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  PartitionHandleQuery q;
  std::memcpy(&q, record, sizeof q);
  q.result = 0;
  CHardDisk* disk = ResolveDisk(q.disk);
  CPartitionBase* found = nullptr;
  if (disk) {
    if (q.startSector != 0 || (q.flags & kPhqByStart)) {
      found = disk->GetPartitionByStart(q.startSector);
      if (found) q.position = found->GetPartitionNumber();
    } else if (q.sector != 0 || (q.flags & kPhqBySector)) {
      found = disk->GetPartitionAtSector(q.sector);
      if (!found) {
        // A sector in the gap at the end of the last cylinder: the object
        // that starts at the next cylinder boundary.
        const std::uint32_t next = ChsToLba(disk, LbaToCylinder(disk, q.sector) + 1, 0, 1);
        found = disk->GetPartitionAtSector(next);
      }
      if (found) q.position = found->GetPartitionNumber();
    } else if (q.byPosition != 0) {
      found = disk->GetPartitionAt(static_cast<std::int32_t>(q.position));
    } else if (CExtendedPartition* ext = disk->GetExtendedPartition()) {
      found = GetChildPartitionAt(ext, static_cast<std::int32_t>(q.position));
    }
  }
  q.result = found ? found->GetHandle() : 0;
  std::memcpy(record, &q, sizeof q);
  return found ? zerr::kSuccess : zerr::kInvalidPartitionData;
}

EngineError DiskInfoAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  CHardDisk* disk = DiskOf(step, RecordBytes(record), 4, 12);
  if (!disk) return zerr::kInvalidDrive;
  DiskInfo info;
  std::memcpy(&info, record, sizeof info);
  const EngineError e = disk->GetDiskInfo(&info);
  if (e == zerr::kSuccess) std::memcpy(record, &info, sizeof info);
  return e;
}

EngineError AddressInfoAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  CHardDisk* disk = DiskOf(step, RecordBytes(record), 0, 4);
  if (!disk) return zerr::kInvalidDrive;
  AddressInfo a;
  std::memcpy(&a, record, sizeof a);
  if (a.toChs != 0) {
    a.cylinder = LbaToCylinder(disk, a.lba);
    a.head = LbaToHead(disk, a.lba);
    a.sector = LbaToSector(disk, a.lba);
  } else {
    a.lba = ChsToLba(disk, a.cylinder & 0xFFFF, static_cast<std::uint8_t>(a.head & 0xFF),
                     static_cast<std::uint8_t>(a.sector & 0xFF));
  }
  std::memcpy(record, &a, sizeof a);
  return zerr::kSuccess;
}

// ---- sector 0 and conversions ---------------------------------------------------------

EngineError MbrAction(CStep* step, std::int32_t code, void* record, std::uint32_t, PendingOp* op) {
  CHardDisk* disk = DiskOf(step, RecordBytes(record), 4, 12);
  if (!disk) return zerr::kDiskNotValid;
  if (op && op->record && op->length >= sizeof(DiskInfo)) {
    // The replayed request finds the disk again by its id.
    zbits::PutLE32(op->record + 4, 0);
    PutObjectId(disk, op->record + 12);
  }
  // The copy of sector 0 goes to the last sector of track 0: the disk's
  // last sector may belong to a partition or hold the backup GPT header.
  return code == 43 ? disk->UpdateMbrCode() : disk->BackupMbr();
}

EngineError WriteMbrAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  CHardDisk* disk = DiskOf(step, RecordBytes(record), 0, 4);
  if (!disk) return zerr::kBadParameter;
  return disk->WriteMbr(RecordBytes(record) + 160);
}

EngineError ConvertToGptAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  const std::uint8_t* rec = RecordBytes(record);
  CHardDisk* disk = ResolveDisk(zbits::GetLE32(rec));
  // The id beside the handle is only read when the record holds it.
  if (!disk && length >= 4 + sizeof(ObjectInfo)) disk = DiskOf(step, rec, 0, 4);
  if (!disk) return zerr::kBadParameter;
  // A queued copy too short for the disk's id could not name the disk when
  // the step is applied: planned, it is refused, not left undone.
  if (op && op->length < 4 + sizeof(ObjectInfo)) return zerr::kInvalidOpcode;
  return disk->ConvertToGpt();
}

EngineError DynamicToBasicAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp* op) {
  std::uint8_t* rec = RecordBytes(record);
  if (CVObject* o = ResolveVObject(zbits::GetLE32(rec))) PutObjectId(o, rec + 12);
  CVObject* resolved = ObjectFromId(step, rec + 12);
  zbits::PutLE32(rec, resolved ? resolved->GetHandle() : 0);
  if (op && op->record && op->length >= 168) {
    zbits::PutLE32(op->record, 0);
    std::memcpy(op->record + 12, rec + 12, sizeof(ObjectInfo));
  }
  if (!IsDiskObject(resolved)) return zerr::kInvalidDrive;
  return static_cast<CHardDisk*>(resolved)->ConvertDynamicToBasic(rec[4]);
}

// ---- primary slots ------------------------------------------------------------------

// The primary partition of the disk whose key (object id) is given.
CPartitionBase* PrimaryByKey(CHardDisk* disk, std::uint32_t key) {
  if (!key) return nullptr;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, false, true); p; p = disk->GetNextPartition(p, false, true))
    if (p->GetId() == key) return p;
  return nullptr;
}

EngineError GetSlotsAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  PrimarySlotsActionRecord r;
  std::memcpy(&r, record, sizeof r);
  CHardDisk* disk = ResolveDisk(r.disk);
  if (!disk) return zerr::kInvalidDrive;
  PrimarySlotsRecord keys{};
  ZRETURN_IF_ERROR(disk->GetPrimarySlots(&keys));
  r.diskId = IdOf(disk);
  for (int i = 0; i < 4; ++i) {
    CPartitionBase* p = PrimaryByKey(disk, keys.keys[i]);
    r.partitions[i] = p ? p->GetHandle() : 0;
    r.partitionIds[i] = IdOf(p);
  }
  std::memcpy(record, &r, sizeof r);
  return zerr::kSuccess;
}

EngineError SetSlotsAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp* op) {
  std::uint8_t* rec = RecordBytes(record);
  constexpr std::size_t kIds = 176, kIdSize = sizeof(ObjectInfo);
  for (std::size_t slot = 0; slot < 4; ++slot) {
    const ZHandle h = zbits::GetLE32(rec + 4 + 4 * slot);
    if (h) PutObjectId(ResolveVObject(h), rec + kIds + kIdSize * slot);
  }
  for (std::size_t slot = 0; slot < 4; ++slot) {
    // An empty id names nothing and gives the null handle.
    CVObject* p = ObjectFromId(step, rec + kIds + kIdSize * slot);
    zbits::PutLE32(rec + 4 + 4 * slot, p ? p->GetHandle() : 0);
  }
  if (const ZHandle h = zbits::GetLE32(rec)) PutObjectId(ResolveVObject(h), rec + 20);
  CVObject* resolved = ObjectFromId(step, rec + 20);
  zbits::PutLE32(rec, resolved ? resolved->GetHandle() : 0);
  if (op && op->record && op->length >= sizeof(PrimarySlotsActionRecord)) {
    for (std::size_t slot = 0; slot < 4; ++slot) zbits::PutLE32(op->record + 4 + 4 * slot, 0);
    std::memcpy(op->record + kIds, rec + kIds, 4 * kIdSize);
    zbits::PutLE32(op->record, 0);
    std::memcpy(op->record + 20, rec + 20, kIdSize);
  }
  if (!IsDiskObject(resolved)) return zerr::kInvalidDrive;
  CHardDisk* disk = static_cast<CHardDisk*>(resolved);
  PrimarySlotsRecord keys{};
  for (std::size_t slot = 0; slot < 4; ++slot) {
    CVObject* p = ResolveVObject(zbits::GetLE32(rec + 4 + 4 * slot));
    keys.keys[slot] = p ? p->GetId() : 0;
  }
  return disk->SetPrimarySlots(&keys);
}

// ---- direct sector access -----------------------------------------------------------

// The sectors a transfer may reach: the device's whole size (a virtual disk
// has only its model's size).
std::uint64_t DirectSectorLimit(CHardDisk* disk) {
  std::uint64_t limit = disk->GetSectorCount();
  if (disk->HasDevice()) limit = std::max<std::uint64_t>(limit, GetDiskSizeSectors(static_cast<int>(disk->GetIndex())));
  return limit;
}

EngineError DirectIoAction(CStep*, std::int32_t code, void* record, std::uint32_t, PendingOp*) {
  DirectIoRecord r;
  std::memcpy(&r, record, sizeof r);
  CHardDisk* disk = ResolveDisk(r.disk);
  if (!disk) return zerr::kBadParameter;
  // The caller's memory comes as a registered buffer whose capacity bounds
  // the transfer; a stale or foreign handle is refused.
  ZRecordBuffer* buffer = ResolveBuffer(r.buffer);
  if (!buffer || !buffer->data) return zerr::kBadParameter;
  const std::uint64_t bytes = std::uint64_t{r.sectorCount} * 512;
  if (bytes > buffer->capacity) return zerr::kBadParameter;
  if (std::uint64_t{r.firstSector} + r.sectorCount > DirectSectorLimit(disk)) return zerr::kBadParameter;
  if (r.sectorCount == 0) return zerr::kSuccess;
  if (code == 267) return disk->ReadSectorsNow(r.firstSector, r.sectorCount, buffer->data);
  // Raw writes bypass the queue: under a mounted file system they would
  // corrupt it, so they need the caller's explicit force.
  if (!(r.flags & kDirectIoForce) && HasMountedPartitions(disk)) return merr::kDeviceInUse;
  return disk->WriteSectorsNow(r.firstSector, r.sectorCount, buffer->data);
}

// ---- disk copy ----------------------------------------------------------------------

EngineError DiskCopyAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  std::uint8_t* rec = RecordBytes(record);
  if (zbits::GetLE32(rec + 369) == 0) {
    CVObject* source = ObjectFromId(step, rec + 53);
    zbits::PutLE32(rec + 369, source ? source->GetHandle() : 0);
    CVObject* target = ObjectFromId(step, rec + 209);
    zbits::PutLE32(rec + 365, target ? target->GetHandle() : 0);
  }
  EngineError result;
  CHardDisk* source = ResolveDisk(zbits::GetLE32(rec + 369));
  if (!source) {
    result = zerr::kInvalidDrive;
  } else if (CPc* pc = source->GetPc(); !pc) {
    result = source->GetLastError();
  } else {
    const bool flagWord = rec[4] & 0x80;
    if (flagWord) pc->SetFlags(1);
    DiskRecord r;
    std::memcpy(&r, rec, sizeof r);
    result = pc->CopyDisk(&r);
    std::memcpy(rec, &r, sizeof r);
    if (flagWord) pc->SetFlags(0);
    // The Windows installations copied with the disk name its partitions
    // by the target's signature and places from now on.
    CHardDisk* target = ResolveDisk(zbits::GetLE32(rec + 365));
    if (result == zerr::kSuccess && target && IsRealMode() && BootConfig().fixDiskCopy)
      BootConfig().fixDiskCopy(step ? step->GetPc() : pc, source, target);
  }
  zbits::PutLE32(rec + 369, 0);
  return result;
}

// ---- partition queries and block devices ---------------------------------------------

EngineError ReservedValueAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  // Every partition class answers 0 here.
  if (AsPartition(ResolveVObject(zbits::GetLE32(RecordBytes(record))))) zbits::PutLE32(RecordBytes(record) + 4, 0);
  return zerr::kSuccess;
}

EngineError OpenBlockAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  OpenBlockRecord r;
  std::memcpy(&r, record, sizeof r);
  CPartitionBase* p = AsPartition(ResolveVObject(r.partition));
  if (!p) return zerr::kBadParameter;
  ZYNK::CRWBlock* block = p->OpenRWBlock((r.flags & 0x01) ? 0xFFFFFFFFu : 0u, (r.flags & 0x02) ? 0xFFFFFFFFu : 0u);
  EngineError result = zerr::kSuccess;
  ZHandle h = kNullHandle;
  if (block) {
    // The device leaves the engine as a handle of the handle table; one
    // handle per device however often it is opened.
    CHandleTable& table = CHandleTable::Instance();
    h = table.Find(block, kRWBlockHandleKind);
    if (!h) h = table.Add(block, kRWBlockHandleKind);
    if (!h) {
      p->ReleaseRWBlock();
      result = zerr::kNoMemory;
    }
  } else {
    result = p->GetLastError();
  }
  r.device = h;
  std::memcpy(record, &r, sizeof r);
  return result;
}

EngineError ReleaseBlockAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  CPartitionBase* p = AsPartition(ResolveVObject(zbits::GetLE32(RecordBytes(record))));
  if (!p) return zerr::kBadParameter;
  // A partition of a later step holds its device through its counterpart
  // in the first step.
  CPartitionBase* owner = p->GetOrigin() && IsPartitionObject(p->GetOrigin()) ? p->GetOrigin() : p;
  ZYNK::CRWBlock* block = owner->GetOpenRWBlock();
  p->ReleaseRWBlock();
  // The last reference gone, the handle must not outlive the device.
  if (block && owner->GetOpenRWBlock() != block) CHandleTable::Instance().RemoveObject(block);
  return zerr::kSuccess;
}

// ---- engine-wide answers ------------------------------------------------------------

EngineError DataLossAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  zbits::PutLE32(RecordBytes(record), engine::IsDataAtRisk());
  return zerr::kSuccess;
}

// 530 (the wipe methods, which belong to the wipe subsystem: not supported
// here) and 536 (the action-code table) stay with the extended-range
// dispatcher, which refuses a null record there before any length rule.

EngineError DeviceFreeSpaceAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  std::uint8_t* rec = RecordBytes(record);
  constexpr std::size_t kPathRoom = 260;
  if (!std::memchr(rec, 0, kPathRoom) || rec[0] == 0) return zerr::kBadParameter;
  const std::uint64_t free = GetFreeSpc(reinterpret_cast<const char*>(rec));
  // The record's word holds 32 bits: a larger value is refused, not cut.
  if (!FitsIn<std::uint32_t>(free)) return merr::kSectorBeyond32Bits;
  zbits::PutLE32(rec + kPathRoom, static_cast<std::uint32_t>(free));
  return zerr::kSuccess;
}

// ---- neighbours ---------------------------------------------------------------------

EngineError NeighbourAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  NeighbourQuery q;
  std::memcpy(&q, record, sizeof q);
  const bool next = q.flags & kNbNext;
  if (!next && !(q.flags & kNbPrevious)) return zerr::kSuccess;
  // Bit 3 walks into the extended partition's logicals; bit 2 skips free
  // space (and, walking in, the extended partition itself).
  const bool descend = q.flags & kNbOnDiskOrder;
  const bool allocated = q.flags & kNbSkipFree;
  CPartitionBase* from = nullptr;
  CHardDisk* disk = nullptr;
  if (CPartitionBase* p = AsPartition(ResolveVObject(q.partition))) {
    disk = p->Disk() && IsDiskObject(p->Disk()) ? p->Disk() : nullptr;
    from = p;
  } else if (q.partition == 0) {
    disk = ResolveDisk(q.disk);
  }
  CPartitionBase* found = nullptr;
  if (disk) {
    found = next ? disk->GetNextPartition(from, descend, allocated) : disk->GetPrevPartition(from, descend, allocated);
  }
  q.result = found ? found->GetHandle() : 0;
  std::memcpy(record, &q, sizeof q);
  return zerr::kSuccess;
}

// getWipeParams (530): the wipe methods' list and count.
EngineError WipeParamsAction(CStep*, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  return GetWipeParams(record, length);
}

// ---- boot configuration corrections -----------------------------------------------------

// A queued request still names the disk of the step it was made in; it is
// carried out on the disk of that index in the step running it.
CHardDisk* DiskOfRunningStep(CStep* step, CHardDisk* named) {
  CPc* pc = step ? step->GetPc() : nullptr;
  CHardDisk* own = pc ? pc->FindDiskByIndex(named->GetIndex()) : nullptr;
  return own ? own : named;
}

EngineError CorrectBootIniAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  constexpr std::uint32_t kHandleAt = 4, kIdAt = 12;
  if (!record) return zerr::kBadParameter;
  if (length < sizeof(DiskInfo)) return zerr::kParamMemoryTooSmall;
  const BootIniCheckFn check = GetBootIniCheckHook();
  if (!check) return kNotSupported;
  CHardDisk* disk = DiskOf(step, RecordBytes(record), kHandleAt, kIdAt);
  if (!disk) return zerr::kDiskNotValid;
  // A dynamic disk has no partition numbers that BOOT.INI could name.
  if (!IsRealMode() || disk->IsDynamic()) return zerr::kSuccess;
  disk = DiskOfRunningStep(step, disk);
  bool corrected = false;
  if (check(disk, &corrected) != zerr::kSuccess) return zerr::kSuccess;
  if (!corrected) return zerr::kNoCorrections;
  LogMessage(0, 651, disk->GetIndex());
  return zerr::kSuccess;
}

EngineError CorrectBcdAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  constexpr std::uint32_t kHandleAt = 4, kIdAt = 12, kAllHives = 0xFFFFFFFF;
  if (!record) return zerr::kBadParameter;
  if (length < sizeof(DiskInfo)) return zerr::kParamMemoryTooSmall;
  const BootConfigFixers& fixers = BootConfig();
  if (!fixers.correctBcd || !fixers.repairVolumeClassKeys) return kNotSupported;
  const std::uint8_t* rec = RecordBytes(record);
  CPc* pc = step ? step->GetPc() : nullptr;
  const std::uint32_t handle = zbits::GetLE32(rec + kHandleAt);
  if (handle == kAllHives) {
    if (!IsRealMode()) return zerr::kSuccess;
    return fixers.repairVolumeClassKeys(pc) ? zerr::kSuccess : zerr::kInvalidPartitionData;
  }
  CHardDisk* disk = nullptr;
  if (handle != 0) {
    disk = ResolveDisk(handle);
    if (!disk) return zerr::kDiskNotValid;
  } else if (CVObject* o = ObjectFromId(step, rec + kIdAt)) {
    // An id that names nothing stands for every disk.
    if (!IsDiskObject(o)) return zerr::kDiskNotValid;
    disk = static_cast<CHardDisk*>(o);
  }
  if (!IsRealMode()) return zerr::kSuccess;
  if (disk) disk = DiskOfRunningStep(step, disk);
  return fixers.correctBcd(pc, disk) ? zerr::kSuccess : zerr::kNoCorrections;
}

}  // namespace diskact

using namespace diskact;

bool HasMountedPartitions(CHardDisk* disk) {
  if (!disk) return false;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p; p = disk->GetNextPartition(p, true, true)) {
    if (p->IsMounted() || p->HasMountEntry()) return true;
    PartitionInfo info{};
    info.size = sizeof info;
    info.partition = p->GetHandle();
    if (p->GetPartitionInfo(&info) != zerr::kSuccess) continue;
    const int id = info.deviceNumber;
    if (id == 0 || id == 256) continue;
    char path[256] = {};
    GetPartitionMountPoint(id, path, sizeof path);
    if (path[0]) return true;
  }
  return false;
}
