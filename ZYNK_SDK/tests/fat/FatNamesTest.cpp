// Names, renames, deletions and entry fields through the driver instance,
// checked with mtools and fsck.fat: short names and their tails, the limits
// of names and of the FAT16 root, moves with their "..", case-only renames,
// refusals that change nothing, attributes, times, label and serial.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "platform/mirlo/mirlo.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"

namespace {

using fattest::kMtoolsEnv;
using testrig::RunTool;

std::uint32_t Touch(ZYNK::CZYNK* z, const std::u16string& path) {
  void* h = nullptr;
  ZYNK_RETURN_IF_ERROR(z->Open(h, ZYNK::STR_UTF16, path.c_str(), ZYNK::ZYNK_OPEN_CREATE | ZYNK::ZYNK_OPEN_EXCLUSIVE));
  return z->Close(h);
}

// Long name -> short name as mdir lists a folder.
std::map<std::string, std::string> ShortNames(const std::string& image, const std::string& folder) {
  auto listing = RunTool({"mdir", "-a", "-i", image, "::" + folder}, "", kMtoolsEnv);
  EXPECT_TRUE(listing.ok()) << listing.err;
  std::map<std::string, std::string> out;
  const std::string line(R"(^(\S+)\s+(\S{0,3})\s+(<DIR>|\d+)\s+\S+\s+\S+\s*(.*)$)");
  std::istringstream lines(listing.out);
  for (std::string l; std::getline(lines, l);) {
    testrig::RegexGroups m;
    if (!testrig::RegexMatch(l, line, &m)) continue;
    const std::string shortName = m[1] + (m[2].empty() ? "" : "." + m[2]);
    out[m[4].empty() ? shortName : m[4]] = shortName;
  }
  return out;
}

// The driver's DOS code page is mtools' own (850) while the object lives.
class CodePage850 {
 public:
  CodePage850() : saved_(Utf8GetOemCodePage()), ok_(Utf8SetOemCodePage(850) == 0) {}
  ~CodePage850() { Utf8SetOemCodePage(saved_); }
  CodePage850(const CodePage850&) = delete;
  CodePage850& operator=(const CodePage850&) = delete;
  bool ok() const { return ok_; }

 private:
  unsigned saved_;
  bool ok_;
};

class FatNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("mkfs.fat");
    ZREQUIRE_TOOL("mdir");
    ZREQUIRE_TOOL("fsck.fat");
    img = dir.File("vol.img");
    ASSERT_TRUE(RunTool({"mkfs.fat", "-F", "16", "-C", img, "65536"}).ok());
  }
  void ExpectClean() {
    auto fsck = RunTool({"fsck.fat", "-n", img});
    EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
  }
  testrig::TempDir dir;
  std::string img;
};

TEST_F(FatNames, ShortNamesTailsAndTheLimitsOfNames) {
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ASSERT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/n"), 0u);
    for (const char* name : {"readme", "LongFileName.txt"}) ASSERT_EQ(Touch(m.z(), fattest::Utf16(std::string("/n/") + name)), 0u);
    for (int i = 1; i <= 10; ++i) {
      ASSERT_EQ(Touch(m.z(), fattest::Utf16("/n/LongFileName" + std::to_string(i) + ".txt")), 0u);
    }
    EXPECT_EQ(Touch(m.z(), u"/n/..."), ZYNK::ZYNK_ERR_BAD_NAME);
    EXPECT_EQ(Touch(m.z(), u"/n/bad*name"), ZYNK::ZYNK_ERR_BAD_NAME);
    EXPECT_EQ(Touch(m.z(), u"/n/readme"), ZYNK::ZYNK_ERR_EXISTS);
    EXPECT_EQ(Touch(m.z(), u"/n/README"), ZYNK::ZYNK_ERR_EXISTS);
    // Paths carry names of up to 255 characters; a folder takes 256.
    EXPECT_EQ(Touch(m.z(), u"/n/" + std::u16string(255, u'w')), 0u);
    auto* root = static_cast<ZYNK::CDir*>(m.z()->GetVolume()->GetRoot());
    const std::u16string longest(256, u'x'), tooLong(257, u'y');
    EXPECT_EQ(root->CreateFile(ZYNK::STR_UTF16, longest.c_str(), 256, nullptr), 0u);
    EXPECT_EQ(root->CreateFile(ZYNK::STR_UTF16, tooLong.c_str(), 257, nullptr), ZYNK::ZYNK_ERR_NAME_LENGTH);
    ZYNK::t_FileInfo info{};
    ASSERT_EQ(root->GetEntryInfo(ZYNK::STR_UTF16, longest.c_str(), 256, &info), 0u);
    EXPECT_EQ(fattest::EntryName(info), std::string(256, 'x'));
    EXPECT_EQ(root->Delete(ZYNK::STR_UTF16, longest.c_str(), 256), 0u);
    std::set<std::string> names;
    ASSERT_EQ(fattest::ListFolder(m.z(), u"/n", &names), 0u);
    EXPECT_EQ(names.count(std::string(255, 'w')), 1u);
    // The FAT16 root holds 512 entries, and not one more.
    for (int i = 0; i < 511; ++i) ASSERT_EQ(Touch(m.z(), fattest::Utf16("/F" + std::to_string(i) + ".TXT")), 0u) << i;
    EXPECT_EQ(Touch(m.z(), u"/ONEMORE.TXT"), ZYNK::ZYNK_ERR_CANT_MKDIR);
  }
  ExpectClean();
  auto shortOf = ShortNames(img, "/n");
  EXPECT_EQ(shortOf["readme"], "readme");
  EXPECT_EQ(shortOf["LongFileName.txt"], "LONGFI~1.TXT");
  EXPECT_EQ(shortOf["LongFileName1.txt"], "LONGFI~2.TXT");
  EXPECT_EQ(shortOf["LongFileName9.txt"], "LONGF~10.TXT");
  EXPECT_EQ(shortOf["LongFileName10.txt"], "LONGF~11.TXT");
}

