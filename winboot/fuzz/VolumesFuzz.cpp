// The Windows installations, BOOT.INI files and hives found on the FAT
// volumes of a disk from hostile bytes. The input is a sparse disk
// (bio/fuzz/SparseImage.h), seeded with disks that sfdisk, mkfs.fat and
// mcopy made (make_volumes_corpus.sh).
// Reading (the installation scan with versions and server hives, the
// BOOT.INI map) writes nothing, and what it reports names partitions of the
// disk. Then, in real mode through the file-system driver, the BOOT.INI map
// is corrected, the Vista-family SYSTEM hives are patched for new hardware,
// drive letters, volume keys and BCD loaders follow a move of each
// partition: every sector written lies inside a volume, and a map once
// corrected needs no second correction.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bio/TestDisks.h"
#include "bio/fuzz/SparseImage.h"
#include "common/Packed.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "engine/model/fuzz/ModelFuzzRig.h"
#include "winboot/BcdStore.h"
#include "winboot/BootIniMap.h"
#include "winboot/UniversalRestore.h"
#include "winboot/WinInstall.h"
#include "winboot/WinReferences.h"
#include "winboot/WinVersion.h"
#include "zynkhost/DriverServices.h"

namespace {

constexpr std::uint32_t kLeastSectors = 64, kMostSectors = 1u << 16;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct RealMode {
  RealMode() { EnterRealMode(); }
  ~RealMode() { LeaveRealMode(); }
};

std::vector<CPartitionBase*> Volumes(CHardDisk* disk) {
  std::vector<CPartitionBase*> out;
  for (CPartitionBase* p = disk->GetNextVolumePartition(nullptr); p && out.size() < 16; p = disk->GetNextVolumePartition(p))
    out.push_back(p);
  return out;
}

bool NamesPartitionOf(const WinInstallInfo& r, const std::vector<CPartitionBase*>& volumes) {
  for (CPartitionBase* p : volumes)
    if (SamePartition(r, p)) return true;
  return false;
}

void CheckMap(const CBootIniMap& map, CHardDisk* disk, const std::vector<CPartitionBase*>& volumes) {
  for (const BootPartitionRecord& r : map.Records()) {
    Check(std::find(volumes.begin(), volumes.end(), r.partition) != volumes.end());
    Check(r.arc == ArcPartitionNumber(disk, r.partition));
    for (const BootEntry& e : r.entries) Check(e.path.size() <= 31 && e.partition != 0);
  }
  for (const BootIniInstall& i : map.Installs()) {
    Check(i.folder.size() <= 31 && !i.folder.empty());
    for (std::size_t link : i.links) Check(link < map.Records().size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterDriverServices();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  const std::uint32_t sectors = std::clamp(sparse::Sectors(data, size), kLeastSectors, kMostSectors);
  auto undo = std::make_shared<bio::CUndoDisk>(sparse::MemoryDisk(data, size, sectors));
  CModelFuzzRig rig(undo);
  CHardDisk* disk = rig.Load();
  if (!disk) return 0;
  const std::vector<CPartitionBase*> volumes = Volumes(disk);

  // ---- reading ----
  CWinInstallList list;
  const std::uint32_t count = list.ScanDisk(disk, true, true);
  Check(count == list.Records().size());
  for (const WinInstallInfo& r : list.Records()) {
    Check(NamesPartitionOf(r, volumes));
    Check(std::memchr(r.folder, 0, sizeof r.folder) != nullptr);
    Check(!r.hasBootmgr || r.hasBcd);
    Check(r.hasWindowsFolder == (r.folder[0] != 0));
    if (r.hasWindowsFolder)
      for (CPartitionBase* p : volumes)
        if (SamePartition(r, p)) Check(IsServerInstallation(p, r.folder) == (r.server != 0));
  }
  for (CPartitionBase* p : volumes) (void)GetWindowsVersionFlags(p, nullptr);
  CBootIniMap map;
  if (map.Scan(disk) == 0) CheckMap(map, disk, volumes);
  Check(undo->WrittenSectors().empty());

  // ---- writing through the driver ----
  {
    RealMode real;
    if (map.Scan(disk) == 0 && map.Correct()) {
      CBootIniMap again;
      Check(again.Scan(disk) == 0);
      CheckMap(again, disk, volumes);
      Check(!again.Correct());
    }
    list.ScanDisk(disk, true, true);
    for (CPartitionBase* p : volumes) {
      UniversalRestoreRequest request;
      request.options.addIdeControllers = 1;
      (void)UniversalRestorePartition(p, request);
      PartMoveRecord move{};
      move.oldSignature = disk->ReadDiskSignature();
      move.oldOffset = std::uint64_t{p->GetFirstSector()} * 512;
      move.oldLength = std::uint64_t{p->GetSectorCount()} * 512;
      move.newSignature = move.oldSignature;
      move.newOffset = move.oldOffset + (1u << 20);
      move.newLength = move.oldLength;
      (void)FixMountedDevices(list, p, &move, nullptr);
      (void)FixBcdOfPartition(list, p, &move, BcdFixMode{});
      BcdFixMode add;
      add.add = true;
      add.kind = bcd::kVista;
      (void)FixBcdOfPartition(list, p, &move, add);
      (void)RepairVolumeClassKeysOfPartition(list, p);
    }
  }
  for (std::uint64_t s : undo->WrittenSectors()) {
    bool inside = false;
    for (CPartitionBase* p : volumes)
      inside = inside || (s >= p->GetFirstSector() && s < std::uint64_t{p->GetFirstSector()} + p->GetSectorCount());
    Check(inside);
  }
  return 0;
}
