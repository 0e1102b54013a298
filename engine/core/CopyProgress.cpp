#include "engine/core/CopyProgress.h"

#include <algorithm>

#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"

EngineError CCopyProgress::AfterChunk(std::uint64_t chunksDone, bool*) {
  if (engine::IsBreak()) return zerr::kAborted;
  CProgressSink* sink = CurrentProgressSink();
  if (!sink || m_total == 0) return zerr::kSuccess;
  const std::uint64_t done = m_base + std::min(chunksDone * m_chunk, m_count);
  const float percent = static_cast<float>(100.0 * static_cast<double>(done) / static_cast<double>(m_total));
  if (m_gauge == Gauge::kSub)
    sink->SetSubPercent(percent);
  else
    sink->SetOperationPercent(percent);
  return zerr::kSuccess;
}
