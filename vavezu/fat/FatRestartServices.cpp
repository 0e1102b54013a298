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
  if (wrapped && outermost && !pending && code == 0 && e != zerr::kSuccess) {
    // The data stands at its new place but the table could not follow: the
    // header stays for the next start, which writes the table.
    return e;
  }
  if (wrapped && outermost && !pending) {
    InvalidateJobHeader();
    if (RestartRemove() && e == zerr::kSuccess) e = CoreCodeToError(fscore::kCodeIoError);
  }
  return e;
}

const RestartServices kFatRestartServices = {RestartIsPending, RestartResume, Discard,    GetJobHeader,
                                             InvalidateJobHeader, nullptr,       MoveSectors};

}  // namespace

const RestartServices* FatRestartServices() { return &kFatRestartServices; }

void RegisterFatRestartServices() {
  SetRestartServices(&kFatRestartServices);
  // The resizes keep their temporary files on FAT temp partitions.
  SetTempFileServices(FatTempFileServices());
  SetFsMessageSink(MessageSink);
  SetFsQuestionFunc(CallCritAns);
}
