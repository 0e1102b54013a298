/*
 * Checks the bitmap routines, in their 32-bit and 64-bit forms, against slow loops that look at
 * one bit at a time. MakeBitmap fills a buffer with a chosen pattern, Ranges picks bit ranges in
 * it, and the naive functions work out the expected answer. For many calls CopyRange first moves
 * the range into a heap block of its own size, so the routine sees a new start bit but must give
 * the same relative result. Generators have fixed seeds, and Describe names the failing pattern
 * and range. Fixed cases for edges, lookup tables and offsets past 2^32 bits follow.
 */
#include "common/Bitmap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bit-by-bit answers, the meaning of each routine and nothing more.
bool Bit(const Bytes& b, std::uint64_t n) { return (b[n / 8] >> (n % 8)) & 1; }

// The result is a distance from start, not a bit number, so it stays the same when the range is
// copied elsewhere. All ones means no match, which is also the answer for an empty range.
std::uint64_t NaiveFind(const Bytes& b, std::uint64_t start, std::uint64_t count, bool value) {
  for (std::uint64_t i = 0; i < count; ++i)
    if (Bit(b, start + i) == value) return i;
  return ~0ull;
}
// Gives count when the whole range holds the value, and 0 when the first bit differs or the range
// is empty.
std::uint64_t NaiveRun(const Bytes& b, std::uint64_t start, std::uint64_t count, bool value) {
  std::uint64_t i = 0;
  while (i < count && Bit(b, start + i) == value) ++i;
  return i;
}
// Walks towards bit 0 and returns the distance below start. The test i <= start ends the walk at
// bit 0 and keeps start - i from wrapping: start 3 with count 10 looks at bits 3, 2, 1 and 0 only.
std::uint64_t NaiveFindBack(const Bytes& b, std::uint64_t start, std::uint64_t count, bool value) {
  for (std::uint64_t i = 0; i < count && i <= start; ++i)
    if (Bit(b, start - i) == value) return i;
  return ~0ull;
}
// Stops at bit 0 like NaiveFindBack, so a run can be at most start + 1 long whatever the count.
std::uint64_t NaiveRunBack(const Bytes& b, std::uint64_t start, std::uint64_t count, bool value) {
  std::uint64_t i = 0;
  while (i < count && i <= start && Bit(b, start - i) == value) ++i;
  return i;
}
std::uint64_t NaiveCount(const Bytes& b, std::uint64_t start, std::uint64_t count) {
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < count; ++i) n += Bit(b, start + i);
  return n;
}

// A heap copy holding exactly the bytes of a bit range, so AddressSanitizer
// reports any byte a routine reads or writes outside the range.
struct Exact {
  std::unique_ptr<std::uint8_t[]> data;
  std::uint64_t start = 0;  // the range's first bit, relative to data
};
// Copies whole bytes and rebases the start. For start 13 and count 10 the range is bits 13 to 22,
// so bytes 1 and 2 are copied and the new start is 13 - 8 = 5. The position inside the first byte
// is kept, and with it the alignment the routine has to handle.
Exact CopyRange(const Bytes& b, std::uint64_t start, std::uint64_t count) {
  Exact e;
  const std::uint64_t first = start / 8;
  // With start 0 and count 0 the subtraction would wrap, so an empty range is handled apart.
  const std::uint64_t last = count ? (start + count - 1) / 8 : first;
  const std::uint64_t n = count ? last - first + 1 : 0;
  // An empty range still gets one byte, whose content stays unset because the copy is skipped.
  e.data.reset(new std::uint8_t[n ? n : 1]);
  if (n) std::memcpy(e.data.get(), b.data() + first, n);
  e.start = start - first * 8;
  return e;
}

// Describe prints these as numbers, kRandom as 0 up to kOnes as 5, so reordering them changes what
// a failure message means.
enum class Fill { kRandom, kSparseOnes, kSparseZeros, kRuns, kZeros, kOnes };

