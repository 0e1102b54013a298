/*
 * Tests printf-style formatting into UTF-8 and the file calls that take UTF-8 paths. The
 * formatting tests compare the returned length, the kept text and the bytes behind the
 * destination. The file tests share a fixture that makes a fresh temporary directory for each test
 * and removes it afterwards, which works only if the files created in it were registered through
 * Path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/mirlo/mirlo.h"

namespace {

// The library takes a va_list, so this wrapper turns a variable argument list into one; FormatV
// does the same for the second entry point.
int Format(char* dst, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = utf8vsnprintf(dst, size, format, args);
  va_end(args);
  return r;
}
int FormatV(char* dst, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = Utf8FormatV(dst, size, format, args);
  va_end(args);
  return r;
}

TEST(MirloFormat, FormatsAndCutsAtCharacterBoundaries) {
  char buf[64];
  EXPECT_EQ(Format(buf, sizeof buf, "%s: %u%%", "D\xC3\xA9j\xC3\xA0", 42u), 11);
  EXPECT_STREQ(buf, "D\xC3\xA9j\xC3\xA0: 42%");
  EXPECT_EQ(FormatV(buf, sizeof buf, "%d clusters", 7), 10);
  EXPECT_STREQ(buf, "7 clusters");
  EXPECT_EQ(Format(nullptr, 0, "%s", "abc"), 3);

  // "aé€" is 6 bytes; each room keeps only whole characters.
  struct Case {
    std::size_t size;
    const char* kept;
  };
  // One byte of each size goes to the terminator. Size 6 leaves 5 for text: "aé" takes 3 and the
  // three-byte € no longer fits, so 3 bytes are kept. Size 3 leaves 2, which would split é, so
  // just "a" stays.
  const Case cases[] = {{7, "a\xC3\xA9\xE2\x82\xAC"}, {6, "a\xC3\xA9"}, {4, "a\xC3\xA9"}, {3, "a"},
                        {2, "a"},                     {1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char out[16];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(Format(out, c.size, "%s", "a\xC3\xA9\xE2\x82\xAC"), 6);
    EXPECT_STREQ(out, c.kept);
    for (std::size_t i = c.size; i < sizeof out; ++i) ASSERT_EQ(out[i], '#');
  }
}

TEST(MirloFormat, MalformedArgumentIsAnError) {
  char buf[64];
  errno = 0;
  EXPECT_EQ(Format(buf, sizeof buf, "name %s", "bad\xC0\x80"), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_STREQ(buf, "");
  // Also when the bad bytes lie beyond the part that would have been kept.
  EXPECT_EQ(Format(buf, 4, "name %s", "bad\xFF"), -1);
  EXPECT_STREQ(buf, "");
}

class MirloFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, and m_dir may be set
    // only after the call.
    char pattern[] = "/tmp/mirlo-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first; unlinking a name that was
    // never created does no harm.
    for (const std::string& f : m_files) unlink(f.c_str());
    rmdir(m_dir.c_str());
  }
  std::string Path(const std::string& name) {
    m_files.push_back(m_dir + "/" + name);
    return m_files.back();
  }
  std::string m_dir;
  std::vector<std::string> m_files;
};

TEST_F(MirloFile, CreatesWritesAndClosesUtf8Names) {
  const std::string path = Path("Sicherung_\xC3\xA9t\xC3\xA9_1.iso");
  const int fd = utf8_creat(path.c_str(), 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<char> data(3 << 20);
  // 131 is odd, so the low byte takes all 256 values before it repeats, and data shifted by less
  // than that is noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  ASSERT_EQ(utf8_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(utf8_write(fd, data.data(), 0), 0);
  ASSERT_EQ(utf8_close(fd), 0);

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<char> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, data);

  // Creating it again truncates it.
  const int again = utf8_creat(path.c_str(), 0600);
  ASSERT_GE(again, 0);
  ASSERT_EQ(utf8_close(again), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(MirloFile, RefusesBadNamesAndDescriptors) {
  errno = 0;
  // ED A0 80 would be the surrogate U+D800. These paths bypass Path because no file should come
  // into being.
  EXPECT_EQ(utf8_creat((m_dir + "/bad\xED\xA0\x80.iso").c_str(), 0600), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(utf8_creat((m_dir + "/missing/dir.iso").c_str(), 0600), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(utf8_creat("", 0600), -1);
  EXPECT_EQ(utf8_write(-1, "x", 1), -1);
  EXPECT_EQ(utf8_close(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
