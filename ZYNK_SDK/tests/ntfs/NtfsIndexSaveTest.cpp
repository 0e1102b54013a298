// A folder's index saved after a change writes the nodes that changed and
// those above them, not the whole tree: adding a file to a folder of
// thousands writes about as much as adding one to a folder of ten, in the
// mount that made the folder and in a later one that reads it from the
// disk. ntfsfix, ntfsresize and ntfsls judge the volume.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "ZYNK_SDK/tests/ntfs/NtfsTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using fattest::CMounted;
using fattest::Pattern;
using ntfstest::Put;
using testrig::RunTool;

// Device writes of one more file in a folder, flushed.
std::uint64_t WritesToAdd(CMounted& m, const std::string& path) {
  const std::uint64_t before = m.device().writes;
  EXPECT_EQ(Put(m.z(), path, Pattern(300, 7)), 0u) << path;
  EXPECT_EQ(m.z()->FlushAll(), 0u);
  return m.device().writes - before;
}

std::size_t Listed(const std::string& image, const char* folder) {
  const testrig::RunResult r = RunTool({"ntfsls", "-f", "-p", folder, image});
  EXPECT_TRUE(r.ok()) << r.err;
  std::size_t n = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) n += line.empty() || line == "." || line == ".." ? 0 : 1;
  return n;
}

TEST(NtfsIndexSave, AFileAddedToALargeFolderWritesOnlyTheNodesThatChange) {
  ZREQUIRE_TOOL("ntfsls");
  testrig::TempDir dir;
  const std::string image = dir.File("v.img");
  ASSERT_TRUE(testrig::FormatFile(image, 64 * testrig::kMiB, testrig::Fs::kNtfs));
  constexpr int kFiles = 3000;
  {
    CMounted m(image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    ASSERT_EQ(z->MkDir(ZYNK::STR_UTF16, u"/big"), 0u);
    ASSERT_EQ(z->MkDir(ZYNK::STR_UTF16, u"/small"), 0u);
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(Put(z, "/big/file_" + std::to_string(i) + ".txt", Pattern(50, i)), 0u);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Put(z, "/small/file_" + std::to_string(i) + ".txt", Pattern(50, i)), 0u);
    ASSERT_EQ(z->FlushAll(), 0u);
    const std::uint64_t small = WritesToAdd(m, "/small/one_more.txt");
    const std::uint64_t big = WritesToAdd(m, "/big/one_more.txt");
    // The big folder's tree is a level deeper: one more node to write, and
    // an old one cleared.
    EXPECT_LE(big, small + 4);
    ASSERT_EQ(m.Close(), 0u);
  }
  {
    // The tree as the disk has it: its leaves keep their blocks too.
    CMounted m(image);
    ASSERT_EQ(m.rc(), 0u);
    const std::uint64_t small = WritesToAdd(m, "/small/later.txt");
    const std::uint64_t big = WritesToAdd(m, "/big/later.txt");
    EXPECT_LE(big, small + 4);
    ASSERT_EQ(m.z()->Unlink(ZYNK::STR_UTF16, u"/big/file_17.txt"), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  const testrig::RunResult fix = RunTool({"ntfsfix", "-n", image});
  EXPECT_TRUE(fix.ok()) << fix.out;
  const testrig::RunResult resize = RunTool({"ntfsresize", "-i", "-f", "-n", image});
  EXPECT_TRUE(resize.ok()) << resize.out;
  EXPECT_EQ(Listed(image, "/big"), std::size_t(kFiles + 1));
  EXPECT_EQ(Listed(image, "/small"), 12u);
}

}  // namespace
