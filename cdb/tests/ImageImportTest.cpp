// Importing images made by xorriso and genisoimage, rebuilding them, and
// refusing damaged or hostile ones.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "cdb/CdbHostTree.h"
#include "cdb/Ccdb_ImageReaders.h"
#include "cdb/Ccdb_JolietFileSystem.h"
#include "cdb/Ccdb_RockRidgeFileSystem.h"
#include "cdb/Ccdb_UDFFileSystem.h"
#include "cdb/tests/CdbTestTree.h"

namespace {

// Readers are handed back through Release() instead of delete, and the smart pointer makes that
// call on every way out of a scope, including the early return in Import.
struct ReaderRelease {
  void operator()(Ccdb_BaseDataReader* r) const { r->Release(); }
};
using ReaderPtr = std::unique_ptr<Ccdb_BaseDataReader, ReaderRelease>;

// The sizes and names are picked for edge cases: 123457 bytes end 577 bytes into a block, 2048
// fill one block exactly, and one file is empty. The two readme names become equal once an
// extension is cut to three characters, so they force the writer to tell them apart.
void MakeTree(const std::string& root) {
  std::filesystem::create_directories(root + "/docs/deeper/deepest");
  cdbtest::WritePattern(root + "/docs/deeper/deepest/data.bin", 123457, 1);
  cdbtest::WritePattern(root + "/docs/notes.txt", 2048, 2);
  cdbtest::WritePattern(root + "/Ünïcødé name.txt", 99, 3);
  cdbtest::WritePattern(root + "/readme.text", 10, 4);
  cdbtest::WritePattern(root + "/readme.texx", 11, 5);
  testrig::WriteFile(root + "/empty", "");
}

// A reader that failed to open gives its own status before the file system is touched. The
// caller's hold on the reader ends on return, yet tests go on to write the image, so file contents
// must stay reachable through the file system itself.
int32_t Import(Ccdb_BaseFileSystem* fs, const std::string& image, int joliet, int readFiles) {
  ReaderPtr reader(new Ccdb_ImageFileDataReader(image.c_str()));
  if (int32_t s = reader->GetInitStatus()) return s;
  return fs->ImportTrack(reader.get(), 1, joliet, readFiles);
}

std::unique_ptr<Ccdb_BaseFileSystem> NewFs(CdbImageKind kind) {
  CdbImageOptions o;
  o.kind = kind;
  Ccdb_BaseFileSystem* f = nullptr;
  // EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a
  // value.
  EXPECT_EQ(CdbCreateImageFileSystem(o, &f), 0);
  return std::unique_ptr<Ccdb_BaseFileSystem>(f);
}

TEST(CdbImageImport, RockRidgeImagesOfBothToolsRebuildEqual) {
  ZREQUIRE_TOOL("xorriso");
  ZREQUIRE_TOOL("genisoimage");
  testrig::TempDir dir;
  std::string src = dir.File("src");
  MakeTree(src);
  const std::vector<std::vector<std::string>> makers = {
      {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "REFVOL", "-o"},
      {"genisoimage", "-quiet", "-R", "-J", "-input-charset", "utf-8", "-V", "REFVOL", "-o"}};
  for (size_t m = 0; m < makers.size(); ++m) {
    SCOPED_TRACE(makers[m][0]);
    std::string ref = dir.File("ref" + std::to_string(m) + ".iso");
    std::vector<std::string> argv = makers[m];
    argv.push_back(ref);
    argv.push_back(src);
    ASSERT_TRUE(cdbtest::Tool(argv).ok());
    auto fs = NewFs(CdbImageKind::kJolietRockRidge);
    ASSERT_EQ(Import(fs.get(), ref, 0, 1), 0);
    EXPECT_STREQ(fs->GetVolumeIdentifier(), "REFVOL");
    std::string rebuilt = dir.File("rebuilt" + std::to_string(m) + ".iso");
    ASSERT_EQ(CdbWriteImageFile(fs.get(), rebuilt), 0);
    // The rebuilt image is compared with the tool's image and, below, with the host tree; a fault
    // shared by both images would pass the first check but not the second.
    EXPECT_EQ(cdbtest::XorrisoListing(rebuilt), cdbtest::XorrisoListing(ref));
    EXPECT_EQ(cdbtest::XorrisoListing(rebuilt), cdbtest::HostListing(src));
    EXPECT_EQ(cdbtest::IsoinfoListing(rebuilt, "-R"), cdbtest::IsoinfoListing(ref, "-R"));
    std::string a = dir.File("a" + std::to_string(m)), b = dir.File("b" + std::to_string(m));
    ASSERT_TRUE(cdbtest::Tool({"osirrox", "-indev", ref, "-extract", "/", a}).ok());
    ASSERT_TRUE(cdbtest::Tool({"osirrox", "-indev", rebuilt, "-extract", "/", b}).ok());
    std::string why;
    EXPECT_TRUE(cdbtest::SameTree(a, b, &why)) << why;
    EXPECT_TRUE(cdbtest::SameTree(src, b, &why)) << why;
  }
}

TEST(CdbImageImport, GenisoimageJolietImageRebuildsEqual) {
  ZREQUIRE_TOOL("genisoimage");
  ZREQUIRE_TOOL("isoinfo");
  testrig::TempDir dir;
  std::string src = dir.File("src");
  MakeTree(src);
  std::string ref = dir.File("ref.iso");
  ASSERT_TRUE(cdbtest::Tool({"genisoimage", "-quiet", "-J", "-V", "GENVOL", "-o", ref, src}).ok());
  auto fs = NewFs(CdbImageKind::kJoliet);
  ASSERT_EQ(Import(fs.get(), ref, 1, 1), 0);
  std::string rebuilt = dir.File("rebuilt.iso");
  ASSERT_EQ(CdbWriteImageFile(fs.get(), rebuilt), 0);
  EXPECT_EQ(cdbtest::XorrisoListing(rebuilt, false), cdbtest::XorrisoListing(ref, false));
  std::string a = dir.File("a"), b = dir.File("b");
  ASSERT_TRUE(cdbtest::Tool({"osirrox", "-indev", ref, "-extract", "/", a}).ok());
  ASSERT_TRUE(cdbtest::Tool({"osirrox", "-indev", rebuilt, "-extract", "/", b}).ok());
  // A plain recursive diff compares names and contents but not owners or modes, which Joliet has
  // no place for.
  testrig::RunResult d = cdbtest::Tool({"diff", "-r", a, b});
  EXPECT_TRUE(d.ok()) << d.out;
  // Our own extraction gives the same bytes under the Joliet names.
  std::string c = dir.File("c");
  std::filesystem::create_directories(c);
  ASSERT_EQ(CdbExtractTree(fs.get(), c), 0);
  EXPECT_TRUE(cdbtest::Tool({"diff", "-r", src, c}).ok());
}

TEST(CdbImageImport, FilesWithoutReadingKeepTheirExtents) {
  ZREQUIRE_TOOL("xorriso");
  testrig::TempDir dir;
  std::string src = dir.File("src");
  MakeTree(src);
  std::string ref = dir.File("ref.iso");
  ASSERT_TRUE(cdbtest::Tool({"xorriso", "-as", "mkisofs", "-quiet", "-o", ref, src}).ok());
  auto fs = NewFs(CdbImageKind::kIso9660);
  ASSERT_EQ(Import(fs.get(), ref, 0, 0), 0);
  Ccdb_BaseTreeNode* notes = cdbtest::FindChild(cdbtest::FindChild(fs->GetRootNode(), "DOCS"), "NOTES.TXT");
  ASSERT_TRUE(notes);
  uint32_t before = notes->GetLocation();
  // Without this check a location of 0 before and after would let the comparison below pass for
  // nothing.
  ASSERT_NE(before, 0u);
  ASSERT_EQ(fs->Precalculate(), 0);
  EXPECT_EQ(notes->GetLocation(), before);
  // A UDF node cannot point at an old extent.
  auto udf = NewFs(CdbImageKind::kUdf);
  EXPECT_EQ(Import(udf.get(), ref, 0, 0), 22);
  // Track 2 of a one-track image does not exist.
  ReaderPtr reader(new Ccdb_ImageFileDataReader(ref.c_str()));
  EXPECT_EQ(fs->ImportTrack(reader.get(), 2, 0, 1), 22);
  EXPECT_EQ(reader->IsDataTrack(1), 1);
}

// A small Rock Ridge image in memory, and the offset of a byte string in it.
std::string BuildRr(const std::string& dir, bool withSubdir) {
  // The file name has two letters so that a test can overwrite it in place with another two-byte
  // name, leaving all lengths and offsets in the image as they were.
  std::string src = dir + "/src";
  std::filesystem::create_directories(src + (withSubdir ? "/sub" : ""));
  cdbtest::WritePattern(src + "/xx", 10, 1);
  std::string image = dir + "/rr.iso";
  EXPECT_TRUE(cdbtest::BuildImage(src, image, CdbImageKind::kRockRidge));
  return testrig::ReadFile(image);
}

// Damage may come to light at import or in either layout step, so the first nonzero status of the
// three is returned. There is a single exit, which makes sure the echo is turned on again for
// later tests.
int32_t ImportBytes(const std::string& bytes, CdbImageKind kind = CdbImageKind::kRockRidge) {
  OsWrap_SetStdoutEcho(false);
  auto fs = NewFs(kind);
  ReaderPtr reader(new Ccdb_MemoryDataReader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  int32_t s = fs->ImportTrack(reader.get(), 1, 0, 1);
  if (s == 0) s = fs->Precalculate();
  if (s == 0) s = fs->Prepare();
  OsWrap_SetStdoutEcho(true);
  return s;
}

TEST(CdbImageImport, HostileImagesAreRefused) {
  testrig::TempDir dir;
  std::string good = BuildRr(dir.path(), true);
  // The untouched image must pass first; otherwise the refusals below could have some cause other
  // than the bytes changed.
  ASSERT_EQ(ImportBytes(good), 0);

  // Rock Ridge names that would leave their folder.
  size_t nm = good.find(std::string("NM\x07\x01\x00xx", 7));
  // The pattern is a whole NM entry: signature, length 7, version 1, flags 0 and the name from
  // offset 5. Its size is passed explicitly because the zero flags byte would otherwise end the
  // string early.
  ASSERT_NE(nm, std::string::npos);
  for (const char* evil : {"..", "a/", "/b"}) {
    std::string bad = good;
    bad.replace(nm + 5, 2, evil);
    EXPECT_EQ(ImportBytes(bad), 22) << evil;
  }

  // A subdirectory whose extent is the root: a loop.
  size_t root = 0;
  // The primary volume descriptor is block 16, its root directory record starts at byte 156, and
  // the extent field lies 2 bytes into a record, hence 158. Copying four bytes into a zeroed
  // size_t gives the number on a little-endian host.
  std::memcpy(&root, good.data() + 16 * 2048 + 158, 4);
  size_t sub = good.find("SUB");
  ASSERT_NE(sub, std::string::npos);
  std::string loop = good;
  // The name starts 33 bytes into a directory record, so stepping back from it finds the record's
  // start.
  size_t rec = sub - 33;
  // The extent is stored twice, little-endian at bytes 2 to 5 and big-endian at 6 to 9. For block
  // 23 the loop writes 17 00 00 00 00 00 00 17 in hex, so both copies agree.
  for (int i = 0; i < 4; ++i) {
    loop[rec + 2 + i] = static_cast<char>(root >> (8 * i));
    loop[rec + 9 - i] = static_cast<char>(root >> (8 * i));
  }
  EXPECT_EQ(ImportBytes(loop), 22);

  // A record that claims more bytes than its directory holds.
  std::string longRecord = good;
  longRecord[rec] = static_cast<char>(0xFF);
  // A name of 240 bytes after the 33-byte header needs 273, more than even the 255 the record now
  // claims.
  longRecord[rec + 32] = static_cast<char>(0xF0);
  EXPECT_EQ(ImportBytes(longRecord), 22);

  // A file extent past the end of the image.
  size_t xx = good.find("XX.;1");
  ASSERT_NE(xx, std::string::npos);
  std::string far = good;
  // This is the top byte of the little-endian extent, which moves the file to block 0x7F000000 or
  // beyond.
  far[xx - 33 + 2 + 3] = 0x7F;
  EXPECT_EQ(ImportBytes(far), 22);

  // Truncated: no volume descriptor at all.
  EXPECT_EQ(ImportBytes(good.substr(0, 16 * 2048)), 22);
}

TEST(CdbImageImport, ExtractionRefusesNamesThatLeaveTheFolder) {
  testrig::TempDir dir;
  const uint8_t date[7] = {126, 1, 1, 0, 0, 0, 0};
  Ccdb_RockRidgeFileSystem fs(1, date, 1, nullptr);
  ASSERT_EQ(fs.GetInitStatus(), 0);
  Ccdb_RockRidgeTreeNode* node = nullptr;
  // Creating the node with this name succeeds, and so does adding it; the refusal is expected from
  // the extraction alone.
  ASSERT_EQ(fs.CreateRockRidgeTreeNode(0, 0, new Ccdb_ZeroFileReader(5, 0), date, "A;1", "..", {}, {}, &node), 0);
  ASSERT_EQ(fs.GetRootNode()->AddChildNode(node), 0);
  std::string out = dir.File("out");
  std::filesystem::create_directories(out);
  EXPECT_EQ(CdbExtractTree(&fs, out), 22);
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

}  // namespace
