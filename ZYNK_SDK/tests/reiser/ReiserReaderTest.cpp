// The ReiserFS driver against reiserfsprogs: a volume mkreiserfs made, with
// a tree put into its root leaf that reiserfsck accepts, lists and reads as
// that tree, its figures are what debugreiserfs prints; writes inside the
// files' blocks, into their holes and of the label leave a volume reiserfsck
// accepts, and nothing is written where a journal replay could follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using fattest::CMounted;
using fattest::ReadAt;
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

TEST(ReiserReader, ASizePastTheItemsAndAFolderLoopAreDamageNotEndlessData) {
  CMounted m(Fixture("hostile.img"), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  ZYNK::CZYNK* z = m.z();
  std::set<std::string> names;
  ASSERT_EQ(fattest::ListFolder(z, u"", &names), 0u);  // no "." nor ".."
  EXPECT_EQ(names, (std::set<std::string>{"Loop/", "fits.bin", "lies.bin", "readme"}));
  std::uint32_t rc = 0;
  // Three blocks of items and a size of 2^62.
  EXPECT_EQ(ReadAt(z, "/lies.bin", 0, 100, &rc), "");
  EXPECT_EQ(rc, ZYNK::ZYNK_ERR_INCONSISTENT);
  // A size inside the last block the items hold is the file's end.
  const std::string fits = ReadAt(z, "/fits.bin", 0, 3 * 4096, &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(fits.size(), 2u * 4096 - 100);
  // An entry naming the root from inside it.
  names.clear();
  ASSERT_EQ(fattest::ListFolder(z, u"/Loop", &names), 0u);
  EXPECT_EQ(names, (std::set<std::string>{"kept.txt", "up/"}));
  void* d = nullptr;
  EXPECT_EQ(z->OpenDir(ZYNK::STR_CHAR, "/Loop/up", d), ZYNK::ZYNK_ERR_INCONSISTENT);
  EXPECT_EQ(ReadAt(z, "/Loop/kept.txt", 0, 100, &rc), "kept\n");
  testrig::TempDir out;
  EXPECT_EQ(fattest::CopyTreeOut(z, u"/Loop", out.File("loop")), ZYNK::ZYNK_ERR_INCONSISTENT);
}

// The block numbers debugreiserfs -d prints for a file's indirect item
// ("[ 8212 0 8213]" after the item whose key names the object).
std::vector<std::uint32_t> Pointers(const std::string& dump, std::uint32_t dirId, std::uint32_t objectId) {
  const std::string key = "|" + std::to_string(dirId) + " " + std::to_string(objectId) + " 0x1 IND";
  std::size_t at = dump.find(key);
  std::vector<std::uint32_t> out;
  if (at == std::string::npos || (at = dump.find('[', at + key.size())) == std::string::npos) return out;
  std::istringstream list(dump.substr(at + 1, dump.find(']', at) - at - 1));
  for (std::uint32_t n = 0; list >> n;) out.push_back(n);
  return out;
}

// Object ids of the fixture's files (fill_reiser.py gives them in hash order).
constexpr std::uint32_t kHoley = 7, kBig = 9;

TEST(ReiserReader, WritesInsideBlocksIntoHolesAndOfLabelAndUuidPassReiserfsck) {
  ZREQUIRE_TOOL("reiserfsck");
  ZREQUIRE_TOOL("debugreiserfs");
  testrig::TempDir dir;
  const std::string img = dir.File("r36.img");
  ASSERT_TRUE(testrig::CopySparse(Fixture("r36.img"), img));
  const std::uint32_t bs = 4096;
  std::string big = testrig::ReadFile(Fixture("tree") + "/big.bin");
  std::string holey = testrig::ReadFile(Fixture("tree") + "/holey");
  ASSERT_EQ(holey.size(), 3u * bs);
  std::uint64_t freeBefore = 0;
  {
    CMounted m(img, 512, false);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    std::uint64_t total = 0;
    std::uint32_t cluster = 0;
    ASSERT_EQ(z->GetVolumeInfo(freeBefore, total, cluster, nullptr, ZYNK::STR_CHAR, nullptr, 0, nullptr, nullptr), 0u);
    // Head, whole blocks and tail of a run of blocks; then into the hole.
    struct Case {
      const char* path;
      std::string* model;
      std::uint64_t at;
      std::uint32_t length;
    } cases[] = {{"/big.bin", &big, 100, 2 * bs + 50}, {"/big.bin", &big, 4 * bs, bs}, {"/holey", &holey, bs + 10, 100}};
    char fill = 'a';
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.at));
      const std::string bytes(c.length, fill++);
      void* h = nullptr;
      ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, c.path, 0), 0u);
      ASSERT_EQ(z->Seek(h, c.at, ZYNK::SEEK_ORIG_START), 0u);
      std::uint32_t done = 0;
      ASSERT_EQ(z->Write(done, bytes.data(), c.length, h), 0u);
      EXPECT_EQ(done, c.length);
      c.model->replace(c.at, c.length, bytes);
      ASSERT_EQ(z->Close(h), 0u);
    }
    // What would need the tree rebalanced is refused, the file untouched.
    void* h = nullptr;
    std::uint32_t done = 0;
    ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, "/big.bin", 0), 0u);
    ASSERT_EQ(z->Seek(h, big.size() - 1, ZYNK::SEEK_ORIG_START), 0u);
    EXPECT_EQ(z->Write(done, "xy", 2, h), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(z->SetEOF(h), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
    ASSERT_EQ(z->Close(h), 0u);
    ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, "/readme", 0), 0u);
    EXPECT_EQ(z->Write(done, "x", 1, h), ZYNK::ZYNK_ERR_WRITE_PROTECTED);  // a tail lives in a leaf
    ASSERT_EQ(z->Close(h), 0u);
    EXPECT_EQ(z->Open(h, ZYNK::STR_CHAR, "/new", ZYNK::ZYNK_OPEN_CREATE), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(z->MkDir(ZYNK::STR_CHAR, "/newdir"), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(z->Unlink(ZYNK::STR_CHAR, "/readme"), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(z->Rename(ZYNK::STR_CHAR, "/readme", "/r"), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(z->SetAttr(ZYNK::STR_CHAR, "/readme", ZYNK::FILE_ATTR_READONLY), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
    const std::u16string tooLong = u"SEVENTEEN-LETTERS";
    EXPECT_EQ(z->SetVolumeInfo(nullptr, ZYNK::STR_UTF16, tooLong.c_str(), ZYNK::VOLUME_STATE_UNCHANGED),
              ZYNK::ZYNK_ERR_NAME_LENGTH);
    const unsigned char serial[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ASSERT_EQ(z->SetVolumeInfo(serial, ZYNK::STR_UTF16, u"DATA", ZYNK::VOLUME_STATE_CLEAN), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(img, testrig::Fs::kReiser, &report)) << report;
  auto dump = RunTool({"debugreiserfs", "-d", img});
  ASSERT_TRUE(dump.ok()) << dump.err;
  EXPECT_NE(dump.out.find("LABEL: DATA\n"), std::string::npos);
  EXPECT_NE(dump.out.find("UUID: 11223344-5566-7788-"), std::string::npos);
  // The hole got one block, next to its neighbour, counted in the stat data.
  const auto holeyBlocks = Pointers(dump.out, 2, kHoley);
  ASSERT_EQ(holeyBlocks.size(), 3u);
  EXPECT_NE(holeyBlocks[1], 0u);
  EXPECT_NE(dump.out.find("size 12288, nlink 1, mtime 14/2023 22:13:20 blocks 24"), std::string::npos);
  EXPECT_EQ(Figure(dump.out, "Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks): "),
            freeBefore - 1);
  // The data where the tools say the blocks are.
  for (auto [oid, model] : {std::pair{kHoley, &holey}, std::pair{kBig, &big}}) {
    const auto blocks = Pointers(dump.out, 2, oid);
    ASSERT_FALSE(blocks.empty());
    std::string onDisk;
    for (std::uint32_t b : blocks) onDisk += testrig::ReadRange(img, std::uint64_t(b) * bs, bs);
    EXPECT_EQ(onDisk.substr(0, std::min(model->size(), onDisk.size())), model->substr(0, onDisk.size()))
        << "object " << oid;
  }
}

// A volume served read-only though its device is writable: a journal replay
// at the next mount would write over any change made now.
TEST(ReiserReader, AVolumeNotCleanlyUnmountedOrWithAJournalToReplayIsServedReadOnly) {
  enum Kind { kReadOnlyDevice, kNotClean, kTransactionWaiting };
  for (Kind kind : {kReadOnlyDevice, kNotClean, kTransactionWaiting}) {
    SCOPED_TRACE(kind);
    testrig::TempDir dir;
    const std::string img = dir.File("r36.img");
    ASSERT_TRUE(testrig::CopySparse(Fixture("r36.img"), img));
    const std::uint64_t sb = 65536, bs = 4096;
    auto le32 = [&](std::uint64_t at) {
      const std::string b = testrig::ReadRange(img, at, 4);
      return std::uint32_t(std::uint8_t(b[0]) | std::uint8_t(b[1]) << 8 | std::uint8_t(b[2]) << 16 |
                           std::uint32_t(std::uint8_t(b[3])) << 24);
    };
    auto put32 = [](std::string* b, std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) (*b)[at + i] = char(v >> (8 * i));
    };
    if (kind == kNotClean) testrig::WriteRange(img, sb + 50, std::string("\x02\x00", 2));
    if (kind == kTransactionWaiting) {
      // A descriptor block newer than the last flushed transaction, where
      // the next one to replay begins.
      const std::uint32_t first = le32(sb + 12), size = le32(sb + 20);
      const std::uint32_t lastFlushed = le32((first + size) * bs), unflushed = le32((first + size) * bs + 4);
      std::string desc(bs, '\0');
      put32(&desc, 0, lastFlushed + 1);
      put32(&desc, 4, 1);
      desc.replace(bs - 12, 8, "ReIsErLB");
      testrig::WriteRange(img, (first + unflushed) * bs, desc);
    }
    const std::string before = testrig::Sha256(img);
    const std::uint32_t protectedRc = ZYNK::ZYNK_ERR_WRITE_PROTECTED;
    const std::uint32_t unsupported = kind == kReadOnlyDevice ? protectedRc : ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
    CMounted m(img, 512, kind == kReadOnlyDevice);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    void* h = nullptr;
    EXPECT_EQ(z->MkDir(ZYNK::STR_CHAR, "/newdir"), unsupported);
    EXPECT_EQ(z->Unlink(ZYNK::STR_CHAR, "/readme"), unsupported);
    EXPECT_EQ(z->SetVolumeInfo(nullptr, ZYNK::STR_CHAR, "L", ZYNK::VOLUME_STATE_CLEAN), protectedRc);
    for (const char* path : {"/big.bin", "/holey"}) {
      ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, path, 0), 0u);
      ASSERT_EQ(z->Seek(h, bs, ZYNK::SEEK_ORIG_START), 0u);
      std::uint32_t done = 0;
      EXPECT_EQ(z->Write(done, "x", 1, h), protectedRc) << path;
      ASSERT_EQ(z->Close(h), 0u);
    }
    ASSERT_EQ(m.Close(), 0u);
    EXPECT_EQ(testrig::Sha256(img), before);
  }
}

}  // namespace
