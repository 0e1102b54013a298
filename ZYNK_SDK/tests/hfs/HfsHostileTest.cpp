// Damaged HFS+ volumes through the driver: a folder record carrying its
// parent's id is a loop, not an endless tree; a file size past its fork's
// blocks is refused; a catalog whose leaf chain is broken takes no change
// and the image stays as it was, and one whose chain links back ends a
// listing rather than going round it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ZYNK_SDK/tests/hfs/HfsTestKit.h"

namespace {

using fattest::ReadAt;
using hfstest::CHfsMount;

TEST(HfsHostile, AFolderRecordCarryingItsParentsIdIsALoopNotAnEndlessTree) {
  testrig::TempDir t;
  const std::string image = hfstest::CopyOf("plain", t);
  ASSERT_FALSE(image.empty());
  hfstest::CatalogOnDisk cat(image);
  const std::uint32_t a = cat.Id("docs/deep/a");
  char* b = cat.Record(a, "b");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, nullptr);
  zbits::PutBE32(b + 8, a);
  cat.WriteTo(image);
  CHfsMount m(image, hfstest::kReplay, true);
  ASSERT_EQ(m.rc(), 0u);
  std::set<std::string> names;
  ASSERT_EQ(fattest::ListFolder(m.z(), u"/docs/deep/a", &names), 0u);
  EXPECT_EQ(names, (std::set<std::string>{"b/"}));
  void* d = nullptr;
  EXPECT_EQ(m.z()->OpenDir(ZYNK::STR_CHAR, "/docs/deep/a/b", d), ZYNK::ZYNK_ERR_INCONSISTENT);
  EXPECT_EQ(fattest::CopyTreeOut(m.z(), u"/docs", t.File("docs")), ZYNK::ZYNK_ERR_INCONSISTENT);
}

TEST(HfsHostile, AFileSizePastItsForkIsRefusedAndNoReadPassesItsExtents) {
  struct t_Case {
    const char* what;
    std::uint64_t size;
    std::uint32_t blocks;  // 0: as it was
    std::uint32_t open;    // what opening answers
  };
  const t_Case cases[] = {
      {"2^62 bytes in two blocks", 1ULL << 62, 0, ZYNK::ZYNK_ERR_INCONSISTENT},
      {"one byte past the fork's blocks", 2 * 4096 + 1, 0, ZYNK::ZYNK_ERR_INCONSISTENT},
      {"more blocks than the volume", 1ULL << 40, 0xFFFFFFF0u, ZYNK::ZYNK_ERR_INCONSISTENT},
      {"a block count its extents do not hold", 100 * 4096, 100, 0},
  };
  for (const t_Case& c : cases) {
    SCOPED_TRACE(c.what);
    testrig::TempDir t;
    const std::string image = hfstest::CopyOf("plain", t);
    ASSERT_FALSE(image.empty());
    std::string real;
    {
      CHfsMount m(image, hfstest::kReplay, true);
      std::uint32_t rc = 0;
      real = ReadAt(m.z(), "/Zeta.dat", 0, 8192, &rc);
      ASSERT_EQ(real.size(), 5000u);
    }
    hfstest::CatalogOnDisk cat(image);
    char* r = cat.Record(2, "Zeta.dat");
    ASSERT_NE(r, nullptr);
    zbits::PutBE64(r + 88, c.size);
    if (c.blocks != 0) zbits::PutBE32(r + 88 + 12, c.blocks);
    cat.WriteTo(image);
    CHfsMount m(image, hfstest::kReplay, true);
    ASSERT_EQ(m.rc(), 0u);
    std::uint32_t rc = 0;
    const std::string head = ReadAt(m.z(), "/Zeta.dat", 0, 100, &rc);
    EXPECT_EQ(rc, c.open);
    if (c.open != 0) continue;
    EXPECT_EQ(head, real.substr(0, 100));
    // Past the blocks the extents name there is nothing to hand out.
    EXPECT_EQ(ReadAt(m.z(), "/Zeta.dat", 10 * 4096, 100, &rc), "");
    EXPECT_NE(rc, 0u);
  }
}

