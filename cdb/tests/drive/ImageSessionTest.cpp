// Images built through the library's C interface and written to emulated
// media as sessions: a first session, then a second one that imports the
// first one's tree from the disc and adds to it.
#include <gtest/gtest.h>

#include <filesystem>

#include "cdb/tests/CdbTestTree.h"
#include "cdb/tests/drive/DriveTestRig.h"

using drivetest::Library;
using mmcemu::Medium;

namespace {
const CDB_ISO_DATE kDate{{126, 12, 17, 10, 30, 0, 0}};

// Opens a session, lays the image out from the session's next writable
// block, and writes it block by block as cdbGetImageData serves it.
int32_t BurnFileSystem(uint8_t drive, uint32_t fs, int32_t flags, int32_t* start) {
  if (int32_t s = cdbOpenSession(drive, flags, 1)) return s;
  int32_t freeBlocks = 0, next = 0;
  int16_t speed = 0;
  int32_t s = cdbGetSessionInfo(&freeBlocks, &speed, &next);
  int32_t blocks = 0;
  if (s == 0) s = cdbPutFSFirstLBA(fs, next);
  if (s == 0) s = cdbBuildImage(fs);
  if (s == 0) s = cdbGetImageSizeInLBs(fs, &blocks);
  if (s == 0) s = cdbCreateFile("image.iso", blocks);
  std::string chunk(30 * 2048, '\0');
  for (int32_t at = 0; s == 0 && at < blocks; at += 30) {
    int32_t n = std::min(30, blocks - at);
    for (int32_t i = 0; s == 0 && i < n; ++i) s = cdbGetImageData(fs, next + at + i, &chunk[static_cast<size_t>(i) * 2048]);
    if (s == 0) s = cdbWrite(chunk.data(), n * 2048);
  }
  if (s == 0) s = cdbCloseFile();
  int32_t c = cdbCloseSession();
  *start = next;
  return s ? s : c;
}

uint32_t AddFile(uint32_t parent, const std::string& path, const char* iso, const char* rr) {
  uint32_t node = 0;
  EXPECT_EQ(cdbAddRockRidgeTreeNode(parent, 0, 0, path.c_str(), &kDate, iso, rr, 0, nullptr, nullptr, &node), 0)
      << drivetest::Lines();
  return node;
}
}  // namespace

TEST(CdbImageSession, SecondSessionImportsTheFirstFromTheDiscAndAddsAFile) {
  ZREQUIRE_TOOL("xorriso");
  Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  ASSERT_TRUE(lib.Load(0, Medium::kCdR, 60000));
  std::string want = lib.File("want");
  std::filesystem::create_directories(want + "/data");
  cdbtest::WritePattern(want + "/data/first.bin", 90000, 1);
  cdbtest::WritePattern(want + "/second.txt", 3000, 2);

  uint32_t fs = 0, root = 0, dir = 0;
  ASSERT_EQ(cdbCreateRockRidgeFileSystem(1, &kDate, &fs), 0);
  ASSERT_EQ(cdbPutFSVolumeIdentifier(fs, "SESSION1"), 0);
  ASSERT_EQ(cdbGetFileSystemRootNode(fs, &root), 0);
  ASSERT_EQ(cdbAddRockRidgeTreeNode(root, 1, 0, nullptr, &kDate, "DATA", "data", 0, nullptr, nullptr, &dir), 0);
  AddFile(dir, want + "/data/first.bin", "FIRST.BIN;1", "first.bin");
  int32_t first = -1;
  ASSERT_EQ(BurnFileSystem(1, fs, 0x004, &first), 0) << drivetest::Lines();
  EXPECT_EQ(first, 0);
  ASSERT_EQ(cdbDestroyFileSystem(&fs), 0);
  EXPECT_EQ(lib.Drive(0).DiscStatus(), 1) << "left open for the next session";

  // The second session: the first one's tree from the disc, one file more.
  ASSERT_EQ(cdbCreateRockRidgeFileSystem(1, &kDate, &fs), 0);
  ASSERT_EQ(cdbImportTrack(fs, 1, 1, 0), 0) << drivetest::Lines();
  ASSERT_EQ(cdbPutFSVolumeIdentifier(fs, "SESSION2"), 0);
  ASSERT_EQ(cdbGetFileSystemRootNode(fs, &root), 0);
  AddFile(root, want + "/second.txt", "SECOND.TXT;1", "second.txt");
  int32_t second = -1;
  ASSERT_EQ(BurnFileSystem(1, fs, 0x000, &second), 0) << drivetest::Lines();
  EXPECT_GT(second, first);
  ASSERT_EQ(cdbDestroyFileSystem(&fs), 0);
  EXPECT_EQ(lib.Drive(0).DiscStatus(), 2);

  std::string image = lib.File("medium.iso");
  ASSERT_TRUE(lib.Drive(0).ExportUserData(image));
  std::string out = lib.File("out");
  testrig::RunResult x = cdbtest::Tool({"xorriso", "-load", "sbsector", std::to_string(second), "-osirrox", "on",
                                        "-indev", image, "-extract", "/", out});
  ASSERT_TRUE(x.ok()) << x.out << x.err;
  EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(want), testrig::TreeManifest(out)), "");
}
