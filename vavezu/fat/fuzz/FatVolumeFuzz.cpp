// A FAT volume from hostile bytes, past its probe. The input is a sparse
// image of a partition at sector 63 of a memory disk (FuzzImage.h). The
// volume opens with its table windowed and held
// whole; its copies are compared, its tree is scanned against the table,
// chains are read, counted and followed through the FAT cache, and free runs
// are sought. A volume that passes the check is defragmented and must pass
// it again. Every step stays inside the disk, inside its buffers, and ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bio/BlockDevices.h"
#include "common/Packed.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fat/FatCache.h"
#include "vavezu/fat/FatDefrag.h"
#include "vavezu/fat/FatVolume.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/fuzz/FuzzImage.h"

namespace {

using fuzzimage::kFirst;
constexpr std::uint32_t kPartitionSectors = 262144;  // 128 MiB

// The defragmenter's report is answered "go on".
int Answer(int question, int) { return question == fatdefrag::kQuestionReport ? 1 : 0; }

// What the volume object reads past its geometry.
void Walk(bool windowed) {
  CFatVolume v;
  if (v.Open(0x80, kFirst, 0, windowed, true) != 0) return;
  (void)v.CompareFatCopies();
  if (v.Scan() == 0 && v.UsedClusters() > v.ClusterLimit()) std::abort();
  const std::uint32_t limit = v.ClusterLimit();
  const std::uint32_t root = v.RootCluster() ? v.RootCluster() : 2;
  std::uint32_t length = 0, fragments = 0;
  (void)v.ChainLength(root, &length, &fragments);
  std::vector<std::uint8_t> chain;
  std::uint32_t bytes = 0;
  if (v.ReadChain(root, &chain, &bytes) == 0 && bytes > chain.size()) std::abort();
  std::uint32_t next = 0;
  if (root < limit) (void)v.ContiguousRunLength(root, &next);
  (void)v.ClusterAtOffset(root, 3 * v.ClusterBytes());
  (void)v.FindReferrer(root, limit / 2);
  // Free runs over a copy of what the scan found used.
  std::vector<std::uint8_t> used(v.UsedBitmap(), v.UsedBitmap() + (limit + 7) / 8);
  std::uint32_t start = 2, count = 8;
  if (v.AllocateRun(&start, &count, true, true, used.data()) == 0 &&
      (start < 2 || count == 0 || start >= limit || count > limit - start))
    std::abort();
  start = limit;
  count = 3;
  (void)v.AllocateRun(&start, &count, false, false, used.data());

  // The same root chain through the FAT cache, as the resize reads it.
  DriveParams drive{};
  if (GetDriveParameters(0x80, &drive, 0) != 0) return;
  std::uint8_t boot[512];
  if (AbsRW(0, &drive, kFirst, 1, boot) != 0) return;
  const std::uint32_t reserved = zbits::GetLE16(boot + 14), fatCount = boot[16];
  const std::uint32_t fatSectors = v.FatType() == fscore::kFatType32 ? zbits::GetLE32(boot + 36) : zbits::GetLE16(boot + 22);
  const std::uint64_t firstData = std::uint64_t{kFirst} + (v.ClusterToSector(2));
  FatCache* cache = FatCacheOpen(&drive, kFirst + reserved, fatSectors, v.FatType(), static_cast<std::uint8_t>(fatCount), 16);
  if (!cache) return;
  std::uint32_t entries = 0;
  std::vector<std::uint8_t> read;
  (void)FatReadChain(0, root, v.SectorsPerCluster(), firstData, &entries, &read, cache, limit - 1);
  if (read.size() < std::size_t{entries} * 32) std::abort();
  std::uint32_t value = 0;
  (void)FatCacheRead(cache, limit - 1, &value);
  (void)FatCacheRead(cache, limit + 5000, &value);
  (void)FatCacheClose(&cache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzzimage::kLargestInput) return 0;
  fuzzimage::CDisk disk(0x0C, kPartitionSectors);
  disk.Lay(data, size, false);
  disk.Start();
  RestartForgetState();

  Walk(true);
  Walk(false);
  if (FatCheckVolume(0x80, kFirst) == 0) {
    SetFsQuestionFunc(Answer);
    DefragOptions options{};
    options.size = sizeof options;
    options.order = fatdefrag::kOrderDirsFirst;
    // What the defragmenter leaves must be as sound as what it was given.
    if (FatDefragment(0x80, kFirst, false, 0, &options) == 0 && FatCheckVolume(0x80, kFirst) != 0) std::abort();
    SetFsQuestionFunc(nullptr);
  }

  RestartForgetState();
  return 0;
}
