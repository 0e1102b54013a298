// An engine restart over hostile restart data: the input is a job header the
// file-system core hands back (its first 19 bytes) followed by restart.log.
// The engine starts in restart mode over an 8 MiB image with two primaries:
// it replays the operations the log holds, then brings the partition table in
// line with the finished job. Whatever the log and the header say, the start
// ends, and nothing outside the image and the engine folder is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Packed.h"
#include "engine/core/EngineStart.h"
#include "engine/core/RestartServices.h"
#include "engine/core/StubAct.h"
#include "engine/core/fuzz/ScratchFolder.h"
#include "engine/core/fuzz/SetupFailure.h"

namespace {

constexpr std::uint64_t kDiskBytes = 8u << 20;
constexpr std::size_t kHeaderBytes = 19;

std::string g_dir;
RestartJobHeader g_header;
bool g_pending = false;

const RestartServices kServices = {
    [] { return g_pending; },
    []() -> EngineError {
      g_pending = false;
      return 0;
    },
    []() -> EngineError {
      g_pending = false;
      return 0;
    },
    [](RestartJobHeader* out) {
      *out = g_header;
      return true;
    },
    [] {},
    nullptr,
};

void SetUpOnce() {
  if (!g_dir.empty()) return;
  g_dir = fuzzsetup::MakeScratchFolder("zrestart-fuzz");
  ::mkdir((g_dir + "/eng").c_str(), 0700);
  ::setenv("ZDISK_IMAGES", (g_dir + "/disk0.img").c_str(), 1);
  std::string module = g_dir + "/eng/./.";
  stubAct(0, 528, module.data(), 0);
  SetRestartServices(&kServices);
}

// A fresh image: two primaries, Linux then NTFS, the rest of the disk free.
void WriteImage() {
  const std::string path = g_dir + "/disk0.img";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) fuzzsetup::Fail("creating", path);
  std::uint8_t mbr[512] = {};
  const std::uint32_t parts[2][3] = {{0x83, 2048, 8192}, {0x07, 10240, 4096}};
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* e = mbr + 446 + 16 * i;
    e[4] = static_cast<std::uint8_t>(parts[i][0]);
    zbits::PutLE32(e + 8, parts[i][1]);
    zbits::PutLE32(e + 12, parts[i][2]);
  }
  zbits::PutLE32(mbr + 440, 0x5A5A1234);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  if (::ftruncate(fd, kDiskBytes) != 0) fuzzsetup::Fail("sizing", path);
  const ssize_t n = ::pwrite(fd, mbr, sizeof mbr, 0);
  if (n != static_cast<ssize_t>(sizeof mbr)) fuzzsetup::Fail("writing the boot record of", path, n < 0 ? errno : EIO);
  if (::close(fd) != 0) fuzzsetup::Fail("closing", path);
}

void WriteRestartLog(const std::uint8_t* data, std::size_t size) {
  const std::string path = g_dir + "/eng/restart.log";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fuzzsetup::Fail("creating", path);
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) fuzzsetup::Fail("writing", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes || size > 65536) return 0;
  SetUpOnce();
  WriteImage();
  g_pending = (data[0] & 1) != 0;
  g_header = RestartJobHeader{};
  g_header.diskIndex = data[1] & 3;
  g_header.oldFirstSector = zbits::GetLE32(data + 2);
  g_header.newFirstSector = zbits::GetLE32(data + 6);
  g_header.newSectorCount = zbits::GetLE32(data + 10);
  g_header.typeId = data[14];
  g_header.option = data[15];
  g_header.state = data[16];
  WriteRestartLog(data + kHeaderBytes, size - kHeaderBytes);
  (void)InitEngine(kInitRestart);
  (void)StopEngine();
  return 0;
}
