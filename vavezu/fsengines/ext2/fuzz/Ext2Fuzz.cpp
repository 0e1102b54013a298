// An ext2 or ext3 volume from hostile bytes, past its probe: the input is a
// sparse image of a 16 MiB partition (vavezu/core/fuzz/FuzzImage.h). The
// core identifies and checks it, shrinks it to 10 MiB, moves it by 4 MiB,
// copies it and grows it to 24 MiB, reading its super block, group
// descriptors, bitmaps, inodes and their block lists as the resize does;
// every job is held to VolumeJobs.h's rules.
#include <cstddef>
#include <cstdint>

#include "vavezu/fsengines/fuzz/VolumeJobs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzzjobs::RunOnSparseImage(data, size, 32768, {.typeId = 0x83, .shrinkTo = 20480, .growTo = 49152, .copy = true, .moveBy = 8192});
}
