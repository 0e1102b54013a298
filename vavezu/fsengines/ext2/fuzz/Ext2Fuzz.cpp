// An ext2 or ext3 volume from hostile bytes, past its probe: the input is a
// sparse image of a 16 MiB partition (vavezu/core/fuzz/FuzzImage.h). The
// core identifies and checks it and resizes it to 10 and to 24 MiB and
// copies it, reading its super block, group descriptors, bitmaps, inodes and
// their block lists as the resize does.
#include <cstddef>
#include <cstdint>

#include "vavezu/fsengines/fuzz/VolumeJobs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzzjobs::RunOnSparseImage(data, size, 32768, {0x83, 20480, 49152, true});
}
