// Image files as block devices for the desktop programs' driver. An image
// inside a partition's volume is read through the engine's driver file on
// the partition as it lies on the disk now (the first step's object), with
// the file's window of 2 MiB in front of the reads; nothing is ever
// written to it.
#include "enginehost/ImageDevices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "ZYNK_SDK/src/api/NAFile.h"
#include "backup/driver/ArcZynkCacheFile.h"
#include "common/HandleTable.h"
#include "engine/core/DiskActionRecords.h"
#include "engine/core/EngineServices.h"
#include "engine/core/EngineState.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionInfo.h"
#include "engine/model/Pc.h"

namespace enginehost {
namespace {

// Engine results with texts of their own: what the caller shows names the cause.
constexpr EngineError kNotFound = zerr::kCantOpenFile, kBadFormat = zerr::kBadObjectType,
                      kInvalidHandle = zerr::kBadParameter, kNoMemory = zerr::kNoMemory;
constexpr std::uint32_t kReadError = 0xA000010C, kWriteProtected = 0xA0000120;
constexpr std::uint32_t kSector = 512;

std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint64_t Le64(const std::uint8_t* p) { return Le32(p) | std::uint64_t(Le32(p + 4)) << 32; }

// Reads `length` bytes at `offset` of the image whole, or fails.
using ImageReader = std::function<bool(std::uint64_t offset, void* buffer, std::uint32_t length)>;

// Whether a first sector is the boot sector of a volume (FAT, NTFS, exFAT)
// rather than a disk's partition table.
bool IsVolumeBootSector(const std::uint8_t* s) {
  return std::memcmp(s + 3, "NTFS    ", 8) == 0 || std::memcmp(s + 3, "EXFAT   ", 8) == 0 ||
         std::memcmp(s + 54, "FAT", 3) == 0 || std::memcmp(s + 82, "FAT", 3) == 0;
}

// The byte range of the volume an image holds: a disk image's first
// partition (MBR, or GPT behind its protective entry), else the whole image.
void VolumeRange(const ImageReader& read, std::uint64_t size, std::uint64_t* offset, std::uint64_t* length) {
  *offset = 0;
  *length = size;
  std::uint8_t s[kSector];
  if (!read(0, s, sizeof s) || s[510] != 0x55 || s[511] != 0xAA || IsVolumeBootSector(s)) return;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = s + 446 + 16 * i;
    const std::uint8_t type = e[4];
    if (type == 0 || type == 0x05 || type == 0x0F || type == 0x85) continue;
    std::uint64_t first = Le32(e + 8), count = Le32(e + 12);
    if (type == 0xEE) {
      // The first entry of the GPT's array, as its header places it.
      std::uint8_t header[kSector], entry[128];
      if (!read(kSector, header, sizeof header) || std::memcmp(header, "EFI PART", 8) != 0) return;
      const std::uint64_t array = Le64(header + 72);
      if (array == 0 || array > size / kSector || !read(array * kSector, entry, sizeof entry)) return;
      first = Le64(entry + 32);
      const std::uint64_t last = Le64(entry + 40);
      if (first == 0 || last < first) return;
      count = last - first + 1;
    }
    // A table that points past the image is believed no further than it.
    if (count == 0 || first * kSector >= size) return;
    *offset = first * kSector;
    *length = std::min<std::uint64_t>(count * kSector, size - *offset);
    return;
  }
}

// A window of a file inside a partition's volume, read-only.
class CVolumeFileBlock final : public ZYNK::CRWBlock {
 public:
  CVolumeFileBlock(CNAFile* file, std::uint64_t offset, std::uint64_t length)
      : m_file(file), m_offset(offset), m_length(length) {}
  ~CVolumeFileBlock() { DeleteNAFile(m_file); }
  CVolumeFileBlock(const CVolumeFileBlock&) = delete;
  CVolumeFileBlock& operator=(const CVolumeFileBlock&) = delete;

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    if (count == 0) return 0;
    const std::uint64_t bytes = std::uint64_t{count} * m_block;
    if (!buffer || first > m_length / m_block || bytes > m_length - first * m_block || bytes > 0xFFFFFFFFu)
      return kReadError;
    const int got = m_file->ReadFileEx(buffer, static_cast<std::uint32_t>(bytes), m_offset + first * m_block);
    return got >= 0 && static_cast<std::uint64_t>(got) == bytes ? 0 : kReadError;
  }
  std::uint32_t WriteBlocks(const std::uint64_t&, const void*, std::uint32_t) override { return kWriteProtected; }
  std::uint32_t GetBlockSize() override { return m_block; }
  void SetBlockSize(std::uint32_t size) override { m_block = size != 0 ? size : kSector; }
  std::uint64_t GetNumberOfBlocks() override { return m_length / m_block; }
  bool IsReadOnly() override { return true; }

 private:
  CNAFile* m_file;
  std::uint64_t m_offset, m_length;
  std::uint32_t m_block = kSector;
};

struct OpenImage {
  std::shared_ptr<ZYNK::CRWBlock> device;
  bool inVolume = false;
};

std::mutex g_imagesLock;
std::map<std::uint32_t, OpenImage>& Images() {
  static std::map<std::uint32_t, OpenImage> images;
  return images;
}

EngineError Register(std::shared_ptr<ZYNK::CRWBlock> device, bool inVolume, std::uint32_t* handle) {
  const std::uint32_t h = CHandleTable::Instance().Add(device.get(), kRWBlockHandleKind);
  if (h == 0) return kNoMemory;
  std::lock_guard<std::mutex> guard(g_imagesLock);
  Images()[h] = {std::move(device), inVolume};
  *handle = h;
  return 0;
}

