// HFS+ volumes from hostile bytes: mount (journal replay on a disk that
// refuses writes), walk the catalog folder by folder (bounded), read the
// start and end of every file, and ask the volume's control codes.
#include "ZYNK_SDK/fuzz/DriverFuzz.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkit::FuzzVolume(data, size, ZYNK::ZYNK_FS_HFSPLUS, {1u, 10u, 11u, 12u, 13u, 14u, 15u, 21u, 33u},
                      ZYNK::kHfsOptionReplayJournal);
  return 0;
}
