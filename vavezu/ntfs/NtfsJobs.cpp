// The NTFS engine's job entry points and the resize stages of the volume
// they run: version guard, dirty flag, new MFT records, the surface-test
// preparation and the end of a job.
#include "vavezu/ntfs/NtfsJobs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "bio/BlockDevices.h"
#include "common/Bitmap.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/FsEngineOps.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/FsVolume.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/SectorMover.h"
#include "vavezu/ntfs/ClusterChange.h"
#include "vavezu/ntfs/Fat2Ntfs.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsMerge.h"
#include "vavezu/ntfs/NtfsEngine.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/RWVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/ntfs"

namespace {

struct VolumeDeleter {
  void operator()(CNtfsVolume* v) const { delete v; }
};
using VolumePtr = std::unique_ptr<CNtfsVolume, VolumeDeleter>;

VolumePtr NewOwnedVolume() {
  try {
    return VolumePtr(new CNtfsVolume);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Used clusters of a bitmap below `bits`.
std::uint64_t UsedClusters(const std::uint8_t* bitmap, std::uint64_t bits) {
  return BitmapCountSet64(bitmap, CUInt64(0u), CUInt64::FromValue(bits)).Value();
}
}  // namespace

// ---- stages of the volume ----

namespace {
const NtfsSurfaceScan* g_surfaceScan = nullptr;

// What the scan's callback needs: the volume, and where the scan began.
struct SurfaceRun {
  CNtfsVolume* volume;
  std::uint64_t first;
  EngineError error;
};
}  // namespace

void SetNtfsSurfaceScan(const NtfsSurfaceScan* scan) { g_surfaceScan = scan; }

EngineError CNtfsVolume::SurfaceTestNewArea(bool test) {
  std::uint64_t first = 0;
  if (mode != ntfs::kModeResizeToDisk && mode != ntfs::kModeWriter) {
    ZNTFS_RETURN_IF_ERROR(knownBadRuns.Assign(badClusterRuns, false));
    knownBadRuns.SortByLcn();
    knownBadRuns.ClipToVolume();
    first = totalClusters.Value() * sectorsPerCluster;
  }
  if (!test || partitionSectors <= first) return zerr::kSuccess;
  if (!g_surfaceScan || !g_surfaceScan->scan) return zerr::kInvalidOpcode;
  NtfsReportMessage(750);
  SurfaceRun run{this, first, zerr::kSuccess};
  const auto onBad = [](void* context, std::uint64_t index) -> std::uint32_t {
    auto* r = static_cast<SurfaceRun*>(context);
    CNtfsVolume& v = *r->volume;
    const std::uint64_t sector = r->first + index;
    const std::uint64_t cluster = sector / std::max(1u, v.sectorsPerCluster);
    if (g_surfaceScan->reportBad) g_surfaceScan->reportBad(sector, static_cast<std::uint32_t>(cluster));
    // The last sector holds the backup boot sector and belongs to no
    // cluster; a bad one there fails the write of the boot sectors later.
    if (cluster >= v.clusterLimit.Value()) return 0;
    r->error = v.knownBadRuns.AddCluster(CUInt64::FromValue(cluster));
    return r->error == zerr::kSuccess ? 0 : 1;
  };
  const std::uint32_t code = g_surfaceScan->scan(&targetDrive, targetStartSector + first, partitionSectors - first,
                                                 &run, onBad);
  if (run.error != zerr::kSuccess) return ZNTFS_PASS(run.error);
  if (code != 0) return ZNTFS_PASS(CoreCodeToError(code));
  knownBadRuns.SortByLcn();
  return zerr::kSuccess;
}

EngineError CNtfsVolume::BuildNewStructures() {
  NtfsReportMessage(780);
  checkFlags &= static_cast<std::uint8_t>(~ntfs::kMftLoaded);
  if (mftRecordLimit <= mftRecordCount) return zerr::kSuccess;
  ZNTFS_RETURN_IF_ERROR(EnsureRecordScratch());
  const std::uint16_t first = static_cast<std::uint16_t>(GetFirstAttrOffset(false, mftRecordSize));
  CNtfsProgress meter(780, mftRecordLimit - mftRecordCount, nullptr);
  for (CUInt64 r = mftRecordCount; r < mftRecordLimit; ++r) {
    FormatEmptyRecord();
    ZNTFS_RETURN_IF_ERROR(
        WriteNewRecord(r, 0, first + 8u, 1, 0, 0, NtfsFileRef::FromValue(0), first, false, 0));
    meter.Advance(CUInt64(1u));
  }
  cachedRecord = cachedBufferVcn = CUInt64::AllOnes();
  return ZNTFS_PASS(saver.SetProgress(2, 0));
}

// The end of a job: restart support is removed.
EngineError CNtfsVolume::CloseJournal() {
  if (saver.Close()) return ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError));
  return zerr::kSuccess;
}

