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

namespace {

// Finds the vanished partitions' loaders and removes them; open(writable)
// gives the store's file for each pass (a host file is opened afresh after
// each removal, which replaced it).
template <typename Open>
bool Purge(CPc* pc, Open open) {
  BcdPurgeList purge;
  purge.pc = pc;
  std::uint32_t count = 0;
  if (!pc || !open(false, [&](IRegHiveFile* file) {
        return BcdForEachDeviceElement(file, CheckBcdDevice, &purge, &count);
      }) || count == 0)
    return false;
  bool removed = false;
  for (const auto& entry : purge.mbr)
    removed = open(true, [&entry](IRegHiveFile* file) {
      return BcdRemoveMbrEntries(file, entry.first, entry.second);
    }) || removed;
  for (const auto& ids : purge.gpt)
    removed = open(true, [&](IRegHiveFile* file) {
      return BcdRemoveGptEntries(file, ids.data(), ids.data() + 16);
    }) || removed;
  return removed;
}

}  // namespace

bool PurgeVanishedBcdEntries(const std::string& storePath, CPc* pc) {
  return Purge(pc, [&](bool writable, auto work) {
    CRegHiveHostFile file;
    return file.Open(storePath, writable) == zerr::kSuccess && work(&file) == zerr::kSuccess;
  });
}

bool PurgeVanishedBcdEntriesInStore(IRegHiveFile* file, CPc* pc) {
  return file && Purge(pc, [&](bool, auto work) { return work(file) == zerr::kSuccess; });
}
