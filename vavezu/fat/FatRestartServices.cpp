#include "vavezu/fat/FatRestartServices.h"

#include "engine/core/EngineStart.h"
#include "engine/core/Progress.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/SectorMover.h"
#include "vavezu/core/TempFiles.h"
#include "vavezu/fat/FatTempFiles.h"

namespace {

EngineError Discard() { return CoreCodeToError(RestartDiscard() == fscore::kCodeIoError ? fscore::kCodeIoError : 0); }

bool GetJobHeader(RestartJobHeader* out) {
  const RestartData& r = RestartRecord();
  if (!(r.restartFlags & fscore::kRestartHeaderValid)) return false;
  out->diskIndex = r.hdrDisk;
  out->oldFirstSector = r.hdrFirstSector;
  out->newFirstSector = r.hdrFirstSector2;
  out->newSectorCount = r.hdrSectors;
  out->typeId = r.hdrPartType;
  out->option = r.hdrOption;
  out->state = r.hdrFlags;
  return true;
}

void InvalidateJobHeader() {
  RestartRecord().restartFlags &= static_cast<std::uint8_t>(~fscore::kRestartHeaderValid);
}

void MessageSink(std::uint32_t kind, const char* text) { FsCoreMessageSink(kind, text); }

SectorMoveJob JobOf(const SectorMoveRequest& r) {
  SectorMoveJob job{};
  job.sourceDisk = r.sourceDrive;
  job.targetDisk = r.targetDrive;
  job.transferFlags = static_cast<std::uint8_t>((r.restartable ? fscore::kMoveRestartable : 0) |
                                                (r.verify ? fscore::kMoveVerify : 0) |
                                                (r.everySector ? fscore::kMoveEverySector : 0));
  job.sourceFirstSector = r.sourceFirst;
  job.targetFirstSector = r.targetFirst;
  job.sectorCount = r.count;
  job.hiddenSectors = r.hiddenSectors;
  return job;
}

// The model's moves and copies of partition data. A restartable move is
// wrapped as the partition objects wrap a job: its header first, restart
// support installed before the first data write, and kept through the
// table write that makes the partition follow its data, so that a power
// loss at any point is finished at the next start (the header lets the
// engine write the table after a resumed move).
EngineError MoveSectors(const SectorMoveRequest& r, PartitionCommitFn commit, void* context) {
  SectorMoveJob job = JobOf(r);
  if (!r.restartable) {
    FsEnableCancel();
    const std::uint32_t code = MovePartSectors(&job);
    FsDisableCancel();
    if (code != 0) return CoreCodeToError(code);
    return commit ? commit(context) : zerr::kSuccess;
  }
  RestartSetJob(static_cast<std::uint8_t>(bio::kDriveBase + r.diskIndex), r.sourceFirst, r.targetFirst,
                r.newSectorCount, r.typeId, 0, r.state);
  // Without restart support (a first disk whose gap holds data, or another
  // job pending there) the move runs as a plain copy, as its job does.
  const bool outermost = RestartDepth() == 0;
  bool wrapped = !outermost;
  if (outermost && RestartOpenBootDisk() == 0) {
    // The record names the move from its first write on: a power loss
    // before the first chunk resumes it from chunk 0, never takes the
    // header alone as a finished move.
    RecordMoveJob(job);
    wrapped = RestartInstall() == 0;
    if (!wrapped) RestartRemove();
  }
  if (wrapped) RestartEnterJob();
  FsEnableCancel();
  const std::uint32_t code = MovePartSectors(&job);
  FsDisableCancel();
  // A move that stopped after it began overwriting its own source keeps its
  // record (the mover leaves the job kind set): only the next start can
  // finish it.
  const bool pending = code != 0 && RestartRecord().jobKind == fscore::kJobSectorMove;
  EngineError e = code != 0 ? CoreCodeToError(code) : (commit ? commit(context) : zerr::kSuccess);
  if (wrapped) RestartLeaveJob();
  if (!wrapped || pending) return e;
  // The data stands at its new place but the table could not follow: the
  // header stays for the next start, which writes the table.
  if (code == 0 && e != zerr::kSuccess) return e;
  // Done, or stopped with nothing left half done: the header goes (a job of
  // a larger operation leaves the record to the operation's goal).
  InvalidateJobHeader();
  if (outermost && RestartRemove() && e == zerr::kSuccess) e = CoreCodeToError(fscore::kCodeIoError);
  return e;
}

// The operations of several jobs open (DataMove.h); only the outermost
// records its goal and holds restart support, when the first disk can.
std::uint32_t g_stagedDepth = 0;
bool g_stagedWrapped = false;

EngineError BeginStaged(const StagedGoal& g) {
  if (g_stagedDepth++ > 0) {
    if (g_stagedWrapped) RestartEnterJob();
    return zerr::kSuccess;
  }
  g_stagedWrapped = false;
  // Without restart support on the first disk the jobs run as they come,
  // each as it runs there alone.
  if (RestartDepth() != 0 || !RestartCanInstall() || RestartOpenBootDisk() != 0) return zerr::kSuccess;
  RestartData& r = RestartRecord();
  r.jobKind = fscore::kJobNone;
  InvalidateJobHeader();
  RestartGoal goal{};
  goal.startFirst = g.startFirst;
  goal.goalFirst = g.goalFirst;
  goal.goalCount = g.goalCount;
  goal.kind = g.kind;
  goal.diskIndex = static_cast<std::uint8_t>(g.diskIndex);
  RestartSetGoal(goal);
  RestartSetGoalDone(static_cast<std::uint16_t>(g.done));
  if (RestartInstall() != 0) {
    // Nothing of the operation is written yet: it goes on without.
    RestartRemove();
    return zerr::kSuccess;
  }
  RestartEnterJob();
  g_stagedWrapped = true;
  return zerr::kSuccess;
}

EngineError EndStaged(EngineError result) {
  if (g_stagedDepth == 0) return result;
  --g_stagedDepth;
  if (!g_stagedWrapped) return result;
  RestartLeaveJob();
  if (g_stagedDepth > 0) return result;
  g_stagedWrapped = false;
  // A job left half done (its kind kept, or its table still to follow its
  // header) is the next start's to finish, and the goal after it.
  const RestartData& r = RestartRecord();
  if (result != zerr::kSuccess && (r.jobKind != fscore::kJobNone || (r.restartFlags & fscore::kRestartHeaderValid)))
    return result;
  InvalidateJobHeader();
  if (RestartRemove() && result == zerr::kSuccess) return CoreCodeToError(fscore::kCodeIoError);
  return result;
}

// Only the outermost scope's goal is recorded, and only with restart
// support: the count waits in the record's image for the next job's record.
void AdvanceStaged(std::uint32_t done) {
  if (g_stagedWrapped) RestartSetGoalDone(static_cast<std::uint16_t>(done));
}

// Only inside the recorded operation, which takes the header's table
// after it as it takes a moved partition's.
EngineError HoldTable(const SectorMoveRequest& r) {
  if (!g_stagedWrapped) return zerr::kSuccess;
  RestartSetJob(r.sourceDrive, r.sourceFirst, r.targetFirst, r.newSectorCount, r.typeId, 0, r.state);
  return RestartWriteRecord() != 0 ? CoreCodeToError(fscore::kCodeIoError) : zerr::kSuccess;
}

void ReleaseTable() {
  if (g_stagedWrapped) InvalidateJobHeader();
}

const StagedOperationHooks kStaged = {BeginStaged, EndStaged, AdvanceStaged, HoldTable, ReleaseTable};

bool GetGoal(StagedGoal* out) {
  RestartGoal g{};
  if (!out || !RestartGetGoal(&g)) return false;
  out->kind = g.kind;
  out->diskIndex = g.diskIndex;
  out->startFirst = g.startFirst;
  out->goalFirst = g.goalFirst;
  out->goalCount = g.goalCount;
  out->done = RestartGetGoalDone();
  return true;
}

// The pending job is finished as one of a larger operation when the record
// leaves the engine something to do after it (a table to follow its header,
// an operation's goal): its own end of restart support then only clears its
// kind, and the record stays until the engine has done it (discard then
// removes it). A record that names neither leaves the engine nothing: the
// job ends restart support itself, as it would have uncut, for a record of
// kind none alone is no job any start would take up. A job that gave its
// restart support up (it stopped with its source whole) leaves nothing to
// finish.
EngineError Resume() {
  (void)RestartOpenBootDisk();
  const bool engineFollows = RestartIsPending() && (RestartRecord().restartFlags &
                                                    (fscore::kRestartHeaderValid | fscore::kRestartGoal)) != 0;
  if (engineFollows) RestartEnterJob();
  const EngineError e = RestartResume();
  if (engineFollows) RestartLeaveJob();
  if (e != zerr::kSuccess && RestartRecord().jobKind == fscore::kJobNone) RestartRemove();
  return e;
}

bool JobHalfDone() { return RestartRecord().jobKind != fscore::kJobNone; }

const RestartServices kFatRestartServices = {RestartIsPending,    Resume,  Discard,     GetJobHeader,
                                             InvalidateJobHeader, nullptr, MoveSectors, GetGoal,
                                             &kStaged,            JobHalfDone, RestartDiscardKeepsVolume};

}  // namespace

const RestartServices* FatRestartServices() { return &kFatRestartServices; }

void RegisterFatRestartServices() {
  SetRestartServices(&kFatRestartServices);
  // The resizes keep their temporary files on FAT temp partitions.
  SetTempFileServices(FatTempFileServices());
  SetFsMessageSink(MessageSink);
  SetFsQuestionFunc(CallCritAns);
}
