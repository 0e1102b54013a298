#include "enginehost/tools/ConsoleProgress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/StubAct.h"
#include "vossel/vossel.h"

namespace console {
namespace {

constexpr std::int32_t kActSetProgress = 289;
// Indices of the times record: elapsed and remaining hours, minutes, seconds.
constexpr int kElapsed = 9;
constexpr int kRemaining = 12;
constexpr std::uint32_t kOperationLevel = 1;

using Clock = std::chrono::steady_clock;

// The question codes that are notices or requests to the host.
constexpr int kNoticeLoaderNote = 0;
constexpr int kNoticeError = 22;
constexpr int kNoticeLoaderNoteLater = 36;
constexpr int kRequestCodePageStrings = 37;
constexpr int kNoticeNothing = 264;
constexpr int kNoticeReadError = 266;
constexpr int kNoticeNoDisc = 268;
constexpr int kNoticeWipeReport = 276;

struct State {
  bool quiet = false;
  bool terminal = false;
  bool begun = false;  // between the begin and the end of a sink's operations
  std::vector<std::int32_t> codes;
  std::uint32_t step = 0;
  bool inStep = false;
  int percent = -1;
  std::uint32_t elapsed[3] = {};
  std::uint32_t remaining[3] = {};
  bool haveTimes = false;
  // What was last drawn, so an unchanged line is not drawn again.
  std::string shown;
  bool lineOpen = false;  // a terminal line waiting to be overwritten
  Clock::time_point lastLine{};
  bool pending = false;  // a plain line held back by the rate limit
  std::map<std::pair<int, int>, int> answers;
};

State& S() {
  static State s;
  return s;
}

std::string OperationName() {
  const State& s = S();
  const std::int32_t code = s.step < s.codes.size() ? s.codes[s.step] : 0;
  const char* comment = code ? getActCodeComment(code) : nullptr;
  const std::string name = comment && *comment ? comment : code ? "action " + std::to_string(code) : "operation";
  char text[320];
  std::snprintf(text, sizeof text, "[%u/%zu] %s", s.step + 1, s.codes.empty() ? std::size_t{1} : s.codes.size(),
                name.c_str());
  return text;
}

std::string Hms(const std::uint32_t t[3]) {
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", t[0], t[1] % 60, t[2] % 60);
  return text;
}

std::string StatusLine() {
  const State& s = S();
  std::string line = OperationName();
  if (s.percent < 0) return line;
  line += ": " + std::to_string(s.percent) + "%";
  if (s.haveTimes) {
    line += " (elapsed " + Hms(s.elapsed);
    if (s.percent < 100) line += ", about " + Hms(s.remaining) + " left";
    line += ")";
  }
  return line;
}

// Ends a terminal line that is being drawn in place, so that the next text
// starts on a line of its own.
void CloseLine() {
  State& s = S();
  if (s.lineOpen) std::fputc('\n', stderr);
  s.lineOpen = false;
}

void PrintLine(const std::string& text) {
  CloseLine();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Draws the operation's state: in place on a terminal, as a line otherwise
// at most once a second unless `force` (an operation's first and last line).
void Draw(bool force) {
  State& s = S();
  if (s.quiet || !s.inStep) return;
  const std::string line = StatusLine();
  if (line == s.shown) return;
  if (s.terminal) {
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    s.lineOpen = true;
    s.shown = line;
    return;
  }
  const Clock::time_point now = Clock::now();
  if (!force && s.lastLine != Clock::time_point{} && now - s.lastLine < std::chrono::seconds(1)) {
    s.pending = true;
    return;
  }
  PrintLine(line);
  s.shown = line;
  s.lastLine = now;
  s.pending = false;
}

// The last state of the running operation, drawn whatever the rate limit.
void EndStep() {
  State& s = S();
  if (!s.inStep) return;
  if (s.pending || s.terminal) Draw(true);
  CloseLine();
  s.inStep = false;
}

void BeginStep(std::uint32_t index) {
  State& s = S();
  EndStep();
  // A sink begins its first step as its list is set, before the list reaches
  // us, and a last one past the list when its work is done: neither is an
  // operation of its own.
  if (!s.begun || index >= s.codes.size()) return;
  s.step = index;
  s.inStep = true;
  s.percent = -1;
  s.haveTimes = false;
  s.pending = false;
  s.shown.clear();
  s.lastLine = Clock::time_point{};
  if (!s.quiet) Draw(true);
}

int OnBeginOperations(const void* stepList, std::uint32_t*) {
  State& s = S();
  EndStep();
  s.begun = true;
  s.codes.clear();
  // u32 total size, u32 count, the codes, a zero word.
  const auto* p = static_cast<const std::uint8_t*>(stepList);
  if (p) {
    const std::uint32_t size = zbits::GetLE32(p);
    const std::uint32_t count = zbits::GetLE32(p + 4);
    if (size >= 12 && count <= (size - 12) / 4)
      for (std::uint32_t i = 0; i < count; ++i) s.codes.push_back(static_cast<std::int32_t>(zbits::GetLE32(p + 8 + 4 * i)));
  }
  return 0;
}

int OnEndOperations(std::uint32_t) {
  EndStep();
  S().begun = false;
  return 0;
}

int OnBeginStep(std::uint32_t, std::uint32_t index) {
  BeginStep(index);
  return 0;
}

int OnPercent(std::uint32_t, std::uint32_t level, std::uint32_t percent) {
  if (level != kOperationLevel) return 0;
  State& s = S();
  s.percent = percent > 100 ? 100 : static_cast<int>(percent);
  Draw(false);
  return 0;
}

int OnText(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const char* text) {
  if (!S().quiet && text && *text) PrintLine(text);
  if (S().inStep) S().shown.clear();
  return 0;
}

int OnLog(std::uint32_t, std::int32_t, std::int32_t, const char* text, std::uint32_t) {
  if (!S().quiet && text && *text) PrintLine(std::string("  ") + text);
  if (S().inStep) S().shown.clear();
  return 0;
}

int OnTimes(std::uint32_t, std::uint32_t level, const std::uint32_t* times) {
  if (level != kOperationLevel || !times) return 0;
  State& s = S();
  for (int i = 0; i < 3; ++i) {
    s.elapsed[i] = times[kElapsed + i];
    s.remaining[i] = times[kRemaining + i];
  }
  s.haveTimes = true;
  Draw(false);
  return 0;
}

}  // namespace

std::uint32_t RegisterProgress() {
  S().terminal = ::isatty(STDERR_FILENO) == 1;
  // Entries 7 and 8 stay the engine's own: the cancel function is not needed
  // here, and the default confirmation passes its question to AnswerQuestion.
  void* const funcs[9] = {reinterpret_cast<void*>(&OnBeginOperations),
                          reinterpret_cast<void*>(&OnEndOperations),
                          reinterpret_cast<void*>(&OnBeginStep),
                          reinterpret_cast<void*>(&OnPercent),
                          reinterpret_cast<void*>(&OnText),
                          reinterpret_cast<void*>(&OnLog),
                          reinterpret_cast<void*>(&OnTimes),
                          nullptr,
                          nullptr};
  std::uint8_t table[36] = {};
  for (int i = 0; i < 9; ++i) zbits::PutLE32(table + 4 * i, RegisterProgressCallback(i, funcs[i]));
  return stubAct(0, kActSetProgress, table, sizeof table);
}

void SetAnswer(int question, int additional, int answer) { S().answers[{question, additional}] = answer; }

bool HasAnswer(int question, int additional) {
  const State& s = S();
  return s.answers.count({question, additional}) != 0 || s.answers.count({question, -1}) != 0;
}

int AnswerQuestion(int question, int additional) {
  State& s = S();
  // Some of the engine's calls are notices or requests to the host rather
  // than questions to the user: they get the host's answer 0 and, where they
  // carry a text, the text.
  switch (question) {
    case kNoticeLoaderNote:
    case kNoticeLoaderNoteLater:
    case kRequestCodePageStrings:
    case kNoticeNothing:
    case kNoticeWipeReport:
      return 0;
    case kNoticeError: {
      const char* text = getErrorDescription(static_cast<std::uint32_t>(additional));
      PrintLine(std::string("the engine reports: ") + (text ? text : std::to_string(additional)));
      return 0;
    }
    case kNoticeReadError:
    case kNoticeNoDisc: {
      const char* text = getMessage(question == kNoticeReadError ? 301 : 209);
      PrintLine(std::string("the engine reports: ") + (text ? text : ""));
      return 0;
    }
    default:
      break;
  }
  auto it = s.answers.find({question, additional});
  if (it == s.answers.end()) it = s.answers.find({question, -1});
  char text[160];
  int answer = 0;
  if (it != s.answers.end()) {
    answer = it->second;
    std::snprintf(text, sizeof text, "question %d (additional code %d): answered %d by the script", question,
                  additional, answer);
  } else {
    std::snprintf(text, sizeof text, "question %d (additional code %d): no answer in the script, refused (answer 0)",
                  question, additional);
  }
  // A question is never silent, even with -q: it changes what the job does.
  PrintLine(text);
  if (s.inStep) s.shown.clear();
  return answer;
}

void SetQuiet(bool quiet) { S().quiet = quiet; }
bool Quiet() { return S().quiet; }

}  // namespace console
