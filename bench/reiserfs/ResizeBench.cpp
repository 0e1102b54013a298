// Fills a ReiserFS volume that fills an image file with files, or resizes
// it in place through the core's entry point and prints the elapsed
// seconds; resize_vs_resize_reiserfs.sh compares that with resize_reiserfs.
//
//   zreiser-resize populate IMAGE SMALL_FILES BIG_FILES BIG_MIB
//   zreiser-resize resize IMAGE NEW_SECTORS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "bio/DiskDevice.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/reiserfs/tests/ReiserFixtures.h"

namespace {

int Populate(const char* image, unsigned small, unsigned big, unsigned mib) {
  std::map<std::string, std::string> files;
  std::uint32_t seed = 1;
  for (unsigned i = 0; i < small; ++i) files["many/f" + std::to_string(i)] = "file " + std::to_string(i) + "\n";
  for (unsigned i = 0; i < big; ++i) {
    std::string data(std::size_t{mib} << 20, '\0');
    for (char& c : data) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    files["big/b" + std::to_string(i) + ".bin"] = std::move(data);
  }
  std::string error;
  if (!reiserfix::Populate(image, 0, files, &error)) {
    std::fprintf(stderr, "populate: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

int Resize(const char* image, std::uint32_t sectors) {
  bio::BioPaths().traceFile.clear();
  bio::CImageDiskSource source({image});
  bio::SetDiskSource(&source);
  bio::CMemoryCmos cmos;
  bio::SetCmos(&cmos);
  if (InitBlockDevices(127) != 0 || GetDiskCount() != 1) {
    std::fprintf(stderr, "cannot open %s\n", image);
    return 1;
  }
  RegisterFsCore();
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = 0x83;
  r.firstSector = 0;
  r.sectorCount = sectors;
  r.maxSectorCount = 0xFFFFFFFF;
  r.fsKind = 9;
  r.flagsC = 0x02;  // fast mode: a benchmark image needs no restart support (resize_reiserfs keeps none)
  const auto t0 = std::chrono::steady_clock::now();
  const EngineError e = ResizePartitionFs(&r, nullptr, nullptr);
  CloseBlockDevices();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (e != 0) {
    std::fprintf(stderr, "resize failed: %#x\n", e);
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "populate" && argc == 6)
    return Populate(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]));
  if (verb == "resize" && argc == 4) return Resize(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0)));
  std::fprintf(stderr, "usage: %s populate IMAGE SMALL BIG MIB | resize IMAGE NEW_SECTORS\n", argv[0]);
  return 2;
}
