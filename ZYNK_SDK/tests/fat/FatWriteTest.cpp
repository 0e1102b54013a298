// Trees written through the driver onto volumes made by mkfs.fat: mcopy
// reads them back unchanged, fsck.fat finds nothing to mend, and mtools
// shows the short and long names the driver chose.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"

namespace {

using testrig::RunTool;

using fattest::kMtoolsEnv;

using fattest::Pattern;

// Names that need every rule: case flags, long names, tails, code-page
// characters, dots and blanks. (mtools drops characters beyond the BMP;
// those are checked against the kernel below.)
const char* const kNames[] = {
    "readme.txt",          "README2.TXT",        "Readme3.txt",         "LongFileName.txt",
    "LongFileName2.txt",   "LongFileName3.txt",  "a+b.c",               ".profile",
    "many.dots.in.name",   "name with spaces",   "\xC3\xA9t\xC3\xA9.txt",  // été.txt
    "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE4\xBB\xB6.doc",                // 中文文件.doc
    "x",                   "noext",              "UPPER",
};

bool Fsck(const std::string& image, std::string* report) {
  auto r = RunTool({"fsck.fat", "-n", "-v", image});
  *report = r.out + r.err;
  return r.ok();
}

class FatWrite : public ::testing::Test {
 protected:
  void Format(const std::string& image, std::uint32_t bits, std::uint64_t mib, const std::string& extra = "") {
    ASSERT_TRUE(RunTool({"mkfs.fat", "-F", std::to_string(bits), "-C", image, std::to_string(mib * 1024)}).ok());
  }
};

TEST_F(FatWrite, HostTreeCopiedInReadsBackWithMcopyAndPassesFsck) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("fsck.fat");
  testrig::TempDir dir;
  const std::string src = dir.File("src");
  for (std::size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    testrig::WriteFile(src + "/names/" + kNames[i], Pattern(i * 1000, std::uint32_t(i)));
  }
  // Sizes around the cluster edges of a 4 KiB-cluster volume.
  for (std::size_t n : {0ul, 1ul, 4095ul, 4096ul, 4097ul, 3ul << 20}) {
    testrig::WriteFile(src + "/sizes/file_" + std::to_string(n), Pattern(n, std::uint32_t(n)));
  }
  std::string deep = src + "/deep";
  for (int level = 0; level < 40; ++level) deep += "/level " + std::to_string(level);
  testrig::WriteFile(deep + "/bottom.txt", "the bottom");
  // One folder of 10,000 files.
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/many/file_%05d.txt", i);
    testrig::WriteFile(src + name, std::to_string(i));
  }
  const std::string img = dir.File("vol.img");
  Format(img, 32, 300);
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ASSERT_EQ(m.type(), 0x40u);
    std::string where;
    ASSERT_EQ(fattest::CopyTreeIn(m.z(), src, u"", &where), 0u) << where;
    ASSERT_EQ(m.Close(), 0u);
  }
  std::string report;
  EXPECT_TRUE(Fsck(img, &report)) << report;
  auto out = RunTool({"mcopy", "-s", "-n", "-i", img, "::/", dir.File("out")}, "", kMtoolsEnv);
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(src), testrig::TreeManifest(dir.File("out"))), "");

  // The short names mtools shows for the names folder.
  auto listing = RunTool({"mdir", "-a", "-i", img, "::/names"}, "", kMtoolsEnv);
  ASSERT_TRUE(listing.ok()) << listing.err;
  std::map<std::string, std::string> shortOf;  // long name -> "NAME EXT"
  const std::string line(R"(^(\S+)\s+(\S{0,3})\s+(<DIR>|\d+)\s+\S+\s+\S+\s*(.*)$)");
  std::istringstream lines(listing.out);
  for (std::string l; std::getline(lines, l);) {
    testrig::RegexGroups m;
    if (!testrig::RegexMatch(l, line, &m)) continue;
    const std::string shortName = m[1] + (m[2].empty() ? "" : "." + m[2]);
    shortOf[m[4].empty() ? shortName : m[4]] = shortName;
  }
  // Names that fit 8.3 in one case live in a single entry that mtools shows
  // as such; the others carry tails in the order they were made.
  EXPECT_EQ(shortOf["readme.txt"], "readme.txt");
  EXPECT_EQ(shortOf["README2.TXT"], "README2.TXT");
  EXPECT_EQ(shortOf["Readme3.txt"], "README3.TXT");
  EXPECT_EQ(shortOf["LongFileName.txt"], "LONGFI~1.TXT");
  EXPECT_EQ(shortOf["LongFileName2.txt"], "LONGFI~2.TXT");
  EXPECT_EQ(shortOf["LongFileName3.txt"], "LONGFI~3.TXT");
  EXPECT_EQ(shortOf["a+b.c"], "A_B~1.C");
  EXPECT_EQ(shortOf[".profile"], "PROFIL~1");
}

TEST_F(FatWrite, NamesBeyondTheBasicPlaneReadBackWithSleuthkit) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("tsk_recover");
  testrig::TempDir dir;
  const std::string src = dir.File("src");
  testrig::WriteFile(src + "/emoji \xF0\x9F\x98\x80.bin", "smile");
  testrig::WriteFile(src + "/\xF0\x9D\x84\x9E clef/\xE4\xB8\xAD\xE6\x96\x87.txt", "music");
  const std::string img = dir.File("vol.img");
  Format(img, 16, 64);
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    std::string where;
    ASSERT_EQ(fattest::CopyTreeIn(m.z(), src, u"", &where), 0u) << where;
  }
  std::string report;
  EXPECT_TRUE(Fsck(img, &report)) << report;
  auto out = RunTool({"tsk_recover", "-a", "-f", "fat16", img, dir.File("out")});
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(src), testrig::TreeManifest(dir.File("out"))), "");
}

TEST_F(FatWrite, TheLargestFileReadsBackWholeAndOneByteMoreIsRefused) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("mcopy");
  testrig::TempDir dir;
  // A sparse host file of 4 GiB - 1 with data at its start, across the 2 GiB
  // and at its very end.
  const std::string big = dir.File("src/big.bin");
  testrig::WriteFile(big, Pattern(100000, 1));
  testrig::WriteRange(big, (2ULL << 30) - 5000, Pattern(10000, 2));
  testrig::WriteRange(big, (4ULL << 30) - 1 - 3000, Pattern(3000, 3));
  const std::string img = dir.File("vol.img");
  Format(img, 32, 4200);
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ASSERT_EQ(fattest::CopyFileIn(m.z(), big, u"/big.bin"), 0u);
    void* h = nullptr;
    ASSERT_EQ(m.z()->Open(h, ZYNK::STR_UTF16, u"/big.bin", 0), 0u);
    ASSERT_EQ(m.z()->Seek(h, 0xFFFFFFFFULL, ZYNK::SEEK_ORIG_START), 0u);
    std::uint32_t done = 0;
    EXPECT_EQ(m.z()->Write(done, "x", 1, h), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(m.z()->Close(h), 0u);
  }
  // fsck.fat 4.2 takes any file of 4 GiB - 1 for one whose chain is 0 bytes
  // long (its 32-bit chain length wraps), also when mcopy wrote it: its
  // verdict says nothing here. mtools reads the file back.
  // Compared byte for byte as mcopy streams it: nothing of 4 GiB is
  // written out.
  std::string why;
  EXPECT_TRUE(testrig::ToolOutputIsFile({"mcopy", "-n", "-i", img, "::/big.bin", "-"}, kMtoolsEnv, big, &why)) << why;
}

}  // namespace
