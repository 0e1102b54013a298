// Writing through the driver: trees copied in read back equal through
// sleuthkit and libfshfs, thousands of creates and deletes keep both
// B-trees sound, fragmented files get overflow extent records, and links,
// renames and deletions keep the catalog right.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <utility>
#include <vector>

#include "ZYNK_SDK/tests/hfs/HfsTestKit.h"

namespace {

using hfstest::CHfsMount;

std::map<std::string, std::string> Prefixed(const std::map<std::string, std::string>& m, const std::string& p) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out[p + k] = v;
  return out;
}

// A host tree: nested folders, sizes around block and sector edges, a file
// of several megabytes.
void MakeHostTree(const std::string& root) {
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/sub").c_str(), 0755);
  ::mkdir((root + "/sub/inner").c_str(), 0755);
  const std::size_t sizes[] = {1, 511, 512, 513, 4095, 4096, 4097, 70000, 3 << 20};
  int i = 0;
  for (std::size_t n : sizes) {
    testrig::WriteFile(root + "/f" + std::to_string(i) + ".bin", fattest::Pattern(n, std::uint32_t(i)));
    testrig::WriteFile(root + "/sub/inner/g" + std::to_string(i) + ".dat", fattest::Pattern(n / 3 + 1, 50 + i));
    ++i;
  }
  testrig::WriteFile(root + "/sub/Mixed Case Name.txt", "mixed\n");
}

class HfsWriteTree : public ::testing::TestWithParam<const char*> {};

TEST_P(HfsWriteTree, CopiedTreeReadsBackThroughSleuthkit) {
  ZREQUIRE_TOOL("tsk_recover");
  testrig::TempDir t;
  std::string image = hfstest::CopyOf(GetParam(), t);
  ASSERT_FALSE(image.empty());
  auto before = hfstest::TskManifest(image, t);
  MakeHostTree(t.File("host"));
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    ASSERT_EQ(m.z()->MkDir(ZYNK::STR_UTF16, u"/copied"), 0u);
    std::string where;
    ASSERT_EQ(fattest::CopyTreeIn(m.z(), t.File("host"), u"/copied", &where), 0u) << where;
    std::uint32_t records = 0;
    EXPECT_EQ(m.volume()->GetCatalog()->Verify(&records), 0u);
    EXPECT_EQ(m.volume()->GetExtents()->Verify(&records), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  auto expected = before;
  for (const auto& [k, v] : Prefixed(testrig::TreeManifest(t.File("host")), "/copied")) expected[k] = v;
  expected["/copied"] = "dir";
  testrig::TempDir t2;
  EXPECT_EQ(testrig::ManifestDifference(expected, hfstest::TskManifest(image, t2)), "");
  // libfshfs opens the written volume and finds the new names.
  testrig::RunResult r = testrig::RunTool({"fshfsinfo", "-H", image});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.out.find("/copied/sub/inner/g8.dat"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HfsWriteTree, ::testing::Values("plain", "b512", "journal"));

TEST(HfsBTreeEdits, ThousandsOfCreatesAndDeletes) {
  ZREQUIRE_TOOL("fls");
  testrig::TempDir t;
  std::string image = hfstest::CopyOf("b512", t);
  ASSERT_FALSE(image.empty());
  std::set<std::string> alive;
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    ASSERT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/churn"), 0u);
    // Interleaved order, so that splits happen in the middle of leaves.
    for (int i = 0; i < 3000; ++i) {
      int k = (i * 7919) % 3000;
      std::string path = "/churn/n" + std::to_string(k) + (k % 3 == 0 ? "-longer-name-to-vary-record-size" : "");
      void* h = nullptr;
      ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, path.c_str(), ZYNK::ZYNK_OPEN_CREATE), 0u) << path;
      std::uint32_t done = 0;
      if (k % 5 == 0) ASSERT_EQ(m.z()->Write(done, path.data(), std::uint32_t(path.size()), h), 0u);
      m.z()->Close(h);
      alive.insert(path.substr(7));
    }
    // Every other one goes, then a run from the front, and old files of the
    // generated folder too.
    int n = 0;
    for (auto it = alive.begin(); it != alive.end();) {
      if (n++ % 2 == 0 || n < 400) {
        ASSERT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, ("/churn/" + *it).c_str()), 0u) << *it;
        it = alive.erase(it);
      } else {
        ++it;
      }
    }
    for (int i = 0; i < 2500; i += 2) {
      char name[32];
      std::snprintf(name, sizeof name, "/many/file%04d.txt", i);
      ASSERT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, name), 0u) << name;
    }
    std::uint32_t records = 0;
    EXPECT_EQ(m.volume()->GetCatalog()->Verify(&records), 0u);
    std::set<std::string> listed;
    ASSERT_EQ(fattest::ListFolder(m.z(), u"/churn", &listed), 0u);
    EXPECT_EQ(listed, alive);
    ASSERT_EQ(m.Close(), 0u);
  }
  // sleuthkit walks the catalog the same way.
  testrig::RunResult r = testrig::RunTool({"fls", "-f", "hfs", "-r", "-p", image});
  ASSERT_TRUE(r.ok()) << r.err;
  std::set<std::string> churn;
  std::size_t many = 0;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t end = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, end - pos);
    pos = end == std::string::npos ? r.out.size() : end + 1;
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string path = line.substr(tab + 1);
    if (path.rfind("churn/", 0) == 0) churn.insert(path.substr(6));
    if (path.rfind("many/", 0) == 0) ++many;
  }
  EXPECT_EQ(churn, alive);
  EXPECT_EQ(many, 1250u);
}

