#include "vavezu/fsengines/FsJobs.h"

#include <unistd.h>

#include <cstring>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fsengines/FsEngineTable.h"
#include "vavezu/fsengines/FsFormat.h"
#include "vavezu/fsengines/FsParams.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/fsengines/FsResize.h"
#include "vavezu/ntfs/ClusterChange.h"
#include "vavezu/ntfs/NtfsDefrag.h"
#include "vavezu/core/FsVolume.h"

namespace {

void CopyHeadBack(const FsJobParams& job, PartitionRecord* record) { std::memcpy(record, &job, kJobHeadBytes); }

std::uint8_t FsType(const PartitionRecord& r) { return r.fsKind; }

// The row of the job's volume as identified; null with the code when there
// is none (a volume no engine knows is not supported).
const FsEngineOps* IdentifyRow(FsJobParams* job, std::uint32_t* code) {
  FsVolumeInfo info{};
  DriveParams drive{};
  *code = IdentifyPartitionFs(job, &info, &drive);
  const std::uint8_t probed = info.fsType;
  CloseFsContext(&info);
  if (*code == fscore::kCodeUnknownFs) *code = zerr::kInvalidOpcode;
  if (*code != 0) return nullptr;
  const FsEngineOps* row = FindFsEngine(probed);
  if (!row) *code = zerr::kInvalidOpcode;
  return row;
}

// Hands the job's volume to its row's check; a volume no row checks is not
// supported.
std::uint32_t RunRowCheck(FsJobParams* job) {
  // A swap area keeps no boot sector: its engine reads its own header.
  if (job->fsType == fscore::kFsSwap0 || job->fsType == fscore::kFsSwap1) return FindFsEngine(job->fsType)->check(job);
  std::uint32_t code = 0;
  const FsEngineOps* row = IdentifyRow(job, &code);
  if (!row) return code;
  if (!row->check) return zerr::kInvalidOpcode;
  return row->check(job);
}

}  // namespace

void InitJobParams(const PartitionRecord* record, FsJobParams* job) {
  std::memset(job, 0, sizeof *job);
  std::memcpy(job, record, kJobHeadBytes);
  job->resumePosition = 0;
  job->resumeStep = 0;
  job->targetDisk = fscore::kInPlace;
}

std::uint32_t QueryFsParams(PartitionRecord* record, std::uint32_t mode) {
  if (!record) return fscore::kCodeInternal;
  FsJobParams job;
  InitJobParams(record, &job);
  const std::uint32_t code = (mode & 1) ? FsDefaultParams(&job) : FsCurrentParams(&job);
  CopyHeadBack(job, record);
  return code;
}

std::uint32_t FillFsDefaults(PartitionRecord* record, std::uint32_t sectorCount) {
  if (!record) return fscore::kCodeInternal;
  PartitionRecord copy = *record;
  copy.sectorCount = sectorCount;
  // FAT12 is chosen afresh: the new size may need FAT16 or FAT32.
  if (FsType(copy) == fscore::kFsFat12) copy.fsKind = fscore::kFsFat16;
  if (const std::uint32_t code = QueryFsParams(&copy, 1)) return code;
  FsJobParams mine, theirs;
  InitJobParams(record, &mine);
  InitJobParams(&copy, &theirs);
  if (!fscore::IsFat(theirs.fsType)) theirs.sectorsPerCluster = mine.sectorsPerCluster;
  if (theirs.rootEntries < mine.minRootEntries) theirs.rootEntries = mine.minRootEntries.Get();
  const bool fat32Id = mine.partType == 0x0B || mine.partType == 0x0C;
  mine.options = static_cast<std::uint8_t>((mine.options & ~0x08) | (fat32Id ? 0x08 : 0));
  mine.sectorsPerCluster = theirs.sectorsPerCluster;
  mine.rootEntries = theirs.rootEntries.Get();
  mine.reservedSectors = theirs.reservedSectors.Get();
  mine.fsType = theirs.fsType;
  CopyHeadBack(mine, record);
  return 0;
}

std::uint32_t CheckFsParams(PartitionRecord* record) {
  if (!record) return fscore::kCodeInternal;
  FsJobParams job;
  // A dry run in place, whatever the caller's buffer holds past the head.
  InitJobParams(record, &job);
  const std::uint32_t code = FsCheckParams(&job);
  CopyHeadBack(job, record);
  return code;
}

std::uint32_t GetPartitionFsInfo(PartitionRecord* record) {
  if (!record) return fscore::kCodeInternal;
  FsJobParams job;
  InitJobParams(record, &job);
  const std::uint8_t id = job.partType;
  // Type ids the probe does not know, as the ids of the volumes they carry.
  switch (id) {
    case 0x12: job.partType = 0x83; break;
    case 0xAC:
    case 0xBC: job.partType = 0x07; break;
    case 0xDE: job.partType = 0x06; break;
    default: break;
  }
  const std::uint32_t code = FsGetInfo(&job);
  job.partType = id;
  CopyHeadBack(job, record);
  return code;
}

std::uint32_t FormatPartition(PartitionRecord* record) {
  if (!record) return fscore::kCodeInternal;
  FsJobParams job;
  InitJobParams(record, &job);
  FsEnableCancel();
  const std::uint32_t code = FsFormat(&job);
  FsDisableCancel();
  return code;
}

