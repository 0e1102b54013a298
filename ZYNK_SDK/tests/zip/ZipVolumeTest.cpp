// ZIP archives as volumes, against zip and unzip: the archives list and read
// as unzip extracts them (with folder entries, without them, stored, and
// encrypted), reads in any order give the same bytes, and names that no
// path may carry are never served.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using fattest::CMounted;
using testrig::RunTool;

// An empty result stands for a missing shared folder. Joining regardless would give a path at the
// root such as "/plain.zip".
std::string Fixture(const std::string& file) {
  const std::string dir = testrig::SharedImage("zip-archives");
  return dir.empty() ? "" : dir + "/" + file;
}

// Reads a file through an open handle, giving the archive a password first
// when there is one; the error of the first failing call.
std::uint32_t ReadWhole(ZYNK::CZYNK* z, const std::string& path, const char* password, std::string* data,
                        std::uint64_t from = 0, std::uint32_t most = ~0u) {
  // Starts as null so that the close at the end is skipped when Open failed without giving a
  // handle.
  void* h = nullptr;
  data->clear();
  std::uint32_t rc = z->Open(h, ZYNK::STR_CHAR, path.c_str(), 0);
  // The order matters: the password goes in while the file is open.
  // EncryptedEntriesReadWithTheirPasswordOnly checks that one given before the open does not
  // count.
  if (rc == 0 && password != nullptr) {
    rc = z->FsIoControl(280, password, std::uint32_t(strlen(password)), nullptr, 0, nullptr);
  }
  if (rc == 0) rc = z->Seek(h, from, ZYNK::SEEK_ORIG_START);
  std::string buffer(100000, '\0');
  while (rc == 0 && data->size() < most) {
    std::uint32_t done = 0;
    // Caps the request at what is left of `most`. With most = 150000 the first read asks for
    // 100000 bytes and the second for 50000.
    const std::uint32_t want = std::uint32_t(std::min<std::uint64_t>(buffer.size(), most - data->size()));
    rc = z->Read(done, buffer.data(), want, h);
    // Zero bytes end the loop with rc as it stands, so 0 at the end of the file. A read that fails
    // but still hands out bytes has them appended before rc ends the loop, which is how callers
    // can compare what came out ahead of an error.
    if (done == 0) break;
    data->append(buffer, 0, done);
  }
  if (h != nullptr) (void)z->Close(h);
  return rc;
}

TEST(ZipVolume, ArchivesListAndReadAsUnzipExtractsThem) {
  ZREQUIRE_TOOL("unzip");
  for (const char* archive : {"plain.zip", "nodirs.zip", "stored.zip"}) {
    SCOPED_TRACE(archive);
    testrig::TempDir dir;
    auto unzip = RunTool({"unzip", "-qq", Fixture(archive), "-d", dir.File("theirs")});
    ASSERT_TRUE(unzip.ok()) << unzip.err;
    const auto expected = testrig::TreeManifest(dir.File("theirs"));
    // Proves that the extraction produced the tree. Without it, two empty manifests would compare
    // as equal.
    ASSERT_EQ(expected.count("/a/b/text.txt"), 1u);
    CMounted m(Fixture(archive), 512, true);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(m.type(), ZYNK::ZYNK_FS_ZIP);
    std::string where;
    ASSERT_EQ(fattest::CopyTreeOut(m.z(), u"", dir.File("ours"), &where), 0u) << where;
    EXPECT_EQ(testrig::ManifestDifference(expected, testrig::TreeManifest(dir.File("ours"))), "");
    // Folders implied by deeper names are listed once; names that differ by
    // case are two files.
    std::set<std::string> root;
    ASSERT_EQ(fattest::ListFolder(m.z(), u"", &root), 0u);
    EXPECT_EQ(root, (std::set<std::string>{"README.txt", "a/", "docs/", "readme.txt"}));
    // A folder is only where an entry lies inside it.
    void* d = nullptr;
    // "/read" is the beginning of "/readme.txt", so a lookup that compared bare prefixes would
    // take it for a folder.
    EXPECT_EQ(m.z()->OpenDir(ZYNK::STR_CHAR, "/read", d), ZYNK::ZYNK_ERR_NOT_FOUND);
    ASSERT_EQ(m.z()->OpenDir(ZYNK::STR_CHAR, "/a/b", d), 0u);
    (void)m.z()->CloseDir(d);
    ZYNK::t_FileInfo info{};
    ASSERT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/a/random.bin", info), 0u);
    EXPECT_EQ(std::uint64_t(info.size), 300000u);
    ASSERT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/a", info), 0u);
    EXPECT_NE(info.attributes & ZYNK::FILE_ATTR_DIRECTORY, 0u);
    // Nothing in the archive changes.
    void* h = nullptr;
    EXPECT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/new", ZYNK::ZYNK_OPEN_CREATE), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
    EXPECT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, "/readme.txt"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
    EXPECT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/x"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
    std::uint32_t type = 0;
    EXPECT_EQ(m.z()->FsIoControl(1, nullptr, 0, &type, 4, nullptr), 0u);
    EXPECT_EQ(type, 0x1000u);
  }
}