TEST(HfsHostile, ACatalogWithABrokenLeafChainTakesNoChange) {
  struct t_Case {
    const char* image;
    bool loop;  // the first leaf's forward link names itself; else it ends the chain
  };
  for (const t_Case& c : {t_Case{"plain", false}, t_Case{"journal", true}}) {
    SCOPED_TRACE(c.image);
    testrig::TempDir t;
    const std::string image = hfstest::CopyOf(c.image, t);
    ASSERT_FALSE(image.empty());
    hfstest::CatalogOnDisk cat(image);
    const std::uint32_t first = cat.FirstLeaf();
    ASSERT_NE(zbits::GetBE32(cat.Node(first)), 0u);  // more leaves follow
    zbits::PutBE32(cat.Node(first), c.loop ? first : 0);
    cat.WriteTo(image);
    const std::string before = testrig::Sha256(image);
    {
      CHfsMount m(image);
      ASSERT_EQ(m.rc(), 0u);
      ZYNK::CZYNK* z = m.z();
      EXPECT_EQ(z->MkDir(ZYNK::STR_CHAR, "/new"), ZYNK::ZYNK_ERR_INCONSISTENT);
      void* h = nullptr;
      EXPECT_EQ(z->Open(h, ZYNK::STR_CHAR, "/new.txt", ZYNK::ZYNK_OPEN_CREATE), ZYNK::ZYNK_ERR_INCONSISTENT);
      EXPECT_EQ(z->Unlink(ZYNK::STR_CHAR, "/readme.txt"), ZYNK::ZYNK_ERR_INCONSISTENT);
      EXPECT_EQ(m.Close(), 0u);
    }
    EXPECT_EQ(testrig::Sha256(image), before);
  }
}

}  // namespace

TEST(HfsHostile, ALeafChainLinkingBackToAnEarlierLeafEndsAListingWithAnError) {
  testrig::TempDir t;
  const std::string image = hfstest::CopyOf("plain", t);
  ASSERT_FALSE(image.empty());
  hfstest::CatalogOnDisk cat(image);
  const std::uint32_t folder = cat.Id("many");
  ASSERT_NE(folder, 0u);
  // Two leaves that hold the folder's records: the later one's forward
  // link is made to name the earlier one.
  std::uint32_t earlier = 0, later = 0;
  for (std::uint32_t n = cat.FirstLeaf(), guard = 0; n != 0 && later == 0 && guard < 100000; ++guard) {
    const char* d = cat.Node(n);
    ASSERT_NE(d, nullptr);
    const char* first = d + zbits::GetBE16(d + cat.nodeSize - 2);
    if (zbits::GetBE16(d + 10) != 0 && zbits::GetBE32(first + 2) == folder) (earlier == 0 ? earlier : later) = n;
    n = zbits::GetBE32(d);
  }
  ASSERT_NE(later, 0u);
  zbits::PutBE32(cat.Node(later), earlier);
  cat.WriteTo(image);
  CHfsMount m(image, hfstest::kReplay, true);
  ASSERT_EQ(m.rc(), 0u);
  ZYNK::t_FileInfo info{};
  void* search = nullptr;
  std::uint32_t listed = 0;
  std::uint32_t rc = m.z()->FindFirst(ZYNK::STR_CHAR, "/many/*", info, search);
  for (; rc == 0 && listed < 100000; ++listed) rc = m.z()->FindNext(search, info);
  if (search != nullptr) (void)m.z()->FindClose(search);
  EXPECT_EQ(rc, ZYNK::ZYNK_ERR_INCONSISTENT);
  EXPECT_LE(listed, 300u);
}

