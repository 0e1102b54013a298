// The ISO 9660 reader against xorriso, genisoimage and isoinfo: images of
// both tools list and read as their ISO 9660 trees (extracted once under the
// names isoinfo shows); records changed in place show a file in two pieces
// as one file, a second version under its own name, and never serve names
// that a path cannot carry.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/isofs/IsoFS.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using fattest::CMounted;
using fattest::ReadAt;

std::string Fixture(const std::string& file) {
  const std::string dir = testrig::SharedImage("iso-images");
  return dir.empty() ? "" : dir + "/" + file;
}

// A name as isoinfo prints it, the way it is shown on a host: no version 1,
// no dot at the end.
std::string HostName(std::string n) {
  if (n.size() > 2 && n.compare(n.size() - 2, 2, ";1") == 0) n.resize(n.size() - 2);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

// The manifest of an extracted ISO 9660 tree, with every path component
// renamed as the reader shows it.
void Expected(const std::string& dir, const std::string& prefix, std::map<std::string, std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
    const std::string path = prefix + "/" + HostName(name);
    if (S_ISDIR(st.st_mode)) {
      (*out)[path] = "dir";
      Expected(dir + "/" + name, path, out);
    } else {
      (*out)[path] = testrig::Sha256(dir + "/" + name);
    }
  }
  ::closedir(d);
}