TEST(HfsBTreeEdits, AGrownCatalogGetsMapNodesChainedFromItsHeader) {
  ZREQUIRE_TOOL("fls");
  testrig::TempDir t;
  // 512-byte catalog nodes, as many as the header node's map covers.
  std::string image = hfstest::CopyOf("narrow", t);
  ASSERT_FALSE(image.empty());
  const std::uint32_t before = zbits::GetBE32(hfstest::CatalogOnDisk(image).Node(0) + 14 + 22);
  ASSERT_EQ(before, (512u - 256) * 8);
  std::set<std::string> made;
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    ASSERT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/grow"), 0u);
    for (int i = 0; i < 700; ++i) {
      const std::string path = "/grow/g" + std::to_string((i * 389) % 700);
      void* h = nullptr;
      ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, path.c_str(), ZYNK::ZYNK_OPEN_CREATE), 0u) << path;
      m.z()->Close(h);
      made.insert("grow/" + path.substr(6));
    }
    std::uint32_t records = 0;
    EXPECT_EQ(m.volume()->GetCatalog()->Verify(&records), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  // The header names a map node that carries one map record; every node's
  // bit is counted: the clear ones are exactly the free nodes.
  hfstest::CatalogOnDisk cat(image);
  const char* header = cat.Node(0);
  const std::uint32_t total = zbits::GetBE32(header + 14 + 22), freeNodes = zbits::GetBE32(header + 14 + 26);
  ASSERT_GT(total, before);
  const std::uint32_t mapNode = zbits::GetBE32(header);
  ASSERT_NE(mapNode, 0u);
  const char* map = cat.Node(mapNode);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(std::int8_t(map[8]), 2);                 // a map node
  EXPECT_EQ(zbits::GetBE16(map + 10), 1u);           // with one record
  EXPECT_EQ(zbits::GetBE16(map + 510), 14u);         // at 14
  EXPECT_EQ(zbits::GetBE16(map + 508), 512u - 6);    // of node size - 20 bytes
  EXPECT_EQ(zbits::GetBE32(map), 0u);                // the last of the chain
  auto bit = [&](std::uint32_t n) {
    const char* bytes = n < before ? header + 248 : map + 14;
    const std::uint32_t k = n < before ? n : n - before;
    return (std::uint8_t(bytes[k / 8]) & (0x80 >> (k % 8))) != 0;
  };
  EXPECT_TRUE(bit(0));
  EXPECT_TRUE(bit(mapNode));
  std::uint32_t clear = 0;
  for (std::uint32_t n = 0; n < total; ++n) clear += bit(n) ? 0 : 1;
  EXPECT_EQ(clear, freeNodes);
  // sleuthkit walks the grown tree to every name.
  testrig::RunResult r = testrig::RunTool({"fls", "-f", "hfs", "-r", "-p", image});
  ASSERT_TRUE(r.ok()) << r.err;
  std::set<std::string> listed;
  std::size_t many = 0;
  for (std::size_t pos = 0; pos < r.out.size();) {
    std::size_t end = r.out.find('\n', pos);
    const std::string line = r.out.substr(pos, end - pos);
    pos = end == std::string::npos ? r.out.size() : end + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = line.substr(tab + 1);
    if (path.rfind("grow/", 0) == 0) listed.insert(path);
    if (path.rfind("many/", 0) == 0) ++many;
  }
  EXPECT_EQ(listed, made);
  EXPECT_EQ(many, 1500u);
}

