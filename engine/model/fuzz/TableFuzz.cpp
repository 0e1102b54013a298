// Loading a disk whose first sectors are arbitrary bytes: the MBR, the chain
// of extended boot records and the volumes they point at must be read within
// the disk and within bounded work, whatever they say.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 512 || size > (std::size_t{1} << 20)) return 0;
  // 64 cylinders of 255/63 geometry.
  auto mem = std::make_shared<bio::CMemoryDisk>(64 * 16065);
  mem->Poke(0, data, size);
  bio::CTestDiskSource source;
  source.Add("mem:0", mem);
  bio::SetDiskSource(&source);
  InitBlockDevices(127);
  {
    CPc pc;
    auto* disk = new CHardDisk();
    if (disk->InitFromDrive(&pc, 0) == 0 && pc.AdoptDisk(disk) == 0) {
      for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false)) {
        PartitionInfo info{};
        info.size = sizeof info;
        p->GetPartitionInfo(&info);
      }
      disk->DumpText();
    } else if (!disk->GetListLink()) {
      delete disk;
    }
  }
  CloseBlockDevices();
  bio::SetDiskSource(nullptr);
  return 0;
}
