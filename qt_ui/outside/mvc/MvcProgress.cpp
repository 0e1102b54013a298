// The engine's progress of a run, through the progress bridge to the
// repository's event handler.
#include "qt_ui/outside/mvc/MvcProgress.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <algorithm>
#include <cstring>

#include "qt_ui/lib/holvane/progress/ProgressBridge.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/outside/mvc/WipeCommands.h"
#include "qt_ui/outside/mvc/EngineActions.h"

namespace mvcprogress {
namespace {

constexpr int kEntryPercent = 3, kEntryText = 4, kEntryLog = 5, kEntryTimes = 6, kEntries = 9;
constexpr std::int32_t kLogFailure = 2;
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;
// What marks the bridge's events as this relay's own.
constexpr int kRelayTag = 0x52454C59;
using RegisterProc = std::uint32_t (*)(int, void*);

// The run whose callbacks the engine calls now (runs nest: a rearrangement
// inside an apply).
CRunProgress* g_run = nullptr;

int OnPercent(std::uint32_t, std::uint32_t level, std::uint32_t percent) {
  if (g_run) g_run->Percent(level, percent);
  return 0;
}
int OnText(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const char* text) {
  if (g_run) g_run->Text(text);
  return 0;
}
int OnLog(std::uint32_t, std::int32_t kind, std::int32_t code, const char* text, std::uint32_t) {
  if (g_run) g_run->Log(kind, code, text);
  return 0;
}
int OnTimes(std::uint32_t, std::uint32_t level, const std::uint32_t* times) {
  if (g_run) g_run->Times(level, times);
  return 0;
}

}  // namespace

CRunProgress::CRunProgress(CMVCRepository* repository, unsigned command, std::uint64_t expectedSectors)
    : m_repository(repository), m_command(command), m_expected(expectedSectors), m_previous(g_run) {
  g_run = this;
  connect(CProgressImpl::Instance(), &CProgressImpl::EventNotification, this, &CRunProgress::Deliver,
          Qt::DirectConnection);
  const auto reg = reinterpret_cast<RegisterProc>(mvc::EngineLibrarySymbol("QrvRegisterProgressCallback"));
  if (!reg) return;
  std::uint8_t saved[4 * kEntries] = {};
  if (mvc::EngineAct(0, kActGetProgress, saved, sizeof saved) != 0) return;
  std::memcpy(m_saved, saved, sizeof saved);
  std::uint32_t table[kEntries] = {};
  table[kEntryPercent] = reg(kEntryPercent, reinterpret_cast<void*>(&OnPercent));
  table[kEntryText] = reg(kEntryText, reinterpret_cast<void*>(&OnText));
  table[kEntryLog] = reg(kEntryLog, reinterpret_cast<void*>(&OnLog));
  table[kEntryTimes] = reg(kEntryTimes, reinterpret_cast<void*>(&OnTimes));
  // The entries the engine keeps (zero handles) stay as they are.
  m_installed = mvc::EngineAct(0, kActSetProgress, table, sizeof table) == 0;
  if (m_repository) m_repository->LogReader()->Clear();
}

CRunProgress::~CRunProgress() {
  // The engine's own entries come back for whatever runs next.
  if (m_installed) {
    std::uint32_t table[kEntries] = {};
    for (int e : {kEntryPercent, kEntryText, kEntryLog, kEntryTimes}) table[e] = m_saved[e];
    (void)mvc::EngineAct(0, kActSetProgress, table, sizeof table);
  }
  g_run = m_previous;
}

void CRunProgress::Post(CQRVEvent* event) {
  event->step = static_cast<int>(m_command);
  event->reserved3 = kRelayTag;
  // The bridge delivers it on the GUI thread; a poster on the GUI thread
  // runs the event loop meanwhile, so the progress page is drawn while the
  // engine works and its Stop button is heard.
  (void)CProgressImpl::Instance()->PostEvent(event, true, false);
}

void CRunProgress::Deliver(QEvent* event) {
  auto* e = dynamic_cast<CQRVEvent*>(event);
  if (!e || e->reserved3 != kRelayTag || e->step != static_cast<int>(m_command) || !m_repository) return;
  if (QObject* handler = m_repository->EventHandler()) QCoreApplication::sendEvent(handler, e);
}

void CRunProgress::Percent(std::uint32_t level, std::uint32_t percent) {
  // Only what changes is shown: the engine reports far more often than a
  // bar can move.
  const int value = static_cast<int>(std::min<std::uint32_t>(percent, 100));
  if (level > 2 || m_lastPercent[level] == value) return;
  m_lastPercent[level] = value;
  auto* event = new CQRVEvent(mvc::kEventProgress);
  event->level = static_cast<int>(level);
  event->value = value;
  Post(event);
}

void CRunProgress::Text(const char* text) {
  if (!text || !*text) return;
  auto* event = new CQRVEvent(mvc::kEventComment);
  event->comment = QString::fromUtf8(text);
  Post(event);
}

void CRunProgress::Log(std::int32_t kind, std::int32_t code, const char* text) {
  if (!m_repository) return;
  EngineLogRecord r;
  r.time = kFileTimeOf1970 + static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch()) * 10000;
  r.event = QByteArray(text ? text : "");
  if (kind == kLogFailure) {
    r.level = 2;
    r.error = static_cast<std::uint32_t>(code);
    r.errorText = QByteArray::number(static_cast<qulonglong>(r.error));
  }
  m_repository->LogReader()->Append(r);
  if (r.event.isEmpty()) return;
  auto* event = new CQRVEvent(mvc::kEventOperationText);
  event->comment = QString::fromUtf8(r.event);
  event->lineKind = kind;
  Post(event);
}

void CRunProgress::Times(std::uint32_t level, const std::uint32_t* times) {
  // The whole run's times: elapsed and remaining at words 9-14.
  if (level != 0 || !times) return;
  const std::uint32_t elapsed = times[9] * 3600 + times[10] * 60 + times[11];
  if (elapsed == m_lastElapsed) return;
  m_lastElapsed = elapsed;
  const std::uint32_t total = elapsed + times[12] * 3600 + times[13] * 60 + times[14];
  // Sectors processed, 512 bytes each: the run's share of what it reads.
  const int share = std::max(m_lastPercent[0], 0);
  const std::uint64_t processed = m_expected * static_cast<std::uint64_t>(share) / 100;
  const std::uint32_t record[8] = {static_cast<std::uint32_t>(std::min<std::uint64_t>(processed, 0xFFFFFFFFu)),
                                   0,
                                   times[9],
                                   times[10],
                                   times[11],
                                   total / 3600,
                                   total / 60 % 60,
                                   total % 60};
  auto* event = new CQRVEvent(mvc::kEventProgressTimes);
  static_assert(sizeof record <= sizeof event->statistics);
  std::memcpy(event->statistics, record, sizeof record);
  Post(event);
}

}  // namespace mvcprogress