TEST(HfsForks, InterleavedGrowthMakesOverflowRecords) {
  ZREQUIRE_TOOL("tsk_recover");
  testrig::TempDir t;
  std::string image = hfstest::CopyOf("plain", t);
  ASSERT_FALSE(image.empty());
  std::string a, b;
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    void* ha = nullptr;
    void* hb = nullptr;
    ASSERT_EQ(m.z()->Open(ha, ZYNK::STR_CHAR, "/grow-a", ZYNK::ZYNK_OPEN_CREATE), 0u);
    ASSERT_EQ(m.z()->Open(hb, ZYNK::STR_CHAR, "/grow-b", ZYNK::ZYNK_OPEN_CREATE), 0u);
    // Two files growing by one block in turn: each gets about forty runs.
    for (int i = 0; i < 40; ++i) {
      std::string pa = fattest::Pattern(4096, 1000 + i), pb = fattest::Pattern(4096, 2000 + i);
      std::uint32_t done = 0;
      ASSERT_EQ(m.z()->Write(done, pa.data(), 4096, ha), 0u);
      ASSERT_EQ(m.z()->Write(done, pb.data(), 4096, hb), 0u);
      a += pa, b += pb;
    }
    // Cut one back across two overflow records.
    std::uint64_t at = 13 * 4096 + 100;
    ASSERT_EQ(m.z()->Seek(hb, at, ZYNK::SEEK_ORIG_START), 0u);
    ASSERT_EQ(m.z()->SetEOF(hb), 0u);
    b.resize(at);
    m.z()->Close(ha);
    m.z()->Close(hb);
    std::uint32_t records = 0;
    EXPECT_EQ(m.volume()->GetExtents()->Verify(&records), 0u);
    EXPECT_GE(records, 4u);
    ASSERT_EQ(m.Close(), 0u);
  }
  auto theirs = hfstest::TskManifest(image, t);
  EXPECT_EQ(theirs["/grow-a"], testrig::Sha256Of(a));
  EXPECT_EQ(theirs["/grow-b"], testrig::Sha256Of(b));
  // Deleting both frees every block they had.
  std::uint64_t freeBefore = 0, freeAfter = 0, total = 0;
  std::uint32_t cluster = 0;
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    ASSERT_EQ(m.z()->GetVolumeInfo(freeBefore, total, cluster, nullptr, ZYNK::STR_CHAR, nullptr, 0, nullptr, nullptr),
              0u);
    ASSERT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, "/grow-a"), 0u);
    ASSERT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, "/grow-b"), 0u);
    ASSERT_EQ(m.z()->GetVolumeInfo(freeAfter, total, cluster, nullptr, ZYNK::STR_CHAR, nullptr, 0, nullptr, nullptr),
              0u);
    std::uint32_t records = 0;
    EXPECT_EQ(m.volume()->GetExtents()->Verify(&records), 0u);
    EXPECT_EQ(records, 1u);  // the generated fragmented file's own record
  }
  EXPECT_EQ(freeAfter - freeBefore, 40u + 14u);
}

