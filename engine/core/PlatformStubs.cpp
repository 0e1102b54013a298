#include "engine/core/PlatformStubs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "bio/TextLog.h"
#include "engine/core/Dispatch.h"

namespace {

// Room for a command line read from the settings (256 bytes there) and more.
constexpr std::size_t kMaxCommandLine = 4096;
constexpr std::size_t kMaxWords = kMaxCommandLine / 2 + 1;

// Splits `line` into `words` (pointers into `buffer`): blanks separate
// words, a double-quoted part is kept whole. False for an open quote or a
// line too long.
bool SplitCommandLine(const char* line, char* buffer, char** words, std::size_t* count) {
  *count = 0;
  const std::size_t length = ::strnlen(line, kMaxCommandLine);
  if (length >= kMaxCommandLine) return false;
  char* out = buffer;
  bool quoted = false, inWord = false;
  for (const char* c = line; *c; ++c) {
    if (*c == '"') {
      quoted = !quoted;
      if (!inWord) words[(*count)++] = out;
      inWord = true;
    } else if (!quoted && (*c == ' ' || *c == '\t' || *c == '\r' || *c == '\n')) {
      if (inWord) *out++ = 0;
      inWord = false;
    } else {
      if (!inWord) words[(*count)++] = out;
      inWord = true;
      *out++ = *c;
    }
  }
  if (inWord) *out++ = 0;
  words[*count] = nullptr;
  return !quoted;
}

// A name, NUL, value pair as "name=value" in `out` (false when it does not
// fit or has no name).
bool JoinPair(const char* pair, char* out, std::size_t room) {
  const std::size_t nameLength = std::strlen(pair);
  const char* value = pair + nameLength + 1;
  if (nameLength == 0 || std::strchr(pair, '=') != nullptr) return false;
  const int n = std::snprintf(out, room, "%s=%s", pair, value);
  return n > 0 && std::size_t(n) < room;
}

}  // namespace

int StartUserCommand(const char* commandLine, int, const char* vssVariable, const char* levelVariable,
                     const char* errorVariable, int) {
  if (!commandLine) return kNoUserCommand;
  // The command line may carry a password: it is never logged.
  char buffer[kMaxCommandLine];
  char* words[kMaxWords + 1];
  std::size_t count = 0;
  if (!SplitCommandLine(commandLine, buffer, words, &count)) {
    DebugLogPrintf("The user command is not run: its command line cannot be split into words\n");
    return kUserCommandNotStarted;
  }
  if (count == 0) return kNoUserCommand;
  // The environment is made before the fork: the child only execs.
  char pairs[3][kMaxCommandLine];
  std::size_t inherited = 0;
  while (environ && environ[inherited]) ++inherited;
  std::unique_ptr<char*[]> env(new (std::nothrow) char*[inherited + 4]);
  if (!env) return kUserCommandNotStarted;
  std::size_t n = 0;
  const char* given[3] = {vssVariable, levelVariable, errorVariable};
  for (int i = 0; i < 3; ++i) {
    if (!given[i]) continue;
    if (!JoinPair(given[i], pairs[i], sizeof pairs[i])) {
      DebugLogPrintf("The user command is not run: a malformed environment pair\n");
      return kUserCommandNotStarted;
    }
    env[n++] = pairs[i];
  }
  // The inherited environment follows, less the names given above.
  for (std::size_t i = 0; i < inherited; ++i) {
    bool replaced = false;
    for (std::size_t j = 0; j < n && !replaced; ++j) {
      const char* eq = std::strchr(env[j], '=');
      const std::size_t nameLength = std::size_t(eq - env[j]) + 1;
      replaced = std::strncmp(environ[i], env[j], nameLength) == 0;
    }
    if (!replaced) env[n++] = environ[i];
  }
  env[n] = nullptr;
  // A pipe closed on exec tells the parent whether the program started.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return kUserCommandNotStarted;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    DebugLogPrintf("The user command could not be started: fork failed (errno %d)\n", errno);
    return kUserCommandNotStarted;
  }
  if (pid == 0) {
    // Only async-signal-safe calls here.
    const int nullFd = ::open("/dev/null", O_RDONLY);
    if (nullFd >= 0) {
      ::dup2(nullFd, 0);
      if (nullFd != 0) ::close(nullFd);
    }
    ::execvpe(words[0], words, env.get());
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got;
  do got = ::read(report[0], &error, sizeof error);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == ssize_t(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    DebugLogPrintf("The user command could not be started (errno %d)\n", error);
    return kUserCommandNotStarted;
  }
  return int(pid);
}

int WaitUserCommand(int handle, int) {
  if (handle == kNoUserCommand) return 0;
  if (handle < 0) return static_cast<int>(zerr::kCantOpenFile);
  int status = 0;
  pid_t done;
  do done = ::waitpid(pid_t(handle), &status, 0);
  while (done < 0 && errno == EINTR);
  if (done != pid_t(handle)) return static_cast<int>(zerr::kUndefined);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (WIFEXITED(status)) DebugLogPrintf("The user command failed with status %d\n", WEXITSTATUS(status));
  else DebugLogPrintf("The user command ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return static_cast<int>(zerr::kUndefined);
}

const char* GetComputerName() {
  static char name[52];
  name[0] = 0;
  if (::gethostname(name, sizeof name) != 0) name[0] = 0;
  name[sizeof name - 1] = 0;
  return name;
}

CNAFile* CreatePipeArcFile(const char*) { return nullptr; }

int CNullCountFile::OpenCreateFile(const char*, std::uint32_t, std::uint32_t, std::uint32_t) {
  m_size = m_position = 0;
  return 0;
}

int CNullCountFile::CloseFile() {
  m_size = m_position = 0;
  return 0;
}

int CNullCountFile::ReadFile(void*, std::uint32_t length) {
  m_position += length;
  return 0;
}

int CNullCountFile::WriteFile(const void*, std::uint32_t length) {
  // Every sequential write counts, even after the position moved back.
  m_size += length;
  m_position += length;
  return 0;
}

int CNullCountFile::WriteFileEx(const void*, std::uint32_t length, std::uint64_t offset) {
  if (offset + length > m_size) m_size = offset + length;
  return 0;
}

CNAFile* CreateCountFile() { return new (std::nothrow) CNullCountFile(); }
