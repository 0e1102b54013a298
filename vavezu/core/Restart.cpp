#include "vavezu/core/Restart.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/SectorMover.h"
#include "vavezu/core/TempFiles.h"

namespace {

// Restart state beside the record.
constexpr std::uint8_t kActive = 0x01;     // the boot disk is open, restart support wanted
constexpr std::uint8_t kInstalled = 0x02;  // the boot program is in sector 0, the MBR in 62

RestartData g_record{};
std::uint8_t g_flags = 0;
// The record's sector as this process last wrote it (and read it back), so
// that a record whose content has not changed is not written and synced
// again; forgotten whenever the boot disk is opened anew.
std::uint8_t g_written[512];
bool g_writtenKnown = false;
// The record as last staged, durable with the next RestartSyncWith.
std::uint8_t g_stagedSector[512];
bool g_staged = false;
DriveParams g_bootDisk{};
FsResizeFunc g_resizeDriver = nullptr;
FsResizeDiscardCheck g_resizeDiscardCheck = nullptr;
FsDefragResumeFunc g_defragResume = nullptr;
// While RestartProcess finishes the record's job.
bool g_resumingJob = false;

class CResumingJob {
 public:
  explicit CResumingJob(bool on) : m_on(on) {
    if (m_on) g_resumingJob = true;
  }
  ~CResumingJob() {
    if (m_on) g_resumingJob = false;
  }
  CResumingJob(const CResumingJob&) = delete;
  CResumingJob& operator=(const CResumingJob&) = delete;

 private:
  bool m_on;
};

EngineError ReadBoot(std::uint64_t sector, std::uint32_t count, void* buffer) {
  CNoCancel guard;
  return AbsRW(0, &g_bootDisk, sector, count, buffer);
}

EngineError WriteBoot(std::uint64_t sector, std::uint32_t count, const void* buffer) {
  CNoCancel guard;
  return AbsRW(bio::kAbsWrite | bio::kAbsVerify, &g_bootDisk, sector, count, const_cast<void*>(buffer));
}

bool HasMarker(const std::uint8_t* sector) {
  return std::memcmp(sector + fscore::kMarkerOffset, fscore::kMarker, sizeof fscore::kMarker) == 0;
}

bool HasSignature(const std::uint8_t* sector) {
  return sector[fscore::kSignatureOffset] == 0x55 && sector[fscore::kSignatureOffset + 1] == 0xAA;
}

// Sectors 56 and 62 lie in the gap before the usual first partition. A table
// entry that starts inside that gap (a GPT's protective entry, a partition
// at sector 1 or 32) means those sectors hold someone's data.
bool GapIsFree(const std::uint8_t* sector) {
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = sector + fscore::kPartitionTableOffset + 16 * i;
    const std::uint32_t start = zbits::GetLE32(e + 8);
    const std::uint32_t count = zbits::GetLE32(e + 12);
    if (e[4] != 0 && count != 0 && start <= fscore::kSavedMbrSector) return false;
  }
  return true;
}

// 0 when restart support may be installed over this sector 0: a marker
// this process did not put there (or take up) belongs to a job still
// pending from before, whose record is not overwritten; without one,
// sectors 56 and 62 must be free. kCodeDenied otherwise.
int InstallRefusal(const std::uint8_t* sector0) {
  if (HasMarker(sector0)) return (g_flags & kInstalled) ? 0 : static_cast<int>(fscore::kCodeDenied);
  return HasSignature(sector0) && GapIsFree(sector0) ? 0 : static_cast<int>(fscore::kCodeDenied);
}

std::uint8_t ToBcd(std::uint32_t v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

int ReadProgressRegister() { return GetCMOS(bio::kCmosRestartProgress); }
void WriteProgressRegister(std::uint8_t value) { SetCMOS(bio::kCmosRestartProgress, value); }

bool SaveAreasUsable() { return (g_flags & kActive) != 0; }

}  // namespace

RestartData& RestartRecord() { return g_record; }

