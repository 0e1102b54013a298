// A Linux swap area from hostile bytes, past its probe: the input is a
// sparse image of a 4 MiB partition (vavezu/core/fuzz/FuzzImage.h). The core
// identifies and checks it (signature, version, page count, bad-page list,
// label), resizes it to 2 and to 8 MiB and copies it.
#include <cstddef>
#include <cstdint>

#include "vavezu/fsengines/fuzz/VolumeJobs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzzjobs::RunOnSparseImage(data, size, 8192, {0x82, 4096, 16384, true});
}
