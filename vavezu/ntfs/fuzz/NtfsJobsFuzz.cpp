// The NTFS engine's jobs on a hostile volume: the input is a sparse image
// of an 8 MiB partition (vavezu/core/fuzz/FuzzImage.h). The core identifies
// and checks the volume, shrinks it to 6 MiB, moves it by 2 MiB, copies it
// onto a second disk, grows it to 12 MiB, defragments its $MFT alone and
// then its files and $MFT. Every job is held to VolumeJobs.h's rules.
#include <cstddef>
#include <cstdint>

#include "vavezu/fsengines/fuzz/VolumeJobs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzzjobs::RunOnSparseImage(data, size, 16384, {.typeId = 0x07, .shrinkTo = 12288, .growTo = 24576,
                                                        .copy = true, .defrag = true, .moveBy = 4096});
}
