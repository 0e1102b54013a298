// Opening a volume: the boot sector and its checks, the system files every
// job depends on, the boot sector's rewrite at the end of a job, and the
// host's callbacks.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/HandleTable.h"
#include "vavezu/core/CoreState.h"
#include "common/Bitmap.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/mftread"

namespace {
constexpr std::uint32_t kSector = bio::kSectorSize;

// A raw disk-layer result as an engine error.
EngineError DiskError(EngineError raw) { return CoreCodeToError(raw); }

bool IsPowerOfTwo(std::uint64_t v) { return v && !(v & (v - 1)); }

// The size a clusters-per-record or clusters-per-index-block field gives: a
// positive value counts clusters, a negative one is a power of two in bytes.
// 0 for a value that is neither.
std::uint32_t DecodeSizeField(std::int32_t value, std::uint32_t clusterBytes) {
  if (value > 0 && value <= 0x7F) return static_cast<std::uint32_t>(value) * clusterBytes;
  if (value >= -31 && value < 0) return 1u << -value;
  return 0;
}

constexpr std::uint32_t kMinStructure = 512;
constexpr std::uint32_t kMaxStructure = 65536;

const std::uint16_t kNameMft[] = {'$', 'M', 'F', 'T'};
const std::uint16_t kNameVolume[] = {'$', 'V', 'o', 'l', 'u', 'm', 'e'};

// The request of question 37: the host fills in the time-zone bias, its user
// value and the handles of its two name converters.
constexpr std::size_t kHostValueOffset = 0x12E - offsetof(RestartData, engineState);
constexpr std::size_t kHostBiasOffset = 0x130 - offsetof(RestartData, engineState);
}  // namespace

EngineError CNtfsVolume::CheckBootSector(const std::uint8_t* image, std::uint64_t sizeLimit) {
  ZYNK::NtfsBootSector boot;
  if (!LoadRecord(boot, image, kSector)) return ZNTFS_FAIL(6);
  const bool oem = strncasecmp(reinterpret_cast<const char*>(boot.oemName), "NTFS    ", 8) == 0 ||
                   strncasecmp(reinterpret_cast<const char*>(boot.oemName), "QUVO    ", 8) == 0;
  const std::uint32_t bps = boot.bytesPerSector;
  // Volumes of 512-byte to 4 KiB sectors are read; their fix-up stride
  // stays 512 bytes.
  if (!oem || !IsPowerOfTwo(bps) || bps < 512 || bps > 4096 || boot.signature[0] != 0x55 || boot.signature[1] != 0xAA)
    return ZNTFS_FAIL(6);
  const std::uint32_t spc = boot.sectorsPerCluster;
  if (!IsPowerOfTwo(spc) || spc > 128 || spc * bps > 65536) return ZNTFS_FAIL(7);
  const std::uint64_t total = boot.totalSectors;  // in the volume's own sectors
  const std::uint64_t total512 = total * (bps / kSector);
  if (total == 0 || total > (~std::uint64_t{0} >> 12)) return ZNTFS_FAIL(8);
  if (sizeLimit && total512 > sizeLimit) {
    DebugLogPrintf("boot.u64DiskSize > part_size : 0x%lx > 0x%lx\n", static_cast<unsigned long>(total512),
                   static_cast<unsigned long>(sizeLimit));
    return ZNTFS_FAIL(8);
  }
  const std::uint64_t clusters = total / spc;
  if (static_cast<std::uint64_t>(boot.mftCluster) >= clusters || static_cast<std::uint64_t>(boot.mftMirrCluster) >= clusters)
    return ZNTFS_FAIL(8);
  // The record size is read from its own field, in the general signed form.
  const std::uint32_t record = DecodeSizeField(boot.clustersPerRecord, spc * bps);
  if (!IsPowerOfTwo(record) || record < kMinStructure || record > kMaxStructure) return ZNTFS_FAIL(11);
  const std::uint32_t indexField = ntfs::U32(image, 0x44);
  const std::int32_t indexValue = indexField <= 0x7F ? static_cast<std::int32_t>(indexField)
                                  : indexField <= 0xFF ? static_cast<std::int32_t>(indexField) - 256
                                                       : 0;
  const std::uint32_t block = DecodeSizeField(indexValue, spc * bps);
  if (!IsPowerOfTwo(block) || block < kMinStructure || block > kMaxStructure) return ZNTFS_FAIL(12);
  return zerr::kSuccess;
}

