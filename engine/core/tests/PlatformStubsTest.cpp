#include "engine/core/PlatformStubs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "ZYNK_SDK/src/api/NAFile.h"
#include "tests/fixtures/Fixtures.h"

TEST(CountFile, CountsWhatIsWritten) {
  std::unique_ptr<CNAFile> f(CreateCountFile());
  ASSERT_NE(f, nullptr);
  std::uint8_t data[512] = {};
  f->WriteFile(data, 100);
  f->WriteFile(data, 50);
  EXPECT_EQ(f->GetFileSize(), 150u);
  EXPECT_EQ(f->GetFilePointer(), 150u);
  f->SetFilePointer(0);
  f->WriteFile(data, 10);
  EXPECT_EQ(f->GetFileSize(), 160u);
  EXPECT_EQ(f->GetFilePointer(), 10u);
  f->CloseFile();
  f->WriteFileEx(data, 10, 1000);
  EXPECT_EQ(f->GetFileSize(), 1010u);
  EXPECT_EQ(f->GetFilePointer(), 0u);
  f->WriteFileEx(data, 10, 0);
  EXPECT_EQ(f->GetFileSize(), 1010u);
  std::memset(data, 0x5A, sizeof data);
  EXPECT_EQ(f->ReadFile(data, 512), 0);
  EXPECT_EQ(f->GetFilePointer(), 512u);
  EXPECT_EQ(data[0], 0x5A);
  EXPECT_EQ(f->SetFileSize(0), -1);
  EXPECT_EQ(f->OpenCreateFile("x", 2, 0x40000000, 0), 0);
  EXPECT_EQ(f->GetFileSize(), 0u);
  // Sizes past 4 GB are counted whole.
  for (int i = 0; i < 3; ++i) f->WriteFile(data, 0x7FFFFFFFu);
  EXPECT_EQ(f->GetFileSize(), 3ull * 0x7FFFFFFF);
  f->WriteFileEx(data, 1, 5ull << 32);
  EXPECT_EQ(f->GetFileSize(), (5ull << 32) + 1);
}

TEST(CountFile, TheRestIsTheFileInterfaceBase) {
  std::unique_ptr<CNAFile> f(CreateCountFile());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->PathSeparator(), '\\');
  EXPECT_EQ(f->InternalMakeDir("a", 1), 0);
  EXPECT_EQ(f->MakeDirForFile("a\\b"), 0);
  EXPECT_EQ(f->MakeDir("a"), -1);
  EXPECT_EQ(f->Flush(), -1);
  EXPECT_EQ(f->DeleteFile("a"), -1);
  EXPECT_EQ(f->GetMaxFileSize(), ~0ull);
  EXPECT_EQ(f->GetMediaSize(), 0u);
  // Fragmented writes reach the counting write chunk by chunk.
  std::uint8_t data[10000] = {};
  f->SetFragmentSize(4096);
  EXPECT_EQ(f->FragmentedWriteFile(data, sizeof data), 0);
  EXPECT_EQ(f->GetFileSize(), 10000u);
  EXPECT_EQ(f->GetFilePointer(), 10000u);
}

// The environment pairs as the backup code stores them: name, NUL, value.
std::string Pair(const char* name, const char* value) { return std::string(name) + '\0' + value + '\0'; }

int RunCommand(const std::string& line, const char* level = "BEFOREBACKUP", const char* error = "0") {
  const std::string vss = Pair("VANDREL_VSSACTIVE", "NO"), lvl = Pair("VANDREL_BACKUPLEVEL", level),
                    err = Pair("VANDREL_BACKUPERROR", error);
  return WaitUserCommand(StartUserCommand(line.c_str(), 0, vss.c_str(), lvl.c_str(), err.c_str(), 0), 1);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlatformStubs, UserCommandsRunAsProgramsAndAreWaitedFor) {
  testrig::TempDir dir;
  // The program sees its arguments and the three pairs; the wait returns
  // only once it has ended (the marker is written after a pause).
  const std::string marker = dir.File("marker");
  EXPECT_EQ(RunCommand("sh -c \"sleep 0.2; echo $VANDREL_VSSACTIVE $VANDREL_BACKUPLEVEL $VANDREL_BACKUPERROR > " +
                           marker + "\"",
                       "AFTERBACKUP", "65562"),
            0);
  EXPECT_EQ(ReadAll(marker), "NO AFTERBACKUP 65562\n");
  // No shell stands between: quotes keep a word whole, and '$', ';' and '*'
  // reach the program as they are.
  EXPECT_EQ(RunCommand("touch \"" + dir.File("with space") + "\" " + dir.File("$HOME;*")), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.File("with space")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("$HOME;*")));
  // Nothing to run: nothing to wait for.
  for (const char* line : {"", "  \t "}) EXPECT_EQ(RunCommand(line), 0) << '"' << line << '"';
  EXPECT_EQ(WaitUserCommand(StartUserCommand(nullptr, 0, nullptr, nullptr, nullptr, 0), 0), 0);
}

TEST(PlatformStubs, AFailingUserCommandIsTheOperationsError) {
  testrig::TempDir dir;
  const struct {
    std::string line;
    int result;
  } cases[] = {
      {"false", 69656},                                    // ended with status 1
      {"sh -c \"exit 3\"", 69656},                         // another status
      {"sh -c \"kill -9 $$\"", 69656},                     // ended by a signal
      {dir.File("no-such-program") + " arg", 65571},       // cannot be started
      {"no-such-program-in-path", 65571},
      {"touch \"" + dir.File("never"), 65571},             // an open quote: nothing runs
  };
  for (const auto& c : cases) EXPECT_EQ(RunCommand(c.line), c.result) << c.line;
  EXPECT_FALSE(std::filesystem::exists(dir.File("never")));
  // A malformed pair (no name) runs nothing either.
  const std::string marker = dir.File("marker");
  EXPECT_EQ(WaitUserCommand(StartUserCommand(("touch " + marker).c_str(), 0, "\0YES", nullptr, nullptr, 0), 1), 65571);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PlatformStubs, HostNameAndPipes) {
  const char* name = GetComputerName();
  ASSERT_NE(name, nullptr);
  EXPECT_LE(std::strlen(name), 51u);
  EXPECT_EQ(CreatePipeArcFile("|pipe"), nullptr);
}
