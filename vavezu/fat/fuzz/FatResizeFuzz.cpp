// The FAT engine's resize, move and copy of a hostile volume through the
// operation core. The input's first byte picks the partition: FAT12 in
// 8 MiB (shrunk to 6, moved by 2, grown to 12), FAT16 in 32 MiB (to 20, by
// 8, to 48) or FAT32 in 64 MiB (to 48, by 16, to 96); the rest is a sparse
// image of it (vavezu/core/fuzz/FuzzImage.h). The core identifies and
// checks the volume, checks each resize's parameters and shrinks it, moves
// it, copies it onto a second disk, then grows it. Every job is held to
// VolumeJobs.h's rules.
#include <cstddef>
#include <cstdint>

#include "vavezu/fsengines/fuzz/VolumeJobs.h"

namespace {

struct Geometry {
  std::uint32_t sectors;
  fuzzjobs::Plan plan;
};

constexpr Geometry kGeometries[] = {
    {16384, {.typeId = 0x01, .shrinkTo = 12288, .growTo = 24576, .copy = true, .moveBy = 4096}},
    {65536, {.typeId = 0x06, .shrinkTo = 40960, .growTo = 98304, .copy = true, .moveBy = 16384}},
    {131072, {.typeId = 0x0C, .shrinkTo = 98304, .growTo = 196608, .copy = true, .moveBy = 32768}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Geometry& g = kGeometries[data[0] % (sizeof kGeometries / sizeof kGeometries[0])];
  return fuzzjobs::RunOnSparseImage(data + 1, size - 1, g.sectors, g.plan);
}
