#include "vavezu/core/SectorMover.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "bio/BlockDevices.h"
#include "bio/IoBuffer.h"
#include "bio/SectorCopy.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"

namespace {

constexpr std::uint32_t kOpenFlag2 = 0x02;
constexpr std::uint32_t kRequestFlag2 = 0x02;

bool SameDisk(const SectorMoveJob& job) { return job.sourceDisk == job.targetDisk; }

constexpr std::uint64_t kNoOverlap = std::numeric_limits<std::uint64_t>::max();

class CMoveRun : private bio::ISectorCopyHooks {
 public:
  CMoveRun(SectorMoveJob* job, bool resumed) : m_job(*job), m_jobOut(job), m_resumed(resumed) {}
  std::uint32_t Run();
  // Whether the transfer began (the run may have written to the target).
  bool Transferring() const { return m_transferring; }

 private:
  std::uint32_t Transfer();
  EngineError BeforeChunk(std::uint64_t source, std::uint64_t target, std::uint32_t count,
                          std::uint8_t* used) override;
  EngineError BeforeWrite(const std::uint8_t* data, std::uint32_t count) override;
  EngineError AfterChunk(std::uint64_t chunksDone, bool* finished) override;
  bool WritesIntoSource(std::uint64_t first, std::uint32_t count) const {
    if (!SameDisk(m_job)) return false;
    const std::uint64_t s = m_job.sourceFirstSector, e = s + m_job.sectorCount;
    return first < e && first + count > s;
  }
  EngineError Record(std::uint64_t chunks);
  EngineError StageChecked(std::uint64_t chunks);
  EngineError CommitStaged();
  std::uint32_t CheckLastChunk(bio::SectorCopyJob* copy);
  std::uint32_t ChunkLength(std::uint64_t index) const {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(m_chunk, m_copyCount - index * m_chunk));
  }
  std::uint64_t ChunkTarget(const bio::SectorCopyJob& copy, std::uint64_t index) const {
    return bio::CopiesBackwards(copy) ? copy.targetFirst + copy.count - index * m_chunk - ChunkLength(index)
                                      : copy.targetFirst + index * m_chunk;
  }
  bool IsUsed(std::uint64_t relative) const;
  std::uint32_t CountUsed();
  std::uint32_t OpenVolume();
  std::uint32_t Finish(std::uint32_t code);

  SectorMoveJob m_job;
  SectorMoveJob* m_jobOut;
  bool m_resumed;
  DriveParams m_source{};
  DriveParams m_target{};
  std::uint32_t m_chunk = 0;
  bool m_restart = false;
  bool m_overwroteSource = false;
  bool m_transferring = false;  // the transfer has begun
  bio::IoBuffer m_buffer;
  // Restart progress. Chunks are counted in copy order; a chunk's sectors
  // land on the source that lies m_distance sectors before them in that
  // order (kNoOverlap: never on the source). The record on the disk names
  // m_recorded chunks as moved, each of them durable at the target.
  std::uint64_t m_copyCount = 0;
  std::uint64_t m_distance = kNoOverlap;
  std::uint64_t m_done = 0;
  std::uint64_t m_recorded = 0;
  CRecordPace m_pace;
  // Chunks exactly as long as the distance: each lands on the source of the
  // one before, so that one must be durable first, a flush per chunk. The
  // record rides along in the same flush, carrying the digest of the chunk
  // it names last (m_lastDigest over [m_lastLo, m_lastHi) of it), so that a
  // resume can tell whether the chunk reached the disk before the record.
  // It is written right after its chunk (m_staged chunks named) and made
  // durable with it only once the next chunk is read: the disk writes
  // while the next chunk is read and its digest taken (m_nextDigest).
  bool m_tight = false;
  bool m_intoSource = false;
  std::uint32_t m_spanLo = 0, m_spanHi = 0;
  std::uint64_t m_lastDigest = 0, m_nextDigest = 0;
  std::uint32_t m_lastLo = 0, m_lastHi = 0;
  std::uint64_t m_staged = 0;
  // The source's file system, when its used sectors are known.
  const MoverFsAccess* m_access = nullptr;
  void* m_context = nullptr;
  MoverVolumeFacts m_facts{};
  bool m_fs = false;
  std::uint64_t m_usedTotal = 0;
  std::uint64_t m_usedDone = 0;
  // The transfer's progress, kept by the chunk hooks.
  std::uint64_t m_usedLeft = 0;
  std::uint32_t m_chunkUsed = 0;
  std::uint64_t m_sectorsDone = 0;
  std::int64_t m_started = 0;
};

