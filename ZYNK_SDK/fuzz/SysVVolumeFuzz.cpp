// System V, EAFS and HTFS volumes from hostile bytes: superblock checks,
// slot chains and variable entries, block maps and reads of every file.
#include "ZYNK_SDK/fuzz/DriverFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkit::FuzzVolume(data, size, ZYNK::ZYNK_FS_SYSV | ZYNK::ZYNK_FS_HTFS);
  return 0;
}
