// The file-system core's probe and used-cluster maps, read from a partition
// whose first sectors are arbitrary bytes: whatever the boot sector, FAT,
// superblock, descriptors or $Bitmap say, the readers stay inside the
// partition and either refuse the volume or give a map no larger than it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "engine/core/WipeEnumerators.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/core/FsVolume.h"

namespace {
constexpr std::uint32_t kDiskSectors = 64 * 16065;  // 64 cylinders of 255/63
constexpr std::uint32_t kFirst = 63;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 512 || size > (std::size_t{1} << 20)) return 0;
  auto mem = std::make_shared<bio::CMemoryDisk>(kDiskSectors);
  // One primary from the second track to the end of the disk.
  std::uint8_t mbr[512] = {};
  std::uint8_t* e = mbr + 446;
  e[4] = 0x0C;
  zbits::PutLE32(e + 8, kFirst);
  zbits::PutLE32(e + 12, kDiskSectors - kFirst);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  mem->Poke(0, mbr, sizeof mbr);
  mem->Poke(std::uint64_t{kFirst} * 512, data, size);
  bio::CTestDiskSource source;
  source.Add("mem:0", mem);
  bio::SetDiskSource(&source);
  InitBlockDevices(127);
  RegisterFsCore();
  {
    // The probe with counting, over the disk layer.
    DriveParams drive{};
    if (GetDriveParameters(0x80, &drive, 0) == 0) {
      FsVolumeInfo info{};
      if (ProbeFileSystem(kFirst, &drive, fscore::kProbeCount, &info) == 0 &&
          (info.totalSectors > kDiskSectors - kFirst || info.freeSectors > info.totalSectors))
        std::abort();
      CloseFsContext(&info);
    }
    CPc pc;
    auto* disk = new CHardDisk();
    if (disk->InitFromDrive(&pc, 0) == 0 && pc.AdoptDisk(disk) == 0) {
      for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p;
           p = disk->GetNextPartition(p, true, false)) {
        if (p->IsFreeSpace()) continue;
        FsClusterMap map;
        if (ReadFsClusterMap(p, &map) != 0) continue;
        if (map.bitmap.size() * 8 > std::uint64_t{p->GetSectorCount()} + 8 ||
            map.dataStart + map.clusters * map.sectorsPerCluster > p->GetSectorCount())
          std::abort();  // a map larger than its partition
      }
    } else if (!disk->GetListLink()) {
      delete disk;
    }
  }
  UnregisterFsCore();
  CloseBlockDevices();
  bio::SetDiskSource(nullptr);
  return 0;
}
