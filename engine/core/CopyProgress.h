#pragma once
// Progress and cancel between the chunks of a sector copy the engine runs:
// the cancel request stops the copy (65681) and the progress sink shows the
// sectors done of the operation's total.
#include <cstdint>

#include "bio/SectorCopy.h"
#include "engine/model/DiskCopy.h"

class CCopyProgress : public ICopyProgress {
 public:
  enum class Gauge { kSub, kOperation };
  CCopyProgress(std::uint64_t total, Gauge gauge) : m_total(total), m_gauge(gauge) {}
  // The next copy of `count` sectors in chunks of `chunk` (that copy's own).
  void Next(std::uint64_t count, std::uint32_t chunk = bio::kCopyChunkSectors) override {
    m_base += m_count;
    m_count = count;
    m_chunk = chunk;
  }
  EngineError AfterChunk(std::uint64_t chunksDone, bool* finished) override;

 private:
  std::uint64_t m_total;
  Gauge m_gauge;
  std::uint64_t m_base = 0, m_count = 0;
  std::uint32_t m_chunk = bio::kCopyChunkSectors;
};
