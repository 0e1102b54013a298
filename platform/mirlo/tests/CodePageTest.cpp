/*
 * Checks the conversions between UTF-8, DOS code pages and the locale's multibyte form against
 * byte strings written out by hand. The code page is process-wide, so each test that switches it
 * holds a CodePageGuard, which puts the earlier page back when the test ends. The LC_CTYPE locale
 * is process-wide too, and the locale test picks it itself before it converts. Conversions are
 * first measured with a null destination, then run into a real buffer and compared.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <string>

#include "platform/mirlo/mirlo.h"

namespace {

struct CodePageCase {
  unsigned codePage;
  std::string utf8;
  std::string oem;
};

// Each row is read in both directions. é is 0x82 in 437 but 0xE9 in 1252, so a page switch that
// did not take effect shows up as wrong bytes.
const CodePageCase kCases[] = {
    {437, "ABC 123", "ABC 123"},
    {437, "\xC3\xA9t\xC3\xA9", "\x82t\x82"},                  // été
    {437, "\xC3\x84RGER", "\x8ERGER"},                       // ÄRGER
    {437, "\xE2\x95\x90\xE2\x95\x97", "\xCD\xBB"},           // ═╗ box drawing
    {437, "\xC3\x9F\xCE\xB1", "\xE1\xE0"},                   // ßα
    {850, "\xC3\x98YSTEIN", "\x9DYSTEIN"},                   // ØYSTEIN
    {850, "\xC3\xA9\xC3\x8A", "\x82\xD2"},                   // éÊ
    {850, "\xC2\xA4", "\xCF"},                               // ¤
    {1252, "\xE2\x82\xAC 5", "\x80 5"},                      // € 5
    {1252, "\xC5\x93uvre", "\x9C" "uvre"},                   // œuvre
    {1252, "\xC3\xBF\xC3\xA9", "\xFF\xE9"},                  // ÿé
};

// The destructor also runs when a failed ASSERT returns from the test early, so the next test
// still finds the page that was set before.
class CodePageGuard {
 public:
  CodePageGuard() : m_saved(Utf8GetOemCodePage()) {}
  ~CodePageGuard() { Utf8SetOemCodePage(m_saved); }

 private:
  unsigned m_saved;
};

TEST(MirloCodePage, ConvertsBothWays) {
  CodePageGuard guard;
  // Holds only while earlier tests in this process have put the page back, because 437 is the
  // default just until the first change.
  EXPECT_EQ(Utf8GetOemCodePage(), 437u);
  for (const CodePageCase& c : kCases) {
    SCOPED_TRACE("CP" + std::to_string(c.codePage) + " " + c.utf8);
    ASSERT_EQ(Utf8SetOemCodePage(c.codePage), 0);
    char buf[64];
    ASSERT_EQ(Utf8ToOem(nullptr, 0, c.utf8.data(), c.utf8.size()), static_cast<int>(c.oem.size()));
    ASSERT_EQ(Utf8ToOem(buf, sizeof buf, c.utf8.data(), c.utf8.size()), static_cast<int>(c.oem.size()));
    // Building the string from a bare pointer stops at the first zero, so this also proves that a
    // terminator was written.
    EXPECT_EQ(std::string(buf), c.oem);
    ASSERT_EQ(OemToUtf8(nullptr, 0, c.oem.data(), c.oem.size()), static_cast<int>(c.utf8.size()));
    ASSERT_EQ(OemToUtf8(buf, sizeof buf, c.oem.data(), c.oem.size()), static_cast<int>(c.utf8.size()));
    EXPECT_EQ(std::string(buf), c.utf8);
  }
}

TEST(MirloCodePage, RefusesWhatThePageCannotHold) {
  CodePageGuard guard;
  struct Bad {
    unsigned codePage;
    bool toOem;
    std::string text;
  };
  const Bad cases[] = {
      {437, true, "\xE2\x82\xAC"},      // € has no place in 437
      {850, true, "\xE2\x82\xAC"},
      {437, true, "\xE4\xB8\xAD"},      // 中
      {1252, true, "\xCE\xB1"},         // α
      {1252, false, "A\x81Z"},          // 0x81 is not defined in 1252
      {1252, false, "\x8D"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE("CP" + std::to_string(c.codePage) + " " + c.text);
    ASSERT_EQ(Utf8SetOemCodePage(c.codePage), 0);
    // The filler makes the later check of buf[0] meaningful: a call that failed without touching
    // the buffer would leave 'u' there.
    char buf[32] = "unchanged";
    errno = 0;
    const int r = c.toOem ? Utf8ToOem(buf, sizeof buf, c.text.data(), c.text.size())
                          : OemToUtf8(buf, sizeof buf, c.text.data(), c.text.size());
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(buf[0], '\0');
  }
  // An unknown code page is refused and the current one kept.
  ASSERT_EQ(Utf8SetOemCodePage(850), 0);
  errno = 0;
  EXPECT_EQ(Utf8SetOemCodePage(99999), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Utf8GetOemCodePage(), 850u);
}

TEST(MirloCodePage, LabelFieldsAreTakenWithTheirLength) {
  CodePageGuard guard;
  ASSERT_EQ(Utf8SetOemCodePage(437), 0);
  // An 11-byte FAT label, blank-padded and not terminated.
  const char field[11] = {'\x82', 'T', '\x82', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  char utf8[32];
  // Nine one-byte characters and two é of two bytes each: 9 + 4 = 13.
  ASSERT_EQ(OemToUtf8(utf8, sizeof utf8, field, sizeof field), 13);
  EXPECT_EQ(std::string(utf8), "\xC3\xA9T\xC3\xA9        ");
  // The 11 bytes back, into an 11-byte field: an exact fit, no terminator.
  char back[12];
  // Lies just behind the 11 bytes the calls below are told about, so a terminator written there
  // would replace the '#'.
  back[11] = '#';
  ASSERT_EQ(Utf8ToOem(back, 11, utf8, 13), 11);
  EXPECT_EQ(std::string(back, 11), std::string(field, 11));
  EXPECT_EQ(back[11], '#');
  // A label one byte too long for the field is refused, not cut.
  errno = 0;
  EXPECT_EQ(Utf8ToOem(back, 11, "ABCDEFGHIJKL", MIRLO_NUL_TERMINATED), -1);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(back[11], '#');
}

TEST(MirloCodePage, LocaleForms) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  char buf[32];
  // Five ASCII bytes and a two-byte é make 7.
  EXPECT_EQ(LocaleToUtf8(nullptr, 0, "\\DIR\\\xC3\xA9"), 7);
  EXPECT_EQ(LocaleToUtf8(buf, sizeof buf, "\\DIR\\\xC3\xA9"), 7);
  EXPECT_STREQ(buf, "\\DIR\\\xC3\xA9");
  EXPECT_EQ(utf8stombs(buf, "log \xC3\xA9", sizeof buf), 6);
  EXPECT_STREQ(buf, "log \xC3\xA9");

  // The C locale is plain ASCII: anything above it cannot be represented.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  EXPECT_EQ(utf8stombs(buf, "plain", sizeof buf), 5);
  EXPECT_STREQ(buf, "plain");
  errno = 0;
  EXPECT_EQ(utf8stombs(buf, "log \xC3\xA9", sizeof buf), -1);
  EXPECT_EQ(errno, EILSEQ);
  errno = 0;
  EXPECT_EQ(LocaleToUtf8(buf, sizeof buf, "\xE9"), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(LocaleToUtf8(buf, 5, "plain"), -1);  // no room for the terminator
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(LocaleToUtf8(buf, 6, "plain"), 5);
  EXPECT_EQ(utf8stombs(buf, "plain", 5), -1);
  EXPECT_EQ(errno, E2BIG);
  // Later tests in this process run under this locale, not under "C".
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace
