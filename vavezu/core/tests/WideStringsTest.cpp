// The UTF-16 and byte-string routines of the NTFS and FAT engines.
#include <gtest/gtest.h>

#include "vavezu/core/WideStrings.h"

namespace {

TEST(WideStrings, Routines) {
  const std::uint16_t empty[] = {0};
  const std::uint16_t hello[] = {'H', 'e', 'l', 'l', 'o', 0};
  const std::uint16_t shout[] = {'H', 'E', 'L', 'L', 'O', 0};
  const std::uint16_t longer[] = {'h', 'e', 'l', 'l', 'o', 'x', 0};
  const std::uint16_t padded[] = {'a', 'b', ' ', ' ', 0};
  EXPECT_EQ(WStrLen(nullptr), 0u);
  EXPECT_EQ(WStrLen(hello), 5u);
  EXPECT_EQ(WStrChr(empty, 0), nullptr);
  EXPECT_EQ(WStrChr(empty, 'a'), nullptr);
  EXPECT_EQ(WStrChr(hello, 'l'), hello + 2);
  EXPECT_EQ(WStrChr(hello, 0), nullptr);
  EXPECT_EQ(WStrICmp(hello, shout), 0);
  EXPECT_LT(WStrICmp(hello, longer), 0);
  EXPECT_GT(WStrICmp(longer, hello), 0);
  // Beyond ASCII the NTFS upper-case table decides: 0xFF's capital is 0x178.
  const std::uint16_t small[] = {0x00FF, 0}, capital[] = {0x0178, 0};
  EXPECT_EQ(WStrICmp(small, capital), 0);
  std::uint16_t trimmed[5];
  std::copy(std::begin(padded), std::end(padded), trimmed);
  EXPECT_EQ(WStrTrimRight(trimmed), trimmed);
  EXPECT_EQ(WStrLen(trimmed), 2u);
  EXPECT_EQ(WStrTrimRight(nullptr), nullptr);
}

TEST(WideStrings, ByteConversions) {
  std::uint16_t wide[8] = {};
  // Code-page bytes above 0x7F keep their value: no sign extension.
  EXPECT_EQ(AnsiToWide(wide, 8, "\xE9t\xFF"), 3u);
  EXPECT_EQ(wide[0], 0x00E9);
  EXPECT_EQ(wide[2], 0x00FF);
  EXPECT_EQ(wide[3], 0);
  // Exactly count bytes: the destination is left unterminated.
  std::uint16_t four[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(AnsiToWide(four, 4, "abcd"), 4u);
  EXPECT_EQ(four[4], 9);
  EXPECT_EQ(AnsiToWide(nullptr, 4, "a"), 0u);
  char narrow[8] = {};
  const std::uint16_t units[] = {'o', 'k', 0x0100, 'x', 0};
  // 0x0100's low byte is 0: the copy stops there.
  EXPECT_EQ(WideToAnsi(narrow, 8, units), 2u);
  EXPECT_STREQ(narrow, "ok");
  EXPECT_EQ(WideToAnsi(narrow, 8, nullptr), 0u);
}

}  // namespace
