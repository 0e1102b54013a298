// The FAT label edit's layout reader on hostile volume heads: the input is the
// first sectors of a partition of 64 Mi sectors (the rest reads as zeros).
// A layout the reader accepts keeps the volume's areas in order inside the
// partition, and every root-folder sector it hands out, where the label entry
// is written, lies behind the FATs and inside the volume.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Packed.h"
#include "engine/core/FatLabelLayout.h"

namespace {
constexpr std::uint64_t kPartitionSectors = 64ull << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 512 || size > (1u << 20)) return 0;
  FatBoot boot;
  if (!boot.Load(data)) return 0;
  FatLabelLayout f;
  if (ReadFatLabelLayout(boot, kPartitionSectors, &f) != 0) return 0;
  const FatBpb& b = boot.Bpb();
  const std::uint64_t total = b.totalSectors16 ? std::uint64_t{b.totalSectors16} : std::uint64_t{b.totalSectors32};
  const std::uint64_t fatsEnd = std::uint64_t{f.fatStart} + std::uint64_t{b.fatCount} * f.fatSize;
  if (f.rootStart < fatsEnd || f.dataStart < f.rootStart || f.dataStart >= total || total > kPartitionSectors)
    std::abort();
  const FsSectorReader read = [&](std::uint64_t s, std::uint32_t n, void* out) -> EngineError {
    if (s >= f.fatStart + std::uint64_t{f.fatSize} || s < f.fatStart) std::abort();  // links come from the first FAT
    std::memset(out, 0, std::size_t{n} * 512);
    if (s * 512 < size) std::memcpy(out, data + s * 512, std::min<std::size_t>(size - s * 512, std::size_t{n} * 512));
    return 0;
  };
  std::vector<std::uint32_t> sectors;
  if (FatRootFolderSectors(f, read, &sectors) != 0) return 0;
  for (std::uint32_t s : sectors)
    if (s < f.rootStart || s >= total) std::abort();
  return 0;
}
