#include "vavezu/fat/SectorMover.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "bio/BlockDevices.h"
#include "vavezu/fat/BootSectorRecords.h"
#include "vavezu/fat/CoreReport.h"
#include "vavezu/fat/CoreState.h"
#include "vavezu/fat/Restart.h"

namespace {

constexpr std::uint32_t kOpenFlag2 = 0x02;
constexpr std::uint32_t kRequestFlag2 = 0x02;

bool SameDisk(const SectorMoveJob& job) { return job.sourceDisk == job.targetDisk; }

bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Fixes the geometry and hidden sectors of a FAT or NTFS boot sector at the
// target and of its backup copy. Other file systems keep their first sector
// as it is: their bytes at those offsets mean something else.
std::uint32_t FixTargetBootSector(const SectorMoveJob& job, const DriveParams& target) {
  const std::uint32_t first = job.targetFirstSector;
  if (first == 0) return 0;
  std::uint8_t sector[512];
  if (AbsRW(0, &target, first, 1, sector) != 0) return fscore::kCodeIoError;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return 0;
  const BootFsKind kind = DetectBootFsKind(sector);
  if (kind == BootFsKind::kUnknown) return 0;
  const std::uint16_t spt = static_cast<std::uint16_t>(std::min<std::uint32_t>(target.sectorsPerTrack, 0xFFFF));
  const std::uint16_t heads = static_cast<std::uint16_t>(std::min<std::uint32_t>(target.heads, 0xFFFF));
  std::uint64_t backup = 0;  // relative to the volume's start; 0: none
  if (kind == BootFsKind::kNtfs) {
    NtfsBootSector bs{};
    if (!LoadRecord(bs, sector, sizeof sector)) return fscore::kCodeInternal;
    bs.sectorsPerTrack = spt;
    bs.heads = heads;
    bs.hiddenSectors = job.hiddenSectors;
    backup = bs.totalSectors;
    if (!StoreRecord(bs, sector, sizeof sector)) return fscore::kCodeInternal;
  } else {
    FatBootSector bs{};
    if (!LoadRecord(bs, sector, sizeof sector)) return fscore::kCodeInternal;
    bs.sectorsPerTrack = spt;
    bs.heads = heads;
    bs.hiddenSectors = job.hiddenSectors;
    if (kind == BootFsKind::kFat32 && bs.backupBootSector != 0xFFFF) backup = bs.backupBootSector;
    if (!StoreRecord(bs, sector, sizeof sector)) return fscore::kCodeInternal;
  }
  std::uint32_t code = 0;
  // The backup copy must lie inside the moved range; a field that points
  // elsewhere is not followed.
  if (backup != 0 && backup < job.sectorCount) {
    const EngineError e = AbsRW(bio::kAbsWrite | bio::kAbsVerify, &target, first + backup, 1, sector);
    if (e != 0) code = e;
  }
  const EngineError e = AbsRW(bio::kAbsWrite | bio::kAbsVerify, &target, first, 1, sector);
  return e != 0 ? e : code;
}

class CMoveRun {
 public:
  CMoveRun(SectorMoveJob* job, bool resumed) : m_job(*job), m_jobOut(job), m_resumed(resumed) {}
  std::uint32_t Run();

 private:
  std::uint32_t Transfer();
  bool WritesIntoSource(std::uint64_t first, std::uint32_t count) const {
    if (!SameDisk(m_job)) return false;
    const std::uint64_t s = m_job.sourceFirstSector, e = s + m_job.sectorCount;
    return first < e && first + count > s;
  }
  void RecordChunk();
  EngineError TransferRun(std::uint64_t src, std::uint64_t tgt, std::uint32_t at, std::uint32_t count,
                          std::uint32_t writeFlags);
  EngineError TransferUsed(std::uint64_t src, std::uint64_t tgt, std::uint32_t n, std::uint64_t relative,
                           std::uint32_t writeFlags, std::uint32_t* used);
  bool IsUsed(std::uint64_t relative) const;
  std::uint32_t CountUsed();
  std::uint32_t OpenVolume();
  std::uint32_t Finish(std::uint32_t code);
  std::uint32_t MakeDurable(const DriveParams& durable);

  static constexpr std::uint32_t kGapMerge = 16;