// ---- entry points ----

EngineError NtfsCheckVolume(int disk, std::uint64_t first, std::uint64_t size) {
  VolumePtr v = NewOwnedVolume();
  if (!v) return ZNTFS_FAIL(2);
  ZNTFS_RETURN_IF_ERROR(v->Mount(disk, static_cast<int>(ntfs::kTargetNone), first, first, size, 0, ntfs::kModeCheck, 0));
  ZNTFS_RETURN_IF_ERROR(v->ScanMftClusters(3, true));
  return zerr::kSuccess;
}

EngineError NtfsQueryVersion(int disk, std::uint64_t first, std::uint64_t size, std::uint16_t* version) {
  VolumePtr v = NewOwnedVolume();
  if (!v) return ZNTFS_FAIL(2);
  ZNTFS_RETURN_IF_ERROR(v->Mount(disk, static_cast<int>(ntfs::kTargetNone), first, first, size, 0, ntfs::kModeCheck, 0));
  if (version) *version = v->ntfsVersion;
  return zerr::kSuccess;
}

EngineError NtfsCheckParams(FsJobParams* job) {
  if (!job) return CoreCodeToError(fscore::kCodeInternal);
  VolumePtr v = NewOwnedVolume();
  if (!v) return ZNTFS_FAIL(2);
  ZNTFS_RETURN_IF_ERROR(v->OpenBootSector(job->disk, job->firstSector, 0, job->sectorCount));
  ZNTFS_RETURN_IF_ERROR(v->LoadMft(true, true));
  ZNTFS_RETURN_IF_ERROR(v->LoadVolumeInformation());
  ZNTFS_RETURN_IF_ERROR(v->CheckVersionSupported(0x0301));
  return zerr::kSuccess;
}

