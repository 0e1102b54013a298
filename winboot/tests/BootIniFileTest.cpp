// BOOT.INI text: reading, section and key walks, in-place edits, saving.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/Fixtures.h"
#include "winboot/BootIniFile.h"

namespace {

const char kSample[] =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "\r\n"
    "[operating systems]\r\n"
    "; a comment = not a key\r\n"
    "  # another=one\r\n"
    "no equals sign here\r\n"
    " = empty key\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS = \"Microsoft Windows XP\" /fastdetect  \r\n"
    "C:\\=\"Earlier\"\r\n"
    "\r\n"
    "\r\n";

TEST(BootIniFile, ReadingCutsTrailingSpaceToOneLineEnd) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a=b", "a=b"},
      {"a=b\r\n\r\n  \t", "a=b\r\n"},
      // A single trailing LF or blank also ends in CR LF, never in a lone CR.
      {"a=b\n", "a=b\r\n"},
      {"a=b ", "a=b\r\n"},
  };
  BootIniFile f;
  for (const auto& c : cases) {
    ASSERT_EQ(f.OpenText(c.in), 0);
    EXPECT_EQ(f.Text(), c.out) << c.in;
  }
  EXPECT_EQ(f.OpenText(std::string(BootIniFile::kCapacity, 'x')), 0);
  EXPECT_EQ(f.OpenText(std::string(BootIniFile::kCapacity + 1, 'x')), 1);
}

TEST(BootIniFile, SectionsAndKeyLines) {
  BootIniFile f;
  ASSERT_EQ(f.OpenText(kSample), 0);
  std::size_t start = 0, body = 0, length = 0;
  ASSERT_TRUE(f.FindSection("Boot Loader", &start, &body, &length));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(f.Text().substr(start + length, 21), "[operating systems]\r\n");
  EXPECT_FALSE(f.FindSection("boot", &start, &body, &length));

  std::vector<std::pair<std::string, std::string>> lines;
  BootIniIterator it;
  while (f.NextKeyValue("operating systems", &it) == 0) lines.emplace_back(f.Key(it), f.Value(it));
  EXPECT_EQ(it.keyLength, 0u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS", "\"Microsoft Windows XP\" /fastdetect"},
      {"C:\\", "\"Earlier\""}};
  EXPECT_EQ(lines, expected);

  EXPECT_EQ(f.GetValue("BOOT LOADER", "TimeOut", 64, "x"), "30");
  EXPECT_EQ(f.GetValue("boot loader", "time", 64, "none"), "none");
  EXPECT_EQ(f.GetValue("missing", "timeout", 64, "fallback"), "fallback");
  EXPECT_EQ(f.GetValue("boot loader", "default", 6, ""), "multi");
  EXPECT_EQ(f.GetValue("boot loader", "missing", 4, "fallback"), "fal");
}

TEST(BootIniFile, SettingKeys) {
  BootIniFile f;
  ASSERT_EQ(f.OpenText(kSample), 0);
  ASSERT_EQ(f.SetKeyValue("boot loader", "TIMEOUT", "5", nullptr), 0);
  EXPECT_EQ(f.GetValue("boot loader", "timeout", 64, ""), "5");
  EXPECT_TRUE(f.Modified());
  // A new key goes after the section's last line, before its blank lines.
  ASSERT_EQ(f.SetKeyValue("boot loader", "redirect", "COM1", nullptr), 0);
  EXPECT_NE(f.Text().find("\\WINDOWS\r\nredirect=COM1\r\n\r\n[operating systems]"), std::string::npos);
  ASSERT_EQ(f.SetKeyValue("operating systems", "D:\\", "\"Other\"", "/x"), 0);
  EXPECT_TRUE(f.Text().ends_with("C:\\=\"Earlier\"\r\nD:\\=\"Other\" /x\r\n"));

  ASSERT_EQ(f.OpenText("[a]\r\nk=v"), 0);
  ASSERT_EQ(f.SetKeyValue("a", "n", "w", nullptr), 0);
  EXPECT_EQ(f.Text(), "[a]\r\nk=v\r\nn=w\r\n");
  ASSERT_EQ(f.OpenText("x=y"), 0);
  ASSERT_EQ(f.SetKeyValue("new", "k", "v", nullptr), 0);
  EXPECT_EQ(f.Text(), "x=y\r\n\r\n[new]\r\nk=v\r\n");
  ASSERT_EQ(f.OpenText(""), 0);
  ASSERT_EQ(f.SetKeyValue("new", "k", "v", nullptr), 0);
  EXPECT_EQ(f.Text(), "[new]\r\nk=v\r\n");

  ASSERT_EQ(f.OpenText(std::string(BootIniFile::kCapacity - 10, ';')), 0);
  const std::string before = f.Text();
  EXPECT_EQ(f.SetKeyValue("s", "key", "value", nullptr), 1);
  EXPECT_EQ(f.Text(), before);
  EXPECT_FALSE(f.Modified());
}