EngineError CNtfsVolume::OpenBootSector(int disk, std::uint64_t start, std::uint64_t sizeLimit,
                                        std::uint64_t partitionSize) {
  EngineError e = GetDriveParameters(disk, &sourceDrive, 0);
  if (e != zerr::kSuccess) return ZNTFS_PASS(e);
  targetDrive = sourceDrive;
  std::uint8_t image[kSector];
  e = AbsRW(bio::kAbsRetry, &sourceDrive, start, 1, image);
  if (e != zerr::kSuccess) return ZNTFS_PASS(DiskError(e));
  ZNTFS_RETURN_IF_ERROR(CheckBootSector(image, sizeLimit));
  ZYNK::NtfsBootSector boot;
  (void)LoadRecord(boot, image, kSector);
  volumeSerial = static_cast<std::uint32_t>(static_cast<std::uint64_t>(boot.serialNumber));
  startSector = targetStartSector = start;
  partitionSectors = partitionSize;
  bytesPerSector = boot.bytesPerSector;
  const std::uint32_t unit = bytesPerSector / kSector;
  bootSectorCount = static_cast<std::uint64_t>(boot.totalSectors) * unit;
  clusterSize = boot.sectorsPerCluster * bytesPerSector;
  sectorsPerCluster = clusterSize / kSector;
  mftRecordSize = DecodeSizeField(boot.clustersPerRecord, clusterSize);
  const std::uint32_t indexField = ntfs::U32(image, 0x44);
  indexBlockSize = DecodeSizeField(indexField <= 0x7F ? static_cast<std::int32_t>(indexField)
                                                      : static_cast<std::int32_t>(indexField) - 256,
                                   clusterSize);
  clustersPerRecord = std::max<std::uint32_t>(1, (mftRecordSize + clusterSize - 1) / clusterSize);
  recordsPerCluster = mftRecordSize < clusterSize ? clusterSize / mftRecordSize : 1;
  totalClusters = CUInt64::FromValue(static_cast<std::uint64_t>(boot.totalSectors) / boot.sectorsPerCluster);
  clusterLimit = CUInt64::FromValue(partitionSize > unit ? (partitionSize - unit) / sectorsPerCluster : 0);
  mftLcn = CUInt64::FromValue(boot.mftCluster);
  mftMirrLcn = CUInt64::FromValue(boot.mftMirrCluster);
  std::free(recordBuffer);
  recordBuffer = static_cast<std::uint8_t*>(std::calloc(1, static_cast<std::size_t>(clusterSize) * clustersPerRecord));
  if (!recordBuffer) return ZNTFS_FAIL(2);
  currentRecord = recordBuffer;
  cachedRecord = cachedBufferVcn = CUInt64::AllOnes();
  checkFlags = ntfs::kNoRecordBitmap | ntfs::kNoClusterChecks | ntfs::kNoBadClusterChecks;
  return zerr::kSuccess;
}

