#include "engine/core/EngineErrors.h"

#include <gtest/gtest.h>

TEST(EngineErrors, RangeOverlapIsTheTrueIntersection) {
  struct Case {
    std::uint32_t s1, l1, s2, l2, start, length;
  } cases[] = {
      {0, 10, 10, 10, 0, 0},   // touching ranges do not overlap
      {0, 10, 5, 10, 5, 5},
      {5, 10, 0, 10, 5, 5},
      {7, 3, 7, 3, 7, 3},      // identical
      {0, 1, 0, 3, 0, 1},      // short ranges: the midpoint rule missed these
      {0, 1, 0, 10, 0, 1},
      {3, 1, 0, 10, 3, 1},     // one inside the other
      {0, 3, 2, 1, 2, 1},
      {0, 5, 6, 5, 0, 0},      // apart
      {0xFFFFFFF0u, 0x10, 0xFFFFFFF8u, 0x10, 0xFFFFFFF8u, 8},  // ends past 32 bits do not wrap
      {4, 0, 4, 0, 4, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t start = 99, length = 99;
    GetRangeOverlap(c.s1, c.l1, c.s2, c.l2, &start, &length);
    EXPECT_EQ(start, c.start) << c.s1 << "+" << c.l1 << " / " << c.s2 << "+" << c.l2;
    EXPECT_EQ(length, c.length) << c.s1 << "+" << c.l1 << " / " << c.s2 << "+" << c.l2;
  }
  std::uint32_t untouched = 77;
  GetRangeOverlap(0, 10, 5, 10, &untouched, nullptr);
  EXPECT_EQ(untouched, 77u);
}

TEST(EngineErrors, Translations) {
  EXPECT_EQ(ZynkErrorToEngineError(0), 0u);
  EXPECT_EQ(ZynkErrorToEngineError(0xA0000101), 69642u);
  EXPECT_EQ(ZynkErrorToEngineError(0xA0000106), 65560u);
  EXPECT_EQ(ZynkErrorToEngineError(0xA000011C), 65560u);
  EXPECT_EQ(ZynkErrorToEngineError(0xA0000107), 65562u);
  EXPECT_EQ(ZynkErrorToEngineError(0xA000010C), 69664u);
  EXPECT_EQ(ZynkErrorToEngineError(0xA000010D), 69669u);
  EXPECT_EQ(ZynkErrorToEngineError(0xA0000120), 73728u);
  EXPECT_EQ(ZynkErrorToEngineError(0xA0000123), 65539u);
  EXPECT_EQ(ZynkErrorToEngineError(0xA0000124), 65683u);
  EXPECT_EQ(ZynkErrorToEngineError(0xA0000128), 65681u);
  EXPECT_EQ(ZynkErrorToEngineError(0xA0000155), 0xA0000155u);  // not in the table: unchanged

  EXPECT_EQ(FdiskResultToError(0), 0u);
  EXPECT_EQ(FdiskResultToError(8), 65570u);

  EXPECT_EQ(MapFsType(2, 1), 4);
  EXPECT_EQ(MapFsType(4, 0), 2);
  EXPECT_EQ(MapFsType(16384, 1), 23);
  EXPECT_EQ(MapFsType(23, 0), 16384);
  EXPECT_EQ(MapFsType(7, 1), -1);
  EXPECT_EQ(MapFsType(7, 0), -1);

  EXPECT_EQ(DescriptionNumber(0x100A), 0x1100Au);
  EXPECT_EQ(DescriptionNumber(0x1100A), 0x1100Au);
  EXPECT_EQ(DescriptionNumber(0x20005), 0x20005u);
  EXPECT_EQ(DescriptionNumber(5), DescriptionNumber(0x10005));
}
