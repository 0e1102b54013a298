// A ReiserFS volume from hostile bytes, past its probe: the input is a
// sparse image of a 24 MiB partition (vavezu/core/fuzz/FuzzImage.h). The
// core identifies it, checks a resize and resizes it to 11 and to 32 MiB and
// copies it: the super block, the bitmaps, the journal header and the tree
// from its root down to every leaf are read, and a shrink moves the blocks
// the tree names.
#include <cstddef>
#include <cstdint>

#include "vavezu/fsengines/fuzz/VolumeJobs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzzjobs::RunOnSparseImage(data, size, 49152, {0x83, 22528, 65536, true});
}
