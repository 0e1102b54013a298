// Damaged volumes: chains that loop, cross or leave the volume, entries with
// sizes no chain can hold and folders that contain their own ancestors are
// errors the driver reports; it never loops, reads past what it owns or
// changes a volume it cannot trust.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::RunTool;

using fattest::kMtoolsEnv;

// A FAT16 volume of 2 KiB clusters holding three files of three clusters and
// a folder inside a folder, with its geometry for patching.
class FatDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("mkfs.fat");
    ZREQUIRE_TOOL("mcopy");
    img = dir.File("vol.img");
    ASSERT_TRUE(RunTool({"mkfs.fat", "-F", "16", "-s", "4", "-C", img, "32768"}).ok());
    for (const char* f : {"a.bin", "b.bin", "c.bin"}) testrig::WriteFile(dir.File(std::string("src/") + f), std::string(6000, f[0]));
    testrig::WriteFile(dir.File("src/outer/inner/deep.txt"), "deep");
    ASSERT_TRUE(RunTool({"mcopy", "-s", "-i", img, dir.File("src/a.bin"), dir.File("src/b.bin"), dir.File("src/c.bin"),
                         dir.File("src/outer"), "::/"},
                        "", kMtoolsEnv)
                    .ok());
    const std::string boot = testrig::ReadRange(img, 0, 512);
    reserved = zbits::GetLE16(boot.data() + 14);
    fatSectors = zbits::GetLE16(boot.data() + 22);
    rootSector = reserved + 2 * fatSectors;
    firstData = rootSector + zbits::GetLE16(boot.data() + 17) * 32 / 512;
    fattest::CMounted m(img, 512, true);
    ASSERT_EQ(m.rc(), 0u);
    for (const char* f : {"/a.bin", "/b.bin", "/c.bin", "/outer", "/outer/inner"}) {
      ZYNK::t_FileInfo info{};
      ASSERT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, f, info), 0u);
      first[f] = info.objectId;
    }
  }
  // Sets a FAT entry in both copies.
  void SetEntry(std::uint32_t cluster, std::uint16_t value) {
    std::string bytes(2, '\0');
    zbits::PutLE16(bytes.data(), value);
    for (int copy = 0; copy < 2; ++copy) {
      testrig::WriteRange(img, (reserved + copy * fatSectors) * 512ULL + 2 * cluster, bytes);
    }
  }
  // Changes the 32-byte short entry whose 11 name bytes are given, in the
  // root or in a folder cluster.
  void PatchEntry(std::uint64_t sector, const char* name11, const std::function<void(std::string&)>& change) {
    std::string area = testrig::ReadRange(img, sector * 512, 4096);
    const std::size_t at = area.find(std::string(name11, 11));
    ASSERT_NE(at, std::string::npos) << name11;
    std::string entry = area.substr(at, 32);
    change(entry);
    testrig::WriteRange(img, sector * 512 + at, entry);
  }
  std::uint64_t ClusterSector(std::uint32_t c) const { return firstData + std::uint64_t(c - 2) * 4; }

  testrig::TempDir dir;
  std::string img;
  std::uint32_t reserved = 0, fatSectors = 0, rootSector = 0, firstData = 0;
  std::map<std::string, std::uint32_t> first;
};

std::uint32_t ReadAll(ZYNK::CZYNK* z, const char* path) {
  void* h = nullptr;
  ZYNK_RETURN_IF_ERROR(z->Open(h, ZYNK::STR_CHAR, path, 0));
  std::vector<char> buffer(1 << 16);
  std::uint32_t rc = 0, done = 0;
  do rc = z->Read(done, buffer.data(), std::uint32_t(buffer.size()), h);
  while (rc == 0 && done != 0);
  (void)z->Close(h);
  return rc;
}

TEST_F(FatDamage, ALoopingChainIsAnErrorForReadsAndDeletesAndNothingChanges) {
  SetEntry(first["/a.bin"] + 2, std::uint16_t(first["/a.bin"]));  // the last cluster leads back to the first
  const std::string before = testrig::Sha256(img);
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(ReadAll(m.z(), "/a.bin"), ZYNK::ZYNK_ERR_INCONSISTENT);
    EXPECT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, "/a.bin"), ZYNK::ZYNK_ERR_INCONSISTENT);
    EXPECT_EQ(ReadAll(m.z(), "/b.bin"), 0u);
  }
  EXPECT_EQ(testrig::Sha256(img), before);
}

