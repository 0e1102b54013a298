#include "vavezu/fsengines/FsResize.h"

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/FsEngineTable.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/core/FsVolume.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/NtfsMerge.h"

std::uint32_t FsResize(FsJobParams* job) {
  if (!job) return fscore::kCodeInternal;
  ReportResetSteps();
  FlushAll();
  const std::uint8_t requested = job->fsType;
  // A swap area keeps no boot sector: its engine reads its own header.
  if (requested == fscore::kFsSwap0 || requested == fscore::kFsSwap1) {
    const std::uint32_t code = FindFsEngine(requested)->resize(job);
    if (code == 0) FsClearDataChanged();
    return code;
  }
  // A conversion between FAT and NTFS taken up after a reboot is the NTFS
  // engine's to finish, whatever its volume looks like by then; so is a
  // merge of two NTFS volumes (after its switch the volume is larger than
  // the partition the table still names).
  if ((job->resumeStep != 0 && NtfsConversionPending(*job, nullptr)) || NtfsMergePending(*job)) {
    const FsEngineOps* ntfs = FindFsEngine(fscore::kFsNtfs);
    if (!ntfs || !ntfs->resize) return zerr::kInvalidOpcode;
    const std::uint32_t code = ntfs->resize(job);
    if (code == 0) FsClearDataChanged();
    return code;
  }
  FsJobParams probe = *job;
  FsVolumeInfo info{};
  DriveParams drive{};
  std::uint32_t code = IdentifyPartitionFs(&probe, &info, &drive);
  const std::uint8_t probed = info.fsType;
  CloseFsContext(&info);
  if (code != 0) return code;
  const std::uint8_t target = requested;
  const FsEngineOps* row = FindFsEngine(target);
  const FsEngineOps* from = FindFsEngine(probed);
  if (!row || !from) return fscore::kCodeUnknownFs;
  // A conversion belongs to the engine of the file system found (FAT to
  // FAT, NTFS to FAT) or made (to NTFS); a resize to the engine of its kind.
  // An engine without the member has not built it.
  const FsEngineOps* engine = (fscore::IsFat(probed) && fscore::IsFat(target)) || from->type == fscore::kFsNtfs ? from : row;
  if (!engine->resize) return zerr::kInvalidOpcode;
  code = engine->resize(job);
  // Restart support is the engine's to end: a job that failed or was
  // cancelled after its first write that cannot be undone keeps it, so that
  // it can be finished at the next start.
  if (code == 0) FsClearDataChanged();
  return code;
}

bool FsResizeDiscardable(const FsJobParams& job) {
  // The NTFS engine finishes a conversion or a merge whatever its volume
  // looks like by then.
  if ((job.resumeStep != 0 && NtfsConversionPending(job, nullptr)) || NtfsMergePending(job)) return false;
  // The engine FsResize hands the job to, found as it finds it; the FAT
  // resize keeps the old boot sector to its last write.
  FsJobParams probe = job;
  FsVolumeInfo info{};
  DriveParams drive{};
  const std::uint32_t code = IdentifyPartitionFs(&probe, &info, &drive);
  const std::uint8_t probed = info.fsType;
  CloseFsContext(&info);
  if (code != 0) return false;
  const FsEngineOps* row = FindFsEngine(probed);
  const bool sameFamily = probed == job.fsType || (fscore::IsFat(probed) && fscore::IsFat(job.fsType));
  return row && sameFamily && row->resumeDiscardable && row->resumeDiscardable(job);
}