TEST_F(FatNames, RenamesMoveFilesAndFoldersAndChangeCaseAndRefuseWhatWouldLoseData) {
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    for (const char* d : {"/a", "/a/sub", "/a/sub/deeper", "/b"}) ASSERT_EQ(z->MkDir(ZYNK::STR_CHAR, d), 0u);
    ASSERT_EQ(Touch(z, u"/a/x.txt"), 0u);
    ASSERT_EQ(Touch(z, u"/a/sub/deeper/leaf.txt"), 0u);
    ASSERT_EQ(Touch(z, u"/b/taken.txt"), 0u);
    EXPECT_EQ(z->Rename(ZYNK::STR_CHAR, "/a/x.txt", "/b/Moved Name.txt"), 0u);
    EXPECT_EQ(z->Rename(ZYNK::STR_CHAR, "/a/sub", "/b/sub"), 0u);
    EXPECT_EQ(z->Rename(ZYNK::STR_CHAR, "/b/taken.txt", "/b/TAKEN.TXT"), 0u);
    // Into its own tree, or onto a name in use: refused.
    EXPECT_EQ(z->Rename(ZYNK::STR_CHAR, "/b", "/b/sub/deeper/b"), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    EXPECT_EQ(z->Rename(ZYNK::STR_CHAR, "/b/TAKEN.TXT", "/b/moved name.txt"), ZYNK::ZYNK_ERR_CANT_CREATE_FILE);
    std::set<std::string> a, b, deeper;
    ASSERT_EQ(fattest::ListFolder(z, u"/a", &a), 0u);
    ASSERT_EQ(fattest::ListFolder(z, u"/b", &b), 0u);
    ASSERT_EQ(fattest::ListFolder(z, u"/b/sub/deeper", &deeper), 0u);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b, (std::set<std::string>{"Moved Name.txt", "TAKEN.TXT", "sub/"}));
    EXPECT_EQ(deeper, (std::set<std::string>{"leaf.txt"}));
  }
  ExpectClean();
  auto shortOf = ShortNames(img, "/b");
  EXPECT_EQ(shortOf["TAKEN.TXT"], "TAKEN.TXT");
  EXPECT_EQ(shortOf["Moved Name.txt"], "MOVEDN~1.TXT");
}

