#include "backup/partition/DynamicDisk.h"

#include <algorithm>
#include <cstring>

#include "engine/core/Dispatch.h"
#include "engine/model/DynamicVolume.h"
#include "engine/model/HardDisk.h"

namespace backup {

bool IsGptDynamic(CHardDisk* disk) { return disk->IsDynamic() && (disk->IsGpt() || disk->IsDynamicGpt()); }

EngineError LdmAreaRuns(CHardDisk* disk, std::vector<std::pair<std::uint64_t, std::uint64_t>>* runs) {
  runs->clear();
  if (!disk->IsDynamic()) return kNotSupported;
  const std::uint64_t total = disk->GetDeviceSectorCount();
  const std::uint64_t first = disk->GetLdmLogicalStart(), count = disk->GetLdmLogicalCount();
  // An MBR disk's private header lies in the first track, before the
  // logical disk; a GPT disk's logical disk is its LDM data partition, its
  // tables and the LDM metadata partition outside it.
  const std::uint64_t before = IsGptDynamic(disk) ? 34 : 7;
  if (first < before || count == 0 || first > total || count > total - first) return kNotSupported;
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