void RestartForgetState() {
  g_flags = 0;
  g_resumingJob = false;
  g_writtenKnown = g_staged = false;
  std::memset(&g_record, 0, sizeof g_record);
  while (RestartDepth()) RestartLeaveJob();
}

void SetFsResizeDriver(FsResizeFunc driver) { g_resizeDriver = driver; }
FsResizeFunc GetFsResizeDriver() { return g_resizeDriver; }
void SetFsDefragResumeDriver(FsDefragResumeFunc driver) { g_defragResume = driver; }

bool RestartIsActive() { return (g_flags & kActive) != 0; }

int RestartOpenBootDisk() {
  const EngineError e = GetDriveParameters(bio::kDriveBase, &g_bootDisk, 0);
  g_writtenKnown = g_staged = false;
  if (e == 0) g_flags |= kActive;
  return static_cast<int>(e);
}

bool RestartCanInstall() {
  DriveParams boot{};
  if (GetDriveParameters(bio::kDriveBase, &boot, 0) != 0) return false;
  std::uint8_t sector0[512];
  CNoCancel guard;
  if (AbsRW(0, &boot, 0, 1, sector0) != 0) return false;
  return InstallRefusal(sector0) == 0;
}

namespace {

// Writes the record to sector 56 (restart support active).
int WriteRecordNow() {
  std::uint8_t sector[512];
  if (!StoreRecord(g_record, sector, sizeof sector)) return static_cast<int>(fscore::kCodeInternal);
  // Already on the disk, written through and read back: nothing to order.
  if (g_writtenKnown && std::memcmp(sector, g_written, sizeof sector) == 0) return 0;
  g_writtenKnown = g_staged = false;
  const EngineError e = WriteBoot(fscore::kRestartRecordSector, 1, sector);
  if (e == 0) {
    std::memcpy(g_written, sector, sizeof sector);
    g_writtenKnown = true;
  }
  return static_cast<int>(e);
}

// Whether the record has its place on the disk: only once the boot program
// is installed (RestartInstall writes the record first, over sectors it
// found free). Before, nothing would read it (a start looks for the boot
// program's marker first), and sector 56 may hold someone else's data.
bool RecordPlaced() { return (g_flags & kActive) && (g_flags & kInstalled); }

}  // namespace

int RestartWriteRecord() { return RecordPlaced() ? WriteRecordNow() : 0; }

EngineError RestartStageRecord() {
  if (!RecordPlaced()) return zerr::kSuccess;
  std::uint8_t sector[512];
  if (!StoreRecord(g_record, sector, sizeof sector)) return fscore::kCodeInternal;
  // Not durable until the next RestartSyncWith: until then the disk may
  // hold either record.
  g_writtenKnown = false;
  g_staged = false;
  DriveParams deferred = g_bootDisk;
  deferred.ioFlags |= bio::kIoNoFlush;
  CNoCancel guard;
  ZRETURN_IF_ERROR(AbsRW(bio::kAbsWrite | bio::kAbsVerify, &deferred, fscore::kRestartRecordSector, 1, sector));
  std::memcpy(g_stagedSector, sector, sizeof sector);
  g_staged = true;
  return zerr::kSuccess;
}

EngineError RestartSyncWith(const DriveParams& data) {
  if (!(g_flags & kActive)) return zerr::kSuccess;
  {
    CNoCancel guard;
    ZRETURN_IF_ERROR(SyncDrive(&data));
    if (data.driveNumber != g_bootDisk.driveNumber) ZRETURN_IF_ERROR(SyncDrive(&g_bootDisk));
  }
  if (g_staged) {
    std::memcpy(g_written, g_stagedSector, sizeof g_written);
    g_writtenKnown = true;
    g_staged = false;
  }
  return zerr::kSuccess;
}

EngineError RestartCommitRecordWith(const DriveParams& data) {
  ZRETURN_IF_ERROR(RestartStageRecord());
  return RestartSyncWith(data);
}

