// Merges the NTFS volume of one partition of an image into the one of
// another through the core's merge job (fast mode: no restart record, no
// flush after each write) and prints the elapsed seconds; merge_vs_dd.sh
// compares that with dd.
//
//   zntfs-merge IMAGE KEEP_FIRST KEEP_SECTORS JOIN_FIRST JOIN_SECTORS FOLDER
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/BenchImage.h"
#include "bio/BlockDevices.h"
#include "engine/model/FsServices.h"
#include "vavezu/fsengines/FsCore.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s IMAGE KEEP_FIRST KEEP_SECTORS JOIN_FIRST JOIN_SECTORS FOLDER\n", argv[0]);
    return 2;
  }
  const CBenchImage image(argv[1]);
  if (!image.ok()) return 1;
  RegisterFsCore();
  PartitionRecord r[2]{};
  for (int i = 0; i < 2; ++i) {
    r[i].biosDisk = 0x80;
    r[i].typeId = 0x07;
    r[i].firstSector = static_cast<std::uint32_t>(std::strtoul(argv[2 + 2 * i], nullptr, 0));
    r[i].sectorCount = static_cast<std::uint32_t>(std::strtoul(argv[3 + 2 * i], nullptr, 0));
    r[i].maxSectorCount = r[i].sectorCount;
    r[i].fsKind = 4;
    r[i].flagsC = 0x02;  // the job's modes: fast
  }
  const auto t0 = std::chrono::steady_clock::now();
  const EngineError code = GetFsJobServices().merge(&r[0], &r[1], argv[6], true, kMergeStaysNtfs, nullptr, nullptr);
  CloseBlockDevices();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (code != 0) {
    std::fprintf(stderr, "merge failed: %#x\n", code);
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}
