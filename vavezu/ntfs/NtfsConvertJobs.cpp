// The conversion jobs between FAT and NTFS, as the NTFS engine's resize
// member reaches them: a job that names NTFS for a FAT volume converts it,
// and a job taken up after a reboot whose restart record names a
// conversion finishes it.
#include <cstring>
#include <memory>
#include <new>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/ntfs/Fat2Ntfs.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/Ntfs2Fat.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/convert"

namespace {

struct ConverterDeleter {
  void operator()(CFat2Ntfs* c) const { delete c; }
};
}  // namespace

bool NtfsConversionPending(const FsJobParams& job, std::uint8_t* kind) {
  // The record comes from the disk and other jobs keep their own state in
  // these bytes: a conversion's is marked, at one of its steps, and names
  // the job's target type.
  const NtfsConvertState s = LoadConvertState();
  if (kind) *kind = s.kind;
  if (std::memcmp(s.mark, kConvertMark, sizeof s.mark) != 0 || s.step < 1 || s.step > 2) return false;
  if (s.kind == kConvertFromFat) return job.fsType == fscore::kFsNtfs || job.fsType == fscore::kFsNtfsAlias;
  if (s.kind == kConvertToFat) return fscore::IsFat(job.fsType);
  return false;
}

EngineError NtfsConvertFromFat(FsJobParams* job) {
  if (!job) return CoreCodeToError(fscore::kCodeInternal);
  std::unique_ptr<CFat2Ntfs, ConverterDeleter> c;
  try {
    c.reset(new CFat2Ntfs);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  const std::uint16_t flags = (job->options & 0x40) ? bio::kAbsVerify : 0;
  const bool resumed = job->resumeStep != 0;
  if (resumed) {
    // Cut before the conversion recorded its first step: the FAT volume is
    // as it was and the job starts over under the restart support it has.
    const NtfsConvertState s = LoadConvertState();
    if (s.kind != 0 && s.kind != kConvertFromFat) return ZNTFS_FAIL(52);
    if (s.kind == kConvertFromFat && s.step >= 2)
      return c->ResumeFinish(job->disk, job->firstSector, job->sectorCount, flags);
  }
  const bool restart = resumed || !(job->modes & fscore::kModeFast);
  char label[12] = {};
  std::memcpy(label, job->label, 11);
  ZNTFS_RETURN_IF_ERROR(c->Prepare(job->disk, job->firstSector, job->sectorCount, job->sectorsPerCluster,
                                   job->hiddenSectors, flags, label, restart));
  // The tree is checked where it lies before any data moves; a shift cut
  // short left it partly moved, and it is checked once the shift is done.
  const bool checkAfterShift = c->ShiftBegun() && resumed;
  if (!checkAfterShift) ZNTFS_RETURN_IF_ERROR(c->CheckFatConsistency());
  ZNTFS_RETURN_IF_ERROR(c->ShiftData(job, resumed));
  if (checkAfterShift) ZNTFS_RETURN_IF_ERROR(c->CheckFatConsistency());
  ZNTFS_RETURN_IF_ERROR(c->PlanConversion());
  return c->Run(job, resumed);
}

EngineError NtfsConvertToFat(FsJobParams* job) {
  if (!job) return CoreCodeToError(fscore::kCodeInternal);
  if (job->fsType != fscore::kFsFat32 && job->fsType != fscore::kFsFat16 && job->fsType != fscore::kFsFat12)
    return zerr::kInvalidOpcode;
  struct Deleter {
    void operator()(CNtfsVolume* v) const { delete v; }
  };
  std::unique_ptr<CNtfsVolume, Deleter> v;
  try {
    v.reset(new CNtfsVolume);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  const std::uint16_t flags = (job->options & 0x40) ? bio::kAbsVerify : 0;
  const std::uint64_t first = job->firstSector;
  const int inPlace = static_cast<int>(ntfs::kTargetNone);
  const bool resumed = job->resumeStep != 0;
  NtfsFatLayout layout;
  if (resumed) {
    // Cut before the conversion recorded its first step: the NTFS volume is
    // as it was and the job starts over under the restart support it has.
    const NtfsConvertState s = LoadConvertState();
    if (s.kind != 0 && s.kind != kConvertToFat) return ZNTFS_FAIL(52);
    if (s.kind == kConvertToFat && s.step >= 2) {
      ZNTFS_RETURN_IF_ERROR(v->ResumeFatConversion(job->disk, inPlace, first, first, job->sectorCount, flags,
                                                   ntfs::kModeToFat, &layout));
      return v->ConvertToFat(layout.kind, layout.reservedSectors, layout.fatSectors, layout.fatCount,
                             layout.rootEntries, layout.hiddenSectors, layout.keepLabel, job, 2);
    }
  }
  ZNTFS_RETURN_IF_ERROR(
      v->Mount(job->disk, inPlace, first, first, job->sectorCount, flags, ntfs::kModeToFat, 1));
  ZNTFS_RETURN_IF_ERROR(v->CheckVersionSupported(0x0301));
  // The volume's bitmaps must describe its files before any of its free
  // clusters is written (encrypted files are refused on the way).
  ZNTFS_RETURN_IF_ERROR(v->ScanMftClusters(3, true));
  (void)v->InitHostCallbacks(false, resumed);
  ZNTFS_RETURN_IF_ERROR(CNtfs2Fat::ChooseLayout(*v, *job, &layout));
  return v->ConvertToFat(layout.kind, layout.reservedSectors, layout.fatSectors, layout.fatCount, layout.rootEntries,
                         layout.hiddenSectors, layout.keepLabel, job, resumed ? 1 : 0);
}

#undef ZNTFS_MODULE