const MoverFsAccess* g_fsAccess = nullptr;

std::uint32_t CMoveRun::OpenVolume() {
  // A resumed move copies every sector: its source may already be partly
  // overwritten, and a used-sector map read from it could skip live data.
  // Copying unused sectors is never wrong.
  if (m_resumed || (m_job.transferFlags & fscore::kMoveEverySector) || !g_fsAccess) return 0;
  const std::uint32_t code = g_fsAccess->open(m_job, &m_context, &m_facts);
  if (code == 0) {
    m_access = g_fsAccess;
    m_fs = true;
    return 0;
  }
  m_context = nullptr;
  const bool fatal = (code >= 128 && code <= 255) || (code >= 0x10001 && code != 0x10018);
  return fatal ? code : 0;
}

EngineError CMoveRun::Record(std::uint64_t chunks) {
  // What the record names as moved is on the medium before the record is.
  if ((m_target.ioFlags & bio::kIoNoFlush) && SyncDrive(&m_target) != 0) return fscore::kCodeIoError;
  RestartData& r = RestartRecord();
  zbits::PutLE32(r.jobCopy + fscore::kMoveCountOffset, static_cast<std::uint32_t>(chunks));
  r.restartFlags |= fscore::kRestartMoveCount;
  r.restartFlags &= static_cast<std::uint8_t>(~fscore::kRestartMoveCheck);
  // The record carries the exact chunk count, so the resume never depends
  // on two writes that a power loss can separate. A record that cannot be
  // written stops the move: going on would leave the disk naming a chunk
  // whose source later chunks may overwrite.
  ZRETURN_IF_ERROR(RestartSaveProgress(0, static_cast<std::uint32_t>(chunks)));
  m_recorded = chunks;
  m_pace.Recorded();
  return zerr::kSuccess;
}

EngineError CMoveRun::StageChecked(std::uint64_t chunks) {
  RestartData& r = RestartRecord();
  std::uint8_t* check = r.jobCopy + fscore::kMoveCheckOffset;
  zbits::PutLE32(r.jobCopy + fscore::kMoveCountOffset, static_cast<std::uint32_t>(chunks));
  zbits::PutLE64(check, m_lastDigest);
  zbits::PutLE16(check + 8, static_cast<std::uint16_t>(m_lastLo));
  zbits::PutLE16(check + 10, static_cast<std::uint16_t>(m_lastHi));
  r.restartFlags |= fscore::kRestartMoveCount | fscore::kRestartMoveCheck;
  // A record that cannot be written stops the move, as in Record.
  ZRETURN_IF_ERROR(RestartStageRecord());
  m_staged = chunks;
  return zerr::kSuccess;
}

EngineError CMoveRun::CommitStaged() {
  // One flush for the chunk before and the record naming it.
  ZRETURN_IF_ERROR(RestartSyncWith(m_target));
  m_recorded = m_staged;
  m_pace.Recorded();
  return zerr::kSuccess;
}

