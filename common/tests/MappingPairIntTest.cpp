#include "common/MappingPairInt.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(MappingPairInt, ByteLengths) {
  struct Case {
    std::uint64_t value;
    std::uint32_t plain, sign;
  };
  const Case cases[] = {
      {0x0, 1, 1},
      {0x7F, 1, 1},
      {0x80, 1, 2},
      {0xFF, 1, 2},
      {0x100, 2, 2},
      {0x7FFF, 2, 2},
      {0x8000, 2, 3},
      {~0ull, 1, 1},                  // −1
      {~0ull - 0x7F, 1, 1},           // −128: 0x80 after 0xFF bytes reads back negative
      {~0ull - 0x80, 1, 2},           // −129: 0x7F would read back positive
      {0xFFFFFFFF00000000ull, 4, 5},  // high 32 bits all ones, then 00
      {0x00000000FFFFFFFFull, 4, 5},
      {0x0080000000000000ull, 7, 8},
      {0x0100000000000000ull, 8, 8},
      {0x8000000000000000ull, 8, 8},  // top byte neither 0x00 nor 0xFF
      {0x7FFFFFFFFFFFFFFFull, 8, 8},
  };
  for (const Case& c : cases) {
    const CUInt64 v = CUInt64::FromValue(c.value);
    EXPECT_EQ(MappingPairByteLength(v), c.plain) << std::hex << c.value;
    EXPECT_EQ(MappingPairSignedByteLength(v), c.sign) << std::hex << c.value;
  }
}

TEST(MappingPairInt, SignedLoad) {
  const std::uint8_t bytes[9] = {0x34, 0x12, 0x80, 0xFF, 0x01, 0x02, 0x03, 0x84, 0x99};
  struct Case {
    std::uint32_t length;
    bool sign;
    std::uint64_t want;
  };
  const Case cases[] = {
      {1, true, 0x34},
      {2, true, 0x1234},
      {3, true, 0xFFFFFFFFFF801234ull},
      {3, false, 0x801234},
      {4, true, 0xFFFFFFFFFF801234ull},
      {8, true, 0x84030201FF801234ull},  // 8 bytes: nothing to extend
      {8, false, 0x84030201FF801234ull},
  };
  for (const Case& c : cases) {
    CUInt64 v;
    ASSERT_TRUE(MappingPairLoadSigned(v, bytes, c.length, c.sign));
    EXPECT_EQ(v.Value(), c.want) << c.length << " " << c.sign;
    std::uint32_t lo = 1, hi = 1;
    ASSERT_TRUE(MappingPairLoadSigned(lo, hi, bytes, c.length, c.sign));
    EXPECT_EQ((std::uint64_t{hi} << 32) | lo, c.want);
  }
  // A header nibble can claim up to 15 bytes; the value holds 8.
  CUInt64 v(7u);
  EXPECT_FALSE(MappingPairLoadSigned(v, bytes, 9, true));
  EXPECT_EQ(v, 0u);
  EXPECT_FALSE(MappingPairLoadSigned(v, bytes, 0, true));
}

// Storing the low signed-length bytes of a value and loading them back with
// sign extension gives the value, and no shorter length does.
TEST(MappingPairInt, SignedLengthRoundTrips) {
  std::mt19937_64 rng(4120);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t v = rng() >> (rng() % 64);
    if (rng() % 2) v = ~v + 1;
    std::uint8_t bytes[8];
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<std::uint8_t>(v >> (8 * b));
    const std::uint32_t n = MappingPairSignedByteLength(CUInt64::FromValue(v));
    CUInt64 back;
    ASSERT_TRUE(MappingPairLoadSigned(back, bytes, n, true));
    ASSERT_EQ(back.Value(), v) << std::hex << v;
    if (n > 1) {
      ASSERT_TRUE(MappingPairLoadSigned(back, bytes, n - 1, true));
      ASSERT_NE(back.Value(), v) << std::hex << v;
    }
  }
}

}  // namespace