TEST(IsoReader, ImagesOfXorrisoAndGenisoimageReadAsTheirIsoTrees) {
  for (const char* tool : {"xorriso", "genisoimage"}) {
    SCOPED_TRACE(tool);
    const std::string img = Fixture(std::string(tool) + ".iso");
    ASSERT_FALSE(img.empty());
    std::map<std::string, std::string> expected;
    Expected(Fixture(std::string(tool) + ".names"), "", &expected);
    ASSERT_GT(expected.size(), 120u);
    testrig::TempDir dir;
    CMounted m(img, 512, true);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(m.type(), ZYNK::ZYNK_FS_ISO9660);
    std::string where;
    ASSERT_EQ(fattest::CopyTreeOut(m.z(), u"", dir.File("out"), &where), 0u) << where;
    EXPECT_EQ(testrig::ManifestDifference(expected, testrig::TreeManifest(dir.File("out"))), "");
    // Lookups ignore case; a read from inside a block to the end of the file
    // goes through the head, whole blocks and the tail.
    std::uint32_t rc = 0;
    const std::string tail = ReadAt(m.z(), "/sub/data.bin", 100, 4900, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(tail, testrig::ReadFile(Fixture("tree/sub/data.bin")).substr(100));
    EXPECT_EQ(ReadAt(m.z(), "/sub/data.bin", 5000, 10, &rc), "");
    // Nothing on the volume changes.
    void* h = nullptr;
    EXPECT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/new.txt", ZYNK::ZYNK_OPEN_CREATE), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
    EXPECT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/new"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
    EXPECT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, "/readme.txt"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
    EXPECT_EQ(m.z()->Rename(ZYNK::STR_CHAR, "/readme.txt", "/x"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
    std::uint32_t type = 0, returned = 0;
    EXPECT_EQ(m.z()->FsIoControl(1, nullptr, 0, &type, 4, &returned), 0u);
    EXPECT_EQ(type, 0x400u);
    EXPECT_EQ(m.z()->FsIoControl(10, nullptr, 0, &type, 4, &returned), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  }
}

TEST(IsoReader, TheLabelIsTheVolumeIdentifierCutToItsBuffer) {
  CMounted m(Fixture("xorriso.iso"), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  std::uint64_t freeBlocks = 1, total = 0;
  std::uint32_t blockSize = 0;
  char label[64] = {};
  ASSERT_EQ(m.z()->GetVolumeInfo(freeBlocks, total, blockSize, nullptr, ZYNK::STR_CHAR, label, sizeof label, nullptr,
                                 nullptr),
            0u);
  EXPECT_STREQ(label, "A_LABEL_OF_THIRTY_TWO_CHARACTER");
  EXPECT_EQ(freeBlocks, 0u);
  EXPECT_EQ(blockSize, 2048u);
  EXPECT_EQ(total * 2048, testrig::ReadFile(Fixture("xorriso.iso")).size());
}

TEST(IsoReader, PiecesJoinVersionsShowAndNamesNoPathMayCarryAreNeverServed) {
  CMounted m(Fixture("patched.iso"), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  std::set<std::string> names;
  ASSERT_EQ(fattest::ListFolder(m.z(), u"", &names), 0u);
  EXPECT_EQ(names, (std::set<std::string>{"OKAY.TXT", "PART1.BIN", "VERS_2.TXT"}));
  std::uint32_t rc = 0;
  const std::string joined = ReadAt(m.z(), "/PART1.BIN", 0, 10000, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(joined, testrig::ReadFile(Fixture("ptree/part1.bin")) + testrig::ReadFile(Fixture("ptree/part2.bin")));
  EXPECT_EQ(ReadAt(m.z(), "/PART1.BIN", 4000, 200, &rc),
            joined.substr(4000, 200));  // across the two pieces
  EXPECT_EQ(ReadAt(m.z(), "/vers_2.txt", 0, 100, &rc), "second version\n");
  ZYNK::t_FileInfo info{};
  for (const char* path : {"/BAD", "/NUL", "/BAD/NAME.TXT"}) {
    EXPECT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, path, info), ZYNK::ZYNK_ERR_NOT_FOUND) << path;
  }
}

TEST(IsoReader, AFileWhoseNameBeginsWithAFoldersNameOpensAsItself) {
  CMounted m(Fixture("prefix.iso"), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  std::uint32_t rc = 0;
  EXPECT_EQ(ReadAt(m.z(), "/A_LONGER_NAME.BIN", 0, 100, &rc), "the longer name\n");
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(ReadAt(m.z(), "/a/inner.txt", 0, 100, &rc), "in a\n");
  EXPECT_EQ(rc, 0u);
  ZYNK::t_FileInfo info{};
  for (const char* path : {"/A_LONGER", "/A_LONGER_NAME.BINX", "/A_"}) {
    EXPECT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, path, info), ZYNK::ZYNK_ERR_NOT_FOUND) << path;
  }
}

TEST(IsoReader, ALoopAndASizePastTheImageAreDamageNotEndlessTreesOrData) {
  CMounted m(Fixture("hostile.iso"), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  std::set<std::string> names;
  ASSERT_EQ(fattest::ListFolder(m.z(), u"", &names), 0u);  // no "." nor ".."
  EXPECT_EQ(names, (std::set<std::string>{"LOOP/", "SIZE/"}));
  names.clear();
  ASSERT_EQ(fattest::ListFolder(m.z(), u"/LOOP", &names), 0u);
  EXPECT_EQ(names, (std::set<std::string>{"BACK/", "KEPT.TXT"}));
  void* d = nullptr;
  EXPECT_EQ(m.z()->OpenDir(ZYNK::STR_CHAR, "/LOOP/BACK", d), ZYNK::ZYNK_ERR_INCONSISTENT);
  std::uint32_t rc = 0;
  EXPECT_EQ(ReadAt(m.z(), "/LOOP/KEPT.TXT", 0, 100, &rc), "beside the loop\n");
  testrig::TempDir out;
  EXPECT_EQ(fattest::CopyTreeOut(m.z(), u"/LOOP", out.File("tree")), ZYNK::ZYNK_ERR_INCONSISTENT);
  // The raised size lies inside the raised volume size but past the image.
  EXPECT_EQ(ReadAt(m.z(), "/SIZE/RAISED.BIN", 0, 100, &rc), "");
  EXPECT_EQ(rc, ZYNK::ZYNK_ERR_INCONSISTENT);
  names.clear();
  EXPECT_EQ(fattest::ListFolder(m.z(), u"/SIZE", &names), ZYNK::ZYNK_ERR_INCONSISTENT);
}

TEST(IsoReader, RecordingDatesBecomeTimes) {
  struct t_Case {
    std::uint8_t date[7];
    std::uint64_t days;  // since 1601; ~0: the time is 0
    std::uint32_t seconds;
  };
  const t_Case cases[] = {
      {{79, 12, 31, 23, 59, 59, 0}, ~0ULL, 0},
      {{80, 3, 1, 0, 0, 0, 0}, 138426 + 31 + 28 + 1, 0},
      {{80, 1, 1, 0, 0, 1, 0}, 138426, 1},
      {{126, 12, 17, 6, 30, 0, 4}, 138426 + 365 * 46 + 12 + 334 + 16, 6 * 3600 + 30 * 60},
  };
  for (const t_Case& c : cases) {
    const std::uint64_t want = c.days == ~0ULL ? 0 : (c.days * 86400 + c.seconds) * 10000000ULL;
    EXPECT_EQ(ZYNK::IsoDateToFileTime(c.date), want) << int(c.date[0]) << "-" << int(c.date[1]);
  }
}

}  // namespace
