/*
 * Checks the CUInt64 type, which keeps a 64-bit number as two 32-bit halves, along with the
 * rounding helpers and CTempValue. Compile-time assertions fix which operand types are accepted,
 * fixed cases cover carries, borrows, shifts and division by zero, and a seeded random test
 * compares the operators with the host's own 64-bit arithmetic.
 */
#include "common/CUInt64.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <random>

namespace {

// A 64-bit host integer never loses its high half on the way in: the 32-bit
// operand forms refuse it at compile time.
static_assert(!std::is_constructible_v<CUInt64, std::uint64_t>);
static_assert(!std::is_convertible_v<std::size_t, CUInt64>);
// Satisfied only if both the += and the + form compile for T.
template <typename T>
concept AddsTo = requires(CUInt64 a, T v) { a += v; a + v; };
template <typename T>
concept ComparesWith = requires(CUInt64 a, T v) { a == v; v == a; a < v; };
static_assert(!AddsTo<std::uint64_t> && !ComparesWith<std::uint64_t> && !ComparesWith<std::size_t>);
static_assert(AddsTo<int> && AddsTo<std::uint32_t> && ComparesWith<int> && ComparesWith<std::uint32_t>);
// Trivial copying is what allows the memcpy of a value in the halves test below.
static_assert(std::is_trivially_copyable_v<CUInt64> && std::is_trivially_default_constructible_v<CUInt64>);

TEST(CUInt64, CarryBorrowAndHalves) {
  CUInt64 v(0xFFFFFFFFu);
  v += 1u;
  EXPECT_EQ(v.High(), 1u);
  EXPECT_EQ(v.Low(), 0u);
  CUInt64 z(0u);
  // Borrowing from zero wraps to all ones in both halves, as with an unsigned host integer.
  z -= 1u;
  EXPECT_TRUE(z.IsAllOnes());
  EXPECT_EQ(z, CUInt64::AllOnes());

  // Low half first in memory, as records expect.
  const CUInt64 h(0x11223344u, 0x55667788u);
  unsigned char bytes[8];
  std::memcpy(bytes, &h, 8);
  EXPECT_EQ(bytes[0], 0x44);
  EXPECT_EQ(bytes[7], 0x55);
  EXPECT_EQ(GetLow(&h), 0x11223344u);
}

TEST(CUInt64, ShiftByZeroKeepsHighHalf) {
  const CUInt64 v(0x89ABCDEFu, 0x01234567u);
  CUInt64 s = v;
  // Zero is a special case for halves: moving high bits down by 32 - s would shift a 32-bit value
  // by 32, which C++ leaves undefined.
  s >>= 0;
  EXPECT_EQ(s, v);
  EXPECT_EQ((v >> 4).Value(), v.Value() >> 4);
  EXPECT_EQ((v >> 31).Value(), v.Value() >> 31);
}

TEST(CUInt64, IncrementDecrementForms) {
  CUInt64 v(0xFFFFFFFFu);
  const CUInt64 old = v++;
  EXPECT_EQ(old.Value(), 0xFFFFFFFFull);
  EXPECT_EQ(v.Value(), 0x100000000ull);
  --v;
  EXPECT_EQ(v.Value(), 0xFFFFFFFFull);
  EXPECT_EQ((++v).Value(), 0x100000000ull);
}

TEST(CUInt64, ComparisonsWith32BitsRespectTheHighHalf) {
  // The constructor takes the low half first, so this is 2^32 + 5. Its low half equals 5, and a
  // comparison that ignored the high half would get these checks wrong.
  const CUInt64 big(5u, 1u);
  EXPECT_TRUE(big > 0xFFFFFFFFu);
  EXPECT_TRUE(big >= 5u);
  EXPECT_FALSE(big == 5u);
  EXPECT_FALSE(5u == big);
  EXPECT_TRUE(5u != big);
  EXPECT_FALSE(big < 6u);
  EXPECT_FALSE(big <= 6u);
  const CUInt64 small(5u);
  EXPECT_TRUE(small == 5u);
  EXPECT_TRUE(5u == small);
  EXPECT_TRUE(small < 6u);
  EXPECT_TRUE(small <= 5u);
  EXPECT_TRUE(CUInt64(0u, 1u) > CUInt64(0xFFFFFFFFu, 0u));
}

TEST(CUInt64, DivisionByZeroDoesNotFault) {
  CUInt64 v(1234u, 1u);
  // Dividing by zero gives an all-ones quotient, and the remainder is the low half of the
  // dividend, here 1234.
  EXPECT_TRUE((v / 0u).IsAllOnes());
  EXPECT_EQ(v % 0u, 1234u);
  EXPECT_TRUE(DivRoundUp64(v, 0).IsAllOnes());
  EXPECT_EQ(DivRoundUp(7u, 0), 0xFFFFFFFFu);
}

// Every operation against the host's 64-bit arithmetic on random operands,
// biased toward the half boundary where carries and borrows happen.
TEST(CUInt64, MatchesHostArithmetic) {
  std::mt19937_64 rng(20081);
  // Values are below 2^63, so a + d - 1 in the rounding checks cannot wrap. The second case gives
  // 0xFFFFFFFD to 0x100000001, right around the carry; the last gives a small low half under a
  // high half of 0 to 2, which makes borrows likely.
  auto pick64 = [&]() -> std::uint64_t {
    switch (rng() % 4) {
      case 0: return rng() >> 1;
      case 1: return 0xFFFFFFFFull + (rng() % 5) - 2;
      case 2: return rng() & 0xFFFFFFFFull;
      default: return (rng() % 3) << 32 | (rng() & 0xFF);
    }
  };
  auto pick32 = [&]() -> std::uint32_t {
    const std::uint32_t v = static_cast<std::uint32_t>(rng() >> (rng() % 32));
    // Zero is replaced because the host expressions below divide by this value.
    return v ? v : 1;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t a = pick64(), b = pick64();
    const std::uint32_t d = pick32();
    const std::uint32_t s = rng() % 32;
    const CUInt64 A = CUInt64::FromValue(a), B = CUInt64::FromValue(b);
    ASSERT_EQ((A + B).Value(), a + b);
    ASSERT_EQ((A - B).Value(), a - b);
    ASSERT_EQ((A + d).Value(), a + d);
    ASSERT_EQ((A - d).Value(), a - d);
    ASSERT_EQ((A * d).Value(), a * d);
    ASSERT_EQ((A / d).Value(), a / d);
    ASSERT_EQ(A % d, static_cast<std::uint32_t>(a % d));
    CUInt64 m = A;
    // The compound form both returns the remainder and leaves it in the operand.
    ASSERT_EQ(m %= d, static_cast<std::uint32_t>(a % d));
    ASSERT_EQ(m.Value(), a % d);
    ASSERT_EQ((A >> s).Value(), a >> s);
    ASSERT_EQ(A < B, a < b);
    ASSERT_EQ(A <= B, a <= b);
    ASSERT_EQ(A > B, a > b);
    ASSERT_EQ(A >= B, a >= b);
    ASSERT_EQ(A == B, a == b);
    ASSERT_EQ(A != B, a != b);
    ASSERT_EQ(A < d, a < d);
    ASSERT_EQ(A > d, a > d);
    ASSERT_EQ(A == d, a == d);
    ASSERT_EQ(RoundUp64(A, d).Value(), (a + d - 1) / d * d);
    ASSERT_EQ(DivRoundUp64(A, d).Value(), (a + d - 1) / d);
  }
}

TEST(Rounding, RoutinesAndTheirEdges) {
  struct Case {
    std::uint32_t value, unit, divUp, roundUp;
  };
  const Case cases[] = {
      {0, 4096, 0, 0},
      {1, 4096, 1, 4096},
      {4096, 4096, 1, 4096},
      {4097, 4096, 2, 8192},
      {8192, 512, 16, 8192},
      // value + unit − 1 would wrap in 32 bits here.
      {0xFFFFFFF0u, 0x100u, 0x1000000u, 0u},
      {0xFFFFFFFFu, 1u, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DivRoundUp(c.value, c.unit), c.divUp) << c.value << "/" << c.unit;
    // Rounding 0xFFFFFFF0 up to a multiple of 0x100 gives 2^32, which wraps to 0 in the 32-bit
    // result, while the unit count 0x1000000 still fits.
    EXPECT_EQ(RoundUpTo(c.value, c.unit), c.roundUp) << c.value << "/" << c.unit;
  }
  EXPECT_EQ(RoundUpPow2(CUInt64(9u), 8).Value(), 16u);
  EXPECT_EQ(RoundUpPow2(CUInt64(16u), 8).Value(), 16u);
  EXPECT_EQ(RoundUpPow2(CUInt64(0xFFFFFFFFu), 8).Value(), 0x100000000ull);
  // 2^32 leaves remainder 1 when divided by 3, so the next multiple is 2 higher.
  EXPECT_EQ(RoundUp64(CUInt64(0u, 1u), 3).Value(), 0x100000002ull);
}

TEST(CTempValue, SetAndRestore) {
  std::uint32_t flags = 7;
  CTempValue temp(flags);
  temp.Set(42);
  EXPECT_EQ(flags, 42u);
  temp.Set(43);
  // Restore brings back the value from before the first Set, 7, not the 42 in between.
  temp.Restore();
  EXPECT_EQ(flags, 7u);
}

}  // namespace
