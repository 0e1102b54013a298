#include "backup/partition/DynamicDisk.h"

#include <algorithm>
#include <cstring>

#include "engine/core/Dispatch.h"
#include "engine/model/DynamicVolume.h"
#include "engine/model/HardDisk.h"

namespace backup {

EngineError LdmAreaRuns(CHardDisk* disk, std::vector<std::pair<std::uint64_t, std::uint64_t>>* runs) {
  runs->clear();
  // A GPT dynamic disk keeps its database in a partition of its own, which
  // is not archived here.
  if (!disk->IsDynamic() || disk->IsGpt() || disk->IsDynamicGpt()) return kNotSupported;
  const std::uint64_t total = disk->GetDeviceSectorCount();
  const std::uint64_t first = disk->GetLdmLogicalStart(), count = disk->GetLdmLogicalCount();
  // The private header lies in the first track, before the logical disk.
  if (first < 7 || count == 0 || first > total || count > total - first) return kNotSupported;
  runs->push_back({0, first});
  if (first + count < total) runs->push_back({first + count, total - first - count});
  return 0;
}

std::vector<CPartitionBase*> DynamicDiskVolumes(CHardDisk* disk) {
  static const std::uint8_t kZero[16] = {};
  std::vector<CPartitionBase*> list;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false)) {
    if (p->IsFreeSpace() || !IsDynamicVolume(p)) continue;
    const std::uint8_t* guid = p->GetGuidField();
    const bool named = std::memcmp(guid, kZero, 16) != 0;
    if (named && std::any_of(list.begin(), list.end(),
                             [&](CPartitionBase* q) { return std::memcmp(q->GetGuidField(), guid, 16) == 0; }))
      continue;
    list.push_back(p);
  }
  return list;
}

CPartitionBase* FindDynamicVolume(CHardDisk* disk, const std::uint8_t guid[16]) {
  static const std::uint8_t kZero[16] = {};
  if (std::memcmp(guid, kZero, 16) == 0) return nullptr;
  for (CPartitionBase* p : DynamicDiskVolumes(disk))
    if (std::memcmp(p->GetGuidField(), guid, 16) == 0) return p;
  return nullptr;
}

}  // namespace backup
