// The walks over every file of a volume: the consistency scan that proves
// the on-disk bitmaps describe exactly what the files use, the data-moving
// pass that lets the record code relocate runs and then writes fresh
// bitmaps, the marking walk after a restart, and the used-cluster map.
//
// Every walk takes records in one order: $BadClus, the root directory with
// the tree below it, $Bitmap, the used base records 11-15 not reached yet,
// and $MFT last (its runs may change while the others are still read).
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/Bitmap.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsIndex.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/mftscan"

namespace {

// A directory tree deeper than this is taken as damaged rather than walked
// further: each level holds a record and an index on the stack.
constexpr int kMaxWalkDepth = 512;

// Record numbers the tree walk never enters: they are taken in walk order.
bool TakenInOrder(const NtfsFileRef& ref) {
  const CUInt64 n = ref.GetRecordNumber();
  return n.High() == 0 && (n.Low() == ntfs::kMftRecord || n.Low() == ntfs::kBitmapRecord ||
                           n.Low() == ntfs::kBadClusRecord);
}

std::uint8_t* ZeroBuffer(std::uint8_t*& slot, std::size_t bytes) {
  std::free(slot);
  slot = static_cast<std::uint8_t*>(std::calloc(1, bytes ? bytes : 1));
  return slot;
}

const std::uint16_t kPageFile[] = {'p', 'a', 'g', 'e', 'f', 'i', 'l', 'e', '.', 's', 'y', 's'};
const std::uint16_t kHiberFile[] = {'h', 'i', 'b', 'e', 'r', 'f', 'i', 'l', '.', 's', 'y', 's'};

bool SameName12(const std::uint16_t* name, const std::uint16_t* want) {
  for (int i = 0; i < 12; ++i) {
    std::uint16_t c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint16_t>(c + 32);
    if (c != want[i]) return false;
  }
  return true;
}
}  // namespace

EngineError CNtfsVolume::WalkRecord(const NtfsFileRef& reference, std::uint16_t sequence, bool reachedByIndex,
                                    WalkKind kind, int depth) {
  // The restart walk reaches the system files through the root like any
  // other file.
  if (reachedByIndex && kind != WalkKind::kMark && TakenInOrder(reference)) return zerr::kSuccess;
  const CUInt64 number = reference.GetRecordNumber();
  if (kind == WalkKind::kMark) {
    if (!IsRecordFree(number, 0, true)) return zerr::kSuccess;
  } else if (!IsRecordFree(number, 1, true)) {
    return zerr::kSuccess;
  }
  if (depth > kMaxWalkDepth) return ZNTFS_FAIL(37);
  const bool scanning = kind == WalkKind::kScan || kind == WalkKind::kCheck;
  if (scanning && IsRecordFree(number, 0, true)) return ZNTFS_FAIL(20);
  if (scanProgress && kind != WalkKind::kMark) scanProgress->Advance(CUInt64(1u));
  CMftRecord record(this);
  ZNTFS_RETURN_IF_ERROR(record.Read(number));
  if (scanning && record.OwnRef().Sequence() != sequence) return ZNTFS_FAIL(31);
  const bool directory = record.IsDirectory();
  std::unique_ptr<CIndexI30> index;
  if (directory) {
    index.reset(new (std::nothrow) CIndexI30(this));
    if (!index) return ZNTFS_FAIL(2);
    ZNTFS_RETURN_IF_ERROR(index->Open(record, false));
  }
  const std::uint16_t pathLength = scanPathLength;
  switch (kind) {
    case WalkKind::kScan:
    case WalkKind::kCheck: ZNTFS_RETURN_IF_ERROR(record.VerifyAndClaim(true, kind == WalkKind::kCheck)); break;
    case WalkKind::kMove:
      ZNTFS_RETURN_IF_ERROR(RecordBatchPoint());
      ZNTFS_RETURN_IF_ERROR(record.VerifyAndClaim(false, false));
      break;
    case WalkKind::kMark: ZNTFS_RETURN_IF_ERROR(record.MarkAllInUse()); break;
  }
  if (directory) {
    if (kind != WalkKind::kMove && IsNtfs3x() && number == CUInt64(11u)) listExtendRecords = 1;
    index->Rewind();
    EngineError error = zerr::kSuccess;
    for (std::uint8_t* e = index->NextEntry(nullptr, false, &error); e; e = index->NextEntry(e, false, &error)) {
      const NtfsFileRef child = NtfsFileRef::Load(e);
      const EngineError r = WalkRecord(child, child.Sequence(), true, kind, depth + 1);
      if (r != zerr::kSuccess) {
        listExtendRecords = 0;
        return ZNTFS_PASS(r);
      }
    }
    listExtendRecords = 0;
    if (error != zerr::kSuccess) return ZNTFS_PASS(error);
    if (kind != WalkKind::kMark && kind != WalkKind::kMove) ++directoryCount;
  } else if (kind != WalkKind::kMark && kind != WalkKind::kMove) {
    ++fileCount;
  }
  if (kind == WalkKind::kMark && scanProgress) scanProgress->Advance(CUInt64(1u));
  scanPathLength = pathLength;
  if (pathLength < sizeof scanPath / sizeof scanPath[0]) scanPath[pathLength] = 0;
  return zerr::kSuccess;
}

