// Processes over fork and exec, and ShellExecute on them.
#include "platform/win32/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/win32/Drives.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Notify.h"
#include "platform/win32/ShellRecord.h"

namespace {

struct ProcessObject {
  pid_t pid = -1;
  bool ended = false;
  DWORD code = STILL_ACTIVE;
  ~ProcessObject() {
    // A handle closed before its process ended must not leave a zombie:
    // the process is reaped when it ends, without waiting for it here.
    if (!ended && pid > 0) {
      const pid_t p = pid;
      std::thread([p] {
        int status = 0;
        ::waitpid(p, &status, 0);
      }).detach();
    }
  }
};

// fork + exec; the child reports exec's failure through a close-on-exec pipe.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& folder, bool detach, int* error) {
  if (argv.empty() || argv[0].empty()) {
    *error = EINVAL;
    return -1;
  }
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) program = FindInPath(program);
  if (program.empty()) {
    *error = ENOENT;
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipeFd[2];
  if (::pipe2(pipeFd, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = errno;
    ::close(pipeFd[0]);
    ::close(pipeFd[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(pipeFd[0]);
    if (detach) {
      // The grandchild runs the program; the child ends at once, so the
      // program is nobody's zombie.
      ::setsid();
      const pid_t inner = ::fork();
      if (inner < 0) {
        int e = errno;
        (void)!::write(pipeFd[1], &e, sizeof e);
        ::_exit(127);
      }
      if (inner > 0) ::_exit(0);
    }
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
      int e = errno;
      (void)!::write(pipeFd[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execv(program.c_str(), args.data());
    int e = errno;
    (void)!::write(pipeFd[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(pipeFd[1]);
  int childError = 0;
  ssize_t n;
  do n = ::read(pipeFd[0], &childError, sizeof childError);
  while (n < 0 && errno == EINTR);
  ::close(pipeFd[0]);
  if (detach) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (n == sizeof childError) {
    if (!detach) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    *error = childError;
    return -1;
  }
  *error = 0;
  return pid;
}

void Reap(ProcessObject& p, bool block) {
  if (p.ended) return;
  int status = 0;
  const pid_t r = ::waitpid(p.pid, &status, block ? 0 : WNOHANG);
  if (r != p.pid) return;
  p.ended = true;
  p.code = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 128u + static_cast<DWORD>(WTERMSIG(status));
}

bool IsWebAddress(const std::string& s) {
  return s.find("://") != std::string::npos || s.rfind("mailto:", 0) == 0;
}

}  // namespace

std::vector<std::string> CommandLineToArgv(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool inQuotes = false, have = false;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == '\\') {
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2) {
          cur += '"';
          ++i;
        }
      } else {
        cur.append(n, '\\');
      }
      have = true;
      continue;
    }
    if (c == '"') {
      if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        i += 2;
        continue;
      }
      inQuotes = !inQuotes;
      have = true;
      ++i;
      continue;
    }
    if ((c == ' ' || c == '\t') && !inQuotes) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
      ++i;
      continue;
    }
    cur += c;
    have = true;
    ++i;
  }
  if (have) out.push_back(cur);
  return out;
}

std::string FindInPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = list.find(':', start);
    std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

HANDLE StartProcess(const std::vector<std::string>& argv, const std::string& folder) {
  int error = 0;
  const pid_t pid = Spawn(argv, folder, false, &error);
  if (pid < 0) {
    SetLastError(Win32ErrorFromErrno(error));
    return nullptr;
  }
  auto p = std::make_shared<ProcessObject>();
  p->pid = pid;
  return win32handles::Add(p);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (const auto p = win32handles::Get<ProcessObject>(handle)) {
    if (milliseconds == INFINITE) {
      Reap(*p, true);
      return WAIT_OBJECT_0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      Reap(*p, false);
      if (p->ended) return WAIT_OBJECT_0;
      if (std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return WaitForChangeNotification(handle, milliseconds);
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* code) {
  const auto p = win32handles::Get<ProcessObject>(process);
  if (!p || !code) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Reap(*p, false);
  *code = p->code;
  return TRUE;
}

HINSTANCE ShellExecuteA(HWND, const char* verb, const char* file, const char* parameters, const char* folder, int) {
  if (!file || !*file) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return SE_ERR_FNF;
  }
  std::string target = file;
  if (!IsWebAddress(target)) {
    std::string mapped;
    if (MapDrivePath(target, &mapped)) target = mapped;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return SE_ERR_FNF;
    }
    if (S_ISREG(st.st_mode) && ::access(target.c_str(), X_OK) == 0 && (!verb || !std::strcmp(verb, "open"))) {
      std::vector<std::string> argv{target};
      for (std::string& a : CommandLineToArgv(parameters ? parameters : "")) argv.push_back(std::move(a));
      int error = 0;
      if (Spawn(argv, folder ? folder : "", true, &error) < 0) {
        SetLastError(Win32ErrorFromErrno(error));
        return error == ENOENT ? SE_ERR_FNF : 0;
      }
      return 42;
    }
  }
  const std::string opener = FindInPath("xdg-open");
  if (opener.empty()) {
    RecordShellCall("open " + std::string(file) + (parameters && *parameters ? " " + std::string(parameters) : ""));
    SetLastError(ERROR_NO_ASSOCIATION);
    return SE_ERR_NOASSOC;
  }
  int error = 0;
  if (Spawn({opener, target}, folder ? folder : "", true, &error) < 0) {
    SetLastError(Win32ErrorFromErrno(error));
    return SE_ERR_NOASSOC;
  }
  return 42;
}