namespace {

// A resize of the job's volume where it lies, fresh or taken up again after
// a reboot. Only planned: mounted, judged and scanned as the resize is
// before its first write, and refused for what it would be refused for,
// writing nothing.
EngineError ResizeInPlace(FsJobParams* job, bool planOnly = false) {
  VolumePtr v = NewOwnedVolume();
  if (!v) return ZNTFS_FAIL(2);
  const std::uint16_t flags = (job->options & 0x40) ? bio::kAbsVerify : 0;
  const std::uint64_t first = job->firstSector, size = job->sectorCount;
  const int inPlace = static_cast<int>(ntfs::kTargetNone);
  const bool resumed = job->resumeStep != 0;
  if (resumed) {
    // Taken up after a reboot: the volume is rebuilt from its files and the
    // job runs again from its scan, which finds what is already done.
    ZNTFS_RETURN_IF_ERROR(v->ResumeResize(job->disk, inPlace, first, first, size, flags, ntfs::kModeResize));
    if (job->resumeStep >= 4) {
      if (v->saver.Close()) return CoreCodeToError(fscore::kCodeIoError);
      return zerr::kSuccess;
    }
  } else {
    // Restart support is decided before the first write. A first disk that
    // cannot hold it (its own layout keeps the sectors it needs, as a GPT
    // does, or another job is pending there) leaves the resize to run
    // without it, as the sector mover and the FAT resize do on that disk.
    const bool restartable =
        !planOnly && !(job->modes & fscore::kModeFast) && RestartCheckJob(*job) == 0 && RestartCanInstall();
    ZNTFS_RETURN_IF_ERROR(v->Mount(job->disk, inPlace, first, first, size, flags, ntfs::kModeResize, restartable));
  }
  ZNTFS_RETURN_IF_ERROR(v->CheckVersionSupported(0x0301));
  // (The scan of the added sectors keeps bad ones out of use; it refuses
  // nothing, so the plan leaves it to the resize.)
  if (!planOnly) ZNTFS_RETURN_IF_ERROR(v->SurfaceTestNewArea((job->options & 0x20) != 0));
  // A volume whose data cannot fit below its new end is refused before the
  // scan plans anything: the $Bitmap's used clusters, plus the clusters the
  // $MFT must keep free records in, must fit under the limit.
  const std::uint64_t limit = v->clusterLimit.Value();
  const std::uint64_t used = UsedClusters(v->volumeBitmap, v->totalClusters.Value());
  const std::uint64_t reserve = 16 + std::uint64_t{v->clustersPerRecord} * 16;
  if (limit < 16 || used + reserve > limit) return ZNTFS_FAIL(48);
  ZNTFS_RETURN_IF_ERROR(v->ScanMftClusters(0, true));
  // The scan planned the new layout: the records that grow the $MFT must
  // fit too.
  const std::uint64_t growth =
      v->mftRecordLimit > v->mftRecordCount
          ? (v->mftRecordLimit - v->mftRecordCount).Value() * v->mftRecordSize / v->clusterSize + 1
          : 0;
  if (used + reserve + growth > limit) return ZNTFS_FAIL(48);
  if (planOnly) return zerr::kSuccess;
  // A job that has restart support does not go on without it: when its
  // record cannot be written nothing of the volume is. Fast mode asks for
  // none. A resumed job sets its save area up again for what it plans now.
  ZNTFS_RETURN_IF_ERROR(v->PrepareRestart(job));
  SetCancelUnsafe();
  ZNTFS_RETURN_IF_ERROR(v->BuildNewStructures());
  ZNTFS_RETURN_IF_ERROR(v->MoveData());
  const bool growing = v->bootSectorCount < size;
  if (!growing) (void)v->MarkDirty(false);
  ZNTFS_RETURN_IF_ERROR(v->WriteBootSectors(true, false));
  ZNTFS_RETURN_IF_ERROR(v->CloseJournal());
  // Fast mode writes without a flush: the shrink is done once it is durable.
  FlushAll();
  if (SyncDrive(&v->targetDrive) != 0) return CoreCodeToError(fscore::kCodeIoError);
  return zerr::kSuccess;
}

// A move onto another start or disk, as restartable steps that each leave a
// sound volume behind: a shrink in place first (so only what remains is
// moved), the used clusters moved by the core's sector mover (which also
// sets the hidden sectors), then a grow at the new place. A power loss
// during a step finishes that step at the next start.
EngineError MoveAndResize(FsJobParams* job) {
  const std::uint64_t first = job->firstSector, target = job->targetFirstSector, size = job->sectorCount;
  DriveParams onTarget{};
  if (GetDriveParameters(job->targetDisk, &onTarget, 0) != 0) return CoreCodeToError(fscore::kCodeInvalidDrive);
  std::uint64_t volumeSectors = 0;
  {
    VolumePtr v = NewOwnedVolume();
    if (!v) return ZNTFS_FAIL(2);
    ZNTFS_RETURN_IF_ERROR(v->OpenBootSector(job->disk, first, 0, 0));
    volumeSectors = v->bootSectorCount + std::max(1u, v->bytesPerSector / bio::kSectorSize);
  }
  const bool shrinking = size < volumeSectors;
  const std::uint64_t moved = shrinking ? size : volumeSectors;
  // Every sector the job will write lies on the target disk, checked before
  // the first of them is.
  if (target + std::max(size, moved) > GetDiskSizeSectors(job->targetDisk - bio::kDriveBase) || size > 0xFFFFFFFFull ||
      target + size > 0xFFFFFFFFull)
    return CoreCodeToError(fscore::kCodeOutOfRange);
  if (shrinking) {
    FsJobParams here = *job;
    here.targetDisk = fscore::kInPlace;
    here.targetFirstSector = job->firstSector;
    ZNTFS_RETURN_IF_ERROR(ResizeInPlace(&here));
  } else {
    // The mover copies what $Bitmap names: it must describe the files, and
    // the grow after the move must be able to take the volume.
    VolumePtr v = NewOwnedVolume();
    if (!v) return ZNTFS_FAIL(2);
    ZNTFS_RETURN_IF_ERROR(
        v->Mount(job->disk, static_cast<int>(ntfs::kTargetNone), first, first, volumeSectors, 0, ntfs::kModeCheck, 0));
    ZNTFS_RETURN_IF_ERROR(v->CheckVersionSupported(0x0301));
    ZNTFS_RETURN_IF_ERROR(v->ScanMftClusters(3, true));
  }
  // A primary partition's volume counts its hidden sectors from the disk's
  // start (so does one whose record names none); any other keeps its
  // distance to them.
  const std::uint64_t had = job->hiddenSectors;
  const std::uint64_t hidden = had == 0 || had == first || had + target < first ? target : had + target - first;
  SectorMoveJob m{};
  m.sourceDisk = job->disk;
  m.targetDisk = job->targetDisk;
  m.sourceFirstSector = static_cast<std::uint32_t>(first);
  m.targetFirstSector = static_cast<std::uint32_t>(target);
  m.sectorCount = static_cast<std::uint32_t>(moved);
  m.hiddenSectors = static_cast<std::uint32_t>(hidden);
  m.transferFlags = static_cast<std::uint8_t>(((job->modes & fscore::kModeFast) ? 0 : fscore::kMoveRestartable) |
                                              ((job->options & 0x40) ? fscore::kMoveVerify : 0));
  if (const std::uint32_t code = MovePartSectors(&m)) return ZNTFS_PASS(CoreCodeToError(code));
  if (size == moved) return zerr::kSuccess;
  FsJobParams there = *job;
  there.disk = job->targetDisk;
  there.firstSector = static_cast<std::uint32_t>(target);
  there.hiddenSectors = static_cast<std::uint32_t>(hidden);
  there.targetDisk = fscore::kInPlace;
  there.targetFirstSector = static_cast<std::uint32_t>(target);
  return ZNTFS_PASS(ResizeInPlace(&there));
}

// The cluster size and the sectors of the job's volume, as its boot sector
// gives them.
EngineError VolumeShape(const FsJobParams& job, std::uint32_t* spc, std::uint64_t* sectors) {
  VolumePtr v = NewOwnedVolume();
  if (!v) return ZNTFS_FAIL(2);
  ZNTFS_RETURN_IF_ERROR(v->OpenBootSector(job.disk, job.firstSector, 0, 0));
  *spc = v->sectorsPerCluster;
  *sectors = v->bootSectorCount + std::max(1u, v->bytesPerSector / bio::kSectorSize);
  return zerr::kSuccess;
}

bool Moving(const FsJobParams& job) {
  return job.targetDisk != fscore::kInPlace && (job.targetDisk != job.disk || job.targetFirstSector != job.firstSector);
}

// A resize or a move of the job's volume keeping its cluster size.
EngineError ResizeOrMove(FsJobParams* job) { return Moving(*job) ? MoveAndResize(job) : ResizeInPlace(job); }

// What a job asks of the volume, as two jobs of their own where it asks a
// new cluster size with a new size or place, each leaving a sound volume
// that the partition table may follow. The cluster size changes where the
// volume is the larger: before a grow or a move on its disk, and after a
// shrink or a move onto another disk, at the volume's new place. A job taken
// up after a reboot finishes the step it was cut in, then does what is left.
EngineError ResizeAndChangeClusters(FsJobParams* job) {
  FsJobParams rest = *job;
  if (job->resumeStep != 0) {
    ZNTFS_RETURN_IF_ERROR(NtfsIsClusterChange(*job) ? NtfsChangeClusterSize(job) : ResizeInPlace(job));
    rest.resumeStep = 0;
    rest.resumePosition = 0;
    rest.targetDisk = fscore::kInPlace;
  }
  std::uint32_t spc = 0;
  std::uint64_t sectors = 0;
  ZNTFS_RETURN_IF_ERROR(VolumeShape(rest, &spc, &sectors));
  const bool change = rest.sectorsPerCluster != spc;
  const bool moving = Moving(rest);
  if (!moving && sectors == rest.sectorCount) return change ? ZNTFS_PASS(NtfsChangeClusterSize(&rest)) : zerr::kSuccess;
  if (!change) return ResizeOrMove(&rest);
  const bool shrinking = rest.sectorCount < sectors;
  if (!shrinking && !(moving && rest.targetDisk != rest.disk)) {
    ZNTFS_RETURN_IF_ERROR(NtfsChangeClusterSize(&rest));
    return ZNTFS_PASS(ResizeOrMove(&rest));
  }
  ZNTFS_RETURN_IF_ERROR(ResizeOrMove(&rest));
  FsJobParams there = rest;
  if (moving) {
    there.disk = rest.targetDisk;
    there.firstSector = rest.targetFirstSector;
    there.targetDisk = fscore::kInPlace;
  }
  return ZNTFS_PASS(NtfsChangeClusterSize(&there));
}

}  // namespace

