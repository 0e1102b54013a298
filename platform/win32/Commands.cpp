// System programs by full path with recorded argument vectors; the process
// list over /proc.
#include "platform/win32/Commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/win32/Drives.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Process.h"

namespace {
std::mutex g_commandsLock;
std::vector<std::vector<std::string>> g_commands;

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
}  // namespace

std::string SystemProgramFolder() {
  const char* dir = std::getenv("ZWIN32_SYSTEM_DIR");
  return dir && *dir ? dir : "/usr/lib/zynk/system32";
}

std::string SystemProgramPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name == "." || name == "..")
    return {};
  std::string folder = SystemProgramFolder();
  if (folder.back() != '/') folder += '/';
  return folder + name;
}

std::string CommandAsJson(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) out += (i ? "," : "") + JsonString(argv[i]);
  return out + "]";
}

void RecordCommand(const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> g(g_commandsLock);
  g_commands.push_back(argv);
  if (const char* log = std::getenv("ZWIN32_COMMAND_LOG"); log && *log)
    std::ofstream(log, std::ios::app) << CommandAsJson(argv) << '\n';
}

std::vector<std::vector<std::string>> RecordedCommands() {
  std::lock_guard<std::mutex> g(g_commandsLock);
  return g_commands;
}

void ClearRecordedCommands() {
  std::lock_guard<std::mutex> g(g_commandsLock);
  g_commands.clear();
}

BOOL ShellExecuteExA(SHELLEXECUTEINFO_* info) {
  if (!info || !info->lpFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->hProcess = nullptr;
  const std::string path = SystemProgramPath(info->lpFile);
  if (path.empty()) {
    info->hInstApp = SE_ERR_FNF;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::vector<std::string> argv{path};
  for (std::string& a : CommandLineToArgv(info->lpParameters ? info->lpParameters : "")) argv.push_back(std::move(a));
  RecordCommand(argv);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    info->hInstApp = SE_ERR_FNF;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  HANDLE process = StartProcess(argv, info->lpDirectory ? info->lpDirectory : "");
  if (!process) {
    const DWORD e = GetLastError();
    info->hInstApp = e == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF : 0;
    return FALSE;
  }
  info->hInstApp = 42;
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
    info->hProcess = process;
  else
    CloseHandle(process);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

bool ListProcesses(std::vector<ProcessEntry>* out) {
  out->clear();
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!*e->d_name || *end || pid == 0) continue;
    // The executable's file name: argv[0]'s last component, as the program
    // was started (comm is cut at 15 characters).
    std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
    std::string arg0;
    std::getline(cmd, arg0, '\0');
    if (arg0.empty()) {
      std::ifstream comm("/proc/" + std::string(e->d_name) + "/comm");
      std::getline(comm, arg0);
    }
    if (arg0.empty()) continue;
    const std::size_t slash = arg0.find_last_of('/');
    out->push_back({static_cast<DWORD>(pid), slash == std::string::npos ? arg0 : arg0.substr(slash + 1)});
  }
  ::closedir(d);
  std::sort(out->begin(), out->end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return true;
}

BOOL TerminateProcessById(DWORD pid, UINT) {
  const auto p = static_cast<pid_t>(pid);
  if (p <= 1 || p == ::getpid() || p == ::getppid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::kill(p, SIGKILL) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

std::string ToolProgramPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  if (const char* dir = std::getenv("ZWIN32_TOOL_DIR"); dir && *dir) {
    std::string folder = dir;
    if (folder.back() != '/') folder += '/';
    return folder + name;
  }
  static const char* const kFolders[] = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};
  for (const char* folder : kFolders) {
    const std::string path = folder + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  // Not installed: the command is still named by a full path, recorded, and
  // fails as a missing program.
  return std::string(kFolders[0]) + name;
}

DWORD RunRecordedTool(const std::vector<std::string>& argv, ToolRun* run) {
  run->exitCode = -1;
  run->output.clear();
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return ERROR_INVALID_PARAMETER;
  RecordCommand(argv);
  struct stat st {};
  if (::stat(argv[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(argv[0].c_str(), X_OK) != 0)
    return ERROR_FILE_NOT_FOUND;
  int out[2], failed[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Win32ErrorFromErrno(errno);
  if (::pipe2(failed, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Win32ErrorFromErrno(e);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int fd : {out[0], out[1], failed[0], failed[1]}) ::close(fd);
    return Win32ErrorFromErrno(e);
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execv(args[0], args.data());
    const int e = errno;
    (void)!::write(failed[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(failed[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A chatty tool cannot fill memory: what matters is at its start.
    if (run->output.size() < 65536) run->output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int childError = 0;
  ssize_t got;
  do got = ::read(failed[0], &childError, sizeof childError);
  while (got < 0 && errno == EINTR);
  ::close(failed[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof childError) return Win32ErrorFromErrno(childError);
  run->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return 0;
}

DWORD ToolFailureError(const std::string& output) {
  std::string text = output;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text.find("busy") != std::string::npos) return ERROR_BUSY;
  if (text.find("permission") != std::string::npos || text.find("superuser") != std::string::npos ||
      text.find("not permitted") != std::string::npos)
    return ERROR_ACCESS_DENIED;
  if (text.find("not mounted") != std::string::npos) return ERROR_NOT_READY;
  return ERROR_GEN_FAILURE;
}

DWORD UnmountMountPoint(const std::string& mountPoint) {
  ToolRun run;
  if (const DWORD e = RunRecordedTool({ToolProgramPath("umount"), mountPoint}, &run)) return e;
  return run.exitCode == 0 ? 0 : ToolFailureError(run.output);
}
