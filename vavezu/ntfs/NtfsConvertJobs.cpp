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

namespace {
constexpr const char* kNtfsModule = "vavezu/ntfs/convert";

struct ConverterDeleter {
  void operator()(CFat2Ntfs* c) const { delete c; }
};
}  // namespace

bool NtfsConversionPending(std::uint8_t* kind) {
  const NtfsConvertState s = LoadConvertState();
  if (kind) *kind = s.kind;
  return s.kind == kConvertFromFat || s.kind == kConvertToFat;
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
    const NtfsConvertState s = LoadConvertState();
    if (s.kind != kConvertFromFat) return ZNTFS_FAIL(52);
    if (s.step >= 2) return c->ResumeFinish(job->disk, job->firstSector, job->sectorCount, flags);
  }
  const bool restart = resumed || !(job->modes & fscore::kModeFast);
  char label[12] = {};
  std::memcpy(label, job->label, 11);
  ZNTFS_RETURN_IF_ERROR(c->Prepare(job->disk, job->firstSector, job->sectorCount, job->sectorsPerCluster,
                                   job->hiddenSectors, flags, label, restart));
  ZNTFS_RETURN_IF_ERROR(c->CheckFatConsistency());
  ZNTFS_RETURN_IF_ERROR(c->PlanConversion());
  return c->Run(job, resumed);
}
