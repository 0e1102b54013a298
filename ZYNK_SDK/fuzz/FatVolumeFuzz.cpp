// FAT volumes from hostile bytes: mount, walk every folder (bounded), read
// the start and end of every file, and query the volume's figures.
#include "ZYNK_SDK/fuzz/DriverFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkit::FuzzVolume(data, size, ZYNK::ZYNK_FS_FAT12 | ZYNK::ZYNK_FS_FAT16 | ZYNK::ZYNK_FS_FAT32);
  return 0;
}