EngineError CNtfsVolume::Mount(int disk, int targetDisk, std::uint64_t start, std::uint64_t targetStart,
                               std::uint64_t partitionSize, std::uint16_t flags, std::uint32_t jobMode,
                               std::uint8_t restart) {
  ZNTFS_RETURN_IF_ERROR(OpenBootSector(disk, start, 0, partitionSize));
  if (jobMode == ntfs::kModeResizeToDisk && targetDisk != disk) {
    if (targetDisk == static_cast<int>(ntfs::kTargetNone)) return ZNTFS_FAIL(80);
    const EngineError e = GetDriveParameters(targetDisk, &targetDrive, 0);
    if (e != zerr::kSuccess) return ZNTFS_PASS(e);
  }
  if (jobMode == ntfs::kModeResizeToDisk) targetDrive.ioFlags = targetDrive.ioFlags | bio::kIoNoFlush;
  if (!restart) {
    sourceDrive.ioFlags = sourceDrive.ioFlags | bio::kIoNoFlush;
    // Writes go to the same disk through the target's record.
    if (targetDrive.driveNumber == sourceDrive.driveNumber) targetDrive.ioFlags = targetDrive.ioFlags | bio::kIoNoFlush;
  }
  startSector = start;
  targetStartSector = targetStart;
  partitionSectors = partitionSize;
  writeFlags = flags;
  restartWanted = restart;
  const bool trim = !(jobMode == ntfs::kModeClusterChange || jobMode == ntfs::kModeMftDefrag ||
                      jobMode == ntfs::kModeDefrag || jobMode == ntfs::kModeMergeSource);
  ZNTFS_RETURN_IF_ERROR(LoadMft(true, trim));
  ZNTFS_RETURN_IF_ERROR(LoadBadClusters(true));
  if (mftRuns.HitsBadClusters() || mftBitmapRuns.HitsBadClusters()) return ZNTFS_FAIL(18);
  ZNTFS_RETURN_IF_ERROR(LoadBitmap(true));
  if (badClusterRuns.HasUnusedClusters(0) || mftRuns.HasUnusedClusters(0) || mftBitmapRuns.HasUnusedClusters(0) ||
      bitmapRuns.HasUnusedClusters(0))
    return ZNTFS_FAIL(19);
  ZNTFS_RETURN_IF_ERROR(LoadMftMirror());
  ZNTFS_RETURN_IF_ERROR(LoadVolumeInformation());
  mode = jobMode;
  if (mode > ntfs::kModeDefrag) return zerr::kSuccess;
  const bool scratch = mode == ntfs::kModeResize || mode == ntfs::kModeResizeToDisk ||
                       mode == ntfs::kModeClusterChange || mode == ntfs::kModeMftDefrag || mode == ntfs::kModeDefrag;
  if (scratch) {
    recordScratch = static_cast<std::uint8_t*>(std::calloc(1, mftRecordSize));
    if (!recordScratch) return ZNTFS_FAIL(2);
  }
  if (scratch || mode == ntfs::kModeToFat) {
    ioBuffer = static_cast<std::uint8_t*>(std::malloc(ntfs::kIoBufferBytes));
    if (!ioBuffer) return ZNTFS_FAIL(2);
    ioBufferClusters = CUInt64(ntfs::kIoBufferBytes / clusterSize);
  }
  return zerr::kSuccess;
}

EngineError CNtfsVolume::OpenForFileAccess(int disk, std::uint64_t start, std::uint64_t partitionSize) {
  return ZNTFS_PASS(Mount(disk, static_cast<int>(ntfs::kTargetNone), start, start, partitionSize, 0,
                          ntfs::kModeOpen, 0));
}

// One system file: its record read and named, an attribute's runs decoded
// (it must be non-resident, neither compressed nor sparse) and, when asked,
// its value read.
EngineError CNtfsVolume::LoadSystemFile(std::uint32_t number, const char* name, std::uint32_t type,
                                        const char* attrName, CRunList& runs, std::uint8_t** value,
                                        std::uint32_t* valueSize, bool lenient) {
  CMftRecord record(this);
  ZNTFS_RETURN_IF_ERROR(record.Read(CUInt64(number)));
  std::uint16_t fileName[16];
  std::uint32_t n = 0;
  for (; name[n] && n < 16; ++n) fileName[n] = static_cast<std::uint8_t>(name[n]);
  ZNTFS_RETURN_IF_ERROR(record.CheckFileName(fileName, n));
  std::uint16_t stream[8];
  std::uint32_t streamLength = 0;
  for (; attrName && attrName[streamLength] && streamLength < 8; ++streamLength)
    stream[streamLength] = static_cast<std::uint8_t>(attrName[streamLength]);
  runs.Clear();
  EngineError error = zerr::kSuccess;
  std::uint8_t* header = record.GetAttributeRuns(runs, type, streamLength ? stream : nullptr, streamLength, lenient,
                                                 &error);
  if (error != zerr::kSuccess) return ZNTFS_PASS(error);
  if (!header) return ZNTFS_FAIL(9);
  NtfsAttrHeader h(header);
  if (!h.IsNonResident() || h.IsCompressedOrSparse()) return ZNTFS_FAIL(9);
  if (value) ZNTFS_RETURN_IF_ERROR(TransferAttrValue(header, value, valueSize, &runs, ntfs::kRead));
  return zerr::kSuccess;
}

