// Files out of ISO 9660 images: xorriso's images against osirrox's
// extraction, and crafted images that must be refused before anything is
// written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/Fixtures.h"
#include "winboot/IsoExtract.h"

namespace {

namespace fs = std::filesystem;

// One image for the whole binary: an empty folder sorted first (it must not
// end the walk of the root), files of one piece and of two, a name that
// only begins like another, and nested folders.
class IsoExtractTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testrig::TempDir;
    const std::string src = dir_->File("src");
    fs::create_directories(src + "/AEMPTY");
    testrig::WriteFile(src + "/ISOLINUX/VMLINUZ", "kernel");
    testrig::WriteFile(src + "/KVT/BOOT.COM", std::string(16385, 'b') + "end");
    testrig::WriteFile(src + "/KVT/BOOT.COMX", "other");
    testrig::WriteFile(src + "/KVT/SUB/X.BIN", std::string(16384, 'x'));
    testrig::WriteFile(src + "/KVTX/Y.TXT", "y");
    testrig::WriteFile(src + "/README.TXT", "top");
    image_ = dir_->File("a.iso");
    const auto made = testrig::RunTool(
        {"xorriso", "-outdev", image_, "-rockridge", "off", "-joliet", "off", "-map", src, "/"});
    ASSERT_TRUE(made.ok()) << made.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // osirrox's view of one image path, as a manifest below its own folder.
  static std::map<std::string, std::string> Osirrox(const std::string& image, const std::string& from,
                                                    const std::string& out) {
    const auto r = testrig::RunTool({"osirrox", "-indev", image, "-rockridge", "off", "-extract", from, out});
    EXPECT_TRUE(r.ok()) << r.err;
    return testrig::TreeManifest(out);
  }

  static testrig::TempDir* dir_;
  static std::string image_;
};
testrig::TempDir* IsoExtractTest::dir_ = nullptr;
std::string IsoExtractTest::image_;

TEST_F(IsoExtractTest, FoldersEqualOsirroxExtraction) {
  ZREQUIRE_TOOL("osirrox");
  testrig::TempDir out;
  const struct {
    const char* wanted;
    const char* osirroxPath;
  } cases[] = {{"/*", "/"}, {"/kvt/*", "/KVT"}, {"\\KVT\\SUB\\*", "/KVT/SUB"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string ours = out.File("ours" + std::to_string(n));
    const std::string theirs = out.File("theirs" + std::to_string(n++));
    ASSERT_EQ(IsoExtract(image_, ours + "/*", c.wanted), 0) << c.wanted;
    const auto expected = Osirrox(image_, c.osirroxPath, theirs);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(testrig::ManifestDifference(expected, testrig::TreeManifest(ours)), "") << c.wanted;
  }
}

TEST_F(IsoExtractTest, OneFileGoesToTheDestinationPathAsNamed) {
  testrig::TempDir out;
  const std::string target = out.File("new/folder/loader.bin");
  ASSERT_EQ(IsoExtract(image_, target, "/kvt/boot.com"), 0);
  EXPECT_EQ(testrig::ReadFile(target), std::string(16385, 'b') + "end");
  // The version is part of the image's name; asking with it finds the file too.
  ASSERT_EQ(IsoExtract(image_, out.File("v"), "/KVT/BOOT.COMX;1"), 0);
  EXPECT_EQ(testrig::ReadFile(out.File("v")), "other");
}

TEST_F(IsoExtractTest, NothingMatchingOrNoImageWritesNothing) {
  testrig::TempDir out;
  const struct {
    std::string image, wanted;
    EngineError expected;
  } cases[] = {
      {image_, "/kvt/boot.co", zerr::kReadFile},  // a name's beginning is not the name
      {image_, "/KV/*", zerr::kReadFile},         // nor a folder's
      {image_, "/AEMPTY/*", zerr::kReadFile},
      {out.File("absent.iso"), "/*", zerr::kCantOpenFile},
      {dir_->File("src/README.TXT"), "/*", zerr::kReadFile},  // not an image at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsoExtract(c.image, out.File("t/x/*"), c.wanted), c.expected) << c.wanted;
    EXPECT_FALSE(fs::exists(out.File("t"))) << c.wanted;
  }
}

// Finds the directory record whose identifier is `name` and answers its
// offset in the image.
std::uint64_t RecordOf(const std::string& bytes, const std::string& name) {
  const std::string key = std::string(1, static_cast<char>(name.size())) + name;
  for (std::size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1))
    if (at >= 32 && at - 32 >= 16 * 2048) return at - 32;
  ADD_FAILURE() << "no record " << name;
  return 0;
}

