// Record and cluster bitmaps by kind, record allocation and the searches for
// free clusters. Every test and change stays inside its bitmap.
#include <algorithm>
#include <cstring>

#include "common/Bitmap.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/mftread"

namespace {

// The bit range [first, first + count) clipped to a bitmap of `bytes` bytes.
bool Clip(const CUInt64& first, const CUInt64& count, std::uint64_t bytes, CUInt64& outCount) {
  const std::uint64_t bits = bytes * 8;
  if (first.Value() >= bits || count == 0u) return false;
  outCount = AsCUInt64(std::min(count.Value(), bits - first.Value()));
  return true;
}

// Free clusters are those clear in both the working and the on-disk bitmap.
class FreeScan {
 public:
  FreeScan(const std::uint8_t* work, std::uint64_t workBytes, const std::uint8_t* disk, std::uint64_t diskBytes,
           std::uint64_t limit)
      : m_work(work), m_disk(disk), m_limit(std::min({limit, workBytes * 8, diskBytes * 8})) {
    if (!work || !disk) m_limit = 0;
  }
  std::uint64_t Limit() const { return m_limit; }
  // 64 bits of "used" from bit `at` on (bits past the limit count as used).
  std::uint64_t UsedWord(std::uint64_t at) const {
    std::uint64_t used = 0;
    const std::uint64_t n = std::min<std::uint64_t>(64, m_limit - at);
    if (at % 8 == 0 && n == 64) {
      std::uint64_t a, b;
      std::memcpy(&a, m_work + at / 8, 8);
      std::memcpy(&b, m_disk + at / 8, 8);
      return a | b;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t c = at + i;
      const bool u = ((m_work[c / 8] | m_disk[c / 8]) >> (c % 8)) & 1;
      used |= static_cast<std::uint64_t>(u) << i;
    }
    if (n < 64) used |= ~std::uint64_t{0} << n;
    return used;
  }
  bool IsFree(std::uint64_t c) const { return c < m_limit && !((m_work[c / 8] | m_disk[c / 8]) >> (c % 8) & 1); }
  // The first free cluster at or after `from`, or the limit.
  std::uint64_t NextFree(std::uint64_t from) const {
    std::uint64_t at = from;
    while (at < m_limit && at % 8) {
      if (IsFree(at)) return at;
      ++at;
    }
    while (at < m_limit) {
      const std::uint64_t used = UsedWord(at);
      if (used != ~std::uint64_t{0}) return std::min(m_limit, at + static_cast<std::uint64_t>(__builtin_ctzll(~used)));
      at += 64;
    }
    return m_limit;
  }
  // Free clusters from `from` on, at most `most`.
  std::uint64_t RunLength(std::uint64_t from, std::uint64_t most) const {
    std::uint64_t n = 0;
    std::uint64_t at = from;
    while (n < most && at < m_limit && at % 8) {
      if (!IsFree(at)) return n;
      ++at;
      ++n;
    }
    while (n < most && at < m_limit) {
      const std::uint64_t used = UsedWord(at);
      if (used) {
        n += static_cast<std::uint64_t>(__builtin_ctzll(used));
        return std::min(n, most);
      }
      n += 64;
      at += 64;
    }
    return std::min(n, most);
  }

 private:
  const std::uint8_t* m_work;
  const std::uint8_t* m_disk;
  std::uint64_t m_limit;
};
}  // namespace

// ---- records ----

std::uint8_t* CNtfsVolume::RecordBitmapOf(int kind, std::uint64_t& bytes) {
  bytes = kind == 2 ? newMftBitmapSize : mftBitmapSize;
  switch (kind) {
    case 0: return mftBitmap;
    case 1: return visitedRecords;
    case 2: return newMftBitmap;
    default: bytes = 0; return nullptr;
  }
}

bool CNtfsVolume::IsRecordFree(const CUInt64& n, int kind, bool force) {
  if (kind == 0 && (checkFlags & ntfs::kNoRecordBitmap) && !force) return false;
  std::uint64_t bytes = 0;
  const std::uint8_t* bitmap = RecordBitmapOf(kind, bytes);
  if (!bitmap) return false;
  if (n.Value() / 8 >= bytes) return true;
  return !BitmapTest64(n, bitmap);
}

