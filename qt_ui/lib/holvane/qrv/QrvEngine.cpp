// The whole engine as one shared library for the desktop programs' engine
// library to load; besides stubAct it gives the start that fills the
// engine's service tables, and the image files it opens as block devices.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "common/HandleTable.h"
#include "engine/core/DiskActionRecords.h"
#include "engine/core/EngineStart.h"
#include "enginehost/WholeEngine.h"

namespace {

constexpr std::uint32_t kNotFound = 2, kBadFormat = 11, kInvalidHandle = 6, kNoMemory = 8;

std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint64_t Le64(const std::uint8_t* p) { return Le32(p) | std::uint64_t(Le32(p + 4)) << 32; }

// Whether a first sector is the boot sector of a volume (FAT, NTFS, exFAT)
// rather than a disk's partition table.
bool IsVolumeBootSector(const std::uint8_t* s) {
  return std::memcmp(s + 3, "NTFS    ", 8) == 0 || std::memcmp(s + 3, "EXFAT   ", 8) == 0 ||
         std::memcmp(s + 54, "FAT", 3) == 0 || std::memcmp(s + 82, "FAT", 3) == 0;
}

// The byte range of the volume an image holds: a disk image's first
// partition (MBR, or GPT behind its protective entry), else the whole file.
void VolumeRange(int fd, std::uint64_t size, std::uint64_t* offset, std::uint64_t* length) {
  *offset = 0;
  *length = 0;
  std::uint8_t s[512];
  if (::pread(fd, s, sizeof s, 0) != static_cast<ssize_t>(sizeof s) || s[510] != 0x55 || s[511] != 0xAA ||
      IsVolumeBootSector(s))
    return;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = s + 446 + 16 * i;
    const std::uint8_t type = e[4];
    if (type == 0 || type == 0x05 || type == 0x0F || type == 0x85) continue;
    std::uint64_t first = Le32(e + 8), count = Le32(e + 12);
    if (type == 0xEE) {
      // The first entry of the GPT's array, as its header places it.
      std::uint8_t header[512], entry[128];
      if (::pread(fd, header, sizeof header, 512) != 512 || std::memcmp(header, "EFI PART", 8) != 0) return;
      const std::uint64_t array = Le64(header + 72);
      if (array == 0 || array > size / 512 || ::pread(fd, entry, sizeof entry, off_t(array * 512)) != 128) return;
      first = Le64(entry + 32);
      const std::uint64_t last = Le64(entry + 40);
      if (first == 0 || last < first) return;
      count = last - first + 1;
    }
    // A table that points past the file is believed no further than it.
    if (count == 0 || first * 512 >= size) return;
    *offset = first * 512;
    *length = std::min<std::uint64_t>(count * 512, size - *offset);
    return;
  }
}

std::mutex g_imagesLock;
std::map<std::uint32_t, std::unique_ptr<ZYNK::CFileRWBlock>> g_images;

}  // namespace

extern "C" __attribute__((visibility("default"))) void QrvRegisterWholeEngine() { RegisterWholeEngine(); }
extern "C" __attribute__((visibility("default"))) std::uint32_t QrvStartEngine(std::uint32_t flags) {
  return StartWholeEngine(flags);
}
extern "C" __attribute__((visibility("default"))) std::uint32_t QrvStopEngine() { return StopEngine(); }

// An image file of this computer as a read-only block device, under a
// handle that ResolveEngineBlock resolves as a partition's device: 0, or a
// system error (a missing file, a folder, a damaged table).
extern "C" __attribute__((visibility("default"))) std::uint32_t QrvOpenImage(const char* path, std::uint32_t* handle) {
  if (!path || !handle || path[0] != '/') return kNotFound;
  *handle = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kNotFound;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 512) {
    ::close(fd);
    return kBadFormat;
  }
  std::uint64_t offset = 0, length = 0;
  VolumeRange(fd, static_cast<std::uint64_t>(st.st_size), &offset, &length);
  auto block = std::make_unique<ZYNK::CFileRWBlock>(fd, true, true, offset, length);
  if (!block->ok()) return kBadFormat;
  ZYNK::CRWBlock* device = block.get();
  const std::uint32_t h = CHandleTable::Instance().Add(device, kRWBlockHandleKind);
  if (h == 0) return kNoMemory;
  std::lock_guard<std::mutex> guard(g_imagesLock);
  g_images[h] = std::move(block);
  *handle = h;
  return 0;
}

extern "C" __attribute__((visibility("default"))) std::uint32_t QrvReleaseImage(std::uint32_t handle) {
  std::lock_guard<std::mutex> guard(g_imagesLock);
  const auto it = g_images.find(handle);
  if (it == g_images.end()) return kInvalidHandle;
  CHandleTable::Instance().Remove(handle);
  g_images.erase(it);
  return 0;
}
