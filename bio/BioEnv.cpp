#include "bio/BioEnv.h"

#include <sys/time.h>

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

void SetLogTextConverter(TextConverter converter) { g_converter = converter; }
TextConverter LogTextConverter() { return g_converter; }

}  // namespace bio