TEST_F(FatDamage, CrossedChainsAreReadButTheVolumeIsNeverChanged) {
  SetEntry(first["/b.bin"], std::uint16_t(first["/a.bin"] + 1));  // b's second cluster is a's second
  const std::string before = testrig::Sha256(img);
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(ReadAll(m.z(), "/c.bin"), 0u);
    EXPECT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, "/b.bin"), ZYNK::ZYNK_ERR_INCONSISTENT);
    EXPECT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/new"), ZYNK::ZYNK_ERR_INCONSISTENT);
    void* h = nullptr;
    EXPECT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/new.txt", ZYNK::ZYNK_OPEN_CREATE), ZYNK::ZYNK_ERR_INCONSISTENT);
    EXPECT_EQ(m.z()->FsIoControl(32, nullptr, 0, nullptr, 0, nullptr), ZYNK::ZYNK_ERR_INCONSISTENT);
  }
  EXPECT_EQ(testrig::Sha256(img), before);
}

TEST_F(FatDamage, ChainsThatLeaveTheVolumeOrEndEarlyAndImpossibleSizesAreErrors) {
  SetEntry(first["/a.bin"] + 1, 0xFFF0);  // past the last cluster
  SetEntry(first["/b.bin"], 0xFFFF);      // ends after one of three clusters
  PatchEntry(rootSector, "C       BIN", [](std::string& e) { zbits::PutLE32(e.data() + 28, 0xFFFFFF00u); });
  const std::string before = testrig::Sha256(img);
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(ReadAll(m.z(), "/a.bin"), ZYNK::ZYNK_ERR_INCONSISTENT);
    EXPECT_EQ(ReadAll(m.z(), "/b.bin"), ZYNK::ZYNK_ERR_INCONSISTENT);
    EXPECT_EQ(ReadAll(m.z(), "/c.bin"), ZYNK::ZYNK_ERR_INCONSISTENT);
    // Growing a file whose chain does not match its size would write into
    // clusters that are not its own.
    void* h = nullptr;
    ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/b.bin", 0), 0u);
    ASSERT_EQ(m.z()->Seek(h, 0, ZYNK::SEEK_ORIG_END), 0u);
    std::uint32_t done = 0;
    EXPECT_EQ(m.z()->Write(done, "more", 4, h), ZYNK::ZYNK_ERR_INCONSISTENT);
    EXPECT_EQ(m.z()->Close(h), 0u);
  }
  EXPECT_EQ(testrig::Sha256(img), before);
}

TEST_F(FatDamage, AFolderThatHoldsItsAncestorIsAnErrorNotAnEndlessTree) {
  // inner's entry for "deep.txt" is replaced by a folder entry naming outer.
  const std::uint32_t outer = first["/outer"];
  PatchEntry(ClusterSector(first["/outer/inner"]), "DEEP    TXT", [&](std::string& e) {
    e.replace(0, 11, "LOOP       ");
    e[11] = 0x10;
    zbits::PutLE16(e.data() + 26, std::uint16_t(outer));
    zbits::PutLE32(e.data() + 28, 0);
  });
  fattest::CMounted m(img, 512, true);
  ASSERT_EQ(m.rc(), 0u);
  testrig::TempDir out;
  EXPECT_EQ(fattest::CopyTreeOut(m.z(), u"", out.File("tree")), ZYNK::ZYNK_ERR_INCONSISTENT);
  void* d = nullptr;
  EXPECT_EQ(m.z()->OpenDir(ZYNK::STR_CHAR, "/outer/inner/loop", d), ZYNK::ZYNK_ERR_INCONSISTENT);
}

TEST_F(FatDamage, BootSectorsThatDescribeNoVolumeAreNotMounted) {
  struct t_Case {
    const char* what;
    std::uint32_t offset;
    std::string bytes;
  } const kCases[] = {
      {"total sectors smaller than the system area", 19, std::string("\x10\x00", 2)},
      {"no FAT sectors", 22, std::string("\x00\x00", 2)},
      {"a cluster size that is no power of two", 13, std::string("\x03", 1)},
      {"no signature", 510, std::string("\x00\x00", 2)},
  };
  for (const t_Case& c : kCases) {
    SCOPED_TRACE(c.what);
    testrig::TempDir copy;
    const std::string damaged = copy.File("d.img");
    ASSERT_TRUE(testrig::CopySparse(img, damaged));
    testrig::WriteRange(damaged, c.offset, c.bytes);
    fattest::CMounted m(damaged, 512, true);
    EXPECT_EQ(m.rc(), ZYNK::ZYNK_ERR_UNKNOWN_FS);
  }
}

}  // namespace
