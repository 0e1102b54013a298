// Restart support of the NTFS jobs: the job recorded in the core's restart
// record, its steps, and the volume taken up again after a reboot with its
// bitmaps rebuilt from the files.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bio/BlockDevices.h"
#include "common/Bitmap.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/RestartRecords.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/saver"

namespace {
}  // namespace

EngineError CNtfsVolume::PrepareRestart(const FsJobParams* job) {
  if (mode == ntfs::kModeResizeToDisk || !restartWanted) return zerr::kSuccess;
  // The save area lies inside both the old and the new volume: on a shrink
  // the clusters past the new end are given up, on a grow those past the
  // old end are not in the volume yet.
  saveAreaTop = totalClusters < clusterLimit ? totalClusters : clusterLimit;
  // Room for the largest save the scan planned (its records, each written
  // once, and its list), twice over: the data-moving pass lays records out
  // again and may need a little more than the plan.
  const std::uint64_t listClusters = (std::uint64_t{journalBytes} + clusterSize - 1) / clusterSize;
  const std::uint64_t planned = listClusters + journalRecords.Value() * std::max(1u, clustersPerRecord);
  // A resumed job's record names the lists it kept before the reboot until
  // the new one is written: neither the new save area nor the new lists
  // may take their clusters.
  std::vector<std::uint64_t> held;
  for (const StoredRunsLocation& l : formerRestartStorage)
    for (std::uint64_t c = l.firstLcn; c < l.firstLcn + l.clusterCount; ++c)
      if (HasFreeClusters(CUInt64::FromValue(c), CUInt64(1u), 2)) {
        held.push_back(c);
        MarkClustersUsed(CUInt64::FromValue(c), CUInt64(1u), 2);
      }
  EngineError e = saver.Create(CUInt64::FromValue(2 * planned + 16));
  if (e == zerr::kSuccess) e = SaveRestartArea();
  // A resumed job has restart support on already: its record is written
  // here, a new job's by the installation.
  if (e == zerr::kSuccess) e = saver.Flush();
  for (const std::uint64_t c : held) MarkClustersFree(CUInt64::FromValue(c), CUInt64(1u), 2);
  ZNTFS_RETURN_IF_ERROR(e);
  return ZNTFS_PASS(saver.EnableRestart(job));
}

namespace {
NtfsRunsSlot SlotOf(const StoredRunsLocation& l) {
  NtfsRunsSlot s{};
  s.firstLcn = l.firstLcn;
  s.clusterCount = l.clusterCount;
  s.runCount = l.runCount;
  return s;
}

StoredRunsLocation LocationOf(const NtfsRunsSlot& s) { return {s.firstLcn, s.clusterCount, s.runCount}; }
}  // namespace

EngineError CNtfsVolume::SaveRestartArea() {
  // The journal's two bytes stay as they are.
  NtfsRestartArea a = ::LoadRestartArea();
  CRunList* lists[] = {&mftRuns, &savedMftRuns, &knownBadRuns, &bitmapRuns, &mftBitmapRuns, &mftMirrRuns};
  NtfsRunsSlot* slots[] = {&a.mftRuns, &a.savedMftRuns, &a.knownBadRuns, &a.bitmapRuns, &a.mftBitmapRuns,
                           &a.mftMirrRuns};
  // The lists go to free clusters that only the record names: their writes
  // are made durable in one sync, before the record is written.
  const std::uint8_t ioFlags = targetDrive.ioFlags;
  const bool deferred = !(ioFlags & bio::kIoNoFlush) && !(writeFlags & bio::kAbsVerify);
  if (deferred) targetDrive.ioFlags = ioFlags | bio::kIoNoFlush;
  EngineError e = zerr::kSuccess;
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    StoredRunsLocation where{};
    e = lists[i]->Store(where);
    if (e != zerr::kSuccess) break;
    *slots[i] = SlotOf(where);
    restartStorage[i] = where;
  }
  targetDrive.ioFlags = ioFlags;
  ZNTFS_RETURN_IF_ERROR(e);
  if (deferred && SyncDrive(&targetDrive) != 0) return ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError));
  a.ntfsVersion = ntfsVersion;
  a.sectorsPerCluster = sectorsPerCluster;
  a.mftRecordSize = mftRecordSize;
  a.indexBlockSize = indexBlockSize;
  a.clustersPerRecord = clustersPerRecord;
  a.volumeBitmapSize = volumeBitmapSize;
  a.mftBitmapSize = mftBitmapSize;
  a.totalClusters = totalClusters.Value();
  a.mftRecordCount = mftRecordCount.Value();
  a.newMftBitmapSize = newMftBitmapSize;
  a.spareRecords = spareRecords;
  a.recordBalance = static_cast<std::uint32_t>(recordBalance);
  a.recordsToSkip = recordsToSkip;
  a.mftRecordLimit = mftRecordLimit.Value();
  a.mftClusters = mftClusters.Value();
  a.usedRecordCount = usedRecordCount.Value();
  a.claimedAtRoot = claimedAtRoot.Value();
  a.rootWalked = rootWalked;
  // The $MFT list just stored is the valid one until a commit says otherwise.
  a.newMftRunsValid = 0;
  StoreRestartArea(a);
  return zerr::kSuccess;
}

