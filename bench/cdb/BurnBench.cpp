// Writes an image file to an emulated DVD+RW kept in MEDIUM through one
// write session, as the backup writes its images (flags 0x880, pieces of
// 30 blocks), and prints the elapsed seconds.
//
//   zcdb-burn IMAGE MEDIUM
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "cdb/cdb.h"
#include "tests/mmcdrive/MmcDrive.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zcdb-burn IMAGE MEDIUM\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  int32_t blocks = static_cast<int32_t>((st.st_size + 2047) / 2048);
  mmcemu::Drive drive;
  if (!drive.LoadBlank(mmcemu::Medium::kDvdPlusRw, argv[2], static_cast<uint32_t>(blocks) + 1024)) {
    std::fprintf(stderr, "cannot make the medium %s\n", argv[2]);
    return 1;
  }
  mmcemu::Rig rig({&drive});
  OsWrap_SetStdoutEcho(false);
  if (cdbInit(1024, 1, nullptr) != 0) return 1;
  std::vector<char> piece(30 * 2048);
  const auto t0 = std::chrono::steady_clock::now();
  int32_t s = cdbOpenSession(1, 0x880, 1);
  if (s == 0) s = cdbCreateFile("image.iso", blocks);
  for (int32_t done = 0; s == 0 && done < blocks;) {
    int32_t n = blocks - done < 30 ? blocks - done : 30;
    std::fill(piece.begin(), piece.end(), 0);
    if (pread(fd, piece.data(), static_cast<size_t>(n) * 2048, static_cast<off_t>(done) * 2048) < 0) s = 5;
    if (s == 0) s = cdbWrite(piece.data(), n * 2048);
    done += n;
  }
  int32_t c = cdbCloseSession();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  cdbDone();
  close(fd);
  if (s || c) {
    std::fprintf(stderr, "the session failed: %d, close %d\n", s, c);
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}
