// The terminal message service, Ctrl-C, the trace printer, error texts and
// the request path to volumes of the kernel driver.
#include <sys/ioctl.h>

#include <cctype>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/ntfs/Framework.h"

namespace ntools {

namespace {
volatile std::sig_atomic_t g_ctrlC = 0;
bool g_cancelEnabled = false;
bool g_trace = false;
bool g_started = false;
constexpr int kColumns = 79;

void CtrlC(int) { g_ctrlC = 1; }

struct AskRow {
  const char* prompt;
  const char* keys;
  int results[3];
  int atEnd;  // the careful answer when standard input has ended
};
constexpr AskRow kAskRows[] = {
    {"Press any key", "", {1, 0, 0}, 1},
    {"(O)k|(C)ancel", "OC", {1, 2, 0}, 2},
    {"(A)bort|(R)etry|(I)gnore", "ARI", {3, 4, 5}, 3},
    {"(Y)es|(N)o|(C)ancel", "YNC", {6, 7, 2}, 2},
    {"(Y)es|(N)o", "YN", {6, 7, 0}, 7},
    {"(R)etry|(C)ancel", "RC", {4, 2, 0}, 2},
};

// Formats into the line buffer and drops one trailing newline.
int FormatLine(char (&line)[1024], const char* format, va_list args) {
  int n = std::vsnprintf(line, sizeof line, format != nullptr ? format : "", args);
  if (n < 0) n = 0;
  if (n >= int(sizeof line)) n = int(sizeof line) - 1;
  if (n >= 1 && line[n - 1] == '\n') line[--n] = 0;
  return n;
}

void Pad(int columns) {
  for (; columns < kColumns; ++columns) std::fputc(' ', stdout);
}

DriverIoctlHandler g_ioctl = nullptr;

ZYNK_MemoryManager g_memory;
CZYNK_Strings g_strings;
ZYNK_Time g_time;
CZYNK_Message g_message;
}  // namespace

CZYNK_Message::~CZYNK_Message() { std::free(m_kept); }

void CZYNK_Message::ResetProgress() {
  m_shown = -1;
  m_total = 0;
  m_position = 0;
  std::free(m_kept);
  m_kept = nullptr;
}

int CZYNK_Message::StartProgress(const char* format, ...) {
  if (m_depth == 0) ResetProgress();
  va_list args;
  va_start(args, format);
  if (format == nullptr) {
    VPrint(0, "Progress", args);
  } else {
    VPrint(0, format, args);
  }
  va_end(args);
  ++m_depth;
  return 1;
}

int CZYNK_Message::EndProgress() {
  if (m_depth > 0 && --m_depth == 0) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
    std::free(m_kept);
    m_kept = nullptr;
  }
  return 1;
}

std::uint32_t CZYNK_Message::GetPercent() {
  return m_total == 0 ? 0 : std::uint32_t(m_position * 100 / m_total);
}

void CZYNK_Message::SetPosition(const std::uint64_t& position) {
  m_position = position;
  const std::int32_t percent = std::int32_t(GetPercent());
  if (percent == m_shown) return;
  m_shown = percent;
  const int n = m_kept != nullptr ? std::printf("\r%u%% %s", unsigned(percent), m_kept)
                                  : std::printf("\r%u%%", unsigned(percent));
  Pad(n);
  std::fputc('\r', stdout);
  std::fflush(stdout);
}

void CZYNK_Message::AddPosition(const std::uint64_t& delta) { SetPosition(m_position + delta); }

void CZYNK_Message::BreakLine() {
  if (m_shown == -1) return;
  std::fputc('\n', stdout);
  std::fflush(stdout);
  m_shown = -1;
}

int CZYNK_Message::Print(int kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = VPrint(kind, format, args);
  va_end(args);
  return n;
}

