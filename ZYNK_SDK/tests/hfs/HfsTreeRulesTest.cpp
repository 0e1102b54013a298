// The B-trees' and the shrink's finer rules: a full node whose left sibling
// has room passes records into it instead of splitting, and the index key
// for it follows its new first key; failures reach the host's failure hook
// under the tree's and the shrink's names with their reason numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZYNK_SDK/tests/hfs/HfsTestKit.h"

namespace {

struct t_Failure {
  std::uint32_t reason;
  std::string source;
};
std::vector<t_Failure>& Failures() {
  static std::vector<t_Failure> failures;
  return failures;
}

}  // namespace

// This program's failure hook, in place of the driver library's empty one:
// it keeps what the driver reported, the last few thousand.
extern "C" void ZYNKError(std::uint32_t error, const char* source, std::uint32_t) {
  std::vector<t_Failure>& f = Failures();
  if (f.size() >= 4096) f.erase(f.begin(), f.begin() + 2048);
  f.push_back({error, source != nullptr ? source : ""});
}

namespace {

using hfstest::CHfsMount;

bool Reported(std::uint32_t reason, const std::string& source) {
  for (const t_Failure& f : Failures()) {
    if (f.reason == reason && f.source == source) return true;
  }
  return false;
}

// An extents overflow record of a file no volume has: key (length 10, data
// fork, file id, start block) and eight empty extents.
constexpr std::uint32_t kFakeFile = 0x7FFFFF00;
std::string ExtentKey(std::uint32_t start) {
  std::string k(12, '\0');
  zbits::PutBE16(&k[0], 10);
  zbits::PutBE32(&k[4], kFakeFile);
  zbits::PutBE32(&k[8], start);
  return k;
}

// The extents tree as it lies in the image (the fork data at 0xC0 of the
// volume header names its extents).
struct ExtentsOnDisk {
  std::string image;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;
  std::uint32_t blockSize = 0, nodeSize = 0;
  explicit ExtentsOnDisk(const std::string& path) : image(testrig::ReadFile(path)) {
    const char* h = image.data() + 1024;
    blockSize = zbits::GetBE32(h + 40);
    for (int i = 0; i < 8; ++i) {
      const char* e = h + 0xC0 + 16 + 8 * i;
      if (zbits::GetBE32(e + 4) != 0) extents.push_back({zbits::GetBE32(e), zbits::GetBE32(e + 4)});
    }
    nodeSize = zbits::GetBE16(Node(0) + 14 + 18);
  }
  const char* Node(std::uint32_t n) const {
    std::uint64_t at = std::uint64_t(n) * (nodeSize != 0 ? nodeSize : 512);
    for (auto [start, count] : extents) {
      const std::uint64_t bytes = std::uint64_t(count) * blockSize;
      if (at < bytes) return image.data() + std::uint64_t(start) * blockSize + at;
      at -= bytes;
    }
    return nullptr;
  }
  std::uint32_t Records(const char* d) const { return zbits::GetBE16(d + 10); }
  const char* Record(const char* d, std::uint32_t i) const {
    return d + zbits::GetBE16(d + nodeSize - 2 * (i + 1));
  }
  std::uint32_t FreeBytes(const char* d) const {
    const std::uint32_t n = Records(d);
    return nodeSize - 2 * (n + 1) - zbits::GetBE16(d + nodeSize - 2 * (n + 1));
  }
};

// Records added in rising order always go into the last leaf of the fake
// file's records. Splits alone would leave every leaf they pass a split's
// share; with rotations each full leaf passes records to its left sibling
// first, so every leaf of the run but the last two is full, and each index
// key is exactly its child's first key.
TEST(HfsTreeRules, AFullLeafPassesRecordsToItsLeftSiblingBeforeItSplits) {
  testrig::TempDir t;
  std::string image = hfstest::CopyOf("plain", t);
  ASSERT_FALSE(image.empty());
  std::uint32_t perLeaf = 0;
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CHfsBTree* tree = m.volume()->GetExtents();
    perLeaf = (tree->GetNodeSize() - 16) / 78;  // 12 bytes of key, 64 of data, 2 of offset
    const std::uint32_t count = perLeaf * 6 + 3;
    const std::uint8_t data[64] = {};
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string key = ExtentKey(100 * (i + 1));
      ASSERT_EQ(tree->Insert(reinterpret_cast<const std::uint8_t*>(key.data()), data, sizeof data), 0u) << i;
    }
    std::uint32_t records = 0;
    ASSERT_EQ(tree->Verify(&records), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  ExtentsOnDisk tree(image);
  ASSERT_NE(tree.nodeSize, 0u);
  const char* header = tree.Node(0);
  // The leaves that hold only the fake file's records, in order.
  std::vector<std::uint32_t> leaves;
  for (std::uint32_t n = zbits::GetBE32(header + 14 + 10), guard = 0; n != 0 && guard < 100000; ++guard) {
    const char* d = tree.Node(n);
    ASSERT_NE(d, nullptr);
    bool only = tree.Records(d) > 0;
    for (std::uint32_t i = 0; i < tree.Records(d); ++i) only = only && zbits::GetBE32(tree.Record(d, i) + 4) == kFakeFile;
    if (only) leaves.push_back(n);
    n = zbits::GetBE32(d);
  }
  ASSERT_GE(leaves.size(), 4u);
  for (std::size_t k = 0; k + 2 < leaves.size(); ++k) {
    SCOPED_TRACE("leaf " + std::to_string(k) + " of " + std::to_string(leaves.size()));
    EXPECT_EQ(tree.Records(tree.Node(leaves[k])), perLeaf);
    EXPECT_LT(tree.FreeBytes(tree.Node(leaves[k])), 78u);
  }
  // Index keys are their children's first keys.
  std::vector<std::uint32_t> level = {zbits::GetBE32(header + 14 + 2)};
  for (std::uint32_t depth = zbits::GetBE16(header + 14); depth > 1; --depth) {
    std::vector<std::uint32_t> below;
    for (std::uint32_t n : level) {
      const char* d = tree.Node(n);
      ASSERT_NE(d, nullptr);
      for (std::uint32_t i = 0; i < tree.Records(d); ++i) {
        const char* r = tree.Record(d, i);
        const std::uint32_t child = zbits::GetBE32(r + 12);
        const char* c = tree.Node(child);
        ASSERT_NE(c, nullptr);
        ASSERT_GT(tree.Records(c), 0u);
        EXPECT_EQ(std::memcmp(r, tree.Record(c, 0), 12), 0) << "index node " << n << " record " << i;
        below.push_back(child);
      }
    }
    level = below;
  }
}

// A catalog node whose record offsets do not rise fails its check; the
// hook hears of it under the tree's name with reason 10.
TEST(HfsTreeRules, ADamagedNodeReachesTheHookWithItsReason) {
  testrig::TempDir t;
  std::string image = hfstest::CopyOf("plain", t);
  ASSERT_FALSE(image.empty());
  hfstest::CatalogOnDisk cat(image);
  const std::uint32_t leaf = cat.FirstLeaf();
  char* d = cat.Node(leaf);
  ASSERT_NE(d, nullptr);
  ASSERT_GE(zbits::GetBE16(d + 10), 2u);
  // Record 1 starts where record 0 does.
  const std::uint32_t ns = cat.nodeSize;
  zbits::PutBE16(d + ns - 4, zbits::GetBE16(d + ns - 2));
  testrig::WriteFile(image, cat.image);
  Failures().clear();
  {
    CHfsMount m(image);
    std::set<std::string> names;
    const std::uint32_t rc = m.rc() != 0 ? m.rc() : fattest::ListFolder(m.z(), u"", &names);
    EXPECT_NE(rc, 0u);
  }
  EXPECT_TRUE(Reported(10, "ZYNK_SDK/src/hfs/treehfs"));
}

// The shrink's refusals carry their reasons: a size it cannot take (3),
// a block marked used that no file names (18).
TEST(HfsTreeRules, ShrinkRefusalsReachTheHookWithTheirReasons) {
  testrig::TempDir t;
  std::string image = hfstest::CopyOf("tail", t);
  ASSERT_FALSE(image.empty());
  ASSERT_NE(hfstest::FlipAllocationBit(image, true), 0u);
  CHfsMount m(image);
  ASSERT_EQ(m.rc(), 0u);
  auto shrink = [&](std::uint64_t bytes) {
    std::uint8_t in[16] = {};
    zbits::PutLE64(in + 8, bytes);
    return m.z()->FsIoControl(34, in, 16, nullptr, 0, nullptr);
  };
  Failures().clear();
  EXPECT_EQ(shrink(1 << 20), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_TRUE(Reported(3, "ZYNK_SDK/src/hfs/hfshrink"));
  Failures().clear();
  EXPECT_EQ(shrink(36ULL << 20), ZYNK::ZYNK_ERR_INCONSISTENT);
  EXPECT_TRUE(Reported(18, "ZYNK_SDK/src/hfs/hfshrink"));
}

}  // namespace