// A resumed move whose record names its last chunk with a digest: when the
// span that chunk wrote holds something else, the record reached the disk
// and the chunk did not (whole). Its source is still whole then, as the
// chunk after it was not begun before both were durable: it is moved again.
std::uint32_t CMoveRun::CheckLastChunk(bio::SectorCopyJob* copy) {
  const RestartData& r = RestartRecord();
  if (!(r.restartFlags & fscore::kRestartMoveCheck)) return 0;
  // Only a move of such chunks writes this record.
  if (!m_tight || copy->chunksDone == 0) return fscore::kCodeBadRestartData;
  const std::uint8_t* check = r.jobCopy + fscore::kMoveCheckOffset;
  const std::uint64_t last = copy->chunksDone - 1;
  const std::uint32_t lo = zbits::GetLE16(check + 8), hi = zbits::GetLE16(check + 10);
  if (lo > hi || hi > ChunkLength(last)) return fscore::kCodeBadRestartData;
  if (hi > lo && AbsRW(bio::kAbsRetry, &m_target, ChunkTarget(*copy, last) + lo, hi - lo, m_buffer.get()) != 0)
    return fscore::kCodeIoError;
  if (bio::SectorsDigest(m_buffer.get(), std::size_t{hi - lo} * 512) != zbits::GetLE64(check)) {
    copy->chunksDone = last;
    m_job.chunksDone = m_jobOut->chunksDone = static_cast<std::uint32_t>(last);
  }
  return 0;
}

