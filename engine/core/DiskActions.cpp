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
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionEntry.h"
#include "engine/model/PartitionInfo.h"
#include "engine/model/PartitionRecord.h"

namespace diskact {

std::uint8_t* Bytes(void* record) { return static_cast<std::uint8_t*>(record); }

CPartitionBase* AsPartition(CVObject* o) { return IsPartitionObject(o) ? static_cast<CPartitionBase*>(o) : nullptr; }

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
  std::uint8_t* rec = Bytes(record);
  CVObject* o = ResolveVObject(zbits::GetLE32(rec + 156));
  // A handle that names no model object leaves the record as it was.
  if (!o) return zerr::kSuccess;
  ObjectInfo id{};
  const EngineError e = o->GetInfo(&id);
  if (e == zerr::kSuccess) std::memcpy(rec, &id, sizeof id);
  return e;
}

EngineError ObjectHandleAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  std::uint8_t* rec = Bytes(record);
  CVObject* o = ObjectFromId(step, rec);
  // An id that names nothing leaves no stale handle behind; the step's
  // lookup says why it found nothing.
  zbits::PutLE32(rec + 156, o ? o->GetHandle() : kNullHandle);
  return o ? zerr::kSuccess : step->GetLastError();
}

EngineError PropertiesAction(CStep*, std::int32_t code, void* record, std::uint32_t, PendingOp*) {
  std::uint8_t* rec = Bytes(record);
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
  CHardDisk* disk = ResolveDisk(zbits::GetLE32(Bytes(record) + 369));
  if (!disk) return zerr::kInvalidDrive;
  DiskRecord r{};
  ZRETURN_IF_ERROR(disk->GetDiskRecord(&r));
  std::memcpy(record, &r, sizeof r);
  return zerr::kSuccess;
}

EngineError FillPartitionAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  CPartitionBase* p = AsPartition(ResolveVObject(zbits::GetLE32(Bytes(record) + 453)));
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
  CHardDisk* disk = DiskOf(step, Bytes(record), 4, 12);
  if (!disk) return zerr::kInvalidDrive;
  DiskInfo info;
  std::memcpy(&info, record, sizeof info);
  const EngineError e = disk->GetDiskInfo(&info);
  if (e == zerr::kSuccess) std::memcpy(record, &info, sizeof info);
  return e;
}

EngineError AddressInfoAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  CHardDisk* disk = DiskOf(step, Bytes(record), 0, 4);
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
  CHardDisk* disk = DiskOf(step, Bytes(record), 4, 12);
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
  CHardDisk* disk = DiskOf(step, Bytes(record), 0, 4);
  if (!disk) return zerr::kBadParameter;
  return disk->WriteMbr(Bytes(record) + 160);
}

EngineError ConvertToGptAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  const std::uint8_t* rec = Bytes(record);
  CHardDisk* disk = ResolveDisk(zbits::GetLE32(rec));
  // The id beside the handle is only read when the record holds it.
  if (!disk && length >= 4 + sizeof(ObjectInfo)) disk = DiskOf(step, rec, 0, 4);
  if (!disk) return zerr::kBadParameter;
  return disk->ConvertToGpt();
}

EngineError DynamicToBasicAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp* op) {
  std::uint8_t* rec = Bytes(record);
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
  std::uint8_t* rec = Bytes(record);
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
  std::uint8_t* rec = Bytes(record);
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
    result = CopyDisk(pc, &r);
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
  if (AsPartition(ResolveVObject(zbits::GetLE32(Bytes(record))))) zbits::PutLE32(Bytes(record) + 4, 0);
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
  CPartitionBase* p = AsPartition(ResolveVObject(zbits::GetLE32(Bytes(record))));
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
  zbits::PutLE32(Bytes(record), engine::IsDataAtRisk());
  return zerr::kSuccess;
}

// 530 (the wipe methods, which belong to the wipe subsystem: not supported
// here) and 536 (the action-code table) stay with the extended-range
// dispatcher, which refuses a null record there before any length rule.

EngineError DeviceFreeSpaceAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  std::uint8_t* rec = Bytes(record);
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
  CHardDisk* disk = DiskOf(step, Bytes(record), kHandleAt, kIdAt);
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
  const std::uint8_t* rec = Bytes(record);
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

// ---- the computer's disk copy ---------------------------------------------------------

