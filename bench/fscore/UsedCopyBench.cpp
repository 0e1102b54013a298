// Copies the volume of one image onto another with the sector mover and the
// file-system core registered, and prints the elapsed seconds and the
// sectors written; copy_vs_partclone.sh compares that with partclone and dd.
//
//   zfs-copy SOURCE TARGET SECTORS          (only the used sectors)
//   zfs-copy SOURCE TARGET SECTORS all      (every sector)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "bio/DiskDevice.h"
#include "vavezu/core/SectorMover.h"
#include "vavezu/fsengines/FsCore.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOURCE TARGET SECTORS [all]\n", argv[0]);
    return 2;
  }
  bio::BioPaths().traceFile.clear();
  bio::CImageDiskSource source({argv[1], argv[2]});
  bio::SetDiskSource(&source);
  bio::CMemoryCmos cmos;
  bio::SetCmos(&cmos);
  if (InitBlockDevices(127) != 0 || GetDiskCount() != 2) {
    std::fprintf(stderr, "cannot open %s and %s\n", argv[1], argv[2]);
    return 1;
  }
  RegisterFsCore();
  DiskIoTiming timing{};
  timing.writeDrive = 0x81;
  SetDiskIoTiming(&timing);
  SectorMoveJob job{};
  job.sourceDisk = 0x80;
  job.targetDisk = 0x81;
  job.sectorCount = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
  job.transferFlags = argc > 4 && std::strcmp(argv[4], "all") == 0 ? fscore::kMoveEverySector : 0;
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint32_t code = MovePartSectors(&job);
  CloseBlockDevices();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (code != 0) {
    std::fprintf(stderr, "copy failed: %u\n", code);
    return 1;
  }
  std::printf("%.3f %u\n", s, static_cast<unsigned>(timing.writeSectors));
  return 0;
}