EngineError CMoveRun::BeforeChunk(std::uint64_t src, std::uint64_t tgt, std::uint32_t n, std::uint8_t* used) {
  if (m_fs)
    ReportProgress(m_usedTotal - m_usedLeft, m_usedTotal, m_started);
  else
    ReportProgress(m_sectorsDone, m_job.sectorCount, m_started);
  m_intoSource = WritesIntoSource(tgt, n);
  if (m_intoSource) {
    if (m_restart && !m_overwroteSource) SetCancelUnsafe();
    m_overwroteSource = true;
    // The chunk may land only on source sectors the record names as moved:
    // a resume reads everything after those again. A tight chunk commits
    // the one before once it is read (BeforeWrite).
    const std::uint64_t end = m_done * m_chunk + n;
    if (!m_tight && m_restart && end > m_distance &&
        end - m_distance > std::min(m_recorded * m_chunk, m_copyCount))
      ZRETURN_IF_ERROR(Record(m_done));
  }
  m_chunkUsed = n;
  m_spanLo = 0;
  m_spanHi = n;
  if (m_fs) {
    // Only used sectors move; those before the first data sector always are.
    const std::uint64_t relative = src - m_job.sourceFirstSector;
    m_chunkUsed = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (IsUsed(relative + i))
        ++m_chunkUsed;
      else
        used[i / 8] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
    }
    if (m_tight) {
      // One run from the first used sector to the last, so that the span
      // the digest covers holds only what this chunk wrote.
      while (m_spanLo < n && !(used[m_spanLo / 8] >> (m_spanLo % 8) & 1)) ++m_spanLo;
      while (m_spanHi > m_spanLo && !(used[(m_spanHi - 1) / 8] >> ((m_spanHi - 1) % 8) & 1)) --m_spanHi;
      for (std::uint32_t i = m_spanLo; i < m_spanHi; ++i) used[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
  }
  m_sectorsDone += n;
  return zerr::kSuccess;
}

EngineError CMoveRun::BeforeWrite(const std::uint8_t* data, std::uint32_t) {
  if (!m_tight) return zerr::kSuccess;
  m_nextDigest = bio::SectorsDigest(data + std::size_t{m_spanLo} * 512, std::size_t{m_spanHi - m_spanLo} * 512);
  if (m_intoSource && m_recorded < m_done) ZRETURN_IF_ERROR(CommitStaged());
  return zerr::kSuccess;
}

EngineError CMoveRun::AfterChunk(std::uint64_t chunksDone, bool* finished) {
  m_usedLeft -= std::min<std::uint64_t>(m_chunkUsed, m_usedLeft);
  m_done = chunksDone;
  m_job.chunksDone = static_cast<std::uint32_t>(chunksDone);
  m_jobOut->chunksDone = m_job.chunksDone;
  if (m_tight) {
    m_lastDigest = m_nextDigest;
    m_lastLo = m_spanLo;
    m_lastHi = m_spanHi;
    ZRETURN_IF_ERROR(StageChecked(m_done));
    StartDriveWriteback(&m_target);
  } else if (m_restart) {
    // The disk writes while the next chunks are read: the record's sync
    // then waits only for the last of them.
    StartDriveWriteback(&m_target);
    if (m_pace.Due(m_chunk)) ZRETURN_IF_ERROR(Record(m_done));
  }
  // With the used sectors all moved, the rest of the range is free space.
  if (m_fs && m_usedLeft == 0) *finished = true;
  return zerr::kSuccess;
}

std::uint32_t CMoveRun::Transfer() {
  m_transferring = true;
  if (m_job.chunksDone > MoveChunkCount(m_job)) return fscore::kCodeBadRestartData;
  bio::SectorCopyJob copy;
  copy.source = &m_source;
  copy.target = &m_target;
  copy.sourceFirst = m_job.sourceFirstSector;
  copy.targetFirst = m_job.targetFirstSector;
  copy.count = m_job.sectorCount;
  copy.chunk = m_chunk;
  copy.chunksDone = m_job.chunksDone;
  copy.readFlags = bio::kAbsRetry;
  copy.writeFlags = bio::kAbsWrite | bio::kAbsRetry |
                    ((m_job.transferFlags & fscore::kMoveNoRequestFlag) ? 0 : kRequestFlag2) |
                    ((m_job.transferFlags & fscore::kMoveVerify) ? bio::kAbsVerify : 0);
  copy.buffer = m_buffer.get();
  copy.hooks = this;
  // A whole-disk copy takes the source's boot code and keeps the target's
  // partition table and signature; the copy proper starts after sector 0.
  if (!bio::CopiesBackwards(copy) && copy.sourceFirst == 0 && copy.targetFirst == 0 && copy.count > 0) {
    if (m_job.chunksDone == 0) {
      std::uint8_t s0[512], t0[512];
      if (AbsRW(bio::kAbsRetry, &m_source, 0, 1, s0) != 0 || AbsRW(bio::kAbsRetry, &m_target, 0, 1, t0) != 0)
        return fscore::kCodeIoError;
      std::memcpy(t0, s0, 446);
      const std::uint32_t wflags = bio::kAbsWrite | ((m_job.transferFlags & fscore::kMoveVerify) ? bio::kAbsVerify : 0);
      if (AbsRW(wflags, &m_target, 0, 1, t0) != 0) return fscore::kCodeIoError;
    }
    copy.sourceFirst = copy.targetFirst = 1;
    --copy.count;
    copy.chunksDone = std::min<std::uint64_t>(copy.chunksDone, (copy.count + m_chunk - 1) / m_chunk);
  }
  ReportMessage(m_fs ? 755 : 747);
  ReportBeginPercent();
  m_started = GetTimeSeconds();
  m_copyCount = copy.count;
  if (SameDisk(m_job)) {
    const std::uint64_t s = copy.sourceFirst, t = copy.targetFirst;
    if (t < s && t + copy.count > s) m_distance = s - t;
    if (bio::CopiesBackwards(copy)) m_distance = t - s;
  }
  m_tight = m_restart && m_distance == m_chunk;
  if (m_resumed) ZRETURN_IF_ERROR(CheckLastChunk(&copy));
  m_usedLeft = m_usedTotal - m_usedDone;
  m_sectorsDone = std::min<std::uint64_t>(std::uint64_t{m_chunk} * copy.chunksDone, copy.count);
  m_done = m_recorded = m_staged = copy.chunksDone;
  m_pace.Recorded();
  // Any failed transfer stops the move: a chunk whose read failed would
  // otherwise be written from a buffer that does not hold it.
  if (!m_fs || m_usedLeft > 0) ZRETURN_IF_ERROR(bio::CopySectors(copy));
  // Every chunk is moved (what an early end leaves is free space): the
  // record says so before anything else writes to the target.
  if (m_restart) ZRETURN_IF_ERROR(Record((copy.count + m_chunk - 1) / m_chunk));
  ReportProgress(1, 1, m_started);
  return 0;
}

bool CMoveRun::IsUsed(std::uint64_t relative) const {
  if (relative < m_facts.firstDataSector) return true;
  return m_access->isBlockUsed(m_context, static_cast<std::uint32_t>(relative), m_facts.firstDataSector);
}

std::uint32_t CMoveRun::CountUsed() {
  ReportMessage(769);
  ReportBeginPercent();
  const std::uint64_t count = m_job.sectorCount;
  const std::uint64_t offset = std::min<std::uint64_t>(std::uint64_t{m_chunk} * m_job.chunksDone, count);
  const bool backwards = SameDisk(m_job) && m_job.targetFirstSector > m_job.sourceFirstSector &&
                         m_job.targetFirstSector < std::uint64_t{m_job.sourceFirstSector} + count;
  const std::uint64_t pace = std::max<std::uint64_t>(1, std::uint64_t{m_facts.window} * m_facts.sectorsPerCluster);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i % pace == 0) {
      ReportProgress(i, count, 0);
      if (DiskTakeBreakState() & 1) {
        if (FsAsk(bio::kQuestionCancel, 0) != 0) return zerr::kAborted;
      }
    }
    if (!IsUsed(i)) continue;
    ++m_usedTotal;
    if (backwards ? i >= count - offset : i < offset) ++m_usedDone;
  }
  ReportEndPercent();
  return 0;
}