EngineError NtfsCheckResize(FsJobParams* job) {
  if (!job) return CoreCodeToError(fscore::kCodeInternal);
  // A conversion, a move, a new cluster size and a job taken up after a
  // reboot are judged by their own jobs.
  if (job->resumeStep != 0 || (job->fsType != fscore::kFsNtfs && job->fsType != fscore::kFsNtfsAlias) || Moving(*job))
    return zerr::kSuccess;
  std::uint32_t spc = 0;
  std::uint64_t sectors = 0;
  ZNTFS_RETURN_IF_ERROR(VolumeShape(*job, &spc, &sectors));
  if (job->sectorsPerCluster != spc || sectors == job->sectorCount) return zerr::kSuccess;
  return ZNTFS_PASS(ResizeInPlace(job, true));
}

EngineError NtfsResize(FsJobParams* job) {
  if (!job) return CoreCodeToError(fscore::kCodeInternal);
  // So is a merge of two volumes.
  if (NtfsMergePending(*job)) return NtfsResumeMerge(job);
  // A conversion taken up after a reboot is finished by its own job.
  std::uint8_t pending = 0;
  if (job->resumeStep != 0 && NtfsConversionPending(*job, &pending))
    return pending == kConvertToFat ? NtfsConvertToFat(job) : NtfsConvertFromFat(job);
  // A job that names a FAT type converts the volume to it; one that names
  // NTFS for a FAT volume converts that.
  if (fscore::IsFat(job->fsType)) return NtfsConvertToFat(job);
  if (job->fsType != fscore::kFsNtfs && job->fsType != fscore::kFsNtfsAlias) return zerr::kInvalidOpcode;
  if (job->resumeStep == 0) {
    FsJobParams probe = *job;
    FsVolumeInfo info{};
    DriveParams drive{};
    const std::uint32_t code = IdentifyJobVolume(&probe, &info, &drive);
    const std::uint8_t found = info.fsType;
    CloseFsContext(&info);
    if (code == 0 && fscore::IsFat(found)) return NtfsConvertFromFat(job);
    if (code == 0 && found != fscore::kFsNtfs && found != fscore::kFsNtfsAlias) return zerr::kInvalidOpcode;
  }
  // The $MFT defragmentation and the file defragmentation are named by
  // codes that are no cluster size.
  const std::uint8_t spc = job->sectorsPerCluster;
  if (spc == 0 || (spc & (spc - 1)) != 0)
    return NtfsIsClusterChange(*job) ? NtfsChangeClusterSize(job) : ResizeOrMove(job);
  // A job taken up after a reboot always works in place (the move's own
  // step is the sector mover's to finish).
  return ResizeAndChangeClusters(job);
}

