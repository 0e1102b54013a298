// MBR and extended chains: the input is the first sectors of a 1 MiB disk.
#include "fdisk/fuzz/FuzzDisk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  CFuzzDisk disk(data, size, 1u << 20);
  FuzzScan(&disk);
  return 0;
}