std::uint32_t CMoveRun::Run() {
  const bool wipe = m_job.modeFlags & fscore::kMoveWipe;
  if (GetDriveParameters(m_job.sourceDisk, &m_source, (m_job.transferFlags & fscore::kMoveOpenSourceFlag2) ? kOpenFlag2 : 0) != 0)
    return fscore::kCodeInvalidDrive;
  if (!wipe && GetDriveParameters(m_job.targetDisk, &m_target, (m_job.transferFlags & fscore::kMoveOpenTargetFlag2) ? kOpenFlag2 : 0) != 0)
    return fscore::kCodeInvalidDrive;
  const bool restartable = m_job.transferFlags & fscore::kMoveRestartable;
  ReportOperationHeader((restartable ? 1 : 0) + 3 + (wipe ? 5 : 0), m_job.sourceDisk, 0, wipe ? 0 : m_job.targetDisk);
  ReportMessage(744);
  // Wiping the unused space needs the file system's used-block test and the
  // wipe methods, which this build does not have.
  if (wipe) return zerr::kInvalidOpcode;
  // Sectors must be addressable on both disks.
  if (std::uint64_t{m_job.sourceFirstSector} + m_job.sectorCount > GetDiskSizeSectors(m_job.sourceDisk - bio::kDriveBase) ||
      std::uint64_t{m_job.targetFirstSector} + m_job.sectorCount > GetDiskSizeSectors(m_job.targetDisk - bio::kDriveBase))
    return fscore::kCodeOutOfRange;

  m_chunk = MoveChunkSize(m_job);
  if (SameDisk(m_job) && m_job.sourceFirstSector == m_job.targetFirstSector) return 0;
  // Requests are not flushed one by one: a restartable move makes what it
  // moved durable before each record names it, any move once at its end.
  if (m_job.targetDisk & 0x80) m_target.ioFlags |= bio::kIoNoFlush;

  if (const std::uint32_t code = OpenVolume()) return code;
  m_buffer = bio::NewIoBuffer(std::size_t{m_chunk} * 512);
  if (!m_buffer) return Finish(fscore::kCodeNoMemory);

  if (restartable) {
    if (RestartOpenBootDisk() == 0) {
      m_restart = true;
      if (!m_resumed) {
        RecordMoveJob(m_job);
        if (RestartInstall() != 0) {
          // The move goes on without restart support, as a plain copy.
          RestartRemove();
          m_restart = false;
        }
      }
    }
    if (m_restart) ReportMessage(774);
  }

  std::uint32_t code = m_fs ? CountUsed() : 0;
  if (code == 0) code = Transfer();
  ReportEndPercent();
  // The boot sector is fixed while restart support still stands: a power
  // loss during the fix finds the move pending, and the fix is repeated.
  DriveParams durable = m_target;
  durable.ioFlags &= static_cast<std::uint8_t>(~bio::kIoNoFlush);
  if (code == 0) code = bio::FixCopiedBootSector(durable, m_job.targetFirstSector, m_job.sectorCount, m_job.hiddenSectors);
  if (code == 0 && (m_target.ioFlags & bio::kIoNoFlush) && SyncDrive(&m_target) != 0) code = fscore::kCodeIoError;
  if (code == 0) {
    FsClearDataChanged();
    // The boot program left in sector 0 would stop the next boot: a failed
    // removal is a failed job, which the next start finishes.
    return Finish(m_restart && RestartRemove() ? fscore::kCodeIoError : 0);
  }
  // A move that had begun to overwrite its own source can only be finished,
  // never undone: its restart support stays for the next start, unless the
  // user stopped it.
  const bool keep = m_restart && m_overwroteSource && code != fscore::kCodeAborted && code != zerr::kAborted;
  if (m_restart && !keep) RestartRemove();
  return Finish(code);
}

