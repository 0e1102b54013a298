// Moves a range of sectors of a disk image with the sector mover and prints
// the elapsed seconds; mover_vs_dd.sh compares that with dd on the same range.
//
//   zfat-move IMAGE FROM TO COUNT            (a plain copy: no flush per request)
//   zfat-move IMAGE FROM TO COUNT restart    (restartable: every chunk durable and recorded)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "bio/DiskDevice.h"
#include "bench/BenchImage.h"
#include "vavezu/core/SectorMover.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s IMAGE FROM TO COUNT [restart]\n", argv[0]);
    return 2;
  }
  const CBenchImage image(argv[1]);
  if (!image.ok()) return 1;
  SectorMoveJob job{};
  job.sourceDisk = job.targetDisk = 0x80;
  job.sourceFirstSector = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
  job.targetFirstSector = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
  job.sectorCount = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 0));
  job.transferFlags = argc > 5 && std::strcmp(argv[5], "restart") == 0 ? 0x01 : 0;
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint32_t code = MovePartSectors(&job);
  // A plain copy is made durable once at the end, as dd conv=fdatasync does.
  FlushAll();
  CloseBlockDevices();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (code != 0) {
    std::fprintf(stderr, "move failed: %u\n", code);
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}