TEST(BootIniFile, EditingLinesDuringAWalk) {
  BootIniFile f;
  ASSERT_EQ(f.OpenText(kSample), 0);
  BootIniIterator it;
  EXPECT_EQ(f.DeleteLine(&it), 1);
  ASSERT_EQ(f.NextKeyValue("operating systems", &it), 0);
  ASSERT_EQ(f.ReplaceKey(&it, "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS"), 0);
  ASSERT_EQ(f.ReplaceValue(&it, "\"XP (on Volume 2)\" /fastdetect"), 0);
  ASSERT_EQ(f.NextKeyValue("operating systems", &it), 0);
  EXPECT_EQ(f.Key(it), "C:\\");
  ASSERT_EQ(f.DeleteLine(&it), 0);
  EXPECT_EQ(f.NextKeyValue("operating systems", &it), 1);
  EXPECT_NE(f.Text().find("multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS = \"XP (on Volume 2)\" /fastdetect  \r\n"),
            std::string::npos);
  EXPECT_TRUE(f.Text().ends_with("/fastdetect  \r\n"));
  EXPECT_EQ(f.Text().find("Earlier"), std::string::npos);
  ASSERT_EQ(f.NextKeyValue("operating systems", &it), 0);
  EXPECT_EQ(f.ReplaceValue(&it, std::string(BootIniFile::kCapacity, 'v')), 1);
}

TEST(BootIniFile, SavingReplacesTheFileWholeOrNotAtAll) {
  testrig::TempDir dir;
  const std::string path = dir.File("boot.ini");
  testrig::WriteFile(path, kSample);
  BootIniFile f;
  ASSERT_EQ(f.OpenHostFile(path), 0);
  ASSERT_EQ(f.SetKeyValue("boot loader", "timeout", "3", nullptr), 0);
  ASSERT_EQ(f.Save(), zerr::kSuccess);
  EXPECT_FALSE(f.Modified());
  EXPECT_EQ(testrig::ReadFile(path), f.Text());

  // A new file that cannot be made leaves the old one as it was.
  ASSERT_EQ(::mkdir((path + ".zynk-new").c_str(), 0755), 0);
  const std::string saved = testrig::ReadFile(path);
  ASSERT_EQ(f.SetKeyValue("boot loader", "timeout", "4", nullptr), 0);
  EXPECT_EQ(f.Save(), zerr::kCantOpenFile);
  EXPECT_TRUE(f.Modified());
  EXPECT_EQ(testrig::ReadFile(path), saved);

  ASSERT_EQ(f.OpenText(kSample), 0);
  EXPECT_EQ(f.Save(), zerr::kInvalidOpcode);
  f.Close();
  EXPECT_EQ(f.Save(), zerr::kBadParameter);
  EXPECT_EQ(f.OpenHostFile(dir.File("missing")), 1);
}

}  // namespace
