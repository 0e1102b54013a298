// The FAT resize's entry points and the run that takes its steps in order,
// in place or onto another partition, and resumes them after a power loss
// (the design: FatResizeStages.h).
#include "vavezu/fat/FatResizeStages.h"

#include <memory>
#include <new>

namespace fatresize {

EngineError CFatResize::UnitIo(std::uint32_t flags, std::uint32_t unit, std::uint32_t count, void* buffer) {
  const bool write = flags & bio::kAbsWrite;
  const std::uint64_t sector = std::uint64_t{write ? m_outFirst : m_job->firstSector.Get()} + m_h.base +
                               std::uint64_t{unit} * m_h.unit;
  return AbsRW(flags, write ? &m_out : &m_drive, sector, count * m_h.unit, buffer);
}

std::uint32_t CFatResize::NewClusterOfUnit(std::uint32_t unit) const {
  const std::int64_t i = RecordOf(unit);
  if (i < 0 || (m_moves[i].flags & kRecDropped)) return 0;
  return (m_moves[i].target - m_h.u1) / m_h.k1 + 2;
}

void CFatResize::IndexRecords() {
  m_bySource.clear();
  m_bySource.reserve(m_moves.size());
  for (std::uint32_t i = 0; i < m_moves.size(); ++i) m_bySource[m_moves[i].source] = i;
}

std::uint32_t CFatResize::SetPosition(std::uint32_t step, std::uint32_t position) {
  m_job->resumeStep = static_cast<std::uint8_t>(step);
  m_job->resumePosition = position;
  // A copy resumes from its start: its record keeps step 0.
  if (!Saved()) return 0;
  RestartRecord().stepState[0] = position;
  // A position the disk does not hold stops the run: the next start would
  // redo work from an older one over units already rewritten.
  if (RestartSaveProgress(step, position) != 0) return fscore::kCodeIoError;
  return 0;
}

std::uint32_t CFatResize::DryRun(const FsVolumeInfo& info) {
  if (GetDriveParameters(m_job->disk, &m_drive, 0) != 0) return fscore::kCodeInvalidDrive;
  if (!IsFat(info.fsType)) return fscore::kCodeUnknownFs;
  m_job->rootFiles = info.rootFiles.Get();
  m_dryRun = true;
  if (const std::uint32_t code = ScanOld()) return code;
  if (const std::uint32_t code = Layout(info)) return code;
  return Plan(info);
}

std::uint32_t CFatResize::CheckTempPartition() const {
  // The files' partition must be another one: nothing of this volume, old
  // or new, may lie under it.
  DriveParams temp{};
  if (m_job->tempDisk < bio::kDriveBase || GetDriveParameters(m_job->tempDisk, &temp, 0) != 0)
    return fscore::kCodeInvalidDrive;
  const std::uint64_t tempFirst = m_job->tempFirstSector;
  if (tempFirst >= GetDiskSizeSectors(m_job->tempDisk - bio::kDriveBase)) return fscore::kCodeOutOfRange;
  const std::uint64_t first = m_job->firstSector;
  const std::uint64_t end = first + std::max<std::uint64_t>(m_job->sectorCount, m_job->maxSectors);
  if (m_job->tempDisk == m_job->disk && tempFirst >= first && tempFirst < end) return fscore::kCodeDenied;
  return 0;
}

void CFatResize::EndRestart() {
  // The files go while the record still names them: a power loss in
  // between leaves them to the next start.
  TempFilesEnd(true);
  RestartRemove();
}

std::uint32_t CFatResize::Run() {
  if (GetDriveParameters(m_job->disk, &m_drive, 0) != 0) return fscore::kCodeInvalidDrive;
  const bool fast = m_job->modes & fscore::kModeFast;
  if (fast) m_drive.ioFlags |= bio::kIoNoFlush;
  m_out = m_drive;
  m_outFirst = m_job->firstSector;
  m_copy = m_job->targetDisk != fscore::kInPlace;
  if (m_copy) {
    if (GetDriveParameters(m_job->targetDisk, &m_out, 0) != 0) return fscore::kCodeInvalidDrive;
    m_outFirst = m_job->targetFirstSector;
    if (std::uint64_t{m_outFirst} + m_job->sectorCount > GetDiskSizeSectors(m_job->targetDisk - bio::kDriveBase))
      return fscore::kCodeNoRoom;
    // The order of the target's writes does not matter: it is synced once
    // before restart support ends.
    m_out.ioFlags |= bio::kIoNoFlush;
    // A copy cut short starts again from the unchanged source.
    m_job->resumeStep = 0;
  }
  // A copy keeps no restart data: the source stays as it was.
  m_tempFiles = m_job->tempFirstSector != 0 && !m_copy && !fast;
  if (m_tempFiles)
    if (const std::uint32_t code = CheckTempPartition()) return code;
  const bool resume = m_job->resumeStep >= 1 && m_job->resumeStep <= 4;
  std::uint32_t started = 0;
  if (resume) {
    // A job taken up after a power loss: the plan comes back from the
    // volume's save areas (or the temp partition's files), the volume is
    // half changed and not probed.
    if (RestartOpenBootDisk() != 0) return fscore::kCodeBadRestartData;
    m_restart = true;
    // The record keeps the exact position; the progress register only its
    // last digits.
    m_job->resumePosition = RestartRecord().stepState[0].Get();
    if (const std::uint32_t code = m_tempFiles ? LoadTempFiles() : LoadPlan()) return code;
    ReportText("(Restart enabled)\n");
  } else {
    m_job->resumeStep = 0;
    m_job->resumePosition = 0;
    FsJobParams probe = *m_job;
    FsVolumeInfo info{};
    DriveParams drive{};
    std::uint32_t code = IdentifyJobVolume(&probe, &info, &drive);
    CloseFsContext(&info);
    if (code != 0) return code;
    if (!IsFat(info.fsType)) return fscore::kCodeUnknownFs;
    // A target over the source would overwrite units still to be read.
    if (m_copy && m_job->targetDisk == m_job->disk && m_outFirst < m_job->firstSector + std::uint64_t{info.totalSectors} &&
        m_job->firstSector < std::uint64_t{m_outFirst} + m_job->sectorCount)
      return fscore::kCodeDenied;
    m_job->rootFiles = probe.rootFiles.Get();
    if (const std::uint32_t c = AbsRW(bio::kAbsRetry, &m_drive, m_job->firstSector, 1, m_oldBoot)) return c;
    ReportText("Scanning dir structure ...\n");
    if ((code = ScanOld()) != 0) return code;
    if ((code = Layout(info)) != 0) return code;
    // A job resumed before it left its planning starts again; it keeps the
    // restart record it was taken up from, and the files that record names
    // go before it makes its own (the engine resumes it inside an
    // operation's depth, so the depth tells nothing).
    const bool resumed = RestartResumingJob() && RestartRecord().jobKind == fscore::kJobResize;
    m_restart = !fast && (RestartDepth() > 0 || resumed) && RestartOpenBootDisk() == 0;
    ReportText("Scanning data structure (may be a few minutes) ...\n");
    if ((code = Plan(info)) != 0) return code;
    if (m_restart) {
      // The job as a resume gives it back.
      RestartStoreResizeJob(*m_job);
      RestartData& r = RestartRecord();
      r.jobCopy[40] = static_cast<std::uint8_t>(m_job->osCode);
      zbits::PutLE16(r.jobCopy + 41, static_cast<std::uint16_t>(m_job->rootFiles));
      if (m_copy) {
        r.restartFlags |= fscore::kRestartCopyTarget;
        r.engineState[fscore::kCopyTargetOffset] = m_job->targetDisk;
        zbits::PutLE32(r.engineState + fscore::kCopyTargetOffset + 1, m_outFirst);
      }
      if (m_tempFiles) {
        // The files' partition goes into the record; the files an earlier
        // start of this job made stay named there until they are gone.
        r.restartFlags |= fscore::kRestartTempFiles;
        r.tempDisk = m_job->tempDisk;
        r.moveCount = m_job->tempFirstSector.Get();
        if (!resumed) r.tempFiles = 0;
      } else {
        r.restartFlags &= static_cast<std::uint8_t>(~fscore::kRestartTempFiles);
      }
      if (Saved() && !m_tempFiles && SavePlan() != 0) m_restart = false;
    }
    if (m_restart && m_tempFiles) {
      // A temp partition that cannot take the files refuses the job before
      // its first write.
      std::uint32_t bytes[kTempFileCount] = {};
      if (!TempFileSizes(bytes) || TempFilesCheck(kResizeTempFiles, bytes) != 0) {
        RestartRecord().jobKind = fscore::kJobNone;
        TempFilesEnd(false);
        return fscore::kCodeFileIo;
      }
    }
    // From the first write in place on a cancel would leave a half-changed
    // volume; a copy leaves the source as it was.
    if (!m_copy) SetCancelUnsafe();
    if (m_restart) {
      if (RestartInstall() != 0) {
        // Sectors 56 and 62 may hold someone's data: nothing more is
        // written there.
        RestartRecord().jobKind = fscore::kJobNone;
        m_restart = false;
        TempFilesEnd(false);
      } else if (m_tempFiles) {
        // The files come after the record that names their partition, so
        // that a power loss leaves none that no start would find.
        if (const std::uint32_t code = MakeTempFiles()) return code;
      }
      if (m_restart) ReportText("(Restart enabled)\n");
    }
    started = SetPosition(1, 0);
  }
  std::uint32_t code = started;
  if (code == 0) switch (m_job->resumeStep) {
    case 1:
      if ((code = FixDirectories()) != 0) break;
      [[fallthrough]];
    case 2:
      if ((code = MoveData()) != 0) break;
      [[fallthrough]];
    case 3:
      if ((code = CleanClusters()) != 0) break;
      [[fallthrough]];
    case 4:
      code = WriteTables();
      break;
    default:
      code = fscore::kCodeBadRestartData;
  }
  if (m_copy) {
    if (code == 0) code = SyncDrive(&m_out);
    // The source is as it was: a copy that failed or was cancelled leaves
    // nothing to finish.
    if (m_restart) RestartRemove();
    return code;
  }
  // Fast mode writes without a flush: the resize is done once it is durable.
  if (code == 0 && fast && SyncDrive(&m_drive) != 0) code = fscore::kCodeIoError;
  // Restart support ends only once the new boot sector is on disk; a
  // failure or a cancel before leaves it, so that the job can be finished,
  // with its temporary files.
  if (code == 0 && m_restart) EndRestart();
  return code;
}

}  // namespace fatresize