EngineError CNtfsVolume::LoadMft(bool clearFlag, bool trim) {
  if (!mftRuns.IsAbsolute()) return zerr::kSuccess;
  {
    CMftRecord record(this);
    ZNTFS_RETURN_IF_ERROR(record.Read(CUInt64(0u)));
    EngineError error = zerr::kSuccess;
    std::uint8_t* header = record.GetAttributeRuns(mftRuns, ntfs::kData, nullptr, 0, false, &error);
    if (error != zerr::kSuccess) return ZNTFS_PASS(error);
    if (!header) return ZNTFS_FAIL(9);
    NtfsAttrHeader h(header);
    if (!h.IsNonResident() || h.IsCompressedOrSparse() || mftRuns.IsAbsolute()) return ZNTFS_FAIL(9);
    const std::uint64_t initialized = h.InitializedSize().Value();
    if (initialized > mftRuns.GetClusterCount().Value() * clusterSize) return ZNTFS_FAIL(21);
    mftRecordCount = CUInt64::FromValue(initialized / mftRecordSize);
    if (mftRecordCount < 16u) return ZNTFS_FAIL(23);
    mftRecordLimit = mftRecordCount;
    const CUInt64 needed = mftRecordCount * clustersPerRecord;
    if (trim && needed < mftRuns.GetClusterCount()) ZNTFS_RETURN_IF_ERROR(mftRuns.Resize(needed, false, true));
    mftClusters = mftRuns.GetClusterCount();
    checkFlags |= ntfs::kMftLoaded;
    ZNTFS_RETURN_IF_ERROR(record.CheckFileName(kNameMft, 4));
    mftBitmapRuns.Clear();
    header = record.GetAttributeRuns(mftBitmapRuns, ntfs::kBitmap, nullptr, 0, false, &error);
    if (error != zerr::kSuccess) return ZNTFS_PASS(error);
    if (!header) return ZNTFS_FAIL(9);
    NtfsAttrHeader b(header);
    if (!b.IsNonResident() || b.IsCompressedOrSparse()) return ZNTFS_FAIL(9);
    ZNTFS_RETURN_IF_ERROR(TransferAttrValue(header, &mftBitmap, &mftBitmapSize, &mftBitmapRuns, ntfs::kRead));
  }
  if (DivRoundUp64(mftRecordCount, 8).Value() > mftBitmapSize) return ZNTFS_FAIL(24);
  if (clearFlag) checkFlags &= static_cast<std::uint8_t>(~ntfs::kNoRecordBitmap);
  if (!BitmapTest32(0, mftBitmap)) return ZNTFS_FAIL(20);
  const std::uint32_t rounded = RoundUpTo(mftBitmapSize, clusterSize);
  if (rounded > mftBitmapSize) {
    auto* grown = static_cast<std::uint8_t*>(std::realloc(mftBitmap, rounded));
    if (!grown) return ZNTFS_FAIL(2);
    std::memset(grown + mftBitmapSize, 0, rounded - mftBitmapSize);
    mftBitmap = grown;
    mftBitmapSize = rounded;
  }
  const CUInt64 bits = CUInt64::FromValue(static_cast<std::uint64_t>(mftBitmapSize) * 8);
  if (mftRecordCount < bits) BitmapClearRange64(mftRecordCount, bits - mftRecordCount, mftBitmap);
  return zerr::kSuccess;
}

EngineError CNtfsVolume::LoadBadClusters(bool clearFlag) {
  ZNTFS_RETURN_IF_ERROR(LoadSystemFile(ntfs::kBadClusRecord, "$BadClus", ntfs::kData, "$Bad", badClusterRuns,
                                       nullptr, nullptr, true));
  if (clearFlag) checkFlags &= static_cast<std::uint8_t>(~ntfs::kNoBadClusterChecks);
  return zerr::kSuccess;
}