EngineError CNtfsVolume::WalkSweep(WalkKind kind) {
  for (std::uint32_t r = firstSweepRecord; r <= 15; ++r) {
    const bool skip = kind == WalkKind::kMark ? !IsRecordFree(CUInt64(r), 0, true)
                                              : IsRecordFree(CUInt64(r), 0, true) || !IsRecordFree(CUInt64(r), 1, true);
    if (skip) continue;
    ZNTFS_RETURN_IF_ERROR(ReadRecord(CUInt64(r), ntfs::kRead, 0, nullptr));
    const std::uint8_t* raw = currentRecord;
    // Reserved records may be blank or torn; only sound base records count.
    if (ntfs::U32(raw, 0) != ntfs::kSignatureFile || !(ntfs::U16(raw, 22) & ntfs::kRecordInUse) ||
        !NtfsFileRef::Load(raw + 32).IsNull())
      continue;
    ZNTFS_RETURN_IF_ERROR(WalkRecord(NtfsFileRef::FromValue(r), static_cast<std::uint16_t>(r), true, kind, 0));
  }
  return zerr::kSuccess;
}

EngineError CNtfsVolume::ScanMftClusters(std::uint32_t checkOnlyMode, bool progress) {
  const bool checkOnly = checkOnlyMode != 0;
  const WalkKind kind = checkOnly ? WalkKind::kCheck : WalkKind::kScan;
  scanPath[0] = '\\';
  scanPath[1] = 0;
  scanPathLength = 1;
  usedRecordCount = CUInt64(0u);
  usedRecordCount = CountUsedRecords(0);
  claimedRecords = CUInt64(0u);
  directoryCount = fileCount = encryptedCount = CUInt64(0u);
  if (!checkOnly) {
    recordBalance = 0;
    spareRecords = 0;
    if (!ZeroBuffer(workBitmap, volumeBitmapSize)) return ZNTFS_FAIL(2);
    std::memcpy(workBitmap, volumeBitmap, volumeBitmapSize);
    freeRunCursor = CUInt64(0u);
  }
  if (!ZeroBuffer(visitedRecords, mftBitmapSize) || !ZeroBuffer(claimedClusters, volumeBitmapSize))
    return ZNTFS_FAIL(2);
  CNtfsProgress meter(777, usedRecordCount, progress ? &scanProgress : nullptr);
  ZNTFS_RETURN_IF_ERROR(WalkRecord(NtfsFileRef::FromValue(ntfs::kBadClusRecord), ntfs::kBadClusRecord, false, kind, 0));
  if (!checkOnly) rootWalked = 1;
  ZNTFS_RETURN_IF_ERROR(WalkRecord(NtfsFileRef::FromValue(ntfs::kRootRecord), ntfs::kRootRecord, true, kind, 0));
  const std::uint8_t rootState = rootWalked;
  if (!checkOnly) claimedAtRoot = claimedRecords;
  ZNTFS_RETURN_IF_ERROR(WalkRecord(NtfsFileRef::FromValue(ntfs::kBitmapRecord), ntfs::kBitmapRecord, false, kind, 0));
  ZNTFS_RETURN_IF_ERROR(WalkSweep(kind));
  ZNTFS_RETURN_IF_ERROR(WalkRecord(NtfsFileRef::FromValue(ntfs::kMftRecord), 1, false, kind, 0));
  if (!checkOnly) rootWalked = rootState;

  if (usedRecordCount != claimedRecords || std::memcmp(mftBitmap, visitedRecords, mftBitmapSize) != 0) {
    if (IsDebugLogOpen())
      DebugLogPrintf("NTFS Error: used records %lu, reached %lu\n", static_cast<unsigned long>(usedRecordCount.Value()),
                     static_cast<unsigned long>(claimedRecords.Value()));
    return ZNTFS_FAIL(26);
  }
  CUInt64 first(0u), count(0u);
  if (BitmapCompare64(volumeBitmap, claimedClusters, AsCUInt64(volumeBitmapSize), first, count) && first < totalClusters) {
    const bool used = BitmapTest64(first, volumeBitmap);
    if (IsDebugLogOpen())
      DebugLogPrintf("NTFS Error: Bitmaps differ: first 0x%lx (Used %d, Checked %d), total 0x%lx \n",
                     static_cast<unsigned long>(first.Value()), used ? 1 : 0,
                     BitmapTest64(first, claimedClusters) ? 1 : 0, static_cast<unsigned long>(count.Value()));
    // The one difference let through: a single cluster marked used that no
    // file claims and that holds a left-over copy of a boot sector.
    bool bootCopy = false;
    if (count == 1u && first != 0u && used) {
      std::uint8_t sector[bio::kSectorSize];
      const std::uint64_t base = startSector + first.Value() * sectorsPerCluster;
      for (std::uint32_t s = 0; s < sectorsPerCluster && !bootCopy; ++s) {
        if (AbsRW(bio::kAbsRetry, &sourceDrive, base + s, 1, sector) != 0) break;
        bootCopy = strncasecmp(reinterpret_cast<const char*>(sector + 3), "NTFS    ", 8) == 0;
      }
    }
    if (!bootCopy) return ZNTFS_FAIL(44);
    if (IsDebugLogOpen()) DebugLogPrintf("NTFS Error: This is boot!\n");
    BitmapClear64(first, volumeBitmap);
  }
  if (!checkOnly && savedMftRuns.GetClusterCount() == 0u) ZNTFS_RETURN_IF_ERROR(savedMftRuns.Assign(mftRuns, false));
  if (!checkOnly && mode == ntfs::kModeResizeToDisk) {
    std::free(targetWritten);
    targetWritten = claimedClusters;
    std::memset(targetWritten, 0, volumeBitmapSize);
  } else {
    std::free(claimedClusters);
  }
  claimedClusters = nullptr;
  if (!checkOnly) {
    CUInt64 limit = usedRecordCount + spareRecords;
    if (limit < mftRecordCount) limit = mftRecordCount;
    if (recordsPerCluster > 1) limit = RoundUp64(limit, recordsPerCluster);
    mftRecordLimit = limit;
    std::uint64_t bytes = RoundUpPow2(DivRoundUp64(limit, 8), 8).Value();
    bytes = (bytes + clusterSize - 1) / clusterSize * clusterSize;
    if (bytes > 0xFFFFFFFFull) return ZNTFS_FAIL(2);
    newMftBitmapSize = static_cast<std::uint32_t>(bytes);
    if (!ZeroBuffer(newMftBitmap, newMftBitmapSize)) return ZNTFS_FAIL(2);
  }
  checkFlags |= 0x17;
  if (mode == ntfs::kModeToFat && encryptedCount != 0u) {
    NtfsReportMessage(789, static_cast<unsigned long>(encryptedCount.Value()));
    return ZNTFS_FAIL(104);
  }
  return zerr::kSuccess;
}

