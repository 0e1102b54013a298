// Images made by xorriso and genisoimage, read through the library and
// compared with what isoinfo and xorriso report of them.
#include <algorithm>
#include <memory>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"
#include "tornak/Tornak.h"
#include "tornak/tests/ImageFileReader.h"
#include "tornak/tests/IsoTestSupport.h"

namespace {

using namespace tornaktest;

struct Variant {
  const char* name;
  std::vector<std::string> argv;
  const char* extra;  // isoinfo option of the second namespace, or ""
  bool boot;
};
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

const Variant kVariants[] = {
    {"XorrisoPlain", {"xorriso", "-as", "mkisofs"}, "", false},
    {"XorrisoJoliet", {"xorriso", "-as", "mkisofs", "-J"}, "-J", false},
    {"XorrisoRockRidge", {"xorriso", "-as", "mkisofs", "-R"}, "-R", false},
    {"XorrisoBootJolietRockRidge",
     {"xorriso", "-as", "mkisofs", "-R", "-J", "-b", "boot/boot.img", "-no-emul-boot", "-boot-load-size", "4"},
     "-J",
     true},
    {"GenisoimagePlain", {"genisoimage", "-quiet"}, "", false},
    // Identifiers without an extension lose their separator ("README;1").
    {"GenisoimageNoSeparator", {"genisoimage", "-quiet", "-omit-period"}, "", false},
    {"GenisoimageJoliet", {"genisoimage", "-quiet", "-J"}, "-J", false},
    {"GenisoimageRockRidge", {"genisoimage", "-quiet", "-R"}, "-R", false},
    {"GenisoimageBoot",
     {"genisoimage", "-quiet", "-R", "-J", "-b", "boot/boot.img", "-no-emul-boot", "-boot-load-size", "4"},
     "-R",
     true},
};

Tree SampleTree() {
  Tree t{
      {"a.txt", "hello"},
      {"empty.dat", ""},
      {"readme", "no extension"},
      {"big.bin", Pattern(200000, 1)},
      {"docs/r.bin", Pattern(5000, 2)},
      {"docs/sub/deep.txt", "deep"},
      {"docs/sub/exact.bin", Pattern(4096, 3)},
      {"emptydir/", ""},
      {"boot/boot.img", Pattern(2048, 4)},
  };
  // Enough entries that the directory spans several sectors.
  for (int i = 0; i < 90; ++i) t["many/file" + std::to_string(i) + ".txt"] = Pattern(i * 37, 100 + i);
  return t;
}

// File records as (size, extent), sorted: what two namespaces of one image
// share.
std::vector<std::pair<std::uint64_t, std::uint32_t>> FileRecords(const Listing& l) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> v;
  for (const auto& [path, n] : l)
    if (!n.dir) v.emplace_back(n.size, n.extent);
  std::sort(v.begin(), v.end());
  return v;
}

std::size_t DirCount(const Listing& l) {
  return std::count_if(l.begin(), l.end(), [](const auto& kv) { return kv.second.dir; });
}

class ToolImage : public ::testing::TestWithParam<Variant> {};