TEST(HfsCatalogEdits, LinksRenamesAndFolders) {
  ZREQUIRE_TOOL("fls");
  testrig::TempDir t;
  std::string image = hfstest::CopyOf("plain", t);
  ASSERT_FALSE(image.empty());
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    // A case-only rename of the entry itself is allowed; onto another name
    // it is refused.
    EXPECT_EQ(m.z()->Rename(ZYNK::STR_CHAR, "/readme.txt", "/README.TXT"), 0u);
    EXPECT_EQ(m.z()->Rename(ZYNK::STR_CHAR, "/Zeta.dat", "/README.txt"), ZYNK::ZYNK_ERR_EXISTS);
    // A folder cannot go into its own subtree.
    EXPECT_NE(m.z()->Rename(ZYNK::STR_CHAR, "/docs", "/docs/deep/a/docs"), 0u);
    EXPECT_EQ(m.z()->Rename(ZYNK::STR_CHAR, "/docs/deep/a", "/moved-a"), 0u);
    // One link goes: the target keeps its data for the other.
    EXPECT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, "/link-one"), 0u);
    ZYNK::t_FileInfo info{};
    ASSERT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/docs/link-two", info), 0u);
    EXPECT_EQ(std::uint32_t(info.linkCount), 1u);
    EXPECT_EQ(std::uint64_t(info.size), 1234u);
    // Creating the private folder's name reaches the existing folder.
    EXPECT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/HFS+ Private Data"), ZYNK::ZYNK_ERR_EXISTS);
    ASSERT_EQ(m.Close(), 0u);
  }
  testrig::RunResult r = testrig::RunTool({"fls", "-f", "hfs", "-r", "-p", image});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.out.find("\tREADME.TXT\n"), std::string::npos);
  EXPECT_EQ(r.out.find("\treadme.txt\n"), std::string::npos);
  EXPECT_NE(r.out.find("\tmoved-a/b/leaf.txt\n"), std::string::npos);
  EXPECT_EQ(r.out.find("link-one"), std::string::npos);
  EXPECT_NE(r.out.find("iNode"), std::string::npos);
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    // The last link takes the target with it.
    EXPECT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, "/docs/link-two"), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  r = testrig::RunTool({"fls", "-f", "hfs", "-r", "-p", image});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out.find("iNode"), std::string::npos);
}

TEST(HfsVolumeLabel, NameAndSerialReachTheHeaderAndTheRootFolder) {
  ZREQUIRE_TOOL("fsstat");
  testrig::TempDir t;
  std::string image = hfstest::CopyOf("journal", t);
  ASSERT_FALSE(image.empty());
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    const unsigned char serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(m.z()->SetVolumeInfo(serial, ZYNK::STR_CHAR, "Renamed Volume", ZYNK::VOLUME_STATE_UNCHANGED), 0u);
    char label[64];
    std::uint64_t f = 0, total = 0;
    std::uint32_t c = 0;
    ASSERT_EQ(m.z()->GetVolumeInfo(f, total, c, nullptr, ZYNK::STR_CHAR, label, sizeof label, nullptr, nullptr), 0u);
    EXPECT_STREQ(label, "Renamed Volume");
  }
  testrig::RunResult r = testrig::RunTool({"fsstat", "-f", "hfs", image});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.out.find("Volume Name: Renamed Volume"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Volume Identifier: 0102030405060708"), std::string::npos) << r.out;
  CHfsMount again(image);
  ASSERT_EQ(again.rc(), 0u);
}

TEST(HfsReadOnly, ReadOnlyDeviceRefusesChanges) {
  CHfsMount m(hfstest::Image("plain"), hfstest::kReplay, true);
  ASSERT_EQ(m.rc(), 0u);
  EXPECT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/new"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  EXPECT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, "/readme.txt"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
}

}  // namespace