EngineError CNtfsVolume::WriteBitmapOver(CRunList& runs, const std::uint8_t* bits, std::uint64_t bytes) {
  const CUInt64 clusters = runs.GetClusterCount();
  if (clusters == 0u) return ZNTFS_FAIL(9);
  const std::uint64_t room = clusters.Value() * clusterSize;
  if (room > 0xFFFFFFFFull) return ZNTFS_FAIL(2);
  auto* buffer = static_cast<std::uint8_t*>(std::calloc(1, static_cast<std::size_t>(room)));
  if (!buffer) return ZNTFS_FAIL(2);
  std::memcpy(buffer, bits, static_cast<std::size_t>(std::min(room, bytes)));
  const EngineError e = runs.Io(runs.GetFirstVcn(), clusters, buffer, ntfs::kWrite, 0);
  std::free(buffer);
  return ZNTFS_PASS(e);
}

EngineError CNtfsVolume::MoveData() {
  NtfsReportMessage(747);
  claimedRecords = CUInt64(0u);
  recordBalance = 0;
  spareRecords = 0;
  if (!workBitmap && !ZeroBuffer(workBitmap, volumeBitmapSize)) return ZNTFS_FAIL(2);
  std::memcpy(workBitmap, volumeBitmap, volumeBitmapSize);
  freeRunCursor = CUInt64(0u);
  if (!newMftBitmap && !ZeroBuffer(newMftBitmap, newMftBitmapSize)) return ZNTFS_FAIL(2);
  std::memset(newMftBitmap, 0, newMftBitmapSize);
  std::memcpy(newMftBitmap, mftBitmap, std::min(newMftBitmapSize, mftBitmapSize));
  recordCursor = CUInt64(0u);
  if (!ZeroBuffer(visitedRecords, mftBitmapSize)) return ZNTFS_FAIL(2);
  if (mode == ntfs::kModeResizeToDisk) {
    if (!targetWritten && !ZeroBuffer(targetWritten, volumeBitmapSize)) return ZNTFS_FAIL(2);
    std::memset(targetWritten, 0, volumeBitmapSize);
  }
  {
    CNtfsProgress meter(747, usedRecordCount, &scanProgress);
    ZNTFS_RETURN_IF_ERROR(
        WalkRecord(NtfsFileRef::FromValue(ntfs::kBadClusRecord), 0, false, WalkKind::kMove, 0));
    // The files below the root switch to their moved data in batches.
    BeginRecordBatch();
    EngineError e = WalkRecord(NtfsFileRef::FromValue(ntfs::kRootRecord), 0, true, WalkKind::kMove, 0);
    if (e == zerr::kSuccess) e = EndRecordBatch();
    if (e != zerr::kSuccess) DropRecordBatch();
    ZNTFS_RETURN_IF_ERROR(e);
    ZNTFS_RETURN_IF_ERROR(WalkRecord(NtfsFileRef::FromValue(ntfs::kBitmapRecord), 0, false, WalkKind::kMove, 0));
    ZNTFS_RETURN_IF_ERROR(WalkSweep(WalkKind::kMove));
    ZNTFS_RETURN_IF_ERROR(WalkRecord(NtfsFileRef::FromValue(ntfs::kMftRecord), 0, false, WalkKind::kMove, 0));
  }
  if (mode == ntfs::kModeResizeToDisk) ZNTFS_RETURN_IF_ERROR(FlushClusterBuffer());
  const CUInt64 bits = AsCUInt64(std::uint64_t{volumeBitmapSize} * 8);
  if (clusterLimit < bits) MarkClustersUsed(clusterLimit, bits - clusterLimit, 2);
  if (mode == ntfs::kModeResizeToDisk) knownBadRuns.MarkInBitmap(false, nullptr, 2);
  // The write journal's save area belongs to no file: free on disk.
  MarkClustersFree(saver.AreaStart(), saver.AreaClusters(), 2);
  FreeRestartStorage();
  // A resume rebuilds both bitmaps from the files: their writes go in one
  // sync, before the step that says they are written. A verified write
  // reads back from the disk at once.
  const std::uint8_t ioFlags = targetDrive.ioFlags;
  const bool deferred = !(ioFlags & bio::kIoNoFlush) && !(writeFlags & bio::kAbsVerify);
  if (deferred) targetDrive.ioFlags = ioFlags | bio::kIoNoFlush;
  EngineError e = WriteBitmapOver(bitmapRuns, workBitmap, volumeBitmapSize);
  const CUInt64 recordBits = AsCUInt64(std::uint64_t{newMftBitmapSize} * 8);
  if (mftRecordLimit < recordBits) BitmapClearRange64(mftRecordLimit, recordBits - mftRecordLimit, newMftBitmap);
  if (e == zerr::kSuccess) e = WriteBitmapOver(mftBitmapRuns, newMftBitmap, newMftBitmapSize);
  targetDrive.ioFlags = ioFlags;
  ZNTFS_RETURN_IF_ERROR(e);
  if (deferred && SyncDrive(&targetDrive) != 0) return ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError));
  return ZNTFS_PASS(saver.SetProgress(3, 0));
}

