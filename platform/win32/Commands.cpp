// System programs by full path with recorded argument vectors; the process
// list over /proc.
#include "platform/win32/Commands.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
std::mutex g_lock;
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
  std::lock_guard<std::mutex> g(g_lock);
  g_commands.push_back(argv);
  if (const char* log = std::getenv("ZWIN32_COMMAND_LOG"); log && *log)
    std::ofstream(log, std::ios::app) << CommandAsJson(argv) << '\n';
}

std::vector<std::vector<std::string>> RecordedCommands() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_commands;
}

void ClearRecordedCommands() {
  std::lock_guard<std::mutex> g(g_lock);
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
