// The loaders of a BCD store whose partition is gone from the computer.
#include <cstring>

#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "reg/src/RegHiveFile.h"
#include "winboot/BcdStore.h"
#include "winboot/WinReferences.h"
#include "winboot/WinVolume.h"

namespace {
constexpr std::uint32_t kPartitionDevice = 6;
}  // namespace

bool CheckBcdDevice(std::uint8_t* data, std::uint32_t size, void* context) {
  auto* purge = static_cast<BcdPurgeList*>(context);
  if (!purge || !purge->pc || !data || size < sizeof(BcdDeviceElement)) return false;
  BcdDeviceElement e;
  std::memcpy(&e, data, sizeof e);
  // A ramdisk, a file or a boot device is no partition that can vanish.
  if (e.deviceType != kPartitionDevice) return false;
  const bool mbr = e.style == 1;
  CPartitionBase* found = nullptr;
  bool diskFound = false;
  for (CVObject* o = purge->pc->GetFirstChild(); o && !diskFound; o = purge->pc->GetNextChild(o)) {
    if (!IsDiskObject(o)) continue;
    auto* disk = static_cast<CHardDisk*>(o);
    if (mbr ? ReadDiskSignature(disk) != zbits::GetLE32(e.disk) : std::memcmp(disk->GetDiskGuid(), e.disk, 16) != 0)
      continue;
    for (CPartitionBase* p = disk->GetNextVolumePartition(nullptr); p && !found; p = disk->GetNextVolumePartition(p)) {
      const bool same = mbr ? std::uint64_t{p->GetFirstSector()} * 512 == zbits::GetLE64(e.partition)
                            : std::memcmp(p->GetGuidField(), e.partition, 16) == 0;
      if (same) found = p;
    }
    diskFound = found != nullptr;
  }
  if (found && IsReadableVolume(found)) return false;
  if (mbr) {
    purge->mbr.emplace_back(zbits::GetLE32(e.disk), zbits::GetLE64(e.partition));
  } else {
    std::array<std::uint8_t, 32> ids{};
    std::memcpy(ids.data(), e.disk, 16);
    std::memcpy(ids.data() + 16, e.partition, 16);
    purge->gpt.push_back(ids);
  }
  return true;
}

bool PurgeVanishedBcdEntries(const std::string& storePath, CPc* pc) {
  BcdPurgeList purge;
  purge.pc = pc;
  std::uint32_t count = 0;
  {
    CRegHiveHostFile file;
    if (!pc || file.Open(storePath, false) != zerr::kSuccess ||
        BcdForEachDeviceElement(&file, CheckBcdDevice, &purge, &count) != zerr::kSuccess || count == 0)
      return false;
  }
  bool removed = false;
  // Each removal opens the store afresh: the one before replaced the file.
  for (const auto& [signature, offset] : purge.mbr) {
    CRegHiveHostFile file;
    removed = (file.Open(storePath, true) == zerr::kSuccess &&
               BcdRemoveMbrEntries(&file, signature, offset) == zerr::kSuccess) ||
              removed;
  }
  for (const auto& ids : purge.gpt) {
    CRegHiveHostFile file;
    removed = (file.Open(storePath, true) == zerr::kSuccess &&
               BcdRemoveGptEntries(&file, ids.data(), ids.data() + 16) == zerr::kSuccess) ||
              removed;
  }
  return removed;
}