// The size must not be 0, because the sparse patterns take a random number modulo it. The vector
// starts zeroed, which is why kZeros has nothing to do and the other cases write only what
// differs.
Bytes MakeBitmap(std::size_t bytes, Fill fill, std::mt19937_64& rng) {
  Bytes b(bytes);
  switch (fill) {
    case Fill::kRandom:
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      break;
    case Fill::kZeros:
      break;
    case Fill::kOnes:
      std::fill(b.begin(), b.end(), 0xFF);
      break;
    case Fill::kSparseOnes:
    case Fill::kSparseZeros: {
      if (fill == Fill::kSparseZeros) std::fill(b.begin(), b.end(), 0xFF);
      // The flip works against either background. Two hits on the same bit cancel out, so at most
      // six bits stand out.
      for (int i = 0; i < 6; ++i) b[rng() % bytes] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    }
    case Fill::kRuns: {
      std::uint64_t bit = 0;
      bool value = false;
      while (bit < bytes * 8) {
        // Mixes short runs of 1 to 9 bits with long ones of 1 to 1500, so that runs end inside
        // bytes as well as far beyond a word.
        std::uint64_t len = 1 + rng() % (rng() % 2 ? 9 : 1500);
        // The second condition cuts the last run at the end of the buffer.
        for (std::uint64_t i = 0; i < len && bit < bytes * 8; ++i, ++bit)
          if (value) b[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        value = !value;
      }
      break;
    }
  }
  return b;
}

struct Range {
  std::uint64_t start, count;
};

// The cases that matter by hand, then many random ones: short ranges inside
// one byte, ranges crossing words and 64-byte blocks, long ranges.
std::vector<Range> Ranges(std::uint64_t bits, std::mt19937_64& rng) {
  std::vector<Range> r = {{0, 0}, {5, 2}, {5, 3}, {0, 8}, {7, 1}, {6, 20}, {0, 1}, {3, 64},  {8, 64},
                          {0, 512}, {1, 1023}, {63, 130}, {0, bits}, {1, bits - 1}, {bits - 1, 1}};
  // Small bitmaps cannot hold every fixed range: with 8 bits {5, 3} stays because it ends exactly
  // at bit 8, while {6, 20} goes.
  std::erase_if(r, [bits](const Range& x) { return x.start + x.count > bits; });
  for (int i = 0; i < 400; ++i) {
    const std::uint64_t start = rng() % bits;
    // At least 1, since start is below bits.
    const std::uint64_t maxCount = bits - start;
    std::uint64_t count = 0;
    // Picks counts of 0 to 16, 0 to 699, or up to the end of the bitmap. The + 1 makes the full
    // remainder possible and keeps the divisor above 0.
    switch (rng() % 3) {
      case 0: count = rng() % std::min<std::uint64_t>(maxCount + 1, 17); break;
      case 1: count = rng() % std::min<std::uint64_t>(maxCount + 1, 700); break;
      default: count = rng() % (maxCount + 1); break;
    }
    r.push_back({start, count});
  }
  return r;
}

std::string Describe(Fill fill, const Range& r) {
  return "fill " + std::to_string(static_cast<int>(fill)) + " start " + std::to_string(r.start) + " count " +
         std::to_string(r.count);
}

// Translates the 64-bit "none" into the one the 32-bit routines return. Other values fit in 32
// bits, as the bitmaps here are at most 3000 bytes.
std::uint32_t To32(std::uint64_t v) { return v == ~0ull ? kBitmapNone : static_cast<std::uint32_t>(v); }

// Runs each forward reader on an exact-size copy while the naive functions read the original
// bitmap. Their results can be compared directly because both count from the start of the range.
TEST(Bitmap, ScansMatchNaiveReference) {
  std::mt19937_64 rng(4103);
  const Fill fills[] = {Fill::kRandom, Fill::kSparseOnes, Fill::kSparseZeros, Fill::kRuns, Fill::kZeros, Fill::kOnes};
  for (int round = 0; round < 3; ++round) {
    for (Fill fill : fills) {
      const std::size_t bytes = 1 + rng() % 3000;
      const Bytes b = MakeBitmap(bytes, fill, rng);
      for (const Range& r : Ranges(bytes * 8, rng)) {
        SCOPED_TRACE(Describe(fill, r));
        const Exact e = CopyRange(b, r.start, r.count);
        const std::uint8_t* p = e.data.get();
        const std::uint32_t s32 = static_cast<std::uint32_t>(e.start);
        const std::uint32_t c32 = static_cast<std::uint32_t>(r.count);
        const CUInt64 s64(s32), c64(c32);

        const std::uint64_t findClear = NaiveFind(b, r.start, r.count, false);
        const std::uint64_t findSet = NaiveFind(b, r.start, r.count, true);
        ASSERT_EQ(BitmapFindClear(p, s32, c32), To32(findClear));
        ASSERT_EQ(BitmapFindSet(p, s32, c32), To32(findSet));
        ASSERT_EQ(BitmapFindClear64(p, s64, c64).Value(), findClear);
        ASSERT_EQ(BitmapFindSet64(p, s64, c64).Value(), findSet);
        // A range is clear when no set bit is found in it, so an empty range counts as both clear
        // and set.
        ASSERT_EQ(BitmapIsClear(p, s32, c32), findSet == ~0ull);
        ASSERT_EQ(BitmapIsSet(p, s32, c32), findClear == ~0ull);
        ASSERT_EQ(BitmapIsClear64(p, s64, c64), findSet == ~0ull);
        ASSERT_EQ(BitmapIsSet64(p, s64, c64), findClear == ~0ull);

        const std::uint64_t clearRun = NaiveRun(b, r.start, r.count, false);
        const std::uint64_t setRun = NaiveRun(b, r.start, r.count, true);
        ASSERT_EQ(BitmapClearRunLength(p, s32, c32), clearRun);
        ASSERT_EQ(BitmapSetRunLength(p, s32, c32), setRun);
        ASSERT_EQ(BitmapClearRunLength64(p, s64, c64).Value(), clearRun);
        ASSERT_EQ(BitmapSetRunLength64(p, s64, c64).Value(), setRun);

        const std::uint64_t count = NaiveCount(b, r.start, r.count);
        ASSERT_EQ(BitmapCountSet(p, s32, c32), count);
        ASSERT_EQ(BitmapCountSet64(p, s64, c64).Value(), count);
      }
    }
  }
}

// Turns each range around: the walk begins at its last bit and goes down. Each routine is tried on
// an exact-size copy with a count cut to fit, and the 32-bit forms also on the whole bitmap with
// the uncut count.
TEST(Bitmap, BackwardScansMatchNaiveReference) {
  std::mt19937_64 rng(4104);
  const Fill fills[] = {Fill::kRandom, Fill::kSparseOnes, Fill::kSparseZeros, Fill::kRuns, Fill::kZeros, Fill::kOnes};
  for (int round = 0; round < 3; ++round) {
    for (Fill fill : fills) {
      const std::size_t bytes = 1 + rng() % 3000;
      const Bytes b = MakeBitmap(bytes, fill, rng);
      for (Range r : Ranges(bytes * 8, rng)) {
        // Walk down from the range's last bit instead; counts above start + 1
        // test that the walk stops at bit 0.
        const std::uint64_t top = r.count ? r.start + r.count - 1 : r.start;
        // About one range in four asks for up to 99 bits more than it has, which may carry the
        // walk past bit 0.
        const std::uint64_t count = r.count + (rng() % 4 == 0 ? rng() % 100 : 0);
        SCOPED_TRACE(Describe(fill, {top, count}));
        // Only top + 1 bits exist from top down to bit 0. With top 9 and count 50 the reach is 10,
        // and the copy begins at bit 0.
        const std::uint64_t reach = std::min<std::uint64_t>(count, top + 1);
        const Exact e = CopyRange(b, top + 1 - reach, reach);
        const std::uint8_t* p = e.data.get();
        // Position of the top bit within the copy. For top 20 and count 6 the copy covers bits 15
        // to 20 and starts at byte 1, so e.start is 7 and this gives 7 + 6 - 1 = 12, which is bit
        // 20 less the 8 skipped.
        const std::uint64_t topRel = e.start + reach - (reach ? 1 : 0);
        if (reach == 0) continue;  // nothing to read; covered by the empty-range case below
        const std::uint32_t t32 = static_cast<std::uint32_t>(topRel);
        const std::uint32_t c32 = static_cast<std::uint32_t>(count);

        // The uncut count is fine here, because the naive walks stop at bit 0 themselves and so
        // agree with a call given the cut count.
        const std::uint64_t findBack = NaiveFindBack(b, top, count, false);
        const std::uint64_t runBack = NaiveRunBack(b, top, count, false);
        // The copy starts lower than the original, but only bits down to
        // top + 1 − reach exist in it; the cut count keeps the walk inside.
        const std::uint32_t cut32 = static_cast<std::uint32_t>(reach);
        ASSERT_EQ(BitmapFindClearBack(p, t32, cut32), To32(findBack));
        ASSERT_EQ(BitmapClearRunLengthBack(p, t32, cut32), runBack);
        ASSERT_EQ(BitmapFindClearBack64(p, CUInt64(t32), CUInt64(cut32)).Value(), findBack);
        ASSERT_EQ(BitmapClearRunLengthBack64(p, CUInt64(t32), CUInt64(cut32)).Value(), runBack);
        // On the whole array the oversized count is cut at bit 0.
        const std::uint32_t top32 = static_cast<std::uint32_t>(top);
        ASSERT_EQ(BitmapFindClearBack(b.data(), top32, c32), To32(findBack));
        ASSERT_EQ(BitmapClearRunLengthBack(b.data(), top32, c32), runBack);
      }
    }
  }
  const std::uint8_t zero = 0;
  // An empty backward range finds nothing even though bit 3 is clear.
  EXPECT_EQ(BitmapFindClearBack(&zero, 3u, 0), kBitmapNone);
  EXPECT_EQ(BitmapClearRunLengthBack(&zero, 3u, 0), 0u);
}

// Compares whole buffers after each write, so a changed neighbouring bit fails the test just as a
// missed one does. The second half covers OR, compare and byte counting over prefixes of two
// bitmaps.
TEST(Bitmap, WritersMatchNaiveReference) {
  std::mt19937_64 rng(4105);
  for (int round = 0; round < 8; ++round) {
    const std::size_t bytes = 1 + rng() % 2000;
    const Bytes base = MakeBitmap(bytes, Fill::kRandom, rng);
    const Bytes other = MakeBitmap(bytes, round % 2 ? Fill::kRuns : Fill::kRandom, rng);
    for (const Range& r : Ranges(bytes * 8, rng)) {
      SCOPED_TRACE(Describe(Fill::kRandom, r));
      for (int set = 0; set < 2; ++set) {
        Bytes want = base;
        for (std::uint64_t i = 0; i < r.count; ++i) {
          const std::uint64_t n = r.start + i;
          if (set)
            want[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
          else
            want[n / 8] &= static_cast<std::uint8_t>(~(1u << (n % 8)));
        }
        // The writer works on the exact-size copy at the rebased start.
        Exact e = CopyRange(base, r.start, r.count);
        const std::uint32_t s32 = static_cast<std::uint32_t>(e.start);
        if (set)
          BitmapSetRange(s32, static_cast<std::uint32_t>(r.count), e.data.get());
        else
          BitmapClearRange(s32, static_cast<std::uint32_t>(r.count), e.data.get());
        Bytes got = base;
        // Puts the written bytes back where they came from. The first and last byte may also hold
        // bits outside the range, and these must have kept their values for the comparison to
        // pass. An empty range is skipped, as its last-bit formula would wrap at start 0.
        if (r.count) std::memcpy(got.data() + r.start / 8, e.data.get(), (r.start + r.count - 1) / 8 - r.start / 8 + 1);
        ASSERT_EQ(got, want) << (set ? "set" : "clear");

        // Here the writer gets the whole bitmap and the absolute start, so bytes on either side of
        // the range are checked too.
        Bytes got64 = base;
        if (set)
          BitmapSetRange64(CUInt64::FromValue(r.start), CUInt64::FromValue(r.count), got64.data());
        else
          BitmapClearRange64(CUInt64::FromValue(r.start), CUInt64::FromValue(r.count), got64.data());
        ASSERT_EQ(got64, want) << (set ? "set64" : "clear64");
      }
    }
    // Or and compare over every prefix length class, on exact-size copies.
    for (std::uint64_t bits : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{8},
                               std::uint64_t{63}, std::uint64_t{65}, rng() % (bytes * 8 + 1), bytes * 8}) {
      SCOPED_TRACE("or bits " + std::to_string(bits));
      Bytes want = base;
      for (std::uint64_t n = 0; n < bits; ++n)
        if (Bit(other, n)) want[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
      // Rounds up to whole bytes: 7 bits need 1 byte, 65 need 9. Bits of the last byte beyond the
      // prefix must keep the target's value.
      const std::size_t used = (bits + 7) / 8;
      std::unique_ptr<std::uint8_t[]> t(new std::uint8_t[used ? used : 1]), s(new std::uint8_t[used ? used : 1]);
      std::memcpy(t.get(), base.data(), used);
      std::memcpy(s.get(), other.data(), used);
      BitmapOrBits(t.get(), s.get(), static_cast<std::uint32_t>(bits));
      ASSERT_EQ(0, std::memcmp(t.get(), want.data(), used));
      Bytes t64 = base;
      BitmapOrBits64(t64.data(), other.data(), CUInt64::FromValue(bits));
      ASSERT_EQ(t64, want);

      // The byte routines take a length in bytes, so a partial last byte is left out: 63 bits
      // become 7 bytes.
      const std::size_t whole = bits / 8;
      Bytes wantBytes = base, gotBytes = base;
      for (std::size_t i = 0; i < whole; ++i) wantBytes[i] |= other[i];
      BitmapOrBytes(gotBytes.data(), other.data(), static_cast<std::uint32_t>(whole));
      ASSERT_EQ(gotBytes, wantBytes);
      gotBytes = base;
      BitmapOrBytes64(gotBytes.data(), other.data(), CUInt64::FromValue(whole));
      ASSERT_EQ(gotBytes, wantBytes);

      // Works out the number of differing bits and the position of the lowest one, which stays all
      // ones when the prefixes are equal.
      std::uint64_t diff = 0, first = ~0ull;
      for (std::uint64_t n = 0; n < whole * 8; ++n)
        if (Bit(base, n) != Bit(other, n)) {
          if (first == ~0ull) first = n;
          ++diff;
        }
      std::uint32_t f32 = 0, n32 = 0;
      ASSERT_EQ(BitmapCompare(base.data(), other.data(), static_cast<std::uint32_t>(whole), f32, n32), diff != 0);
      ASSERT_EQ(n32, diff);
      // For equal prefixes the routine must store kBitmapNone here, not leave the 0 set above.
      ASSERT_EQ(f32, To32(first));
      CUInt64 f64, n64;
      ASSERT_EQ(BitmapCompare64(base.data(), other.data(), CUInt64::FromValue(whole), f64, n64), diff != 0);
      ASSERT_EQ(n64.Value(), diff);
      ASSERT_EQ(f64.Value(), first);
      ASSERT_EQ(BitmapCountBytes(base.data(), static_cast<std::uint32_t>(whole)), NaiveCount(base, 0, whole * 8));
      ASSERT_EQ(BitmapCountBytes64(base.data(), CUInt64::FromValue(whole)).Value(), NaiveCount(base, 0, whole * 8));
    }
  }
}

TEST(Bitmap, NamedEdgeCases) {
  // A range whose only 0 bit is its last one.
  std::uint8_t ones[16];
  std::memset(ones, 0xFF, sizeof ones);
  EXPECT_EQ(BitmapFindClear(ones, 3u, 100), kBitmapNone);
  EXPECT_TRUE(BitmapFindClear64(ones, CUInt64(3u), CUInt64(100u)).IsAllOnes());
  BitmapClearBit(102u, ones);
  // The range covers bits 3 to 102, so bit 102 is reported as 102 - 3 = 99, the last offset.
  EXPECT_EQ(BitmapFindClear(ones, 3u, 100), 99u);

  // Bit 2 alone inside a byte 0xFF.
  const std::uint8_t full = 0xFF;
  EXPECT_EQ(BitmapCountSet(&full, 2u, 1), 1u);

  // Start at bit 5 with 2 bits: bits 5 and 6 only, for every reader.
  const std::uint8_t b = 0x80 | 0x10;  // bits 7 and 4 set, 5 and 6 clear
  EXPECT_TRUE(BitmapIsClear(&b, 5u, 2));
  EXPECT_FALSE(BitmapIsSet(&b, 5u, 2));
  EXPECT_EQ(BitmapFindSet(&b, 5u, 2), kBitmapNone);
  // Bit 5 itself is clear, hence offset 0. The set bits 4 and 7 lie just outside the range on
  // either side and must not affect any of these results.
  EXPECT_EQ(BitmapFindClear(&b, 5u, 2), 0u);
  EXPECT_EQ(BitmapClearRunLength(&b, 5u, 2), 2u);
  EXPECT_EQ(BitmapSetRunLength(&b, 5u, 2), 0u);
  EXPECT_EQ(BitmapCountSet(&b, 5u, 2), 0u);
  std::uint8_t w = 0;
  BitmapSetRange(5u, 2, &w);
  EXPECT_EQ(w, 0x60);
  BitmapClearRange(5u, 2, &w);
  EXPECT_EQ(w, 0);

  // Clearing 20 bits from bit 6.
  std::uint8_t four[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Clears bits 6 to 25: the top two bits of byte 0, all of bytes 1 and 2, and the low two bits of
  // byte 3, which leaves 0xFC there.
  BitmapClearRange(6u, 20, four);
  EXPECT_EQ(four[0], 0x3F);
  EXPECT_EQ(four[1], 0x00);
  EXPECT_EQ(four[2], 0x00);
  EXPECT_EQ(four[3], 0xFC);

  EXPECT_EQ(BitmapBytes(1u), 8u);
  EXPECT_EQ(BitmapBytes(64u), 8u);
  EXPECT_EQ(BitmapBytes(65u), 16u);
  EXPECT_EQ(BitmapBytes(0u), 0u);
  // The size is rounded up to a multiple of 8 bytes. Adding 63 to this bit count would wrap in 32
  // bits, yet the answer must be 2^29 bytes. One bit more than 2^32 takes a further 8 bytes.
  EXPECT_EQ(BitmapBytes(0xFFFFFFFFu), 0x20000000u);
  EXPECT_EQ(BitmapBytes(CUInt64(0u, 1u)).Value(), 0x20000000ull);
  EXPECT_EQ(BitmapBytes(CUInt64(1u, 1u)).Value(), 0x20000008ull);

  EXPECT_EQ(BitMask(0, 8), 0xFF);
  // The arguments are first bit and number of bits: bits 2, 3 and 4 make 0x1C.
  EXPECT_EQ(BitMask(2, 3), 0x1C);
  EXPECT_EQ(BitMask(7, 1), 0x80);
  EXPECT_EQ(BitmapByteIndex(77), 77u);
  EXPECT_EQ(BitmapBitIndex(77), 77u);

  std::uint8_t bits[2] = {0, 0};
  BitmapSet64(CUInt64(9u), bits);
  EXPECT_TRUE(BitmapTest64(CUInt64(9u), bits));
  EXPECT_TRUE(BitmapTest32(9u, bits));
  BitmapClear64(CUInt64(9u), bits);
  BitmapSet32(3u, bits);
  EXPECT_EQ(bits[0], 0x08);
  EXPECT_EQ(bits[1], 0x00);
}

// Derives each table entry again from its definition. The limit of 8 ends the zero-counting loops
// for value 0, whose entry is therefore 8.
TEST(Bitmap, LookupTables) {
  for (unsigned v = 0; v < 256; ++v) {
    unsigned pop = 0, to = 0, tz = 0, lo = 0, lz = 0;
    for (unsigned i = 0; i < 8; ++i) pop += (v >> i) & 1;
    while (to < 8 && ((v >> to) & 1)) ++to;
    while (tz < 8 && !((v >> tz) & 1)) ++tz;
    while (lo < 8 && ((v << lo) & 0x80)) ++lo;
    while (lz < 8 && !((v << lz) & 0x80)) ++lz;
    ASSERT_EQ(kBitPopCount[v], pop);
    ASSERT_EQ(kBitTrailingOnes[v], to);
    ASSERT_EQ(kBitTrailingZeros[v], tz);
    ASSERT_EQ(kBitLeadingOnes[v], lo);
    ASSERT_EQ(kBitLeadingZeros[v], lz);
  }
}

// A 64-bit range beyond 2^32 bits, in a sparse mapping of 512 MB + 64 bytes
// of which only the pages used are ever touched.
TEST(Bitmap, RangesPastFourGigabits) {
  const std::size_t size = (std::size_t{1} << 29) + 4096;
  // Anonymous pages read as zero and take memory only once touched, so the large gap in front of
  // the tested bytes costs next to nothing.
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* bytes = static_cast<std::uint8_t*>(map);
  // The extra 3 bytes keep the start off a word boundary.
  const std::uint64_t startByte = (std::uint64_t{1} << 32) / 8 + 3;  // bit 2^32 + 24
  std::memset(bytes + startByte, 0xFF, 64);
  bytes[startByte + 40] = 0xEF;  // bit 4 of the 41st byte is clear
  const CUInt64 start = CUInt64::FromValue(startByte * 8);
  // The first 40 bytes are all ones and bit 4 of the next is clear, so the offset is 324. The set
  // run has the same length, and the count misses just that one bit of 512.
  EXPECT_EQ(BitmapFindClear64(bytes, start, CUInt64(64u * 8)).Value(), 40u * 8 + 4);
  EXPECT_EQ(BitmapSetRunLength64(bytes, start, CUInt64(64u * 8)).Value(), 40u * 8 + 4);
  EXPECT_EQ(BitmapCountSet64(bytes, start, CUInt64(64u * 8)).Value(), 64u * 8 - 1);
  BitmapClearRange64(start, CUInt64(8u), bytes);
  EXPECT_EQ(bytes[startByte], 0x00);
  // The lowest 8 bits of the range have just been cleared. Walking down from start + 100, the
  // first clear bit met is start + 7, at distance 93.
  EXPECT_EQ(BitmapFindClearBack64(bytes, start + 100u, CUInt64(200u)).Value(), 100u - 7);
  // The EXPECT checks above do not leave the test when they fail, so the mapping is still
  // released.
  munmap(map, size);
}

}  // namespace
