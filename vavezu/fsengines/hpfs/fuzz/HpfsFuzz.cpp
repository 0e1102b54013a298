// An HPFS volume from hostile bytes, past its probe. The engine's own
// format of a 4 MiB partition is made once; the input is a sparse image
// (vavezu/core/fuzz/FuzzImage.h) XORed over it, so that its zero bytes leave
// the volume's structures as they were. The engine opens its super block,
// spare block, hotfix list and band bitmaps and tells every sector used or
// free; the core identifies and checks the volume.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bio/BlockDevices.h"
#include "vavezu/core/fuzz/FuzzImage.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/fsengines/hpfs/HpfsEngine.h"
#include "vavezu/fsengines/fuzz/VolumeJobs.h"

namespace {

constexpr std::uint32_t kSectors = 8192;

// The formatted volume, as a sparse image.
const std::vector<std::uint8_t>& Formatted() {
  static const std::vector<std::uint8_t> image = [] {
    fuzzimage::CDisk disk(0x07, kSectors);
    disk.Start();
    fuzzjobs::Plan plan{0x07};
    PartitionRecord r = fuzzjobs::Record(plan, kSectors, kSectors);
    r.fsKind = fscore::kFsHpfs;
    if (QueryFsParams(&r, 1) != 0 || (FormatPartition(&r) & 0xFF) != 0) std::abort();
    disk.Stop();
    return disk.Sparse();
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzzimage::kLargestInput) return 0;
  const std::vector<std::uint8_t>& formatted = Formatted();
  fuzzimage::CDisk disk(0x07, kSectors);
  disk.Lay(formatted.data(), formatted.size(), false);
  disk.Lay(data, size, true);
  disk.Start();
  DriveParams drive{};
  if (GetDriveParameters(0x80, &drive, 0) == 0) {
    std::unique_ptr<HpfsContext> context;
    if (HpfsOpenContext(FsSectorIo::OnDrive(drive), fuzzimage::kFirst, kSectors, &context) == 0) {
      (void)HpfsCheckSuper(*context, kSectors);
      for (std::uint32_t s = 0; s < kSectors; ++s) (void)HpfsIsBlockUsed(context.get(), s);
      (void)HpfsIsSectorFree(kSectors + 100, context.get());
    }
  }
  // The core offers no resize or copy of HPFS volumes.
  fuzzjobs::Run(&disk, fuzzjobs::Plan{0x07});
  return 0;
}
