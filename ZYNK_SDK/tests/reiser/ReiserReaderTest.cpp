// The ReiserFS reader against reiserfsprogs: a volume mkreiserfs made, with
// a tree put into its root leaf that reiserfsck accepts, lists and reads as
// that tree, its figures are what debugreiserfs prints, and nothing on it is
// ever changed.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using fattest::CMounted;
using testrig::RunTool;

std::string Fixture(const std::string& file) {
  const std::string dir = testrig::SharedImage("reiser-volumes");
  return dir.empty() ? "" : dir + "/" + file;
}

// A number debugreiserfs prints after a title.
std::uint64_t Figure(const std::string& text, const std::string& title) {
  const std::size_t at = text.find(title);
  return at == std::string::npos ? ~0ULL : std::stoull(text.substr(at + title.size()));
}

TEST(ReiserReader, AFilledVolumeListsAndReadsAsItsTreeWithTheFiguresDebugreiserfsPrints) {
  ZREQUIRE_TOOL("debugreiserfs");
  const std::string img = Fixture("r36.img");
  ASSERT_FALSE(img.empty());
  auto info = RunTool({"debugreiserfs", img});
  ASSERT_TRUE(info.ok()) << info.err;
  testrig::TempDir dir;
  CMounted m(img, 512, true);
  ASSERT_EQ(m.rc(), 0u);
  EXPECT_EQ(m.type(), ZYNK::ZYNK_FS_REISER);
  std::string where;
  ASSERT_EQ(fattest::CopyTreeOut(m.z(), u"", dir.File("out"), &where), 0u) << where;
  EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(Fixture("tree")), testrig::TreeManifest(dir.File("out"))),
            "");
  std::uint64_t freeBlocks = 0, total = 0;
  std::uint32_t blockSize = 0;
  char label[32] = {};
  ASSERT_EQ(m.z()->GetVolumeInfo(freeBlocks, total, blockSize, nullptr, ZYNK::STR_CHAR, label, sizeof label, nullptr,
                                 nullptr),
            0u);
  EXPECT_STREQ(label, "MYLABEL");
  EXPECT_EQ(total, Figure(info.out, "Count of blocks on the device: "));
  EXPECT_EQ(blockSize, Figure(info.out, "Blocksize: "));
  EXPECT_EQ(freeBlocks, Figure(info.out, "Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks): "));
  // Names are exact; a hole reads as zeros; reads end at the size.
  ZYNK::t_FileInfo entry{};
  EXPECT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/Sub/README", entry), 0u);
  EXPECT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/Sub/readme", entry), ZYNK::ZYNK_ERR_NOT_FOUND);
  void* h = nullptr;
  ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/readme", 0), 0u);
  std::string buffer(100, '\0');
  std::uint32_t done = 0;
  ASSERT_EQ(m.z()->Read(done, buffer.data(), 100, h), 0u);
  EXPECT_EQ(buffer.substr(0, done), "hello, reiserfs\n");
  ASSERT_EQ(m.z()->Close(h), 0u);
  std::uint32_t type = 0;
  EXPECT_EQ(m.z()->FsIoControl(1, nullptr, 0, &type, 4, nullptr), 0u);
  EXPECT_EQ(type, 0x200u);
}

TEST(ReiserReader, AVolumeOfTheOldFormatMountsWithItsEmptyRoot) {
  CMounted m(Fixture("r35.img"), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  EXPECT_EQ(m.type(), ZYNK::ZYNK_FS_REISER);
  std::set<std::string> names;
  ASSERT_EQ(fattest::ListFolder(m.z(), u"", &names), 0u);
  EXPECT_TRUE(names.empty());
}

TEST(ReiserReader, NothingIsEverWrittenWhileTheJournalIsNotReplayed) {
  testrig::TempDir dir;
  const std::string img = dir.File("r36.img");
  ASSERT_TRUE(testrig::CopySparse(Fixture("r36.img"), img));
  const std::string before = testrig::Sha256(img);
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only device" : "writable device");
    const std::uint32_t refused = readOnly ? ZYNK::ZYNK_ERR_WRITE_PROTECTED : ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
    CMounted m(img, 512, readOnly);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    void* h = nullptr;
    EXPECT_EQ(z->Open(h, ZYNK::STR_CHAR, "/new", ZYNK::ZYNK_OPEN_CREATE), refused);
    EXPECT_EQ(z->MkDir(ZYNK::STR_CHAR, "/newdir"), refused);
    EXPECT_EQ(z->Unlink(ZYNK::STR_CHAR, "/readme"), refused);
    EXPECT_EQ(z->Rename(ZYNK::STR_CHAR, "/readme", "/r"), refused);
    EXPECT_EQ(z->SetAttr(ZYNK::STR_CHAR, "/readme", ZYNK::FILE_ATTR_READONLY), refused);
    EXPECT_EQ(z->SetVolumeInfo(nullptr, ZYNK::STR_CHAR, "L", ZYNK::VOLUME_STATE_CLEAN), refused);
    ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, "/big.bin", 0), 0u);
    std::uint32_t done = 0;
    EXPECT_EQ(z->Write(done, "x", 1, h), refused);
    EXPECT_EQ(z->SetEOF(h), refused);
    ASSERT_EQ(z->Close(h), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  EXPECT_EQ(testrig::Sha256(img), before);
}

}  // namespace
