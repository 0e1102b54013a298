// Drives the engine from a script: starts the whole engine (every service
// registered, as the recovery program starts it) over the disks the block
// layer finds (ZDISK_IMAGES names image files), runs actions with records
// built from named fields, and prints each result and the fields of the
// returned record. Exit status 0 when every expectation held. The engine
// starts when the script's first line other than "answer" is read, so the
// "answer" lines before it answer the start's own questions too. Whether to
// finish an operation a power loss interrupted (question 4) is answered yes
// unless the script answers it: a move cut half way can only be finished.
// Every other question the engine asks is answered by the script's "answer"
// lines or refused (answered 0), and standard error says which.
//
//   engine_driver [-q] [-m engine-folder] [-f start-flags] [-k write [-u] [-l list]] [-c config.ini] script|-
//
// Standard error shows each applied operation's name and its percentage with
// the elapsed and remaining time (in place on a terminal, otherwise a line at
// most once a second), the disks found with their numbers, and every image of
// ZDISK_IMAGES that is left out with the reason. -q leaves out the progress
// and the list of disks; a left-out image and a question are always shown.
//
// The product's custom strings (vendor and product names in the journal and
// in scripts) come from the config.ini that -c names, else from the one the
// product ships, found as the recovery program finds it: in the folder
// ZGUI_CONFIG names, else in etc/allegro beside the program when it has one
// (the build tree), else in /etc/allegro.
// -k N cuts the power at the N-th write to a disk: the process ends by
// SIGKILL as that write would begin, so nothing of it lands and nothing the
// engine holds in memory survives, as in a real power loss. A run with -k
// prints the number of disk writes it made at its end ("disk writes N";
// -k 0 only counts), so a test can spread its cuts over a job. With -u the
// cut also loses what the disk had not synced, as a disk that reorders its
// writes between two syncs may: every write since the disk's last sync is
// undone but the last one before the cut, which lands, so a writer that
// needs one write on the disk before a later one and syncs nothing between
// them is caught. With -l each write the run makes is listed in a file, a
// line per write (its number, first byte and length), so that a test can
// cut at a write of a chosen kind: say, half way through a job's data.
//
// Script lines (blank lines and lines starting with '#' are skipped):
//   act CODE [len=N] [arg=N] [step=$VAR|N] [null] FIELD...   run one action
//                                                     (arg: the length argument, when an
//                                                     action takes a value there; else len)
//   expect RESULT                                     the last result must be RESULT
//   keep VAR TYPE@OFFSET                              a field of the last record into $VAR
//   buffer VAR                                        a copy of the last record as an engine
//                                                     buffer (for records that name records), its handle into $VAR
//   dump OFFSET COUNT                                 bytes of the last record in hex
//   stop                                              stop the engine (also at the end)
//   start [FLAGS]                                     (re)start it, e.g. "start 1" after a reboot
//   answer QUESTION[/ADDITIONAL] ANSWER               how to answer a question from now on
// FIELD is [name:]TYPE@OFFSET=VALUE with TYPE u8, u16, u32, u64 or str; a
// VALUE of $VAR takes a kept value. Named fields are printed after the call.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "common/ProgramFolder.h"
#include "engine/core/ActCodeTable.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineStart.h"
#include "engine/core/Progress.h"
#include "engine/core/StubAct.h"
#include "enginehost/WholeEngine.h"
#include "enginehost/tools/ConsoleProgress.h"
#include "vossel/ConfigFolder.h"
#include "vossel/vossel.h"

namespace {

struct Field {
  std::string name;
  std::string type;
  std::uint32_t offset = 0;
  std::string value;
};

std::map<std::string, std::uint64_t> g_vars;

std::uint64_t g_writes = 0;
std::uint64_t g_cutAt = 0;
bool g_loseUnsynced = false;
std::FILE* g_writeList = nullptr;

// An image disk that counts its writes; the one at the cut ends the process
// before it reaches the file. Losing unsynced writes, it keeps what each
// write since the last sync replaced, and the last write's own bytes.
class CCutDisk final : public bio::CWrappedDisk {
 public:
  using CWrappedDisk::CWrappedDisk;
  std::int64_t WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) override {
    if (g_writeList)
      std::fprintf(g_writeList, "%" PRIu64 " %" PRIu64 " %zu\n", g_writes + 1, offset, length);
    if (++g_writes == g_cutAt) {
      if (g_loseUnsynced) LoseUnsynced();
      ::raise(SIGKILL);
    }
    if (g_loseUnsynced && g_cutAt != 0) Keep(buffer, length, offset);
    return CWrappedDisk::WriteAt(buffer, length, offset);
  }
  bool Sync() override {
    if (!CWrappedDisk::Sync()) return false;
    m_unsynced.clear();
    return true;
  }