namespace {

// One allocated object of the source and its place on the target.
struct CopyItem {
  CPartitionBase* source = nullptr;
  bool extended = false;
  bool logical = false;
  std::uint32_t first = 0, last = 0;    // where the data is
  std::uint32_t at = 0, atLast = 0;     // where the layout the plan scales puts it (packed: no free gaps)
  std::uint32_t newFirst = 0, newLast = 0;
  CPartitionBase* made = nullptr;
  CopySmaller shrink = CopySmaller::kNo;  // how the copy may be smaller than the source
  std::uint32_t least = 0;  // fewest sectors the copy may have
  std::uint32_t most = 0;   // most sectors a scaled copy may have; 0: no bound
  std::uint32_t Length() const { return last - first + 1; }
  std::uint32_t Span() const { return atLast - at + 1; }
  std::uint32_t NewLength() const { return newLast - newFirst + 1; }
  std::uint32_t Least() const { return least ? least : Span(); }
};

// The grid a start sector sits on, so a scaled start keeps it: 1 MiB,
// cylinder or track.
std::uint32_t AlignUnitOf(std::uint32_t first, const CHardDisk* disk) {
  if (first % 2048 == 0) return 2048;
  const std::uint32_t spc = disk->GetSectorsPerCylinder(), spt = disk->GetSectorsPerTrack();
  if (spc && first % spc == 0) return spc;
  if (spt && first % spt == 0) return spt;
  return 1;
}

std::uint64_t AlignUp(std::uint64_t x, std::uint32_t unit) { return (x + unit - 1) / unit * unit; }

std::vector<CopyItem> CollectCopyItems(CHardDisk* source) {
  std::vector<CopyItem> items;
  for (CPartitionBase* p = source->GetNextPartition(nullptr, true, false); p;
       p = source->GetNextPartition(p, true, false)) {
    if (p->IsFreeSpace()) continue;
    CopyItem item;
    item.source = p;
    item.extended = p->GetType() == kKindExtended;
    item.logical = !item.extended && p->GetOwnerExtended() && p->GetOwnerExtended() != p;
    item.first = item.at = p->GetFirstSector();
    item.last = item.atLast = p->GetLastSector();
    items.push_back(item);
  }
  return items;
}

// Leaves out the free space between partitions: each object follows the
// one before it in its container on its own start's grid, the first where
// it is; a logical partition keeps at least a sector for its boot record
// before it, the first logical its distance from the extended partition's
// start. The extended partition ends with its last logical.
EngineError PackLayout(std::vector<CopyItem>& items, const CHardDisk* source) {
  std::uint64_t topEnd = 0, logicalEnd = 0;  // one past the last object placed
  CopyItem* ext = nullptr;
  bool first = true;
  const auto closeExtended = [&] {
    if (!ext) return;
    ext->atLast = static_cast<std::uint32_t>(std::max<std::uint64_t>(logicalEnd, std::uint64_t{ext->at} + 1) - 1);
    topEnd = std::uint64_t{ext->atLast} + 1;
    ext = nullptr;
  };
  for (CopyItem& it : items) {
    const std::uint32_t unit = AlignUnitOf(it.first, source);
    std::uint64_t f;
    if (it.logical) {
      if (!ext) return merr::kBadPartitionOrder;
      f = logicalEnd == 0 ? std::uint64_t{ext->at} + (it.first - ext->first) : AlignUp(logicalEnd + 1, unit);
    } else {
      closeExtended();
      f = first ? it.first : AlignUp(topEnd, unit);
      first = false;
    }
    const std::uint64_t l = f + (it.last - it.first);
    if (!FitsIn<std::uint32_t>(l)) return merr::kBadPartitionOrder;
    it.at = static_cast<std::uint32_t>(f);
    it.atLast = static_cast<std::uint32_t>(l);
    if (it.extended) {
      ext = &it;
      logicalEnd = 0;
    } else if (it.logical) {
      logicalEnd = l + 1;
    } else {
      topEnd = l + 1;
    }
  }
  closeExtended();
  return zerr::kSuccess;
}

// The free sectors an object needs before it: a logical partition one for
// its boot record.
std::uint32_t MinGap(const CopyItem& it) { return it.logical ? 1 : 0; }

// Places one row of neighbours (the top-level objects, or the logicals of
// the extended partition `box`) so that the row ends by `end`: starts
// scaled on their own grid, never closer to the neighbour before than its
// fewest sectors and the gap it needs; ends scaled, before the next
// neighbour's gap. A start is moved back towards its neighbour when the
// fewest sectors would not fit before the next one.
template <typename Scale>
EngineError PlaceRow(const std::vector<CopyItem*>& row, const CopyItem* box, const CHardDisk* source,
                     std::uint64_t end, Scale scale) {
  std::vector<std::uint64_t> lows(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    CopyItem& it = *row[i];
    const CopyItem* prev = i ? row[i - 1] : nullptr;
    const std::uint64_t low = prev  ? std::uint64_t{prev->newFirst} + prev->Least() + MinGap(it)
                              : box ? std::uint64_t{box->newFirst} + (it.at - box->at)
                                    : std::uint64_t{it.at};
    const std::uint32_t unit = AlignUnitOf(it.first, source);
    std::uint64_t f = std::uint64_t{scale(it.at)} / unit * unit;
    if (f < low) f = AlignUp(low, unit);
    if (!FitsIn<std::uint32_t>(f)) return merr::kBadPartitionOrder;
    lows[i] = low;
    it.newFirst = static_cast<std::uint32_t>(f);
  }
  for (std::size_t i = row.size(); i-- > 0;) {
    CopyItem& it = *row[i];
    const CopyItem* next = i + 1 < row.size() ? row[i + 1] : nullptr;
    const std::int64_t bound = next ? std::int64_t{next->newFirst} - 1 - MinGap(*next) : static_cast<std::int64_t>(end);
    const std::int64_t least = it.Least();
    if (std::int64_t{it.newFirst} + least - 1 > bound) {
      const std::uint32_t unit = AlignUnitOf(it.first, source);
      if (bound + 1 < least) return merr::kBadPartitionOrder;
      const std::uint64_t back = static_cast<std::uint64_t>(bound + 1 - least) / unit * unit;
      if (back < lows[i]) return merr::kBadPartitionOrder;
      it.newFirst = static_cast<std::uint32_t>(back);
    }
    std::int64_t last = std::int64_t{scale(it.atLast + 1)} - 1;
    if (it.most) last = std::min<std::int64_t>(last, std::int64_t{it.newFirst} + it.most - 1);
    last = std::max<std::int64_t>(last, std::int64_t{it.newFirst} + least - 1);
    last = std::min(last, bound);
    if (last < std::int64_t{it.newFirst} + least - 1 || !FitsIn<std::uint32_t>(last)) return merr::kBadPartitionOrder;
    it.newLast = static_cast<std::uint32_t>(last);
  }
  return zerr::kSuccess;
}

// Places the items on the target: at their layout places, or scaled so
// that a layout of `layoutSectors` spans `span` sectors. No partition gets
// fewer sectors than its least, so no file system is ever cut.
EngineError PlanCopy(std::vector<CopyItem>& items, const CHardDisk* source, std::uint32_t layoutSectors,
                     std::uint32_t span, bool proportional, std::uint32_t targetSectors) {
  if (!proportional) {
    for (CopyItem& it : items) {
      it.newFirst = it.at;
      it.newLast = it.atLast;
    }
  } else {
    const auto scale = [&](std::uint32_t x) {
      return static_cast<std::uint32_t>(std::uint64_t{x} * span / layoutSectors);
    };
    std::vector<CopyItem*> top;
    CopyItem* ext = nullptr;
    for (CopyItem& it : items) {
      if (it.logical) continue;
      top.push_back(&it);
      if (it.extended) ext = &it;
    }
    ZRETURN_IF_ERROR(PlaceRow(top, nullptr, source, std::uint64_t{std::min(span, targetSectors)} - 1, scale));
    if (ext) {
      std::vector<CopyItem*> logicals;
      for (CopyItem& it : items)
        if (it.logical) logicals.push_back(&it);
      ZRETURN_IF_ERROR(PlaceRow(logicals, ext, source, ext->newLast, scale));
    }
  }
  // Validated before anything changes: inside the target, in order, and
  // every logical inside the extended partition.
  const CopyItem* ext = nullptr;
  std::uint64_t topEnd = 0, logicalEnd = 0;
  for (const CopyItem& it : items) {
    if (it.newLast >= targetSectors || it.newFirst == 0 || it.newLast < it.newFirst ||
        it.newLast - it.newFirst + 1 < it.Least())
      return merr::kBadPartitionOrder;
    // A volume shrunk on the target is copied whole first, into the room
    // of those after it (not yet written) but not past the target.
    if (it.shrink == CopySmaller::kCopyThenShrink && it.NewLength() < it.Length() &&
        std::uint64_t{it.newFirst} + it.Length() > targetSectors)
      return merr::kBadPartitionOrder;
    if (it.logical) {
      if (!ext || it.newFirst <= ext->newFirst || it.newLast > ext->newLast || it.newFirst < logicalEnd)
        return merr::kBadPartitionOrder;
      logicalEnd = std::uint64_t{it.newLast} + 1;
    } else {
      if (it.newFirst < topEnd) return merr::kBadPartitionOrder;
      topEnd = std::uint64_t{it.newLast} + 1;
      if (it.extended) {
        ext = &it;
        logicalEnd = it.newFirst;
      }
    }
  }
  return zerr::kSuccess;
}

// The fewest sectors each volume may be copied into, and how; false when
// none can be copied smaller.
bool PlanShrinks(std::vector<CopyItem>& items, const CHardDisk* source) {
  bool any = false;
  for (CopyItem& it : items) {
    if (it.extended) continue;
    it.least = LeastScaledSectors(it.source, &it.shrink);
    any = any || it.least != 0;
  }
  // The extended partition needs room for its logicals at their least, the
  // gaps between them and a grid step each for their starts.
  for (std::size_t i = 0; i < items.size(); ++i) {
    CopyItem& ext = items[i];
    if (!ext.extended) continue;
    std::uint64_t least = 0;
    bool shrinks = false;
    const CopyItem* prev = nullptr;
    for (std::size_t j = i + 1; j < items.size() && items[j].logical; ++j) {
      const CopyItem& l = items[j];
      least += (prev ? MinGap(l) : l.at - ext.at) + l.Least() + AlignUnitOf(l.first, source);
      shrinks = shrinks || l.least != 0;
      prev = &l;
    }
    if (!shrinks) continue;
    ext.least = static_cast<std::uint32_t>(std::min<std::uint64_t>(least, ext.Span()));
  }
  return any;
}

// What the model knows of the source's file system goes with the copy, so
// the planned step shows the target's partitions as the source's.
void CarryFsRecord(CPartitionBase* made, CPartitionBase* source, std::uint8_t flagsA) {
  CFsObject* to = made->GetFsObject();
  CFsObject* from = source->GetFsObject();
  if (!to || !from) return;
  PartitionRecord r = to->Record();
  const PartitionRecord& s = from->Record();
  r.reservedSectors = s.reservedSectors;
  r.rootEntries = s.rootEntries;
  r.sectorsPerCluster = s.sectorsPerCluster;
  r.fatCount = s.fatCount;
  std::memcpy(r.label, s.label, sizeof r.label);
  r.fsKind = s.fsKind;
  r.usedSectors = s.usedSectors;
  r.fsSectors = s.fsSectors;
  r.fsParam1 = s.fsParam1;
  r.fsParam2 = s.fsParam2;
  r.fsParam3 = s.fsParam3;
  r.fsParam4 = s.fsParam4;
  r.fsParam5 = s.fsParam5;
  r.clusterParam1 = s.clusterParam1;
  r.clusterParam2 = s.clusterParam2;
  r.fsParam6 = s.fsParam6;
  r.minSectorCount = s.minSectorCount;
  r.fsParam7 = s.fsParam7;
  r.fsParam8 = s.fsParam8;
  r.flagsA |= flagsA;
  r.flagsB |= s.flagsB & kPrFormatted;
  r.availability = s.availability;
  to->SetRecord(&r, from);
}

// Copies the whole of one disk onto another, as far as both reach; with
// verify every chunk is read back and compared.
// The incremental copy's chunks: a sector the target already holds as the
// source has it is left out, so only what differs is written.
class CDifferingSectors : public CCopyProgress {
 public:
  CDifferingSectors(std::uint64_t total, const DriveParams* from, const DriveParams* to)
      : CCopyProgress(total, Gauge::kOperation), m_from(from), m_to(to) {}
  EngineError BeforeChunk(std::uint64_t source, std::uint64_t target, std::uint32_t count,
                          std::uint8_t* used) override {
    m_a.resize(std::size_t{count} * 512);
    m_b.resize(std::size_t{count} * 512);
    if (::AbsRW(0, m_from, source, count, m_a.data()) != 0 || ::AbsRW(0, m_to, target, count, m_b.data()) != 0)
      return merr::kSectorIo;
    for (std::uint32_t i = 0; i < count; ++i)
      if (std::memcmp(&m_a[std::size_t{i} * 512], &m_b[std::size_t{i} * 512], 512) == 0)
        used[i / 8] = static_cast<std::uint8_t>(used[i / 8] & ~(1u << (i % 8)));
    return zerr::kSuccess;
  }