int RestartInstall() {
  if (!(g_flags & kActive)) return 1;
  std::uint8_t sector0[512];
  if (ReadBoot(0, 1, sector0) != 0) return static_cast<int>(fscore::kCodeIoError);
  const bool resumed = HasMarker(sector0);
  // What sectors 56 and 62 hold is checked before either is written.
  if (const int refusal = InstallRefusal(sector0)) return refusal;
  if (!resumed && WriteBoot(fscore::kSavedMbrSector, 1, sector0) != 0) return static_cast<int>(fscore::kCodeIoError);
  std::uint8_t program[512];
  std::memcpy(program, kRestartBootProgram, sizeof program);
  std::memcpy(program + fscore::kPartitionTableOffset, sector0 + fscore::kPartitionTableOffset, 64);
  // A job taken up again after a reboot keeps the register value saved by
  // the installation that came first; the register now holds a position.
  if (RestartDepth() == 0 && !resumed) {
    const int cmos = ReadProgressRegister();
    g_record.savedCmos = static_cast<std::uint8_t>(cmos < 0 ? 0 : cmos);
  }
  g_record.progress = 0;
  if (WriteRecordNow() != 0) return static_cast<int>(fscore::kCodeIoError);
  if (!(g_flags & kInstalled)) {
    if (WriteBoot(0, 1, program) != 0) return 1;
    g_flags |= kInstalled;
  }
  WriteProgressRegister(0);
  return 0;
}

EngineError RestartSetProgress(std::uint32_t step, std::uint32_t position) {
  if (!(g_flags & kActive)) return zerr::kSuccess;
  // The register is written through to its store: only when it changes.
  const std::uint8_t inTwelve = ToBcd(position % 12 + 1);
  if (ReadProgressRegister() != inTwelve) WriteProgressRegister(inTwelve);
  const std::uint32_t v = (step & 0xFF) | (position / 12) << 8;
  if (v != g_record.progress) {
    g_record.progress = v;
    // The register already holds the new low part: a record left behind
    // would decode to a position up to twelve steps back.
    if (const int code = RestartWriteRecord()) return static_cast<EngineError>(code);
  }
  return zerr::kSuccess;
}

bool CRecordPace::Due(std::uint64_t sectors) {
  const auto now = std::chrono::steady_clock::now();
  if (m_started && m_since < m_sectors && now - m_at < m_time) {
    m_since += sectors;
    return false;
  }
  m_started = true;
  m_since = sectors;
  m_at = now;
  return true;
}

void CRecordPace::Recorded() {
  m_started = true;
  m_since = 0;
  m_at = std::chrono::steady_clock::now();
}

EngineError RestartSaveProgress(std::uint32_t step, std::uint32_t position) {
  if (const EngineError e = RestartSetProgress(step, position)) return e;
  return static_cast<EngineError>(RestartWriteRecord());
}

bool RestartDecodePosition(std::uint32_t* position, std::uint32_t* step) {
  const std::uint32_t progress = g_record.progress;
  *step = progress & 0xFF;
  const int cmos = ReadProgressRegister();
  if (cmos < 0) return false;
  const std::uint32_t low = cmos & 0x0F, high = (cmos >> 4) & 0x0F;
  if (low > 9 || high > 1) return false;
  const std::uint32_t inTwelve = low + 10 * high;  // 1-12 after a progress record, 0 before
  if (inTwelve > 12) return false;
  const std::uint64_t value = std::uint64_t{inTwelve} + 12ull * (progress >> 8);
  // Before the first progress record the decoding gives -1: nothing done.
  *position = value == 0 ? 0 : static_cast<std::uint32_t>(value - 1);
  return true;
}

