// Volumes of every kind and geometry that mkfs.fat makes, filled by mcopy,
// mount as their kind and read back as the tree mcopy put in.
#include <gtest/gtest.h>

#include <string>

#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::RunTool;

// The small tree every variant holds.
void MakeTree(const std::string& root) {
  testrig::WriteFile(root + "/readme.txt", "hello, FAT\n");
  std::string random(100000, '\0');
  random = fattest::Pattern(random.size(), 0);
  testrig::WriteFile(root + "/random.bin", random);
  testrig::WriteFile(root + "/deep/er/still/deeper/A file with a long name.dat", random.substr(0, 7000));
  testrig::WriteFile(root + "/Mixed Case Folder/\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 \xE2\x80\x93 \xC3\x84.txt", "x");
  testrig::WriteFile(root + "/empty", "");
}

TEST(FatMount, EveryMkfsVariantMountsAsItsKindAndReadsBackWhatMcopyWrote) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("mcopy");
  testrig::TempDir dir;
  MakeTree(dir.path() + "/src");
  const auto expected = testrig::TreeManifest(dir.path() + "/src");
  ASSERT_EQ(expected.size(), 10u);  // five files, five folders
  const auto& env = fattest::kMtoolsEnv;
  for (std::uint32_t bits : {12u, 16u, 32u}) {
    const std::uint64_t clusters = bits == 12 ? 2000 : bits == 16 ? 8000 : 70000;
    for (std::uint32_t ss = 512; ss <= 4096; ss *= 2) {
      for (std::uint32_t spc = 1; spc <= 128; spc *= 2) {
        const std::string name = "fat" + std::to_string(bits) + "-" + std::to_string(ss) + "-" + std::to_string(spc);
        SCOPED_TRACE(name);
        // Sparse images; one volume at a time keeps the scratch space small.
        const std::string img = dir.File(name + ".img");
        const std::uint64_t kb = clusters * spc * ss / 1024 + clusters * 8 / 1024 + 64 * ss / 1024 + 64;
        ASSERT_TRUE(RunTool({"mkfs.fat", "-F", std::to_string(bits), "-S", std::to_string(ss), "-s",
                             std::to_string(spc), "-C", img, std::to_string(kb)})
                        .ok());
        auto put = RunTool({"mcopy", "-s", "-i", img, dir.File("src/readme.txt"), dir.File("src/random.bin"),
                            dir.File("src/deep"), dir.File("src/Mixed Case Folder"), dir.File("src/empty"), "::/"},
                           "", env);
        ASSERT_TRUE(put.ok()) << put.err;
        {
          fattest::CMounted m(img, ss, true);
          ASSERT_EQ(m.rc(), 0u);
          EXPECT_EQ(m.type(), bits == 12 ? 0x10u : bits == 16 ? 0x20u : 0x40u);
          std::string where;
          ASSERT_EQ(fattest::CopyTreeOut(m.z(), u"", dir.File("out"), &where), 0u) << where;
        }
        EXPECT_EQ(testrig::ManifestDifference(expected, testrig::TreeManifest(dir.File("out"))), "");
        ASSERT_TRUE(RunTool({"rm", "-rf", dir.File("out"), img}).ok());
      }
    }
  }
}

}  // namespace
