// Resizes the ext2/ext3 volume at a sector of an image file (0: the volume
// fills the image), in place, through the core's entry point in fast mode,
// and prints the elapsed seconds; resize_vs_resize2fs.sh compares that with
// resize2fs.
//
//   zext2-resize IMAGE NEW_SECTORS [FIRST_SECTOR]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "bio/DiskDevice.h"
#include "bench/BenchImage.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/fsengines/FsJobs.h"
#include "zynkhost/DriverServices.h"

// Whether the superblock of the volume at `first` names a journal: the job
// then keeps the volume ext3 (asking for ext2 would take the journal off).
static bool HasJournal(const char* path, std::uint64_t first) {
  std::ifstream in(path, std::ios::binary);
  unsigned char compat[4] = {};
  in.seekg(static_cast<std::streamoff>(first * 512 + 1024 + 0x5C));
  in.read(reinterpret_cast<char*>(compat), sizeof compat);
  return in && (compat[0] & 0x04) != 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IMAGE NEW_SECTORS [FIRST_SECTOR]\n", argv[0]);
    return 2;
  }
  const CBenchImage image(argv[1]);
  if (!image.ok()) return 1;
  RegisterFsCore();
  // An ext3 volume keeps its journal through the driver's journal calls.
  RegisterDriverServices();
  const std::uint32_t sectors = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = 0x83;
  r.firstSector = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0)) : 0;
  r.sectorCount = sectors;
  r.maxSectorCount = 0xFFFFFFFF;
  r.fsKind = HasJournal(argv[1], r.firstSector) ? fscore::kFsExt3 : fscore::kFsExt2;
  r.flagsC = 0x02;  // fast mode: a benchmark image needs no restart support (resize2fs keeps none)
  const auto t0 = std::chrono::steady_clock::now();
  const EngineError e = ResizePartitionFs(&r, nullptr, nullptr);
  CloseBlockDevices();
  UnregisterDriverServices();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (e != 0) {
    std::fprintf(stderr, "resize failed: %#x\n", e);
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}