bool RestartRemove() {
  // An operation's goal ends with its restart support, never with one of
  // its jobs.
  if (RestartDepth() == 0) RestartClearGoal();
  if (!(g_flags & kActive)) return false;
  // The copy target belongs to the job that ends here, not to the next one.
  g_record.restartFlags &= static_cast<std::uint8_t>(~fscore::kRestartCopyTarget);
  if (RestartDepth() != 0) {
    g_record.jobKind = fscore::kJobNone;
    return RestartWriteRecord() != 0;
  }
  g_flags &= static_cast<std::uint8_t>(~kActive);
  if (!(g_flags & kInstalled)) return false;
  std::uint8_t saved[512], current[512];
  if (ReadBoot(fscore::kSavedMbrSector, 1, saved) != 0) return true;
  // Only a master boot record goes back into sector 0.
  if (!HasSignature(saved) || HasMarker(saved)) return true;
  // The boot program carries the disk's partition table, and a job may have
  // written the table that points at its result there: the saved record
  // gives back the boot code and signature, sector 0 keeps its table.
  if (ReadBoot(0, 1, current) != 0) return true;
  if (HasMarker(current) && HasSignature(current))
    std::memcpy(saved + fscore::kPartitionTableOffset, current + fscore::kPartitionTableOffset, 64);
  if (WriteBoot(0, 1, saved) != 0) return true;
  WriteProgressRegister(g_record.savedCmos);
  g_flags &= static_cast<std::uint8_t>(~kInstalled);
  return false;
}

int RestartSetJob(std::uint8_t disk, std::uint32_t firstSector, std::uint32_t firstSector2, std::uint32_t sectors,
                  std::uint8_t partType, std::uint8_t option, std::uint8_t flags) {
  g_record.hdrFirstSector = firstSector;
  g_record.hdrFirstSector2 = firstSector2;
  g_record.hdrSectors = sectors;
  g_record.hdrDisk = disk >= 0x80 ? static_cast<std::uint8_t>(disk - 0x80) : disk;
  g_record.hdrPartType = partType;
  g_record.hdrFlags = flags;
  g_record.hdrOption = option;
  g_record.restartFlags |= fscore::kRestartHeaderValid;
  return 1;
}

void RestartSetGoal(const RestartGoal& goal) {
  if (StoreRecord(goal, g_record.engineState, sizeof g_record.engineState, fscore::kGoalOffset))
    g_record.restartFlags |= fscore::kRestartGoal;
}

bool RestartGetGoal(RestartGoal* goal) {
  if (!(g_record.restartFlags & fscore::kRestartGoal) || !goal) return false;
  return LoadRecord(*goal, g_record.engineState, sizeof g_record.engineState, fscore::kGoalOffset);
}

void RestartClearGoal() { g_record.restartFlags &= static_cast<std::uint8_t>(~fscore::kRestartGoal); }

void RestartSetGoalDone(std::uint16_t done) { zbits::PutLE16(g_record.engineState + fscore::kGoalDoneOffset, done); }

std::uint16_t RestartGetGoalDone() { return zbits::GetLE16(g_record.engineState + fscore::kGoalDoneOffset); }

std::uint32_t RestartCheckJob(const FsJobParams& job) {
  if (job.modes & fscore::kModeFast) return 0;  // fast mode has no restart support
  return job.tempFirstSector != 0 ? fscore::kCodeDenied : 0;
}

