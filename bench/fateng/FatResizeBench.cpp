// Resizes the FAT volume of a disk image's first partition through the
// core's job entry point (fast mode: no restart record, no flush after each
// write) and prints the elapsed seconds; resize_vs_fatresize.sh compares
// that with fatresize.
//
//   zfat-resize IMAGE FIRST_SECTOR NEW_SECTORS PARTITION_TYPE
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "bio/DiskDevice.h"
#include "bench/BenchImage.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/FsJobs.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s IMAGE FIRST_SECTOR NEW_SECTORS PARTITION_TYPE\n", argv[0]);
    return 2;
  }
  const CBenchImage image(argv[1]);
  if (!image.ok()) return 1;
  RegisterFsCore();
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = static_cast<std::uint8_t>(std::strtoul(argv[4], nullptr, 16));
  r.firstSector = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
  r.sectorCount = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
  r.maxSectorCount = static_cast<std::uint32_t>(GetDiskSizeSectors(0) - r.firstSector);
  r.fsKind = 2;
  r.fatCount = 2;
  r.reservedSectors = 32;
  r.flagsC = 0x02;  // the job's modes: fast (no restart record, no flush after each write)
  // The job keeps the volume's own cluster size.
  std::uint8_t boot[512];
  DriveParams dp{};
  if (GetDriveParameters(0x80, &dp, 0) != 0 || AbsRW(0, &dp, r.firstSector, 1, boot) != 0) return 1;
  r.sectorsPerCluster = boot[13];
  const auto t0 = std::chrono::steady_clock::now();
  const EngineError code = ResizePartitionFs(&r, nullptr, nullptr);
  CloseBlockDevices();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (code != 0) {
    std::fprintf(stderr, "resize failed: %#x\n", code);
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}
