#include "backup/cd/BootImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cdb/IsoRecords.h"
#include "common/Packed.h"

namespace cdarc {

namespace {

constexpr std::uint32_t kSector = 2048;
constexpr std::uint64_t kLargestImage = 64ull << 20;
constexpr std::uint32_t kMostFolders = 4096;  // a folder tree that loops ends here

class CIsoFile {
 public:
  explicit CIsoFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~CIsoFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CIsoFile(const CIsoFile&) = delete;
  CIsoFile& operator=(const CIsoFile&) = delete;
  bool Open() const { return m_fd >= 0; }
  bool Read(std::uint64_t offset, void* buffer, std::size_t length) const {
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (length > 0) {
      const ssize_t n = ::pread(m_fd, p, length, static_cast<off_t>(offset));
      if (n <= 0) return false;
      p += n, offset += static_cast<std::uint64_t>(n), length -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool ReadSector(std::uint32_t sector, std::uint8_t* block) const {
    return Read(std::uint64_t{sector} * kSector, block, kSector);
  }

 private:
  int m_fd;
};

// The size of the file whose extent begins at `lba`, found in the image's
// folders; 0 when no file starts there.
std::uint64_t FileSizeAt(const CIsoFile& iso, std::uint32_t lba) {
  std::uint8_t block[kSector];
  IsoVolumeDescriptor pvd{};
  if (!iso.ReadSector(16, block) || !LoadRecord(pvd, block, sizeof block) || pvd.type != 1 ||
      std::memcmp(pvd.id, "CD001", 5) != 0)
    return 0;
  struct Extent {
    std::uint32_t lba, bytes;
  };
  std::vector<Extent> folders{{zbits::GetLE32(pvd.rootRecord + 2), zbits::GetLE32(pvd.rootRecord + 10)}};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const Extent folder = folders[i];
    for (std::uint32_t at = 0; at < folder.bytes && at < (16u << 20); at += kSector) {
      if (!iso.ReadSector(folder.lba + at / kSector, block)) return 0;
      for (std::uint32_t r = 0; r + 34 <= kSector && block[r] >= 34 && r + block[r] <= kSector; r += block[r]) {
        const std::uint8_t* record = block + r;
        const std::uint32_t extent = zbits::GetLE32(record + 2), bytes = zbits::GetLE32(record + 10);
        const bool dot = record[32] == 1 && (record[33] == 0 || record[33] == 1);
        if (dot) continue;
        if (!(record[25] & 0x02)) {
          if (extent == lba) return bytes;
        } else if (folders.size() < kMostFolders) {
          folders.push_back({extent, bytes});
        }
      }
    }
  }
  return 0;
}

// The bytes an emulated disk image spans: a floppy by its media type, a
// hard disk by the end of its partitions.
std::uint64_t EmulatedSize(const CIsoFile& iso, std::uint8_t media, std::uint32_t lba) {
  if (media == 1) return 1228800;
  if (media == 2) return 1474560;
  if (media == 3) return 2949120;
  std::uint8_t mbr[512];
  if (media != 4 || !iso.Read(std::uint64_t{lba} * kSector, mbr, sizeof mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA)
    return 0;
  std::uint64_t end = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = mbr + 446 + 16 * i;
    if (e[4] != 0) end = std::max<std::uint64_t>(end, std::uint64_t{zbits::GetLE32(e + 8)} + zbits::GetLE32(e + 12));
  }
  return end * 512;
}

}  // namespace

EngineError ReadDiscBootImage(const std::string& path, DiscBootImage* image) {
  CIsoFile iso(path);
  if (!iso.Open()) return zerr::kCantOpenFile;
  std::uint8_t block[kSector];
  ElToritoBootRecord record{};
  if (!iso.ReadSector(17, block) || !LoadRecord(record, block, sizeof block) || record.type != 0 ||
      std::memcmp(record.id, "CD001", 5) != 0 ||
      std::memcmp(record.systemId, kElToritoSystemId, sizeof kElToritoSystemId) != 0)
    return zerr::kReadFile;
  if (!iso.ReadSector(record.catalogLba.Get(), block)) return zerr::kReadFile;
  // The validation entry: x86, its words summing to 0, the key bytes.
  std::uint16_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum = static_cast<std::uint16_t>(sum + zbits::GetLE16(block + i));
  ElToritoValidationEntry validation{};
  ElToritoEntry entry{};
  if (!LoadRecord(validation, block, sizeof block) || !LoadRecord(entry, block, sizeof block, 32) ||
      validation.headerId != 1 || validation.platformId != 0 || validation.key55 != 0x55 ||
      validation.keyAA != 0xAA || sum != 0 || entry.indicator != 0x88)
    return zerr::kReadFile;
  const std::uint8_t media = entry.mediaType & 0x0F;
  const std::uint32_t lba = entry.loadRba.Get();
  std::uint64_t bytes = 0;
  if (media == 0) {
    // A no-emulation image is the file it is; without one, what the
    // firmware loads of it.
    bytes = FileSizeAt(iso, lba);
    if (bytes == 0) bytes = std::uint64_t{entry.sectorCount.Get() ? entry.sectorCount.Get() : 4u} * 512;
  } else {
    bytes = EmulatedSize(iso, media, lba);
  }
  if (bytes == 0 || bytes > kLargestImage) return zerr::kReadFile;
  image->data.assign(static_cast<std::size_t>(bytes), 0);
  if (!iso.Read(std::uint64_t{lba} * kSector, image->data.data(), image->data.size())) return zerr::kReadFile;
  image->noEmulation = media == 0;
  image->mediaType = media;
  image->loadSegment = entry.loadSegment.Get();
  image->sectorCount = entry.sectorCount.Get();
  return zerr::kSuccess;
}

}  // namespace cdarc