TEST_F(FatNames, DeletionsFreeWholeTreesButNeverOpenObjects) {
  std::string before;
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    std::uint64_t freeBefore = 0, freeAfter = 0, total = 0;
    std::uint32_t bpc = 0;
    ASSERT_EQ(z->GetVolumeInfo(freeBefore, total, bpc, nullptr, ZYNK::STR_CHAR, nullptr, 0, nullptr, nullptr), 0u);
    for (const char* d : {"/t", "/t/u", "/t/u/v"}) ASSERT_EQ(z->MkDir(ZYNK::STR_CHAR, d), 0u);
    for (const char* f : {"/t/1.bin", "/t/u/2.bin", "/t/u/v/3.bin"}) {
      void* h = nullptr;
      ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, f, ZYNK::ZYNK_OPEN_CREATE), 0u);
      const std::string data = fattest::Pattern(50000, 3);
      std::uint32_t done = 0;
      ASSERT_EQ(z->Write(done, data.data(), std::uint32_t(data.size()), h), 0u);
      ASSERT_EQ(z->Close(h), 0u);
    }
    void* h = nullptr;
    ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, "/t/1.bin", 0), 0u);
    EXPECT_EQ(z->Unlink(ZYNK::STR_CHAR, "/t/1.bin"), ZYNK::ZYNK_ERR_DELETE_OPEN_FILE);
    EXPECT_EQ(z->Unlink(ZYNK::STR_CHAR, "/t"), ZYNK::ZYNK_ERR_DELETE_OPEN_DIR);
    ASSERT_EQ(z->Close(h), 0u);
    EXPECT_EQ(z->Unlink(ZYNK::STR_CHAR, "/nothing"), ZYNK::ZYNK_ERR_NO_ENTRY);
    // Removing a folder never takes files with it; deleting it takes the tree.
    EXPECT_EQ(z->RmDir(ZYNK::STR_CHAR, "/t"), ZYNK::ZYNK_ERR_DIR_NOT_EMPTY);
    EXPECT_NE(z->RmDir(ZYNK::STR_CHAR, "/t/u/v/3.bin"), 0u);
    ASSERT_EQ(z->MkDir(ZYNK::STR_CHAR, "/t/empty"), 0u);
    EXPECT_EQ(z->RmDir(ZYNK::STR_CHAR, "/t/empty"), 0u);
    EXPECT_EQ(z->Unlink(ZYNK::STR_CHAR, "/t"), 0u);
    ASSERT_EQ(z->GetVolumeInfo(freeAfter, total, bpc, nullptr, ZYNK::STR_CHAR, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(freeAfter, freeBefore);
  }
  ExpectClean();
}

// The short names of new folders and files are capitals of the volume's
// code page (850, as mtools reads them), and one that lost part of its name
// (a character dropped, replaced or cut off) takes a numeric tail, the next
// free number for each further name of its stem; a name that differs from
// its short name only in case takes none. mdir lists each under its long
// name and fsck.fat finds nothing to mend.
TEST_F(FatNames, LossyShortNamesTakeTailsAndAreCapitalsOfTheCodePage) {
  const CodePage850 codePage;
  ASSERT_TRUE(codePage.ok());
  const struct {
    const char* name;
    bool folder;
    const char* shortName;  // as mdir shows it
  } cases[] = {
      {"New Folder 1", true, "NEWFOL~1"},
      {"New Folder 2", true, "NEWFOL~2"},
      {"NewFolder", false, "NEWFOL~3"},
      {"a+b;c=[d],e", true, "A_B_C_~1"},
      {"a+b;c=[d],f", false, "A_B_C_~2"},
      {"a+b;c=[d],g.txt", false, "A_B_C_~1.TXT"},
      {"Caf\xC3\xA9 \xCE\xA9", true, "CAF\xC3\x89_~1"},  // Café Ω: Ω is not in code page 850
      {"caf\xC3\xA9.txt", false, "CAF\xC3\x89.TXT"},
      {"ReadMe.txt", false, "README.TXT"},
      {".profile", false, "PROFIL~1"},
  };
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ASSERT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/s"), 0u);
    for (const auto& c : cases) {
      const std::u16string path = fattest::Utf16(std::string("/s/") + c.name);
      if (c.folder) {
        ASSERT_EQ(m.z()->MkDir(ZYNK::STR_UTF16, path.c_str()), 0u) << c.name;
      } else {
        ASSERT_EQ(Touch(m.z(), path), 0u) << c.name;
      }
    }
  }
  ExpectClean();
  auto shortOf = ShortNames(img, "/s");
  for (const auto& c : cases) EXPECT_EQ(shortOf[c.name], c.shortName) << c.name;
}