int CZYNK_Message::VPrint(int kind, const char* format, va_list args) {
  char line[1024];
  int length = FormatLine(line, format, args);
  std::free(m_kept);
  m_kept = nullptr;
  int columns = length;
  if (kind == 0 || kind == 1) {
    columns = std::printf("\r%s", line);
    if (g_trace) _ZYNKTrace("%s\n", line);
  } else if (kind == 2) {
    std::fputc('\r', stdout);
    int d = m_shown != -1 ? std::printf("%u%% ", unsigned(m_shown)) : 0;
    if (d + length > 78) {
      // The head and the tail of a long line, 79 - d characters in all.
      const int tail = 26 - d > 0 ? 26 - d : 0;
      std::printf("%.50s...%s", line, line + length - tail);
      columns = d + 50 + 3 + tail;
    } else {
      std::fputs(line, stdout);
      columns = d + length;
      m_kept = strdup(line);
    }
  }
  Pad(columns);
  std::fputc(kind == 2 ? '\r' : '\n', stdout);
  std::fflush(stdout);
  if (kind == 0) m_shown = -1;
  return columns;
}

int CZYNK_Message::Ask(int kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = VAsk(kind, format, args);
  va_end(args);
  return n;
}

int CZYNK_Message::VAsk(int kind, const char* format, va_list args) {
  char line[1024];
  FormatLine(line, format, args);
  std::printf("\r%s\n", line);
  std::fflush(stdout);
  if (kind < 0 || kind > 5) return 0;
  const AskRow& row = kAskRows[kind];
  for (;;) {
    std::fputs(row.prompt, stdout);
    std::fflush(stdout);
    const int c = std::fgetc(stdin);
    // At the end of the input nobody can answer: the careful answer of the
    // row (cancel, abort or no) stands instead of asking without end.
    if (c == EOF) {
      std::fputc('\n', stdout);
      m_inputEnded = true;
      return row.atEnd;
    }
    if (kind == 0) return 1;
    const int upper = std::toupper(c);
    for (std::size_t i = 0; row.keys[i] != 0; ++i) {
      if (row.keys[i] == upper) return row.results[i];
    }
  }
}

int CZYNK_Message::SyncRequest(std::uint32_t code, void* data) {
  return m_callback != nullptr ? m_callback(this, code, data) : 0;
}

bool CZYNK_Message::IsCancelled(bool clear) {
  if (!g_cancelEnabled) return false;
  const bool seen = g_ctrlC != 0;
  if (clear) g_ctrlC = 0;
  return seen;
}

CZYNK_Message* GetMessageService(SyncRequestFunc callback) {
  if (!g_started) {
    g_started = true;
    std::signal(SIGINT, CtrlC);
    g_cancelEnabled = true;
  }
  g_message.SetSyncRequest(callback);
  return &g_message;
}

void SetCancelEnabled(bool enabled) { g_cancelEnabled = enabled; }
void EnableTrace() { g_trace = true; }
bool TraceEnabled() { return g_trace; }
void RaiseCtrlC() { g_ctrlC = 1; }

void vZYNKTrace(const char* format, va_list args) {
  if (!g_trace) return;
  std::vfprintf(stderr, format, args);
}

void RegisterTrace() { InitSo(vZYNKTrace); }

ZYNK_MemoryManager* GetMemoryManager() { return &g_memory; }
ZYNK::CStrings* GetStringsService() { return &g_strings; }
ZYNK::CTime* GetTimeService() {
  ::tzset();
  return &g_time;
}

const char* GetErrorText(std::uint32_t code) { return code == 0 ? nullptr : ZYNK::GetErrorText(code); }

void ReportError(std::uint32_t code) { std::fprintf(stderr, "Error 0x%x, \"%s\"\n", code, GetErrorText(code)); }

int ExitStatusOf(std::uint32_t code) {
  if (code == 0) return 0;
  return (code & 0xFF) != 0 ? int(code & 0xFF) : 1;
}

void SetDriverIoctlHandler(DriverIoctlHandler handler) { g_ioctl = handler; }

int DriverIoctl(int fd, std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                std::uint32_t outputSize, std::uint32_t* returned) {
  DriverIoctlRecord record{code, input, inputSize, output, outputSize, returned};
  if (g_ioctl != nullptr) return g_ioctl(fd, record);
  return ::ioctl(fd, kDriverIoctlRequest, &record);
}

}  // namespace ntools
