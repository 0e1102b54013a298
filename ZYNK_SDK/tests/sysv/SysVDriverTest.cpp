// The System V family against volumes a script builds from a host tree by
// the layout these file systems use (no formatter for them exists here):
// every volume lists and reads as its tree, a write inside a file's blocks
// lands in exactly the blocks the script put the file in, and everything
// that would need a new block, inode or entry is refused with the volume
// unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"

namespace {

using fattest::CMounted;

std::string Fixture(const std::string& file) {
  const std::string dir = testrig::SharedImage("sysv-volumes");
  return dir.empty() ? "" : dir + "/" + file;
}

struct t_Volume {
  const char* image;
  const char* tree;
  std::uint32_t type;
  std::uint32_t blockSize;
};
const t_Volume kVolumes[] = {
    {"sysv-512", "short", 0x80, 512},
    {"eafs-1k", "tree", 0x80, 1024},
    {"eafs-2k", "tree", 0x80, 2048},
    {"htfs-1k", "tree", 0x100, 1024},
};

// The block numbers the script gave a file.
std::vector<std::uint64_t> BlocksOf(const std::string& json, const std::string& path) {
  std::vector<std::uint64_t> out;
  const std::string entry("\"" + path + "\": \\[([0-9, ]*)\\]");
  testrig::RegexGroups m;
  if (!testrig::RegexSearch(json, entry, &m)) return out;
  std::string list = m[1];
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = list.find(',', at);
    out.push_back(std::stoull(list.substr(at, end - at)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

TEST(SysVDriver, VolumesListAndReadAsTheTreeTheyWereBuiltFrom) {
  for (const t_Volume& v : kVolumes) {
    SCOPED_TRACE(v.image);
    testrig::TempDir dir;
    CMounted m(Fixture(std::string(v.image) + ".img"), 512, true);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(m.type(), v.type);
    std::string where;
    ASSERT_EQ(fattest::CopyTreeOut(m.z(), u"", dir.File("out"), &where), 0u) << where;
    EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(Fixture(v.tree)), testrig::TreeManifest(dir.File("out"))),
              "");
    std::uint64_t freeBlocks = 0, total = 0;
    std::uint32_t blockSize = 0;
    unsigned char serial[8] = {};
    char label[16] = {};
    ASSERT_EQ(m.z()->GetVolumeInfo(freeBlocks, total, blockSize, serial, ZYNK::STR_CHAR, label, sizeof label, nullptr,
                                   nullptr),
              0u);
    EXPECT_STREQ(label, "LABEL");
    EXPECT_EQ(blockSize, v.blockSize);
    EXPECT_EQ(freeBlocks, 64u);
    EXPECT_EQ(zbits::GetLE32(serial + 4), v.blockSize);
  }
}

TEST(SysVDriver, WritesLandInTheFilesOwnBlocksAndNothingElseChanges) {
  for (const t_Volume& v : kVolumes) {
    SCOPED_TRACE(v.image);
    testrig::TempDir dir;
    const std::string img = dir.File("vol.img");
    ASSERT_TRUE(testrig::CopySparse(Fixture(std::string(v.image) + ".img"), img));
    const std::string before = testrig::Sha256(img);
    const std::string json = testrig::ReadFile(Fixture(std::string(v.image) + ".blocks.json"));
    const auto blocks = BlocksOf(json, "/size_300000");
    ASSERT_GT(blocks.size(), 12u);
    const std::string data = fattest::Pattern(3 * v.blockSize, 9);
    const std::uint64_t at = 11 * std::uint64_t(v.blockSize) + 100;  // behind the single-indirect block
    {
      CMounted m(img);
      ASSERT_EQ(m.rc(), 0u);
      ZYNK::CZYNK* z = m.z();
      // Refusals first: none of them may change a byte.
      void* h = nullptr;
      EXPECT_EQ(z->Open(h, ZYNK::STR_CHAR, "/new", ZYNK::ZYNK_OPEN_CREATE), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
      EXPECT_EQ(z->MkDir(ZYNK::STR_CHAR, "/newdir"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
      EXPECT_EQ(z->Unlink(ZYNK::STR_CHAR, "/readme"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
      EXPECT_EQ(z->Rename(ZYNK::STR_CHAR, "/readme", "/readme2"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
      ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, "/size_1024", 0), 0u);
      ASSERT_EQ(z->Seek(h, 10, ZYNK::SEEK_ORIG_START), 0u);
      EXPECT_EQ(z->SetEOF(h), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
      // Past the blocks the file owns: refused, and the size stays.
      ASSERT_EQ(z->Seek(h, 5000, ZYNK::SEEK_ORIG_START), 0u);
      std::uint32_t done = 0;
      EXPECT_EQ(z->Write(done, "x", 1, h), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
      EXPECT_EQ(done, 0u);
      ASSERT_EQ(z->Close(h), 0u);
      ASSERT_EQ(m.Close(), 0u);
    }
    EXPECT_EQ(testrig::Sha256(img), before);
    {
      CMounted m(img);
      ASSERT_EQ(m.rc(), 0u);
      void* h = nullptr;
      ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/size_300000", 0), 0u);
      ASSERT_EQ(m.z()->Seek(h, at, ZYNK::SEEK_ORIG_START), 0u);
      std::uint32_t done = 0;
      ASSERT_EQ(m.z()->Write(done, data.data(), std::uint32_t(data.size()), h), 0u);
      EXPECT_EQ(done, data.size());
      ASSERT_EQ(m.z()->Close(h), 0u);
      ASSERT_EQ(m.Close(), 0u);
    }
    // The bytes are where the script put the file's blocks 11 to 14.
    std::string expected = testrig::ReadFile(Fixture(std::string(v.tree) + "/size_300000"));
    expected.replace(at, data.size(), data);
    std::string got;
    for (std::size_t b = 0; b < blocks.size(); ++b) got += testrig::ReadRange(img, blocks[b] * v.blockSize, v.blockSize);
    got.resize(expected.size());
    EXPECT_TRUE(got == expected);
  }
}

}  // namespace
