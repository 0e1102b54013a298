#pragma once
// NTFS mapping pairs: the run list of a non-resident attribute piece.
#include <cstdint>

#include "ZYNK_SDK/src/api/RunArray.h"

namespace ZYNK {

// Bytes (1-8) that store a signed value in a length or offset field.
std::uint32_t SignedByteSize(std::int64_t value);

// Adds the runs of one piece that end after `loadFrom` to `target`. The runs
// must cover lowest..highest exactly; anything else is a damaged structure.
std::uint32_t DecodeMappingPairs(CRunArray* target, std::uint32_t loadFrom, std::uint32_t lowest,
                                 std::uint32_t highest, const std::uint8_t* pairs, std::uint32_t size);

// Encodes first..last of `source` into at most `capacity` bytes (only
// counts without an output buffer); `encoded` clusters, `used` bytes.
std::uint32_t EncodeMappingPairs(const CRunArray* source, std::uint32_t first, std::uint32_t last,
                                 std::uint8_t* out, std::uint32_t capacity, std::uint32_t* encoded,
                                 std::uint32_t* used);

}  // namespace ZYNK