 private:
  const DriveParams* m_from;
  const DriveParams* m_to;
  std::vector<std::uint8_t> m_a, m_b;
};

EngineError CopyWholeDisk(CHardDisk* from, CHardDisk* to, std::uint64_t count, bool verify, bool onlyDiffering) {
  // Sectors per transfer: 4 MiB, where the block layer runs at dd's speed.
  constexpr std::uint32_t kChunk = 8192;
  if (from->IsVirtual() || to->IsVirtual()) return zerr::kSuccess;
  CCopyProgress progress(count, CCopyProgress::Gauge::kOperation);
  CDifferingSectors differing(count, &from->GetDriveParams(), &to->GetDriveParams());
  CCopyProgress& hooks = onlyDiffering ? differing : progress;
  hooks.Next(count, kChunk);
  bio::SectorCopyJob job;
  job.source = &from->GetDriveParams();
  job.target = &to->GetDriveParams();
  job.count = count;
  job.chunk = kChunk;
  job.writeFlags = bio::kAbsWrite | (verify ? bio::kAbsVerify : 0);
  job.hooks = &hooks;
  const EngineError e = bio::CopySectors(job);
  return e == 0 || e == zerr::kAborted || e == zerr::kNoMemory ? e : merr::kSectorIo;
}

// Holds a disk's table writes back while its model is rebuilt: the table is
// written once, after the data it points at.
class CLayoutLockScope {
 public:
  explicit CLayoutLockScope(CHardDisk* disk) : m_disk(disk) { m_disk->LockLayout(true); }
  ~CLayoutLockScope() { m_disk->LockLayout(false); }
  CLayoutLockScope(const CLayoutLockScope&) = delete;
  CLayoutLockScope& operator=(const CLayoutLockScope&) = delete;

