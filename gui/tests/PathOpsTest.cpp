// The browser's path operations on the running system's files and inside
// FAT and NTFS volumes through the driver API library, judged by the real
// tools (mdir, ntfsls) and checkers (fsck.fat, ntfsfix).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "gui/browser/PathOps.h"
#include "tests/fixtures/Fixtures.h"
#include "zynkapi/zynkapi.h"

namespace {
namespace fs = std::filesystem;

// The names of a folder as the search gives them, with "/" after folders.
std::set<std::string> Listing(ZYNK::CRWBlock* block, const std::string& pattern, int mask = kFindAll) {
  std::set<std::string> names;
  BrowseSearch s;
  for (int r = FindFirstEntry(block, pattern.c_str(), &s, mask); r == 0; r = FindNextEntry(&s))
    names.insert(std::string(s.data.name) + ((s.data.attrib & kFindDirectory) ? "/" : ""));
  FindCloseEntry(&s);
  names.erase("./");
  names.erase("../");
  return names;
}

struct VolumeCase {
  testrig::Fs fs;
  const char* folder;
  const char* oldName;
  const char* trash;
  const char* inside;
};

class PathOpsOnVolumes : public ::testing::TestWithParam<VolumeCase> {};

// Every operation on one volume through the driver: the search sees what
// the formatter put there; a new folder, a rename and a deletion reach the
// volume as the real tools read it; an existing name, a rename onto one and
// a folder that is not empty are refused with nothing changed.
TEST_P(PathOpsOnVolumes, ChangesReachTheVolumeAndRefusalsChangeNothing) {
  const VolumeCase& c = GetParam();
  testrig::TempDir dir;
  const std::string volume = dir.File("volume");
  const std::string inside = std::string(c.folder) + "/" + c.inside;
  ASSERT_TRUE(testrig::FormatFile(volume, 16 << 20, c.fs,
                                  {"BRW", {{inside, "in the folder\n"}, {c.oldName, "old\n"}, {c.trash, "trash\n"}}, {}}));
  {
    fattest::CFileDevice device(volume);
    ASSERT_TRUE(device.ok());
    ZYNK::CRWBlock* block = &device;
    const std::string folder = c.folder, oldName = c.oldName, trash = c.trash;
    std::set<std::string> want = {folder + "/", oldName, trash};
    std::set<std::string> got = Listing(block, "/*");
    for (const char* system : {"$RECYCLE.BIN/", "System Volume Information/"}) got.erase(system);
    EXPECT_EQ(got, want);
    EXPECT_EQ(Listing(block, "/" + folder + "/*"), std::set<std::string>{c.inside});
    EXPECT_EQ(Listing(block, "/*", kFindNoDirectories), (std::set<std::string>{oldName, trash}));
    EXPECT_EQ(IsDirectoryPath(block, ("/" + folder).c_str()), 1);
    EXPECT_EQ(IsDirectoryPath(block, ("/" + oldName).c_str()), 0);
    EXPECT_EQ(IsDirectoryPath(block, "/none"), -1);
    EXPECT_EQ(IsDirectoryPath(block, "/"), 1);
    EXPECT_TRUE(PathExists(block, ("/" + inside).c_str()));
    EXPECT_FALSE(PathExists(block, "/none"));

    EXPECT_EQ(MakeFolder(block, "/NEWDIR"), 0);
    EXPECT_EQ(MakeFolder(block, "/NEWDIR"), 2) << "the name exists";
    EXPECT_EQ(MakeFolder(block, ("/" + oldName).c_str()), 2) << "a file of that name exists";
    EXPECT_EQ(RenamePath(block, ("/" + oldName).c_str(), ("/" + trash).c_str()), 1)
        << "a rename never replaces another file";
    EXPECT_EQ(RenamePath(block, ("/" + oldName).c_str(), "/RENAMED.TXT"), 0);
    EXPECT_EQ(DeletePath(block, ("/" + folder).c_str(), true), 1) << "the driver never empties a folder";
    EXPECT_EQ(MakeFolder(block, "/EMPTY"), 0);
    EXPECT_EQ(DeletePath(block, "/EMPTY", true), 0);
    EXPECT_EQ(DeletePath(block, ("/" + trash).c_str(), false), 0);
    EXPECT_EQ(DeletePath(block, "/none", false), 1);
    EXPECT_EQ(ZYNKInformRWBlockDestroy(block), 0u);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, c.fs, &report)) << report;
  std::map<std::string, std::string> manifest;
  ASSERT_TRUE(testrig::VolumeManifest(volume, c.fs, &manifest));
  EXPECT_EQ(manifest.erase("/NEWDIR"), 1u) << "the new folder";
  EXPECT_EQ(testrig::ManifestDifference(
                testrig::ManifestOfFiles({{inside, "in the folder\n"}, {"RENAMED.TXT", "old\n"}}, c.fs), manifest),
            "");
}

