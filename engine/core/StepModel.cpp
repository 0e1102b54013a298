#include "engine/core/StepModel.h"

#include <cstring>
#include <new>

#include "engine/core/EngineStart.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"

namespace {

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

// A partition key is the partition's first sector: ids that name a
// partition by where it starts find it whatever its place in the lists, the
// extended partition and logical ones included; free space only when no
// partition starts there.
CVObject* FindPartitionByKey(CHardDisk* disk, std::uint32_t key) {
  CPartitionBase* free = nullptr;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true); p; p = disk->GetNextPartition(p, true)) {
    if (p->GetFirstSector() != key) continue;
    if (!p->IsFreeSpace()) return p;
    if (!free) free = p;
  }
  return free;
}

}  // namespace

EngineError LoadPcFromLibrary(CPc* pc, IFDisk* library) {
  if (!pc || !library) return zerr::kBadParameter;
  return pc->LoadFromLibrary(library);
}

EngineError CopyPcModel(CPc* target, CPc* source) {
  if (!target || !source) return zerr::kBadParameter;
  return target->CopyDisksFrom(source);
}

CVObject* FindModelObject(CPc* pc, const ObjectInfo& id) {
  if (!pc) return nullptr;
  const std::int32_t kind = static_cast<std::int32_t>(id.kind.Get());
  if (kind == kKindHardDisk || kind == kKindHardDisk9 || kind == kKindHardDisk10 || kind == kKindHardDisk12)
    return pc->FindDisk(&id, false);
  if (kind != kKindPartition && kind != kKindExtended && kind != kKindDynamicVolume) return nullptr;
  CHardDisk* disk = pc->FindDisk(&id, false);
  if (!disk) return nullptr;
  if (id.partitionKey != 0) return FindPartitionByKey(disk, id.partitionKey);
  if (id.flags & 1u) return FindPartitionIn(disk, id);
  return FindPartitionIn(disk->GetExtendedPartition(), id);
}

std::uint64_t PartitionFirstSector(CVObject* partition) {
  return IsPartitionObject(partition) ? static_cast<CPartitionBase*>(partition)->GetFirstSector() : 0;
}

void CollectBusyLetters(CPc* pc, std::uint8_t* letters) {
  if (pc) pc->CollectDiskEntries(letters);
}