using fatresize::CFatResize;


std::uint32_t FatResizeJob(FsJobParams* job) {
  std::unique_ptr<CFatResize> resize(new (std::nothrow) CFatResize(job));
  if (!resize) return fscore::kCodeNoMemory;
  return resize->Run();
}

bool FatResizeDiscardable(const FsJobParams& job) {
  const RestartData& r = RestartRecord();
  if (r.restartFlags & fscore::kRestartCopyTarget) return false;
  // Step 1 at position 0: the plan is saved (in free clusters of the old
  // volume, or in the temp partition's files) and no directory rewritten.
  // The record keeps the exact position.
  return job.resumeStep == 0 || (job.resumeStep == 1 && r.stepState[0].Get() == 0);
}

std::uint32_t FatCheckJob(FsJobParams* job) { return FatCheckVolume(job->disk, job->firstSector); }

std::uint32_t FatCheckJobParams(FsJobParams* job, FsVolumeInfo* probed) {
  // A volume whose table or tree does not hold together is refused before
  // anything is planned or written.
  if (const EngineError e = FatCheckVolume(job->disk, job->firstSector)) return e;
  if (!probed) return fscore::kCodeInternal;
  // The plan of the resize as a dry run: it reads and changes nothing on
  // disk; the job gets the aligned layout.
  std::unique_ptr<CFatResize> plan(new (std::nothrow) CFatResize(job));
  if (!plan) return fscore::kCodeNoMemory;
  return plan->DryRun(*probed);
}
