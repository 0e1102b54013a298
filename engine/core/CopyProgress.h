#pragma once
// Progress and cancel between the chunks of a sector copy the engine runs:
// the cancel request stops the copy (65681) and the progress sink shows the
// sectors done of the operation's total, with the amounts read, written
// and still to copy.
#include <chrono>
#include <cstdint>

#include "bio/SectorCopy.h"
#include "engine/model/DiskCopy.h"

class CCopyProgress : public ICopyProgress {
 public:
  enum class Gauge { kSub, kOperation };
  // A gauge of the operation owns its percentage from now on: what the
  // copy's work does before and after its stages does not move it back.
  CCopyProgress(std::uint64_t total, Gauge gauge);
  // The plan ends with the copy: what follows is not charged to its stages.
  ~CCopyProgress() override;
  CCopyProgress(const CCopyProgress&) = delete;
  CCopyProgress& operator=(const CCopyProgress&) = delete;
  // The next copy of `count` sectors in chunks of `chunk` (that copy's own);
  // the sink learns the stage, for what is still to copy when the copy
  // reports only its own percentage.
  void Next(std::uint64_t count, std::uint32_t chunk = bio::kCopyChunkSectors) override;
  EngineError AfterChunk(std::uint64_t chunksDone, bool* finished) override;

 private:
  std::uint64_t m_total;
  Gauge m_gauge;
  std::uint64_t m_base = 0, m_count = 0;
  std::uint32_t m_chunk = bio::kCopyChunkSectors;
  std::chrono::steady_clock::time_point m_start;
};