EngineError CNtfsVolume::MarkTreeInUse(const NtfsFileRef& reference) {
  return ZNTFS_PASS(WalkRecord(reference, reference.Sequence(), false, WalkKind::kMark, 0));
}

std::uint8_t* CNtfsVolume::CopyClusterBitmap(bool excludePagingFiles) {
  if (!volumeBitmap || volumeBitmapSize == 0) return nullptr;
  auto* copy = static_cast<std::uint8_t*>(std::malloc(volumeBitmapSize));
  if (!copy) return nullptr;
  std::memcpy(copy, volumeBitmap, volumeBitmapSize);
  if (!excludePagingFiles) return copy;
  if (LoadMft(false, false) != zerr::kSuccess) return copy;
  // Only the root's paging and hibernation files are left out; any failure
  // on the way keeps what was cleared so far.
  CMftRecord root(this);
  if (root.Read(CUInt64(ntfs::kRootRecord)) != zerr::kSuccess) return copy;
  CIndexI30 index(this);
  if (index.Open(root, false) != zerr::kSuccess) return copy;
  // The names first, then the files' records.
  std::uint64_t found[4] = {};
  int n = 0;
  index.Rewind();
  EngineError error = zerr::kSuccess;
  for (std::uint8_t* e = index.NextEntry(nullptr, false, &error); e && n < 4; e = index.NextEntry(e, false, &error)) {
    const std::uint8_t* key = ntfs::EntryKey(e);
    if (key[ntfs::kFnNameLength] != 12) continue;
    const std::uint8_t* text = key + ntfs::kFnName;
    std::uint16_t name[12];
    for (int i = 0; i < 12; ++i) name[i] = ntfs::U16(text, 2 * i);
    if (SameName12(name, kPageFile) || SameName12(name, kHiberFile))
      found[n++] = NtfsFileRef::Load(e).GetRecordNumber().Value();
  }
  for (int i = 0; i < n; ++i) {
    if (i > 0 && found[i] == found[i - 1]) continue;
    CMftRecord file(this);
    if (file.Read(AsCUInt64(found[i])) != zerr::kSuccess || file.LoadAttributes(false, true) != zerr::kSuccess) break;
    if (CAttribute* data = file.FindAttribute(ntfs::kData); data && data->IsNonResident())
      data->Runs().MarkInBitmap(true, copy, 0);
    file.RemoveAllAttributes();
  }
  return copy;
}