// Two handles stay open on one volume while the steps switch between them, so a position or a
// decoding state shared by both would show up as wrong bytes. The expected bytes come from the
// fixture's tree, so no unzip is needed.
TEST(ZipVolume, ReadsInAnyOrderAndOfSeveralFilesInTurnGiveTheSameBytes) {
  const std::string random = testrig::ReadFile(Fixture("tree/a/random.bin"));
  const std::string text = testrig::ReadFile(Fixture("tree/a/b/text.txt"));
  CMounted m(Fixture("plain.zip"), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(m.z()->Open(a, ZYNK::STR_CHAR, "/a/random.bin", 0), 0u);
  ASSERT_EQ(m.z()->Open(b, ZYNK::STR_CHAR, "/a/b/text.txt", 0), 0u);
  struct t_Step {
    void* h;
    std::uint64_t at;
    std::uint32_t n;
  };
  // Forwards past a piece, backwards, the other file in between, up to the
  // end and beyond.
  const t_Step steps[] = {{a, 200000, 70000}, {a, 10, 100}, {b, 900000, 5000}, {a, 150000, 40000},
                          {b, 3, 70000},      {a, 299990, 100}, {b, 1119990, 100}, {a, 300000, 10}};
  for (const t_Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at));
    const std::string& whole = s.h == a ? random : text;
    std::string got(s.n, '\0');
    std::uint32_t done = 0;
    ASSERT_EQ(m.z()->Seek(s.h, s.at, ZYNK::SEEK_ORIG_START), 0u);
    ASSERT_EQ(m.z()->Read(done, got.data(), s.n, s.h), 0u);
    // Cutting to the count read makes a short read visible. The step at 299990 asks for 100 bytes
    // of the 300000-byte file and must get 10; the one at 300000 must get none and still answer 0.
    got.resize(done);
    // The test on the size is needed because substr throws when its start lies past the end.
    EXPECT_EQ(got, s.at < whole.size() ? whole.substr(s.at, s.n) : "");
  }
  (void)m.z()->Close(a);
  (void)m.z()->Close(b);
}

