// Restart support of the NTFS jobs: the job recorded in the core's restart
// record, its steps, and the volume taken up again after a reboot with its
// bitmaps rebuilt from the files.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/Bitmap.h"
#include "vavezu/fat/CoreRecords.h"
#include "vavezu/fat/CoreState.h"
#include "vavezu/fat/NtfsError.h"
#include "vavezu/fat/Restart.h"
#include "vavezu/fat/RestartRecords.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsVolume.h"

namespace {
constexpr const char* kNtfsModule = "vavezu/ntfs/saver";

// The job copy of the restart record, as the core's resume reads it back:
// the record's head (disk, type, options, placement), its sizes, and its
// file-system fields from the reserved sectors to the type code.
void StoreJobCopy(const FsJobParams& job, RestartData& r) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&job);
  std::uint8_t* c = r.jobCopy;
  const std::uint8_t keep = c[2] & 0x80;
  std::memset(c, 0, sizeof r.jobCopy);
  c[0] = raw[0];
  c[1] = raw[1];
  c[2] = static_cast<std::uint8_t>((raw[2] & 0x7F) | keep);
  std::memcpy(c + 4, raw + 12, 16);
  std::memcpy(c + 20, raw + 34, 20);
  c[40] = static_cast<std::uint8_t>(job.osCode.Get() & 0xFF);
}
}  // namespace

EngineError CClusterSaver::EnableRestart(const FsJobParams* job) {
  if (m_on) return zerr::kSuccess;
  if (!job) return ZNTFS_FAIL(51);
  // The restart record and the saved master boot record go into sectors of
  // the first disk that a volume starting there holds itself.
  if (job->disk == 0x80 && job->firstSector <= fscore::kSavedMbrSector)
    return ZNTFS_PASS(CoreCodeToError(fscore::kCodeDenied));
  RestartData& r = RestartRecord();
  r.jobKind = fscore::kJobResize;
  r.restartFlags &= static_cast<std::uint8_t>(~fscore::kRestartTempFiles);
  StoreJobCopy(*job, r);
  // An outer job (the partition object's) has opened the boot disk already.
  if (RestartDepth() == 0 && RestartOpenBootDisk() != 0) return ZNTFS_FAIL(52);
  if (const int code = RestartInstall()) {
    RestartRemove();
    return ZNTFS_PASS(CoreCodeToError(static_cast<std::uint32_t>(code)));
  }
  m_on = true;
  SetProgress(1, 0);
  NtfsReportMessage(774);
  return zerr::kSuccess;
}

void CClusterSaver::SetProgress(std::uint32_t step, std::uint32_t position) {
  if (m_on) RestartSetProgress(step, position);
}

EngineError CClusterSaver::Resume() {
  if (RestartRecord().jobKind != fscore::kJobResize) return ZNTFS_FAIL(52);
  if (RestartOpenBootDisk() != 0) return ZNTFS_FAIL(52);
  m_on = true;
  return zerr::kSuccess;
}

bool CClusterSaver::Close() {
  if (!m_on) return false;
  m_on = false;
  return RestartRemove();
}

EngineError CNtfsVolume::PrepareRestart(const FsJobParams* job) {
  if (mode == ntfs::kModeResizeToDisk || !restartWanted) return zerr::kSuccess;
  return ZNTFS_PASS(saver.EnableRestart(job));
}