 private:
  CHardDisk* m_disk;
};

// A top-level partition at its planned place. The target's free space ends
// with its last whole cylinder; a partition that reaches past it, as on the
// source, keeps its place, which the plan has checked against the target's
// size and the partition's neighbours.
EngineError CreateTopLevel(CHardDisk* target, std::uint8_t type, CopyItem* it) {
  CPartitionBase* freeObj = target->GetPartitionAtSector(it->newFirst);
  const bool inFreeSpace = freeObj && freeObj->IsFreeSpace() && it->newLast <= freeObj->GetLastSector();
  if (inFreeSpace || target->IsGpt() || it->newLast > target->GetLastUsableSector())
    return target->CreatePartitionAt(type, it->newFirst, it->newLast - it->newFirst + 1, &it->made, 0);
  PartitionEntry e{};
  e.typeId = type;
  SetEntryChs(target, it->newFirst, it->newLast, &e);
  e.flags = kEntryInMbr | kEntryLba;
  SetEntrySlot(e, kEntryNoSlot);
  ZRETURN_IF_ERROR(target->AddPartitionFromEntry(&e, &it->made, 0));
  return it->made ? it->made->StorePartitionRecord() : zerr::kInternal;
}

// Builds the planned layout in the target's model (its own partitions go).
EngineError BuildTargetModel(CHardDisk* target, std::vector<CopyItem>& items, std::uint8_t flagsA, bool gpt) {
  CLayoutLockScope noTableWrites(target);
  for (int guard = 0; guard < 1024; ++guard) {
    CPartitionBase* p = target->GetNextPartition(nullptr, false, true);
    if (!p) break;
    ZRETURN_IF_ERROR(target->DeletePartition(p, 0));
  }
  // The target takes the source's table kind; with the table writes held
  // back, the conversion changes only the model for now.
  if (gpt) {
    ZRETURN_IF_ERROR(target->ConvertToGpt());
  } else if (target->IsGpt()) {
    ZRETURN_IF_ERROR(target->ConvertGptToMbr());
  }
  // Sectors past the target's last whole cylinder hold what the source has
  // there.
  std::uint32_t lastNeeded = 0;
  for (const CopyItem& it : items) lastNeeded = std::max(lastNeeded, it.newLast);
  if (!gpt && !items.empty()) ZRETURN_IF_ERROR(target->ExtendToDeviceSize(lastNeeded));
  for (CopyItem& it : items) {
    const std::uint8_t type = it.source->GetTypeId();
    if (it.logical) {
      // A logical keeps the source's exact place, which the extended
      // partition's free space (cylinder-aligned) may not offer; the plan
      // has checked it against its neighbours and the container.
      CExtendedPartition* ext = target->GetExtendedPartition();
      if (!ext) return merr::kBadPartitionOrder;
      PartitionEntry e{};
      e.typeId = type;
      SetEntryChs(target, it.newFirst, it.newLast, &e);
      e.flags = 0;
      SetEntrySlot(e, kEntryNoSlot);
      ZRETURN_IF_ERROR(ext->AddLogicalFromEntry(&e, &it.made));
      if (it.made) ZRETURN_IF_ERROR(it.made->StorePartitionRecord());
    } else {
      ZRETURN_IF_ERROR(CreateTopLevel(target, type, &it));
    }
    if (!it.made) return zerr::kInternal;
    ZRETURN_IF_ERROR(target->RebuildFreeSpace());
    if (it.extended) continue;
    // The source's own type id, not the one the model would pick by size.
    if (it.made->GetTypeId() != type) ZRETURN_IF_ERROR(it.made->SetTypeId(type));
    if (it.source->IsActive()) ZRETURN_IF_ERROR(it.made->SetActive(true));
    if (gpt) {
      // The type and the name go with the copy; its own partition GUID is
      // made when the table is written, as no two partitions may share one.
      it.made->SetTypeGuid(it.source->GetGptTypeGuid());
      ZRETURN_IF_ERROR(it.made->SetWideName(it.source->GetWideName()));
    }
    CarryFsRecord(it.made, it.source, flagsA);
  }
  return zerr::kSuccess;
}

// The target's table slots in the source's order, then the table itself.
EngineError WriteTargetLayout(CHardDisk* source, CHardDisk* target, const std::vector<CopyItem>& items) {
  if (target->IsGpt()) return target->WriteLayout(0);
  PrimarySlotsRecord sourceSlots{}, now{}, wanted{};
  if (source->GetPrimarySlots(&sourceSlots) == zerr::kSuccess && target->GetPrimarySlots(&now) == zerr::kSuccess) {
    for (int i = 0; i < 4; ++i)
      for (const CopyItem& it : items)
        if (!it.logical && it.made && it.source->GetId() == sourceSlots.keys[i]) wanted.keys[i] = it.made->GetId();
    bool same = true;
    for (int i = 0; i < 4; ++i) same = same && wanted.keys[i] == now.keys[i];
    if (!same && target->SetPrimarySlots(&wanted) == zerr::kSuccess) return zerr::kSuccess;
  }
  return target->WriteLayout(0);
}

// A proportional copy gives each file system the whole of its scaled
// partition, where the core can resize it; the others keep their size
// inside the larger partition. The grow runs without restart support: its
// record would go to the first disk, often the copy's source, which a copy
// leaves as it was; a power loss leaves the source whole and the copy to be
// made again.
EngineError FillScaledVolumes(const std::vector<CopyItem>& items) {
  for (const CopyItem& it : items) {
    if (!it.made || it.extended || it.made->GetType() != kKindPartition) continue;
    auto* made = static_cast<CPartition*>(it.made);
    if (it.NewLength() < it.Length()) {
      // Shrunk by the copy itself; planned, the model takes the size.
      if (!engine::IsRealMode()) ZRETURN_IF_ERROR(made->ResizeFsInPlace(made->GetSectorCount(), true, nullptr, nullptr));
      continue;
    }
    if (made->GetSectorCount() <= it.Length() || !made->CanResizeFs()) continue;
    ZRETURN_IF_ERROR(made->ResizeFsInPlace(made->GetSectorCount(), true, nullptr, nullptr));
  }
  return zerr::kSuccess;
}

// Checks every source volume the core has a check for (reading only); the
// first that fails ends the copy with its error. A volume without a check
// is copied as it is.
EngineError CheckSourceVolumes(const std::vector<CopyItem>& items) {
  for (const CopyItem& it : items) {
    if (it.extended || it.source->IsFreeSpace() || !it.source->IsFormatted()) continue;
    const EngineError e = it.source->CheckFsByEngine();
    if (e != zerr::kSuccess && e != zerr::kInvalidOpcode) return e;
  }
  return zerr::kSuccess;
}

// One past the last sector a GPT on the disk leaves to partitions (the
// backup entry array and header take the last 33).
std::uint32_t GptUsableEnd(CHardDisk* disk) {
  if (disk->IsGpt()) return disk->GetLastUsableSector() + 1;
  std::uint64_t total = disk->GetSectorCount();
  if (disk->HasDevice()) total = std::max<std::uint64_t>(total, GetDiskSizeSectors(static_cast<int>(disk->GetIndex())));
  total = std::min<std::uint64_t>(total, 0xFFFFFFFFu);
  return total > 67 ? static_cast<std::uint32_t>(total - 33) : 0;
}

}  // namespace