TEST(ZipVolume, EncryptedEntriesReadWithTheirPasswordOnly) {
  ZREQUIRE_TOOL("unzip");
  testrig::TempDir dir;
  auto unzip = RunTool({"unzip", "-qq", "-P", "secret", Fixture("encrypted.zip"), "-d", dir.File("theirs")});
  ASSERT_TRUE(unzip.ok()) << unzip.err;
  const auto expected = testrig::TreeManifest(dir.File("theirs"));
  CMounted m(Fixture("encrypted.zip"), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  std::size_t files = 0;
  for (const auto& [path, sum] : expected) {
    if (sum == "dir") continue;
    SCOPED_TRACE(path);
    std::string data;
    ASSERT_EQ(ReadWhole(m.z(), path, "secret", &data), 0u);
    EXPECT_EQ(testrig::Sha256Of(data), sum);
    ++files;
    // An empty file has no bytes to refuse, so it is counted but spared the wrong passwords.
    if (data.empty()) continue;
    // Without the password, with a wrong one, or with one given before the
    // file was opened: the data is refused as damaged, never returned.
    for (const char* wrong : {static_cast<const char*>(nullptr), "wrong"}) {
      // The right password worked on this path a moment ago. Each ReadWhole opens a handle of its
      // own, so a refusal here also shows that the password did not outlive the earlier handle.
      const std::uint32_t rc = ReadWhole(m.z(), path, wrong, &data);
      EXPECT_TRUE(rc == ZYNK::ZYNK_ERR_ZIP_DATA_DAMAGED || rc == ZYNK::ZYNK_ERR_ZIP_DAMAGED) << std::hex << rc;
    }
    ASSERT_EQ(m.z()->FsIoControl(280, "secret", 6, nullptr, 0, nullptr), 0u);
    const std::uint32_t rc = ReadWhole(m.z(), path, nullptr, &data);
    EXPECT_TRUE(rc == ZYNK::ZYNK_ERR_ZIP_DATA_DAMAGED || rc == ZYNK::ZYNK_ERR_ZIP_DAMAGED) << std::hex << rc;
  }
  // Keeps the loop from passing without having checked anything, as it would with an empty
  // manifest.
  EXPECT_EQ(files, 6u);
}

// The mount itself succeeds on each of these archives; the refusal has to come from reading the
// entry. Where `delivered` is 0, no byte may come out. The two lowered deflate cases hand out 1000
// bytes before the error, and these must be the true beginning of the file.
TEST(ZipVolume, SizesThatLieAreRefusedAndNoReadPassesTheStatedSize) {
  struct t_Case {
    const char* archive;
    const char* path;
    std::uint32_t rc;       // what reading the whole file answers
    std::size_t delivered;  // the bytes handed out before it
  };
  const t_Case cases[] = {
      {"sizes-raised.zip", "/data.bin", ZYNK::ZYNK_ERR_ZIP_DAMAGED, 0},
      {"sizes-lowered.zip", "/data.bin", ZYNK::ZYNK_ERR_ZIP_DAMAGED, 0},
      {"sizes-past.zip", "/data.bin", ZYNK::ZYNK_ERR_ZIP_DAMAGED, 0},
      {"sizes-deflated-raised.zip", "/text.txt", ZYNK::ZYNK_ERR_ZIP_DAMAGED, 0},
      {"sizes-deflated-lowered.zip", "/text.txt", ZYNK::ZYNK_ERR_ZIP_DATA_DAMAGED, 1000},
      {"sizes-deflated-past.zip", "/text.txt", ZYNK::ZYNK_ERR_ZIP_DAMAGED, 0},
      {"sizes-encrypted-raised.zip", "/text.txt", ZYNK::ZYNK_ERR_ZIP_DAMAGED, 0},
      {"sizes-encrypted-lowered.zip", "/text.txt", ZYNK::ZYNK_ERR_ZIP_DATA_DAMAGED, 1000},
      {"sizes-encrypted-past.zip", "/text.txt", ZYNK::ZYNK_ERR_ZIP_DAMAGED, 0},
  };
  for (const t_Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string real = testrig::ReadFile(Fixture(std::string("stree") + c.path));
    CMounted m(Fixture(c.archive), 512, true);
    ASSERT_EQ(m.rc(), 0u);
    // The archive's name decides on the password. It is used for the neighbouring "/zafter.txt" as
    // well.
    const char* password = std::string(c.archive).find("encrypted") != std::string::npos ? "secret" : nullptr;
    std::string data;
    EXPECT_EQ(ReadWhole(m.z(), c.path, password, &data), c.rc);
    // substr(0, 0) is empty, so this one comparison serves both the cases that deliver nothing and
    // those that deliver 1000 bytes.
    EXPECT_EQ(data, real.substr(0, c.delivered));
    // The entry beside it reads whole.
    EXPECT_EQ(ReadWhole(m.z(), "/zafter.txt", password, &data), 0u);
    EXPECT_EQ(data, "after\n");
  }
}

TEST(ZipVolume, NamesNoPathMayCarryAreNeverServed) {
  ZREQUIRE_TOOL("unzip");
  auto listing = RunTool({"unzip", "-Z1", Fixture("hostile.zip")});
  ASSERT_TRUE(listing.ok()) << listing.err;
  // Confirms that the archive does carry a hostile name. Otherwise the short listing below would
  // prove nothing about the filtering.
  ASSERT_NE(listing.out.find("../escape.txt"), std::string::npos);
  CMounted m(Fixture("hostile.zip"), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  std::set<std::string> root, ok;
  ASSERT_EQ(fattest::ListFolder(m.z(), u"", &root), 0u);
  EXPECT_EQ(root, (std::set<std::string>{"ok/"}));
  ASSERT_EQ(fattest::ListFolder(m.z(), u"/ok", &ok), 0u);
  EXPECT_EQ(ok, (std::set<std::string>{"fine.txt"}));
  ZYNK::t_FileInfo info{};
  // These are forms a hostile name could take once tidied up: "../escape.txt" without its dots
  // would be "/escape.txt". Such a name has to be absent, not served under a repaired path.
  for (const char* path : {"/a", "/back\\slash.txt", "/absolute.txt", "/escape.txt", "/ok/dot.txt"}) {
    EXPECT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, path, info), ZYNK::ZYNK_ERR_NOT_FOUND) << path;
  }
  std::string data;
  EXPECT_EQ(ReadWhole(m.z(), "/ok/fine.txt", nullptr, &data), 0u);
  EXPECT_EQ(data, "ok/fine.txt\n");
}

}  // namespace
