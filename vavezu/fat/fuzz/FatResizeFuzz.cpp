// The FAT engine's resize of a hostile volume through the operation core.
// The input's first byte picks the partition: FAT12 in 8 MiB (shrunk to 6,
// grown to 12), FAT16 in 32 MiB (to 20 and 48) or FAT32 in 64 MiB (to 48
// and 96); the rest is a sparse image of it (vavezu/core/fuzz/FuzzImage.h).
// The core identifies and checks the volume, checks each resize's
// parameters and shrinks it, then grows it. Every job ends, writes only
// inside the volume it changes, and leaves a volume the check accepted one
// the check accepts.
#include <cstddef>
#include <cstdint>

#include "vavezu/fsengines/fuzz/VolumeJobs.h"

namespace {

struct Geometry {
  std::uint32_t sectors;
  fuzzjobs::Plan plan;
};

constexpr Geometry kGeometries[] = {
    {16384, {.typeId = 0x01, .shrinkTo = 12288, .growTo = 24576}},
    {65536, {.typeId = 0x06, .shrinkTo = 40960, .growTo = 98304}},
    {131072, {.typeId = 0x0C, .shrinkTo = 98304, .growTo = 196608}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Geometry& g = kGeometries[data[0] % (sizeof kGeometries / sizeof kGeometries[0])];
  return fuzzjobs::RunOnSparseImage(data + 1, size - 1, g.sectors, g.plan);
}
