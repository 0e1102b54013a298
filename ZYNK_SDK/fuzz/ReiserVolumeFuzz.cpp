// ReiserFS volumes from hostile bytes: superblock checks, tree searches with
// node checks, directory items and file pieces read in turn.
#include "ZYNK_SDK/fuzz/DriverFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkit::FuzzVolume(data, size, ZYNK::ZYNK_FS_REISER);
  return 0;
}
