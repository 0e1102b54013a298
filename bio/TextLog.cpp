// Buffered text logs, the debug log and the disc log.
#include "bio/TextLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bio/TimeUtil.h"
#include "platform/mirlo/mirlo.h"

namespace {

// These point at the current debug and disc logs; null means closed. ~CTextLog clears whichever
// one points at it, so deleting an open log leaves no dangling pointer here.
CTextLog* g_debugLog = nullptr;
CTextLog* g_discLog = nullptr;

const char kHashLine[] =
    "################################################################################";  // 80
const char kUnderLine[] = "__________________________________________________________";  // 58
static_assert(sizeof kHashLine == 81 && sizeof kUnderLine == 59);

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The settings record, loaded afresh; false (with the error) when it cannot be.
EngineError LoadSettings(std::vector<std::uint8_t>* record) {
  record->assign(bio::kLayoutSettingsSize, 0);
  return bio::EngineHooks().LoadLayout(record->data());
}

std::string SettingsLogFolder(const std::vector<std::uint8_t>& r) {
  const auto* begin = reinterpret_cast<const char*>(r.data() + bio::kLayoutLogFolder);
  const std::size_t max = r.size() - bio::kLayoutLogFolder;
  return std::string(begin, strnlen(begin, max));
}

// UTF-8 to the locale's multibyte form through libmirlo.
bool Utf8ToLocale(const std::string& utf8, std::string* out) {
  // The first call has no buffer and only measures. The buffer gets one byte more for the NUL,
  // which is cut off again once the second call has given the same length.
  const int n = utf8stombs(nullptr, utf8.c_str(), 0);
  if (n < 0) return false;
  out->assign(static_cast<std::size_t>(n) + 1, '\0');
  if (utf8stombs(out->data(), utf8.c_str(), out->size()) != n) return false;
  out->resize(static_cast<std::size_t>(n));
  return true;
}

std::string FormatText(const char* format, va_list ap) {
  char buf[CTextLog::kMaxLine + 1];
  std::vsnprintf(buf, sizeof buf, format, ap);
  return buf;
}

}  // namespace

namespace bio {
// Tries three folders in order; dir stays empty until one is accepted. A failed settings load is
// not reported, the next candidate is simply tried. The first two must be existing directories,
// while the layer's configured folder is taken unchecked.
std::string ResolveLogFolder() {
  std::string dir;
  std::vector<std::uint8_t> settings;
  if (LoadSettings(&settings) == 0) {
    std::string folder = SettingsLogFolder(settings);
    for (char& c : folder)
      if (c == '\\') c = '/';
    if (IsDirectory(folder)) dir = folder;
  }
  if (dir.empty()) {
    const std::string engine = EngineHooks().GetModuleName();
    if (IsDirectory(engine)) dir = engine;
  }
  if (dir.empty()) dir = BioPaths().logFolder;
  // Absolute without changing the process's current directory; a folder that
  // does not resolve to an absolute path is never taken relative to it.
  char real[PATH_MAX];
  // realpath succeeds only for an existing path and also resolves symbolic links. An absolute path
  // that fails here is kept as it stands, since the branch below replaces only empty or relative
  // ones.
  if (realpath(dir.c_str(), real)) {
    dir = real;
  } else if (dir.empty() || dir[0] != '/') {
    // A relative folder is never taken relative to the current directory:
    // the layer's log folder serves, else its built-in default.
    const std::string& layer = BioPaths().logFolder;
    dir = !layer.empty() && layer[0] == '/' ? layer : CBioPaths{}.logFolder;
  }
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir;
}
}  // namespace bio

// The call to ResolvePath runs this class's version even for a derived object, because virtual
// dispatch does not reach overrides during construction. A null name becomes an empty one, and a
// longer name is cut to 1,023 characters.
CTextLog::CTextLog(const char* name, int reportErrors) : m_reportErrors(reportErrors) {
  std::snprintf(m_name, sizeof m_name, "%s", name ? name : "");
  std::snprintf(m_path, sizeof m_path, "%s", m_name);
  ResolvePath();
}

// Nothing is flushed here: text still in the chunks is dropped, so an owner that wants it in the
// file calls Flush first.
CTextLog::~CTextLog() {
  if (g_debugLog == this) g_debugLog = nullptr;
  if (g_discLog == this) g_discLog = nullptr;
}