void CNtfsVolume::MarkRecordUsed(const CUInt64& n, int kind, bool force) {
  if ((kind == 0 || kind == 1) && IsRecordFree(n, kind, force)) ++claimedRecords;
  std::uint64_t bytes = 0;
  std::uint8_t* bitmap = RecordBitmapOf(kind, bytes);
  if (bitmap && n.Value() / 8 < bytes) BitmapSet64(n, bitmap);
}

void CNtfsVolume::MarkRecordFree(const CUInt64& n, int kind) {
  std::uint64_t bytes = 0;
  std::uint8_t* bitmap = RecordBitmapOf(kind, bytes);
  if (bitmap && n.Value() / 8 < bytes) BitmapClear64(n, bitmap);
}

CUInt64 CNtfsVolume::CountUsedRecords(int kind) {
  if (usedRecordCount != 0u) return usedRecordCount;
  std::uint64_t used = 0;
  const std::uint64_t records = mftRecordCount.Value();
  std::uint64_t bytes = 0;
  const std::uint8_t* bitmap = RecordBitmapOf(kind, bytes);
  if (kind == 0 && (checkFlags & ntfs::kNoRecordBitmap)) {
    used = records;
  } else if (bitmap) {
    // Records past the bitmap count as free.
    used = BitmapCountSet64(bitmap, AsCUInt64(0), AsCUInt64(std::min(records, bytes * 8))).Value();
  } else {
    used = records;
  }
  return AsCUInt64(std::max<std::uint64_t>(used, 16));
}

EngineError CNtfsVolume::AllocateRecord(NtfsFileRef& reference, bool system) {
  for (int round = 0; round < 2; ++round) {
    for (int pass = 0; pass < 2; ++pass) {
      if (!system) {
        if (recordCursor < firstUserRecord) recordCursor = firstUserRecord;
        if (recordCursor < recordSkipFrom) recordCursor = recordSkipFrom;
      } else {
        recordCursor = 16u;
      }
      for (; recordCursor < mftRecordLimit; ++recordCursor) {
        if (!IsRecordFree(recordCursor, 2, false)) continue;
        if (!system && recordsToSkip) {
          --recordsToSkip;
          recordSkipFrom = recordCursor + 1u;
          continue;
        }
        const CUInt64 r = recordCursor;
        MarkRecordUsed(r, 2, false);
        reference.Set(r.Low(), static_cast<std::uint16_t>(r.High()), 1);
        recordCursor = r + 1u;
        if (recordCursor >= mftRecordLimit) recordCursor = 0u;
        return zerr::kSuccess;
      }
      recordCursor = 0u;
    }
    if (firstUserRecord <= 16) break;
    firstUserRecord = 16;
  }
  return ZNTFS_FAIL(45);
}

// ---- clusters ----

std::uint8_t* CNtfsVolume::ClusterBitmapOf(int kind, std::uint64_t& bytes) {
  bytes = volumeBitmapSize;
  switch (kind) {
    case 0: return volumeBitmap;
    case 1: return claimedClusters;
    case 2: bytes = GetBitmapSize(); return workBitmap;
    case 3: return targetWritten;
    default: bytes = 0; return nullptr;
  }
}

namespace {
// A range that reaches past its bitmap (or wraps) counts as both used and free.
bool PastBitmap(const CUInt64& first, const CUInt64& count, std::uint64_t bytes) {
  return (first.Value() + count.Value() - 1) / 8 >= bytes || first.Value() + count.Value() < first.Value();
}
}  // namespace

bool CNtfsVolume::HasUsedClusters(const CUInt64& first, const CUInt64& count, int kind) {
  if (checkFlags & ntfs::kNoClusterChecks) return true;
  std::uint64_t bytes = 0;
  const std::uint8_t* bitmap = kind == 3 ? nullptr : ClusterBitmapOf(kind, bytes);
  if (!bitmap || count == 0u) return false;
  return PastBitmap(first, count, bytes) || !BitmapIsClear64(bitmap, first, count);
}

bool CNtfsVolume::HasFreeClusters(const CUInt64& first, const CUInt64& count, int kind) {
  if (checkFlags & ntfs::kNoClusterChecks) return false;
  std::uint64_t bytes = 0;
  const std::uint8_t* bitmap = ClusterBitmapOf(kind, bytes);
  if (!bitmap || count == 0u) return false;
  return PastBitmap(first, count, bytes) || !BitmapIsSet64(bitmap, first, count);
}

