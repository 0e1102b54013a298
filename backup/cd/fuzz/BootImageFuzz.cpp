// The boot image of a bootable backup disc, taken from an ISO image of
// hostile bytes. The input is a sparse image (bio/fuzz/SparseImage.h) of at
// most 8 MiB, seeded with tiny images that xorriso made
// (medbrin/fuzz/make_iso_corpus.sh), read as a file. An image taken is
// exactly the bytes at the catalogue entry's place, of the size its kind
// gives, and its kind is what the entry says.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backup/cd/BootImage.h"
#include "bio/fuzz/SparseImage.h"
#include "cdb/IsoRecords.h"

namespace {

constexpr std::uint64_t kMostSectors = 16384;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  const std::vector<std::uint8_t> iso =
      sparse::Expand(data, size, std::min<std::uint64_t>(sparse::Sectors(data, size), kMostSectors));
  const int fd = ::memfd_create("iso", MFD_CLOEXEC);
  Check(fd >= 0);
  Check(iso.empty() || ::write(fd, iso.data(), iso.size()) == static_cast<ssize_t>(iso.size()));
  cdarc::DiscBootImage image;
  const EngineError result = cdarc::ReadDiscBootImage("/proc/self/fd/" + std::to_string(fd), &image);
  ::close(fd);
  if (result != zerr::kSuccess) {
    Check(result == zerr::kReadFile);
    return 0;
  }
  // The entry as the catalogue holds it.
  ElToritoBootRecord record{};
  Check(LoadRecord(record, iso.data() + 17 * 2048, 2048));
  ElToritoEntry entry{};
  Check(LoadRecord(entry, iso.data() + std::uint64_t{record.catalogLba.Get()} * 2048, 2048, 32));
  const std::uint64_t at = std::uint64_t{entry.loadRba.Get()} * 2048;
  Check(!image.data.empty() && image.data.size() <= (64u << 20));
  Check(at <= iso.size() && image.data.size() <= iso.size() - at);
  Check(std::memcmp(image.data.data(), iso.data() + at, image.data.size()) == 0);
  Check(image.mediaType == (entry.mediaType & 0x0F) && image.noEmulation == (image.mediaType == 0));
  Check(image.loadSegment == entry.loadSegment.Get() && image.sectorCount == entry.sectorCount.Get());
  static const std::uint64_t kFloppy[] = {0, 1228800, 1474560, 2949120};
  if (image.mediaType >= 1 && image.mediaType <= 3) Check(image.data.size() == kFloppy[image.mediaType]);
  Check(image.mediaType <= 4);
  return 0;
}