EngineError CTextLog::ResolvePath() {
  // The path follows the settings of this moment. Write and Flush do not work it out again, so a
  // changed folder counts only after another call.
  std::string path = bio::ResolveLogFolder() + m_name;
  for (char& c : path)
    if (c == '\\') c = '/';
  std::snprintf(m_path, sizeof m_path, "%s", path.c_str());
  return 0;
}

void CTextLog::FreeChunks() {
  for (auto& c : m_chunks) c.reset();
  m_fill = 0;
  m_current = 0;
}

std::size_t CTextLog::BufferedBytes() const {
  std::size_t n = 0;
  // Chunks before m_current are full, m_current holds m_fill bytes, and a chunk allocated ahead
  // holds none. With m_current 2 and m_fill 100 the sum is 2 * 4096 + 100 = 8292.
  for (int i = 0; i < kMaxChunks; ++i) {
    if (!m_chunks[i]) break;
    n += i < m_current ? kChunkSize : (i == m_current ? static_cast<std::size_t>(m_fill) : 0);
  }
  return n;
}

std::string CTextLog::BufferedText() const {
  std::string out;
  for (int i = 0; i < kMaxChunks && m_chunks[i]; ++i) {
    if (i < m_current) {
      out.append(m_chunks[i].get(), kChunkSize);
    } else if (i == m_current) {
      out.append(m_chunks[i].get(), static_cast<std::size_t>(m_fill));
    }
  }
  return out;
}

// Copies text behind the earlier bytes, splitting it when the current chunk runs out. With m_fill
// 4000 and n 200, the next chunk is allocated, 96 bytes go into the current one and 104 into the
// next, so m_fill ends at 104. Allocation comes before copying, so on kNoMemory the buffered text
// is unchanged.
EngineError CTextLog::Append(const char* text, std::size_t n) {
  if (n == 0) return 0;
  if (m_current > kMaxChunks - 1) return 0;  // full until the next flush
  if (!m_chunks[m_current]) {
    m_chunks[m_current].reset(new (std::nothrow) char[kChunkSize]());
    if (!m_chunks[m_current]) return zerr::kNoMemory;
  } else if (static_cast<std::size_t>(kChunkSize - m_fill) < n && m_current < kMaxChunks - 1 &&
             !m_chunks[m_current + 1]) {
    m_chunks[m_current + 1].reset(new (std::nothrow) char[kChunkSize]());
    if (!m_chunks[m_current + 1]) return zerr::kNoMemory;
  }
  const std::size_t room = static_cast<std::size_t>(kChunkSize - m_fill);
  // An exact fit leaves m_fill at 4096 and m_current unchanged. The next append then has room 0,
  // copies nothing into this chunk and moves on.
  if (room >= n) {
    std::memcpy(m_chunks[m_current].get() + m_fill, text, n);
    m_fill += static_cast<int>(n);
    return 0;
  }
  std::memcpy(m_chunks[m_current].get() + m_fill, text, room);
  ++m_current;
  m_fill = 0;
  if (m_current < kMaxChunks && m_chunks[m_current]) {
    // A text is spread over two chunks at most.
    const std::size_t rest = std::min<std::size_t>(n - room, kChunkSize);
    std::memcpy(m_chunks[m_current].get(), text + room, rest);
    m_fill = static_cast<int>(rest);
  }
  return 0;
}

// Converts the text to the locale's encoding and buffers it; in log mode 2 it is flushed at once.
// The settings are loaded afresh on each call that has a root step, so a changed mode applies from
// the next write. Without a root step the text is only buffered.
EngineError CTextLog::Write(const char* text) {
  if (!text) return 0;
  bio::IEngineHooks& hooks = bio::EngineHooks();
  CStep* root = hooks.ResolveRootStep();
  std::uint8_t mode = 0;
  if (root) {
    std::vector<std::uint8_t> settings;
    const EngineError e = LoadSettings(&settings);
    if (e != 0) return Result(e);
    mode = settings[bio::kLayoutLogMode];
  }
  std::string converted;
  const char* out = text;
  std::size_t n = std::strlen(text);
  bio::TextConverter conv = bio::LogTextConverter();
  if (!conv) conv = Utf8ToLocale;
  // A failed conversion is not an error: the original bytes are logged instead.
  if (conv(text, &converted)) {
    out = converted.c_str();
    n = converted.size();
  }
  const EngineError e = Append(out, n);
  if (e != 0) return Result(e);
  if (root && mode == 2) return Flush(root);
  return 0;
}

