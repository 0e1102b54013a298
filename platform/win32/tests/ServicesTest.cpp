#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstring>
#include <fstream>

#include "platform/win32/Drives.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Folders.h"
#include "platform/win32/Guid.h"
#include "platform/win32/Notify.h"
#include "platform/win32/Paths.h"
#include "platform/win32/Process.h"
#include "platform/win32/Registry.h"
#include "platform/win32/ShellRecord.h"
#include "platform/win32/tests/Win32TestUtil.h"

namespace {

struct RegistryFile {
  ScratchDir dir;
  RegistryFile() { ::setenv("ZWIN32_REGISTRY", dir.File("store/registry").c_str(), 1); }
  ~RegistryFile() { ::unsetenv("ZWIN32_REGISTRY"); }
};

TEST(Win32Registry, ValuesSurviveInTheFileAndNamesIgnoreCase) {
  RegistryFile r;
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, 1u);
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(key, "Flag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
  const char text[] = "line one\nline two \xC3\xA9";
  ASSERT_EQ(RegSetValueExA(key, "Text Value", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, "Bad", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 3),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

  // Parents were made; the path compares without case.
  HKEY parent = nullptr;
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "system\\currentcontrolset", &parent), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(parent, "Control"), ERROR_ACCESS_DENIED);  // it has a sub-key
  RegCloseKey(parent);

  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CURRENTCONTROLSET\\CONTROL\\MININT", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, size = 0, value = 0;
  EXPECT_EQ(RegQueryValueExA(key, "FLAG", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RegQueryValueExA(key, "flag", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  char small[4];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key, "text value", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof text);
  char big[64] = {};
  size = sizeof big;
  EXPECT_EQ(RegQueryValueExA(key, "Text Value", nullptr, &type, reinterpret_cast<BYTE*>(big), &size), ERROR_SUCCESS);
  EXPECT_STREQ(big, text);
  EXPECT_EQ(RegDeleteValueA(key, "flag"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(key, "Flag", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);

  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Absent", &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\..\\SYSTEM", &key), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyA(reinterpret_cast<HKEY>(0x4444), "x", &key), ERROR_INVALID_HANDLE);
  struct stat st {};
  ASSERT_EQ(::stat(RegistryStorePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Win32Registry, ChangesFromSeveralProcessesAtOnceAreAllKept) {
  RegistryFile r;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Zynk", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  constexpr int kWriters = 4, kEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        const DWORD v = static_cast<DWORD>(w * 1000 + i);
        const std::string name = "v" + std::to_string(v);
        if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != ERROR_SUCCESS)
          ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int found = 0;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) {
      DWORD v = 0, size = 4;
      const std::string name = "v" + std::to_string(w * 1000 + i);
      if (RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) == ERROR_SUCCESS &&
          v == static_cast<DWORD>(w * 1000 + i))
        ++found;
    }
  EXPECT_EQ(found, kWriters * kEach);
  RegCloseKey(key);
}

TEST(Win32Registry, DamagedStoreIsRefusedAndLeftAlone) {
  RegistryFile r;
  ::mkdir(r.dir.File("store").c_str(), 0700);
  const std::string damaged = "[HKEY_LOCAL_MACHINE\\A]\nzz 1 00\n";
  r.dir.Write("store/registry", damaged);
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_BAD_FORMAT);
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "A", &key), ERROR_BAD_FORMAT);
  EXPECT_EQ(ReadText(RegistryStorePath()), damaged);
}

TEST(Win32Paths, NamesFromSettingsStayInTheirFolder) {
  ScratchDir d;
  ::mkdir(d.File("settings").c_str(), 0700);
  ::mkdir(d.File("settings/sub").c_str(), 0700);
  ::symlink("/etc", d.File("settings/out").c_str());
  const std::string folder = d.File("settings");
  const struct {
    const char* name;
    bool inside;
    const char* result;
  } cases[] = {
      {"Settings.xml", true, "/Settings.xml"},
      {"sub/../Settings.xml", true, "/Settings.xml"},
      {"sub\\x.xml", true, "/sub/x.xml"},
      {"./sub//x.xml", true, "/sub/x.xml"},
      {"../Settings.xml", false, nullptr},
      {"sub/../../Settings.xml", false, nullptr},
      {"..\\..\\etc\\passwd", false, nullptr},
      {"/etc/passwd", false, nullptr},
      {"C:\\Windows\\win.ini", false, nullptr},
      {"out/passwd", false, nullptr},  // a link that leads outside
      {"", false, nullptr},
      {"sub/..", false, nullptr},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(ResolveInsideFolder(folder, c.name, &out), c.inside) << c.name;
    EXPECT_EQ(out, c.inside ? folder + c.result : "untouched") << c.name;
  }
}

