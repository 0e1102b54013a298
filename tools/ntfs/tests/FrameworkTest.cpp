// The framework's services on their own: terminal lines, the block device,
// the memory manager, UTF-8 names, error texts, paths and stream lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"
#include "tools/ntfs/Framework.h"
#include "tools/ntfs/Paths.h"
#include "tools/ntfs/XCopy.h"

namespace {

using namespace ntools;

TEST(FrameworkTest, ProgressLinesFitTheTerminalAndKeepShortText) {
  CZYNK_Message m;
  const std::string longText(100, 'x');
  m.SetTotal(100);
  testing::internal::CaptureStdout();
  m.SetPosition(42);
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  std::string line = std::string(50, 'a') + std::string(28, 'b') + std::string(22, 'c');
  m.Print(2, "%s", line.c_str());
  out = testing::internal::GetCapturedStdout();
  // "\r42% " then 50 + "..." + 22 characters, padded to 79 columns.
  EXPECT_EQ(out, "\r42% " + std::string(50, 'a') + "..." + std::string(22, 'c') + "\r");
  testing::internal::CaptureStdout();
  m.SetPosition(43);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\r43%" + std::string(75, ' ') + "\r");  // the long line was not kept
  const std::string shortText(60, 's');
  testing::internal::CaptureStdout();
  m.Print(2, "%s", shortText.c_str());
  m.SetPosition(43);  // same percentage: nothing
  m.SetPosition(44);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\r43% " + shortText + std::string(15, ' ') + "\r" + "\r44% " + shortText + std::string(14, ' ') +
                     "\r");
  (void)longText;
}

TEST(FrameworkTest, CancellationFollowsCtrlCOnlyWhileEnabled) {
  CZYNK_Message* m = GetMessageService(nullptr);
  SetCancelEnabled(false);
  RaiseCtrlC();
  EXPECT_FALSE(m->IsCancelled(true));
  SetCancelEnabled(true);
  EXPECT_TRUE(m->IsCancelled(true));
  EXPECT_FALSE(m->IsCancelled(true));
}

