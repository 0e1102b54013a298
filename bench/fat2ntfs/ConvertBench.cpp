// Converts the volume of an image's first partition in place, with restart
// support as a partition job has it, and prints the elapsed seconds, the
// sectors read and the sectors written; convert_vs_dd.sh compares that
// with dd moving as much on the same image.
//
//   zfs-convert IMAGE FIRST SECTORS ntfs     (FAT to NTFS)
//   zfs-convert IMAGE FIRST SECTORS fat32    (NTFS to FAT32)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/BenchImage.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vossel/vossel.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s IMAGE FIRST SECTORS ntfs|fat32\n", argv[0]);
    return 2;
  }
  const CBenchImage image(argv[1]);
  if (!image.ok()) return 1;
  RegisterFsCore();
  DiskIoTiming timing{};
  timing.readDrive = 0x80;
  timing.writeDrive = 0x80;
  SetDiskIoTiming(&timing);
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.firstSector = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
  r.sectorCount = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
  r.maxSectorCount = r.sectorCount;
  const bool toNtfs = std::strcmp(argv[4], "ntfs") == 0;
  r.typeId = toNtfs ? 0x07 : 0x0C;
  r.fsKind = toNtfs ? fscore::kFsNtfs : fscore::kFsFat32;
  r.reservedSectors = toNtfs ? 0 : 32;
  // A program prepares its message tables once, at its first message; the
  // clock is for the conversion alone.
  (void)getMessage(0);
  const auto t0 = std::chrono::steady_clock::now();
  const EngineError code = ResizePartitionFs(&r, nullptr, nullptr);
  CloseBlockDevices();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (code != 0) {
    std::fprintf(stderr, "conversion failed: %u\n", code);
    return 1;
  }
  std::printf("%.4f %llu %llu\n", s, static_cast<unsigned long long>(timing.readSectors.Get()),
              static_cast<unsigned long long>(timing.writeSectors.Get()));
  return 0;
}
