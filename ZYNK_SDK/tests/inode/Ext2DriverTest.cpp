// The ext2/ext3 driver against e2fsprogs: volumes mke2fs filled read back
// as the tree they were made from; changes made through the driver leave
// volumes e2fsck finds nothing to mend in and whose files debugfs reads as
// a model of the changes predicts; volumes with features or a state the
// driver does not keep are not changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/inodefs/InodeFS.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using fattest::CMounted;
using fattest::ReadAt;
namespace fs = std::filesystem;
using testrig::RunTool;

// The model tree follows the driver's renames without a process each.
bool Renamed(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

std::string DriverVolume(const std::string& file) {
  const std::string dir = testrig::SharedImage("ext2-driver-volumes");
  return dir.empty() ? "" : dir + "/" + file;
}

std::string CopyDriverVolume(const std::string& file, const testrig::TempDir& dir) {
  const std::string to = dir.File(file);
  std::string error;
  EXPECT_TRUE(testrig::CopySparse(DriverVolume(file), to, &error)) << error;
  return to;
}

std::uint32_t Put(ZYNK::CZYNK* z, const char* path, const std::string& data, std::uint64_t at = 0) {
  void* h = nullptr;
  std::uint32_t rc = z->Open(h, ZYNK::STR_CHAR, path, ZYNK::ZYNK_OPEN_CREATE);
  if (rc == 0) rc = z->Seek(h, at, ZYNK::SEEK_ORIG_START);
  std::uint32_t done = 0;
  if (rc == 0) rc = z->Write(done, data.data(), std::uint32_t(data.size()), h);
  if (h != nullptr) {
    const std::uint32_t c = z->Close(h);
    if (rc == 0) rc = c;
  }
  return rc;
}

std::uint32_t Resize(ZYNK::CZYNK* z, const char* path, std::uint64_t size) {
  void* h = nullptr;
  std::uint32_t rc = z->Open(h, ZYNK::STR_CHAR, path, 0);
  if (rc == 0) rc = z->Seek(h, size, ZYNK::SEEK_ORIG_START);
  if (rc == 0) rc = z->SetEOF(h);
  if (h != nullptr) {
    const std::uint32_t c = z->Close(h);
    if (rc == 0) rc = c;
  }
  return rc;
}

// A hard link through the directory object of a folder.
std::uint32_t Link(ZYNK::CZYNK* z, const char* folder, const char* name, const char* newFolder, const char* newName) {
  void* from = nullptr;
  void* to = nullptr;
  std::uint32_t rc = z->OpenDir(ZYNK::STR_CHAR, folder, from);
  if (rc == 0) rc = z->OpenDir(ZYNK::STR_CHAR, newFolder, to);
  if (rc == 0) {
    rc = static_cast<ZYNK::CInodeDir*>(from)->LinkByName(ZYNK::STR_CHAR, name, std::uint32_t(strlen(name)),
                                                         static_cast<ZYNK::CFSObject*>(to), newName,
                                                         std::uint32_t(strlen(newName)));
  }
  if (to != nullptr) (void)z->CloseDir(to);
  if (from != nullptr) (void)z->CloseDir(from);
  return rc;
}

TEST(Ext2Driver, VolumesMke2fsFilledReadBackAsTheirTree) {
  const std::string tree = DriverVolume("tree");
  ASSERT_FALSE(tree.empty());
  const auto expected = testrig::TreeManifest(tree);
  for (const char* image : {"ext2-1k.img", "ext2-4k.img", "ext3.img"}) {
    SCOPED_TRACE(image);
    testrig::TempDir dir;
    CMounted m(DriverVolume(image), 512, true);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(m.type(), ZYNK::ZYNK_FS_EXT2);
    std::string where;
    ASSERT_EQ(fattest::CopyTreeOut(m.z(), u"", dir.File("out"), &where), 0u) << where;
    ASSERT_TRUE(RunTool({"rmdir", dir.File("out/lost+found")}).ok());
    EXPECT_EQ(testrig::ManifestDifference(expected, testrig::TreeManifest(dir.File("out"))), "");
    // Names differ by case only: two files.
    ZYNK::t_FileInfo a{}, b{};
    ASSERT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/readme", a), 0u);
    ASSERT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/README", b), 0u);
    EXPECT_NE(a.objectId, b.objectId);
    EXPECT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/ReadMe", a), ZYNK::ZYNK_ERR_NOT_FOUND);
    std::uint32_t type = 0, returned = 0;
    EXPECT_EQ(m.z()->FsIoControl(1, nullptr, 0, &type, sizeof type, &returned), 0u);
    EXPECT_EQ(type, ZYNK::ZYNK_FS_EXT2);
  }
}

// Every change the driver makes is mirrored in a host folder; debugfs then
// dumps the volume once and the two trees must be equal.
TEST(Ext2Driver, ChangesLeaveE2fsckCleanAndDebugfsReadsWhatTheModelPredicts) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  for (const char* image : {"ext2-1k.img", "ext2-4k.img", "ext3.img"}) {
    SCOPED_TRACE(image);
    testrig::TempDir dir;
    const std::string img = CopyDriverVolume(image, dir);
    const std::string model = dir.File("model");
    ASSERT_TRUE(testrig::CopySparse(DriverVolume("tree"), model));
    const std::string big = fattest::Pattern(3 << 20, 7), small = fattest::Pattern(5000, 8);
    {
      CMounted m(img);
      ASSERT_EQ(m.rc(), 0u);
      ZYNK::CZYNK* z = m.z();
      // New files and folders: a folder grown past one block, a file with
      // double-indirect blocks, a file with a hole.
      ASSERT_EQ(z->MkDir(ZYNK::STR_CHAR, "/new"), 0u);
      ASSERT_EQ(z->MkDir(ZYNK::STR_CHAR, "/new/sub"), 0u);
      ASSERT_TRUE(fs::create_directories(model + "/new/sub"));
      for (int i = 0; i < 150; ++i) {
        const std::string p = "/new/a file with a longer name, number " + std::to_string(i);
        ASSERT_EQ(Put(z, p.c_str(), std::to_string(i)), 0u) << p;
        testrig::WriteFile(model + p, std::to_string(i));
      }
      ASSERT_EQ(Put(z, "/new/big", big), 0u);
      testrig::WriteFile(model + "/new/big", big);
      ASSERT_EQ(Put(z, "/new/holey", small, 9 << 20), 0u);
      testrig::WriteFile(model + "/new/holey", std::string(9 << 20, '\0') + small);
      // Overwrite inside, extend, shrink, grow again (the cut bytes read as
      // zeros), and cut to nothing.
      ASSERT_EQ(Put(z, "/size_300000", "overwritten", 1000), 0u);
      {
        std::string d = testrig::ReadFile(model + "/size_300000");
        d.replace(1000, 11, "overwritten");
        testrig::WriteFile(model + "/size_300000", d);
      }
      ASSERT_EQ(Put(z, "/size_1025", small, 1025), 0u);
      testrig::WriteFile(model + "/size_1025", testrig::ReadFile(model + "/size_1025") + small);
      ASSERT_EQ(Resize(z, "/size_2000000", 70000), 0u);
      ASSERT_EQ(Resize(z, "/size_2000000", 90000), 0u);
      testrig::WriteFile(model + "/size_2000000",
                         testrig::ReadFile(model + "/size_2000000").substr(0, 70000) + std::string(20000, '\0'));
      ASSERT_EQ(Resize(z, "/size_12289", 0), 0u);
      testrig::WriteFile(model + "/size_12289", "");
      // Deletions of files and of a folder emptied first.
      ASSERT_EQ(z->Unlink(ZYNK::STR_CHAR, "/size_1024"), 0u);
      ASSERT_TRUE(fs::remove(model + "/size_1024"));
      for (int i = 1; i <= 400; ++i) {
        const std::string p = "/many/file number " + std::to_string(i) + ".txt";
        if (i % 3 != 0) continue;
        ASSERT_EQ(z->Unlink(ZYNK::STR_CHAR, p.c_str()), 0u) << p;
        ASSERT_TRUE(fs::remove(model + p));
      }
      ASSERT_EQ(z->Unlink(ZYNK::STR_CHAR, "/deep/er/still/deeper/bottom.txt"), 0u);
      ASSERT_EQ(z->RmDir(ZYNK::STR_CHAR, "/deep/er/still/deeper"), 0u);
      ASSERT_GT(fs::remove_all(model + "/deep/er/still/deeper"), 0u);
      // Renames in place and across folders, of files and of a folder.
      ASSERT_EQ(z->Rename(ZYNK::STR_CHAR, "/readme", "/readme.txt"), 0u);
      ASSERT_TRUE(Renamed(model + "/readme", model + "/readme.txt"));
      ASSERT_EQ(z->Rename(ZYNK::STR_CHAR, "/size_1", "/new/sub/moved"), 0u);
      ASSERT_TRUE(Renamed(model + "/size_1", model + "/new/sub/moved"));
      ASSERT_EQ(z->Rename(ZYNK::STR_CHAR, "/deep/er", "/new/sub/er"), 0u);
      ASSERT_TRUE(Renamed(model + "/deep/er", model + "/new/sub/er"));
      // A second name for a file, in another folder.
      ASSERT_EQ(Link(z, "/", "README", "/new", "also README"), 0u);
      testrig::WriteFile(model + "/new/also README", testrig::ReadFile(model + "/README"));
      ASSERT_EQ(m.Close(), 0u);
    }
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(img, testrig::Fs::kExt2, &report)) << report;
    ASSERT_TRUE(testrig::ExtractVolume(img, testrig::Fs::kExt2, dir.File("dump")));
    ASSERT_TRUE(RunTool({"rmdir", dir.File("dump/lost+found")}).ok());
    auto dumped = testrig::TreeManifest(dir.File("dump"));
    EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(model), dumped), "");
    auto stat = RunTool({"debugfs", "-R", "stat /README", img});
    EXPECT_NE(stat.out.find("Links: 2"), std::string::npos) << stat.out;
  }
}