EngineError OpenLocalImage(const char* path, std::uint32_t* handle) {
  if (path[0] != '/') return kNotFound;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kNotFound;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kSector)) {
    ::close(fd);
    return kBadFormat;
  }
  std::uint64_t offset = 0, length = 0;
  VolumeRange(
      [fd](std::uint64_t at, void* buffer, std::uint32_t n) {
        return ::pread(fd, buffer, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
      },
      static_cast<std::uint64_t>(st.st_size), &offset, &length);
  auto block = std::make_shared<ZYNK::CFileRWBlock>(fd, true, true, offset, length);
  if (!block->ok()) return kBadFormat;
  return Register(std::move(block), false, handle);
}

// The partition a driver address names on the disk as it is now: the disk
// by its place among the engine's disks (from 1), the volume by the number
// the engine gives it, as the desktop programs number their places.
CPartitionBase* AddressedPartition(const std::string& address) {
  std::string text = address;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  unsigned disk = 0, number = 0, logical = 0;
  char primary[4] = {};
  int used = 0;
  if (std::sscanf(text.c_str(), "disk%u.part%u.partlog%u.primary%3[a-z]%n", &disk, &number, &logical, primary,
                  &used) != 4 ||
      static_cast<std::size_t>(used) != text.size() || disk == 0)
    return nullptr;
  CStep* root = engine::RootStep();
  CPc* pc = root ? root->GetPc() : nullptr;
  if (!pc) return nullptr;
  CVObject* d = pc->GetFirstChild();
  for (unsigned i = 1; d && i < disk; ++i) d = pc->GetNextChild(d);
  auto* hd = static_cast<CHardDisk*>(d);
  if (!hd) return nullptr;
  int guard = 0;
  for (CPartitionBase* p = hd->GetFirstPartition(); p && ++guard < 4096; p = hd->GetNextPartition(p, true, true)) {
    if (p->IsFreeSpace() || p->IsExtended()) continue;
    PartitionInfo info{};
    info.size = sizeof info;
    if (p->GetPartitionInfo(&info) == 0 && info.partitionNumber.Get() == number) return p;
  }
  return nullptr;
}

EngineError OpenVolumeImage(const char* url, std::uint32_t* handle) {
  const std::string place(url + std::strlen("zyn://"));
  const std::size_t slash = place.find('/');
  if (slash == std::string::npos || slash == 0) return kNotFound;
  std::string path = place.substr(slash);
  // "address/" followed by an absolute path gives two slashes.
  while (path.size() > 1 && path[1] == '/') path.erase(0, 1);
  if (path.size() < 2) return kBadFormat;
  CPartitionBase* partition = AddressedPartition(place.substr(0, slash));
  if (!partition) return kNotFound;
  std::unique_ptr<CNAFile, void (*)(CNAFile*)> file(CreateObjectArcFile(partition), DeleteNAFile);
  if (!file || file->OpenCreateFile(path.c_str(), CNAFile::kOpenExisting, CNAFile::kAccessRead, 0) != 0)
    return kNotFound;
  const std::uint64_t size = file->GetFileSize();
  if (size < kSector) return kBadFormat;
  CNAFile* reader = file.get();
  std::uint64_t offset = 0, length = 0;
  VolumeRange(
      [reader](std::uint64_t at, void* buffer, std::uint32_t n) {
        return reader->ReadFileEx(buffer, n, at) == static_cast<int>(n);
      },
      size, &offset, &length);
  auto* device = new (std::nothrow) CVolumeFileBlock(file.get(), offset, length);
  if (!device) return kNoMemory;
  file.release();
  return Register(std::shared_ptr<CVolumeFileBlock>(device), true, handle);
}

// The engine's stop releases each step's archives; the images in volumes go
// with the first step's, before its partitions do.
void (*g_releaseArchives)(CStep*) = nullptr;
void ReleaseArchives(CStep* step) {
  if (step && step == engine::RootStep()) {
    std::lock_guard<std::mutex> guard(g_imagesLock);
    for (auto it = Images().begin(); it != Images().end();) {
      if (!it->second.inVolume) {
        ++it;
        continue;
      }
      CHandleTable::Instance().Remove(it->first);
      it = Images().erase(it);
    }
  }
  if (g_releaseArchives) g_releaseArchives(step);
}

}  // namespace

EngineError OpenImageDevice(const char* place, std::uint32_t* handle) {
  if (!handle) return kNotFound;
  *handle = 0;
  if (!place) return kNotFound;
  return std::strncmp(place, "zyn://", 6) == 0 ? OpenVolumeImage(place, handle) : OpenLocalImage(place, handle);
}

EngineError ReleaseImageDevice(std::uint32_t handle) {
  std::lock_guard<std::mutex> guard(g_imagesLock);
  const auto it = Images().find(handle);
  if (it == Images().end()) return kInvalidHandle;
  CHandleTable::Instance().Remove(handle);
  Images().erase(it);
  return 0;
}

void RegisterImageDevices() {
  EngineServices services = GetEngineServices();
  if (services.releaseArchives == ReleaseArchives) return;
  g_releaseArchives = services.releaseArchives;
  services.releaseArchives = ReleaseArchives;
  SetEngineServices(&services);
}

}  // namespace enginehost
