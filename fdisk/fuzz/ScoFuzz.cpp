// SCO division tables inside type-0x63 partitions: the input is the start of
// a 4 MiB disk.
#include "fdisk/fuzz/FuzzDisk.h"
#include "fdisk/src/ScoItem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  CFuzzDisk disk(data, size, 4u << 20);
  ScoDivisionInfo records[4];
  ReadScoDivisions(&disk, ZYNK_GetMemoryManager(), 63, 255, records);
  FuzzScan(&disk);
  return 0;
}