namespace {

// Whether count sectors from first lie on the disk of a BIOS number.
bool RangeOnDisk(std::uint8_t bios, std::uint32_t first, std::uint32_t count) {
  if (bios < bio::kDriveBase) return false;
  DriveParams dp{};
  if (GetDriveParameters(bios, &dp, 0) != 0) return false;
  const std::uint64_t size = GetDiskSizeSectors(bios - bio::kDriveBase);
  return count != 0 && std::uint64_t{first} + count <= size;
}

// The job of kind 4 as the record keeps it, for its resume: 0, or 13 when
// the record names places that are not on the disks.
std::uint32_t RecordedResizeJob(std::uint32_t position, std::uint32_t step, FsJobParams* out) {
  const std::uint8_t* c = g_record.jobCopy;
  FsJobParams job{};
  std::uint8_t* raw = reinterpret_cast<std::uint8_t*>(&job);
  std::memcpy(raw, c, 4);
  std::memcpy(raw + 12, c + 4, 16);
  std::memcpy(raw + 34, c + 20, 20);
  job.osCode = c[40];
  job.rootFiles = zbits::GetLE16(c + 41);
  job.minRootEntries = (job.rootFiles + 15u) & ~15u;
  job.targetDisk = fscore::kInPlace;
  const bool copy = (g_record.restartFlags & fscore::kRestartCopyTarget) != 0;
  if (copy) {
    job.targetDisk = g_record.engineState[fscore::kCopyTargetOffset];
    job.targetFirstSector = zbits::GetLE32(g_record.engineState + fscore::kCopyTargetOffset + 1);
    // The copy's source may be smaller than the size it is copied to.
    if (job.targetDisk == fscore::kInPlace ||
        !RangeOnDisk(job.targetDisk, job.targetFirstSector, job.sectorCount) ||
        !RangeOnDisk(job.disk, job.firstSector, 1))
      return fscore::kCodeBadRestartData;
  }
  job.deviceId = 256;
  job.resumePosition = position;
  job.resumeStep = static_cast<std::uint8_t>(step);
  job.options &= static_cast<std::uint8_t>(~0x10);
  job.tempFirstSector = 0;
  if (g_record.restartFlags & fscore::kRestartTempFiles) {
    // The temp partition is found again by its disk and first sector.
    if (!RangeOnDisk(g_record.tempDisk, g_record.moveCount, 1)) return fscore::kCodeBadRestartData;
    job.tempFirstSector = g_record.moveCount;
    job.tempDisk = g_record.tempDisk;
  }
  if (!copy && !RangeOnDisk(job.disk, job.firstSector, job.sectorCount)) return fscore::kCodeBadRestartData;
  *out = job;
  return 0;
}

std::uint32_t ResumeResize(std::uint32_t position, std::uint32_t step) {
  FsJobParams job{};
  if (const std::uint32_t code = RecordedResizeJob(position, step, &job)) return code;
  if (!g_resizeDriver) return zerr::kInvalidOpcode;
  return g_resizeDriver(&job);
}

// The chunks of a sector move that the record names as moved.
std::uint64_t RecordedMoveChunks(std::uint32_t position) {
  if (g_record.restartFlags & fscore::kRestartMoveCount)
    return zbits::GetLE32(g_record.jobCopy + fscore::kMoveCountOffset);
  return position;
}

std::uint32_t ResumeSectorMove(std::uint32_t position) {
  SectorMoveJob job{};
  std::memcpy(&job, g_record.jobCopy, kSectorMoveJobHead);
  position = static_cast<std::uint32_t>(RecordedMoveChunks(position));
  // The record comes from the disk: the job must name disks the layer has
  // and ranges that lie on them before a sector is moved. A wipe is never
  // recorded (its options live in memory only).
  if (job.modeFlags & fscore::kMoveWipe) return fscore::kCodeBadRestartData;
  if (!RangeOnDisk(job.sourceDisk, job.sourceFirstSector, job.sectorCount) ||
      !RangeOnDisk(job.targetDisk, job.targetFirstSector, job.sectorCount))
    return fscore::kCodeBadRestartData;
  if (std::uint64_t{position} > MoveChunkCount(job)) return fscore::kCodeBadRestartData;
  job.chunksDone = position;
  // The resumed move keeps its progress recorded and ends restart support.
  job.transferFlags |= fscore::kMoveRestartable;
  return MovePartSectorsResumed(&job);
}

}  // namespace