// One field of a clean volume damaged: the catalog and the allocation are in
// doubt, so no change is made anywhere (root or the damaged folder), the
// refusal says "damaged", and the image stays byte for byte as it was; what
// is sound is still read.
TEST(HfsHostile, OneDamagedFieldRefusesEveryChangeAndLeavesTheImageAsItWas) {
  struct t_Case {
    const char* what;
    const char* folder;  // where a second change is tried
    void (*damage)(hfstest::CatalogOnDisk& cat);
  };
  const t_Case cases[] = {
      {"a folder record whose parent is its own id", "/docs/deep/a",
       [](hfstest::CatalogOnDisk& cat) {
         const std::uint32_t a = cat.Id("docs/deep/a");
         zbits::PutBE32(cat.Record(a, "b") + 8, a);
       }},
      {"a thread record that names itself", "/docs",
       [](hfstest::CatalogOnDisk& cat) {
         const std::uint32_t docs = cat.Id("docs");
         zbits::PutBE32(cat.Record(docs, "") + 4, docs);
       }},
      {"a catalog file of 2^63-1 bytes", "/docs",
       [](hfstest::CatalogOnDisk& cat) { zbits::PutBE64(cat.image.data() + 1024 + 272, 0x7FFFFFFFFFFFFFFFULL); }},
      {"a file's extent that starts past the volume's end", "/docs",
       [](hfstest::CatalogOnDisk& cat) {
         const std::uint32_t total = zbits::GetBE32(cat.image.data() + 1024 + 44);
         zbits::PutBE32(cat.Record(2, "Zeta.dat") + 88 + 16, total + 5);
       }},
      {"a file of 2^63-1 bytes", "/docs",
       [](hfstest::CatalogOnDisk& cat) { zbits::PutBE64(cat.Record(2, "Zeta.dat") + 88, 0x7FFFFFFFFFFFFFFFULL); }},
      {"a catalog leaf its map calls free", "/docs",
       [](hfstest::CatalogOnDisk& cat) {
         // The header node's map record, most significant bit first.
         const std::uint32_t leaf = cat.FirstLeaf();
         char* map = cat.Node(0) + 248;
         map[leaf / 8] = char(std::uint8_t(map[leaf / 8]) & ~(0x80u >> (leaf % 8)));
       }},
  };
  for (const t_Case& c : cases) {
    SCOPED_TRACE(c.what);
    testrig::TempDir t;
    const std::string image = hfstest::CopyOf("plain", t);
    ASSERT_FALSE(image.empty());
    {
      hfstest::CatalogOnDisk cat(image);
      c.damage(cat);
      cat.WriteTo(image);
    }
    const std::string before = testrig::Sha256(image);
    {
      CHfsMount m(image);
      ASSERT_EQ(m.rc(), 0u);
      ZYNK::CZYNK* z = m.z();
      void* h = nullptr;
      EXPECT_EQ(z->Open(h, ZYNK::STR_CHAR, "/new.txt", ZYNK::ZYNK_OPEN_CREATE), ZYNK::ZYNK_ERR_INCONSISTENT);
      const std::string inFolder = std::string(c.folder) + "/new.txt";
      EXPECT_EQ(z->Open(h, ZYNK::STR_CHAR, inFolder.c_str(), ZYNK::ZYNK_OPEN_CREATE), ZYNK::ZYNK_ERR_INCONSISTENT);
      EXPECT_EQ(z->MkDir(ZYNK::STR_CHAR, "/newdir"), ZYNK::ZYNK_ERR_INCONSISTENT);
      EXPECT_EQ(z->Unlink(ZYNK::STR_CHAR, "/readme.txt"), ZYNK::ZYNK_ERR_INCONSISTENT);
      std::uint32_t rc = 0;
      EXPECT_EQ(ReadAt(z, "/readme.txt", 0, 100, &rc), "HFS+ test volume\n");
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(m.Close(), 0u);
    }
    EXPECT_EQ(testrig::Sha256(image), before);
  }
}
