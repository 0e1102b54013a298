// zynk_ntfs_tool on a volume ntfs-3g filled with names outside ASCII and
// outside the basic plane: the walk goes into every folder and prints UTF-8,
// and cat opens the paths the walk prints.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/fixtures/Fixtures.h"

TEST(NtfsTool, NonAsciiPathsAreWalkedAndOpenedAsUtf8) {
  ZREQUIRE_TOOL("mkntfs");
  ZREQUIRE_TOOL("ntfs-3g");
  testrig::TempDir dir;
  const std::string volume = dir.File("ntfs.img");
  const std::map<std::string, std::string> files = {
      {"Ünïcødé/файл.txt", "cyrillic in latin\n"},
      {"日本語/🎵 music/notes.txt", "outside the basic plane\n"},
      {"🎵.txt", "a note\n"},
      {"plain/a.txt", "ascii\n"},
  };
  ASSERT_TRUE(testrig::FormatFile(volume, 16 * testrig::kMiB, testrig::Fs::kNtfs, {"VOL", files, {}}));

  const testrig::RunResult walk = testrig::RunTool({NTFS_TOOL_PATH, volume, "walk"});
  ASSERT_TRUE(walk.ok()) << walk.err;
  std::set<std::string> lines;
  std::istringstream in(walk.out);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  for (const char* path : {"/Ünïcødé", "/Ünïcødé/файл.txt", "/日本語", "/日本語/🎵 music", "/日本語/🎵 music/notes.txt",
                           "/🎵.txt", "/plain", "/plain/a.txt"})
    EXPECT_TRUE(lines.count(path)) << path << " missing from:\n" << walk.out;

  const testrig::RunResult cat = testrig::RunTool({NTFS_TOOL_PATH, volume, "cat", "/日本語/🎵 music/notes.txt"});
  ASSERT_TRUE(cat.ok()) << cat.err;
  EXPECT_EQ(cat.out, files.at("日本語/🎵 music/notes.txt"));
  // A path that is not UTF-8 is refused, not guessed at.
  EXPECT_EQ(testrig::RunTool({NTFS_TOOL_PATH, volume, "cat", "/\xff.txt"}).status, 2);
}

// Every listing of ext2 held "." and ".." once, and the walk followed them
// until its stack ran out; a folder entry naming an ancestor is an error the
// walk reports, going on with the rest.
TEST(NtfsTool, TheWalkOfAnExt2VolumeEndsAndReportsAFolderLoop) {
  ZREQUIRE_TOOL("mke2fs");
  ZREQUIRE_TOOL("debugfs");
  testrig::TempDir dir;
  const std::string volume = dir.File("ext2.img");
  ASSERT_TRUE(testrig::FormatFile(volume, 4 * testrig::kMiB, testrig::Fs::kExt2,
                                  {"VOL", {{"a/b/c.txt", "c\n"}, {"top.txt", "top\n"}}, {"-I", "128"}}));
  const std::set<std::string> tree = {"/a", "/a/b", "/a/b/c.txt", "/lost+found", "/top.txt"};
  auto lines = [](const std::string& out) {
    std::set<std::string> l;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) l.insert(line);
    return l;
  };
  testrig::RunResult walk = testrig::RunTool({NTFS_TOOL_PATH, volume, "walk"});
  ASSERT_TRUE(walk.ok()) << walk.err;
  EXPECT_EQ(lines(walk.out), tree);
  ASSERT_TRUE(testrig::RunTool({"debugfs", "-w", "-R", "link /a /a/b/up", volume}).ok());
  walk = testrig::RunTool({NTFS_TOOL_PATH, volume, "walk"});
  EXPECT_EQ(walk.status, 1);
  EXPECT_NE(walk.err.find("/a/b/up: 0xa000011c"), std::string::npos) << walk.err;
  std::set<std::string> withLoop = tree;
  withLoop.insert("/a/b/up");
  EXPECT_EQ(lines(walk.out), withLoop);
}