EngineError CNtfsVolume::LoadBitmap(bool clearFlag) {
  ZNTFS_RETURN_IF_ERROR(LoadSystemFile(ntfs::kBitmapRecord, "$Bitmap", ntfs::kData, nullptr, bitmapRuns,
                                       &volumeBitmap, &volumeBitmapSize, false));
  if (DivRoundUp64(totalClusters, 8).Value() > volumeBitmapSize) return ZNTFS_FAIL(25);
  std::uint64_t size = RoundUpTo(volumeBitmapSize, clusterSize);
  const std::uint64_t cover = RoundUp64(DivRoundUp64(clusterLimit, 8), clusterSize).Value();
  size = std::max(size, cover);
  if (size > 0xFFFFFFFFull) return ZNTFS_FAIL(208);
  if (size > volumeBitmapSize) {
    auto* grown = static_cast<std::uint8_t*>(std::realloc(volumeBitmap, static_cast<std::size_t>(size)));
    if (!grown) return ZNTFS_FAIL(2);
    std::memset(grown + volumeBitmapSize, 0, static_cast<std::size_t>(size) - volumeBitmapSize);
    volumeBitmap = grown;
  }
  volumeBitmapSize = static_cast<std::uint32_t>(size);
  const CUInt64 bits = CUInt64::FromValue(size * 8);
  if (totalClusters < bits) BitmapClearRange64(totalClusters, bits - totalClusters, volumeBitmap);
  if (clearFlag) checkFlags &= static_cast<std::uint8_t>(~ntfs::kNoClusterChecks);
  return zerr::kSuccess;
}

EngineError CNtfsVolume::LoadMftMirror() {
  std::uint8_t* mirror = nullptr;
  std::uint32_t length = 0;
  EngineError e = LoadSystemFile(ntfs::kMftMirrRecord, "$MFTMirr", ntfs::kData, nullptr, mftMirrRuns, &mirror,
                                 &length, false);
  if (e == zerr::kSuccess) {
    if (length == 0 || length % mftRecordSize) e = ZNTFS_FAIL(22);
  }
  if (e == zerr::kSuccess) {
    const std::uint64_t compare = std::min<std::uint64_t>(length, mftRecordCount.Value() * mftRecordSize);
    const std::uint64_t clusters = (compare + clusterSize - 1) / clusterSize;
    auto* head = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(clusters * clusterSize)));
    if (!head) {
      e = ZNTFS_FAIL(2);
    } else {
      e = mftRuns.Io(CUInt64(0u), CUInt64::FromValue(clusters), head, ntfs::kRead, 0);
      if (e == zerr::kSuccess && std::memcmp(head, mirror, static_cast<std::size_t>(compare)) != 0) e = ZNTFS_FAIL(22);
      std::free(head);
    }
  }
  std::free(mirror);
  return ZNTFS_PASS(e);
}

EngineError CNtfsVolume::LoadVolumeInformation() {
  CMftRecord record(this);
  ZNTFS_RETURN_IF_ERROR(record.Read(CUInt64(ntfs::kVolumeRecord)));
  ZNTFS_RETURN_IF_ERROR(record.CheckFileName(kNameVolume, 7));
  std::uint8_t* info = FindAttribute(ntfs::kVolumeInformation, nullptr, 0);
  if (!info) return ZNTFS_FAIL(9);
  NtfsAttrHeader v(info);
  if (v.IsNonResident() || v.IsCompressedOrSparse() || v.ValueLength() < 10) return ZNTFS_FAIL(9);
  ntfsVersion = static_cast<std::uint16_t>(v.ResidentValue()[8] << 8 | v.ResidentValue()[9]);
  std::uint8_t* name = FindAttribute(ntfs::kVolumeName, nullptr, 0);
  if (!name) return ZNTFS_FAIL(9);
  NtfsAttrHeader l(name);
  if (l.IsNonResident() || l.IsCompressedOrSparse()) return ZNTFS_FAIL(9);
  const std::uint32_t units = std::min<std::uint32_t>((l.ValueLength() & 0xFFFF) / 2, 128);
  for (std::uint32_t i = 0; i < units; ++i) volumeLabel[i] = ntfs::U16(l.ResidentValue(), 2 * i);
  volumeLabel[units] = 0;
  return zerr::kSuccess;
}

