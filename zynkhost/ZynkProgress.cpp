#include "zynkhost/ZynkProgress.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "bio/BlockDevices.h"
#include "common/Packed.h"
#include "engine/core/EngineStart.h"
#include "engine/core/Progress.h"

namespace {
// The engine's question for a file the driver could not read while it
// defragmented: go on past it or stop.
constexpr int kQuestionBadBlocks = 52;
}  // namespace

CZynkProgress::~CZynkProgress() {
  if (m_handle != kNullHandle) ZYNK::UnregisterMessage(m_handle);
  if (DiskGetAccessCancelled()) DiskSetAccessCancelled(0);
}

void CZynkProgress::SetSinks(CProgressSink* sink, QuestionFn question) {
  m_sink = sink;
  m_question = question;
}

ZHandle CZynkProgress::Handle() {
  if (m_handle == kNullHandle) m_handle = ZYNK::RegisterMessage(this);
  return m_handle;
}

int CZynkProgress::Question(int question, int additional) {
  return m_question ? m_question(question, additional) : CallCritAns(question, additional);
}

void CZynkProgress::ReportPercent(std::uint32_t percent) {
  if (percent == m_shown) return;
  m_shown = percent;
  if (m_sink)
    m_sink->SetOperationPercent(static_cast<float>(percent));
  else
    FsCoreMessageSink(5, reinterpret_cast<const char*>(static_cast<std::uintptr_t>(percent)));
}

void CZynkProgress::ReportLine(const char* text) {
  if (m_sink)
    m_sink->LogText(text);
  else
    FsCoreMessageSink(2, text);
}

int CZynkProgress::StartProgress(const char*, ...) {
  // Only the outermost section shows: nested ones are parts of it.
  if (m_depth++ == 0) {
    m_total = m_position = 0;
    m_shown = 0xFFFFFFFF;
  }
  return 1;
}

int CZynkProgress::EndProgress() {
  if (m_depth > 0 && --m_depth == 0 && m_total != 0) ReportPercent(100);
  return 1;
}

void CZynkProgress::SetTotal(const std::uint64_t& total) {
  m_total = total;
  m_shown = 0xFFFFFFFF;
}

void CZynkProgress::SetPosition(const std::uint64_t& position) {
  m_position = position;
  if (m_total != 0) ReportPercent(GetPercent());
}

std::uint32_t CZynkProgress::GetPercent() {
  return m_total == 0 ? 0 : static_cast<std::uint32_t>((m_position < m_total ? m_position : m_total) * 100 / m_total);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int CZynkProgress::Print(int kind, const char* format, ...) {
  if (format == nullptr || kind == 2) return 1;
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (kind == 0) m_shown = 0xFFFFFFFF;  // a new phase shows its percentage afresh
  ReportLine(line);
  return 1;
}
#pragma GCC diagnostic pop

int CZynkProgress::Ask(int kind, const char*, ...) { return kind == 0 ? 1 : kind > 5 ? 0 : ZYNK::MSG_ANSWER_CANCEL; }

int CZynkProgress::SyncRequest(std::uint32_t, void*) { return 0; }

bool CZynkProgress::IsCancelled(bool clear) {
  // The user's stop reaches the block layer; it is kept here until taken.
  if (DiskTakeBreakState() != 0) m_cancelled = true;
  const bool cancelled = m_cancelled;
  if (clear) m_cancelled = false;
  return cancelled;
}

// ---- defragmentation -----------------------------------------------------------------------

CZynkDefragProgress::CZynkDefragProgress(std::uint8_t drive, std::uint32_t progressValue, bool secondPass)
    : CZynkProgress(2), m_drive(drive), m_progressValue(progressValue), m_secondPass(secondPass) {}

bool CZynkDefragProgress::AttachMap(std::uint32_t clusters, std::uint8_t* bitmap, std::uint32_t cells) {
  if (!bitmap || clusters == 0 || cells == 0) return false;
  std::unique_ptr<CBlockStatusMap> map(new (std::nothrow) CBlockStatusMap());
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[(std::uint64_t{cells} * 3 + 7) / 8]());
  if (!map || !buffer) return false;
  map->AttachSource(clusters, bitmap);
  map->AttachCells(cells, buffer.get());
  map->Update(0, clusters);
  m_map = std::move(map);
  m_cells = std::move(buffer);
  return true;
}

int CZynkDefragProgress::SyncRequest(std::uint32_t code, void* request) {
  switch (code) {
    case ZYNK::REQUEST_RPRT:
      // The analysis is shown by the caller from the report buffer: go on.
      return 1;
    case ZYNK::REQUEST_BADB:
      return Question(kQuestionBadBlocks, m_drive) != 0 ? 1 : 0;
    case ZYNK::REQUEST_MOVE: {
      if (!request) return 0;
      const auto* move = static_cast<const std::uint8_t*>(request);
      BlockHighlight h{};
      h.firstStart = zbits::GetLE32(move);
      h.secondStart = zbits::GetLE32(move + 4);
      h.length = zbits::GetLE32(move + 8);
      h.flags = zbits::GetLE32(move + 12) & 3;
      m_highlight = h;
      if (h.length != 0) ++m_moves;
      if (m_map) m_map->SetHighlight(&h);
      return 1;
    }
    default:
      return 0;
  }
}
