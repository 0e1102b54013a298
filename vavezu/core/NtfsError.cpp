#include "vavezu/core/NtfsError.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vossel/vossel.h"

namespace {

struct CodeRange {
  std::uint16_t first, last;
  EngineError code;
};
// Internal numbers by the public code they are returned as.
constexpr CodeRange kCodes[] = {
    {1, 1, 0x10018},     {2, 2, 0x1001A},     {3, 5, 0x10018},     {6, 6, 0x10014},     {7, 7, 0x10015},
    {8, 8, 0x10014},     {9, 9, 0x10018},     {11, 25, 0x10018},   {26, 26, 0x10021},   {27, 29, 0x10018},
    {30, 34, 0x10021},
    {36, 40, 0x10021},   {41, 41, 0x10018},   {42, 42, 0x10019},   {43, 44, 0x10018},   {45, 46, 0x10022},
    {47, 47, 0x10018},   {48, 48, 0x10033},   {49, 49, 0x10019},   {50, 51, 0x10022},   {52, 52, 0x1001D},
    {53, 55, 0x10022},   {56, 56, 0x10018},   {57, 57, 0x1003F},   {58, 59, 0x10040},   {60, 60, 0x1003F},
    {61, 62, 0x10022},   {63, 63, 0x10018},   {64, 64, 0x10022},   {65, 65, 0x10018},   {66, 66, 0x10041},
    {67, 67, 0x1009F},   {68, 68, 0x100A0},
    {80, 81, 0x10022},   {84, 84, 0x10022},   {86, 86, 0x10022},   {87, 87, 0x10021},   {88, 88, 0x10018},
    {100, 101, 0x10018}, {102, 102, 0x10044}, {103, 103, 0x10018}, {104, 104, 0x10045}, {200, 200, 0x10018},
    {202, 202, 0x10022}, {203, 203, 0x10049}, {204, 204, 0x10022}, {206, 206, 0x10022}, {208, 208, 0x10050},
    {210, 211, 0x10022}, {300, 300, 0x10018}, {301, 301, 0x10021}, {400, 400, 0x10018},
};

bool IsQuiet(std::uint32_t error) { return error == NtfsQuietStop || error == NtfsRepeatPass || error == zerr::kAborted; }

void Send(std::uint32_t kind, const char* text) {
  if (FsMessageSink sink = GetFsMessageSink()) sink(kind, text);
}

}  // namespace

void NtfsError(std::uint32_t error, const char* module, int line) {
  if (IsQuiet(error) || !IsDebugLogOpen()) return;
  DebugLogPrintf("NTFS Error %d, file '%s', date 'Sep 26 2008', line %d\n", static_cast<int>(error),
                 module ? module : "", line);
}

EngineError NtfsErrorCode(std::uint32_t internal) {
  if (internal == 0 || internal >= zerr::kFamilyGeneral || IsQuiet(internal)) return internal;
  for (const CodeRange& r : kCodes)
    if (internal >= r.first && internal <= r.last) return r.code;
  return zerr::kInternal;
}

void NtfsReportMessage(std::uint32_t number, ...) {
  const char* format = getMessage(number);
  char text[512];
  va_list args;
  va_start(args, number);
  Utf8FormatV(text, sizeof text, format ? format : "", args);
  va_end(args);
  text[sizeof text - 1] = 0;
  Send(fscore::kMsgText, text);
  if (IsDebugLogOpen()) DebugLogPrintf("%s", text);
}

CNtfsProgress::CNtfsProgress(std::uint32_t message, const CUInt64& total, CNtfsProgress** owner)
    : m_text(getMessage(message)), m_start(0), m_total(total), m_shift(0), m_scaledTotal(0), m_done(0u),
      m_lastPercent(-1), m_owner(owner) {
  if (m_owner) *m_owner = this;
  Send(fscore::kMsgText, m_text ? m_text : "");
  if (m_text && IsDebugLogOpen()) DebugLogPrintf("%s", m_text);
  ReportBeginPercent();
  m_start = GetTimeSeconds();
  while (m_shift < 32 && (m_total.High() >> m_shift) != 0) ++m_shift;
  m_scaledTotal = (m_total >> m_shift).Low();
  ReportProgress(0, 100, m_start);
}

CNtfsProgress::~CNtfsProgress() {
  if (m_text && IsDebugLogOpen()) {
    // The phase text without one trailing line feed and its trailing dots.
    std::size_t n = std::strlen(m_text);
    if (n && m_text[n - 1] == '\n') --n;
    while (n && m_text[n - 1] == '.') --n;
    std::int64_t elapsed = GetTimeSeconds() - m_start;
    if (elapsed < 0) elapsed = 0;
    const auto seconds = static_cast<std::uint64_t>(elapsed);
    DebugLogPrintf("%.*s: %02u:%02u:%02u\n", static_cast<int>(n), m_text, static_cast<unsigned>(seconds / 3600),
                   static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  }
  ReportEndPercent();
  Send(fscore::kMsgText, "\r");
  if (m_owner) *m_owner = nullptr;
}

void CNtfsProgress::Advance(const CUInt64& amount) { SetPosition(m_done + amount); }

void CNtfsProgress::SetPosition(const CUInt64& done) {
  m_done = done;
  if (m_scaledTotal == 0) return;
  // done x 100 can pass 2^64 only for totals far beyond any volume; the
  // product is taken in 128 bits so the shift sees every bit.
  const unsigned __int128 scaled = (static_cast<unsigned __int128>(m_done.Value()) * 100) >> m_shift;
  const unsigned __int128 quotient = scaled / m_scaledTotal;
  const std::int32_t percent = quotient > 100 ? 101 : static_cast<std::int32_t>(quotient);
  if (percent == m_lastPercent || percent > 100 || percent == 0) return;
  m_lastPercent = percent;
  ReportProgress(static_cast<std::uint64_t>(percent), 100, m_start);
}
