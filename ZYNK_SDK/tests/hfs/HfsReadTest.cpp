// Generated HFS+ volumes read through the driver: every file equals what
// sleuthkit extracts, listings equal libfshfs's, hard links resolve, and
// damaged volumes are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "ZYNK_SDK/tests/hfs/HfsTestKit.h"

namespace {

using hfstest::CHfsMount;

// Every kind of generated volume: 4 KiB and 512-byte blocks (a catalog of
// several levels), a journal, binary name order.
class HfsReadTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HfsReadTest, FilesEqualSleuthkitExtraction) {
  ZREQUIRE_TOOL("tsk_recover");
  std::string image = hfstest::Image(GetParam());
  ASSERT_FALSE(image.empty());
  testrig::TempDir t;
  CHfsMount m(image, hfstest::kReplay, true);
  ASSERT_EQ(m.rc(), 0u);
  EXPECT_EQ(m.type(), ZYNK::ZYNK_FS_HFSPLUS);
  std::uint32_t rc = 0;
  auto ours = hfstest::DriverManifest(m.z(), t, &rc);
  ASSERT_EQ(rc, 0u);
  auto theirs = hfstest::TskManifest(image, t);
  ASSERT_GT(theirs.size(), 10u);
  EXPECT_EQ(testrig::ManifestDifference(theirs, ours), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, HfsReadTest, ::testing::Values("plain", "b512", "journal", "cs"));

TEST(HfsListing, EqualsLibfshfsHierarchy) {
  ZREQUIRE_TOOL("fshfsinfo");
  std::string image = hfstest::Image("b512");
  ASSERT_FALSE(image.empty());
  testrig::RunResult r = testrig::RunTool({"fshfsinfo", "-H", image});
  ASSERT_TRUE(r.ok()) << r.err;
  std::set<std::string> theirs;
  std::size_t at = r.out.find("File system hierarchy:");
  ASSERT_NE(at, std::string::npos);
  std::size_t pos = r.out.find('\n', at) + 1;
  while (pos < r.out.size()) {
    std::size_t end = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, end - pos);
    pos = end == std::string::npos ? r.out.size() : end + 1;
    if (line.empty() || line == "/") continue;
    // The private folder's leading NULs show as U+2400.
    const std::string nul = "\xE2\x90\x80";
    for (std::size_t k; (k = line.find(nul)) != std::string::npos;) line.erase(k, nul.size());
    theirs.insert(hfstest::Composed(line));
  }
  CHfsMount m(image, hfstest::kReplay, true);
  ASSERT_EQ(m.rc(), 0u);
  std::set<std::string> ours;
  hfstest::ListTree(m.z(), u"", "", &ours);
  EXPECT_EQ(ours, theirs);
  EXPECT_GT(ours.size(), 2500u);
}

TEST(HfsLinks, LinkShowsTargetSizeAndCount) {
  CHfsMount m(hfstest::Image("plain"), hfstest::kReplay, true);
  ASSERT_EQ(m.rc(), 0u);
  for (auto [path, name] : {std::pair{u"/link-one", "link-one"}, std::pair{u"/docs/link-two", "link-two"}}) {
    ZYNK::t_FileInfo info{};
    ASSERT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_UTF16, path, info), 0u);
    EXPECT_EQ(std::uint64_t(info.size), 1234u);
    EXPECT_EQ(std::uint32_t(info.linkCount), 2u);
    EXPECT_EQ(fattest::EntryName(info), name);
  }
  // Both links read the target's bytes.
  std::string a, b;
  for (auto [path, out] : {std::pair{u"/link-one", &a}, std::pair{u"/docs/link-two", &b}}) {
    void* h = nullptr;
    ASSERT_EQ(m.z()->Open(h, ZYNK::STR_UTF16, path, 0), 0u);
    char buffer[4096];
    std::uint32_t done = 0;
    ASSERT_EQ(m.z()->Read(done, buffer, sizeof buffer, h), 0u);
    out->assign(buffer, done);
    m.z()->Close(h);
  }
  EXPECT_EQ(a.size(), 1234u);
  EXPECT_EQ(a, b);
}

