// System programs by full path with recorded argument vectors, the process
// list, and INI files read and written as Windows does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win32/Commands.h"
#include "platform/win32/Profile.h"

namespace {
namespace fs = std::filesystem;

TEST(CommandsTest, SystemProgramsComeOnlyFromTheSystemFolder) {
  ::setenv("ZWIN32_SYSTEM_DIR", "/opt/sys32", 1);
  EXPECT_EQ(SystemProgramPath("netsh.exe"), "/opt/sys32/netsh.exe");
  EXPECT_EQ(SystemProgramPath("../bin/sh"), "");
  EXPECT_EQ(SystemProgramPath("..\\cmd.exe"), "");
  EXPECT_EQ(SystemProgramPath(".."), "");
  ClearRecordedCommands();
  SHELLEXECUTEINFO_ info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = "drvload.exe";
  info.lpParameters = " \"/d/My Drivers/a.inf\" b;c.inf";
  EXPECT_FALSE(ShellExecuteExA(&info));
  EXPECT_EQ(info.hInstApp, SE_ERR_FNF);
  EXPECT_EQ(info.hProcess, nullptr);
  const std::vector<std::string> want{"/opt/sys32/drvload.exe", "/d/My Drivers/a.inf", "b;c.inf"};
  EXPECT_EQ(RecordedCommands(), std::vector<std::vector<std::string>>{want});
  EXPECT_EQ(CommandAsJson({"a\"b", "c\\d"}), "[\"a\\\"b\",\"c\\\\d\"]");
}

TEST(CommandsTest, ProcessListAndRefusedTargets) {
  std::vector<ProcessEntry> list;
  ASSERT_TRUE(ListProcesses(&list));
  bool self = false;
  for (const ProcessEntry& p : list) self |= p.pid == static_cast<DWORD>(::getpid());
  EXPECT_TRUE(self);
  EXPECT_FALSE(TerminateProcessById(1, 0));
  EXPECT_FALSE(TerminateProcessById(static_cast<DWORD>(::getpid()), 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ProfileTest, ReadsInAnyCaseAndWritesKeepingOtherLines) {
  const fs::path ini = fs::temp_directory_path() / ("profile-" + std::to_string(::getpid()) + ".ini");
  std::ofstream(ini) << "\xEF\xBB\xBF; comment\r\n[Apps]\r\nName = \"quoted value\" \r\nname=second\r\n\r\n[Other]\r\nk=v\r\n";
  const std::string p = ini.string();
  EXPECT_EQ(profile::ReadString(p, "apps", "NAME", "d"), "quoted value");
  EXPECT_EQ(profile::ReadString(p, "apps", "missing", "d"), "d");
  EXPECT_EQ(profile::SectionKeys(p, "APPS"), (std::vector<std::string>{"Name", "name"}));
  ASSERT_TRUE(WritePrivateProfileStringA("apps", "New", "1", p.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("other", "k", "w", p.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("Third", "x", "y", p.c_str()));
  std::ifstream in(ini);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "; comment\r\n[Apps]\r\nName = \"quoted value\" \r\nname=second\r\nNew=1\r\n\r\n[Other]\r\nk=w\r\n"
                     "[Third]\r\nx=y\r\n");
  char buf[6];
  EXPECT_EQ(GetPrivateProfileStringA("apps", "name", "", buf, sizeof buf, p.c_str()), 5u);
  EXPECT_STREQ(buf, "quote");
  EXPECT_EQ(profile::ReadString("/no/such/file.ini", "a", "b", "dflt"), "dflt");
  fs::remove(ini);
}

}  // namespace