void CNtfsVolume::MarkClustersUsed(const CUInt64& first, const CUInt64& count, int kind) {
  std::uint64_t bytes = 0;
  std::uint8_t* bitmap = ClusterBitmapOf(kind, bytes);
  CUInt64 n;
  if (bitmap && Clip(first, count, bytes, n)) BitmapSetRange64(first, n, bitmap);
}

void CNtfsVolume::MarkClustersFree(const CUInt64& first, const CUInt64& count, int kind) {
  std::uint64_t bytes = 0;
  std::uint8_t* bitmap = kind == 3 ? nullptr : ClusterBitmapOf(kind, bytes);
  CUInt64 n;
  if (bitmap && Clip(first, count, bytes, n)) BitmapClearRange64(first, n, bitmap);
}

bool CNtfsVolume::IsBadClusterRange(const CUInt64& lcn, const CUInt64& count) const {
  if (checkFlags & ntfs::kNoBadClusterChecks) return false;
  return badClusterRuns.Intersects(lcn, count);
}

bool CNtfsVolume::IsInBadClusterList(const CUInt64& lcn, const CUInt64& count) const {
  return knownBadRuns.Intersects(lcn, count);
}

EngineError CNtfsVolume::FindFreeRun(CUInt64& start, CUInt64& count, bool exact, bool accept16, bool longest) {
  const FreeScan scan(workBitmap, GetBitmapSize(), volumeBitmap, volumeBitmapSize, GetClusterLimit()->Value());
  const std::uint64_t limit = scan.Limit();
  const std::uint64_t want = count.Value();
  auto take = [&](std::uint64_t at, std::uint64_t n) {
    start = AsCUInt64(at);
    count = AsCUInt64(n);
    MarkClustersUsed(start, count, 2);
    return zerr::kSuccess;
  };
  if (start.Value() < limit && scan.IsFree(start.Value())) {
    const std::uint64_t run = scan.RunLength(start.Value(), want);
    if (!exact || run >= want || (accept16 && run >= 16)) return take(start.Value(), std::min(want, run));
  }
  if (exact || accept16) {
    std::uint64_t bestAt = 0;
    std::uint64_t bestLength = 0;
    for (std::uint64_t p = scan.NextFree(freeRunCursor.Value()); p < limit; p = scan.NextFree(p)) {
      const std::uint64_t run = scan.RunLength(p, want);
      if (run >= want) return take(p, want);
      if (accept16 && run >= 16) return take(p, run);
      if (longest && run > bestLength) {
        bestAt = p;
        bestLength = run;
      }
      p += run;
    }
    if (accept16) return ZNTFS_FAIL(48);
    if (longest && bestLength) return take(bestAt, bestLength);
  }
  const std::uint64_t p = scan.NextFree(freeRunCursor.Value());
  if (p >= limit || want == 0) return ZNTFS_FAIL(42);
  const std::uint64_t run = scan.RunLength(p, want);
  freeRunCursor = AsCUInt64(p + run);
  return take(p, run);
}

EngineError CNtfsVolume::FindFreeRangeAtEnd(CUInt64& first, const CUInt64& count) {
  const std::uint64_t n = count.Value();
  const std::uint64_t top = saveAreaTop.Value();
  if (n == 0 || n >= top) return ZNTFS_FAIL(49);
  auto taken = [&](std::uint64_t c) {
    if (!volumeBitmap || c / 8 >= volumeBitmapSize || BitmapTest64(AsCUInt64(c), volumeBitmap)) return true;
    // During a conversion to FAT only clusters of the FAT data area qualify.
    if (fatTable) return LcnToFatCluster(AsCUInt64(c)) < 2;
    return !workBitmap || c / 8 >= GetBitmapSize() || BitmapTest64(AsCUInt64(c), workBitmap);
  };
  std::uint64_t f = top - n;
  while (f > 0) {
    if (taken(f)) {
      --f;
      continue;
    }
    std::uint64_t q = 1;
    while (q < n && !taken(f + q)) ++q;
    if (q == n) {
      first = AsCUInt64(f);
      saveAreaTop = AsCUInt64(f);
      return zerr::kSuccess;
    }
    if (f + q <= n) return ZNTFS_FAIL(49);
    f -= n - q + 1;
  }
  return ZNTFS_FAIL(49);
}

#undef ZNTFS_MODULE