// What debugfs lists of the extended attributes of some files, in one call.
std::string AttributesOf(const std::string& image, const std::vector<std::string>& files) {
  std::string script;
  for (const std::string& f : files) script += "ea_list \"" + f + "\"\n";
  return RunTool({"debugfs", "-f", "-", image}, script).out;
}

// Volumes as mke2fs makes them today (256-byte inodes, attributes in the
// inode and in blocks, one block shared, the resize inode, hashed folders)
// read back as their tree, take changes and stay volumes e2fsck finds
// nothing to mend in, with every attribute kept and every attribute block
// counted.
TEST(Ext2Driver, DefaultFeatureVolumesReadTakeChangesAndKeepTheirAttributes) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  const std::string tree = DriverVolume("xtree");
  ASSERT_FALSE(tree.empty());
  for (const char* image : {"ext2-default.img", "ext3-default.img", "ext3-default-4k.img"}) {
    SCOPED_TRACE(image);
    testrig::TempDir dir;
    const std::string img = CopyDriverVolume(image, dir);
    const std::string model = dir.File("model");
    ASSERT_TRUE(testrig::CopySparse(tree, model));
    const std::string kept = AttributesOf(img, {"/small-attr", "/linked"});
    ASSERT_NE(kept.find("user.small"), std::string::npos) << kept;
    {
      CMounted m(img);
      ASSERT_EQ(m.rc(), 0u);
      ZYNK::CZYNK* z = m.z();
      std::string where;
      ASSERT_EQ(fattest::CopyTreeOut(z, u"", dir.File("out"), &where), 0u) << where;
      ASSERT_TRUE(RunTool({"rmdir", dir.File("out/lost+found")}).ok());
      EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(tree), testrig::TreeManifest(dir.File("out"))), "");
      // Both users of the shared attribute block and the owner of one of
      // its own go; a file with attributes in its inode is written to.
      for (const char* gone : {"/big-attr", "/big-attr-2"}) {
        ASSERT_EQ(z->Unlink(ZYNK::STR_CHAR, gone), 0u) << gone;
        ASSERT_TRUE(fs::remove(model + gone));
      }
      ASSERT_EQ(Put(z, "/small-attr", "rewritten\n"), 0u);
      testrig::WriteFile(model + "/small-attr", "rewritten\n");
      // The hashed folder loses and gains names; new files and folders get
      // inodes of the volume's size.
      for (int i = 1; i <= 700; i += 7) {
        const std::string p = "/hashed/an entry with a name long enough to fill blocks " + std::to_string(i);
        ASSERT_EQ(z->Unlink(ZYNK::STR_CHAR, p.c_str()), 0u) << p;
        ASSERT_TRUE(fs::remove(model + p));
      }
      for (int i = 0; i < 120; ++i) {
        const std::string p = "/hashed/a new name " + std::to_string(i);
        ASSERT_EQ(Put(z, p.c_str(), std::to_string(i)), 0u) << p;
        testrig::WriteFile(model + p, std::to_string(i));
      }
      ASSERT_EQ(z->MkDir(ZYNK::STR_CHAR, "/new"), 0u);
      ASSERT_TRUE(fs::create_directory(model + "/new"));
      const std::string big = fattest::Pattern(200000, 3);
      ASSERT_EQ(Put(z, "/new/file", big), 0u);
      testrig::WriteFile(model + "/new/file", big);
      ASSERT_EQ(z->Rename(ZYNK::STR_CHAR, "/deep/a/b/c/second name", "/new/renamed link"), 0u);
      ASSERT_TRUE(Renamed(model + "/deep/a/b/c/second name", model + "/new/renamed link"));
      ASSERT_EQ(m.Close(), 0u);
    }
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(img, testrig::Fs::kExt2, &report)) << report;
    ASSERT_TRUE(testrig::ExtractVolume(img, testrig::Fs::kExt2, dir.File("dump")));
    ASSERT_TRUE(RunTool({"rmdir", dir.File("dump/lost+found")}).ok());
    EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(model), testrig::TreeManifest(dir.File("dump"))), "");
    EXPECT_EQ(AttributesOf(img, {"/small-attr", "/linked"}), kept);
    auto stat = RunTool({"debugfs", "-R", "stat /new/file", img});
    EXPECT_NE(stat.out.find("Size of extra inode fields: 32"), std::string::npos) << stat.out;
  }
}

