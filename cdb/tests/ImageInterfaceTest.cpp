// Images built through the library's C interface, written out block by block
// and read back by the real tools; the interface's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "cdb/CdbNames.h"
#include "cdb/cdb.h"
#include "cdb/tests/CdbTestTree.h"

namespace {

// Everything the library reports through Sink since the last Started was built. Tests search it
// for messages and print it when an assertion fails.
std::string g_lines;
// Passed to cdbInit as the output callback; it appends the text as it comes, without adding line
// ends.
int32_t Sink(const char* text) {
  g_lines += text;
  return 0;
}

// The library started without a core: image building needs no drive.
class Started {
 public:
  // Declare this before any Built in a test. Locals are destroyed in reverse order, so the file
  // systems are then destroyed while the library is still running.
  Started() {
    OsWrap_SetStdoutEcho(false);
    // Cleared before cdbInit so that lines from the start itself are kept and those of an earlier
    // test are gone.
    g_lines.clear();
    // The status is stored for the test to assert on, since a constructor cannot use the fatal
    // ASSERT macros.
    status = cdbInit(8, 0, Sink);
  }
  ~Started() {
    cdbDone();
    // The test of calls before the start captures standard output, so the echo has to be back on
    // when this object is gone.
    OsWrap_SetStdoutEcho(true);
  }
  int32_t status;
};

// The first byte counts years from 1900, so 126 is 2026, and the last is the offset from UTC. The
// UDF stamp below holds the same moment: EA 07 is little-endian 0x07EA, or 2026, and its first two
// bytes give time type 1 with a zone offset of 0.
const CDB_ISO_DATE kIsoDate{{126, 12, 17, 10, 30, 0, 0}};
// 2026-12-17 10:30:00 UTC.
const CDB_UDF_TIMESTAMP kUdfDate{{0x00, 0x10, 0xEA, 0x07, 12, 17, 10, 30, 0, 0, 0, 0}};
// The same name in UTF-16 and in UTF-8; change both together. The Joliet and UDF calls take the
// first, while the Rock Ridge call and the expected host tree use the second.
const char16_t kUnicodeName[] = u"Ünïcødé 日本.txt";
const char kUnicodeUtf8[] = "Ünïcødé 日本.txt";

enum class Kind { kIso, kJoliet, kRockRidge, kUdf, kDvd };

// Writes the laid-out image with cdbGetImageData, block by block.
bool WriteImage(uint32_t fs, const std::string& path) {
  int32_t blocks = 0;
  // The size is known only after cdbBuildImage has laid the image out, so callers build first. An
  // empty or negative size counts as failure.
  if (cdbGetImageSizeInLBs(fs, &blocks) != 0 || blocks <= 0) return false;
  int32_t first = 0;
  if (cdbGetFSFirstLBA(fs, &first) != 0) return false;
  std::string data(static_cast<size_t>(blocks) * 2048, '\0');
  // Blocks are asked for by their address on the disc, counted from the first LBA, but stored from
  // offset 0 of the file.
  for (int32_t i = 0; i < blocks; ++i)
    if (cdbGetImageData(fs, first + i, &data[static_cast<size_t>(i) * 2048]) != 0) return false;
  testrig::WriteFile(path, data);
  return true;
}

// The sources on the host and the tree each kind should show for them.
struct Sources {
  // 70000 bytes take 34 full blocks and 368 bytes of a 35th, 3000 bytes spill into a second block,
  // and the boot image fills exactly four.
  explicit Sources(const testrig::TempDir& dir) : root(dir.File("src")) {
    std::filesystem::create_directories(root);
    cdbtest::WritePattern(root + "/a.bin", 70000, 1);
    cdbtest::WritePattern(root + "/b.txt", 3000, 2);
    cdbtest::WritePattern(root + "/boot.img", 4 * 2048, 3);
  }
  std::string root;
  // The result is a temporary, so keep it in a named string for as long as its c_str() is in use,
  // as BuildTree does with wideB.
  std::u16string Wide(const std::string& name) const { return CdbUtf8ToUtf16(root + "/" + name); }
};

// Owns one file-system handle. The two node handles belong to that file system and mean nothing
// once it is destroyed.
struct Built {
  // This also runs when creation failed or the test has already destroyed the file system. The
  // handle is 0 then, and destroying handle 0 succeeds without effect.
  ~Built() { cdbDestroyFileSystem(&fs); }
  uint32_t fs = 0;
  uint32_t boot = 0;
  uint32_t zero = 0;
};

// docs/a.bin (narrow path), docs/<Unicode> (wide path where the kind has
// one), zero.dat (5,000 zero bytes; UDF: 3 blocks), boot.img.
void BuildTree(Kind kind, const Sources& s, Built& b) {
  // A failed ASSERT leaves just this function, so the caller has to ask HasFatalFailure() before
  // using the handles.
  uint32_t& fs = b.fs;
  switch (kind) {
    case Kind::kIso: ASSERT_EQ(cdbCreateISO9660FileSystem(1, &kIsoDate, &fs), 0) << g_lines; break;
    case Kind::kJoliet: ASSERT_EQ(cdbCreateJolietFileSystem(1, &kIsoDate, &fs), 0) << g_lines; break;
    case Kind::kRockRidge: ASSERT_EQ(cdbCreateRockRidgeFileSystem(1, &kIsoDate, &fs), 0) << g_lines; break;
    case Kind::kUdf: ASSERT_EQ(cdbCreateUDFFileSystem(&fs, 2, "UDF_VOL", &kUdfDate, &fs), 0) << g_lines; break;
    case Kind::kDvd: ASSERT_EQ(cdbCreateDVDFileSystem(&fs, 2, "DVD_VOL", &kUdfDate, &fs), 0) << g_lines; break;
  }
  // n takes the handles of nodes that no later step needs.
  uint32_t root = 0, docs = 0, n = 0;
  ASSERT_EQ(cdbGetFileSystemRootNode(fs, &root), 0);
  std::string a = s.root + "/a.bin", boot = s.root + "/boot.img";
  std::u16string wideB = s.Wide("b.txt");
  switch (kind) {
    case Kind::kIso:
      // In the add calls the second argument is the type: 1 for a directory, 0 for a file.
      ASSERT_EQ(cdbAddISO9660TreeNode(root, 1, 0, nullptr, &kIsoDate, "docs", 0, &docs), 0) << g_lines;
      ASSERT_EQ(cdbAddISO9660TreeNode(docs, 0, 0, a.c_str(), &kIsoDate, "a.bin", 0, &n), 0) << g_lines;
      // The plain ISO 9660 kind has no Unicode names, so only the host path is wide here and the
      // node gets an ordinary name.
      ASSERT_EQ(cdbAddISO9660TreeNodeW(docs, 0, 0, wideB.c_str(), &kIsoDate, "unicode.txt", 0, &n), 0) << g_lines;
      // A file without a host path is filled with zeros to the given size, which for the ISO 9660
      // family is in bytes.
      ASSERT_EQ(cdbAddISO9660TreeNode(root, 0, 0, nullptr, &kIsoDate, "zero.dat", 5000, &b.zero), 0);
      ASSERT_EQ(cdbAddISO9660TreeNode(root, 0, 0, boot.c_str(), &kIsoDate, "boot.img", 0, &b.boot), 0);
      break;
    case Kind::kJoliet:
      // The suffixes differ from those of the ISO 9660 calls: here the A form takes the narrow
      // path and the plain name takes the wide one.
      ASSERT_EQ(cdbAddJolietTreeNodeA(root, 1, 0, nullptr, &kIsoDate, "docs", u"docs", 0, &docs), 0) << g_lines;
      ASSERT_EQ(cdbAddJolietTreeNodeA(docs, 0, 0, a.c_str(), &kIsoDate, "a.bin", u"a.bin", 0, &n), 0);
      ASSERT_EQ(cdbAddJolietTreeNode(docs, 0, 0, wideB.c_str(), &kIsoDate, "unicode.txt", kUnicodeName, 0, &n), 0);
      ASSERT_EQ(cdbAddJolietTreeNodeA(root, 0, 0, nullptr, &kIsoDate, "zero.dat", u"zero.dat", 5000, &b.zero), 0);
      ASSERT_EQ(cdbAddJolietTreeNodeA(root, 0, 0, boot.c_str(), &kIsoDate, "boot.img", u"boot.img", 0, &b.boot), 0);
      break;
    case Kind::kRockRidge: {
      // The Rock Ridge call takes a narrow path, so this file is named by its UTF-8 path instead
      // of wideB.
      std::string b8 = s.root + "/b.txt";
      // A null date is accepted here, whereas the ISO 9660 call refuses one with status 22.
      ASSERT_EQ(cdbAddRockRidgeTreeNode(root, 1, 0, nullptr, nullptr, "DOCS", "docs", 0, nullptr, nullptr, &docs), 0)
          << g_lines;
      ASSERT_EQ(cdbAddRockRidgeTreeNode(docs, 0, 0, a.c_str(), &kIsoDate, "A.BIN;1", "a.bin", 0, nullptr, nullptr, &n),
                0);
      ASSERT_EQ(cdbAddRockRidgeTreeNode(docs, 0, 0, b8.c_str(), &kIsoDate, "Unicode name", kUnicodeUtf8, 0, nullptr,
                                        nullptr, &n),
                0);
      ASSERT_EQ(cdbAddRockRidgeTreeNode(root, 0, 0, nullptr, &kIsoDate, "ZERO.DAT;1", "zero.dat", 5000, nullptr,
                                        nullptr, &b.zero),
                0);
      ASSERT_EQ(cdbAddRockRidgeTreeNode(root, 0, 0, boot.c_str(), &kIsoDate, "BOOT.IMG;1", "boot.img", 0, nullptr,
                                        nullptr, &b.boot),
                0);
      break;
    }
    case Kind::kUdf:
    case Kind::kDvd: {
      bool dvd = kind == Kind::kDvd;
      ASSERT_EQ(cdbAddUDFTreeNode(root, 1, 0, nullptr, &kUdfDate, "docs", 0, &docs), 0) << g_lines;
      ASSERT_EQ(cdbAddUDFTreeNode(docs, 0, 0, a.c_str(), &kUdfDate, "a.bin", 0, &n), 0) << g_lines;
      // The DVD kind is read back through its ISO 9660 view, so it gets an 8-bit name with the
      // wide path, and the pure UDF kind gets the Unicode name.
      if (dvd)
        ASSERT_EQ(cdbAddUDFTreeNodeW(docs, 0, 0, wideB.c_str(), &kUdfDate, "unicode.txt", 0, &n), 0) << g_lines;
      else
        ASSERT_EQ(cdbAddUDFTreeNodeUnicodeW(docs, 0, 0, wideB.c_str(), &kUdfDate, kUnicodeName, 0, &n), 0) << g_lines;
      // UDF sizes are given in blocks, not bytes: 3 makes a file of 3 * 2048 = 6144 bytes.
      if (dvd)
        ASSERT_EQ(cdbAddUDFTreeNode(root, 0, 0, nullptr, &kUdfDate, "zero.dat", 3, &b.zero), 0) << g_lines;
      else
        ASSERT_EQ(cdbAddUDFTreeNodeUnicode(root, 0, 0, nullptr, &kUdfDate, u"zero.dat", 3, &b.zero), 0) << g_lines;
      ASSERT_EQ(cdbAddUDFTreeNode(root, 0, 0, boot.c_str(), &kUdfDate, "boot.img", 0, &b.boot), 0) << g_lines;
      break;
    }
  }
}

// The tree the kind's reader should give back, on the host.
std::string Expected(Kind kind, const Sources& s, const testrig::TempDir& dir) {
  // The tree is built from the source files themselves, so names and contents are checked
  // independently of the library. The folder must not exist yet, because copy_file fails on a file
  // already there.
  std::string want = dir.File("want");
  // ISO 9660 names and UDF 8-bit names are upper case; Unicode names stay.
  bool upper = kind == Kind::kIso || kind == Kind::kDvd || kind == Kind::kUdf;
  std::string docs = want + (upper ? "/DOCS" : "/docs");
  std::filesystem::create_directories(docs);
  std::filesystem::copy_file(s.root + "/a.bin", docs + (upper ? "/A.BIN" : "/a.bin"));
  // These are the kinds for which BuildTree passed the Unicode name for b.txt; the two functions
  // have to agree on this choice.
  bool unicode = kind != Kind::kIso && kind != Kind::kDvd;
  std::filesystem::copy_file(s.root + "/b.txt", docs + "/" + (unicode ? kUnicodeUtf8 : "UNICODE.TXT"));
  std::filesystem::copy_file(s.root + "/boot.img", want + (upper ? "/BOOT.IMG" : "/boot.img"));
  // UDF files were sized as 3 whole blocks, giving 6144 bytes; the others keep their exact 5000.
  size_t zeros = kind == Kind::kUdf || kind == Kind::kDvd ? 6144 : 5000;
  // This differs from upper for the UDF kind: zero.dat was added there through the Unicode call
  // and keeps its lower case, while the names added through the 8-bit call come back in upper
  // case.
  bool upperZero = kind == Kind::kIso || kind == Kind::kDvd;
  testrig::WriteFile(want + (upperZero ? "/ZERO.DAT" : "/zero.dat"), std::string(zeros, '\0'));
  return want;
}

TEST(CdbImageInterface, EachKindBuiltThroughTheInterfaceReadsBackEqual) {
  ZREQUIRE_TOOL("isoinfo");
  ZREQUIRE_TOOL("xorriso");
  ZREQUIRE_TOOL("udfinfo");
  ZREQUIRE_TOOL("7zz");
  // One kind with the tool command that unpacks it and the texts its descriptor dump must contain.
  // @IMG@ and @OUT@ are filled in per run, as the paths depend on the temporary folder.
  struct Case {
    Kind kind;
    const char* what;
    std::vector<std::string> extract;  // the tool that extracts the whole image into @OUT@
    std::vector<const char*> descriptor;  // texts of isoinfo -d or udfinfo
  };
  // Each command is steered to the naming layer under test: ecma119 with stripped names drops the
  // version suffix, and Rock Ridge is turned off to reach the Joliet tree. The DVD kind is
  // unpacked through ISO 9660 but inspected with udfinfo, so both its views are checked. The UDF
  // counts are the four files, and the root plus docs.
  const Case cases[] = {
      {Kind::kIso, "ISO 9660",
       {"xorriso", "-read_fs", "ecma119", "-ecma119_map", "stripped", "-osirrox", "on", "-indev", "@IMG@", "-extract",
        "/", "@OUT@"},
       {"Volume id: BACKUP", "Publisher id: THE PUBLISHER", "Application id: VANDREL_BOOTABLE", "El Torito"}},
      {Kind::kJoliet, "Joliet",
       {"xorriso", "-charset", "UTF-8", "-rockridge", "off", "-osirrox", "on", "-indev", "@IMG@", "-extract", "/",
        "@OUT@"},
       {"Volume id: BACKUP", "Joliet with UCS level 3 found", "El Torito"}},
      {Kind::kRockRidge, "Rock Ridge",
       {"osirrox", "-charset", "UTF-8", "-indev", "@IMG@", "-extract", "/", "@OUT@"},
       {"Volume id: BACKUP", "Rock Ridge signatures version 1 found", "El Torito"}},
      {Kind::kUdf, "UDF", {"7zz", "x", "-o@OUT@", "@IMG@"}, {"label=BACKUP", "numfiles=4", "numdirs=2"}},
      {Kind::kDvd, "DVD-Video bridge",
       {"xorriso", "-read_fs", "ecma119", "-ecma119_map", "stripped", "-osirrox", "on", "-indev", "@IMG@", "-extract",
        "/", "@OUT@"},
       {"label=BACKUP", "numfiles=4", "numdirs=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testrig::TempDir dir;
    Sources s(dir);
    // Created inside the loop so that each kind starts with a fresh library and an empty g_lines.
    Started lib;
    ASSERT_EQ(lib.status, 0);
    Built b;
    BuildTree(c.kind, s, b);
    // An ASSERT that fails in BuildTree does not stop this test by itself; without this line it
    // would go on with handles that are 0.
    if (testing::Test::HasFatalFailure()) return;
    // For UDF and DVD this replaces the volume name given at creation, which is why udfinfo is
    // expected to show BACKUP.
    ASSERT_EQ(cdbPutFSVolumeIdentifier(b.fs, "BACKUP"), 0);
    // The DVD kind counts as ISO 9660 here, because it accepts and returns these labels too.
    bool iso = c.kind != Kind::kUdf;
    if (iso) {
      // A null pointer leaves a field out, so just the publisher and the application are set.
      ASSERT_EQ(cdbPutISO9660Labels(b.fs, nullptr, nullptr, "THE PUBLISHER", nullptr, "VANDREL_BOOTABLE", nullptr,
                                    nullptr, nullptr),
                0);
      // The fields are up to 128 characters long, and the extra byte holds the terminator.
      char publisher[129] = {}, application[129] = {};
      ASSERT_EQ(cdbGetISO9660Labels(b.fs, nullptr, nullptr, publisher, nullptr, application, nullptr, nullptr, nullptr),
                0);
      EXPECT_STREQ(publisher, "THE PUBLISHER");
      EXPECT_STREQ(application, "VANDREL_BOOTABLE");
    }
    // El Torito boot entries are tested on the three pure ISO 9660 kinds; the UDF kind refuses
    // them.
    if (c.kind != Kind::kUdf && c.kind != Kind::kDvd) {
      ASSERT_EQ(cdbAddISO9660BootImageFile(b.fs, 1, 1, 0, 0, 4, b.boot), 0) << g_lines;
    }
    char volume[33] = {};
    ASSERT_EQ(cdbGetFSVolumeIdentifier(b.fs, volume), 0);
    EXPECT_STREQ(volume, "BACKUP");
    // Sizes, locations and blocks come from the finished layout, so labels and the boot entry must
    // all be set before this call.
    ASSERT_EQ(cdbBuildImage(b.fs), 0) << g_lines;
    std::string image = dir.File("image.iso");
    ASSERT_TRUE(WriteImage(b.fs, image)) << g_lines;

    // The zero file lies where the interface says, and is that long.
    uint32_t zeroAt = 0;
    int32_t zeroBlocks = 0;
    ASSERT_EQ(cdbGetFileLocation(b.zero, &zeroAt), 0);
    ASSERT_EQ(cdbGetFileSizeInLBs(b.zero, &zeroBlocks), 0);
    // 5000 bytes need 2.44 blocks, rounded up to 3, which is also the count given for UDF; one
    // number therefore fits every kind.
    EXPECT_EQ(zeroBlocks, 3);
    // Blocks 0 to 15 are the system area and volume descriptors start at 16, so file data has to
    // lie further on.
    EXPECT_GT(zeroAt, 16u);

    std::vector<std::string> check;
    if (c.kind == Kind::kUdf || c.kind == Kind::kDvd) check = {"udfinfo", image};
    else check = {"isoinfo", "-d", "-i", image};
    testrig::RunResult d = cdbtest::Tool(check);
    ASSERT_TRUE(d.ok()) << d.out << d.err;
    for (const char* text : c.descriptor) EXPECT_NE(d.out.find(text), std::string::npos) << text << "\n" << d.out;

    std::string out = dir.File("out");
    std::vector<std::string> argv;
    // Each argument is copied, filled in and then passed on. The marker is searched for inside the
    // text because 7zz takes its folder glued to the option, as in -o@OUT@.
    for (std::string a : c.extract) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"@IMG@", image}, {"@OUT@", out}})
        if (size_t p = a.find(from); p != std::string::npos) a.replace(p, from.size(), to);
      argv.push_back(a);
    }
    testrig::RunResult x = cdbtest::Tool(argv);
    ASSERT_TRUE(x.ok()) << x.out << x.err;
    EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(Expected(c.kind, s, dir)), testrig::TreeManifest(out)),
              "");
    EXPECT_EQ(cdbDestroyFileSystem(&b.fs), 0);
    // Destroying clears the caller's handle, so the second call made by the destructor of Built
    // finds 0.
    EXPECT_EQ(b.fs, 0u);
  }
}

