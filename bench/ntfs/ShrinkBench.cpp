// Shrinks the NTFS volume at a sector of an image (0: the volume fills the
// image) to a number of 512-byte sectors through the engine's resize job in
// fast mode (no restart record; the result made durable at the end);
// prints the seconds. shrink_vs_ntfsresize.sh compares the time with
// ntfsresize.
//
//   zntfs-shrink IMAGE SECTORS [FIRST_SECTOR]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDevice.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/ntfs/NtfsJobs.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IMAGE SECTORS\n", argv[0]);
    return 2;
  }
  bio::BioPaths().traceFile.clear();
  bio::CImageDiskSource source({argv[1]});
  bio::SetDiskSource(&source);
  if (InitBlockDevices(127) != 0 || GetDiskCount() != 1) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  FsJobParams job{};
  job.disk = 0x80;
  job.partType = 0x07;
  job.fsType = 4;
  job.modes = fscore::kModeFast;
  job.firstSector = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 0;
  job.hiddenSectors = job.firstSector;
  job.sectorCount = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  job.maxSectors = job.sectorCount;
  job.targetDisk = fscore::kInPlace;
  const auto start = std::chrono::steady_clock::now();
  const EngineError e = NtfsResize(&job);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  CloseBlockDevices();
  if (e != 0) {
    std::fprintf(stderr, "resize failed: 0x%X\n", static_cast<unsigned>(e));
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}
