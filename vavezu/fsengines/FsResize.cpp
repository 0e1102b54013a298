#include "vavezu/fsengines/FsResize.h"

#include "bio/BlockDevices.h"
#include "vavezu/fat/CoreReport.h"
#include "vavezu/fat/CoreState.h"
#include "vavezu/fat/Restart.h"
#include "vavezu/fsengines/FsEngineTable.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/fsengines/FsVolume.h"

std::uint32_t FsResize(FsJobParams* job) {
  if (!job) return fscore::kCodeInternal;
  ReportResetSteps();
  FlushAll();
  const std::uint8_t requested = job->fsType;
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
  // A conversion belongs to the engine of the file system found; a resize
  // to the engine of its kind. An engine without the member has not built it.
  const FsEngineOps* engine = fscore::IsFat(probed) && fscore::IsFat(target) ? from : row;
  if (!engine->resize) return zerr::kInvalidOpcode;
  code = engine->resize(job);
  // A cancel before the first write that cannot be undone leaves nothing
  // to finish; after it restart support stays, so that the job can be
  // finished at the next start.
  if (code == fscore::kCodeAborted && FsDataChanged() == 0) RestartRemove();
  if (code == 0) FsClearDataChanged();
  return code;
}