TEST_P(ToolImage, TreeSizesDataAndBootEntryMatchTheTools) {
  const Variant& v = GetParam();
  ZREQUIRE_TOOL(v.argv[0]);
  ZREQUIRE_TOOL("isoinfo");
  testrig::TempDir dir;
  StageTree(dir.File("src"), SampleTree());
  const std::string iso = BuildIso(dir.File("t.iso"), v.argv, dir.File("src"));
  ASSERT_FALSE(iso.empty());

  FileReader source(iso);
  tornak::iso* image = open_iso(&source, 2048);
  ASSERT_NE(image, nullptr) << LastText();
  EXPECT_EQ(image->block_size(), 2048);
  EXPECT_EQ(image->flags(), v.boot ? 0x100u : 0u);
  tornak::iso::const_dir* root = image->root();
  ASSERT_NE(root, nullptr) << LastText();
  ASSERT_TRUE(root->scan(1, true)) << LastText();

  // The primary tree: names, sizes and extents as isoinfo lists them.
  Listing ours = LibraryListing(image);
  Listing plain = IsoinfoListing(iso, {});
  for (auto& [path, n] : plain)
    if (n.dir) n.size = n.extent = 0;  // a directory object tells neither
  EXPECT_EQ(ours, plain);
  EXPECT_EQ(DirCount(ours), 5u);

  // The Joliet or Rock Ridge view of the same image holds the same files.
  if (*v.extra) {
    Listing other = IsoinfoListing(iso, {v.extra});
    EXPECT_EQ(FileRecords(ours), FileRecords(other));
    EXPECT_EQ(DirCount(ours), DirCount(other));
  }

  // Every file's data equals what xorriso extracts of the ISO 9660 tree, in
  // one call, under the names isoinfo lists (versions kept).
  ZREQUIRE_TOOL("xorriso");
  const std::string extracted = dir.File("extracted");
  testrig::RunResult x = testrig::RunTool({"xorriso", "-read_fs", "ecma119", "-ecma119_map", "unmapped", "-indev", iso,
                                           "-osirrox", "on", "-extract", "/", extracted});
  ASSERT_TRUE(x.ok()) << x.err;
  Listing versioned = IsoinfoListing(iso, {}, true);
  std::map<std::string, std::string> ourData, theirData;
  for (const auto& [path, n] : versioned) {
    if (n.dir) continue;
    std::string bare = path.substr(0, path.find(';'));
    const tornak::dir_entry* e = Find(image, bare);
    ASSERT_NE(e, nullptr) << bare;
    tornak::iso::const_file* f = tornak::entry_file(e);
    ASSERT_NE(f, nullptr);
    ourData["/" + path] = testrig::Sha256Of(ReadWhole(f));
  }
  EXPECT_GE(ourData.size(), 97u);
  for (const auto& [path, hash] : testrig::TreeManifest(extracted))
    if (hash != "dir") theirData[path] = hash;
  EXPECT_EQ(testrig::ManifestDifference(ourData, theirData), "");

  if (v.boot) {
    // xorriso's report of the catalogue names the boot image by its block.
    testrig::RunResult r = testrig::RunTool({"xorriso", "-indev", iso, "-report_el_torito", "plain"});
    ASSERT_TRUE(r.ok()) << r.err;
    testrig::RegexGroups m;
    static const std::string kImg(R"(El Torito boot img :\s+1\s+BIOS\s+y\s+none\s+\S+\s+\S+\s+(\d+)\s+(\d+))");
    ASSERT_TRUE(testrig::RegexSearch(r.out, kImg, &m)) << r.out;
    tornak::iso::const_file* bootImg = tornak::entry_file(Find(image, "BOOT/BOOT.IMG"));
    ASSERT_NE(bootImg, nullptr);
    EXPECT_EQ(std::to_string(bootImg->extent()), m[2]);
    EXPECT_EQ(m[1], "4");
    // A catalogue of one boot image carries no boot manager.
    EXPECT_EQ(image->boot_manager(), nullptr);
    EXPECT_EQ(LastCode(), tornak::kErrUnsupported);
  }
  image->destroy();
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolImage, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToolImageDeep, RockRidgeDeepTreeIsWalkedWithoutRecursionLimits) {
  ZREQUIRE_TOOL("xorriso");
  testrig::TempDir dir;
  std::string deep;
  for (int i = 0; i < 12; ++i) deep += "d" + std::to_string(i) + "/";
  StageTree(dir.File("src"), {{deep + "leaf.txt", "leaf"}});
  const std::string iso = BuildIso(dir.File("t.iso"), {"xorriso", "-as", "mkisofs", "-R"}, dir.File("src"));
  ASSERT_FALSE(iso.empty());
  FileReader source(iso);
  tornak::iso* image = open_iso(&source, 2048);
  ASSERT_NE(image, nullptr) << LastText();
  ASSERT_TRUE(image->root()->scan(1, true)) << LastText();
  Listing plain = IsoinfoListing(iso, {});
  for (auto& [path, n] : plain)
    if (n.dir) n.size = n.extent = 0;
  EXPECT_EQ(LibraryListing(image), plain);
  image->destroy();
}

}  // namespace