EngineError CNtfsVolume::ResumeResize(int disk, int targetDisk, std::uint64_t start, std::uint64_t targetStart,
                                      std::uint64_t size, std::uint16_t flags, std::uint32_t jobMode) {
  // A copy onto another disk is never recorded for a restart.
  if (jobMode != ntfs::kModeResize || targetDisk != static_cast<int>(ntfs::kTargetNone)) return ZNTFS_FAIL(52);
  ZNTFS_RETURN_IF_ERROR(saver.Resume());
  ZNTFS_RETURN_IF_ERROR(OpenBootSector(disk, start, 0, size));
  startSector = start;
  targetStartSector = targetStart;
  partitionSectors = size;
  writeFlags = flags;
  restartWanted = 1;
  mode = jobMode;
  // The system files as the last record writes left them. The cluster and
  // record bitmaps on disk may lag behind those writes (or lie in clusters
  // that were being moved): both are rebuilt from the files instead.
  ZNTFS_RETURN_IF_ERROR(LoadMft(true, true));
  ZNTFS_RETURN_IF_ERROR(LoadBadClusters(true));
  ZNTFS_RETURN_IF_ERROR(LoadSystemFile(ntfs::kBitmapRecord, "$Bitmap", ntfs::kData, nullptr, bitmapRuns, nullptr,
                                       nullptr, false));
  // $MFTMirr may lag behind the head of $MFT; it is written again at the end.
  ZNTFS_RETURN_IF_ERROR(LoadSystemFile(ntfs::kMftMirrRecord, "$MFTMirr", ntfs::kData, nullptr, mftMirrRuns, nullptr,
                                       nullptr, false));
  ZNTFS_RETURN_IF_ERROR(LoadVolumeInformation());
  const std::uint64_t bits = std::max(totalClusters.Value(), clusterLimit.Value());
  const std::uint64_t bytes = RoundUp64(DivRoundUp64(CUInt64::FromValue(bits), 8), clusterSize).Value();
  if (bytes > 0xFFFFFFFFull) return ZNTFS_FAIL(208);
  std::free(volumeBitmap);
  volumeBitmap = static_cast<std::uint8_t*>(std::calloc(1, static_cast<std::size_t>(bytes)));
  if (!volumeBitmap) return ZNTFS_FAIL(2);
  volumeBitmapSize = static_cast<std::uint32_t>(bytes);
  std::memset(mftBitmap, 0, mftBitmapSize);
  recordScratch = static_cast<std::uint8_t*>(std::calloc(1, mftRecordSize));
  ioBuffer = static_cast<std::uint8_t*>(std::malloc(ntfs::kIoBufferBytes));
  if (!recordScratch || !ioBuffer) return ZNTFS_FAIL(2);
  ioBufferClusters = CUInt64(ntfs::kIoBufferBytes / clusterSize);

  // Records and clusters are read before the rebuilt bitmaps know them;
  // afterwards the cluster checks hold as after a mount.
  const std::uint8_t checks = static_cast<std::uint8_t>(checkFlags & ~ntfs::kNoClusterChecks);
  checkFlags |= ntfs::kNoRecordBitmap | ntfs::kNoClusterChecks | ntfs::kNoBadClusterChecks;
  EngineError e = zerr::kSuccess;
  {
    CNtfsProgress meter(781, mftRecordCount, &scanProgress);
    claimedRecords = CUInt64(0u);
    e = MarkTreeInUse(NtfsFileRef::FromValue(ntfs::kRootRecord));
    for (std::uint32_t r = firstSweepRecord; r <= 15 && e == zerr::kSuccess; ++r) {
      if (!IsRecordFree(CUInt64(r), 0, true)) continue;
      e = ReadRecord(CUInt64(r), ntfs::kRead, 0, nullptr);
      if (e != zerr::kSuccess) break;
      // Reserved records may be blank: only sound base records count.
      const std::uint8_t* raw = currentRecord;
      if (ntfs::U32(raw, 0) != ntfs::kSignatureFile || !(ntfs::U16(raw, 22) & ntfs::kRecordInUse) ||
          !NtfsFileRef::Load(raw + 32).IsNull())
        continue;
      e = MarkTreeInUse(NtfsFileRef::FromValue(r));
    }
  }
  checkFlags = checks;
  cachedRecord = cachedBufferVcn = CUInt64::AllOnes();
  ZNTFS_RETURN_IF_ERROR(e);
  NtfsReportMessage(774);
  return zerr::kSuccess;
}
