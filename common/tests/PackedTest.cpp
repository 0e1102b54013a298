#include "common/Packed.h"

#include <gtest/gtest.h>

namespace {
struct ZPACKED Sample {
  std::uint8_t tag;
  LE32 little;
  BE16 big;
  LE64 wide;
};
ZRECORD_SIZE(Sample, 15);
ZRECORD_OFFSET(Sample, big, 5);

TEST(Packed, FieldsKeepTheirByteOrder) {
  const unsigned char raw[15] = {7, 0x78, 0x56, 0x34, 0x12, 0xAB, 0xCD, 1, 2, 3, 4, 5, 6, 7, 8};
  Sample s;
  ASSERT_TRUE(LoadRecord(s, raw, sizeof raw));
  EXPECT_EQ(s.little, 0x12345678u);
  EXPECT_EQ(s.big, 0xABCDu);
  EXPECT_EQ(s.wide, 0x0807060504030201ull);
  EXPECT_FALSE(LoadRecord(s, raw, sizeof raw, 1)) << "a short buffer must be refused";
  s.big = 0x1234;
  unsigned char out[16] = {};
  ASSERT_TRUE(StoreRecord(s, out, sizeof out, 1));
  EXPECT_EQ(out[6], 0x12);
  EXPECT_EQ(out[7], 0x34);
  EXPECT_EQ(zbits::GetBE16(out + 6), 0x1234u);
  zbits::PutLE32(out, 0xA1B2C3D4u);
  EXPECT_EQ(out[0], 0xD4);
}

TEST(Packed, FitsInRefusesValuesThatWouldBeCut) {
  EXPECT_TRUE(FitsIn<std::uint32_t>(std::uint64_t{0xFFFFFFFF}));
  EXPECT_FALSE(FitsIn<std::uint32_t>(std::uint64_t{0x100000000}));
  EXPECT_FALSE(FitsIn<std::uint32_t>(std::int64_t{-1}));
  EXPECT_TRUE(FitsIn<std::int16_t>(std::int64_t{-32768}));
  EXPECT_FALSE(FitsIn<std::int16_t>(std::uint64_t{40000}));
}
}  // namespace
