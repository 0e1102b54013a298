// HFS+ name tools: the case-folding order, decomposition and composition
// between host and stored names, and the text-encoding hint.
#include <gtest/gtest.h>

#include <string>

#include "ZYNK_SDK/src/hfs/HfsNames.h"

namespace {

using U = std::u16string;

int Fast(const U& a, const U& b) {
  return ZYNK::HfsFastUnicodeCompare(reinterpret_cast<const std::uint16_t*>(a.data()), std::uint32_t(a.size()),
                                     reinterpret_cast<const std::uint16_t*>(b.data()), std::uint32_t(b.size()));
}
int Binary(const U& a, const U& b) {
  return ZYNK::HfsBinaryCompare(reinterpret_cast<const std::uint16_t*>(a.data()), std::uint32_t(a.size()),
                                reinterpret_cast<const std::uint16_t*>(b.data()), std::uint32_t(b.size()));
}
U FromHost(const U& s) {
  std::uint16_t out[300];
  std::uint32_t n = 0;
  EXPECT_TRUE(ZYNK::HfsNameFromHost(reinterpret_cast<const std::uint16_t*>(s.data()), std::uint32_t(s.size()), out,
                                    &n, 300));
  return U(reinterpret_cast<char16_t*>(out), n);
}
U ToHost(const U& s) {
  std::uint16_t out[300];
  std::uint32_t n = 0;
  EXPECT_TRUE(ZYNK::HfsNameToHost(reinterpret_cast<const std::uint16_t*>(s.data()), std::uint32_t(s.size()), out, &n,
                                  300));
  return U(reinterpret_cast<char16_t*>(out), n);
}

TEST(HfsNames, FoldingTableFollowsThePublishedRules) {
  struct Case {
    std::uint16_t in, out;
  };
  // Upper case folds to lower case; letters with a decomposition do not fold
  // (they are stored decomposed); NUL sorts last; format controls vanish.
  const Case cases[] = {
      {0x0041, 0x0061}, {0x005A, 0x007A}, {0x0061, 0x0061}, {0x00C6, 0x00E6}, {0x00D0, 0x00F0},
      {0x00D8, 0x00F8}, {0x00DE, 0x00FE}, {0x00C0, 0x00C0}, {0x00C9, 0x00C9}, {0x0000, 0xFFFF},
      {0x200C, 0x0000}, {0x202A, 0x0000}, {0x206F, 0x0000}, {0xFEFF, 0x0000}, {0x0391, 0x03B1},
      {0x0410, 0x0430}, {0x2160, 0x2170}, {0x24B6, 0x24D0}, {0xFF21, 0xFF41}, {0x0130, 0x0130},
  };
  for (const Case& c : cases) EXPECT_EQ(ZYNK::HfsFoldChar(c.in), c.out) << std::hex << c.in;
}

TEST(HfsNames, Orders) {
  EXPECT_EQ(Fast(u"abc", u"ABC"), 0);
  EXPECT_LT(Fast(u"abc", u"abcd"), 0);
  EXPECT_EQ(Fast(u"a\u200Db", u"AB"), 0);  // the joiner is skipped
  EXPECT_GT(Fast(U(u"\0x", 2), u"zzz"), 0);  // NUL after every letter
  EXPECT_EQ(Fast(u"", u""), 0);
  EXPECT_LT(Fast(u"", u"a"), 0);
  EXPECT_EQ(Binary(u"abc", u"ABC"), 0x61 - 0x41);
  EXPECT_EQ(Binary(u"ab", u"abc"), -1);
  EXPECT_NE(ZYNK::HfsCompareNames(reinterpret_cast<const std::uint16_t*>(u"a"), 1,
                                  reinterpret_cast<const std::uint16_t*>(u"A"), 1, true),
            0);
}

TEST(HfsNames, HostAndStoredForms) {
  struct Case {
    U host, stored;
  };
  const Case cases[] = {
      {u"caf\u00E9", u"cafe\u0301"},
      {u"a/b:c", u"a:b/c"},                      // the separators swap
      {u"\u00C5ngstr\u00F6m", u"A\u030Angstro\u0308m"},
      {u"\uAC00", u"\u1100\u1161"},              // a Hangul syllable of two jamo
      {u"\uD7A3", u"\u1112\u1175\u11C2"},        // and of three
      {u"\u1E69", u"s\u0323\u0307"},             // marks in canonical order
      {u"plain", u"plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromHost(c.host), c.stored);
    EXPECT_EQ(ToHost(c.stored), c.host);
  }
  EXPECT_EQ(FromHost(U(u"a\0b", 3)), U(u"a\u2400b"));
  EXPECT_EQ(ToHost(U(u"a\u2400b")), U(u"a\0b", 3));
  // Beyond the syllables nothing decomposes; the compatibility ranges stay.
  std::uint16_t parts[4];
  EXPECT_EQ(ZYNK::HfsDecomposeChar(0xD7A4, parts), 0u);
  EXPECT_EQ(ZYNK::HfsDecomposeChar(0x2126, parts), 0u);
  EXPECT_EQ(ZYNK::HfsComposeChars('e', 0x0301), 0x00E9);
  EXPECT_EQ(ZYNK::HfsComposeChars('q', 0x0301), 0);
  // A result that does not fit answers false and still counts.
  std::uint16_t small[2];
  std::uint32_t n = 0;
  EXPECT_FALSE(ZYNK::HfsNameFromHost(reinterpret_cast<const std::uint16_t*>(u"\u00E9\u00E9"), 2, small, &n, 2));
  EXPECT_EQ(n, 4u);
}

TEST(HfsNames, TextEncodingHints) {
  struct Case {
    U name;
    std::uint32_t encoding;
  };
  const Case cases[] = {
      {u"readme.txt", 0}, {u"\u30AB\u30BF", 1}, {u"\u1100", 3}, {u"\u05D0", 5}, {u"\u0627", 4},
      {u"\u0E01", 21},    {u"\u03B1", 6},       {u"\u0416", 7}, {u"\u2200", 126},
      {u"\u8FD9", 25},  // in the simplified Chinese set only
      {u"\u672C", 1},   // in all four: the first of the table
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZYNK::HfsGetTextEncoding(reinterpret_cast<const std::uint16_t*>(c.name.data()),
                                       std::uint32_t(c.name.size()), 0, nullptr, nullptr),
              c.encoding);
  }
  // With a traditional Chinese default, an ideograph that set holds keeps it.
  const char16_t zhe[] = u"\u9019";
  EXPECT_EQ(ZYNK::HfsGetTextEncoding(reinterpret_cast<const std::uint16_t*>(zhe), 1, 2, nullptr, nullptr), 2u);
}

}  // namespace