 private:
  struct Replaced {
    std::uint64_t offset;
    std::vector<std::uint8_t> before;
  };
  void Keep(const void* buffer, std::size_t length, std::uint64_t offset) {
    Replaced r{offset, std::vector<std::uint8_t>(length)};
    const std::int64_t got = CWrappedDisk::ReadAt(r.before.data(), length, offset);
    const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
    r.before.resize(n);
    m_unsynced.push_back(std::move(r));
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    m_last.offset = offset;
    m_last.before.assign(bytes, bytes + n);
  }
  // Every unsynced write undone, newest first, then the last one again.
  void LoseUnsynced() {
    if (m_unsynced.empty()) return;
    for (auto it = m_unsynced.rbegin(); it != m_unsynced.rend(); ++it)
      (void)CWrappedDisk::WriteAt(it->before.data(), it->before.size(), it->offset);
    (void)CWrappedDisk::WriteAt(m_last.before.data(), m_last.before.size(), m_last.offset);
    (void)CWrappedDisk::Sync();
  }
  std::vector<Replaced> m_unsynced;
  Replaced m_last{};
};

class CCutSource final : public bio::CImageDiskSource {
 public:
  using CImageDiskSource::CImageDiskSource;
  std::unique_ptr<bio::IDiskDevice> OpenDisk(const std::string& path) override {
    std::unique_ptr<bio::IDiskDevice> inner = CImageDiskSource::OpenDisk(path);
    if (!inner) return nullptr;
    return std::make_unique<CCutDisk>(std::shared_ptr<bio::IDiskDevice>(std::move(inner)));
  }
};

constexpr int kQuestionResumeInterrupted = 4;
int AnswerAtStart(int question, int additional) {
  if (question != kQuestionResumeInterrupted || console::HasAnswer(question, additional))
    return console::AnswerQuestion(question, additional);
  std::fprintf(stderr, "question %d: an operation a power loss interrupted is finished (answered 1)\n", question);
  return 1;
}

// The start finishes an interrupted operation unless the script said
// otherwise; after it the script's answers stand. The engine forgets its
// callbacks when it stops, so they are registered at every start.
std::uint32_t Start(std::uint32_t flags) {
  SetCritAnsHandler(AnswerAtStart);
  // What the start itself says (a resumed or declined operation, a restore
  // a power loss cut) is shown as the lines of an operation are.
  console::RegisterProgress();
  const std::uint32_t e = StartWholeEngine(flags);
  SetCritAnsHandler(console::AnswerQuestion);
  console::RegisterProgress();
  return e;
}

// The disks the engine works on, numbered as the engine numbers them, and
// the images it left out: a disk that is not there moves every later one up
// a number, so a script's disk numbers are only right when the user sees them.
void ReportDisks() {
  for (const bio::UnservedDisk& u : bio::UnservedDisks())
    std::fprintf(stderr, "disk image %s is left out: it is %s\n", u.path.c_str(), u.reason.c_str());
  if (console::Quiet()) return;
  for (int d = 0; d < GetDiskCount(); ++d)
    std::fprintf(stderr, "disk %d (0x%02x): %s\n", d, 0x80 + d, GetDiskPath(d).c_str());
}

std::vector<std::uint8_t> g_record;
std::uint32_t g_result = 0;
// The records handed to the engine as buffers, alive to the end, and their handles.
std::vector<std::unique_ptr<std::vector<std::uint8_t>>> g_buffers;
std::vector<std::uint32_t> g_bufferHandles;