TEST(Ext2Driver, RequestsThatWouldLoseDataAreRefusedAndChangeNothing) {
  ZREQUIRE_TOOL("e2fsck");
  testrig::TempDir dir;
  const std::string img = CopyDriverVolume("ext2-1k.img", dir);
  {
    CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ZYNK::CZYNK* z = m.z();
    struct t_Case {
      const char* what;
      std::uint32_t rc;
      std::uint32_t expected;
    };
    void* open = nullptr;
    ASSERT_EQ(z->Open(open, ZYNK::STR_CHAR, "/empty", 0), 0u);
    const t_Case cases[] = {
        {"delete a folder that holds files", z->RmDir(ZYNK::STR_CHAR, "/many"), ZYNK::ZYNK_ERR_DIR_NOT_EMPTY},
        {"move a folder into its own tree", z->Rename(ZYNK::STR_CHAR, "/deep", "/deep/er/inside"),
         ZYNK::ZYNK_ERR_BAD_PARAMETERS},
        {"rename onto a name in use", z->Rename(ZYNK::STR_CHAR, "/readme", "/README"), ZYNK::ZYNK_ERR_EXISTS},
        {"create a name in use", z->MkDir(ZYNK::STR_CHAR, "/readme"), ZYNK::ZYNK_ERR_EXISTS},
        {"link a folder", Link(z, "/", "deep", "/", "deep2"), ZYNK::ZYNK_ERR_BAD_PARAMETERS},
        {"delete an open file", z->Unlink(ZYNK::STR_CHAR, "/empty"), ZYNK::ZYNK_ERR_DELETE_OPEN_FILE},
        {"delete the root's own entry", z->Unlink(ZYNK::STR_CHAR, "/deep/.."), ZYNK::ZYNK_ERR_BAD_NAME},
        {"delete a missing name", z->Unlink(ZYNK::STR_CHAR, "/nothing"), ZYNK::ZYNK_ERR_NOT_FOUND},
    };
    (void)z->Close(open);
    for (const t_Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
    ASSERT_EQ(m.Close(), 0u);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(img, testrig::Fs::kExt2, &report)) << report;
}

TEST(Ext2Driver, VolumesWithFeaturesOrStatesItDoesNotKeepAreNeverChanged) {
  struct t_Case {
    const char* image;
    std::uint32_t mount;  // what mounting answers
  };
  const t_Case cases[] = {
      {"ext4.img", ZYNK::ZYNK_ERR_UNKNOWN_FS},          // extents: not readable either
      {"ext4-default.img", ZYNK::ZYNK_ERR_UNKNOWN_FS},  // and checksums, flexible groups, 64-bit descriptors
      {"hugefile.img", 0},                           // block counts in other units
      {"unclean.img", 0},                            // not cleanly unmounted
  };
  for (const t_Case& c : cases) {
    SCOPED_TRACE(c.image);
    testrig::TempDir dir;
    const std::string img = CopyDriverVolume(c.image, dir);
    const std::string before = testrig::Sha256(img);
    {
      CMounted m(img);
      EXPECT_EQ(m.rc(), c.mount);
      if (m.rc() == 0) {
        ZYNK::t_FileInfo info{};
        EXPECT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/readme", info), 0u);
        EXPECT_EQ(Put(m.z(), "/readme", "x"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
        EXPECT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/new"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
        EXPECT_EQ(m.z()->Unlink(ZYNK::STR_CHAR, "/readme"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
        EXPECT_EQ(m.z()->Rename(ZYNK::STR_CHAR, "/readme", "/r"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
        EXPECT_EQ(m.z()->SetVolumeInfo(nullptr, ZYNK::STR_CHAR, "L", ZYNK::VOLUME_STATE_UNCHANGED),
                  ZYNK::ZYNK_ERR_WRITE_PROTECTED);
      }
    }
    EXPECT_EQ(testrig::Sha256(img), before);
  }
}

TEST(Ext2Driver, LabelAndSerialAreWhatDumpe2fsShows) {
  ZREQUIRE_TOOL("dumpe2fs");
  testrig::TempDir dir;
  const std::string img = CopyDriverVolume("ext2-4k.img", dir);
  {
    CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ASSERT_EQ(m.z()->SetVolumeInfo(nullptr, ZYNK::STR_CHAR, "driver label", ZYNK::VOLUME_STATE_UNCHANGED), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  auto r = RunTool({"dumpe2fs", "-h", img});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.out.find("Filesystem volume name:   driver label"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Filesystem state:         clean"), std::string::npos) << r.out;
  CMounted m(img, 512, true);
  ASSERT_EQ(m.rc(), 0u);
  std::uint64_t freeBlocks = 0, total = 0;
  std::uint32_t blockSize = 0;
  unsigned char serial[8] = {};
  char label[32] = {};
  ASSERT_EQ(m.z()->GetVolumeInfo(freeBlocks, total, blockSize, serial, ZYNK::STR_CHAR, label, sizeof label, nullptr,
                                 nullptr),
            0u);
  EXPECT_STREQ(label, "driver label");
  EXPECT_EQ(blockSize, 4096u);
  EXPECT_EQ(total, 8192u);
  char uuid[20];
  std::snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x", serial[0], serial[1], serial[2], serial[3],
                serial[4], serial[5], serial[6], serial[7]);
  EXPECT_NE(r.out.find(std::string("Filesystem UUID:          ") + uuid), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Free blocks:              " + std::to_string(freeBlocks) + "\n"), std::string::npos);
}

// The names a file of the fixture holds, one a line.
std::set<std::string> NamesIn(const std::string& file) {
  std::set<std::string> names;
  std::istringstream in(testrig::ReadFile(file));
  for (std::string line; std::getline(in, line);) names.insert(line);
  return names;
}

TEST(Ext2Driver, SizesPastTheBlockMapLoopsAndDamagedFoldersAreErrorsNotEndlessData) {
  CMounted m(DriverVolume("hostile.img"), 512, true);
  ASSERT_EQ(m.rc(), 0u);
  ZYNK::CZYNK* z = m.z();
  std::uint32_t rc = 0;
  // 2^62 bytes with three blocks mapped: past what any block map reaches.
  EXPECT_EQ(ReadAt(z, "/big", 0, 100, &rc), "");
  EXPECT_EQ(rc, ZYNK::ZYNK_ERR_INCONSISTENT);
  // 5 GiB within the limit: data, then holes read as zeros up to the size.
  EXPECT_EQ(ReadAt(z, "/sparse_ok", 0, 3000, &rc), testrig::ReadFile(DriverVolume("htree/sparse_ok")));
  EXPECT_EQ(ReadAt(z, "/sparse_ok", 4ULL << 30, 100, &rc), std::string(100, '\0'));
  EXPECT_EQ(ReadAt(z, "/sparse_ok", (5ULL << 30) - 10, 100, &rc), std::string(10, '\0'));
  EXPECT_EQ(rc, 0u);
  // A folder entry naming an ancestor is listed but never served as a tree.
  std::set<std::string> names;
  ASSERT_EQ(fattest::ListFolder(z, u"/a/b/c", &names), 0u);
  EXPECT_EQ(names, (std::set<std::string>{"deep.txt", "up/"}));
  void* d = nullptr;
  EXPECT_EQ(z->OpenDir(ZYNK::STR_CHAR, "/a/b/c/up", d), ZYNK::ZYNK_ERR_INCONSISTENT);
  testrig::TempDir out;
  EXPECT_EQ(fattest::CopyTreeOut(z, u"/a", out.File("a")), ZYNK::ZYNK_ERR_INCONSISTENT);
  // A damaged folder lists what lies before the damage, then the error.
  for (const char* folder : {"names", "recs"}) {
    SCOPED_TRACE(folder);
    names.clear();
    EXPECT_EQ(fattest::ListFolder(z, fattest::Utf16(std::string("/") + folder), &names), ZYNK::ZYNK_ERR_INCONSISTENT);
    EXPECT_EQ(names, NamesIn(DriverVolume(std::string("hostile.img.") + folder)));
  }
}

TEST(Ext2Driver, TheLargestSizeTheBlockMapAndSectorCountAllowOpensAndOneMoreIsRefused) {
  ZREQUIRE_TOOL("debugfs");
  struct t_Case {
    const char* image;
    std::uint64_t limit;  // 1k: the block map; 4k: the 32-bit count of 512-byte sectors
  };
  const t_Case cases[] = {{"ext2-1k.img", 17247252480ULL}, {"ext2-4k.img", 2196873666560ULL}};
  for (const t_Case& c : cases) {
    SCOPED_TRACE(c.image);
    testrig::TempDir dir;
    const std::string img = CopyDriverVolume(c.image, dir);
    auto r = RunTool({"debugfs", "-w", "-R", "sif /size_1023 size " + std::to_string(c.limit), img});
    ASSERT_TRUE(r.ok()) << r.err;
    r = RunTool({"debugfs", "-w", "-R", "sif /size_1025 size " + std::to_string(c.limit + 1), img});
    ASSERT_TRUE(r.ok()) << r.err;
    CMounted m(img, 512, true);
    ASSERT_EQ(m.rc(), 0u);
    std::uint32_t rc = 0;
    EXPECT_EQ(ReadAt(m.z(), "/size_1023", c.limit - 1, 10, &rc), std::string(1, '\0'));
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(ReadAt(m.z(), "/size_1025", 0, 10, &rc), "");
    EXPECT_EQ(rc, ZYNK::ZYNK_ERR_INCONSISTENT);
  }
}

TEST(Ext2Driver, WritesThatMeetDamageAreRefusedAndLeaveTheImageAsItWas) {
  struct t_Case {
    const char* what;
    std::uint32_t (*change)(ZYNK::CZYNK* z);
  };
  const t_Case cases[] = {
      {"a file in a folder loop", [](ZYNK::CZYNK* z) { return Put(z, "/a/b/c/up/new", "x"); }},
      {"a folder in a folder loop", [](ZYNK::CZYNK* z) { return z->MkDir(ZYNK::STR_CHAR, "/a/b/c/up/new"); }},
      {"a write over a block map out of the volume", [](ZYNK::CZYNK* z) { return Put(z, "/bmap", "x", 30000); }},
      {"a cut of a block map out of the volume", [](ZYNK::CZYNK* z) { return Resize(z, "/bmap", 100); }},
      {"a delete of a block map out of the volume", [](ZYNK::CZYNK* z) { return z->Unlink(ZYNK::STR_CHAR, "/bmap"); }},
      {"a write into a size that lies", [](ZYNK::CZYNK* z) { return Put(z, "/big", "x"); }},
      {"a file in a folder whose name runs past its record",
       [](ZYNK::CZYNK* z) { return Put(z, "/names/new", "x"); }},
      {"a file in a folder whose record runs past its block", [](ZYNK::CZYNK* z) { return Put(z, "/recs/new", "x"); }},
      {"a folder in a damaged folder", [](ZYNK::CZYNK* z) { return z->MkDir(ZYNK::STR_CHAR, "/recs/new"); }},
      {"a delete in a damaged folder", [](ZYNK::CZYNK* z) { return z->Unlink(ZYNK::STR_CHAR, "/names/n1"); }},
      {"a move out of a damaged folder",
       [](ZYNK::CZYNK* z) { return z->Rename(ZYNK::STR_CHAR, "/recs/r1", "/moved"); }},
      {"a move into a damaged folder",
       [](ZYNK::CZYNK* z) { return z->Rename(ZYNK::STR_CHAR, "/sparse_ok", "/names/moved"); }},
  };
  testrig::TempDir dir;
  const std::string img = CopyDriverVolume("hostile.img", dir);
  const std::string before = testrig::Sha256(img);
  for (const t_Case& c : cases) {
    {
      CMounted m(img);
      ASSERT_EQ(m.rc(), 0u);
      EXPECT_EQ(c.change(m.z()), ZYNK::ZYNK_ERR_INCONSISTENT) << c.what;
      EXPECT_EQ(m.Close(), 0u) << c.what;
    }
    EXPECT_EQ(testrig::Sha256(img), before) << c.what;
  }
}

TEST(Ext2Driver, DamageMetHalfWayThroughAChangeMarksTheVolumeAsHavingErrors) {
  ZREQUIRE_TOOL("dumpe2fs");
  testrig::TempDir dir;
  const std::string img = CopyDriverVolume("ext2-1k.img", dir);
  // Group 0's block bitmap lies outside the volume: found only when a
  // block is allocated, after the new file's entry and inode were written.
  {
    std::string data = testrig::ReadFile(img);
    zbits::PutLE32(reinterpret_cast<std::uint8_t*>(data.data()) + 2 * 1024, 0xFFFFFFF0u);
    testrig::WriteFile(img, data);
  }
  {
    CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    void* h = nullptr;
    ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/new", ZYNK::ZYNK_OPEN_CREATE), 0u);
    std::uint32_t done = 0;
    EXPECT_EQ(m.z()->Write(done, "data", 4, h), ZYNK::ZYNK_ERR_INCONSISTENT);
    (void)m.z()->Close(h);
    // No further change is taken.
    EXPECT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/later"), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  }
  auto r = RunTool({"dumpe2fs", "-h", img});
  EXPECT_NE(r.out.find("Filesystem state:         not clean with errors"), std::string::npos) << r.out;
  CMounted m(img, 512, true);
  ASSERT_EQ(m.rc(), 0u);
  ZYNK::t_FileInfo info{};
  EXPECT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/new", info), 0u);
  EXPECT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_CHAR, "/later", info), ZYNK::ZYNK_ERR_NOT_FOUND);
}

}  // namespace
