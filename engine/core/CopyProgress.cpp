#include "engine/core/CopyProgress.h"

#include <algorithm>

#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"

CCopyProgress::CCopyProgress(std::uint64_t total, Gauge gauge)
    : m_total(total), m_gauge(gauge), m_start(std::chrono::steady_clock::now()) {
  if (CProgressSink* sink = CurrentProgressSink(); sink && gauge == Gauge::kOperation) sink->OwnOperationPercent();
}

CCopyProgress::~CCopyProgress() {
  if (CProgressSink* sink = CurrentProgressSink()) sink->ClearCopyPlan();
}

void CCopyProgress::Next(std::uint64_t count, std::uint32_t chunk) {
  m_base += m_count;
  m_count = count;
  m_chunk = chunk;
  if (CProgressSink* sink = CurrentProgressSink()) sink->SetCopyPlan(m_total, m_base, m_count);
}

EngineError CCopyProgress::AfterChunk(std::uint64_t chunksDone, bool*) {
  if (engine::IsBreak()) return zerr::kAborted;
  CProgressSink* sink = CurrentProgressSink();
  if (!sink || m_total == 0) return zerr::kSuccess;
  const std::uint64_t done = m_base + std::min(chunksDone * m_chunk, m_count);
  const float percent = static_cast<float>(100.0 * static_cast<double>(done) / static_cast<double>(m_total));
  // A copy reads and writes every sector it copies; the speeds count from
  // its start, so a copy of a few seconds shows them too.
  std::uint32_t times[kTimesWords] = {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
  const std::uint64_t speed = ms > 0 ? done * 1000 / static_cast<std::uint64_t>(ms) : done;
  auto word = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); };
  times[2] = times[3] = word(speed);
  times[5] = times[6] = times[7] = word(done);
  times[8] = word(m_total);
  if (m_gauge == Gauge::kSub) {
    sink->SetSubPercent(percent);
    sink->SetAmounts(times);
  } else {
    sink->SetOperationPercent(percent, times);
  }
  return zerr::kSuccess;
}