TEST(Win32Paths, SettingsAreTakenOnlyFromPrivateFolders) {
  ScratchDir d;
  ::mkdir(d.File("private").c_str(), 0755);
  ::mkdir(d.File("shared").c_str(), 0777);
  ::chmod(d.File("shared").c_str(), 0777);
  ::mkdir(d.File("group").c_str(), 0775);
  ::chmod(d.File("group").c_str(), 0775);
  EXPECT_TRUE(IsPrivateFolder(d.File("private")));
  EXPECT_FALSE(IsPrivateFolder(d.File("shared")));
  EXPECT_FALSE(IsPrivateFolder(d.File("group")));
  EXPECT_FALSE(IsPrivateFolder(d.File("absent")));
  d.Write("file", "x");
  EXPECT_FALSE(IsPrivateFolder(d.File("file")));
}

TEST(Win32Process, ArgumentsReachTheProgramAsText) {
  ScratchDir d;
  const std::string script = d.File("args.sh");
  d.Write("args.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$OUT\"\npwd >> \"$OUT\"\n");
  ::chmod(script.c_str(), 0755);
  ::setenv("OUT", d.File("out").c_str(), 1);
  HANDLE p = StartProcess({script, "a b", "; rm -rf /", "$HOME", "\"q\""}, d.path);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(WaitForSingleObject(p, 20000), WAIT_OBJECT_0);
  DWORD code = 99;
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(ReadText(d.File("out")), "[a b]\n[; rm -rf /]\n[$HOME]\n[\"q\"]\n" + d.path + "\n");
  CloseHandle(p);

  EXPECT_EQ(StartProcess({d.File("missing")}, ""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  d.Write("plain.txt", "not a program");
  ::chmod(d.File("plain.txt").c_str(), 0755);
  EXPECT_EQ(StartProcess({d.File("plain.txt")}, ""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_FORMAT);

  HANDLE sleeper = StartProcess({"sleep", "1"}, "");
  ASSERT_NE(sleeper, nullptr);
  EXPECT_EQ(WaitForSingleObject(sleeper, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(GetExitCodeProcess(sleeper, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // Closing the handle of a running process leaves no zombie behind.
  CloseHandle(sleeper);
}

TEST(Win32Process, CommandLinesSplitAsWindowsDoes) {
  const struct {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"a  b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\"", {""}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"C:\\dir\\file.txt", {"C:\\dir\\file.txt"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandLineToArgv(c.line), c.args) << c.line;
}

TEST(Win32Process, ShellExecuteRunsProgramsAndRecordsWhatLinuxCannotOpen) {
  ScratchDir d;
  d.Write("run.sh", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.out\"\n");
  ::chmod(d.File("run.sh").c_str(), 0755);
  EXPECT_GT(ShellExecuteA(nullptr, nullptr, d.File("run.sh").c_str(), "\"two words\" x;y", nullptr, SW_SHOW), 32);
  for (int i = 0; i < 2000 && ReadText(d.File("run.sh.out")).empty(); ++i) ::usleep(5000);
  EXPECT_EQ(ReadText(d.File("run.sh.out")), "two words|x;y|");

  EXPECT_EQ(ShellExecuteA(nullptr, nullptr, d.File("absent.doc").c_str(), nullptr, nullptr, SW_SHOW), SE_ERR_FNF);

  // Without xdg-open a document has no program.
  d.Write("report.zzz", "text");
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", d.path.c_str(), 1);
  ClearRecordedShellCalls();
  EXPECT_EQ(ShellExecuteA(nullptr, nullptr, d.File("report.zzz").c_str(), nullptr, nullptr, SW_SHOW), SE_ERR_NOASSOC);
  EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);
  EXPECT_EQ(RecordedShellCalls(), std::vector<std::string>{"open " + d.File("report.zzz")});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(Win32ErrorText(ERROR_NO_ASSOCIATION),
            "No application is associated with the specified file for this operation.");
  char text[128];
  EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, text, sizeof text, nullptr),
            0u);
  EXPECT_STREQ(text, "Access is denied.\r\n");
}

TEST(Win32Folders, ShellFoldersFollowTheEnvironment) {
  ScratchDir d;
  const std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", d.path.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  char path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, 0, path), S_FALSE);  // not made yet
  EXPECT_EQ(std::string(path), d.path + "/Documents");
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, path), S_OK);  // made on the way
  EXPECT_EQ(std::string(path), d.path + "/.config");
  EXPECT_EQ(SHGetFolderPathA(nullptr, 999, nullptr, 0, path), E_INVALIDARG);
  char16_t wide[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, wide), S_OK);
  EXPECT_EQ(std::u16string(wide), std::u16string(d.path.begin(), d.path.end()) + u"/.config");
  ::setenv("HOME", home.c_str(), 1);

  ::setenv("TMPDIR", "/var/tmp", 1);
  char temp[64];
  EXPECT_EQ(GetTempPathA(4, temp), 10u);
  EXPECT_EQ(GetTempPathA(sizeof temp, temp), 9u);
  EXPECT_STREQ(temp, "/var/tmp/");
  ::unsetenv("TMPDIR");
  char windows[32];
  EXPECT_EQ(GetWindowsDirectoryA(windows, sizeof windows), 10u);
  EXPECT_STREQ(windows, "C:\\Windows");
}

TEST(Win32Notify, ChangesInTheFolderAndBelowSignalTheHandle) {
  ScratchDir d;
  ::mkdir(d.File("sub").c_str(), 0700);
  HANDLE h = FindFirstChangeNotificationA(d.path.c_str(), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  d.Write("sub/new.txt", "x");
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(FindNextChangeNotification(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  // A folder made after the call is watched too.
  ::mkdir(d.File("later").c_str(), 0700);
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(FindNextChangeNotification(h));
  d.Write("later/f", "x");
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(FindCloseChangeNotification(h));
  EXPECT_FALSE(FindCloseChangeNotification(h));

  // Only the kinds asked for count: a write is no name change.
  HANDLE names = FindFirstChangeNotificationA(d.path.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_NE(names, INVALID_HANDLE_VALUE);
  std::ofstream(d.File("sub/../later/../existing"), std::ios::app);  // made: a name change
  EXPECT_EQ(WaitForSingleObject(names, 5000), WAIT_OBJECT_0);
  FindNextChangeNotification(names);
  std::ofstream(d.File("existing"), std::ios::app) << "more";
  EXPECT_EQ(WaitForSingleObject(names, 50), WAIT_TIMEOUT);
  FindCloseChangeNotification(names);
  EXPECT_EQ(FindFirstChangeNotificationA(d.File("absent").c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME),
            INVALID_HANDLE_VALUE);
}

TEST(Win32Guid, GuidsComeFromLibuuidAndReadBack) {
  GUID a{}, b{};
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
  const std::string text = GuidToString(a);
  ASSERT_EQ(text.size(), 38u);
  EXPECT_EQ(text[15], '4');  // a random (version 4) GUID
  // libuuid reads the same text back to the same bytes.
  uuid_t u;
  ASSERT_EQ(uuid_parse(text.substr(1, 36).c_str(), u), 0);
  char lower[37];
  uuid_unparse_lower(u, lower);
  GUID back{};
  ASSERT_TRUE(GuidFromString(lower, &back));
  EXPECT_EQ(std::memcmp(&a, &back, sizeof a), 0);
  ASSERT_TRUE(GuidFromString("{8469F2F8-121B-441B-A12D-68F3AD8848A0}", &back));
  EXPECT_EQ(back.Data1, 0x8469F2F8u);
  EXPECT_EQ(back.Data2, 0x121Bu);
  EXPECT_EQ(back.Data4[7], 0xA0);
  EXPECT_FALSE(GuidFromString("{8469F2F8-121B-441B-A12D-68F3AD8848A}", &back));
  EXPECT_FALSE(GuidFromString("8469F2F8+121B-441B-A12D-68F3AD8848A0", &back));
}

}  // namespace
