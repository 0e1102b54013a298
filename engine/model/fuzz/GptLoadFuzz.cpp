// Loading a GPT disk whose first and last sectors are hostile bytes: the first
// half of the input is the start of a 16 MiB disk (protective MBR, primary
// header and entries), the second half its end (backup entries and header).
// Whatever the headers and entries say, the model is built within the disk
// and within bounded work, and every partition it shows can be described.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionInfo.h"
#include "engine/model/fuzz/ModelFuzzRig.h"

namespace {
constexpr std::uint64_t kDiskSectors = 32768;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1024 || size > 256 * 1024) return 0;
  const std::size_t head = size / 2 / 512 * 512;
  auto mem = std::make_shared<bio::CMemoryDisk>(kDiskSectors);
  mem->Poke(0, data, head);
  mem->Poke(kDiskSectors * 512 - (size - head), data + head, size - head);
  CModelFuzzRig rig(mem);
  if (CHardDisk* disk = rig.Load()) {
    for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false)) {
      PartitionInfo info{};
      info.size = sizeof info;
      p->GetPartitionInfo(&info);
    }
    disk->DumpText();
  }
  return 0;
}