std::uint32_t CMoveRun::Finish(std::uint32_t code) {
  if (m_fs) m_access->close(m_context);
  m_fs = false;
  m_context = nullptr;
  return code;
}

}  // namespace

void SetMoverFsAccess(const MoverFsAccess* access) { g_fsAccess = access; }

void RecordMoveJob(const SectorMoveJob& job) {
  RestartData& r = RestartRecord();
  r.jobKind = fscore::kJobSectorMove;
  SectorMoveJob head = job;
  head.chunksDone = 0;
  std::memset(r.jobCopy, 0, sizeof r.jobCopy);
  std::memcpy(r.jobCopy, &head, kSectorMoveJobHead);
  r.restartFlags |= fscore::kRestartMoveCount;
  r.restartFlags &= static_cast<std::uint8_t>(~fscore::kRestartMoveCheck);
}

bool MoveLeavesSourceWhole(const SectorMoveJob& job, std::uint64_t chunksRecorded) {
  if (!SameDisk(job) || chunksRecorded == 0) return true;
  const std::uint64_t s = job.sourceFirstSector, t = job.targetFirstSector, end = s + job.sectorCount;
  return t + job.sectorCount <= s || t >= end;
}

std::uint32_t MoveChunkSize(const SectorMoveJob& job) {
  if (!SameDisk(job)) return fscore::kMoveChunkSectors;
  const std::uint32_t a = job.sourceFirstSector, b = job.targetFirstSector;
  const std::uint32_t distance = a > b ? a - b : b - a;
  return distance != 0 && distance < fscore::kMoveChunkSectors ? distance : fscore::kMoveChunkSectors;
}

std::uint64_t MoveChunkCount(const SectorMoveJob& job) {
  const std::uint32_t chunk = MoveChunkSize(job);
  return (std::uint64_t{job.sectorCount} + chunk - 1) / chunk;
}

std::uint32_t MovePartSectors(SectorMoveJob* job) {
  if (!job) return fscore::kCodeInternal;
  CMoveRun run(job, false);
  const std::uint32_t code = run.Run();
  // A move refused before its transfer began leaves nothing to finish: the
  // job its caller recorded goes, so that the caller ends restart support
  // rather than keep it (the restart program in sector 0) for the next
  // start.
  if (code != 0 && !run.Transferring() && RestartRecord().jobKind == fscore::kJobSectorMove)
    RestartRecord().jobKind = fscore::kJobNone;
  return code;
}

std::uint32_t MovePartSectorsResumed(SectorMoveJob* job) {
  if (!job) return fscore::kCodeInternal;
  return CMoveRun(job, true).Run();
}

EngineError MovePartition(const std::uint8_t* description) {
  if (!description) return CoreCodeToError(fscore::kCodeInternal);
  SectorMoveJob job{};
  std::memcpy(&job, description, kSectorMoveJobHead);
  job.chunksDone = 0;
  FsEnableCancel();
  const std::uint32_t code = MovePartSectors(&job);
  FsDisableCancel();
  return CoreCodeToError(code);
}