EngineError CNtfsVolume::LoadRestartArea(bool takeState) {
  const NtfsRestartArea a = ::LoadRestartArea();
  // The record comes from the disk: it must describe this volume (whose
  // boot sector is open) before anything of it is taken.
  const std::uint32_t spc = a.sectorsPerCluster, recordSize = a.mftRecordSize;
  if (spc != sectorsPerCluster || recordSize != mftRecordSize || a.indexBlockSize != indexBlockSize ||
      a.clustersPerRecord != clustersPerRecord || a.rootWalked > 1 || a.newMftRunsValid > 1 ||
      a.mftRecordCount < 16u)
    return ZNTFS_FAIL(52);
  // The $MFT list the last commit left valid: the old one, or the new one
  // a commit carried home.
  const NtfsRunsSlot& mft = a.newMftRunsValid ? a.savedMftRuns : a.mftRuns;
  const NtfsRunsSlot* slots[] = {&mft, &a.savedMftRuns, &a.knownBadRuns, &a.bitmapRuns, &a.mftBitmapRuns,
                                 &a.mftMirrRuns};
  CRunList* lists[] = {&mftRuns, &savedMftRuns, &knownBadRuns, &bitmapRuns, &mftBitmapRuns, &mftMirrRuns};
  // Into working lists first, so a bad slot leaves the volume as it was.
  CRunList loaded[] = {CRunList(this, false), CRunList(this, false), CRunList(this, false),
                       CRunList(this, false), CRunList(this, false), CRunList(this, false)};
  for (std::size_t i = 0; i < std::size(slots); ++i) ZNTFS_RETURN_IF_ERROR(loaded[i].Load(LocationOf(*slots[i])));
  if (loaded[0].GetClusterCount() == 0u) return ZNTFS_FAIL(52);
  for (std::size_t i = 0; i < std::size(slots); ++i) formerRestartStorage[i] = LocationOf(*slots[i]);
  if (!takeState) return zerr::kSuccess;
  for (std::size_t i = 0; i < std::size(slots); ++i) ZNTFS_RETURN_IF_ERROR(lists[i]->Assign(loaded[i], false));
  ntfsVersion = a.ntfsVersion;
  volumeBitmapSize = a.volumeBitmapSize;
  mftBitmapSize = a.mftBitmapSize;
  totalClusters = CUInt64::FromValue(a.totalClusters);
  mftRecordCount = CUInt64::FromValue(a.mftRecordCount);
  newMftBitmapSize = a.newMftBitmapSize;
  spareRecords = a.spareRecords;
  recordBalance = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.recordBalance));
  recordsToSkip = a.recordsToSkip;
  mftRecordLimit = CUInt64::FromValue(a.mftRecordLimit);
  mftClusters = CUInt64::FromValue(a.mftClusters);
  usedRecordCount = CUInt64::FromValue(a.usedRecordCount);
  claimedAtRoot = CUInt64::FromValue(a.claimedAtRoot);
  rootWalked = a.rootWalked;
  return zerr::kSuccess;
}

void CNtfsVolume::FreeRestartStorage() {
  for (const StoredRunsLocation& l : restartStorage)
    if (l.clusterCount) MarkClustersFree(CUInt64::FromValue(l.firstLcn), CUInt64::FromValue(l.clusterCount), 2);
}

EngineError CNtfsVolume::ResumeResize(int disk, int targetDisk, std::uint64_t start, std::uint64_t targetStart,
                                      std::uint64_t size, std::uint16_t flags, std::uint32_t jobMode) {
  // A copy onto another disk is never recorded for a restart.
  if (jobMode != ntfs::kModeResize || targetDisk != static_cast<int>(ntfs::kTargetNone)) return ZNTFS_FAIL(52);
  ZNTFS_RETURN_IF_ERROR(OpenBootSector(disk, start, 0, size));
  // A journal committed before the reboot goes home before any record is
  // read; one cut short before its commit point is dropped.
  ZNTFS_RETURN_IF_ERROR(saver.Resume());
  // What the job saved must describe this volume; its run-list storage is
  // kept out of use until the job has saved anew.
  // The resize plans again from the boot sector and the records on disk,
  // as the last commit left them: the saved state is checked, not taken.
  ZNTFS_RETURN_IF_ERROR(LoadRestartArea(false));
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

#undef ZNTFS_MODULE
