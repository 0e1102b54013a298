// Prints each disk's size, geometry and first two sectors (the MBR and the
// sector after it) as the block-device layer sees them.
#include <cstdio>
#include <cstdlib>
#include "bio/BlockDevices.h"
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

int Walk(int index) {
  DriveParams dp{};
  const int drive = 0x80 + index;
  if (GetDriveParameters(drive, &dp, bio::kGdpDeviceSize) != 0) return 1;
  const unsigned long long sectors = GetDiskSizeSectors(index);
  std::printf("disk 0x%02x: %s\n  size: %llu sectors of %u bytes (%.1f MiB), geometry %u/%u/%u\n", drive,
              GetDiskPath(index).c_str(), sectors, kSector, sectors * kSector / 1048576.0,
              static_cast<unsigned>(dp.cylinders), static_cast<unsigned>(dp.heads),
              static_cast<unsigned>(dp.sectorsPerTrack));
  unsigned char buf[2 * kSector] = {};
  if (EngineError err = AbsRW(0, &dp, 0, 2, buf); err != 0) {
    std::fprintf(stderr, "disk 0x%02x: cannot read sectors 0 and 1 (error %u)\n", drive, err);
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
  if (InitBlockDevices(128) != 0) return 1;
  int rc = 0;
  for (int i = 0; i < GetDiskCount(); ++i)
    if (!GetDiskPath(i).empty()) rc |= Walk(i);
  if (GetDiskCount() == 0) std::fprintf(stderr, "zdiskwalk: no disks found in ZDISK_IMAGES\n");
  CloseBlockDevices();
  return rc;
}