// ---- the cluster mover of the data-moving pass ----

EngineError CNtfsVolume::ReadPending() {
  if (pendingReadCount == 0u) return zerr::kSuccess;
  if (!ioBuffer) return ZNTFS_FAIL(51);
  std::uint8_t* at = ioBuffer + pendingReadFill.Value() * clusterSize;
  ZNTFS_RETURN_IF_ERROR(ClusterIo(pendingReadLcn, pendingReadCount, at, ntfs::kRead, 0));
  pendingReadFill += pendingReadCount;
  pendingReadCount = CUInt64(0u);
  return zerr::kSuccess;
}

EngineError CNtfsVolume::CopyClusters(const CUInt64& source, const CUInt64& count, const CUInt64& destination) {
  if (!ioBuffer || ioBufferClusters == 0u) return ZNTFS_FAIL(51);
  const std::uint64_t capacity = ioBufferClusters.Value();
  std::uint64_t s = source.Value(), d = destination.Value(), n = count.Value();
  while (n) {
    std::uint64_t take = 0;
    const std::uint64_t writing = pendingWriteCount.Value();
    if (writing == 0) {
      take = std::min(n, capacity);
      pendingReadFill = CUInt64(0u);
      pendingReadLcn = AsCUInt64(s);
      pendingReadCount = AsCUInt64(take);
      pendingWriteLcn = AsCUInt64(d);
      pendingWriteCount = AsCUInt64(take);
    } else if (d == pendingWriteLcn.Value() + writing && writing < capacity) {
      // The destination continues the batch: the source joins the pending
      // read when it continues it too, else that read is done first.
      take = std::min(n, capacity - writing);
      if (s != pendingReadLcn.Value() + pendingReadCount.Value()) {
        ZNTFS_RETURN_IF_ERROR(ReadPending());
        pendingReadLcn = AsCUInt64(s);
      }
      pendingReadCount += AsCUInt64(take);
      pendingWriteCount += AsCUInt64(take);
    } else {
      ZNTFS_RETURN_IF_ERROR(FlushClusterBuffer());
      continue;
    }
    s += take;
    d += take;
    n -= take;
  }
  return zerr::kSuccess;
}

