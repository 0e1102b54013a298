// Reads or writes a whole disk image through AbsRW in 4 MiB runs and prints the
// elapsed seconds; absrw_vs_dd.sh compares that with dd bs=4M.
//
//   zbio-absrw IMAGE read
//   zbio-absrw IMAGE write flush     (every run made durable, like dd oflag=dsync)
//   zbio-absrw IMAGE write noflush   (one flush at the end, like dd conv=fdatasync)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDevice.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IMAGE read|write [flush|noflush]\n", argv[0]);
    return 2;
  }
  const std::string image = argv[1];
  const bool write = std::strcmp(argv[2], "write") == 0;
  const bool flush = argc < 4 || std::strcmp(argv[3], "noflush") != 0;
  bio::BioPaths().traceFile.clear();
  bio::CImageDiskSource source({image});
  bio::SetDiskSource(&source);
  if (InitBlockDevices(127) != 0 || GetDiskCount() != 1) {
    std::fprintf(stderr, "cannot open %s\n", image.c_str());
    return 1;
  }
  DriveParams dp{};
  GetDriveParameters(0x80, &dp, 0);
  if (!flush) dp.ioFlags = bio::kIoNoFlush;
  constexpr std::uint32_t kRun = 8192;  // 4 MiB
  // Page-aligned, as dd's buffer is, so both copy from the page cache alike.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> buf(
      static_cast<std::uint8_t*>(std::aligned_alloc(4096, kRun * 512)), &std::free);
  if (!buf) return 1;
  for (std::uint32_t i = 0; i < kRun * 512; ++i) buf.get()[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  const std::uint64_t total = GetDiskSizeSectors(0);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t s = 0; s < total; s += kRun) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kRun, total - s));
    const EngineError e = AbsRW(write ? bio::kAbsWrite : 0, &dp, s, n, buf.get());
    if (e != 0) {
      std::fprintf(stderr, "AbsRW failed at sector %llu: %u\n", static_cast<unsigned long long>(s), e);
      return 1;
    }
  }
  CloseBlockDevices();
  if (write && !flush) {
    const int fd = open(image.c_str(), O_RDWR);
    if (fd < 0 || fdatasync(fd) != 0) return 1;
    close(fd);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f\n", secs);
  return 0;
}