void CNtfsVolume::FillBootSector(std::uint8_t* image) {
  const std::uint64_t unit = bytesPerSector / kSector;
  ntfs::Put64(image, offsetof(ZYNK::NtfsBootSector, totalSectors), partitionSectors / unit - 1);
  ntfs::Put64(image, offsetof(ZYNK::NtfsBootSector, mftCluster), mftRuns.GetFirstLcn().Value());
  ntfs::Put64(image, offsetof(ZYNK::NtfsBootSector, mftMirrCluster), mftMirrRuns.GetFirstLcn().Value());
  ntfs::Put16(image, offsetof(ZYNK::NtfsBootSector, sectorsPerTrack), static_cast<std::uint16_t>(targetDrive.sectorsPerTrack));
  ntfs::Put16(image, offsetof(ZYNK::NtfsBootSector, heads), static_cast<std::uint16_t>(targetDrive.heads));
}

EngineError CNtfsVolume::WriteBootSectors(bool updateMirror, bool announce) {
  // The boot sectors go straight to the disk, after whatever a batch holds.
  ZNTFS_RETURN_IF_ERROR(FlushWrites());
  if (announce) NtfsReportMessage(779);
  std::uint8_t image[kSector];
  EngineError e = AbsRW(bio::kAbsRetry, &sourceDrive, startSector, 1, image);
  if (e != zerr::kSuccess) return ZNTFS_PASS(DiskError(e));
  FillBootSector(image);
  const std::uint32_t flags = bio::kAbsWrite | bio::kAbsRetry | bio::kAbsVerify | writeFlags;
  e = AbsRW(flags, &targetDrive, targetStartSector, 1, image);
  if (e == zerr::kSuccess) e = AbsRW(flags, &targetDrive, GetLastSector(), 1, image);
  if (e != zerr::kSuccess) return ZNTFS_PASS(DiskError(e));
  if (updateMirror) ZNTFS_RETURN_IF_ERROR(UpdateMftMirror(nullptr, nullptr));
  return ZNTFS_PASS(saver.SetProgress(4, 0));
}

EngineError CNtfsVolume::InitHostCallbacks(bool save, bool fromRestart) {
  HostCallbackRequest request{};
  RestartData& restart = RestartRecord();
  if (fromRestart) {
    request.value = ntfs::U16(restart.engineState, kHostValueOffset);
    request.bias = static_cast<std::int16_t>(ntfs::U16(restart.engineState, kHostBiasOffset));
  }
  request.save = save ? 1 : 0;
  request.fromRestart = fromRestart ? 1 : 0;
  CHandleTable& handles = CHandleTable::Instance();
  const ZHandle h = handles.Add(&request, fscore::kHostCallbacksKind);
  const int answer = h ? FsAsk(ntfs::kQuestionHostCallbacks, static_cast<int>(h)) : 0;
  handles.Remove(h);
  if (answer == 0) return NtfsQuietStop;
  if (save && !fromRestart) {
    ntfs::Put16(restart.engineState, kHostValueOffset, request.value);
    ntfs::Put16(restart.engineState, kHostBiasOffset, static_cast<std::uint16_t>(request.bias.Get()));
  }
  const std::int64_t bias = request.bias.Get();
  localTimeOffset = (bias < 0 ? -bias : bias) * 600000000LL;
  if (bias < 0) localTimeOffset = -localTimeOffset;
  hostUserData = request.userData;
  utf16ToUtf8 = handles.Get<NtfsNameConverter>(request.utf16ToUtf8, ntfs::kNameConverterKind);
  utf8ToUtf16 = handles.Get<NtfsNameConverter>(request.utf8ToUtf16, ntfs::kNameConverterKind);
  if (!hostUserData || !utf16ToUtf8 || !utf8ToUtf16) return NtfsQuietStop;
  return zerr::kSuccess;
}

#undef ZNTFS_MODULE
