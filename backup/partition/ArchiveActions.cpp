#include "backup/partition/ArchiveActions.h"

#include "backup/archive/Archive.h"
#include "backup/driver/ArcZynkCacheFile.h"
#include "backup/partition/FileBackup.h"
#include "backup/partition/PartitionArchive.h"
#include "engine/core/EngineServices.h"

namespace backup {

void RegisterPartitionArchiveActions() {
  SetArchiveWorks({.restore = RestoreAction,
                   .backup = BackupAction,
                   .archiveHandle = ArchiveHandleAction,
                   .archiveParent = ArchiveParentAction,
                   .archiveChildren = ArchiveChildrenAction,
                   .merge = MergeAction,
                   .archiveInfo = ArchiveInfoAction,
                   .integrity = IntegrityAction,
                   .predict = PredictAction,
                   .incrementParams = IncrementParamsAction,
                   .transform = TransformAction,
                   .deleteArchive = DeleteArchiveAction,
                   .rearrange = RearrangeAction,
                   .archiveState = ArchiveStateAction,
                   .archiveReader = ArchiveReaderAction,
                   .releaseArchive = ReleaseArchiveAction,
                   .addArchiveToDb = AddArchiveToDbAction,
                   .fileBackup = FileBackupAction});
  SetObjectFileFactory(CreateObjectArcFile);
  // The archives handed out (and their readers) go when the engine stops.
  EngineServices services = GetEngineServices();
  services.releaseArchives = [](CStep*) { ReleaseHandedArchives(); };
  SetEngineServices(&services);
}

}  // namespace backup