// Text survives a failed settings load or a failed open, so a later flush can still write it. Once
// writing has begun, the chunks are freed whatever the outcome, so a retry does not append the
// same bytes twice.
EngineError CTextLog::Flush(CStep* step) {
  if (!step) return 0;
  std::vector<std::uint8_t> settings;
  const EngineError e = LoadSettings(&settings);
  if (e != 0) return Result(e);
  if (settings[bio::kLayoutLogMode] == 1) {
    FreeChunks();
    return 0;
  }
  std::FILE* f = std::fopen(m_path, "a");
  if (!f) return Result(zerr::kCantOpenFile);
  EngineError result = 0;
  for (int i = 0; i < kMaxChunks && m_chunks[i]; ++i) {
    const std::size_t len = i < m_current ? kChunkSize : (i == m_current ? static_cast<std::size_t>(m_fill) : 0);
    if (len && std::fwrite(m_chunks[i].get(), 1, len, f) != len) result = zerr::kWriteFile;
  }
  FreeChunks();
  // stdio holds data back, so a full disk may show only when the stream is flushed or closed; both
  // results count as write errors.
  if (std::fflush(f) != 0) result = zerr::kWriteFile;
  if (std::fclose(f) != 0) result = zerr::kWriteFile;
  return Result(result);
}

EngineError CTextLog::FlushToVolume(CStep* step) {
  const std::string text = BufferedText();
  const EngineError e = bio::EngineHooks().AppendToVolumeFile(step, m_path, text);
  // A write error frees the text as in Flush; after other errors it stays buffered for another
  // try.
  if (e == 0 || e == zerr::kWriteFile) FreeChunks();
  return Result(e);
}

EngineError CTextLog::WriteFormatted(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string text = FormatText(format, ap);
  va_end(ap);
  return Write(text.c_str());
}

EngineError CTextLog::WriteKeyU(const char* key, std::uint32_t value) {
  return WriteFormatted("%s%s: %u (0x%X)\n", m_prefix, key ? key : "", value, value);
}

EngineError CTextLog::WriteKeyS(const char* key, const char* text) {
  return WriteFormatted("%s%s: %s\n", m_prefix, key ? key : "", text ? text : "");
}

EngineError CTextLog::WriteKeyBool(const char* key, int flag) { return WriteKeyU(key, flag ? 1 : 0); }

EngineError CTextLog::WriteMountPoint(CPartitionBase* partition) {
  if (!partition) return Result(zerr::kBadParameter);
  std::string mount;
  const EngineError e = bio::EngineHooks().GetPartitionMountPoint(partition, &mount);
  if (e != 0) return Result(e);
  return WriteKeyS("Mount point", mount.c_str());
}

EngineError CTextLog::WriteLine(const char* text) {
  // The pieces go through Write separately, so text is not held to kMaxLine, and in mode 2 each
  // piece is flushed on its own. A null text still gives the prefix and a line break.
  ZRETURN_IF_ERROR(Write(m_prefix));
  if (text) ZRETURN_IF_ERROR(Write(text));
  return Write("\n");
}

EngineError CTextLog::WriteTimeSeparator() {
  char time[kLogTimeSize];
  FormatLogTime(time);
  return WriteFormatted("%s%s\n", kUnderLine, time);
}

EngineError CTextLog::SetPrefix(const char* text) {
  std::memset(m_prefix, 0, sizeof m_prefix);
  // At most 127 characters go into the zeroed field, so a NUL always remains; a null text just
  // clears the prefix.
  if (text) std::strncpy(m_prefix, text, sizeof m_prefix - 1);
  return 0;
}

