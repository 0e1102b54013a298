/*
 * Tests the UTF-8 and UTF-16 conversions for correct output, refusal of malformed input and
 * respect for the destination's size. Valid text is checked over the whole Unicode range, with a
 * local encoder building the UTF-8 and iconv supplying the expected UTF-16, so the library is not
 * measured against itself. Malformed text and tight destinations come from tables that are run
 * through both the zero-terminated and the length-taking calls. Buffers are prefilled with a
 * marker value, so that a missing terminator or a write past the end becomes visible.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/mirlo/mirlo.h"

namespace {

using U16 = std::vector<std::uint16_t>;

// The system's iconv as an independent reference for the UTF-16 form.
U16 ReferenceUtf16(const std::string& utf8) {
  // Naming the byte order keeps iconv from putting a byte order mark in front. The memcpy below
  // then reads the bytes as native units, which presumes a little-endian host.
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Two output bytes per input byte are enough: one to three UTF-8 bytes become one unit (2
  // bytes), and four become a surrogate pair (4 bytes).
  std::vector<char> out(utf8.size() * 2 + 16);
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* o = out.data();
  std::size_t oLeft = out.size();
  EXPECT_NE(iconv(cd, &in, &inLeft, &o, &oLeft), static_cast<std::size_t>(-1));
  iconv_close(cd);
  // iconv has moved o to the end of its output, so the distance from the start is the number of
  // bytes written.
  U16 units((o - out.data()) / 2);
  std::memcpy(units.data(), out.data(), units.size() * 2);
  return units;
}

// Does not check its argument, so callers must leave out surrogates and values above U+10FFFF.
// Example: U+20AC is below 0x10000 and gives 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, that is E2 82
// AC.
std::string Encode(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Every scalar value from U+0001 to U+10FFFF, surrogates left out, once in
// one text; U+0000 goes through the length-taking forms below.
TEST(MirloUnicode, EveryCodePointRoundTrips) {
  std::string all;
  std::size_t characters = 0;
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no valid UTF-8 form; a single one in the text would make both iconv and the
    // library refuse all of it.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    all += Encode(cp);
    ++characters;
  }
  const U16 want = ReferenceUtf16(all);

  const int units = utf8stoutf16s(nullptr, all.c_str(), 0);
  ASSERT_EQ(units, static_cast<int>(want.size()));
  // The additional last unit starts as 0xFFFF, so finding 0 there proves that the call wrote the
  // terminator.
  U16 got(units + 1, 0xFFFF);
  ASSERT_EQ(utf8stoutf16s(got.data(), all.c_str(), units + 1), units);
  EXPECT_EQ(got.back(), 0);
  got.pop_back();
  ASSERT_EQ(got, want);

  // The terminator was removed for the comparison with the reference and must return, because
  // utf16stoutf8s reads up to the first zero unit.
  got.push_back(0);
  const int bytes = utf16stoutf8s(nullptr, got.data(), 0);
  ASSERT_EQ(bytes, static_cast<int>(all.size()));
  std::string back(bytes + 1, '\xFF');
  ASSERT_EQ(utf16stoutf8s(back.data(), got.data(), bytes + 1), bytes);
  EXPECT_EQ(back.back(), '\0');
  back.pop_back();
  ASSERT_EQ(back, all);

  // Counts characters, not units: a character above U+FFFF is one here but two in the UTF-16
  // length.
  EXPECT_EQ(Utf8Length(all.c_str(), MIRLO_NUL_TERMINATED, nullptr), static_cast<int>(characters));

  // The length-taking forms, with U+0000 in front.
  const std::string withNul = std::string(1, '\0') + all;
  U16 units16(want.size() + 1);
  // The room is exactly the output, units + 1 with the leading zero, so no terminator follows.
  ASSERT_EQ(Utf8ToUtf16(units16.data(), units16.size(), withNul.data(), withNul.size()), units + 1);
  EXPECT_EQ(units16[0], 0);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), units16.begin() + 1));
  std::string back8(withNul.size(), '\xFF');
  ASSERT_EQ(Utf16ToUtf8(back8.data(), back8.size(), units16.data(), units16.size()),
            static_cast<int>(withNul.size()));
  EXPECT_EQ(back8, withNul);
}

struct BadUtf8 {
  const char* name;
  std::string bytes;
};

// Several entries sit right at a limit: E0 9F BF would be U+07FF, which fits two bytes, F0 8F BF
// BF would be U+FFFF, which fits three, and F4 90 80 80 would be U+110000, the first value past
// the range.
const BadUtf8 kBadUtf8[] = {
    {"lone continuation", "\x80"},
    {"continuation after ASCII", "a\xBF"},
    {"overlong 2-byte NUL", "\xC0\x80"},
    {"overlong 2-byte slash", "\xC1\xAF"},
    {"overlong 3-byte", "\xE0\x80\xAF"},
    {"overlong 3-byte top", "\xE0\x9F\xBF"},
    {"overlong 4-byte", "\xF0\x8F\xBF\xBF"},
    {"high surrogate", "\xED\xA0\x80"},
    {"low surrogate", "\xED\xBF\xBF"},
    {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB2\xA9"},
    {"above U+10FFFF", "\xF4\x90\x80\x80"},
    {"lead F5", "\xF5\x80\x80\x80"},
    {"lead FE", "\xFE"},
    {"lead FF", "\xFF"},
    {"cut 2-byte", "\xC3"},
    {"cut 3-byte", "\xE2\x82"},
    {"cut 4-byte", "\xF0\x9F\x98"},
    {"3-byte with ASCII inside", "\xE2\x82\x41"},
    {"4-byte with lead inside", "\xF0\x9F\xC3\xA9"},
};

TEST(MirloUnicode, MalformedUtf8IsRefusedEverywhere) {
  // utf8stombs and LocaleToUtf8 depend on the locale. Under C.UTF-8 the é in the last frame can be
  // represented, so a refusal comes from the bad bytes.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  for (const BadUtf8& c : kBadUtf8) {
    // Puts the bad bytes alone, at the end, at the start and in the middle. A cut sequence thus
    // meets both the end of the text and a following byte that is no continuation.
    const std::pair<std::string, std::string> frames[] = {{"", ""}, {"ok ", ""}, {"", " tail"}, {"x\xC3\xA9", "y"}};
    for (const auto& [prefix, suffix] : frames) {
      const std::string text = prefix + c.bytes + suffix;
      SCOPED_TRACE(std::string(c.name) + " in \"" + text + "\"");
      errno = 0;
      EXPECT_EQ(utf8stoutf16s(nullptr, text.c_str(), 0), -1);
      EXPECT_EQ(errno, EILSEQ);
      U16 out(64, 0x1234);
      errno = 0;
      EXPECT_EQ(utf8stoutf16s(out.data(), text.c_str(), out.size()), -1);
      EXPECT_EQ(errno, EILSEQ);
      EXPECT_EQ(out[0], 0) << "a failed conversion leaves an empty string";
      // The bad input is reported as such even when the output would not fit.
      errno = 0;
      EXPECT_EQ(utf8stoutf16s(out.data(), text.c_str(), 1), -1);
      EXPECT_EQ(errno, EILSEQ);
      EXPECT_EQ(Utf8ToUtf16(out.data(), out.size(), text.data(), text.size()), -1);

      std::size_t valid = 99;
      EXPECT_EQ(Utf8Length(text.data(), text.size(), &valid), -1);
      // The valid part is the prefix, plus the leading 'a' of the one entry that begins with a
      // good character. With the prefix "xé" that entry gives 3 + 1 = 4.
      EXPECT_EQ(valid, prefix.size() + (c.bytes[0] == 'a' ? 1 : 0));

      char mb[64];
      errno = 0;
      EXPECT_EQ(utf8stombs(mb, text.c_str(), sizeof mb), -1);
      EXPECT_EQ(errno, EILSEQ);
      EXPECT_EQ(LocaleToUtf8(mb, sizeof mb, text.c_str()), -1);
      EXPECT_EQ(Utf8ToOem(mb, sizeof mb, text.data(), text.size()), -1);
      EXPECT_EQ(errno, EILSEQ);
    }
  }
}

TEST(MirloUnicode, UnpairedSurrogatesAreRefused) {
  // In the case with two highs the last two units form a good pair, so the first high alone must
  // cause the refusal.
  const U16 cases[] = {
      {0xD800},                  // high at the end
      {0xD800, 0x0041},          // high before a plain unit
      {0xDC00},                  // low alone
      {0xDC00, 0xD800},          // the pair the wrong way round
      {0x0041, 0xDBFF, 0xDBFF, 0xDC00},  // two highs
      {0xDFFF, 0x0041},
  };
  for (const U16& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    char out[32];
    errno = 0;
    EXPECT_EQ(Utf16ToUtf8(out, sizeof out, c.data(), c.size()), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(Utf16ToUtf8(nullptr, 0, c.data(), c.size()), -1);
    // The case itself has no terminator, which the zero-terminated call needs to find its end.
    U16 z = c;
    z.push_back(0);
    EXPECT_EQ(utf16stoutf8s(out, z.data(), sizeof out), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(utf16stoutf8s(out, z.data(), 1), -1);  // bad input wins over a short buffer
    EXPECT_EQ(errno, EILSEQ);
  }
}

// "aé𝄞": 1 + 2 + 4 bytes, 1 + 1 + 2 units. The zero-terminated calls need room
// for the terminator; the length-taking ones may fill a field exactly.
TEST(MirloUnicode, DestinationsAreNeverOverrun) {
  const std::string text = "a\xC3\xA9\xF0\x9D\x84\x9E";
  const U16 wide = {0x61, 0xE9, 0xD834, 0xDD1E};
  U16 wideZ = wide;
  wideZ.push_back(0);
  struct Case {
    bool lengthForm;
    std::size_t room;
    int result;  // -1: E2BIG
    bool terminated;
  };
  // The text is 4 units long. With room 4 the zero-terminated call fails for want of a terminator,
  // while the length-taking call succeeds without one. Room 3 would end between the two halves of
  // the surrogate pair.
  const Case toUtf16[] = {{false, 5, 4, true}, {false, 4, -1, false}, {false, 3, -1, false}, {false, 2, -1, false},
                          {false, 1, -1, false}, {false, 0, -1, false}, {true, 5, 4, true},   {true, 4, 4, false},
                          {true, 3, -1, false},  {true, 0, -1, false}};
  for (const Case& c : toUtf16) {
    SCOPED_TRACE(std::string(c.lengthForm ? "Utf8ToUtf16" : "utf8stoutf16s") + " room " + std::to_string(c.room));
    // Four guard units lie behind the room the call is told about; they also keep out[4] readable
    // when the room is 4.
    U16 out(c.room + 4, 0x7777);
    errno = 0;
    const int r = c.lengthForm ? Utf8ToUtf16(out.data(), c.room, text.data(), text.size())
                               : utf8stoutf16s(out.data(), text.c_str(), static_cast<std::uint32_t>(c.room));
    EXPECT_EQ(r, c.result);
    for (std::size_t i = c.room; i < out.size(); ++i) ASSERT_EQ(out[i], 0x7777) << "written past the end at " << i;
    if (r < 0) {
      EXPECT_EQ(errno, E2BIG);
      if (c.room > 0) {
        EXPECT_EQ(out[0], 0) << "a failed conversion leaves an empty string";
      }
    } else {
      EXPECT_TRUE(std::equal(wide.begin(), wide.end(), out.begin()));
      // With room 4, index 4 is the first guard unit and still holds 0x7777, which is how a
      // missing terminator is recognised.
      EXPECT_EQ(out[4] == 0, c.terminated);
    }
  }
  // The same pattern with 7 bytes: the zero-terminated call needs 8, the length-taking one fits
  // into 7.
  const Case toUtf8[] = {{false, 8, 7, true}, {false, 7, -1, false}, {false, 6, -1, false}, {false, 3, -1, false},
                         {false, 0, -1, false}, {true, 8, 7, true},   {true, 7, 7, false},   {true, 6, -1, false}};
  for (const Case& c : toUtf8) {
    SCOPED_TRACE(std::string(c.lengthForm ? "Utf16ToUtf8" : "utf16stoutf8s") + " room " + std::to_string(c.room));
    std::string out(c.room + 4, '\x77');
    errno = 0;
    const int r = c.lengthForm ? Utf16ToUtf8(out.data(), c.room, wide.data(), wide.size())
                               : utf16stoutf8s(out.data(), wideZ.data(), static_cast<std::uint32_t>(c.room));
    EXPECT_EQ(r, c.result);
    for (std::size_t i = c.room; i < out.size(); ++i) ASSERT_EQ(out[i], '\x77') << "written past the end at " << i;
    if (r < 0) {
      EXPECT_EQ(errno, E2BIG);
    } else {
      EXPECT_EQ(out.compare(0, 7, text), 0);
      EXPECT_EQ(out[7] == '\0', c.terminated);
    }
  }
  // An empty text still needs its terminator in the zero-terminated form.
  std::uint16_t one = 0x7777;
  EXPECT_EQ(utf8stoutf16s(&one, "", 1), 0);
  EXPECT_EQ(one, 0);
  EXPECT_EQ(utf8stoutf16s(&one, "", 0), -1);
  // The destination is not null, so this is a real conversion into no room; it succeeds because
  // there is nothing to write.
  EXPECT_EQ(Utf8ToUtf16(&one, 0, "", 0), 0);
  EXPECT_EQ(utf8stoutf16s(nullptr, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Runs of ASCII go across whole when the rest of the text fits as ASCII and
// unit by unit when it may not: rooms that cut before, inside and after a
// run, and a bad unit behind a run, all end as the unit-by-unit form would.
TEST(MirloUnicode, AsciiRunsStopAtTheirRoomAndAtBadUnits) {
  const U16 wide = {'a', 'b', 'c', 'd', 0xE9, 'x', 'y'};
  const std::string text = "abcd\xC3\xA9xy";
  const U16 bad = {'a', 'b', 0xD800, 'c'};
  struct Case {
    const U16* units;
    std::size_t room;
    int result;  // -1: failed with `error`
    int error;
  };
  // The good text needs 8 bytes. Room 7 lacks just the last one, room 4 ends right after "abcd"
  // and room 3 inside it. The bad text reports EILSEQ even in rooms 1 and 0, where "ab" would not
  // fit, so bad input takes precedence over a short buffer.
  const Case cases[] = {
      {&wide, 9, 8, 0},       {&wide, 8, 8, 0},       {&wide, 7, -1, E2BIG}, {&wide, 6, -1, E2BIG},
      {&wide, 4, -1, E2BIG},  {&wide, 3, -1, E2BIG},  {&wide, 0, -1, E2BIG}, {&bad, 8, -1, EILSEQ},
      {&bad, 1, -1, EILSEQ},  {&bad, 0, -1, EILSEQ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.units->size()) + " units, room " + std::to_string(c.room));
    std::string out(c.room + 4, '\x77');
    errno = 0;
    const int r = Utf16ToUtf8(out.data(), c.room, c.units->data(), c.units->size());
    EXPECT_EQ(r, c.result);
    for (std::size_t i = c.room; i < out.size(); ++i) ASSERT_EQ(out[i], '\x77') << "written past the end at " << i;
    if (r < 0) {
      EXPECT_EQ(errno, c.error);
    } else {
      EXPECT_EQ(out.compare(0, text.size(), text), 0);
    }
    // Measuring gives the same length or the same error.
    errno = 0;
    // Measuring does not depend on the room, so the good text gives 8 also in the rows where
    // converting it fails with E2BIG.
    EXPECT_EQ(Utf16ToUtf8(nullptr, 0, c.units->data(), c.units->size()), c.units == &wide ? 8 : -1);
  }
}

TEST(MirloUnicode, Utf8LengthGivesTheValidPrefix) {
  std::size_t valid = 0;
  EXPECT_EQ(Utf8Length("abc", MIRLO_NUL_TERMINATED, &valid), 3);
  EXPECT_EQ(valid, 3u);
  EXPECT_EQ(Utf8Length("\xC3\xA9t\xC3\xA9", MIRLO_NUL_TERMINATED, &valid), 3);
  EXPECT_EQ(valid, 5u);
  // An 11-byte label field: NULs count as characters, the cut lies before
  // the first bad byte.
  const char label[11] = {'D', 'I', 'S', 'K', '\0', '\0', '\xC3', '\xA9', '\xFF', ' ', ' '};
  // "DISK" is 4 bytes, the two NULs 2 and é 2, so the valid prefix is 8 bytes long and 0xFF comes
  // right after it.
  EXPECT_EQ(Utf8Length(label, sizeof label, &valid), -1);
  EXPECT_EQ(valid, 8u);
  // A sequence cut off by the end of the field is not valid either.
  EXPECT_EQ(Utf8Length("ab\xE2\x82\xAC", 4, &valid), -1);
  EXPECT_EQ(valid, 2u);
}

}  // namespace