// A name that fits a short entry gets only that entry, in the DOS code page:
// mtools writes "naïve-ü.txt" as "NAÏVE-Ü.TXT" of code page 850 with both
// case flags. The driver lists it as mdir does and opens the name it lists,
// also in a folder large enough to be looked up through its name index.
TEST_F(FatNames, CodePageShortNamesAreListedAsTheyReadAndTheListedNameOpens) {
  ZREQUIRE_TOOL("mcopy");
  const CodePage850 codePage;
  ASSERT_TRUE(codePage.ok());
  const std::string name = "na\xC3\xAFve-\xC3\xBC.txt";
  const std::string host = dir.File("tree");
  std::vector<std::string> big = {"mcopy", "-i", img};
  ASSERT_EQ(::mkdir(host.c_str(), 0755), 0);
  testrig::WriteFile(host + "/" + name, "accented\n");
  for (int i = 0; i < 150; ++i) {
    big.push_back(host + "/F" + std::to_string(i) + ".TXT");
    testrig::WriteFile(big.back(), "x");
  }
  big.push_back(host + "/" + name);
  big.push_back("::/big");
  ASSERT_TRUE(RunTool({"mcopy", "-i", img, host + "/" + name, "::/"}, "", kMtoolsEnv).ok());
  ASSERT_TRUE(RunTool({"mmd", "-i", img, "::/big"}, "", kMtoolsEnv).ok());
  ASSERT_TRUE(RunTool(big, "", kMtoolsEnv).ok());
  auto listing = RunTool({"mdir", "-i", img, "::/"}, "", kMtoolsEnv);
  ASSERT_NE(listing.out.find("na\xC3\xAFve-\xC3\xBC  txt"), std::string::npos) << "no long name: " << listing.out;
  fattest::CMounted m(img, 512, true);
  ASSERT_EQ(m.rc(), 0u);
  std::set<std::string> root, folder;
  ASSERT_EQ(fattest::ListFolder(m.z(), u"", &root), 0u);
  EXPECT_EQ(root, (std::set<std::string>{"big/", name}));
  ASSERT_EQ(fattest::ListFolder(m.z(), u"/big", &folder), 0u);
  EXPECT_EQ(folder.count(name), 1u);
  // Opened by the name listed (UTF-16), and by its capitals.
  for (const std::string& path : {"/" + name, "/big/" + name, std::string("/big/NA\xC3\x8FVE-\xC3\x9C.TXT")}) {
    void* h = nullptr;
    ASSERT_EQ(m.z()->Open(h, ZYNK::STR_UTF16, fattest::Utf16(path).c_str(), 0), 0u) << path;
    char data[16] = {};
    std::uint32_t done = 0;
    EXPECT_EQ(m.z()->Read(done, data, sizeof data, h), 0u);
    EXPECT_EQ(std::string(data, done), "accented\n") << path;
    EXPECT_EQ(m.z()->Close(h), 0u);
  }
}

TEST_F(FatNames, AttributesTimesLabelAndSerialAreWhatMtoolsAndFatlabelRead) {
  ZREQUIRE_TOOL("mattrib");
  ZREQUIRE_TOOL("fatlabel");
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    ASSERT_EQ(Touch(z, u"/file.txt"), 0u);
    EXPECT_EQ(z->SetAttr(ZYNK::STR_CHAR, "/file.txt", ZYNK::FILE_ATTR_READONLY | ZYNK::FILE_ATTR_SYSTEM), 0u);
    // 2001-02-03 04:05:06 and 2011-12-13 as 100-ns counts since 1601.
    const std::uint64_t write = (981173106ULL + 11644473600ULL) * 10000000ULL;
    const std::uint64_t access = (1323734400ULL + 11644473600ULL) * 10000000ULL;
    EXPECT_EQ(z->SetTimes(ZYNK::STR_CHAR, "/file.txt", &write, &access, &write), 0u);
    std::uint64_t c = 0, a = 0, w = 0;
    ASSERT_EQ(z->GetTimes(ZYNK::STR_CHAR, "/file.txt", &c, &a, &w), 0u);
    EXPECT_EQ(w, write);
    EXPECT_EQ(c, write);
    EXPECT_EQ(a, access);
    std::uint32_t attributes = 0;
    ASSERT_EQ(z->GetAttr(ZYNK::STR_CHAR, "/file.txt", &attributes, nullptr), 0u);
    EXPECT_EQ(attributes, 0x05u);
    const unsigned char serial[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(z->SetVolumeInfo(serial, ZYNK::STR_CHAR, "my volume", ZYNK::VOLUME_STATE_UNCHANGED), 0u);
    EXPECT_EQ(z->SetVolumeInfo(nullptr, ZYNK::STR_CHAR, "bad?label", ZYNK::VOLUME_STATE_UNCHANGED),
              ZYNK::ZYNK_ERR_BAD_NAME);
  }
  ExpectClean();
  auto attributes = RunTool({"mattrib", "-i", img, "::/file.txt"}, "", kMtoolsEnv);
  EXPECT_TRUE(testrig::RegexSearch(attributes.out, R"(^\s+S R\s+::/file\.txt)")) << attributes.out;
  auto listing = RunTool({"mdir", "-a", "-i", img, "::/"}, "", kMtoolsEnv);
  EXPECT_NE(listing.out.find("2001-02-03   4:05"), std::string::npos) << listing.out;
  auto label = RunTool({"fatlabel", img});
  EXPECT_EQ(label.out, "MY VOLUME\n");
  auto id = RunTool({"fatlabel", "-i", img});
  EXPECT_EQ(id.out, "12345678\n");
}

}  // namespace
