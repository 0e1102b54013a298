#include "bio/BioEnv.h"

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace bio {
namespace {

IEngineHooks g_defaultHooks;
IEngineHooks* g_hooks = nullptr;

class CSystemClock : public IClock {
 public:
  bool Now(std::int64_t* seconds, std::int32_t* microseconds) override {
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) return false;
    *seconds = tv.tv_sec;
    *microseconds = static_cast<std::int32_t>(tv.tv_usec);
    return true;
  }
};
CSystemClock g_systemClock;
IClock* g_clock = nullptr;

TextConverter g_converter = nullptr;
SleepFunc g_sleep = nullptr;

}  // namespace

EngineError IEngineHooks::LoadLayout(std::uint8_t* record) {
  std::memset(record, 0, kLayoutSettingsSize);
  return 0;
}

void SetEngineHooks(IEngineHooks* hooks) { g_hooks = hooks; }
IEngineHooks& EngineHooks() { return g_hooks ? *g_hooks : g_defaultHooks; }

void SetClock(IClock* clock) { g_clock = clock; }
IClock& Clock() { return g_clock ? *g_clock : g_systemClock; }

CBioPaths& BioPaths() {
  static CBioPaths paths;
  return paths;
}

void BioTrace(const char* format, ...) {
  const std::string& file = BioPaths().traceFile;
  if (file.empty()) return;
  std::FILE* f = std::fopen(file.c_str(), "a");
  if (!f) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
  std::fclose(f);
}

void SetSleepFunc(SleepFunc func) { g_sleep = func; }

void BioSleep(unsigned milliseconds) {
  if (g_sleep) {
    g_sleep(milliseconds);
    return;
  }
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    // execvp looks the name up in PATH itself; no shell ever sees the arguments.
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SetLogTextConverter(TextConverter converter) { g_converter = converter; }
TextConverter LogTextConverter() { return g_converter; }

}  // namespace bio