TEST(HfsMountRules, VolumeFacts) {
  CHfsMount m(hfstest::Image("plain"), hfstest::kReplay, true);
  ASSERT_EQ(m.rc(), 0u);
  std::uint64_t free = 0, total = 0;
  std::uint32_t cluster = 0, sector = 0;
  unsigned char serial[8];
  char label[64];
  ASSERT_EQ(m.z()->GetVolumeInfo(free, total, cluster, serial, ZYNK::STR_CHAR, label, sizeof label, nullptr, &sector),
            0u);
  EXPECT_EQ(cluster, 4096u);
  EXPECT_EQ(total, 40u * 256);
  EXPECT_STREQ(label, "ZynkHFS");
  EXPECT_EQ(std::memcmp(serial, "ZYNKHFS!", 8), 0);
  std::uint32_t type = 0, returned = 0;
  ASSERT_EQ(m.z()->FsIoControl(1, nullptr, 0, &type, 4, &returned), 0u);
  EXPECT_EQ(type, 0x4000u);
}

// A copy of a volume with bytes changed at an offset of its catalog file.
struct Patch {
  const char* name;
  const char* what;  // "header" or "catalog"
  std::uint32_t offset;
  std::string bytes;
  std::uint32_t mountRc;  // what Init answers
};

std::uint64_t CatalogStart(const std::string& image) {
  std::string header = testrig::ReadFile(image).substr(1024, 512);
  std::uint32_t block = zbits::GetBE32(header.data() + 40);
  std::uint32_t start = zbits::GetBE32(header.data() + 272 + 16);
  return std::uint64_t(start) * block;
}

TEST(HfsDamage, RefusedWithClearErrors) {
  const Patch cases[] = {
      {"bad signature", "header", 0, "XX", ZYNK::ZYNK_ERR_UNKNOWN_FS},
      {"version 3", "header", 2, std::string("\0\3", 2), ZYNK::ZYNK_ERR_UNKNOWN_FS},
      {"block size 1536", "header", 40, std::string("\0\0\x06\0", 4), ZYNK::ZYNK_ERR_UNKNOWN_FS},
      {"blocks past the device", "header", 44, std::string("\0\x10\0\0", 4), ZYNK::ZYNK_ERR_INCONSISTENT},
      // Catalog header record: node size 1000, then a tree depth of 17.
      {"node size not a power of two", "catalog", 14 + 18, std::string("\x03\xE8", 2), ZYNK::ZYNK_ERR_INCONSISTENT},
      {"tree too deep", "catalog", 14, std::string("\0\x11", 2), ZYNK::ZYNK_ERR_INCONSISTENT},
      // The first leaf (node 1): its record count beyond its offsets, then
      // a record offset pointing backwards.
      {"record count too large", "catalog", 4096 + 10, std::string("\x07\xFF", 2), ZYNK::ZYNK_ERR_INCONSISTENT},
      {"offsets not increasing", "catalog", 4096 + 4096 - 4, std::string("\0\x0E", 2), ZYNK::ZYNK_ERR_INCONSISTENT},
  };
  for (const Patch& p : cases) {
    SCOPED_TRACE(p.name);
    testrig::TempDir t;
    std::string image = hfstest::CopyOf("plain", t);
    ASSERT_FALSE(image.empty());
    std::string data = testrig::ReadFile(image);
    std::uint64_t at = std::string(p.what) == "header" ? 1024 + p.offset : CatalogStart(image) + p.offset;
    data.replace(at, p.bytes.size(), p.bytes);
    testrig::WriteFile(image, data);
    std::string before = testrig::Sha256(image);
    EXPECT_EQ(hfstest::MountDirect(image), p.mountRc);
    // A refused volume is not written.
    EXPECT_EQ(testrig::Sha256(image), before);
  }
}

TEST(HfsDamage, OddBlockSizeFixtureRefused) {
  EXPECT_EQ(hfstest::MountDirect(hfstest::Image("odd-block")), ZYNK::ZYNK_ERR_UNKNOWN_FS);
}

}  // namespace