EngineError ResizePartitionFs(PartitionRecord* record, const PartitionRecord* temp, const PartitionRecord* target) {
  if (!record) return CoreCodeToError(fscore::kCodeInternal);
  FsJobParams job;
  InitJobParams(record, &job);
  if (temp) {
    job.tempFirstSector = temp->firstSector.Get();
    job.tempDisk = temp->biosDisk;
    job.tempDriveLetter = static_cast<std::uint8_t>(temp->driveNumber & 0xFF);
  }
  if (target) {
    job.targetDisk = target->biosDisk;
    job.targetFirstSector = target->firstSector.Get();
  }
  FsEnableCancel();
  const std::uint32_t code = FsResize(&job);
  FsDisableCancel();
  return CoreCodeToError(code);
}

EngineError CheckPartitionFs(PartitionRecord* record) {
  if (!record) return CoreCodeToError(fscore::kCodeInternal);
  FsJobParams job;
  InitJobParams(record, &job);
  return CoreCodeToError(RunRowCheck(&job));
}

EngineError CheckPartitionFsResize(PartitionRecord* record) {
  if (!record) return CoreCodeToError(fscore::kCodeInternal);
  FsJobParams job;
  InitJobParams(record, &job);
  if (job.fsType == fscore::kFsSwap0 || job.fsType == fscore::kFsSwap1) return zerr::kSuccess;
  std::uint32_t code = 0;
  const FsEngineOps* row = IdentifyRow(&job, &code);
  if (!row) return CoreCodeToError(code);
  const FsEngineOps* asked = FindFsEngine(job.fsType);
  if (!row->checkResize || asked != row) return zerr::kSuccess;
  return CoreCodeToError(row->checkResize(&job));
}

EngineError DefragmentPartitionFs(PartitionRecord* record, const DefragOptions* options, bool verify) {
  if (!record) return CoreCodeToError(fscore::kCodeInternal);
  FsJobParams job;
  InitJobParams(record, &job);
  std::uint32_t code = 0;
  const FsEngineOps* row = IdentifyRow(&job, &code);
  if (!row) return CoreCodeToError(code);
  if (!row->defragment) return zerr::kInvalidOpcode;
  return CoreCodeToError(row->defragment(&job, options, verify));
}

EngineError DefragmentNtfsVolume(PartitionRecord* record, std::uint32_t flags) {
  if (!record) return CoreCodeToError(fscore::kCodeInternal);
  FsJobParams job;
  InitJobParams(record, &job);
  if (job.fsType != fscore::kFsNtfs || !(flags & 0xC00)) return zerr::kInvalidOpcode;
  const bool analyseOnly = (flags & 0x1000) != 0;
  const DefragOptions options = DefragOptionsFromRequest(flags);
  FsEnableCancel();
  const EngineError e = (flags & 0x800) ? NtfsDefragment(&job, &options, analyseOnly)
                        : analyseOnly   ? zerr::kSuccess
                                        : NtfsDefragmentMft(&job);
  FsDisableCancel();
  return e;
}

std::uint32_t GetConvertParams(PartitionRecord* record) {
  if (!record) return fscore::kCodeInternal;
  FsJobParams job;
  InitJobParams(record, &job);
  const std::uint32_t code = GetConvertParams(&job);
  if (code == 0) CopyHeadBack(job, record);
  return code;
}

std::uint32_t CheckFatLayout(const PartitionRecord* record, bool conversion) {
  if (!record) return fscore::kCodeInternal;
  FsJobParams job;
  InitJobParams(record, &job);
  if (!fscore::IsFat(job.fsType)) return 0;
  if (const std::uint32_t code = CheckClusterSize(&job)) return code;
  const bool fat32 = job.fsType == fscore::kFsFat32;
  if (!fat32 && job.rootEntries == 0) job.rootEntries = 512;
  std::uint32_t code = 0;
  if (fat32 || conversion) {
    (void)FatLayoutOfType(&job, &code);
    return code;
  }
  return FatChooseLayout(&job) != 0 ? 0 : fscore::kCodeClusterTooSmall;
}

EngineError EngineInit(const char* path) {
  char* dir = FsSettings().workingDirectory;
  std::memset(dir, 0, sizeof FsSettings().workingDirectory);
  if (path)
    std::strncpy(dir, path, sizeof FsSettings().workingDirectory - 1);
  else if (!getcwd(dir, sizeof FsSettings().workingDirectory - 1))
    dir[0] = 0;
  return InitBlockDevices(127);
}

int EngineDone() {
  CloseBlockDevices();
  return 1;
}

void ApplyEngineSettings(const std::uint8_t* settings) {
  if (!settings) return;
  const bool large = settings[3] != 0;
  FsSettings().largestFatCluster = large ? 128 : 64;
  FsSettings().largestFat16Sectors = large ? 0x800000 : 0x400000;
  FsSettings().surfaceWriteCheck = static_cast<std::uint8_t>(settings[0] >> 1);
}

std::uint32_t FsGetDriveLetter(std::uint8_t disk) {
  DriveParams drive{};
  if (GetDriveParameters(disk, &drive, 0) != 0) return 256;
  return static_cast<std::uint32_t>(GetDriveLetter(&drive));
}