std::uint32_t RestartProcess(int mode) {
  g_writtenKnown = false;
  if (GetDriveParameters(bio::kDriveBase, &g_bootDisk, 0) != 0) return 1;
  std::uint8_t sector[512];
  if (ReadBoot(0, 1, sector) != 0) return fscore::kCodeIoError;
  if (!HasMarker(sector)) return 1;
  g_flags |= kInstalled;
  if (ReadBoot(fscore::kRestartRecordSector, 1, sector) != 0) return fscore::kCodeIoError;
  if (!LoadRecord(g_record, sector, sizeof sector)) return fscore::kCodeInternal;

  // The temporary files a record names go with it, while it still names
  // them: a power loss in between leaves them to the next start. Whatever
  // the job kind says: a job of an operation ends by clearing it, and the
  // files are the record's, not the kind's.
  const bool tempFiles =
      (g_record.restartFlags & fscore::kRestartTempFiles) && RangeOnDisk(g_record.tempDisk, g_record.moveCount, 1);
  if (mode == 2) {
    RestartOpenBootDisk();
    if (tempFiles) (void)TempFilesRemove();
    // A master boot record that could not be put back is a failure: the
    // boot program still stands in sector 0.
    if (RestartRemove()) return fscore::kCodeIoError;
    return 0;
  }
  // A job that was done but for its temporary files: their removal is
  // finished, then restart support ends as the job would have ended it.
  if (g_record.restartFlags & fscore::kRestartTempFilesLeft) {
    if (mode == 0) return 0;
    RestartOpenBootDisk();
    if (tempFiles) TempFilesEnd(true);
    return RestartRemove() ? fscore::kCodeIoError : 0;
  }
  std::uint32_t position = 0, step = 0;
  const bool positionKnown = RestartDecodePosition(&position, &step);
  const CResumingJob resuming(mode == 1);
  switch (g_record.jobKind) {
    case fscore::kJobResize:
      if (step > 12) return fscore::kCodeBadRestartData;
      if (mode == 0) return 0;
      if (!positionKnown) return fscore::kCodeBadRestartData;
      return ResumeResize(position, step);
    case fscore::kJobSectorMove:
      if (mode == 0) return 0;
      if (!positionKnown && !(g_record.restartFlags & fscore::kRestartMoveCount)) return fscore::kCodeBadRestartData;
      return ResumeSectorMove(position);
    case fscore::kJobDefrag:
      // Each move keeps its own commit in the record: no position is needed.
      if (mode == 0) return 0;
      if (!g_defragResume) return zerr::kInvalidOpcode;
      return g_defragResume();
    default:
      // Between two jobs of an operation only its goal may be left.
      return (g_record.restartFlags & (fscore::kRestartHeaderValid | fscore::kRestartGoal))
                 ? 0
                 : fscore::kCodeBadRestartData;
  }
}

bool RestartDiscardKeepsVolume() {
  if (RestartProcess(0) != 0) return true;
  const RestartData& r = g_record;
  const bool headerValid = (r.restartFlags & fscore::kRestartHeaderValid) != 0;
  // An operation of several jobs whose second job has begun has the first
  // one's result in the table: the layout it began from is gone, and only
  // the rest of the operation gives the one asked for.
  if ((r.restartFlags & fscore::kRestartGoal) && RestartGetGoalDone() >= 2) return false;
  // A job that is done but for its temporary files leaves nothing half
  // done, unless the table is still to follow it.
  if (r.restartFlags & fscore::kRestartTempFilesLeft) return !headerValid;
  std::uint32_t position = 0, step = 0;
  const bool positionKnown = RestartDecodePosition(&position, &step);
  switch (r.jobKind) {
    case fscore::kJobResize: {
      // Each engine knows up to where its job leaves the old volume whole;
      // one that does not say is finished.
      FsJobParams job{};
      if (!positionKnown || !g_resizeDiscardCheck || RecordedResizeJob(position, step, &job) != 0) return false;
      return g_resizeDiscardCheck(job);
    }
    case fscore::kJobSectorMove: {
      SectorMoveJob job{};
      std::memcpy(&job, g_record.jobCopy, kSectorMoveJobHead);
      if (!positionKnown && !(r.restartFlags & fscore::kRestartMoveCount)) return false;
      return MoveLeavesSourceWhole(job, RecordedMoveChunks(position));
    }
    case fscore::kJobDefrag:
      // A committed batch may be half written, and the volume is marked as
      // being changed until the job ends.
      return false;
    default:
      // Between two jobs of an operation: each job done so far has its
      // table, unless the header still waits for it.
      return !headerValid;
  }
}