EngineError CTextLog::WriteStartHeader(std::uint32_t flags) {
  char time[kLogTimeSize];
  FormatLogTime(time);
  ZRETURN_IF_ERROR(WriteFormatted("%s\n", kHashLine));
  ZRETURN_IF_ERROR(Write("New initialisation of stub engine.\n"));
  ZRETURN_IF_ERROR(WriteFormatted("Time: %s\n", time));
  ZRETURN_IF_ERROR(WriteFormatted("OS Version: %s\n", "Linux"));
  // The four numbers restate kStubVersion by hand: 0x90091FC2 splits into 9, 0, 0x09 and 0x1FC2 =
  // 8130. A change to one needs the other changed too.
  ZRETURN_IF_ERROR(WriteFormatted("Stub Version: %d.%d.%d.%d (0x%X)\n", 9, 0, 9, 8130, bio::kStubVersion));
  ZRETURN_IF_ERROR(WriteFormatted("%s\n", bio::EngineHooks().GetMessage(1115).c_str()));
  ZRETURN_IF_ERROR(Write("PARAMETERS:\n"));
  static const struct {
    std::uint32_t bit;
    const char* text;
  } kFlags[] = {
      {bio::kStartRestart, "\tRestart after rebooting (DO_RESTART_SCRIPT)\n"},
      {bio::kStartReinit, "\tReiniting stub engine (REINIT_STUB_MAN)\n"},
      {bio::kStartEbios, "\tUsing EBIOS (USE_EBIOS)\n"},
      {bio::kStartNoChs, "\tNo using CHS (USE_NO_CHS)\n"},
      {bio::kStartCdbEmulator, "\tEnabling CD Burner emulator (ENABLE_CDB_EMULATOR)\n"},
  };
  bool any = false;
  // Each set bit adds its line: flags 0x05 gives the restart and EBIOS lines. Bits outside the
  // table are ignored, so flags holding only those print Default.
  for (const auto& f : kFlags) {
    if (flags & f.bit) {
      any = true;
      ZRETURN_IF_ERROR(Write(f.text));
    }
  }
  if (!any) ZRETURN_IF_ERROR(Write("\tDefault\n"));
  return WriteFormatted("%s\n\n", kHashLine);
}

EngineError CTextLog::WriteTimedHeader(const char* title) {
  char time[kLogTimeSize];
  FormatLogTime(time);
  ZRETURN_IF_ERROR(WriteFormatted("\n%s\n", kHashLine));
  // The title is written as given, so it must bring its own line break.
  ZRETURN_IF_ERROR(Write(title));
  ZRETURN_IF_ERROR(WriteFormatted("Time: %s\n", time));
  return WriteFormatted("%s\n\n", kHashLine);
}

EngineError CTextLog::WriteApplyHeader() { return WriteTimedHeader("Applying a set of operations.\n"); }

EngineError CTextLog::WriteCloseHeader() { return WriteTimedHeader("Closing stub engine.\n"); }

EngineError LogPrintf(CTextLog* log, const char* format, ...) {
  if (!log) return zerr::kBadParameter;
  va_list ap;
  va_start(ap, format);
  const std::string text = FormatText(format, ap);
  va_end(ap);
  return log->Write(text.c_str());
}

EngineError DebugLogPrintf(const char* format, ...) {
  if (!g_debugLog) return 0;
  va_list ap;
  va_start(ap, format);
  const std::string text = FormatText(format, ap);
  va_end(ap);
  return g_debugLog->Write(text.c_str());
}

// Only the pointer is swapped; the log it replaces is neither flushed nor deleted.
void SetDebugLog(CTextLog* log) { g_debugLog = log; }
CTextLog* GetDebugLog() { return g_debugLog; }
bool IsDebugLogOpen() { return g_debugLog != nullptr; }

void WriteLogHeader(std::uint32_t productCode, std::uint32_t productVersion) {
  char time[kLogTimeSize];
  FormatLogTime(time);
  DebugLogPrintf("%s\n", kHashLine);
  DebugLogPrintf("Log creation time:  %s\n", time);
  DebugLogPrintf("Product code:       0x%X\n", productCode);
  DebugLogPrintf("Product version:    0x%X\n", productVersion);
  DebugLogPrintf("OS version:         %s\n", "Linux");
  DebugLogPrintf("%s\n\n\n", kHashLine);
}

int OpenDiscLog() {
  // A disc log still open is deleted without a flush, so its buffered text goes with it.
  delete g_discLog;
  g_discLog = nullptr;
  auto* log = new (std::nothrow) CTextLog("cdb.log", 0);
  if (!log) return -1;
  // The old log is removed where the new one will be written, in the log folder.
  unlink(log->path());
  g_discLog = log;
  return 0;
}

int WriteDiscLog(const char* text) {
  if (g_discLog) g_discLog->Write(text);
  return 0;
}

int CloseDiscLog() {
  if (!g_discLog) return 0;
  CTextLog* log = g_discLog;
  // Flush does nothing without a root step, and its result is ignored; the log closes either way.
  log->Flush(bio::EngineHooks().ResolveRootStep());
  g_discLog = nullptr;
  delete log;
  return 0;
}
