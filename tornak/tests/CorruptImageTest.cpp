// Damaged and hostile images: each change is made to bytes written by
// xorriso, and the library must refuse it at the right step with the right
// code, without reading outside the image.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"
#include "tornak/Tornak.h"
#include "tornak/tests/IsoTestSupport.h"

namespace {

using namespace tornaktest;

constexpr std::size_t kImageBlock = 2048;
constexpr std::size_t kPvd = 16 * kImageBlock;

// Where a change must be noticed.
enum class Stage { kOpen, kRoot, kList, kScan, kNone };

struct Image {
  std::string bytes;
  Listing listing;  // isoinfo -l, names with versions

  std::uint32_t RootExtent() const { return zbits::GetLE32(&bytes[kPvd + 156 + 2]); }
  std::uint64_t Record(const std::string& dir, const std::string& name) const {
    if (dir.empty()) return RecordPosition(bytes, RootExtent(), kImageBlock, name);
    return RecordPosition(bytes, listing.at(dir).extent, listing.at(dir).size, name);
  }
  void SetExtent(std::uint64_t record, std::uint32_t extent) {
    zbits::PutLE32(&bytes[record + 2], extent);
    zbits::PutBE32(&bytes[record + 6], extent);
  }
};

// The shared image of SmallTree() made by xorriso with no options.
Image SmallImage() {
  Image img;
  const std::string iso = testrig::SharedImage("tornak-small");
  if (iso.empty()) return img;
  img.bytes = testrig::ReadFile(iso);
  img.listing = IsoinfoListing(iso, {}, true);
  return img;
}

Image Build(const testrig::TempDir& dir, const std::vector<std::string>& options, const Tree& tree) {
  StageTree(dir.File("src"), tree);
  std::vector<std::string> argv{"xorriso", "-as", "mkisofs"};
  argv.insert(argv.end(), options.begin(), options.end());
  const std::string iso = BuildIso(dir.File("t.iso"), argv, dir.File("src"));
  Image img;
  if (iso.empty()) return img;
  img.bytes = testrig::ReadFile(iso);
  img.listing = IsoinfoListing(iso, {}, true);
  return img;
}

// Runs the host's calling order up to the failing step; returns the stage
// that failed (kNone when everything passed).
Stage Exercise(const std::string& bytes) {
  MemoryReader reader(bytes);
  tornak::iso* image = open_iso(&reader, 2048);
  if (!image) return Stage::kOpen;
  Stage failed = Stage::kNone;
  tornak::iso::const_dir* root = image->root();
  if (!root) {
    failed = Stage::kRoot;
  } else {
    // List every directory without computing names, then scan.
    std::vector<tornak::iso::const_dir*> dirs{root};
    while (!dirs.empty() && failed == Stage::kNone) {
      tornak::iso::const_dir* d = dirs.back();
      dirs.pop_back();
      d->rewind();
      for (;;) {
        const tornak::dir_entry* e = d->next();
        if (!e) {
          failed = Stage::kList;
          break;
        }
        if (e->kind == tornak::kEntryEnd) break;
        if (auto* sub = tornak::entry_dir(e)) dirs.push_back(sub);
      }
    }
    if (failed == Stage::kNone && !root->scan(1, true)) failed = Stage::kScan;
  }
  image->destroy();
  return failed;
}

struct Case {
  const char* what;
  std::function<void(Image&)> change;
  Stage stage;
  int code;
};

void RunCases(const Image& base, const std::vector<Case>& cases) {
  ASSERT_EQ(Exercise(base.bytes), Stage::kNone) << LastText();
  for (const Case& c : cases) {
    Image img = base;
    c.change(img);
    EXPECT_EQ(Exercise(img.bytes), c.stage) << c.what << ": " << LastText();
    if (c.stage != Stage::kNone) EXPECT_EQ(LastCode(), c.code) << c.what << ": " << LastText();
  }
}

TEST(CorruptImage, DescriptorSetOfAPlainImage) {
  ZREQUIRE_TOOL("xorriso");
  testrig::TempDir dir;
  const Image base = SmallImage();
  ASSERT_FALSE(base.bytes.empty());
  const std::size_t t = 17 * kImageBlock;  // the terminator
  const std::vector<Case> cases{
      {"identifier at 16", [](Image& i) { i.bytes[kPvd + 5] = '2'; }, Stage::kOpen, tornak::kErrBadFormat},
      {"type at 16", [](Image& i) { i.bytes[kPvd] = 2; }, Stage::kOpen, tornak::kErrBadFormat},
      {"version 2", [](Image& i) { i.bytes[kPvd + 6] = 2; }, Stage::kOpen, tornak::kErrUnsupported},
      {"optional L table", [](Image& i) { i.bytes[kPvd + 144] = 1; }, Stage::kOpen, tornak::kErrUnsupported},
      {"optional M table", [](Image& i) { i.bytes[kPvd + 155] = 1; }, Stage::kOpen, tornak::kErrUnsupported},
      {"volume sequence 2", [](Image& i) { zbits::PutLE16(&i.bytes[kPvd + 124], 2); }, Stage::kOpen,
       tornak::kErrUnsupported},
      {"block size 256", [](Image& i) { zbits::PutLE16(&i.bytes[kPvd + 128], 256); }, Stage::kOpen,
       tornak::kErrBadFormat},
      {"block size 1536", [](Image& i) { zbits::PutLE16(&i.bytes[kPvd + 128], 1536); }, Stage::kOpen,
       tornak::kErrBadFormat},
      {"volume larger than the image",
       [](Image& i) { zbits::PutLE32(&i.bytes[kPvd + 80], static_cast<std::uint32_t>(i.bytes.size() / kImageBlock + 1)); },
       Stage::kOpen, tornak::kErrBadFormat},
      {"partition descriptor after the primary", [t](Image& i) { i.bytes[t] = 3; }, Stage::kOpen,
       tornak::kErrUnsupported},
      {"terminator identifier", [t](Image& i) { i.bytes[t + 1] = 'X'; }, Stage::kOpen, tornak::kErrBadFormat},
      {"truncated before the terminator", [](Image& i) { i.bytes.resize(17 * kImageBlock + 100); }, Stage::kOpen,
       tornak::kErrBadFormat},
      {"root volume sequence", [](Image& i) { i.bytes[kPvd + 156 + 28] = 2; }, Stage::kRoot, tornak::kErrBadFormat},
      {"root in the system area", [](Image& i) { i.SetExtent(kPvd + 156, 8); }, Stage::kRoot,
       tornak::kErrBadFormat},
      {"root of no length", [](Image& i) { zbits::PutLE32(&i.bytes[kPvd + 156 + 10], 0); }, Stage::kRoot,
       tornak::kErrBadFormat},
      {"root record too short", [](Image& i) { i.bytes[kPvd + 156] = 30; }, Stage::kRoot, tornak::kErrBadFormat},
      {"root past the volume", [](Image& i) { i.SetExtent(kPvd + 156, 0x7FFFFFFF); }, Stage::kList,
       tornak::kErrBadFormat},
  };
  RunCases(base, cases);
}

TEST(CorruptImage, DescriptorSequenceWithBootRecordAndJoliet) {
  ZREQUIRE_TOOL("xorriso");
  testrig::TempDir dir;
  const Image base = Build(dir, {"-J", "-b", "boot.img", "-no-emul-boot"}, SmallTree());
  ASSERT_FALSE(base.bytes.empty());
  // 16 primary, 17 boot record, 18 Joliet, 19 terminator.
  ASSERT_EQ(base.bytes[17 * kImageBlock], 0);
  ASSERT_EQ(base.bytes[18 * kImageBlock], 2);
  const std::vector<Case> cases{
      {"boot record version", [](Image& i) { i.bytes[17 * kImageBlock + 6] = 2; }, Stage::kOpen, tornak::kErrUnsupported},
      {"boot record identifier", [](Image& i) { i.bytes[17 * kImageBlock + 1] = 'X'; }, Stage::kOpen,
       tornak::kErrBadFormat},
      {"enhanced descriptor version", [](Image& i) { i.bytes[18 * kImageBlock + 6] = 2; }, Stage::kNone, 0},
      {"supplementary version 3", [](Image& i) { i.bytes[18 * kImageBlock + 6] = 3; }, Stage::kOpen,
       tornak::kErrUnsupported},
      {"two supplementary descriptors", [](Image& i) { i.bytes[19 * kImageBlock] = 2; }, Stage::kOpen,
       tornak::kErrUnsupported},
      {"boot record after the supplementary",
       [](Image& i) {
         std::string boot = i.bytes.substr(17 * kImageBlock, kImageBlock);
         i.bytes.replace(17 * kImageBlock, kImageBlock, i.bytes, 18 * kImageBlock, kImageBlock);
         i.bytes.replace(18 * kImageBlock, kImageBlock, boot);
       },
       Stage::kOpen, tornak::kErrUnsupported},
  };
  RunCases(base, cases);
}

TEST(CorruptImage, DirectoryRecordsAndIdentifiers) {
  ZREQUIRE_TOOL("xorriso");
  testrig::TempDir dir;
  const Image base = SmallImage();
  ASSERT_FALSE(base.bytes.empty());
  const std::vector<Case> cases{
      {"first record not '.'", [](Image& i) { i.bytes[std::size_t{i.RootExtent()} * kImageBlock + 33] = 5; },
       Stage::kList, tornak::kErrBadFormat},
      {"second record not '..'",
       [](Image& i) {
         const std::size_t dot = std::size_t{i.RootExtent()} * kImageBlock;
         i.bytes[dot + static_cast<std::uint8_t>(i.bytes[dot]) + 33] = 0;
       },
       Stage::kList, tornak::kErrBadFormat},
      {"file without an extent", [](Image& i) { i.SetExtent(i.Record("", "A.TXT;1"), 0); }, Stage::kList,
       tornak::kErrBadFormat},
      {"record volume sequence", [](Image& i) { i.bytes[i.Record("", "A.TXT;1") + 28] = 0; }, Stage::kList,
       tornak::kErrBadFormat},
      {"record shorter than its fixed part", [](Image& i) { i.bytes[i.Record("", "A.TXT;1")] = 20; }, Stage::kList,
       tornak::kErrBadFormat},
      {"identifier longer than its record", [](Image& i) { i.bytes[i.Record("", "A.TXT;1") + 32] = 200; },
       Stage::kList, tornak::kErrBadFormat},
      {"directory of no length", [](Image& i) { zbits::PutLE32(&i.bytes[i.Record("", "DOCS") + 10], 0); },
       Stage::kList, tornak::kErrBadFormat},
      {"directory that is the root again", [](Image& i) { i.SetExtent(i.Record("", "DOCS"), i.RootExtent()); },
       Stage::kList, tornak::kErrBadFormat},
      {"directory that is its parent",
       [](Image& i) { i.SetExtent(i.Record("DOCS", "SUB"), i.listing.at("DOCS").extent); }, Stage::kList,
       tornak::kErrBadFormat},
      {"two directories on one extent",
       [](Image& i) { i.SetExtent(i.Record("", "MANY"), i.listing.at("DOCS/SUB").extent); }, Stage::kList,
       tornak::kErrBadFormat},
      {"sector after the padding starts with zero",
       [](Image& i) { i.bytes[std::size_t{i.listing.at("MANY").extent + 1} * kImageBlock] = 0; }, Stage::kList,
       tornak::kErrBadFormat},
      // A version without a separator before it ("AXTXT;1") is read, as
      // other readers read it.
      {"version without a dot", [](Image& i) { i.bytes[i.Record("", "A.TXT;1") + 34] = 'X'; }, Stage::kNone, 0},
      {"identifier '..'",
       [](Image& i) {
         const std::uint64_t r = i.Record("", "A.TXT;1");
         i.bytes[r + 32] = 4;
         i.bytes.replace(r + 33, 4, "..;1");
       },
       Stage::kScan, tornak::kErrBadFormat},
      {"identifier with a separator", [](Image& i) { i.bytes[i.Record("", "A.TXT;1") + 36] = '/'; }, Stage::kScan,
       tornak::kErrBadFormat},
  };
  ASSERT_GT(base.listing.at("MANY").size, kImageBlock) << "the directory must span two sectors";
  RunCases(base, cases);
}

TEST(CorruptImage, FailingRecordFailsAgainAndNamesKeepTheirLimit) {
  ZREQUIRE_TOOL("xorriso");
  testrig::TempDir dir;
  Image img = Build(dir, {"-max-iso9660-filenames"}, {{"abcdefghijklmnopqrstuvwxyz0123456.txt", "long"}, {"z.txt", "z"}});
  ASSERT_FALSE(img.bytes.empty());
  const std::string longName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456.TXT";
  const std::uint64_t rec = img.Record("", longName);
  struct NameCase {
    std::size_t semicolon;
    const char* expect;  // null: refused
  };
  for (const NameCase& c : {NameCase{31, "AB.DEFGHIJKLMNOPQRSTUVWXYZ01234"}, NameCase{32, nullptr}}) {
    std::string bytes = img.bytes;
    bytes[rec + 33 + 2] = '.';
    bytes[rec + 33 + c.semicolon] = ';';
    MemoryReader reader(bytes);
    tornak::iso* image = open_iso(&reader, 2048);
    ASSERT_NE(image, nullptr);
    tornak::iso::const_file* f = tornak::entry_file(image->root()->next());
    ASSERT_NE(f, nullptr);
    const char* name = f->name(1);
    if (c.expect) {
      EXPECT_STREQ(name, c.expect);
    } else {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(LastCode(), tornak::kErrBadFormat);
    }
    image->destroy();
  }

  // A record that fails stays the current failure: the next call meets it
  // again, and the entries before it stay listed.
  img.SetExtent(img.Record("", "Z.TXT"), 0);
  MemoryReader reader(img.bytes);
  tornak::iso* image = open_iso(&reader, 2048);
  ASSERT_NE(image, nullptr);
  tornak::iso::const_dir* root = image->root();
  const tornak::dir_entry* first = root->next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(root->next(), nullptr);
  EXPECT_EQ(LastCode(), tornak::kErrBadFormat);
  EXPECT_EQ(root->next(), nullptr);
  EXPECT_EQ(LastCode(), tornak::kErrBadFormat);
  root->rewind();
  EXPECT_EQ(root->next(), first);
  image->destroy();
}

TEST(CorruptImage, BlockSizesAndLargeVolumes) {
  ZREQUIRE_TOOL("xorriso");
  testrig::TempDir dir;
  const Image base = Build(dir, {}, {{"a.txt", "hello"}});
  ASSERT_FALSE(base.bytes.empty());
  {
    // 512-byte blocks: four per sector, so every extent must be a multiple
    // of four. Sized in blocks, the volume still fits the image.
    Image img = base;
    zbits::PutLE16(&img.bytes[kPvd + 128], 512);
    zbits::PutLE32(&img.bytes[kPvd + 80], zbits::GetLE32(&img.bytes[kPvd + 80]) * 4);
    img.SetExtent(kPvd + 156, 4 * 20 + 1);
    MemoryReader reader(img.bytes);
    tornak::iso* image = open_iso(&reader, 2048);
    ASSERT_NE(image, nullptr) << LastText();
    EXPECT_EQ(image->block_size(), 512);
    EXPECT_EQ(image->root(), nullptr);
    EXPECT_EQ(LastCode(), tornak::kErrBadFormat);
    image->destroy();
  }
  {
    // More than 65535 blocks: the whole 32-bit size counts.
    Image img = base;
    zbits::PutLE32(&img.bytes[kPvd + 80], 70000);
    MemoryReader reader(img.bytes, std::uint64_t{70000} * kImageBlock);
    tornak::iso* image = open_iso(&reader, 2048);
    ASSERT_NE(image, nullptr) << LastText();
    EXPECT_NE(Find(image, "A.TXT"), nullptr);
    image->destroy();
  }
}

}  // namespace