TEST(CdbImageInterface, EveryEntryPointAnswers77BeforeTheLibraryStarts) {
  // Makes the stopped state certain whichever test ran before. When this test runs alone nothing
  // was ever started, so the call has to cope with that as well.
  cdbDone();
  // The handles stay 0, which a running library would refuse with 22. Getting 77 from the calls
  // shows that the check for a started library comes before the check of the handle.
  uint32_t h = 0, n = 0;
  int32_t t = 0;
  char text[256] = {};
  char16_t wide[256] = u"x";
  uint8_t block[2048];
  // The lambdas hold references to the locals above, so they share the same few buffers and
  // handles; that works because each call is expected to stop before using them.
  const std::pair<const char*, std::function<int32_t()>> calls[] = {
      {"cdbCreateISO9660FileSystem", [&] { return cdbCreateISO9660FileSystem(1, &kIsoDate, &h); }},
      {"cdbCreateJolietFileSystem", [&] { return cdbCreateJolietFileSystem(1, &kIsoDate, &h); }},
      {"cdbCreateRockRidgeFileSystem", [&] { return cdbCreateRockRidgeFileSystem(1, &kIsoDate, &h); }},
      {"cdbCreateUDFFileSystem", [&] { return cdbCreateUDFFileSystem(&h, 2, "V", &kUdfDate, &h); }},
      {"cdbCreateDVDFileSystem", [&] { return cdbCreateDVDFileSystem(&h, 2, "V", &kUdfDate, &h); }},
      {"cdbDestroyFileSystem", [&] { return cdbDestroyFileSystem(&h); }},
      {"cdbAddISO9660TreeNode", [&] { return cdbAddISO9660TreeNode(1, 1, 0, nullptr, &kIsoDate, "d", 0, &n); }},
      {"cdbAddJolietTreeNodeA", [&] { return cdbAddJolietTreeNodeA(1, 1, 0, nullptr, &kIsoDate, "d", u"d", 0, &n); }},
      {"cdbAddRockRidgeTreeNode",
       [&] { return cdbAddRockRidgeTreeNode(1, 1, 0, nullptr, nullptr, "D", "d", 0, nullptr, nullptr, &n); }},
      {"cdbAddUDFTreeNodeUnicode", [&] { return cdbAddUDFTreeNodeUnicode(1, 1, 0, nullptr, &kUdfDate, u"d", 0, &n); }},
      {"cdbRemoveTreeNode", [&] { return cdbRemoveTreeNode(&n); }},
      {"cdbGetFileSystemRootNode", [&] { return cdbGetFileSystemRootNode(h, &n); }},
      {"cdbGetParent", [&] { return cdbGetParent(n, &h); }},
      {"cdbGetFirstKid", [&] { return cdbGetFirstKid(n, &t, &h); }},
      {"cdbGetNextSibling", [&] { return cdbGetNextSibling(n, &t, &h); }},
      {"cdbGetNodeAttributes", [&] { return cdbGetNodeAttributes(n, &t); }},
      {"cdbGetTreeNodeName", [&] { return cdbGetTreeNodeName(n, wide); }},
      {"cdbSetTreeNodeName", [&] { return cdbSetTreeNodeName(n, u"x"); }},
      {"cdbVerifyName", [&] { return cdbVerifyName(h, wide, 0); }},
      {"cdbPutFSVolumeIdentifier", [&] { return cdbPutFSVolumeIdentifier(h, "V"); }},
      {"cdbGetFSVolumeIdentifier", [&] { return cdbGetFSVolumeIdentifier(h, text); }},
      {"cdbPutISO9660Labels",
       [&] { return cdbPutISO9660Labels(h, "S", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"cdbGetISO9660Labels",
       [&] { return cdbGetISO9660Labels(h, text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"cdbPutJolietLabels",
       [&] {
         return cdbPutJolietLabels(h, u"V", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {"cdbAddISO9660BootImageFile", [&] { return cdbAddISO9660BootImageFile(h, 0, 0, 0, n); }},
      {"cdbBuildImage", [&] { return cdbBuildImage(h); }},
      {"cdbGetImageSizeInLBs", [&] { return cdbGetImageSizeInLBs(h, &t); }},
      {"cdbGetFSFirstLBA", [&] { return cdbGetFSFirstLBA(h, &t); }},
      {"cdbPutFSFirstLBA", [&] { return cdbPutFSFirstLBA(h, 0); }},
      {"cdbGetFileLocation", [&] { return cdbGetFileLocation(n, reinterpret_cast<uint32_t*>(&t)); }},
      {"cdbGetFileSizeInLBs", [&] { return cdbGetFileSizeInLBs(n, &t); }},
      {"cdbGetImageData", [&] { return cdbGetImageData(h, 0, block); }},
      {"cdbImportTrack", [&] { return cdbImportTrack(h, 1, 1, 0); }},
      {"cdbImportImage", [&] { return cdbImportImage(h, "/nonexistent", 0); }},
  };
  for (const auto& [name, call] : calls) {
    // With the library stopped there is no Sink to receive the messages, so they are caught on
    // standard output.
    testing::internal::CaptureStdout();
    int32_t s = call();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s, 77) << name;
    // The message is not uniform: the label getter prints nothing, the destroy call words its line
    // differently, and for cdbImportTrack the status alone is checked.
    if (std::strcmp(name, "cdbGetISO9660Labels") == 0) {
      EXPECT_EQ(out, "") << "no line of its own";
    } else if (std::strcmp(name, "cdbDestroyFileSystem") == 0) {
      EXPECT_NE(out.find("cdbDestroyFileSystem(): EXITing with failure, library was NOT initialized, status 77"),
                std::string::npos) << out;
    } else if (std::strcmp(name, "cdbImportTrack") != 0) {
      EXPECT_NE(out.find(std::string(name) + "(): EXITing with failure, library was NOT initialized properly"),
                std::string::npos) << name << ": " << out;
    }
  }
}

TEST(CdbImageInterface, RefusalsOfHandlesArgumentsAndStates) {
  Started lib;
  ASSERT_EQ(lib.status, 0);
  testrig::TempDir dir;
  std::string file = dir.File("f.bin");
  cdbtest::WritePattern(file, 10000, 1);
  Built iso, udf, stale;
  uint32_t root = 0, sub = 0, f = 0, udfRoot = 0, udfFile = 0, gone = 0;
  ASSERT_EQ(cdbCreateISO9660FileSystem(1, &kIsoDate, &iso.fs), 0);
  ASSERT_EQ(cdbCreateUDFFileSystem(&udf, 2, "U", &kUdfDate, &udf.fs), 0);
  ASSERT_EQ(cdbCreateISO9660FileSystem(1, &kIsoDate, &stale.fs), 0);
  // Destroying sets the variable in stale to 0, so the old value is saved first to try a handle
  // that was once valid.
  uint32_t staleFs = stale.fs, staleRoot = 0;
  ASSERT_EQ(cdbGetFileSystemRootNode(stale.fs, &staleRoot), 0);
  ASSERT_EQ(cdbGetFileSystemRootNode(iso.fs, &root), 0);
  ASSERT_EQ(cdbGetFileSystemRootNode(udf.fs, &udfRoot), 0);
  ASSERT_EQ(cdbAddISO9660TreeNode(root, 1, 0, nullptr, &kIsoDate, "sub", 0, &sub), 0);
  ASSERT_EQ(cdbAddISO9660TreeNode(root, 0, 0, file.c_str(), &kIsoDate, "f.bin", 0, &f), 0);
  ASSERT_EQ(cdbAddUDFTreeNode(udfRoot, 0, 0, file.c_str(), &kUdfDate, "f.bin", 0, &udfFile), 0);
  ASSERT_EQ(cdbAddISO9660TreeNode(sub, 0, 0, nullptr, &kIsoDate, "gone", 10, &gone), 0);
  // Saved for the same reason, as removal also clears the caller's handle.
  uint32_t staleNode = gone;
  ASSERT_EQ(cdbRemoveTreeNode(&gone), 0);
  EXPECT_EQ(gone, 0u);
  ASSERT_EQ(cdbDestroyFileSystem(&stale.fs), 0);
  const uint8_t shortPx[4] = {'P', 'X', 2, 1};  // a length below the entry's own header
  uint8_t block[2048];
  uint32_t n = 0, lba = 0, off = 0;
  int32_t t = 0;
  char16_t eight[8];
  // One call and the status it must return. The text names the row in a failure, since all rows
  // share one EXPECT line.
  struct Row {
    const char* what;
    std::function<int32_t()> call;
    int32_t want;
  };
  // The rows run in order on the same trees and must leave them unchanged, as the later steps
  // build on them. The row that asks for blocks before the build needs status 77, so no earlier
  // row may build iso. The row with a null buffer expects 14 on that same unbuilt image, which
  // shows that the buffer is checked first.
  const Row rows[] = {
      {"build: handle 0", [&] { return cdbBuildImage(0); }, 22},
      {"build: destroyed file system", [&] { return cdbBuildImage(staleFs); }, 22},
      {"build: a node handle", [&] { return cdbBuildImage(root); }, 22},
      {"root of a node handle", [&] { return cdbGetFileSystemRootNode(root, &n); }, 22},
      {"root node of a destroyed file system", [&] { return cdbGetNodeAttributes(staleRoot, &t); }, 22},
      {"import track 0", [&] { return cdbImportTrack(iso.fs, 1, 0, 0); }, 22},
      {"add under a file-system handle",
       [&] { return cdbAddISO9660TreeNode(iso.fs, 1, 0, nullptr, &kIsoDate, "d", 0, &n); }, 22},
      {"add under a removed node",
       [&] { return cdbAddISO9660TreeNode(staleNode, 1, 0, nullptr, &kIsoDate, "d", 0, &n); }, 22},
      {"add under a file", [&] { return cdbAddISO9660TreeNode(f, 1, 0, nullptr, &kIsoDate, "d", 0, &n); }, 22},
      {"add of type 2", [&] { return cdbAddISO9660TreeNode(root, 2, 0, nullptr, &kIsoDate, "d", 0, &n); }, 22},
      {"add without date", [&] { return cdbAddISO9660TreeNode(root, 1, 0, nullptr, nullptr, "d", 0, &n); }, 22},
      {"add without out pointer",
       [&] { return cdbAddISO9660TreeNode(root, 1, 0, nullptr, &kIsoDate, "d", 0, nullptr); }, 22},
      {"add from a missing file",
       [&] { return cdbAddISO9660TreeNode(root, 0, 0, "/nonexistent/x", &kIsoDate, "x", 0, &n); }, 2},
      {"Joliet node in an ISO 9660 tree",
       [&] { return cdbAddJolietTreeNodeA(root, 1, 0, nullptr, &kIsoDate, "d", u"d", 0, &n); }, 22},
      {"Rock Ridge node in an ISO 9660 tree",
       [&] { return cdbAddRockRidgeTreeNode(root, 1, 0, nullptr, nullptr, "D", "d", 0, nullptr, nullptr, &n); }, 22},
      {"UDF node in an ISO 9660 tree",
       [&] { return cdbAddUDFTreeNode(root, 1, 0, nullptr, &kUdfDate, "d", 0, &n); }, 22},
      {"ISO 9660 node in a UDF tree",
       [&] { return cdbAddISO9660TreeNode(udfRoot, 1, 0, nullptr, &kIsoDate, "d", 0, &n); }, 22},
      {"remove the root", [&] { n = root; return cdbRemoveTreeNode(&n); }, 22},
      {"remove a removed node", [&] { n = staleNode; return cdbRemoveTreeNode(&n); }, 22},
      {"remove without pointer", [&] { return cdbRemoveTreeNode(nullptr); }, 22},
      {"destroy without pointer", [&] { return cdbDestroyFileSystem(nullptr); }, 22},
      {"destroy handle 0", [&] { n = 0; return cdbDestroyFileSystem(&n) == 0 && n == 0 ? 0 : -1; }, 0},
      {"image data without buffer", [&] { return cdbGetImageData(iso.fs, 0, nullptr); }, 14},
      {"image data before the build", [&] { return cdbGetImageData(iso.fs, 0, block); }, 77},
      {"image data of a node handle", [&] { return cdbGetImageData(f, 0, block); }, 22},
      {"Joliet labels on ISO 9660",
       [&] {
         return cdbPutJolietLabels(iso.fs, u"V", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
       },
       22},
      {"ISO 9660 labels on UDF",
       [&] { return cdbPutISO9660Labels(udf.fs, "S", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
       22},
      {"boot entry on UDF", [&] { return cdbAddISO9660BootImageFile(udf.fs, 0, 0, 4, udfFile); }, 22},
      {"boot image a directory", [&] { return cdbAddISO9660BootImageFile(iso.fs, 0, 0, 4, sub); }, 22},
      {"boot image of another tree", [&] { return cdbAddISO9660BootImageFile(iso.fs, 0, 0, 4, udfFile); }, 22},
      {"first LBA below 0", [&] { return cdbPutFSFirstLBA(iso.fs, -1); }, 22},
      {"first LBA without out", [&] { return cdbGetFSFirstLBA(iso.fs, nullptr); }, 22},
      {"location of handle 0", [&] { return cdbGetFileLocation(0, &lba); }, 22},
      {"size of a file-system handle", [&] { return cdbGetFileSizeInLBs(iso.fs, &t); }, 22},
      {"record location of handle 0", [&] { return cdbGetNodeDirectoryRecordLocation(0, &lba, &off); }, 22},
      {"record location of a UDF node", [&] { return cdbGetNodeDirectoryRecordLocation(udfFile, &lba, &off); }, 22},
      {"verify with 7 units", [&] { return cdbVerifyNameEx(iso.fs, u"name", 0, eight, 7); }, 22},
      {"verify without file system", [&] { return cdbVerifyNameEx(0, u"name", 0, eight, 8); }, 22},
      {"rename without name", [&] { return cdbSetTreeNodeName(f, nullptr); }, 22},
      {"extract a directory", [&] { return cdbExtractFile(sub, dir.File("x").c_str(), nullptr, 0); }, 22},
      {"extract handle 0", [&] { return cdbExtractFile(0, dir.File("x").c_str(), nullptr, 0); }, 22},
      {"extract into a missing folder", [&] { return cdbExtractFile(f, "/nonexistent/x", nullptr, 0); }, 2},
      {"import into UDF from a drive", [&] { return cdbImportTrack(udf.fs, 1, 1, 0); }, 22},
      {"import a missing image", [&] { return cdbImportImage(iso.fs, "/nonexistent.iso", 0); }, 2},
  };
  // EXPECT lets the remaining rows run after a failure, so one run shows every wrong status.
  for (const Row& r : rows) EXPECT_EQ(r.call(), r.want) << r.what << "\n" << g_lines;
  // These are looked for after all rows have run, so they prove that a line was reported but not
  // which row caused it. Several are just the start of a line.
  for (const char* line : {
           "\ncdbAddRockRidgeTreeNode(): EXITing with failure, invalid address for owner file system, status 22",
           "cdbAddISO9660TreeNode(): EXITing with failure, invalid input parameter(s), status 22",
           "cdbAddISO9660BootImageFile(): Boot image must be a file. EXITing with failure, invalid input parameter",
           "cdbAddISO9660BootImageFile(): GetISO9660 failed. EXITing with failure",
           "cdbRemoveTreeNode(): EXITing with failure, invalid address for parent tree node, status 22",
           "cdbGetImageData(): EXITing with failure, data buffer pointer is invalid, status 14 ( 0xE )",
           "cdbGetImageData(): EXITing with failure, file system handle is invalid, status 22",
           "cdbGetFileLocation(): EXITing with failure, bad node handle, status 22",
           "cdbGetFSFirstLBA(): EXITing with failure, invalid user buffer parameter, status 22",
           "cdbVerifyNameEx(): EXITing with failure, invalid input parameter(s), status 22",
           "cdbExtractFile(): EXITing with failure, No file reader object found, status 22",
           "cdbImportTrack() GetISO9660 failed. EXITing with failure",
           "Exiting  with failure, error code 22(0x0016).",
       })
    EXPECT_NE(g_lines.find(line), std::string::npos) << line;

  // A Rock Ridge entry whose length cannot be is refused.
  Built rr;
  uint32_t rrRoot = 0;
  ASSERT_EQ(cdbCreateRockRidgeFileSystem(1, &kIsoDate, &rr.fs), 0);
  ASSERT_EQ(cdbGetFileSystemRootNode(rr.fs, &rrRoot), 0);
  // The entry claims 2 bytes, while signature, length and version alone take 4; walking such
  // entries by their length would land inside the header.
  EXPECT_EQ(cdbAddRockRidgeTreeNode(rrRoot, 1, 0, nullptr, nullptr, "D", "d", 0, shortPx, nullptr, &n), 22);

  // Boot entries: at most 16, and a node in one stays while the entry does.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(cdbAddISO9660BootImageFile(iso.fs, 0, 0, 4, f), 0) << i;
  // All sixteen entries point at the same file, so the limit counts entries and not distinct boot
  // images.
  EXPECT_EQ(cdbAddISO9660BootImageFile(iso.fs, 0, 0, 4, f), 22);
  EXPECT_NE(g_lines.find("Must be no more then 16 entries; exiting"), std::string::npos);
  // The call may clear the handle it is given, so it gets a copy and f keeps its value.
  n = f;
  EXPECT_EQ(cdbRemoveTreeNode(&n), 22);

  // After a build blocks are served; after a change of the tree no longer.
  ASSERT_EQ(cdbBuildImage(iso.fs), 0) << g_lines;
  int32_t blocks = 0;
  ASSERT_EQ(cdbGetImageSizeInLBs(iso.fs, &blocks), 0);
  // The valid addresses run from 0 to blocks - 1 here; the last one is served and its neighbour,
  // like -1, is refused.
  EXPECT_EQ(cdbGetImageData(iso.fs, blocks - 1, block), 0);
  EXPECT_EQ(cdbGetImageData(iso.fs, blocks, block), 22);
  EXPECT_EQ(cdbGetImageData(iso.fs, -1, block), 22);
  ASSERT_EQ(cdbAddISO9660TreeNode(root, 0, 0, nullptr, &kIsoDate, "new", 10, &n), 0);
  EXPECT_EQ(cdbGetImageData(iso.fs, 0, block), 77);
  // Taking the new node out again gives back the tree that was built, but the layout stays
  // invalid. Any change calls for a new build, even one that cancels another.
  ASSERT_EQ(cdbRemoveTreeNode(&n), 0);
  EXPECT_EQ(cdbGetImageData(iso.fs, 0, block), 77);
  ASSERT_EQ(cdbBuildImage(iso.fs), 0);
  EXPECT_EQ(cdbGetImageData(iso.fs, 0, block), 0);
}

// A progress callback whose nonzero result stops the extraction. It gets the count of blocks so
// far and lets the copy run until 20 are done.
int32_t StopAfterFirstChunk(int32_t blocks, int32_t user) { return blocks >= 20 ? 1 : 0; }

// A failed lookup gives "?" so that the comparison in the test fails with something readable, as
// the function has no other way to report it.
std::u16string NameOf(uint32_t node) {
  char16_t name[kCdbNameUnits] = {};
  if (cdbGetTreeNodeName(node, name) != 0) return u"?";
  return name;
}

TEST(CdbImageInterface, NamesNavigationAndExtraction) {
  Started lib;
  ASSERT_EQ(lib.status, 0);
  testrig::TempDir dir;
  std::string big = dir.File("big.bin");
  // 100000 bytes take 49 blocks, enough for a stop after 20 to leave a clearly incomplete file.
  cdbtest::WritePattern(big, 100000, 7);
  Built udf, iso;
  uint32_t root = 0, a = 0, b = 0, c = 0, zero = 0, isoRoot = 0, isoZero = 0, isoBig = 0;
  ASSERT_EQ(cdbCreateUDFFileSystem(&udf, 2, "U", &kUdfDate, &udf.fs), 0);
  ASSERT_EQ(cdbGetFileSystemRootNode(udf.fs, &root), 0);
  ASSERT_EQ(cdbAddUDFTreeNodeUnicode(root, 1, 0, nullptr, &kUdfDate, u"A", 0, &a), 0);
  ASSERT_EQ(cdbAddUDFTreeNodeUnicode(root, 0, 0, big.c_str(), &kUdfDate, u"B", 0, &b), 0);
  ASSERT_EQ(cdbAddUDFTreeNodeUnicode(root, 0, 0, nullptr, &kUdfDate, u"C", 3, &c), 0);
  // Despite its name, zero holds a directory: the type wins, and the path, which does not exist,
  // is not opened.
  ASSERT_EQ(cdbAddUDFTreeNodeUnicode(a, 1, 0, "ignored", &kUdfDate, u"dir", 99, &zero), 0)
      << "a directory ignores path and size";

  // Children newest first, with their types; the parent of the root is 0.
  uint32_t kid = 0, parent = 7;
  int32_t type = -1;
  ASSERT_EQ(cdbGetFirstKid(root, &type, &kid), 0);
  EXPECT_EQ(kid, c);
  EXPECT_EQ(type, 0);
  // The handle goes in by value and the next one comes out through the pointer, so one variable
  // can walk the whole list.
  ASSERT_EQ(cdbGetNextSibling(kid, &type, &kid), 0);
  EXPECT_EQ(kid, b);
  ASSERT_EQ(cdbGetNextSibling(kid, &type, &kid), 0);
  EXPECT_EQ(kid, a);
  EXPECT_EQ(type, 1);
  ASSERT_EQ(cdbGetNextSibling(kid, &type, &kid), 0);
  // The end of the list is a success with handle 0 and type 0, not an error status.
  EXPECT_EQ(kid, 0u);
  EXPECT_EQ(type, 0);
  // Asking a file for children is likewise allowed and gives handle 0.
  ASSERT_EQ(cdbGetFirstKid(c, &type, &kid), 0);
  EXPECT_EQ(kid, 0u);
  ASSERT_EQ(cdbGetParent(zero, &parent), 0);
  EXPECT_EQ(parent, a);
  ASSERT_EQ(cdbGetParent(root, &parent), 0);
  EXPECT_EQ(parent, 0u);
  ASSERT_EQ(cdbGetNodeAttributes(a, &type), 0);
  EXPECT_EQ(type, 1);
  int32_t dirBlocks = -1;
  ASSERT_EQ(cdbGetFileSizeInLBs(zero, &dirBlocks), 0);
  // A directory without children reports no blocks before a build; the 99 passed at creation has
  // no effect.
  EXPECT_EQ(dirBlocks, 0);

  // Renaming: an empty name is six underscores, forbidden units become '_'.
  ASSERT_EQ(cdbSetTreeNodeName(b, u""), 0);
  // Note the lengths: renaming to an empty name gives six underscores, while verifying one below
  // gives seven.
  EXPECT_EQ(NameOf(b), u"______");
  ASSERT_EQ(cdbSetTreeNodeName(b, u"a:b*c"), 0);
  EXPECT_EQ(NameOf(b), u"a_b_c");

  // Verification: reserved device names lose their first letter.
  struct Verify {
    const char16_t* in;
    const char16_t* out;
  };
  // The first letter is replaced by an underscore, whatever the case of the name. COMX and AUXI
  // pass unchanged: COM needs a digit after it, and AUX counts only as the whole name.
  const Verify names[] = {{u"con", u"_on"},       {u"LPT1", u"_PT1"}, {u"clock$", u"_lock$"}, {u"COMX", u"COMX"},
                          {u"AUXI", u"AUXI"},     {u"", u"_______"},  {u"a:b", u"a_b"},      {u"nul", u"_ul"}};
  for (const Verify& v : names) {
    char16_t buffer[kCdbNameUnits] = {};
    // cdbVerifyName rewrites its argument in place, so each name is copied into a full-size buffer
    // first.
    OsWrap_WideCopy(buffer, v.in);
    ASSERT_EQ(cdbVerifyName(udf.fs, buffer, 0), 0);
    EXPECT_EQ(std::u16string(buffer), std::u16string(v.out)) << CdbUtf16ToUtf8(std::u16string(v.in));
  }
  // The ISO 9660 rewrite of seven underscores is longer than the name: it
  // is cut to the caller's 8 units (a heap buffer, so a unit more would show).
  ASSERT_EQ(cdbCreateISO9660FileSystem(1, &kIsoDate, &iso.fs), 0);
  // Filled with x and exactly 8 units long, so a missing terminator shows up as well. Eight is
  // also the smallest size accepted; 7 is refused in the test above.
  std::vector<char16_t> eight(8, u'x');
  ASSERT_EQ(cdbVerifyNameEx(iso.fs, u"", 0, eight.data(), 8), 0);
  EXPECT_EQ(std::u16string(eight.data()), u"_______");
  ASSERT_EQ(cdbVerifyNameEx(iso.fs, u"my file.txt", 0, eight.data(), 8), 0);
  // Eleven units are cut to seven plus the terminator, so the extension is lost along with the
  // dot.
  EXPECT_EQ(std::u16string(eight.data()), u"MY_FILE");

  // Extraction: exact sizes, zeros for zero content, a stop after a chunk.
  ASSERT_EQ(cdbGetFileSystemRootNode(iso.fs, &isoRoot), 0);
  ASSERT_EQ(cdbAddISO9660TreeNode(isoRoot, 0, 0, nullptr, &kIsoDate, "zero", 5000, &isoZero), 0);
  ASSERT_EQ(cdbAddISO9660TreeNode(isoRoot, 0, 0, big.c_str(), &kIsoDate, "big", 0, &isoBig), 0);
  std::string out = dir.File("out.bin");
  testrig::WriteFile(out, std::string(200000, 'x'));  // an older, longer file
  // Neither file system has been built yet; extraction reads from the node's own source and needs
  // no layout.
  ASSERT_EQ(cdbExtractFile(isoZero, out.c_str(), nullptr, 0), 0) << g_lines;
  // The old file had 200000 bytes, so an exact match proves that it was cut and not just
  // overwritten at the front.
  EXPECT_EQ(testrig::ReadFile(out), std::string(5000, '\0'));
  ASSERT_EQ(cdbExtractFile(c, out.c_str(), nullptr, 0), 0);
  EXPECT_EQ(testrig::ReadFile(out), std::string(6144, '\0'));
  ASSERT_EQ(cdbExtractFile(isoBig, out.c_str(), nullptr, 0), 0);
  EXPECT_EQ(testrig::Sha256(out), testrig::Sha256(big));
  // Stopping by callback has a status of its own, 103, distinct from a refusal or a missing file.
  EXPECT_EQ(cdbExtractFile(b, out.c_str(), StopAfterFirstChunk, 0), 103);
  // The part already written stays on disk: 20 blocks of 2048 bytes are 40960.
  EXPECT_EQ(testrig::ReadFile(out), testrig::ReadFile(big).substr(0, 40960));

  // The directory record of a node lies where the interface says.
  ASSERT_EQ(cdbBuildImage(iso.fs), 0);
  uint32_t lba = 0, off = 0;
  ASSERT_EQ(cdbGetNodeDirectoryRecordLocation(isoBig, &lba, &off), 0);
  uint8_t block[2048];
  ASSERT_EQ(cdbGetImageData(iso.fs, static_cast<int32_t>(lba), block), 0);
  // The name has 6 bytes at offsets 33 to 38 of the record, so its last byte must still lie inside
  // this block before it is read.
  ASSERT_LT(off + 33 + 5, 2048u);
  // Byte 32 of the record is the length of the name that follows it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + off + 33), block[off + 32]), "BIG.;1");
  uint32_t bigAt = 0;
  ASSERT_EQ(cdbGetFileLocation(isoBig, &bigAt), 0);
  // The little-endian copy of the extent starts at byte 2; it must name the same block as the
  // file's own location.
  EXPECT_EQ(block[off + 2] | block[off + 3] << 8 | block[off + 4] << 16 | block[off + 5] << 24,
            static_cast<int>(bigAt));
}

TEST(CdbImageInterface, ImportedImageRebuiltWithANewFileReadsBack) {
  ZREQUIRE_TOOL("osirrox");
  Started lib;
  ASSERT_EQ(lib.status, 0);
  testrig::TempDir dir;
  std::string want = dir.File("want");
  // This folder is both the source of the files and the tree expected at the end.
  std::filesystem::create_directories(want + "/old dir");
  cdbtest::WritePattern(want + "/old dir/kept.bin", 50000, 1);
  cdbtest::WritePattern(want + "/added.txt", 700, 2);
  std::string first = dir.File("first.iso"), second = dir.File("second.iso");
  {
    // The scope destroys the first file system before the import, so the second can know its
    // contents from first.iso alone.
    Built b;
    uint32_t root = 0, d = 0, n = 0;
    ASSERT_EQ(cdbCreateRockRidgeFileSystem(1, &kIsoDate, &b.fs), 0);
    ASSERT_EQ(cdbGetFileSystemRootNode(b.fs, &root), 0);
    ASSERT_EQ(cdbAddRockRidgeTreeNode(root, 1, 0, nullptr, &kIsoDate, "OLD_DIR", "old dir", 0, nullptr, nullptr, &d), 0);
    std::string kept = want + "/old dir/kept.bin";
    ASSERT_EQ(cdbAddRockRidgeTreeNode(d, 0, 0, kept.c_str(), &kIsoDate, "KEPT.BIN;1", "kept.bin", 0, nullptr, nullptr,
                                      &n),
              0);
    // A name with a slash would be two components on the reading host.
    ASSERT_EQ(cdbAddRockRidgeTreeNode(root, 0, 0, nullptr, &kIsoDate, "SLASH.;1", "a/b", 3, nullptr, nullptr, &n), 0);
    ASSERT_EQ(cdbBuildImage(b.fs), 0);
    ASSERT_TRUE(WriteImage(b.fs, first));
  }
  // Added once the first image is written: the slash in a/b has become an underscore, and the file
  // holds the 3 zero bytes it was created with.
  testrig::WriteFile(want + "/a_b", std::string(3, '\0'));
  Built b;
  uint32_t root = 0, n = 0;
  ASSERT_EQ(cdbCreateRockRidgeFileSystem(1, &kIsoDate, &b.fs), 0);
  ASSERT_EQ(cdbImportImage(b.fs, first.c_str(), 0), 0) << g_lines;
  // The root is fetched after the import, and the new file then joins the imported entries beneath
  // it.
  ASSERT_EQ(cdbGetFileSystemRootNode(b.fs, &root), 0);
  std::string added = want + "/added.txt";
  ASSERT_EQ(cdbAddRockRidgeTreeNode(root, 0, 0, added.c_str(), &kIsoDate, "ADDED.TXT;1", "added.txt", 0, nullptr,
                                    nullptr, &n),
            0);
  ASSERT_EQ(cdbBuildImage(b.fs), 0) << g_lines;
  ASSERT_TRUE(WriteImage(b.fs, second));
  std::string out = dir.File("out");
  testrig::RunResult x = cdbtest::Tool({"osirrox", "-indev", second, "-extract", "/", out});
  ASSERT_TRUE(x.ok()) << x.out << x.err;
  EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(want), testrig::TreeManifest(out)), "");
}

TEST(CdbImageInterface, LabelsAreCutToTheirFieldsAndWritten) {
  Started lib;
  ASSERT_EQ(lib.status, 0);
  Built joliet, dvd;
  ASSERT_EQ(cdbCreateJolietFileSystem(1, &kIsoDate, &joliet.fs), 0);
  const char16_t* longLabel = u"A Joliet label longer than fifteen units";
  ASSERT_EQ(cdbPutJolietLabels(joliet.fs, longLabel, u"The application", nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, u"bibliography-file-of-more-than-17"),
            0);
  // system starts with text because its field was never set: the getter must overwrite it with an
  // empty string instead of leaving it alone.
  char16_t volume[64] = {}, application[64] = {}, system[64] = u"untouched", bib[64] = {};
  ASSERT_EQ(cdbGetJolietLabels(joliet.fs, volume, application, system, nullptr, nullptr, nullptr, nullptr, nullptr,
                               bib),
            0);
  // The field in the descriptor has 16 units, but the interface keeps 15 of them.
  EXPECT_EQ(std::u16string(volume), std::u16string(longLabel).substr(0, 15));
  EXPECT_EQ(std::u16string(application), u"The application");
  EXPECT_EQ(std::u16string(system), u"") << "an empty field is copied too";
  // This is the first 17 units of the name given above.
  EXPECT_EQ(std::u16string(bib), u"bibliography-file");
  ASSERT_EQ(cdbPutISO9660Labels(joliet.fs, std::string(40, 'S').c_str(), nullptr, nullptr, nullptr, nullptr,
                                std::string(50, 'C').c_str(), nullptr, nullptr),
            0);
  char sys[33] = {}, copyright[38] = {};
  ASSERT_EQ(cdbGetISO9660Labels(joliet.fs, sys, nullptr, nullptr, nullptr, nullptr, copyright, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(sys), std::string(32, 'S'));
  EXPECT_EQ(std::string(copyright), std::string(37, 'C'));
  // This sets the ISO 9660 volume name; the descriptor check below shows that the Joliet label set
  // earlier is left as it was.
  ASSERT_EQ(cdbPutFSVolumeIdentifier(joliet.fs, std::string(40, 'V').c_str()), 0);
  char id[33] = {};
  ASSERT_EQ(cdbGetFSVolumeIdentifier(joliet.fs, id), 0);
  EXPECT_EQ(std::string(id), std::string(32, 'V'));
  // Cutting a label is reported but still succeeds. Either of the 40-character labels can have
  // caused this line, as both fields hold 32.
  EXPECT_NE(g_lines.find("too long (40 should be 32)"), std::string::npos) << g_lines;

  // The supplementary descriptor carries the Joliet label big-endian.
  ASSERT_EQ(cdbBuildImage(joliet.fs), 0);
  bool found = false;
  // Volume descriptors start at block 16, and the position of the supplementary one is not fixed
  // here, so a few blocks are searched.
  for (int32_t lba = 16; lba <= 20 && !found; ++lba) {
    uint8_t block[2048];
    ASSERT_EQ(cdbGetImageData(joliet.fs, lba, block), 0);
    // Type 2 with the identifier CD001 marks a supplementary descriptor; all others are skipped.
    if (block[0] != 2 || std::memcmp(block + 1, "CD001", 5) != 0) continue;
    found = true;
    std::u16string label;
    // The volume identifier takes bytes 40 to 71, that is 16 units with the high byte first.
    for (int i = 0; i < 16; ++i) label.push_back(static_cast<char16_t>(block[40 + 2 * i] << 8 | block[41 + 2 * i]));
    // The label fills 15 units, and the last one is a padding space.
    EXPECT_EQ(label, std::u16string(longLabel).substr(0, 15) + u" ");
  }
  EXPECT_TRUE(found);

  // The DVD-Video kind keeps its ISO 9660 labels in its ISO 9660 view.
  ASSERT_EQ(cdbCreateDVDFileSystem(&dvd, 2, "MOVIE", &kUdfDate, &dvd.fs), 0);
  ASSERT_EQ(cdbPutISO9660Labels(dvd.fs, nullptr, nullptr, "PUB", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  char publisher[129] = {};
  ASSERT_EQ(cdbGetISO9660Labels(dvd.fs, nullptr, nullptr, publisher, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(publisher, "PUB");
  EXPECT_EQ(cdbGetFSVolumeIdentifier(dvd.fs, id), 0);
  // No volume name was put on this file system, so the one given at creation is returned.
  EXPECT_STREQ(id, "MOVIE");
}

}  // namespace