EngineError CopyDisk(CPc* pc, DiskRecord* r) {
  if (!pc || !r) return zerr::kBadParameter;
  CHardDisk* source = ResolveDisk(r->sourceDisk);
  CHardDisk* target = ResolveDisk(r->targetDisk);
  if (!source || !target) return zerr::kInvalidDrive;
  if (source == target || target->GetPc() != pc) return zerr::kBadParameter;
  // A dynamic disk's volumes live in its LDM database, which this copy does
  // not write.
  if (source->IsDynamic() || target->IsDynamic()) return kNotSupported;
  const bool gpt = source->IsGpt();

  std::vector<CopyItem> items = CollectCopyItems(source);
  // Byte 3 bit 1 leaves out the free space between partitions.
  const bool pack = r->options[1] & 0x02;
  if (pack) ZRETURN_IF_ERROR(PackLayout(items, source));
  bool hasVolume = false;
  std::uint64_t required = 0;
  for (const CopyItem& it : items) {
    hasVolume = hasVolume || !it.extended;
    required = std::max<std::uint64_t>(required, std::uint64_t{it.atLast} + 1);
  }
  // GPT disks scale by the spans their tables leave to partitions; a packed
  // layout by what it holds.
  std::uint32_t layoutSectors = gpt ? GptUsableEnd(source) : source->GetSectorCount();
  if (pack && required) layoutSectors = static_cast<std::uint32_t>(required);
  // The target's whole cylinders, or its whole device when the source's
  // extents reach past them: cylinder alignment never makes a copy that fits
  // impossible.
  std::uint32_t targetSectors = gpt ? GptUsableEnd(target) : target->GetSectorCount();
  if (!gpt && required > targetSectors) targetSectors = target->GetDeviceSectorCount();
  if (layoutSectors == 0) return merr::kBadPartitionOrder;
  // Byte 4 bit 5 copies incrementally: sector by sector, writing only the
  // sectors the target does not already hold as the source has them.
  const bool incremental = r->options[2] & 0x20;
  const bool whole = (r->options[2] & 0x40) || incremental || !hasVolume;
  // Sector by sector, a GPT's backup header would land inside the larger
  // target instead of at its end.
  if (whole && gpt) return kNotSupported;
  std::uint32_t span = r->sectorCount;
  if (span == 0 || span > targetSectors) span = targetSectors;
  // A proportional copy onto a smaller span shrinks the volumes the core
  // can copy smaller, down to their used space and some room; the others
  // (HPFS, ReiserFS, swap, unknown) keep their size. With no volume that
  // can shrink, the layout is copied one to one.
  bool proportional = !whole && (r->options[0] & 0x80);
  const bool shrinking = proportional && span < layoutSectors && PlanShrinks(items, source);
  if (proportional && span < layoutSectors && !shrinking) {
    r->options[0] &= static_cast<std::uint8_t>(~0x80);
    proportional = false;
  }
  // Copied one to one (or grown), every source extent must fit.
  if (!shrinking && required > targetSectors) return merr::kBadPartitionOrder;
  // A FAT16 (or FAT12) volume scaled to the FAT16 limit would go on as
  // FAT32: it stops below the limit unless the settings let it convert.
  if (proportional)
    for (CopyItem& it : items)
      if (!it.extended) it.most = MostScaledSectors(it.source);
  ZRETURN_IF_ERROR(PlanCopy(items, source, layoutSectors, span, proportional, targetSectors));
  // Byte 3 bit 7 copies each partition sector by sector, free space too.
  const bool everySector = r->options[1] & 0x80;

  // Bits 3 and 4 of byte 2 ask for a surface test and a verify of each copy.
  const std::uint8_t flagsA = static_cast<std::uint8_t>(((r->options[0] >> 3) & 0x03) << 5);
  const bool verify = flagsA & kPrVerify;

  if (!engine::IsRealMode()) {
    // A target that starts a system is overwritten only when the user says so.
    bool active = false;
    for (CPartitionBase* p = target->GetNextPartition(nullptr, true, true); p && !active;
         p = target->GetNextPartition(p, true, true))
      active = !p->IsFreeSpace() && p->IsActive();
    // (The model's question: answered yes where no one is there to ask.)
    if (active && CallCritAns(std::uint32_t{1}, std::uint32_t{4}) == 0) return zerr::kAborted;
    ZRETURN_IF_ERROR(BuildTargetModel(target, items, flagsA, gpt));
    return proportional ? FillScaledVolumes(items) : zerr::kSuccess;
  }

  if (whole) {
    // Sector by sector, as far as both disks reach, then the model follows
    // what the target now holds.
    ZRETURN_IF_ERROR(
        CopyWholeDisk(source, target, std::min(source->GetSectorCount(), targetSectors), verify, incremental));
    return target->ReadPartitionTable();
  }
  // A source volume that fails its check is refused before the first
  // write to the target.
  ZRETURN_IF_ERROR(CheckSourceVolumes(items));
  // The target's own disk signature, before anything is written to it.
  const std::uint32_t ownSignature = gpt ? 0 : target->ReadDiskSignature();
  std::uint64_t total = 0;
  for (const CopyItem& it : items)
    if (!it.extended) total += it.Length();
  CCopyProgress progress(total, CCopyProgress::Gauge::kOperation);
  EngineError e = BuildTargetModel(target, items, flagsA, gpt);
  // Data first, the table last: until the table is written the target's
  // old table still describes it.
  for (const CopyItem& it : items) {
    if (e != zerr::kSuccess) break;
    if (it.extended) continue;
    if (flagsA & kPrSurfaceTest) {
      e = TestCopyTarget(target, it.newFirst, it.NewLength());
      if (e != zerr::kSuccess) break;
    }
    progress.Next(it.Length());
    if (it.NewLength() < it.Length()) {
      e = CopyVolumeSmaller({.source = source, .from = it.source, .target = target, .made = it.made,
                             .how = it.shrink, .verify = verify, .hooks = &progress});
      continue;
    }
    PartitionDataMove move;
    move.source = source;
    move.target = target;
    move.sourceFirst = it.first;
    move.targetFirst = it.newFirst;
    move.count = it.Length();
    move.newSectorCount = it.newLast - it.newFirst + 1;
    move.verify = verify;
    move.everySector = everySector;
    move.hooks = &progress;
    e = MovePartitionData(move, nullptr, nullptr);
  }
  if (e == zerr::kSuccess) e = WriteTargetLayout(source, target, items);
  if (e == zerr::kSuccess) {
    // The target boots as the source did.
    std::uint8_t sector0[512];
    e = source->ReadSectorsNow(0, 1, sector0);
    if (e == zerr::kSuccess && !gpt && sector0[510] == 0x55 && sector0[511] == 0xAA) e = target->WriteBootCode(sector0);
    // It keeps its own disk signature, so that no two disks of the computer
    // share one; byte 5 bit 0 gives it a new one, which no other disk has. A
    // target that had none gets a new one too (0 makes one): a disk is never
    // left without.
    if (e == zerr::kSuccess && !gpt) e = target->WriteDiskSignature((r->options[3] & 0x01) ? 0 : ownSignature);
  }
  if (e != zerr::kSuccess) {
    // The model follows the disk: what did not reach it is read back.
    target->ReadPartitionTable();
    return e;
  }
  // The copied volumes are probed where they now are.
  for (const CopyItem& it : items)
    if (it.made && !it.extended) it.made->StorePartitionRecord();
  if (proportional) ZRETURN_IF_ERROR(FillScaledVolumes(items));
  for (const CopyItem& it : items)
    if (it.made && it.made->GetType() == kKindPartition) ZRETURN_IF_ERROR(static_cast<CPartition*>(it.made)->FinishCopy());
  return zerr::kSuccess;
}

