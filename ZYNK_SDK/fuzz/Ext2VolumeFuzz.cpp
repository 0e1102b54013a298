// Ext2/ext3 volumes from hostile bytes: superblock and group checks, inode
// and block-map walks, directory scans and reads of every file.
#include "ZYNK_SDK/fuzz/DriverFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkit::FuzzVolume(data, size, ZYNK::ZYNK_FS_EXT2);
  return 0;
}