bool ParseNumber(const std::string& text, std::uint64_t* out) {
  if (!text.empty() && text[0] == '$') {
    auto it = g_vars.find(text.substr(1));
    if (it == g_vars.end()) return false;
    *out = it->second;
    return true;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno || !end || *end || text.empty()) return false;
  *out = static_cast<std::uint64_t>(v);
  return true;
}

bool ParseField(const std::string& token, Field* f) {
  std::string t = token;
  const std::size_t colon = t.find(':');
  const std::size_t at = t.find('@');
  if (at == std::string::npos) return false;
  if (colon != std::string::npos && colon < at) {
    f->name = t.substr(0, colon);
    t = t.substr(colon + 1);
  }
  const std::size_t at2 = t.find('@');
  const std::size_t eq = t.find('=', at2);
  f->type = t.substr(0, at2);
  std::uint64_t off = 0;
  if (!ParseNumber(t.substr(at2 + 1, eq == std::string::npos ? std::string::npos : eq - at2 - 1), &off))
    return false;
  f->offset = static_cast<std::uint32_t>(off);
  if (eq != std::string::npos) f->value = t.substr(eq + 1);
  return f->type == "u8" || f->type == "u16" || f->type == "u32" || f->type == "u64" || f->type == "str";
}

std::uint32_t Width(const std::string& type) {
  return type == "u8" ? 1 : type == "u16" ? 2 : type == "u32" ? 4 : 8;
}

bool Store(std::vector<std::uint8_t>& rec, const Field& f) {
  if (f.value.empty()) return f.offset < rec.size();  // printed only
  if (f.type == "str") {
    if (f.offset + f.value.size() + 1 > rec.size()) return false;
    std::memcpy(rec.data() + f.offset, f.value.c_str(), f.value.size() + 1);
    return true;
  }
  std::uint64_t v = 0;
  if (!ParseNumber(f.value, &v) || f.offset + Width(f.type) > rec.size()) return false;
  std::uint8_t* p = rec.data() + f.offset;
  if (f.type == "u8") *p = static_cast<std::uint8_t>(v);
  if (f.type == "u16") zbits::PutLE16(p, static_cast<std::uint16_t>(v));
  if (f.type == "u32") zbits::PutLE32(p, static_cast<std::uint32_t>(v));
  if (f.type == "u64") zbits::PutLE64(p, v);
  return true;
}

bool Read(const std::vector<std::uint8_t>& rec, const Field& f, std::string* out) {
  if (f.type == "str") {
    if (f.offset >= rec.size()) return false;
    const char* s = reinterpret_cast<const char*>(rec.data() + f.offset);
    *out = std::string(s, strnlen(s, rec.size() - f.offset));
    return true;
  }
  if (f.offset + Width(f.type) > rec.size()) return false;
  const std::uint8_t* p = rec.data() + f.offset;
  std::uint64_t v = f.type == "u8" ? *p : f.type == "u16" ? zbits::GetLE16(p)
                                      : f.type == "u32" ? zbits::GetLE32(p) : zbits::GetLE64(p);
  *out = std::to_string(v);
  return true;
}

const char* ActionName(std::int32_t code) {
  CActCode* row = GetActCodeTable(false)->Get(code);
  return row && row->GetName()[0] ? row->GetName() : "?";
}

// The number's own text: the engine's answer to 286 names the reason of
// the refusal just made too, which is printed after it.
const char* ErrorText(std::uint32_t e) {
  if (e == 0) return "Successful operation";
  const char* t = getErrorDescription(DescriptionNumber(e));
  return t ? t : "";
}

// The first start, made once the script's leading "answer" lines are read.
std::uint32_t g_startFlags = 0;
bool g_started = false;
void FirstStart() {
  if (g_started) return;
  g_started = true;
  const std::uint32_t start = Start(g_startFlags);
  std::printf("start -> %u\n", start);
  ReportDisks();
}