TEST_F(IsoExtractTest, HostileImagesAreRefusedBeforeAnyWrite) {
  const std::string original = testrig::ReadFile(image_);
  const std::uint64_t comx = RecordOf(original, "BOOT.COMX;1");
  const std::uint64_t sub = RecordOf(original, "SUB");
  const std::uint64_t kvt = RecordOf(original, "KVT");
  const struct {
    const char* what;
    std::uint64_t offset;
    std::string bytes;
  } cases[] = {
      {"climbs out", comx + 33, "../EVIL.X;1"},
      {"names a parent", comx + 33, "..;1......."},
      {"has a separator", comx + 33, "A/B.COM;1  "},
      {"loops", sub + 2, original.substr(kvt + 2, 4)},
      {"identifier past its record", comx + 32, "\xC8"},
      {"record shorter than its head", comx, "\x10"},
      {"file past the image", comx + 10, "\xFF\xFF\xFF\x7F"},
  };
  for (const auto& c : cases) {
    testrig::TempDir world;
    testrig::WriteFile(world.File("keep"), "k");
    std::string bytes = original;
    bytes.replace(c.offset, c.bytes.size(), c.bytes);
    const std::string bad = world.File("bad.iso");
    testrig::WriteFile(bad, bytes);
    EXPECT_EQ(IsoExtract(bad, world.File("out/*"), "/*"), zerr::kReadFile) << c.what;
    EXPECT_EQ(IsoExtract(bad, world.File("out/*"), "/KVT/*"), zerr::kReadFile) << c.what;
    EXPECT_FALSE(fs::exists(world.File("out"))) << c.what;
    EXPECT_EQ(testrig::TreeManifest(world.path()).size(), 2u) << c.what;
  }
}

TEST_F(IsoExtractTest, DataPastFourGibibytesIsReached) {
  testrig::TempDir world;
  std::string bytes = testrig::ReadFile(image_);
  const std::uint64_t comx = RecordOf(bytes, "BOOT.COMX;1");
  const std::uint32_t extent = 5u << 19;  // byte 5 GiB
  char le[4];
  zbits::PutLE32(le, extent);
  bytes.replace(comx + 2, 4, le, 4);
  const std::string big = world.File("big.iso");
  testrig::WriteFile(big, bytes);
  testrig::WriteRange(big, std::uint64_t{extent} * 2048, "far!!");
  ASSERT_EQ(IsoExtract(big, world.File("far.bin"), "/KVT/BOOT.COMX"), 0);
  EXPECT_EQ(testrig::ReadFile(world.File("far.bin")), "far!!");
}

TEST_F(IsoExtractTest, LinksInTheDestinationAreNotFollowed) {
  testrig::TempDir world;
  fs::create_directories(world.File("out"));
  fs::create_directories(world.File("elsewhere"));
  ASSERT_EQ(::symlink(world.File("elsewhere").c_str(), world.File("out/KVT").c_str()), 0);
  EXPECT_EQ(IsoExtract(image_, world.File("out/*"), "/*"), zerr::kWriteFile);
  EXPECT_TRUE(fs::is_empty(world.File("elsewhere")));
}

TEST_F(IsoExtractTest, StepChecksItsRecord) {
  testrig::TempDir out;
  ExtractIsoParams p{};
  std::strcpy(p.imagePath, image_.c_str());
  std::strcpy(p.destinationPath, out.File("one").c_str());
  std::strcpy(p.wantedPath, "/README.TXT");
  EXPECT_EQ(ExtractIsoStep(nullptr, sizeof p, nullptr, nullptr, true), zerr::kBadParameter);
  EXPECT_EQ(ExtractIsoStep(&p, sizeof p - 1, nullptr, nullptr, true), zerr::kParamMemoryTooSmall);
  // An image or a destination inside a partition's volume is a path from
  // its root, only checked while planning.
  auto* partition = reinterpret_cast<CPartitionBase*>(&p);
  ExtractIsoParams relative = p;
  std::strcpy(relative.destinationPath, "one");
  EXPECT_EQ(ExtractIsoStep(&relative, sizeof relative, nullptr, partition, true), zerr::kBadParameter);
  relative = p;
  std::strcpy(relative.imagePath, "image.iso");
  EXPECT_EQ(ExtractIsoStep(&relative, sizeof relative, partition, nullptr, true), zerr::kBadParameter);
  EXPECT_EQ(ExtractIsoStep(&p, sizeof p, partition, nullptr, false), 0);
  EXPECT_EQ(ExtractIsoStep(&p, sizeof p, nullptr, partition, false), 0);
  ExtractIsoParams open = p;
  std::memset(open.wantedPath, 'a', sizeof open.wantedPath);
  EXPECT_EQ(ExtractIsoStep(&open, sizeof open, nullptr, nullptr, true), zerr::kBadParameter);

  EXPECT_EQ(ExtractIsoStep(&p, sizeof p, nullptr, nullptr, false), 0);
  EXPECT_FALSE(fs::exists(out.File("one")));
  EXPECT_EQ(ExtractIsoStep(&p, sizeof p, nullptr, nullptr, true), 0);
  EXPECT_EQ(testrig::ReadFile(out.File("one")), "top");
}

}  // namespace
