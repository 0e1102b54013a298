// Mapping pairs from hostile bytes: decoded into a bounded and an unbounded
// run array, then encoded again within the decoded range.
#include <cstdint>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  std::uint32_t lowest = data[0] | (data[1] << 8), highest = data[2] | (data[3] << 8) | (data[4] << 16);
  std::uint32_t loadFrom = data[5] | (data[6] << 8);
  std::uint32_t budget = 12 * (3 + data[7] % 64);
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  ZYNK::CRunArray all(m, 0xFFFFFFFF), bounded(m, budget);
  const std::uint8_t* pairs = data + 8;
  std::uint32_t n = std::uint32_t(size - 8);
  if (ZYNK::DecodeMappingPairs(&all, loadFrom, lowest, highest, pairs, n) == 0 && highest >= lowest) {
    (void)ZYNK::DecodeMappingPairs(&bounded, loadFrom, lowest, highest, pairs, n);
    std::vector<std::uint8_t> out(n + 16);
    std::uint32_t encoded = 0, used = 0;
    std::uint32_t from = loadFrom > lowest ? loadFrom : lowest;
    if (from <= highest) {
      (void)ZYNK::EncodeMappingPairs(&all, from, highest, out.data(), std::uint32_t(out.size()), &encoded, &used);
    }
    all.Truncate(lowest + (highest - lowest) / 2);
  }
  return 0;
}