void SetFsResizeDiscardCheck(FsResizeDiscardCheck check) { g_resizeDiscardCheck = check; }

void RestartStoreResizeJob(const FsJobParams& job) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&job);
  g_record.jobKind = fscore::kJobResize;
  g_record.restartFlags &= static_cast<std::uint8_t>(~fscore::kRestartCopyTarget);
  g_record.tempDisk = job.tempDisk;
  std::memcpy(g_record.jobCopy, raw, 4);
  std::memcpy(g_record.jobCopy + 4, raw + 12, 16);
  std::memcpy(g_record.jobCopy + 20, raw + 34, 20);
}

bool RestartIsPending() { return RestartProcess(0) == 0; }

bool RestartResumingJob() { return g_resumingJob; }

EngineError RestartResume() {
  FsEnableCancel();
  const std::uint32_t code = RestartProcess(1);
  FsDisableCancel();
  return CoreCodeToError(code);
}

std::uint32_t RestartDiscard() { return RestartProcess(2); }

// ---- save areas --------------------------------------------------------------------

int SaveAreaWrite(int index, std::uint32_t bytes, const void* data, bool durable) {
  if (!SaveAreasUsable()) return 1;
  if (index < 0 || index >= kSaveAreaCount) return 2;
  // The record's slots name the temporary files then, on another disk.
  if (g_record.restartFlags & fscore::kRestartTempFiles) return 1;
  SaveArea& area = g_record.saveAreas[index];
  const std::uint32_t sectors = static_cast<std::uint32_t>((std::uint64_t{bytes} + 511) / 512);
  if (area.capacity < sectors) return 2;
  area.length = bytes;
  if (sectors == 0) return 0;
  // The job's disk is the disk of the record's job copy (byte 0).
  DriveParams dp{};
  if (GetDriveParameters(g_record.jobCopy[0], &dp, 0) != 0) return static_cast<int>(fscore::kCodeInvalidDrive);
  std::unique_ptr<std::uint8_t[]> whole(new (std::nothrow) std::uint8_t[std::size_t{sectors} * 512]());
  if (!whole) return 3;
  std::memcpy(whole.get(), data, bytes);
  if (!durable) dp.ioFlags |= bio::kIoNoFlush;
  CNoCancel guard;
  return static_cast<int>(AbsRW(bio::kAbsWrite | bio::kAbsVerify, &dp, area.firstSector, sectors, whole.get()));
}

int SaveAreasSync() {
  DriveParams dp{};
  if (GetDriveParameters(g_record.jobCopy[0], &dp, 0) != 0) return static_cast<int>(fscore::kCodeInvalidDrive);
  CNoCancel guard;
  return static_cast<int>(SyncDrive(&dp));
}

int SaveAreaRead(int index, std::uint32_t* size, std::uint8_t** buffer) {
  *buffer = nullptr;
  *size = 0;
  if (!SaveAreasUsable()) return 1;
  if (index < 0 || index >= kSaveAreaCount) return 2;
  if (g_record.restartFlags & fscore::kRestartTempFiles) return 1;
  const SaveArea& area = g_record.saveAreas[index];
  *size = area.length;
  const std::uint32_t sectors = static_cast<std::uint32_t>((std::uint64_t{area.length} + 511) / 512);
  if (area.capacity < sectors) return 2;
  if (sectors == 0) return 0;
  DriveParams dp{};
  if (GetDriveParameters(g_record.jobCopy[0], &dp, 0) != 0) return static_cast<int>(fscore::kCodeInvalidDrive);
  // The record comes from the disk: an area that does not lie on the job's
  // disk is refused before its length sizes a buffer.
  if (!RangeOnDisk(g_record.jobCopy[0], area.firstSector, sectors))
    return static_cast<int>(fscore::kCodeBadRestartData);
  std::unique_ptr<std::uint8_t[]> whole(new (std::nothrow) std::uint8_t[std::size_t{sectors} * 512]);
  if (!whole) return 3;
  EngineError e;
  {
    CNoCancel guard;
    e = AbsRW(0, &dp, area.firstSector, sectors, whole.get());
  }
  if (e != 0) return static_cast<int>(e);
  auto* exact = new (std::nothrow) std::uint8_t[area.length];
  if (!exact) return 3;
  std::memcpy(exact, whole.get(), area.length);
  *buffer = exact;
  return 0;
}

