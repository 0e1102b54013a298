// Name rules: upper-casing, ordering and the "lh" hash.
#include <gtest/gtest.h>

#include <cstring>

#include "reg/src/RegHive.h"

namespace {

TEST(RegNames, UpcaseTable) {
  const std::pair<std::uint16_t, std::uint16_t> mapped[] = {
      {'a', 'A'},       {'z', 'Z'},       {0x00E0, 0x00C0}, {0x00FF, 0x0178}, {0x03C2, 0x03A3},
      {0x01F3, 0x01F1}, {0x0451, 0x0401}, {0x2170, 0x2160}, {0x24D0, 0x24B6}, {0xFF41, 0xFF21},
      {0x0101, 0x0100}, {0x0430, 0x0410}, {0x0561, 0x0531}, {0x1E01, 0x1E00}, {0x1F00, 0x1F08}};
  for (auto [lower, upper] : mapped) EXPECT_EQ(RegUpcase(lower), upper) << std::hex << lower;
  for (std::uint16_t same : {0x0040, 0x005F, 0x007B, 0x00B5, 0x0131, 0x017F, 0x01C5, 0x0450, 0x045D, 0x10D0,
                             0x1E9E, 0x00F7, 0x00C0, 0x4E00, 0xFFFF})
    EXPECT_EQ(RegUpcase(same), same) << std::hex << same;
  // Everything the table changes lies in its ranges.
  int changed = 0;
  for (std::uint32_t c = 0; c <= 0xFFFF; ++c) {
    if (RegUpcase(static_cast<std::uint16_t>(c)) == c) continue;
    ++changed;
    bool inRange = c < 0x600 || (c >= 0x1E00 && c < 0x2000) || (c >= 0x2170 && c <= 0x217F) ||
                   (c >= 0x24D0 && c <= 0x24E9) || (c >= 0xFF41 && c <= 0xFF5A);
    EXPECT_TRUE(inRange) << std::hex << c;
  }
  EXPECT_GT(changed, 500);
  EXPECT_LE(changed, 636);
}

TEST(RegNames, CompareAndHash) {
  auto n8 = [](const char* s) { return RegName{s, false, static_cast<std::uint32_t>(std::strlen(s))}; };
  EXPECT_EQ(RegCompareNames(n8("Select"), n8("SELECT")), 0);
  EXPECT_LT(RegCompareNames(n8("Sel"), n8("select")), 0) << "a prefix sorts first";
  EXPECT_GT(RegCompareNames(n8("b"), n8("A")), 0);
  EXPECT_GT(RegCompareNames(n8("_x"), n8("a")), 0) << "compared upper-cased: '_' after letters";
  const std::uint8_t wide[] = {'s', 0, 'E', 0, 'l', 0, 'e', 0, 'c', 0, 't', 0};
  EXPECT_EQ(RegCompareNames(RegName{wide, true, 6}, n8("Select")), 0) << "either form compares";
  EXPECT_EQ(RegNameHash(n8("")), 0u);
  EXPECT_EQ(RegNameHash(n8("a")), 65u);
  EXPECT_EQ(RegNameHash(n8("ab")), 65u * 37 + 66);
  EXPECT_EQ(RegNameHash(RegName{wide, true, 6}), RegNameHash(n8("SELECT")));
  const std::uint8_t latin[] = {0xE4};
  EXPECT_EQ(RegNameHash(RegName{latin, false, 1}), 0xC4u);
}

TEST(RegNames, StoredForm) {
  bool narrow = false;
  const std::uint8_t ascii[] = {'A', 0, 0xE9, 0};
  std::uint8_t out[8] = {};
  EXPECT_EQ(RegStoreName(RegName{ascii, true, 2}, out, &narrow), 2u);
  EXPECT_TRUE(narrow);
  EXPECT_EQ(out[1], 0xE9);
  const std::uint8_t cyr[] = {'A', 0, 0x16, 0x04};
  EXPECT_EQ(RegStoreName(RegName{cyr, true, 2}, out, &narrow), 4u);
  EXPECT_FALSE(narrow);
  EXPECT_EQ(out[3], 0x04);
  EXPECT_EQ(RegStoreName(RegName{"abc", false, 3}, nullptr, &narrow), 3u);
  EXPECT_TRUE(narrow);
}

}  // namespace
