// Archive images as volumes, over a stand-in for the host's archive objects
// (the backup archives themselves are not built yet): a tree of folders and
// files whose data the stand-in serves as zlib-compressed chunks, reached
// through handles that the device's first sector names.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/arcimage/ArcObjects.h"
#include "ZYNK_SDK/tests/arcimage/ArcStandIn.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using fattest::CMounted;

using arcstandin::CStream;
using arcstandin::g_live;
using arcstandin::Node;

// Bytes depend on position and seed, so data from a wrong offset or another file shows up. The i
// >> 9 term breaks the repeat every 256 bytes: with seed 1, byte 0 is 7 and byte 512 is 8, where
// the first term alone would give the same value.
std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// The stand-in archive, and the device file whose first sector names it.
class CArchive : public arcstandin::CArchive {
 public:
  // Writes the first-sector image to a file and returns its path. A zero argument keeps the
  // archive's own handle, another value replaces it. The handles work while this archive lives,
  // because its destructor takes them out of the table.
  std::string Device(const testrig::TempDir& dir, ZHandle folder = 0, ZHandle index = 0) const {
    const std::string path = dir.File("archive.dev");
    testrig::WriteFile(path, Image(folder, index));
    return path;
  }
};

TEST(ArcImage, FoldersAndFilesListAndReadAsTheArchiveHoldsThem) {
  testrig::TempDir dir;
  // Taken before the archive exists and compared after both inner scopes have ended, so an object
  // left alive by either the volume or the archive makes the last check fail.
  const int live = g_live;
  std::map<std::string, std::string> files = {
      {"readme.txt", "an archive image\n"},
      {"empty", ""},
      {"docs/big.bin", Pattern(3 * 65536 + 17, 1)},
      {"docs/sub/deep.dat", Pattern(70000, 2)},
      {"docs/sub/Caf\xc3\xa9.txt", "accents\n"},
      {"one-chunk", Pattern(65535, 3)},
  };
  {
    CArchive archive;
    // Pieces of 1000 bytes cut big.bin's 196625 bytes into 197 chunks, the last of 625. The others
    // use the largest plain length a 16-bit field can tell: deep.dat takes two chunks, one-chunk
    // exactly one, and the empty file none.
    for (auto& [path, data] : files) archive.Add(path, &data, path == "docs/big.bin" ? 1000 : 65535);
    // The ending slash makes this a folder; with no data and no children it tests that an empty
    // folder is still listed and copied.
    archive.Add("docs/emptydir/");
    // Names from the archive that no path may use are never shown.
    const std::string junk = "x";
    archive.Add("../", nullptr);
    archive.Add("docs/a\\b", &junk);
    const std::string device = archive.Device(dir);
    {
      CMounted m(device, 512, true);
      ASSERT_EQ(m.rc(), 0u);
      EXPECT_EQ(m.type(), ZYNK::ZYNK_FS_ARCHIVE);
      std::string where;
      ASSERT_EQ(fattest::CopyTreeOut(m.z(), u"", dir.File("out"), &where), 0u) << where;
      for (auto& [path, data] : files) testrig::WriteFile(dir.File("want/" + path), data);
      // No file lies in this folder, so the expected tree needs it made by hand.
      std::filesystem::create_directories(dir.File("want/docs/emptydir"));
      EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(dir.File("want")),
                                            testrig::TreeManifest(dir.File("out"))),
                "");
      std::set<std::string> names;
      ASSERT_EQ(fattest::ListFolder(m.z(), u"/docs", &names), 0u);
      // The name with the backslash, added to the same folder above, must be missing here.
      EXPECT_EQ(names, (std::set<std::string>{"big.bin", "sub/", "emptydir/"}));
      // Masks: "*" and what follows it lists all; any other is one name.
      ZYNK::t_FileInfo entry{};
      void* search = nullptr;
      struct Mask {
        const char* path;
        std::uint32_t rc;
        const char* first;
      } masks[] = {{"/docs/*.txt", 0, "big.bin"}, {"/docs/big.bin", 0, "big.bin"}, {"/docs/nothing", 0xA000010E, ""}};
      for (const Mask& k : masks) {
        SCOPED_TRACE(k.path);
        // The first mask has an extension that fits nothing in the folder, yet it lists all:
        // big.bin was added first, then sub and emptydir follow, which gives the count of 2 below.
        // The exact name finds one entry and nothing after it.
        ASSERT_EQ(m.z()->FindFirst(ZYNK::STR_CHAR, k.path, entry, search), k.rc);
        // A search that found nothing is not continued or closed.
        if (k.rc != 0) continue;
        EXPECT_EQ(fattest::EntryName(entry), k.first);
        std::uint32_t more = 0;
        while (m.z()->FindNext(search, entry) == 0) ++more;
        EXPECT_EQ(more, std::string(k.path) == "/docs/*.txt" ? 2u : 0u);
        ASSERT_EQ(m.z()->FindClose(search), 0u);
      }
      // Times, size and attributes from the item; folders are no entries.
      ASSERT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/readme.txt", entry), 0u);
      EXPECT_EQ(std::uint64_t(entry.creationTime) + 1, std::uint64_t(entry.lastWriteTime));
      EXPECT_EQ(std::uint64_t(entry.size), files["readme.txt"].size());
      EXPECT_EQ(std::uint32_t(entry.attributes), ZYNK::FILE_ATTR_ARCHIVE);
      EXPECT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/docs/sub", entry), ZYNK::ZYNK_ERR_NOT_FOUND);
      std::uint32_t type = 0, returned = 0;
      EXPECT_EQ(m.z()->FsIoControl(1, nullptr, 0, &type, 4, &returned), 0u);
      EXPECT_EQ(type, 0x2000u);
      // Starts at 1 so that the zero expected below must have been written by the call.
      std::uint64_t freeClusters = 1, total = 0;
      std::uint32_t cluster = 0;
      char label[8] = {};
      ASSERT_EQ(m.z()->GetVolumeInfo(freeClusters, total, cluster, nullptr, ZYNK::STR_CHAR, label, sizeof label,
                                     nullptr, nullptr),
                0u);
      EXPECT_STREQ(label, "FB");
      EXPECT_EQ(freeClusters, 0u);
      // Closed by hand so that the result of closing is checked too, while the archive's handles
      // are still in the table.
      ASSERT_EQ(m.Close(), 0u);
    }
  }
  EXPECT_EQ(g_live, live);
}

