// ISO 9660 images from hostile bytes: descriptor checks, directory records,
// joined pieces of files and reads of every file.
#include "ZYNK_SDK/fuzz/DriverFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkit::FuzzVolume(data, size, ZYNK::ZYNK_FS_ISO9660);
  return 0;
}