  SectorMoveJob m_job;
  SectorMoveJob* m_jobOut;
  bool m_resumed;
  DriveParams m_source{};
  DriveParams m_target{};
  std::uint32_t m_chunk = 0;
  bool m_restart = false;
  bool m_overwroteSource = false;
  std::unique_ptr<std::uint8_t[]> m_buffer;
  // The source's file system, when its used sectors are known.
  const MoverFsAccess* m_access = nullptr;
  void* m_context = nullptr;
  MoverVolumeFacts m_facts{};
  bool m_fs = false;
  std::uint64_t m_usedTotal = 0;
  std::uint64_t m_usedDone = 0;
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

void CMoveRun::RecordChunk() {
  m_job.chunksDone = m_job.chunksDone + 1;
  m_jobOut->chunksDone = m_job.chunksDone;
  if (!m_restart) return;
  RestartData& r = RestartRecord();
  zbits::PutLE32(r.jobCopy + fscore::kMoveCountOffset, m_job.chunksDone);
  r.restartFlags |= fscore::kRestartMoveCount;
  RestartSetProgress(0, m_job.chunksDone);
  // The record carries the exact chunk count after every chunk, so the
  // resume never depends on two writes that a power loss can separate.
  RestartWriteRecord();
}

std::uint32_t CMoveRun::Transfer() {
  const std::uint64_t count = m_job.sectorCount;
  if (m_job.chunksDone > MoveChunkCount(m_job)) return fscore::kCodeBadRestartData;
  const std::uint64_t offset = std::min<std::uint64_t>(std::uint64_t{m_chunk} * m_job.chunksDone, count);
  const bool backwards = SameDisk(m_job) && m_job.targetFirstSector > m_job.sourceFirstSector &&
                         m_job.targetFirstSector < std::uint64_t{m_job.sourceFirstSector} + count;
  std::uint64_t remaining = count - offset;
  std::uint64_t src, tgt;
  if (backwards) {
    src = std::uint64_t{m_job.sourceFirstSector} + count - offset;
    tgt = std::uint64_t{m_job.targetFirstSector} + count - offset;
  } else {
    src = std::uint64_t{m_job.sourceFirstSector} + offset;
    tgt = std::uint64_t{m_job.targetFirstSector} + offset;
  }
  // A whole-disk copy takes the source's boot code and keeps the target's
  // partition table and signature.
  if (!backwards && src == 0 && tgt == 0 && remaining > 0 && m_job.chunksDone == 0) {
    std::uint8_t s0[512], t0[512];
    if (AbsRW(bio::kAbsRetry, &m_source, 0, 1, s0) != 0 || AbsRW(bio::kAbsRetry, &m_target, 0, 1, t0) != 0)
      return fscore::kCodeIoError;
    std::memcpy(t0, s0, 446);
    const std::uint32_t wflags = bio::kAbsWrite | ((m_job.transferFlags & fscore::kMoveVerify) ? bio::kAbsVerify : 0);
    if (AbsRW(wflags, &m_target, 0, 1, t0) != 0) return fscore::kCodeIoError;
    ++src;
    ++tgt;
    --remaining;
  }
  ReportMessage(m_fs ? 755 : 747);
  ReportBeginPercent();
  const std::uint32_t writeFlags = bio::kAbsWrite | bio::kAbsRetry |
                                   ((m_job.transferFlags & fscore::kMoveNoRequestFlag) ? 0 : kRequestFlag2) |
                                   ((m_job.transferFlags & fscore::kMoveVerify) ? bio::kAbsVerify : 0);
  const std::int64_t started = GetTimeSeconds();
  std::uint64_t usedLeft = m_usedTotal - m_usedDone;
  while (remaining > 0 && (!m_fs || usedLeft > 0)) {
    if (m_fs)
      ReportProgress(m_usedTotal - usedLeft, m_usedTotal, started);
    else
      ReportProgress(count - remaining, count, started);
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(m_chunk, remaining));
    if (backwards) {
      src -= n;
      tgt -= n;
    }
    if (m_restart && WritesIntoSource(tgt, n) && !m_overwroteSource) SetCancelUnsafe();
    if (WritesIntoSource(tgt, n)) m_overwroteSource = true;
    // Any failed transfer stops the move: a chunk whose read failed would
    // otherwise be written from a buffer that does not hold it.
    const std::uint64_t relative = src - m_job.sourceFirstSector;
    std::uint32_t used = n;
    const EngineError e = m_fs ? TransferUsed(src, tgt, n, relative, writeFlags, &used)
                               : TransferRun(src, tgt, 0, n, writeFlags);
    if (e != 0) return e;
    usedLeft -= std::min<std::uint64_t>(used, usedLeft);
    RecordChunk();
    if (!backwards) {
      src += n;
      tgt += n;
    }
    remaining -= n;
  }
  ReportProgress(1, 1, started);
  return 0;
}

EngineError CMoveRun::TransferRun(std::uint64_t src, std::uint64_t tgt, std::uint32_t at, std::uint32_t count,
                                  std::uint32_t writeFlags) {
  std::uint8_t* data = m_buffer.get() + std::size_t{at} * 512;
  const EngineError e = AbsRW(bio::kAbsRetry, &m_source, src + at, count, data);
  if (e != 0) return e;
  return AbsRW(writeFlags, &m_target, tgt + at, count, data);
}

EngineError CMoveRun::TransferUsed(std::uint64_t src, std::uint64_t tgt, std::uint32_t n, std::uint64_t relative,
                                   std::uint32_t writeFlags, std::uint32_t* used) {
  // One bit per sector of the chunk; runs of used sectors move, gaps
  // shorter than kGapMerge go along with them rather than split a request.
  std::uint8_t map[fscore::kMoveChunkSectors / 8] = {};
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < n; ++i)
    if (IsUsed(relative + i)) {
      map[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      ++count;
    }
  *used = count;
  auto bit = [&](std::uint32_t i) { return (map[i / 8] >> (i % 8)) & 1; };
  std::uint32_t i = 0;
  while (i < n) {
    while (i < n && !bit(i)) ++i;
    if (i == n) break;
    std::uint32_t end = i + 1, gap = 0;
    for (std::uint32_t j = i + 1; j < n; ++j) {
      if (bit(j)) {
        end = j + 1;
        gap = 0;
      } else if (++gap >= kGapMerge) {
        break;
      }
    }
    ZRETURN_IF_ERROR(TransferRun(src, tgt, i, end - i, writeFlags));
    i = end;
  }
  return zerr::kSuccess;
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
  if (!restartable && (m_job.targetDisk & 0x80)) m_target.ioFlags |= bio::kIoNoFlush;

  if (const std::uint32_t code = OpenVolume()) return code;
  m_buffer.reset(new (std::nothrow) std::uint8_t[std::size_t{m_chunk} * 512]);
  if (!m_buffer) return Finish(fscore::kCodeNoMemory);

  if (restartable) {
    if (RestartOpenBootDisk() == 0) {
      m_restart = true;
      if (!m_resumed) {
        RestartData& r = RestartRecord();
        r.jobKind = fscore::kJobSectorMove;
        SectorMoveJob head = m_job;
        head.chunksDone = 0;
        std::memset(r.jobCopy, 0, sizeof r.jobCopy);
        std::memcpy(r.jobCopy, &head, kSectorMoveJobHead);
        r.restartFlags |= fscore::kRestartMoveCount;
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
  if (code == 0) code = FixTargetBootSector(m_job, durable);
  if (code == 0 && (m_target.ioFlags & bio::kIoNoFlush)) code = MakeDurable(durable);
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

// A copy written without the flush after each request is done only once
// it is durable: one flushed write of a sector it already holds makes the
// whole device's data durable.
std::uint32_t CMoveRun::MakeDurable(const DriveParams& durable) {
  std::uint8_t sector[512];
  const std::uint64_t at = m_job.targetFirstSector;
  EngineError e = AbsRW(0, &durable, at, 1, sector);
  if (e == 0) e = AbsRW(bio::kAbsWrite, &durable, at, 1, sector);
  return e;
}

std::uint32_t CMoveRun::Finish(std::uint32_t code) {
  if (m_fs) m_access->close(m_context);
  m_fs = false;
  m_context = nullptr;
  return code;
}

}  // namespace

void SetMoverFsAccess(const MoverFsAccess* access) { g_fsAccess = access; }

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
  return CMoveRun(job, false).Run();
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

BootFsKind DetectBootFsKind(const std::uint8_t* sector) {
  if (std::memcmp(sector + 3, "NTFS    ", 8) == 0) return BootFsKind::kNtfs;
  FatBootSector bs{};
  if (!LoadRecord(bs, sector, 512)) return BootFsKind::kUnknown;
  if (bs.jump[0] != 0xEB && bs.jump[0] != 0xE9) return BootFsKind::kUnknown;
  if (bs.bytesPerSector != 512 || !IsPowerOfTwo(bs.sectorsPerCluster) || bs.reservedSectors == 0 ||
      bs.fatCount == 0 || bs.fatCount > 2)
    return BootFsKind::kUnknown;
  if (bs.fatSectors16 != 0) return BootFsKind::kFat1216;
  if (bs.fatSectors32 != 0 && bs.rootEntries == 0) return BootFsKind::kFat32;
  return BootFsKind::kUnknown;
}