EngineError CNtfsVolume::FlushClusterBuffer() {
  if (pendingWriteCount == 0u) return zerr::kSuccess;
  EngineError e = ReadPending();
  // Moved clusters go to free space and need not be durable one by one:
  // the disk layer syncs them before its next flushed write, the one that
  // names their new place. A verified write still reads back from the disk.
  const std::uint8_t ioFlags = targetDrive.ioFlags;
  if (!(writeFlags & bio::kAbsVerify)) targetDrive.ioFlags = ioFlags | bio::kIoNoFlush;
  if (e == zerr::kSuccess) e = ClusterIo(pendingWriteLcn, pendingWriteCount, ioBuffer, ntfs::kWrite, 0);
  targetDrive.ioFlags = ioFlags;
  const std::uint64_t sectors = pendingWriteCount.Value() * sectorsPerCluster;
  if (m_recordBatch) m_batchMovedSectors += sectors;
  // The next sync (the batch's, or the job's at its end) waits for less
  // when the disk writes the data while the pass goes on.
  if (!(writeFlags & bio::kAbsVerify) || (ioFlags & bio::kIoNoFlush)) m_movedWriteback.Wrote(targetDrive, sectors);
  pendingReadFill = pendingReadCount = pendingWriteCount = CUInt64(0u);
  return ZNTFS_PASS(e);
}

#undef ZNTFS_MODULE
