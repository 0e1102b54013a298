// The strict UTF-8 decoder, the UTF-16 conversion and opening by UTF-8 path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "medbrin/Utf8Paths.h"
#include "tests/fixtures/Fixtures.h"

namespace {

TEST(MedbrinUtf8, DecoderAcceptsOnlyStrictForms) {
  struct Case {
    const char* bytes;
    int consumed;
    std::u16string units;
  } cases[] = {
      {"A", 1, u"A"},
      {"", 0, u""},
      {"\xC2\x80", 2, u"\u0080"},
      {"\xC1\xBF", -1, u""},          // overlong
      {"\xE0\x9F\xBF", -1, u""},      // overlong three-byte form
      {"\xE0\xA0\x80", 3, u"\u0800"},
      {"\xED\xA0\x80", -1, u""},      // an encoded surrogate
      {"\xED\x9F\xBF", 3, u"\uD7FF"},
      {"\xEF\xBF\xBD", 3, u"\uFFFD"},
      {"\xEF\xBF\xBE", -1, u""},
      {"\xEF\xBF\xBF", -1, u""},
      {"\xF0\x8F\xBF\xBF", -1, u""},  // overlong four-byte form
      {"\xF0\x9F\x98\x80", 4, u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", 4, u"\U0010FFFF"},
      {"\xF4\x90\x80\x80", -1, u""},  // above U+10FFFF
      {"\xF5\x80\x80\x80", -1, u""},
      {"\x80", -1, u""},
      {"\xE2\x82", -1, u""},          // cut short
  };
  for (const Case& c : cases) {
    char16_t units[2];
    int count = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(c.bytes);
    EXPECT_EQ(medbrin::utf8_decode(s, std::strlen(c.bytes), units, &count), c.consumed) << c.bytes;
    EXPECT_EQ(std::u16string(units, static_cast<size_t>(count)), c.units) << c.bytes;
  }
}

TEST(MedbrinUtf8, ConversionCountsStopsAtCapacityAndKeepsPairs) {
  const char* text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, é, U+1F600, z
  EXPECT_EQ(medbrin::utf8_to_utf16(nullptr, text, 0), 5);
  EXPECT_EQ(medbrin::utf8_to_utf16(nullptr, "ok\xED\xA0\x80", 0), -1);
  struct Case {
    int capacity;
    int produced;
    std::u16string units;
    bool terminated;
  } cases[] = {
      {6, 5, u"a\u00E9\U0001F600z", true},
      {5, 5, u"a\u00E9\U0001F600z", false},
      {3, 2, u"a\u00E9", false},  // the pair does not fit
      {4, 4, u"a\u00E9\U0001F600", false},
  };
  for (const Case& c : cases) {
    char16_t out[8];
    std::fill(std::begin(out), std::end(out), u'#');
    ASSERT_EQ(medbrin::utf8_to_utf16(out, text, c.capacity), c.produced) << c.capacity;
    EXPECT_EQ(std::u16string(out, static_cast<size_t>(c.produced)), c.units) << c.capacity;
    EXPECT_EQ(out[c.produced] == 0, c.terminated) << c.capacity;
    EXPECT_EQ(out[c.capacity], u'#') << c.capacity;  // nothing past the capacity
  }
}

TEST(MedbrinUtf8, OpenByUtf8Path) {
  testrig::TempDir dir;
  std::string name = dir.File("\xC3\xA9t\xC3\xA9.iso");
  int fd = medbrin::open_utf8(name.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(fd);
  fd = medbrin::open_utf8(name.c_str(), O_RDONLY, 0777);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  errno = 0;
  std::string bad = dir.File("x\xED\xA0\x80.iso");
  EXPECT_EQ(medbrin::open_utf8(bad.c_str(), O_CREAT | O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(::access(bad.c_str(), F_OK), 0);  // nothing was created
}

}  // namespace
