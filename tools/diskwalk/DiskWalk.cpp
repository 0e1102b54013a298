// Prints each image disk's size and its first two sectors (the MBR and the
// sector after it), so a person can see what the tools will work on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/Packed.h"

namespace {
constexpr unsigned kSector = 512;

void HexDump(const unsigned char* p, unsigned n) {
  for (unsigned row = 0; row < n; row += 16) {
    std::printf("  %04x ", row);
    for (unsigned i = 0; i < 16; ++i) std::printf(" %02x", p[row + i]);
    std::printf("  ");
    for (unsigned i = 0; i < 16; ++i) {
      unsigned char c = p[row + i];
      std::putchar(c >= 0x20 && c < 0x7f ? c : '.');
    }
    std::putchar('\n');
  }
}

int Walk(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }
  struct stat st{};
  fstat(fd, &st);
  unsigned long long bytes = static_cast<unsigned long long>(st.st_size);
  std::printf("disk %s\n  size: %llu bytes (%llu sectors of %u bytes, %.1f MiB)\n", path.c_str(), bytes,
              bytes / kSector, kSector, bytes / 1048576.0);
  unsigned char buf[2 * kSector] = {};
  ssize_t got = pread(fd, buf, sizeof buf, 0);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof buf)) {
    std::fprintf(stderr, "%s: cannot read sectors 0 and 1\n", path.c_str());
    return 1;
  }
  std::printf("  disk signature: 0x%08x, boot mark: 0x%04x\n", zbits::GetLE32(buf + 440), zbits::GetLE16(buf + 510));
  for (int i = 0; i < 4; ++i) {
    const unsigned char* e = buf + 446 + 16 * i;
    if (e[4] == 0) continue;
    std::printf("  entry %d: type 0x%02x%s, start %u, %u sectors\n", i + 1, e[4], e[0] == 0x80 ? " (active)" : "",
                zbits::GetLE32(e + 8), zbits::GetLE32(e + 12));
  }
  std::printf(" sector 0:\n");
  HexDump(buf, kSector);
  std::printf(" sector 1:\n");
  HexDump(buf + kSector, kSector);
  return 0;
}
}  // namespace

int main() {
  const char* images = std::getenv("ZDISK_IMAGES");
  if (!images || !*images) {
    std::fprintf(stderr, "zdiskwalk: set ZDISK_IMAGES to image files separated by ':'\n");
    return 2;
  }
  std::stringstream ss(images);
  std::string path;
  int rc = 0;
  while (std::getline(ss, path, ':'))
    if (!path.empty()) rc |= Walk(path);
  return rc;
}
