// The record batch of the data-moving pass (NtfsVolume.h): record writes
// held in memory while the data of many files is copied, then switched
// together after one sync of that data, and made durable by the next one.
#include <cstring>
#include <iterator>
#include <new>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/NtfsVolume.h"

#define ZNTFS_MODULE "vavezu/ntfs/mftwrite"

namespace {
// Records held at most between two commits (a batch of small files would
// otherwise hold a record per file for a whole second).
constexpr std::size_t kMostHeldBytes = 8u << 20;
}  // namespace

void CNtfsVolume::BeginRecordBatch() {
  // Only where each record write would be synced on its own; a verified
  // write reads back from the disk at once.
  m_recordBatch = mode == ntfs::kModeResize && !(targetDrive.ioFlags & bio::kIoNoFlush) &&
                  !(writeFlags & bio::kAbsVerify);
  m_batchMovedSectors = 0;
  m_batchPace.Recorded();
}

EngineError CNtfsVolume::RecordBatchPoint() {
  if (!m_recordBatch) return zerr::kSuccess;
  const std::uint64_t moved = m_batchMovedSectors;
  m_batchMovedSectors = 0;
  if (!m_batchPace.Due(moved) && m_heldBytes < kMostHeldBytes) return zerr::kSuccess;
  m_batchPace.Recorded();
  return ZNTFS_PASS(FlushHeldRecords());
}

EngineError CNtfsVolume::FlushHeldRecords() {
  if (m_heldWrites.empty()) return zerr::kSuccess;
  // The data every held record names reaches the disk before any of them.
  if (SyncDrive(&targetDrive) != 0) return ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError));
  std::map<std::uint64_t, HeldWrite> held;
  held.swap(m_heldWrites);
  m_heldBytes = 0;
  const std::uint8_t ioFlags = targetDrive.ioFlags;
  targetDrive.ioFlags = ioFlags | bio::kIoNoFlush;
  EngineError e = zerr::kSuccess;
  for (auto& [sector, w] : held) {
    e = AbsRW(w.flags, &targetDrive, sector, static_cast<std::uint32_t>(w.data.size() / 512), w.data.data());
    if (e != zerr::kSuccess) break;
  }
  targetDrive.ioFlags = ioFlags;
  if (e != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(e));
  // The records need no sync of their own: what the pass writes until the
  // next one lands only on clusters free on the disk before it began, and
  // the next sync (the next batch's, or the one the disk layer makes before
  // its next flushed write) makes them durable with that.
  return zerr::kSuccess;
}

EngineError CNtfsVolume::EndRecordBatch() {
  const EngineError e = FlushHeldRecords();
  m_recordBatch = false;
  return ZNTFS_PASS(e);
}

void CNtfsVolume::DropRecordBatch() {
  m_recordBatch = false;
  m_heldWrites.clear();
  m_heldBytes = 0;
}

EngineError CNtfsVolume::HeldTransfer(std::uint32_t flags, const DriveParams& drive, std::uint64_t sector,
                                      std::uint32_t sectors, std::uint8_t* buffer, bool& done) {
  done = false;
  const bool write = flags & 1;
  const bool hold = write && m_holdRecordWrite && m_recordBatch;
  const std::size_t bytes = std::size_t{sectors} * 512;
  const std::uint64_t end = sector + sectors;
  if (drive.driveNumber != targetDrive.driveNumber && !hold) return zerr::kSuccess;
  // The held write that begins at or before the range, and whether any
  // held write meets the range.
  HeldWrite* covering = nullptr;
  std::size_t coveringOffset = 0;
  bool overlaps = false;
  auto next = m_heldWrites.upper_bound(sector);
  if (next != m_heldWrites.begin()) {
    auto at = std::prev(next);
    const std::uint64_t atEnd = at->first + at->second.data.size() / 512;
    if (atEnd > sector) {
      overlaps = true;
      // A held write replaces only one of the same range.
      if (end <= atEnd && (!hold || (at->first == sector && atEnd == end))) {
        covering = &at->second;
        coveringOffset = static_cast<std::size_t>(sector - at->first) * 512;
      }
    }
  }
  if (next != m_heldWrites.end() && next->first < end) {
    overlaps = true;
    covering = nullptr;
  }
  if (!write && covering) {
    std::memcpy(buffer, covering->data.data() + coveringOffset, bytes);
    done = true;
    return zerr::kSuccess;
  }
  if (hold && covering) {
    // The same record (or its cluster) again: the newer image replaces it.
    std::memcpy(covering->data.data(), buffer, bytes);
    covering->flags = flags;
    done = true;
    return zerr::kSuccess;
  }
  // Whatever overlaps goes first, so the disk sees the writes in their order.
  if (overlaps) ZNTFS_RETURN_IF_ERROR(FlushHeldRecords());
  if (!hold) return zerr::kSuccess;
  try {
    HeldWrite& w = m_heldWrites[sector];
    w.flags = flags;
    w.data.assign(buffer, buffer + bytes);
  } catch (const std::bad_alloc&) {
    m_heldWrites.erase(sector);
    return ZNTFS_FAIL(2);
  }
  m_heldBytes += bytes;
  done = true;
  return zerr::kSuccess;
}

#undef ZNTFS_MODULE