EngineError NtfsCreateVolume(int disk, std::uint64_t first, std::uint64_t size, std::uint32_t, CNtfsVolume** slot) {
  if (!slot) return ZNTFS_FAIL(51);
  delete *slot;
  *slot = NewOwnedVolume().release();
  if (!*slot) return ZNTFS_FAIL(2);
  return ZNTFS_PASS((*slot)->OpenBootSector(disk, first, size, size));
}

EngineError NtfsGetClusterBitmap(CNtfsVolume* volume, std::uint8_t** bitmap, bool skipPagingFiles) {
  if (!volume || !bitmap) return ZNTFS_FAIL(51);
  std::free(*bitmap);
  *bitmap = nullptr;
  ZNTFS_RETURN_IF_ERROR(volume->LoadMft(false, false));
  if (!volume->volumeBitmap) ZNTFS_RETURN_IF_ERROR(volume->LoadBitmap(false));
  *bitmap = volume->CopyClusterBitmap(skipPagingFiles);
  return *bitmap ? zerr::kSuccess : ZNTFS_FAIL(2);
}

EngineError NtfsClearBadClusters(CNtfsVolume* volume, std::uint8_t* bitmap) {
  if (!volume || !bitmap) return ZNTFS_FAIL(51);
  ZNTFS_RETURN_IF_ERROR(volume->LoadMft(false, false));
  ZNTFS_RETURN_IF_ERROR(volume->LoadBadClusters(false));
  volume->badClusterRuns.MarkInBitmap(true, bitmap, 0);
  return zerr::kSuccess;
}

