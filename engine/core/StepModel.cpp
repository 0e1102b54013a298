#include "engine/core/StepModel.h"

#include <cstring>
#include <new>

#include "engine/core/EngineStart.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"

namespace {

CHardDisk* AsDisk(CVObject* o) { return IsDiskObject(o) ? static_cast<CHardDisk*>(o) : nullptr; }

// The disk an id names: by MBR signature when exactly one disk carries it,
// else by index.
CHardDisk* FindDisk(CPc* pc, const ObjectInfo& id) {
  const std::uint32_t signature = id.diskSignature;
  if (signature != 0) {
    CHardDisk* match = nullptr;
    int matches = 0;
    for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o))
      if (CHardDisk* d = AsDisk(o); d && d->ReadDiskSignature() == signature) {
        match = d;
        ++matches;
      }
    if (matches == 1) return match;
  }
  return pc->FindDiskByIndex(id.diskIndex);
}

// The partition of a container whose own id carries the same kind, number
// and primary bit.
CVObject* FindPartitionIn(CVContainer* list, const ObjectInfo& id) {
  if (!list) return nullptr;
  for (CVObject* o = list->GetFirstChild(); o; o = list->GetNextChild(o)) {
    if (!IsPartitionObject(o)) continue;
    ObjectInfo mine{};
    if (o->GetInfo(&mine) != zerr::kSuccess) continue;
    if (mine.kind == id.kind && mine.partitionNumber == id.partitionNumber &&
        (mine.flags & 1u) == (id.flags & 1u))
      return o;
  }
  return nullptr;
}

}  // namespace

EngineError LoadPcDisks(CPc* pc, const std::vector<std::uint32_t>& diskIndexes) {
  if (!pc) return zerr::kBadParameter;
  for (std::uint32_t index : diskIndexes) {
    auto* disk = new (std::nothrow) CHardDisk();
    if (!disk) return zerr::kNoMemory;
    EngineError e = disk->InitFromDrive(pc, index);
    if (e == zerr::kSuccess) e = pc->AdoptDisk(disk);
    if (e != zerr::kSuccess) {
      delete disk;
      return e;
    }
  }
  return zerr::kSuccess;
}

EngineError CopyPcModel(CPc* target, CPc* source) {
  if (!target || !source) return zerr::kBadParameter;
  for (CVObject* o = source->GetFirstChild(); o; o = source->GetNextChild(o)) {
    CHardDisk* src = AsDisk(o);
    if (!src) continue;
    auto* disk = new (std::nothrow) CHardDisk();
    if (!disk) return zerr::kNoMemory;
    EngineError e = disk->InitAsCopyOf(target, src);
    if (e == zerr::kSuccess) e = target->AdoptDisk(disk);
    if (e != zerr::kSuccess) {
      delete disk;
      return e;
    }
  }
  return zerr::kSuccess;
}

CVObject* FindModelObject(CPc* pc, const ObjectInfo& id) {
  if (!pc) return nullptr;
  const std::int32_t kind = static_cast<std::int32_t>(id.kind.Get());
  if (kind == kKindHardDisk || kind == kKindHardDisk9 || kind == kKindHardDisk10 || kind == kKindHardDisk12)
    return FindDisk(pc, id);
  if (kind != kKindPartition && kind != kKindExtended && kind != kKindDynamicVolume) return nullptr;
  CHardDisk* disk = FindDisk(pc, id);
  if (!disk) return nullptr;
  if (id.partitionKey != 0) {
    for (CPartitionBase* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p, true)) {
      ObjectInfo mine{};
      if (p->GetInfo(&mine) == zerr::kSuccess && mine.partitionKey == id.partitionKey) return p;
    }
    return nullptr;
  }
  if (id.flags & 1u) return FindPartitionIn(disk, id);
  return FindPartitionIn(disk->GetExtendedPartition(), id);
}

std::uint64_t PartitionFirstSector(CVObject* partition) {
  return IsPartitionObject(partition) ? static_cast<CPartitionBase*>(partition)->GetFirstSector() : 0;
}

void CollectBusyLetters(CPc* pc, std::uint8_t* letters) {
  if (!pc) return;
  for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o)) {
    CHardDisk* disk = AsDisk(o);
    if (!disk) continue;
    for (CPartitionBase* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p, true)) {
      const std::int32_t n = p->GetDriveNumber();
      // Drive letter numbers count from 1 ('A').
      if (n >= 1 && n <= 26) letters[n - 1] = 1;
    }
  }
}
