#include "engine/core/PlatformStubs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ZYNK_SDK/src/api/NAFile.h"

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

TEST(PlatformStubs, CommandsAndHostName) {
  // A command that cannot be started fails the wait; without one there is
  // nothing to wait for.
  EXPECT_EQ(WaitUserCommand(StartUserCommand("cmd", 0, "VANDREL_VSSACTIVE", "VANDREL_BACKUPLEVEL",
                                             "VANDREL_BACKUPERROR", 0), 1),
            65683);
  EXPECT_EQ(WaitUserCommand(StartUserCommand("", 0, "VANDREL_VSSACTIVE", "VANDREL_BACKUPLEVEL",
                                             "VANDREL_BACKUPERROR", 0), 1),
            0);
  EXPECT_EQ(WaitUserCommand(StartUserCommand(nullptr, 0, nullptr, nullptr, nullptr, 0), 0), 0);
  const char* name = GetComputerName();
  ASSERT_NE(name, nullptr);
  EXPECT_LE(std::strlen(name), 51u);
  EXPECT_EQ(CreatePipeArcFile("|pipe"), nullptr);
}