std::uint64_t NtfsGetUsedRecordCount(CNtfsVolume* volume) {
  if (!volume) return 0;
  if (const EngineError e = volume->LoadMft(true, true)) return e;
  volume->checkFlags &= static_cast<std::uint8_t>(~ntfs::kNoRecordBitmap);
  return volume->CountUsedRecords(0).Value();
}

EngineError NtfsGetVersion(CNtfsVolume* volume, std::uint16_t* version) {
  if (!volume || !version) return ZNTFS_FAIL(51);
  ZNTFS_RETURN_IF_ERROR(volume->LoadMft(false, false));
  ZNTFS_RETURN_IF_ERROR(volume->LoadVolumeInformation());
  *version = volume->ntfsVersion;
  return zerr::kSuccess;
}

EngineError NtfsGetVolumeLabel(CNtfsVolume* volume, char* buffer, std::size_t size) {
  if (!volume || !buffer) return ZNTFS_FAIL(51);
  if (size == 0) return ZNTFS_FAIL(2);
  ZNTFS_RETURN_IF_ERROR(volume->LoadMft(false, false));
  ZNTFS_RETURN_IF_ERROR(volume->LoadVolumeInformation());
  std::memset(buffer, 0, size);
  if (size == 1) return zerr::kSuccess;
  const int n = utf16stoutf8s(buffer, volume->volumeLabel, static_cast<std::uint32_t>(size - 1));
  if (n < 0) {
    buffer[0] = 0;
    return ZNTFS_FAIL(14);
  }
  buffer[size - 1] = 0;
  return zerr::kSuccess;
}

EngineError NtfsSetVersion(int disk, std::uint64_t first, std::uint64_t size, std::uint16_t version) {
  if (version != 0x0102 && version != 0x0300 && version != 0x0301) return ZNTFS_FAIL(102);
  VolumePtr v = NewOwnedVolume();
  if (!v) return ZNTFS_FAIL(2);
  ZNTFS_RETURN_IF_ERROR(v->OpenBootSector(disk, first, size, size));
  ZNTFS_RETURN_IF_ERROR(v->LoadMft(true, true));
  ZNTFS_RETURN_IF_ERROR(v->LoadMftMirror());
  ZNTFS_RETURN_IF_ERROR(v->LoadVolumeInformation());
  // A 3.x volume keeps $Secure, $Extend and their records: marked 1.2 it
  // would be read as a volume without them.
  if (version == 0x0102 && v->IsNtfs3x()) return ZNTFS_FAIL(102);
  return ZNTFS_PASS(v->SetVersion(version));
}

EngineError NtfsSetVolumeLabel(CNtfsVolume* volume, const char* label) {
  if (!volume || !label) return ZNTFS_FAIL(51);
  const std::size_t length = std::strlen(label);
  if (length >= 129) return ZNTFS_FAIL(80);
  ZNTFS_RETURN_IF_ERROR(volume->LoadMft(true, true));
  ZNTFS_RETURN_IF_ERROR(volume->LoadMftMirror());
  // Only the host's time-zone bias and name converters are refreshed.
  (void)volume->InitHostCallbacks(false, false);
  std::uint16_t units[129] = {};
  if (volume->NameToUnicode(label, 129, units) < 0) return ZNTFS_FAIL(14);
  units[128] = 0;
  return ZNTFS_PASS(volume->SetVolumeLabel(units, true));
}

#undef ZNTFS_MODULE