TEST(FrameworkTest, BlockDeviceSizesAndBounds) {
  testrig::TempDir dir;
  testrig::WriteFile(dir.File("img"), std::string(1000000, 'z'));
  CZYNK_RWBlock* block = nullptr;
  ASSERT_EQ(OpenBlockDevice(dir.File("img").c_str(), true, &block, nullptr), 0u);
  block->SetBlockSize(4096);
  EXPECT_EQ(block->GetNumberOfBlocks(), 244u);
  block->SetBlockSize(3000);
  EXPECT_EQ(block->GetBlockSize(), 512u);
  char buffer[1024];
  testing::internal::CaptureStderr();
  // 1,953 blocks of 512 end at 999,936; the next would pass the end.
  EXPECT_EQ(block->ReadBlocks(1953, buffer, 1), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(block->ReadBlocks(1952, buffer, 1), 0u);
  EXPECT_EQ(block->WriteBlocks(0, buffer, 1), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  EXPECT_EQ(block->ReadBlocks(~0ull >> 8, buffer, 1), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  delete block;
  testing::internal::CaptureStderr();
  EXPECT_EQ(OpenBlockDevice(dir.File("none").c_str(), true, &block, nullptr), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't open"), std::string::npos);
}

TEST(FrameworkTest, MemoryManagerCountsAndAligns) {
  ntools::ZYNK_MemoryManager m;
  void* a = m.Malloc(1572864);
  void* b = m.Malloc(3);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 16, 0u);
  EXPECT_EQ(m.Peak(), 1572867u);
  m.Free(a);
  EXPECT_EQ(m.Current(), 3u);
  m.Free(b);
  m.Free(nullptr);
  EXPECT_EQ(m.Current(), 0u);
}

TEST(FrameworkTest, Utf8NamesBeyondTheBasicPlaneSurvive) {
  CZYNK_Strings s;
  const char* name = "emoji-\xF0\x9F\x98\x80.txt";
  std::uint16_t units[64];
  std::uint32_t n = 0;
  ASSERT_EQ(s.Convert(ZYNK::STR_CHAR, name, 0xFFFFFFFF, units, 64, &n), 0);
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(units[6], 0xD83D);
  EXPECT_EQ(units[7], 0xDE00);
  char back[64];
  std::uint32_t m = 0;
  ASSERT_EQ(s.Convert(ZYNK::STR_UTF16, units, n, back, sizeof back, &m), 0);
  EXPECT_EQ(std::string(back, m), name);
}

TEST(FrameworkTest, ErrorTextsAndExitStatuses) {
  EXPECT_EQ(GetErrorText(0), nullptr);
  EXPECT_STREQ(GetErrorText(0x12345), "Unknown error");
  EXPECT_STREQ(GetErrorText(0xA0000128), "Operation is canceled");
  EXPECT_EQ(ExitStatusOf(0xA0000128), 40);
  EXPECT_EQ(ExitStatusOf(0x100), 1);
  EXPECT_EQ(ExitStatusOf(0), 0);
}

TEST(PathsTest, AbsolutePathsAndMountTableSplits) {
  testrig::TempDir dir;
  ASSERT_TRUE(testrig::RunTool({"mkdir", "-p", dir.File("home/u"), dir.File("mnt/win/Docs")}).ok());
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.File("home/u"));
  char buffer[4096];
  testing::internal::CaptureStderr();
  EXPECT_FALSE(GetAbsPath("name", false, buffer, sizeof buffer));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid relative path \"name\""), std::string::npos);
  ASSERT_TRUE(GetAbsPath("./data", false, buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), dir.File("home/u/data"));
  ASSERT_TRUE(GetAbsPath("../x", false, buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), dir.File("home/x"));
  // A path through an image file reaches into its volume, relative or not.
  testrig::WriteFile(dir.File("home/disk.img"), "");
  for (const char* given : {"../disk.img/dir/f", "../disk.img/dir"}) {
    ASSERT_TRUE(GetAbsPath(given, false, buffer, sizeof buffer)) << given;
    EXPECT_EQ(std::string(buffer), dir.File("home/") + (given + 3)) << given;
  }
  std::filesystem::current_path(dir.File("home"));
  ASSERT_TRUE(GetAbsPath("disk.img/dir", false, buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), dir.File("home/disk.img/dir"));
  std::filesystem::current_path(cwd);

  const std::string table = dir.File("mounts");
  testrig::WriteFile(table, "/dev/root / ext4 rw 0 0\n/dev/sdz1 " + dir.File("mnt") + " ext4 rw 0 0\n/dev/sdz2 " +
                                dir.File("mnt/win") + " fuseblk ro 0 0\nnone /proc proc rw 0 0\n");
  SetMountTable(table.c_str());
  char *device = nullptr, *mountPoint = nullptr, *relative = nullptr;
  bool mounted = false;
  const std::string inside = dir.File("mnt/win/Docs");
  const char* rest = ParsePath(inside.c_str(), false, &device, &mountPoint, nullptr, nullptr, &relative, &mounted);
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest, "/Docs");
  EXPECT_STREQ(device, "/dev/sdz2");
  EXPECT_TRUE(mounted);
  free(device), free(mountPoint), free(relative);
  const std::string top = dir.File("mnt/win");
  rest = ParsePath(top.c_str(), false, &device, &mountPoint, nullptr, nullptr, &relative, &mounted);
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest, "");
  EXPECT_STREQ(relative, "/.");
  free(device), free(mountPoint), free(relative);
  // A path through an image file reaches into that volume.
  testrig::WriteFile(dir.File("disk.img"), "x");
  const std::string image = dir.File("disk.img/Users/u");
  rest = ParsePath(image.c_str(), false, &device, &mountPoint, nullptr, nullptr, &relative, &mounted);
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest, "/Users/u");
  EXPECT_EQ(std::string(device), dir.File("disk.img"));
  EXPECT_FALSE(mounted);
  EXPECT_EQ(mountPoint, nullptr);
  free(device), free(mountPoint), free(relative);
  EXPECT_NE(GetMount("/dev/sdz2", false), nullptr);
  EXPECT_STREQ(GetMount("/dev/sdz2", false), (dir.File("mnt/win") + " fuseblk ro 0 0").c_str());
  EXPECT_EQ(GetMount("/dev/sdz9", false), nullptr);

  // An image file that a file system has mounted is found by the file, not
  // by the name: a path through it under another name reaches the volume
  // through its mount.
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.File("link").c_str()), 0);
  testrig::WriteFile(table, dir.File("disk.img") + " " + dir.File("mnt/win") + " fuse rw 0 0\n");
  EXPECT_STREQ(GetMount(dir.File("link/disk.img").c_str(), false), (dir.File("mnt/win") + " fuse rw 0 0").c_str());
  const std::string linked = dir.File("link/disk.img/Users/u");
  rest = ParsePath(linked.c_str(), false, &device, &mountPoint, nullptr, nullptr, &relative, &mounted);
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest, "/Users/u");
  EXPECT_TRUE(mounted);
  EXPECT_EQ(std::string(mountPoint), dir.File("mnt/win"));
  EXPECT_STREQ(relative, "/Users/u");
  free(device), free(mountPoint), free(relative);
  testrig::WriteFile(dir.File("other.img"), "x");
  EXPECT_EQ(GetMount(dir.File("other.img").c_str(), false), nullptr);
  SetMountTable("/proc/mounts");
}

TEST(CopyEngineTest, StreamListsAreCheckedWhole) {
  std::uint8_t list[96] = {};
  zbits::PutLE32(list, 48);      // next entry
  zbits::PutLE32(list + 4, 8);   // a four-character name
  zbits::PutLE32(list + 8, 0x80);
  zbits::PutLE32(list + 48, 0);  // the last entry, unnamed
  zbits::PutLE32(list + 56, 0x80);
  EXPECT_TRUE(CheckStreamList(list, 88));
  EXPECT_FALSE(CheckStreamList(list, 87));    // the last entry is cut
  zbits::PutLE32(list, 20);                   // next inside the entry itself
  EXPECT_FALSE(CheckStreamList(list, 88));
  zbits::PutLE32(list, 48);
  zbits::PutLE32(list + 4, 0xFFFFFFF0);       // a name longer than the list
  EXPECT_FALSE(CheckStreamList(list, 88));
  zbits::PutLE32(list + 4, 8);
  zbits::PutLE32(list + 48, 0xFFFFFFF0);      // next past the end
  EXPECT_FALSE(CheckStreamList(list, 88));
  std::uint32_t length = 0;
  char* joined = JoinPath("/a/", 3, "//b", 3, &length);
  EXPECT_STREQ(joined, "/a/b");
  free(joined);
  joined = JoinPath("", 0, "b", 1, &length);
  EXPECT_STREQ(joined, "b");
  free(joined);
}

}  // namespace
