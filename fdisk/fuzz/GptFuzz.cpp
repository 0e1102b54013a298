// GPT headers and arrays: the input is the whole disk (its last sector holds
// the backup header), at least 64 KiB.
#include "fdisk/fuzz/FuzzDisk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (4u << 20)) return 0;
  std::uint64_t bytes = (size + 511) / 512 * 512;
  if (bytes < 65536) bytes = 65536;
  CFuzzDisk disk(data, size, bytes);
  FuzzScan(&disk);
  return 0;
}
