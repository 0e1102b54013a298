// Runs one NTFS job of the engine on a disk image's partition through the
// core's job entry points and prints the elapsed seconds; defrag_vs_dd.sh
// compares that with dd copying as much. Fast mode (no restart record, no
// flush after each write) unless `safe` is given last: then the job keeps
// its restart record on the disk, as a queued job does.
//
//   zntfs-engine IMAGE FIRST_SECTOR SECTORS defrag [safe]
//   zntfs-engine IMAGE FIRST_SECTOR SECTORS clusters SECTORS_PER_CLUSTER [safe]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "bio/DiskDevice.h"
#include "bench/BenchImage.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/FsJobs.h"

int main(int argc, char** argv) {
  const bool safe = argc > 5 && std::strcmp(argv[argc - 1], "safe") == 0;
  const int args = argc - (safe ? 1 : 0);
  const bool defrag = args == 5 && std::strcmp(argv[4], "defrag") == 0;
  const bool clusters = args == 6 && std::strcmp(argv[4], "clusters") == 0;
  if (!defrag && !clusters) {
    std::fprintf(stderr, "usage: %s IMAGE FIRST_SECTOR SECTORS defrag | clusters SECTORS_PER_CLUSTER [safe]\n", argv[0]);
    return 2;
  }
  const CBenchImage image(argv[1]);
  if (!image.ok()) return 1;
  RegisterFsCore();
  // The host agrees to what the defragmentation asks (its report first).
  SetFsQuestionFunc([](int, int) { return 1; });
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = 0x07;
  r.firstSector = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
  r.sectorCount = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
  r.maxSectorCount = r.sectorCount;
  r.fsKind = 4;
  r.flagsC = safe ? 0 : 0x02;  // the job's modes: fast (no restart record, no flush after each write)
  // What the job really read and wrote, beside the figure the script assumes.
  DiskIoTiming timing{};
  timing.readDrive = 0x80;
  timing.writeDrive = 0x80;
  SetDiskIoTiming(&timing);
  const auto t0 = std::chrono::steady_clock::now();
  EngineError code = 0;
  if (defrag) {
    code = DefragmentNtfsVolume(&r, 0x800);
  } else {
    r.sectorsPerCluster = static_cast<std::uint8_t>(std::strtoul(argv[5], nullptr, 0));
    code = ResizePartitionFs(&r, nullptr, nullptr);
  }
  CloseBlockDevices();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (code != 0) {
    std::fprintf(stderr, "job failed: %#x\n", code);
    return 1;
  }
  std::fprintf(stderr, "%s: %.1f MB read, %.1f MB written\n", argv[4], timing.readSectors.Get() * 512 / 1e6,
               timing.writeSectors.Get() * 512 / 1e6);
  std::printf("%.3f\n", s);
  return 0;
}