int SaveWorkBuffer(std::uint32_t sectors, const void* data) {
  if (!SaveAreasUsable()) return 0;
  if (g_record.restartFlags & fscore::kRestartTempFiles)
    return TempFileWrite(kTempWorkCluster, 0, data, sectors * 512) ? 0 : static_cast<int>(fscore::kCodeFileIo);
  return SaveAreaWrite(kSaveWorkBuffer, sectors * 512, data) == 0 ? 0 : static_cast<int>(fscore::kCodeIoError);
}

int LoadWorkBuffer(std::uint32_t sectors, void* data) {
  if (g_record.restartFlags & fscore::kRestartTempFiles)
    return TempFileRead(kTempWorkCluster, 0, data, sectors * 512) ? 0 : static_cast<int>(fscore::kCodeFileIo);
  std::uint32_t size = 0;
  std::uint8_t* buffer = nullptr;
  if (SaveAreaRead(kSaveWorkBuffer, &size, &buffer) != 0) return static_cast<int>(fscore::kCodeIoError);
  std::unique_ptr<std::uint8_t[]> owned(buffer);
  if (size != sectors * 512) return static_cast<int>(fscore::kCodeBadRestartData);
  std::memcpy(data, buffer, size);
  return 0;
}

std::uint32_t CompactDirEntries(std::uint8_t* entries, std::uint32_t count) {
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = entries + std::size_t{i} * 32;
    if (e[0] == 0 || e[0] == 0xE5) continue;
    if (kept != i) std::memcpy(entries + std::size_t{kept} * 32, e, 32);
    ++kept;
  }
  std::memset(entries + std::size_t{kept} * 32, 0, std::size_t{count - kept} * 32);
  return kept;
}

int SaveRootDir(std::uint8_t* entries, std::uint32_t count) {
  if (!SaveAreasUsable()) return 0;
  const std::uint32_t kept = CompactDirEntries(entries, count);
  if (g_record.restartFlags & fscore::kRestartTempFiles)
    return TempFileWrite(kTempSavRoot, 0, entries, kept * 32) ? 0 : static_cast<int>(fscore::kCodeFileIo);
  return SaveAreaWrite(kSaveRootDir, kept * 32, entries) == 0 ? 0 : static_cast<int>(fscore::kCodeIoError);
}

int LoadRootDir(std::uint8_t** entries, std::uint32_t* count) {
  *entries = nullptr;
  *count = 0;
  if (g_record.restartFlags & fscore::kRestartTempFiles) {
    const std::uint32_t bytes = TempFileBytes(kTempSavRoot);
    std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[std::max<std::uint32_t>(bytes, 1)]);
    if (!data) return static_cast<int>(fscore::kCodeNoMemory);
    if (!TempFileRead(kTempSavRoot, 0, data.get(), bytes)) return static_cast<int>(fscore::kCodeFileIo);
    *entries = data.release();
    *count = bytes / 32;
    return 0;
  }
  std::uint32_t size = 0;
  const int e = SaveAreaRead(kSaveRootDir, &size, entries);
  if (e == 3) return static_cast<int>(fscore::kCodeNoMemory);
  if (e != 0) return static_cast<int>(fscore::kCodeIoError);
  *count = size / 32;
  return 0;
}
