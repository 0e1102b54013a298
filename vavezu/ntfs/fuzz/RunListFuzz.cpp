// Any bytes as mapping pairs: a lenient flag, the extent's last VCN (16
// bits), then the pairs. Decoding stays inside them; what decodes strictly
// packs to pairs that decode to the very same runs.
#include <cstdint>
#include <vector>

#include "vavezu/ntfs/RunList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool lenient = data[0] & 1;
  const CUInt64 last(static_cast<std::uint32_t>(data[1] | data[2] << 8));
  std::vector<std::uint8_t> pairs(data + 3, data + size);  // exactly the input: no slack to read into
  CRunList runs(nullptr, false);
  if (runs.DecodeMappingPairs(CUInt64(0u), last, pairs.data(), static_cast<std::uint32_t>(pairs.size()), lenient) != 0)
    return 0;
  if (lenient) return 0;
  std::vector<std::uint8_t> packed(runs.CountRuns() * 17 + 16);
  std::uint8_t* out = packed.data();
  std::uint32_t space = static_cast<std::uint32_t>(packed.size());
  CUInt64 next(0u);
  if (runs.PackMappingPairs(out, space, next, nullptr, false) != nullptr || next != runs.GetClusterCount())
    __builtin_trap();
  CRunList again(nullptr, false);
  if (again.DecodeMappingPairs(CUInt64(0u), last, packed.data(), static_cast<std::uint32_t>(out - packed.data()),
                               false) != 0 ||
      !again.IsEqual(runs))
    __builtin_trap();
  return 0;
}