INSTANTIATE_TEST_SUITE_P(Volumes, PathOpsOnVolumes,
                         ::testing::Values(VolumeCase{testrig::Fs::kFat16, "DOCS", "OLD.TXT", "TRASH.TXT", "README.TXT"},
                                           VolumeCase{testrig::Fs::kNtfs, "Users", "old.txt", "trash.txt",
                                                      "notes.txt"}),
                         [](const auto& info) { return info.param.fs == testrig::Fs::kNtfs ? "Ntfs" : "Fat16"; });

class LocalPathOps : public ::testing::Test {
 protected:
  void SetUp() override { oldMask = ::umask(0); }
  void TearDown() override { ::umask(oldMask); }
  mode_t oldMask = 0;
  testrig::TempDir dir;
};

// Folders are made for their owner to change, nobody else; an existing
// name is told apart; a rename never replaces a file; the search takes its
// pattern.
TEST_F(LocalPathOps, FoldersRenamesAndSearches) {
  const std::string folder = dir.File("made");
  ASSERT_EQ(MakeFolder(nullptr, folder.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(MakeFolder(nullptr, folder.c_str()), 2);
  EXPECT_EQ(MakeFolder(nullptr, dir.File("no/such").c_str()), 1);
  EXPECT_EQ(IsDirectoryPath(nullptr, folder.c_str()), 1);
  EXPECT_EQ(IsDirectoryPath(nullptr, dir.File("none").c_str()), -1);

  testrig::WriteFile(dir.File("a.zqa"), "a");
  testrig::WriteFile(dir.File("b.zqa"), "b");
  testrig::WriteFile(dir.File("c.txt"), "c");
  EXPECT_EQ(RenamePath(nullptr, dir.File("a.zqa").c_str(), dir.File("b.zqa").c_str()), 1);
  EXPECT_EQ(testrig::ReadFile(dir.File("a.zqa")), "a");
  EXPECT_EQ(testrig::ReadFile(dir.File("b.zqa")), "b");
  EXPECT_EQ(RenamePath(nullptr, dir.File("a.zqa").c_str(), dir.File("d.zqa").c_str()), 0);
  EXPECT_EQ(Listing(nullptr, dir.path() + "/*.zqa"), (std::set<std::string>{"b.zqa", "d.zqa"}));
  EXPECT_EQ(Listing(nullptr, dir.path() + "/*", kFindNoDirectories), (std::set<std::string>{"b.zqa", "c.txt", "d.zqa"}));
  EXPECT_EQ(Listing(nullptr, dir.path() + "/*"), (std::set<std::string>{"b.zqa", "c.txt", "d.zqa", "made/"}));
}

// A folder goes with everything in it, a read-only file too; a link inside
// goes as a link and what it names stays; a link given as the folder is
// removed, not followed; MakeWritable lets only the owner write.
TEST_F(LocalPathOps, DeletionsStayInsideTheFolderAndFollowNoLink) {
  const std::string outside = dir.File("outside"), doomed = dir.File("doomed");
  testrig::WriteFile(outside + "/keep.txt", "keep");
  testrig::WriteFile(doomed + "/sub/deep/file.txt", "x");
  testrig::WriteFile(doomed + "/locked.txt", "ro");
  ASSERT_EQ(::chmod((doomed + "/locked.txt").c_str(), 0444), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (doomed + "/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (doomed + "/filelink").c_str()), 0);
  const std::string alias = dir.File("alias");
  ASSERT_EQ(::symlink(outside.c_str(), alias.c_str()), 0);

  ASSERT_EQ(MakeWritable((doomed + "/locked.txt").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat((doomed + "/locked.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the owner may write, nobody else";
  ASSERT_EQ(::chmod((doomed + "/locked.txt").c_str(), 0444), 0);

  EXPECT_EQ(DeletePath(nullptr, doomed.c_str(), true), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(doomed)));
  EXPECT_EQ(testrig::ReadFile(outside + "/keep.txt"), "keep");
  EXPECT_EQ(RemoveLocalTree(true, dir.path().c_str(), "alias"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(alias)));
  EXPECT_EQ(testrig::ReadFile(outside + "/keep.txt"), "keep");
  EXPECT_EQ(RemoveLocalTree(true, dir.path().c_str(), "none"), -1);
  EXPECT_EQ(DeletePath(nullptr, (outside + "/keep.txt").c_str(), false), 0);
  EXPECT_EQ(DeletePath(nullptr, (outside + "/keep.txt").c_str(), false), 1);
}

// A folder with another file system mounted inside is not emptied into it.
TEST_F(LocalPathOps, DeletionNeverEntersAnotherFileSystem) {
  ZREQUIRE_FACILITY(testrig::Facility::kRoot);
  const std::string doomed = dir.File("doomed"), mount = doomed + "/mnt";
  fs::create_directories(mount);
  ASSERT_EQ(testrig::RunTool({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount}).status, 0);
  testrig::WriteFile(mount + "/other.txt", "other");
  EXPECT_NE(DeletePath(nullptr, doomed.c_str(), true), 0);
  EXPECT_EQ(testrig::ReadFile(mount + "/other.txt"), "other");
  ASSERT_EQ(testrig::RunTool({"umount", mount}).status, 0);
}

}  // namespace