int RunScript(std::istream& in) {
  std::string line;
  int failures = 0;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb) || verb[0] == '#') continue;
    if (verb != "answer") FirstStart();
    if (verb == "act") {
      std::string codeText;
      words >> codeText;
      std::uint64_t code = 0, length = 0, step = 0, argument = 0;
      bool haveLength = false, haveArgument = false, null = false;
      std::vector<Field> fields;
      std::string token;
      bool ok = ParseNumber(codeText, &code);
      while (ok && words >> token) {
        if (token.rfind("len=", 0) == 0) {
          ok = ParseNumber(token.substr(4), &length);
          haveLength = true;
        } else if (token.rfind("arg=", 0) == 0) {
          ok = ParseNumber(token.substr(4), &argument);
          haveArgument = true;
        } else if (token.rfind("step=", 0) == 0) {
          ok = ParseNumber(token.substr(5), &step);
        } else if (token == "null") {
          null = true;
        } else {
          Field f;
          ok = ParseField(token, &f);
          if (ok) fields.push_back(f);
        }
      }
      if (!ok || !haveLength) {
        std::printf("line %d: cannot read: %s\n", lineNo, line.c_str());
        ++failures;
        continue;
      }
      g_record.assign(length, 0);
      for (const Field& f : fields)
        if (!Store(g_record, f)) {
          std::printf("line %d: field %s does not fit\n", lineNo, f.type.c_str());
          ++failures;
        }
      const auto action = static_cast<std::int32_t>(code);
      g_result = stubAct(static_cast<std::uint32_t>(step), action, null ? nullptr : g_record.data(),
                         static_cast<std::uint32_t>(haveArgument ? argument : length));
      const char* reason = g_result != 0 ? GetRefusalReasonText() : nullptr;
      std::printf("act %d %s -> %u (%s)%s%s\n", action, ActionName(action), g_result, ErrorText(g_result),
                  reason ? " - " : "", reason ? reason : "");
      for (const Field& f : fields) {
        std::string v;
        if (!f.name.empty() && Read(g_record, f, &v)) std::printf("  %s = %s\n", f.name.c_str(), v.c_str());
      }
    } else if (verb == "expect") {
      std::string text;
      std::uint64_t want = 0;
      words >> text;
      if (!ParseNumber(text, &want) || want != g_result) {
        std::printf("line %d: expected %s, got %u\n", lineNo, text.c_str(), g_result);
        ++failures;
      }
    } else if (verb == "keep") {
      std::string var, fieldText;
      words >> var >> fieldText;
      Field f;
      std::string v;
      if (!ParseField(fieldText, &f) || f.type == "str" || !Read(g_record, f, &v)) {
        std::printf("line %d: cannot keep %s\n", lineNo, fieldText.c_str());
        ++failures;
        continue;
      }
      g_vars[var] = std::strtoull(v.c_str(), nullptr, 10);
      std::printf("keep %s = %s\n", var.c_str(), v.c_str());
    } else if (verb == "buffer") {
      std::string var;
      words >> var;
      g_buffers.push_back(std::make_unique<std::vector<std::uint8_t>>(g_record));
      const std::uint32_t handle =
          var.empty() ? 0 : RegisterEngineBuffer(g_buffers.back()->data(), static_cast<std::uint32_t>(g_record.size()));
      if (handle == 0) {
        std::printf("line %d: cannot make a buffer\n", lineNo);
        ++failures;
        continue;
      }
      g_vars[var] = handle;
      g_bufferHandles.push_back(handle);
      std::printf("buffer %s = %u\n", var.c_str(), handle);
    } else if (verb == "dump") {
      std::uint64_t off = 0, count = 0;
      std::string a, b;
      words >> a >> b;
      if (!ParseNumber(a, &off) || !ParseNumber(b, &count)) continue;
      for (std::uint64_t i = off; i < off + count && i < g_record.size(); ++i)
        std::printf("%02x%s", g_record[i], (i - off) % 16 == 15 ? "\n" : " ");
      std::printf("\n");
    } else if (verb == "stop") {
      std::printf("stop -> %u\n", StopEngine());
    } else if (verb == "start") {
      std::string text;
      std::uint64_t flags = 0;
      if (words >> text && !ParseNumber(text, &flags)) {
        std::printf("line %d: cannot read: %s\n", lineNo, line.c_str());
        ++failures;
        continue;
      }
      StopEngine();
      g_result = Start(static_cast<std::uint32_t>(flags));
      std::printf("start %u -> %u (%s)\n", static_cast<unsigned>(flags), g_result, ErrorText(g_result));
    } else if (verb == "answer") {
      std::string which, text;
      words >> which >> text;
      const std::size_t slash = which.find('/');
      std::uint64_t question = 0, additional = 0, answer = 0;
      const bool any = slash == std::string::npos;
      if (!ParseNumber(which.substr(0, slash), &question) ||
          (!any && !ParseNumber(which.substr(slash + 1), &additional)) || !ParseNumber(text, &answer)) {
        std::printf("line %d: cannot read: %s\n", lineNo, line.c_str());
        ++failures;
        continue;
      }
      console::SetAnswer(static_cast<int>(question), any ? -1 : static_cast<int>(additional),
                         static_cast<int>(answer));
    } else {
      std::printf("line %d: unknown command %s\n", lineNo, verb.c_str());
      ++failures;
    }
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  std::string module, custom, list;
  std::uint64_t flags = 0;
  bool cut = false;
  int i = 1;
  for (; i < argc - 1; i += 2) {
    if (std::strcmp(argv[i], "-q") == 0) {
      console::SetQuiet(true);
      --i;
    } else if (std::strcmp(argv[i], "-u") == 0) {
      g_loseUnsynced = true;
      --i;
    } else if (std::strcmp(argv[i], "-m") == 0) {
      module = argv[i + 1];
    } else if (std::strcmp(argv[i], "-f") == 0) {
      ParseNumber(argv[i + 1], &flags);
    } else if (std::strcmp(argv[i], "-c") == 0) {
      custom = argv[i + 1];
    } else if (std::strcmp(argv[i], "-l") == 0) {
      list = argv[i + 1];
    } else if (std::strcmp(argv[i], "-k") == 0) {
      cut = ParseNumber(argv[i + 1], &g_cutAt);
      if (!cut) break;
    } else {
      break;
    }
  }
  if (i != argc - 1 || (!list.empty() && !cut)) {
    std::fprintf(stderr,
                 "usage: engine_driver [-q] [-m engine-folder] [-f start-flags] [-k write [-u] [-l list]] [-c config.ini] "
                 "script|-\n");
    return 2;
  }
  // Before the first text is looked up: the texts take them once.
  if (custom.empty()) custom = vossel::ConfigFolder(RunningProgramFolder()) + "/config.ini";
  LoadCustomStrings(custom.c_str());
  const char* images = std::getenv("ZDISK_IMAGES");
  std::unique_ptr<CCutSource> cutSource;
  if (!list.empty()) {
    // Unbuffered: the line of the write at the cut is there after the kill.
    g_writeList = std::fopen(list.c_str(), "w");
    if (!g_writeList) {
      std::fprintf(stderr, "cannot write %s\n", list.c_str());
      return 2;
    }
    std::setvbuf(g_writeList, nullptr, _IONBF, 0);
  }
  if (cut) {
    cutSource = std::make_unique<CCutSource>(bio::SplitImageList(images ? images : ""));
    bio::SetDiskSource(cutSource.get());
  }
  // The engine takes its folder from a program path two levels below it;
  // "folder/./." is such a path that always exists.
  if (!module.empty()) {
    ::mkdir(module.c_str(), 0700);
    // The block layer's trace stays with the engine's other files, not in a
    // file of the system's temporary folder every run would append to.
    bio::BioPaths().traceFile = module + "/bio.c.log";
    const std::string path = module + "/./.";
    stubAct(0, 528, const_cast<char*>(path.c_str()), 0);
  }
  g_startFlags = static_cast<std::uint32_t>(flags);
  int failures;
  if (std::strcmp(argv[i], "-") == 0) {
    failures = RunScript(std::cin);
  } else {
    std::ifstream file(argv[i]);
    if (!file) {
      std::fprintf(stderr, "cannot open %s\n", argv[i]);
      return 2;
    }
    failures = RunScript(file);
  }
  FirstStart();
  for (std::uint32_t h : g_bufferHandles) UnregisterEngineBuffer(h);
  StopEngine();
  if (cut) {
    std::printf("disk writes %" PRIu64 "\n", g_writes);
    bio::SetDiskSource(nullptr);
  }
  if (g_writeList) std::fclose(g_writeList);
  return failures == 0 ? 0 : 1;
}
