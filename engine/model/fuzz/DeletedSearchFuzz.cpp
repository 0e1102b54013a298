// The deleted-partition search over free space that holds hostile bytes: a
// disk of 64 cylinders with one partition on its first cylinder keeps the
// input from its third cylinder on, and the search runs over the 8 Ki
// sectors there with the scan mode and file-system mask of the input's first
// two bytes. Whatever the sectors say, the scan stays inside the free space
// and ends, and a volume it reports lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/Packed.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/fuzz/ModelFuzzRig.h"

namespace {
constexpr std::uint64_t kDiskSectors = 64 * 16065;
constexpr std::uint32_t kInputAt = 2 * 16065;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 2 * 1024 * 1024) return 0;
  auto mem = std::make_shared<bio::CMemoryDisk>(kDiskSectors);
  std::uint8_t mbr[512] = {};
  std::uint8_t* e = mbr + 446;
  e[4] = 0x83;
  zbits::PutLE32(e + 8, 63);
  zbits::PutLE32(e + 12, 16065 - 63);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  mem->Poke(0, mbr, sizeof mbr);
  mem->Poke(std::uint64_t{kInputAt} * 512, data + 2, size - 2);
  CModelFuzzRig rig(mem);
  CHardDisk* disk = rig.Load();
  if (!disk) return 0;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false)) {
    if (!p->IsFreeSpace() || p->GetLastSector() < kInputAt) continue;
    DeletedPartitionSearch req{};
    req.firstSector = kInputAt - (data[0] >> 1);
    req.lastSector = kInputAt + 8191;
    req.mode = data[0] & 1;
    req.fsMask = data[1];
    auto bytes = std::make_unique<std::uint8_t[]>(sizeof req);
    std::memcpy(bytes.get(), &req, sizeof req);
    if (p->SearchDeletedPartitions(bytes.get()) != 0) continue;
    std::memcpy(&req, bytes.get(), sizeof req);
    const std::uint64_t first = req.record.firstSector, count = req.record.sectorCount;
    if (first < p->GetFirstSector() || count == 0 || first + count - 1 > p->GetLastSector()) std::abort();
  }
  return 0;
}