// Data can be read from the stream in one direction, so going back means a rewind and decoding
// again from the first chunk. The test counts rewinds to see that reads further on do without one.
TEST(ArcImage, ReadsAnywhereGoOnFromTheChunkHeldOrStartAgain) {
  testrig::TempDir dir;
  CArchive archive;
  const std::string data = Pattern(5 * 4096 + 300, 4);
  archive.Add("f", &data, 4096);
  CMounted m(archive.Device(dir), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  void* h = nullptr;
  ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/f", 0), 0u);
  // Forwards within and across chunks, backwards (the stream starts again),
  // at the end and past it.
  struct Case {
    // The data has 20780 bytes in chunks of 4096. The read at 10 runs to 5009 and so crosses into
    // the second chunk; the one at 12289 goes from the fourth into the fifth; the one at 100 lies
    // behind the chunk held and must rewind; the one at 20773 gets the last 7 bytes. The first
    // read also counts as a rewind.
    std::uint64_t at;
    std::uint32_t length;
    bool rewinds;
  } cases[] = {{0, 10, true},     {10, 5000, false},         {4096 * 3 + 1, 4096, false},
               {100, 1, true},    {data.size() - 7, 100, false}, {data.size(), 10, false},
               {data.size() + 5000, 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    // The counter is shared by all streams of the process, so only its change during this case
    // means anything.
    const int before = CStream::rewinds;
    ASSERT_EQ(m.z()->Seek(h, c.at, ZYNK::SEEK_ORIG_START), 0u);
    std::string got(c.length, '\0');
    std::uint32_t done = 0;
    ASSERT_EQ(m.z()->Read(done, got.data(), c.length, h), 0u);
    // substr throws for a start beyond the end, so a position past the data is compared with an
    // empty string instead.
    EXPECT_EQ(got.substr(0, done), c.at < data.size() ? data.substr(c.at, c.length) : "");
    EXPECT_EQ(CStream::rewinds - before, c.rewinds ? 1 : 0);
  }
  ASSERT_EQ(m.z()->Close(h), 0u);
}

TEST(ArcImage, DamagedChunksFailAndShortStreamsAreEmpty) {
  testrig::TempDir dir;
  CArchive archive;
  const std::string data = Pattern(9000, 5);
  Node* wrongLength = archive.Add("wrong-length", &data, 3000);
  // Byte 2 is the low byte of the plain length. 3000 is 0x0BB8, so the step to 0xB9 makes it 3001
  // without a carry, while the zlib stream still yields 3000 bytes.
  wrongLength->chunks[2] = char(wrongLength->chunks[2] + 1);  // first chunk claims one byte more
  Node* cut = archive.Add("cut", &data, 3000);
  // Takes the end off the third chunk. The two before it stay whole, hence the 6000 bytes expected
  // below together with the error.
  cut->chunks.resize(cut->chunks.size() - 10);
  Node* garbage = archive.Add("garbage", &data, 3000);
  // The chunk's head takes four bytes, so byte 10 lies inside the first zlib stream; the lengths
  // stay right and the decoding has to notice.
  garbage->chunks[10] = char(garbage->chunks[10] ^ 0x55);
  Node* shortHead = archive.Add("short-head", &data);
  // Two bytes are less than a chunk's four-byte head. That counts as the end of the data, not as
  // an error, although the item still claims 9000 bytes.
  shortHead->chunks = "ab";
  CMounted m(archive.Device(dir), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  struct Case {
    const char* path;
    std::uint32_t rc;
    std::uint32_t done;
  } cases[] = {{"/wrong-length", ZYNK::ZYNK_ERR_CANT_READ, 0},
               {"/cut", ZYNK::ZYNK_ERR_CANT_READ, 6000},
               {"/garbage", ZYNK::ZYNK_ERR_CANT_READ, 0},
               {"/short-head", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    void* h = nullptr;
    ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, c.path, 0), 0u);
    std::string got(data.size(), '\0');
    std::uint32_t done = 0;
    EXPECT_EQ(m.z()->Read(done, got.data(), std::uint32_t(got.size()), h), c.rc);
    // The count matters on failure too: bytes decoded before the damaged chunk are delivered and
    // must be right.
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(got.substr(0, done), data.substr(0, done));
    ASSERT_EQ(m.z()->Close(h), 0u);
  }
}

TEST(ArcImage, AFileEndsWhereItsSizeSaysWhateverItsStreamHolds) {
  testrig::TempDir dir;
  CArchive archive;
  const std::string data = Pattern(9000, 6);
  Node* longer = archive.Add("longer", &data, 4096);
  // The stream still holds all 9000 bytes. The limit falls inside the second chunk, which covers
  // 4096 to 8191, so the volume has to cut a chunk it has decoded in full.
  longer->size = 5000;
  CMounted m(archive.Device(dir), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  void* h = nullptr;
  ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/longer", 0), 0u);
  std::string got(data.size(), '\0');
  std::uint32_t done = 0;
  ASSERT_EQ(m.z()->Read(done, got.data(), std::uint32_t(got.size()), h), 0u);
  EXPECT_EQ(got.substr(0, done), data.substr(0, 5000));
  // Ten bytes remain from 4990 to 5000, so a request for 100 gets 10, and the next one gets 0 with
  // success.
  ASSERT_EQ(m.z()->Seek(h, 4990, ZYNK::SEEK_ORIG_START), 0u);
  ASSERT_EQ(m.z()->Read(done, got.data(), 100, h), 0u);
  EXPECT_EQ(done, 10u);
  ASSERT_EQ(m.z()->Read(done, got.data(), 100, h), 0u);
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(m.z()->Close(h), 0u);
}

TEST(ArcImage, OnlyFoldersAndRecreatedFilesChangeThroughTheHost) {
  testrig::TempDir dir;
  CArchive archive;
  const std::string data = "contents";
  Node* file = archive.Add("docs/file", &data);
  CMounted m(archive.Device(dir));
  ASSERT_EQ(m.rc(), 0u);
  ZYNK::CZYNK* z = m.z();
  ASSERT_EQ(z->MkDir(ZYNK::STR_CHAR, "/docs/new"), 0u);
  std::set<std::string> names;
  ASSERT_EQ(fattest::ListFolder(z, u"/docs", &names), 0u);
  EXPECT_EQ(names, (std::set<std::string>{"file", "new/"}));
  EXPECT_EQ(z->MkDir(ZYNK::STR_CHAR, "/docs/new"), ZYNK::ZYNK_ERR_CANT_MKDIR);
  EXPECT_EQ(z->MkDir(ZYNK::STR_CHAR, "/docs/a\\b"), ZYNK::ZYNK_ERR_BAD_NAME);
  void* h = nullptr;
  // The host objects can make folders and empty an existing stream, but offer no call that makes a
  // new file, so creating an absent one fails.
  EXPECT_EQ(z->Open(h, ZYNK::STR_CHAR, "/docs/absent", ZYNK::ZYNK_OPEN_CREATE), ZYNK::ZYNK_ERR_CANT_CREATE_FILE);
  ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, "/docs/file", 0), 0u);
  std::uint32_t done = 0;
  EXPECT_EQ(z->Write(done, "x", 1, h), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  EXPECT_EQ(z->SetEOF(h), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  ASSERT_EQ(z->Close(h), 0u);
  EXPECT_EQ(z->Unlink(ZYNK::STR_CHAR, "/docs/file"), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(z->Rename(ZYNK::STR_CHAR, "/docs/file", "/docs/other"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  EXPECT_EQ(z->SetAttr(ZYNK::STR_CHAR, "/docs/file", ZYNK::FILE_ATTR_READONLY), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  EXPECT_EQ(z->SetVolumeInfo(nullptr, ZYNK::STR_CHAR, "L", ZYNK::VOLUME_STATE_CLEAN), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  // Recreate would have set the size to 0, so this shows that none of the refused calls got that
  // far.
  EXPECT_EQ(file->size, data.size());
}

TEST(ArcImage, ADeviceWithoutTheSignatureOrWithHandlesThatNameNothingIsNoArchive) {
  testrig::TempDir dir;
  CArchive archive;
  const std::string data = "x";
  archive.Add("f", &data);
  std::string plain = dir.File("plain.dev");
  testrig::WriteFile(plain, std::string(4096, '\0'));
  // The file system is named in the mount, so the answer is about the archive format and not about
  // what else the zeros might be.
  EXPECT_EQ(CMounted(plain, 512, true, ZYNK::ZYNK_FS_ARCHIVE).rc(), ZYNK::ZYNK_ERR_UNKNOWN_FS);
  // A handle of another kind (the path index named as the root) or one
  // never given finds nothing: the volume has no root.
  for (ZHandle root : {archive.IndexHandle(), ZHandle(0x7FFFFFF0)}) {
    // Replaces the root handle and leaves the index handle and the signature right. The device is
    // therefore known as an archive, and the failure comes later and with another code than for
    // the plain device.
    CMounted m(archive.Device(dir, root), 512, true, ZYNK::ZYNK_FS_ARCHIVE);
    EXPECT_EQ(m.rc(), ZYNK::ZYNK_ERR_CANT_OPEN_ROOT);
  }
}

}  // namespace
