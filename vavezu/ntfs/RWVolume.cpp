/*
 * Lays an empty NTFS volume onto a sector range by running the same building code twice. Format
 * fixes the geometry, then a sizing pass places the system files in a working copy of the cluster
 * bitmap and lays out their records without writing file data; a second pass reuses the run lists
 * found and writes. The passes communicate through members: the five system run lists, the record
 * count, the bitmaps, and the count of spare records that record saves ask for. Attribute objects
 * are members too, filled and reused for one record after another, so a record has to be saved
 * before the next is started. Within a pass the order is ordinary records, root index, root
 * record, record 0, and last the bitmaps and boot sectors.
 */
#include "vavezu/ntfs/RWVolume.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>

#include "bio/BlockDevices.h"
#include "bootcode/BootCode.h"
#include "common/Bitmap.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/WideStrings.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsUpcase.h"
#include "ZYNK_SDK/src/api/SurfaceVerify.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/mftwrite"

namespace {
constexpr std::uint32_t kUpcaseBytes = 131072;
// The second copy of the descriptors starts at 0x40000 and ends after its second entry: 0x80 + 124
// = 0xFC bytes further on.
constexpr std::uint32_t kSdsBytes = 0x400FC;
constexpr std::uint32_t kIndexBlockBytes = 4096;
// Turns Unix time, once scaled to 100 ns units, into NT time, which counts from 1601.
constexpr std::uint64_t kNtEpochOffset = 116444736000000000ull;

// A file reference pairs a record number with that record's sequence number. For the root and
// $Extend the two are equal, as WriteRootRecord and WriteSimpleRecord save them.
const NtfsFileRef kRootRef = NtfsFileRef::Of(5, 5);
const NtfsFileRef kExtendRef = NtfsFileRef::Of(11, 11);

// A boot program with the boot sector's role kept minimal: it stops the
// machine, since this writer installs no loader.

std::uint8_t *ZeroBuffer(std::uint64_t bytes) {
  // At least one byte is requested, so a null result means out of memory and not a size of zero.
  // The caller releases the buffer with std::free.
  return static_cast<std::uint8_t *>(std::calloc(1, static_cast<std::size_t>(std::max<std::uint64_t>(bytes, 1))));
}

// One self-relative descriptor entry of $SDS: owner and group
// Administrators, a DACL granting `mask` to SYSTEM and Administrators.
void PutSdsEntry(std::uint8_t *e, std::uint32_t hash, std::uint32_t id, std::uint64_t offset, std::uint32_t mask) {
  // Only the non-zero fields are stored, so `e` has to point into zeroed memory; the ACE type
  // "allow" and the ACE flags, for example, are zeros left in place. The hash is passed in and not
  // computed here, so a change to the descriptor bytes also needs new hashes in MakeSecureData.
  ntfs::Put32(e, 0, hash);
  ntfs::Put32(e, 4, id);
  ntfs::Put64(e, 8, offset);
  // The entry length counts its own 20-byte header and the descriptor: 20 + (20 + 52 + 16 + 16) =
  // 124.
  ntfs::Put32(e, 16, 124);
  std::uint8_t *d = e + 20;
  d[0] = 1;
  // 0x8004 says that the descriptor is self-relative (0x8000) and has a DACL (0x0004). The offsets
  // that follow count from `d`, not from the entry header.
  ntfs::Put16(d, 2, 0x8004);
  // Layout: header 20, DACL 52 at 20, owner 16 at 72, group 16 at 88.
  ntfs::Put32(d, 4, 72);
  ntfs::Put32(d, 8, 88);
  ntfs::Put32(d, 16, 20);
  std::uint8_t *acl = d + 20;
  acl[0] = 2;
  // The ACL size is its 8-byte header plus both ACEs: 8 + 20 + 24 = 52. Another ACE would change
  // this, the ACE count, the owner and group offsets and the entry length.
  ntfs::Put16(acl, 2, 52);
  ntfs::Put16(acl, 4, 2);
  std::uint8_t *ace = acl + 8;
  // SYSTEM (S-1-5-18): 20-byte ACE.
  ntfs::Put16(ace, 2, 20);
  ntfs::Put32(ace, 4, mask);
  // The SID starts 8 bytes into the ACE: revision, number of sub-authorities, then a 6-byte
  // big-endian authority whose last byte, at 15, holds the 5.
  ace[8] = 1;
  ace[9] = 1;
  ace[15] = 5;
  ntfs::Put32(ace, 16, 18);
  ace += 20;
  // Administrators (S-1-5-32-544): 24-byte ACE.
  ntfs::Put16(ace, 2, 24);
  ntfs::Put32(ace, 4, mask);
  ace[8] = 1;
  ace[9] = 2;
  ace[15] = 5;
  ntfs::Put32(ace, 16, 32);
  ntfs::Put32(ace, 20, 544);
  // Owner and group are the same SID with two sub-authorities, 8 + 2 * 4 = 16 bytes each.
  for (std::uint32_t at : {72u, 88u}) {
    std::uint8_t *sid = d + at;
    sid[0] = 1;
    sid[1] = 2;
    sid[7] = 5;
    ntfs::Put32(sid, 8, 32);
    ntfs::Put32(sid, 12, 544);
  }
}
}  // namespace

CNtfsRWVolume::CNtfsRWVolume()
    : stdInfoAttr(this),
      fileNameAttr(this),
      indexNameAttr(this),
      securityAttr(this),
      volumeNameAttr(this),
      volumeInfoAttr(this),
      dataAttr(this),
      bootRuns(this, false),
      rootIndex(this) {
  // The high byte is the major version and the low byte the minor one, so this is 1.2. It stands
  // until SetupGeometry accepts another version.
  ntfsVersion = 0x0102;
  mode = ntfs::kModeWriter;
  // These references are held for the whole life of the volume and given back in the destructor,
  // so the member objects can be put into one CMftRecord after another.
  for (CAttribute *a :
       {&stdInfoAttr, &fileNameAttr, &indexNameAttr, &securityAttr, &volumeNameAttr, &volumeInfoAttr, &dataAttr})
    a->AddRef();
}

CNtfsRWVolume::~CNtfsRWVolume() {
  for (CAttribute *a :
       {&stdInfoAttr, &fileNameAttr, &indexNameAttr, &securityAttr, &volumeNameAttr, &volumeInfoAttr, &dataAttr})
    a->Release();
  std::free(m_recordImage);
}

// ---- record, cluster and allocation operations ----

EngineError CNtfsRWVolume::ReadRecord(const CUInt64 &recordNumber, std::uint32_t flags, std::uint32_t useJournal,
                                      CRunList *runList) {
  return CNtfsVolume::ReadRecord(recordNumber, flags, useJournal, runList);
}

// Every cluster transfer passes two checks before it reaches a disk: a range touching a bad
// cluster fails with 18, and one with a cluster that bitmap kind 0 shows as free fails with 19. An
// empty range succeeds before either check. The journal argument is ignored.
EngineError CNtfsRWVolume::ClusterIo(const CUInt64 &firstLcn, const CUInt64 &count, void *buffer, std::uint32_t flags,
                                     std::uint32_t) {
  if (count == 0u) return zerr::kSuccess;
  if (IsBadClusterRange(firstLcn, count)) return ZNTFS_FAIL(18);
  if (HasFreeClusters(firstLcn, count, 0)) return ZNTFS_FAIL(19);
  // Sector numbers are 64-bit all the way to the disk layer, so a volume
  // past sector 2^32 of its disk is reached where it lies.
  auto *p = static_cast<std::uint8_t *>(buffer);
  // Bit 0 separates kWrite (5) from kRead (4). Writes go to the target drive with the job's write
  // flags added; reads come from the source drive. SetupGeometry makes both the same place.
  if (flags & 1) return TransferClusters(flags | writeFlags, targetDrive, targetStartSector, firstLcn, count, p);
  return TransferClusters(flags, sourceDrive, startSector, firstLcn, count, p);
}

// Takes free clusters from workBitmap and marks them used at once. `start` is a hint and `count`
// the wish going in; both are overwritten with what was taken. Without exact or accept16 the run
// may be shorter than asked, so callers have to look at `count` again. Failure is 48 when a whole
// run was wanted and 42 otherwise, also for a count of zero or without a bitmap.
EngineError CNtfsRWVolume::FindFreeRun(CUInt64 &start, CUInt64 &count, bool exact, bool accept16, bool longest) {
  // Clusters beyond the allocation limit or beyond the last bitmap bit are never considered,
  // whichever comes first.
  const std::uint64_t end = std::min<std::uint64_t>(clusterLimit.Value(), 8ull * GetBitmapSize());
  const std::uint64_t low = searchLow.Value();
  const std::uint64_t want = count.Value();
  if (!workBitmap || want == 0) return ZNTFS_FAIL(42);
  auto freeRun = [&](std::uint64_t at, std::uint64_t most) {
    return BitmapClearRunLength64(workBitmap, AsCUInt64(at), AsCUInt64(most)).Value();
  };
  // Claims the run found. A run taken at the caller's hint leaves the cursor alone; a run found by
  // searching moves it just past the end, so the next search goes on from there.
  auto take = [&](std::uint64_t at, std::uint64_t n, bool moveCursor) {
    start = AsCUInt64(at);
    count = AsCUInt64(n);
    BitmapSetRange64(start, count, workBitmap);
    if (moveCursor) freeRunCursor = AsCUInt64(at + n);
    return zerr::kSuccess;
  };
  // exact and accept16 have the same effect here: both ask for one run of the full length.
  const bool whole = exact || accept16;
  // The hint comes first. A partly free hint is enough only when the caller accepts a short run.
  if (start.Value() < end) {
    const std::uint64_t run = freeRun(start.Value(), std::min(want, end - start.Value()));
    if (run && (!whole || run >= want)) return take(start.Value(), run, false);
  }
  if (whole) {
    std::uint64_t bestAt = 0, bestLength = 0;
    std::uint64_t from = std::min(freeRunCursor.Value(), end);
    std::uint64_t to = end;
    // The first pass goes from the cursor to the end, the second from searchLow up to where the
    // first began.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::uint64_t p = from; p < to;) {
        const CUInt64 offset = BitmapFindClear64(workBitmap, AsCUInt64(p), AsCUInt64(to - p));
        if (offset == CUInt64::AllOnes()) break;
        // The offset counts from p, and a free cluster reported at or past the range asked for
        // means that the search result cannot be used.
        if (offset.Value() >= to - p) return ZNTFS_FAIL(80);
        p += offset.Value();
        const std::uint64_t run = freeRun(p, std::min(want, to - p));
        // Example: 4 clusters are wanted and only 10-11 and 20-25 are free. The run at 10 has
        // length 2, so p becomes 13; the next find gives 20, where the run is long enough. 20-23
        // are taken and the cursor becomes 24.
        if (run >= want) return take(p, want, true);
        if (longest && run > bestLength) {
          bestAt = p;
          bestLength = run;
        }
        // A run that fell short ended at a used cluster or at the range's end, so the cluster
        // behind it needs no test.
        p += run + 1;
      }
      to = from;
      from = low;
      freeRunCursor = AsCUInt64(low);
    }
    // With `longest` the largest run seen is handed out although it is shorter than asked, even
    // for an exact request.
    if (longest && bestLength) return take(bestAt, bestLength, true);
    return ZNTFS_FAIL(48);
  }
  if (freeRunCursor.Value() >= end) freeRunCursor = AsCUInt64(low);
  std::uint64_t from = freeRunCursor.Value();
  std::uint64_t to = end;
  for (int pass = 0; pass < 2; ++pass) {
    if (from < to) {
      const CUInt64 offset = BitmapFindClear64(workBitmap, AsCUInt64(from), AsCUInt64(to - from));
      if (offset != CUInt64::AllOnes() && offset.Value() < to - from) {
        const std::uint64_t at = from + offset.Value();
        return take(at, freeRun(at, std::min(want, end - at)), true);
      }
    }
    // A cursor below searchLow means that the first pass already covered everything from there to
    // the end, so nothing is left for a second one.
    if (from < low) break;
    to = from;
    from = low;
    freeRunCursor = AsCUInt64(low);
  }
  return ZNTFS_FAIL(42);
}

// ---- geometry and label ----

EngineError CNtfsRWVolume::SetupGeometry(int disk, std::uint64_t firstSector, std::uint32_t spc,
                                         std::uint64_t totalSectors, std::uint64_t hidden, std::uint16_t flags,
                                         const char *label, std::uint16_t version, std::uint32_t recordSize) {
  // The boot sector keeps the hidden sectors in 32 bits; a value that does
  // not fit would be written wrapped, so it is refused before any write.
  if (hidden > 0xFFFFFFFFull) return ZNTFS_FAIL(4);
  // Sectors per cluster has to be a power of two from 1 to 128. The last test keeps firstSector +
  // totalSectors from wrapping in 64 bits.
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) || recordSize < 512 || totalSectors < 2 ||
      firstSector > ~std::uint64_t{0} - totalSectors)
    return ZNTFS_FAIL(4);
  EngineError e = GetDriveParameters(disk, &targetDrive, 0);
  if (e != zerr::kSuccess) return ZNTFS_PASS(e);
  sourceDrive = targetDrive;
  writeFlags = flags;
  startSector = targetStartSector = firstSector;
  partitionSectors = bootSectorCount = totalSectors;
  hiddenSectors = static_cast<std::uint32_t>(hidden);
  sectorsPerCluster = spc;
  clusterSize = spc * 512;
  mftRecordSize = recordSize;
  indexBlockSize = kIndexBlockBytes;
  // One of these two is always 1 for power-of-two record sizes: 1024-byte records on 512-byte
  // clusters give 2 clusters per record, and on 4096-byte clusters 4 records per cluster.
  clustersPerRecord = static_cast<std::uint32_t>(DivRoundUp64(CUInt64(recordSize), clusterSize).Value());
  recordsPerCluster = recordSize < clusterSize ? clusterSize / recordSize : 1;
  // The last sector stays outside the clusters, as NTFS keeps the backup boot sector there. With
  // 204800 sectors and 8 per cluster this gives 204799 / 8 = 25599 clusters, not 25600.
  totalClusters = clusterLimit = AsCUInt64((totalSectors - 1) / spc);
  if (totalClusters < 64u) return ZNTFS_FAIL(4);
  // A version other than these three is not refused; the volume becomes 1.2.
  if (version == 0x0101 || version == 0x0300 || version == 0x0301) {
    ntfsVersion = version;
  } else {
    ntfsVersion = 0x0102;
  }
  layout3x = ntfsVersion >= 0x0300 ? 1 : 0;
  firstSweepRecord = layout3x ? 12 : 11;
  mftRecordCount = AsCUInt64(layout3x ? 32 : 16);
  // Record slots are created up to the end of a cluster. 16 records of 1024 bytes on 64 KB
  // clusters give a limit of 64, and FinishMft fills slots 16 to 63 with empty records.
  mftRecordLimit = AsCUInt64(ntfs::RoundUp(mftRecordCount.Value(), recordsPerCluster));
  const std::uint64_t bitmapBytes = BitmapBytes(totalClusters).Value();
  const std::uint64_t rounded = ntfs::RoundUp(bitmapBytes, clusterSize);
  if (rounded > 0xFFFFFFFFull) return ZNTFS_FAIL(4);
  std::free(volumeBitmap);
  volumeBitmap = ZeroBuffer(rounded);
  if (!volumeBitmap) return ZNTFS_FAIL(2);
  volumeBitmapSize = static_cast<std::uint32_t>(rounded);
  // Bits past the last cluster are set as used, so no search over the bitmap bytes can hand them
  // out. For 25599 clusters in 3200 bytes that is the single bit 25599.
  if (8 * bitmapBytes > totalClusters.Value())
    BitmapSetRange64(totalClusters, AsCUInt64(8 * bitmapBytes - totalClusters.Value()), volumeBitmap);
  badClusterRuns.MarkInBitmap(false, volumeBitmap, 0);
  std::free(recordBuffer);
  recordBuffer = ZeroBuffer(std::uint64_t{clustersPerRecord} * clusterSize);
  std::free(m_recordImage);
  m_recordImage = ZeroBuffer(recordSize);
  if (!recordBuffer || !m_recordImage) return ZNTFS_FAIL(2);
  // All ones means that no record is cached. This has to follow the change of buffer, or a later
  // read could take the new, zeroed buffer for a record already loaded.
  cachedRecord = cachedBufferVcn = CUInt64::AllOnes();
  bool blank = !label;
  if (label) {
    // A label that is empty or consists of spaces in its first 11 characters is treated like no
    // label.
    blank = true;
    for (int i = 0; i < 11 && label[i]; ++i) blank = blank && label[i] == ' ';
  }
  SetVolumeLabel(blank ? nullptr : label, 11);
  return zerr::kSuccess;
}

// The result is cut to maxChars units and loses its trailing spaces, so "DATA       " becomes
// "DATA". Text that does not convert leaves an empty label and reports no error, so it does not
// stop the job. In modes other than writer and conversion from FAT the label also stays empty.
void CNtfsRWVolume::SetVolumeLabel(const char *label, std::uint32_t maxChars) {
  std::memset(volumeLabel, 0, sizeof volumeLabel);
  if (!label || !*label) return;
  // One unit more than maxChars leaves room for the terminator; 129 is the size of volumeLabel.
  const std::uint32_t room = std::min<std::uint32_t>(maxChars + 1, 129);
  if (mode == ntfs::kModeWriter || mode == ntfs::kModeFromFat) {
    if (NameToUnicode(label, room, volumeLabel) < 0) {
      std::memset(volumeLabel, 0, sizeof volumeLabel);
      return;
    }
  }
  volumeLabel[std::min<std::uint32_t>(maxChars, 128)] = 0;
  for (std::uint32_t n = WStrLen(volumeLabel); n > 0 && volumeLabel[n - 1] == ' ';) volumeLabel[--n] = 0;
}

// Whole seconds are scaled to 100 ns units before the offsets are added, so localTimeOffset has to
// be in 100 ns units as well.
CUInt64 CNtfsRWVolume::GetCurrentNtTime() const {
  const std::int64_t seconds = static_cast<std::int64_t>(std::time(nullptr));
  return AsCUInt64(
      static_cast<std::uint64_t>(seconds * 10000000LL + static_cast<std::int64_t>(kNtEpochOffset) + localTimeOffset));
}

// ---- data makers ----

std::uint64_t CNtfsRWVolume::MftBitmapBytes() const { return ntfs::RoundUp((mftRecordCount.Value() + 7) / 8, 8); }
// Rounded up to a multiple of 8 bytes: 25599 clusters need 3200. The $Bitmap record, its directory
// entry and the final bitmap write all take their size from here and so agree.
std::uint64_t CNtfsRWVolume::ClusterBitmapBytes() const { return ntfs::RoundUp((totalClusters.Value() + 7) / 8, 8); }
// Starts from 16384 sectors' worth of clusters, halves that until it fits the volume, and takes
// half of the result. With 8 sectors per cluster a large volume gets 2048 / 2 = 1024 clusters, or
// 4 MB; one of 1000 clusters goes 2048, 1024, 512 and gets 256 clusters, or 1 MB.
std::uint64_t CNtfsRWVolume::LogFileBytes() const {
  std::uint64_t a = 16384 / sectorsPerCluster;
  while (a > 1 && totalClusters.Value() < a) a /= 2;
  return std::max<std::uint64_t>(a / 2, 1) * clusterSize;
}

// Reads the first runs of $MFT and its mirror and the creation time, so it gives a usable sector
// only after the run lists are placed. Fields not stored below stay zero.
void CNtfsRWVolume::MakeBootSector(std::uint8_t *s) const {
  std::memset(s, 0, 512);
  s[0] = 0xEB;
  s[1] = 0x52;
  s[2] = 0x90;
  std::memcpy(s + 3, "NTFS    ", 8);
  ntfs::Put16(s, 0x0B, 512);
  s[0x0D] = static_cast<std::uint8_t>(sectorsPerCluster);
  s[0x15] = 0xF8;
  ntfs::Put16(s, 0x18, static_cast<std::uint16_t>(targetDrive.sectorsPerTrack));
  ntfs::Put16(s, 0x1A, static_cast<std::uint16_t>(targetDrive.heads));
  ntfs::Put32(s, 0x1C, hiddenSectors);
  s[0x24] = 0x80;
  s[0x26] = 0x80;
  // One sector less than the partition, matching the sector SetupGeometry leaves outside the
  // clusters.
  ntfs::Put64(s, 0x28, partitionSectors - 1);
  ntfs::Put64(s, 0x30, mftRuns.GetFirstRun() ? mftRuns.GetFirstRun()->lcn : 0);
  ntfs::Put64(s, 0x38, mftMirrRuns.GetFirstRun() ? mftMirrRuns.GetFirstRun()->lcn : 0);
  // A positive value counts clusters, and a negative one is a power of two in bytes: 0xF6 is -10,
  // for 1024 bytes. It therefore fits only the record size that Format passes; another size would
  // need another value here.
  s[0x40] = clusterSize <= 1024 ? static_cast<std::uint8_t>(mftRecordSize / clusterSize) : 0xF6;
  // The same encoding for index blocks: 8 clusters of 512 bytes or 1 of 4096, and for larger
  // clusters 0xF4, which is -12, for 4096 bytes.
  ntfs::Put32(s, 0x44, clusterSize <= 4096 ? kIndexBlockBytes / clusterSize : 0xF4);
  // The volume serial number is the creation time of the current pass.
  ntfs::Put64(s, 0x48, creationTime.Value());
  // The system's NTFS boot code (its signature included), which loads the
  // loader code MakeBootData puts behind the sector.
  std::memcpy(s + bootcode::kNtfsCodeAt, bootcode::NtfsCode(6), 512 - bootcode::kNtfsCodeAt);
}

// The makers share one contract: with sizeOnly just *size is set and *out is left alone, otherwise
// the caller owns *out and frees it. Buffers are rounded up to whole clusters because PlaceData
// and the run lists transfer whole clusters.
EngineError CNtfsRWVolume::MakeBootData(std::uint8_t **out, std::uint32_t *size, bool sizeOnly) {
  *size = static_cast<std::uint32_t>(ntfs::RoundUp(ntfs::kBootAreaBytes, clusterSize));
  if (sizeOnly) return zerr::kSuccess;
  *out = ZeroBuffer(*size);
  if (!*out) return ZNTFS_FAIL(2);
  MakeBootSector(*out);
  std::size_t loader = 0;
  const std::uint8_t *code = bootcode::NtfsLoader(6, &loader);
  std::memcpy(*out + 512, code, loader);
  return zerr::kSuccess;
}

EngineError CNtfsRWVolume::MakeAttrDefData(std::uint8_t **out, std::uint32_t *size, bool sizeOnly, bool is3x) {
  // The same table the driver writes into the volumes it formats.
  *size = ZYNK::NtfsBuildAttrDef(nullptr, nullptr, is3x);
  if (sizeOnly) return zerr::kSuccess;
  *out = ZeroBuffer(ntfs::RoundUp(*size, clusterSize));
  if (!*out) return ZNTFS_FAIL(2);
  ZYNK::NtfsBuildAttrDef(*out, nullptr, is3x);
  return zerr::kSuccess;
}

EngineError CNtfsRWVolume::MakeLogFileData(std::uint8_t **out, std::uint32_t *size, bool sizeOnly) {
  *size = static_cast<std::uint32_t>(LogFileBytes());
  // Every byte is 0xFF: PlaceData writes it as a fill, from no buffer.
  (void)out;
  (void)sizeOnly;
  return zerr::kSuccess;
}

// Both copies of the two entries carry the offset of the first copy, so the loop varies only the
// destination. The second entry lies at 0x80 because 124 bytes are rounded up to a multiple of 16.
// Ids 256 and 257 are the ones the record forms name as their security id.
EngineError CNtfsRWVolume::MakeSecureData(std::uint8_t **out, std::uint32_t *size, bool sizeOnly) {
  *size = kSdsBytes;
  if (sizeOnly) return zerr::kSuccess;
  *out = ZeroBuffer(ntfs::RoundUp(kSdsBytes, clusterSize));
  if (!*out) return ZNTFS_FAIL(2);
  for (std::uint32_t base : {0u, 0x40000u}) {
    PutSdsEntry(*out + base, 0xF80312F0, 256, 0, 0x00120089);
    PutSdsEntry(*out + base + 0x80, 0x00B32451, 257, 0x80, 0x0012019F);
  }
  return zerr::kSuccess;
}

// ---- records ----

const std::uint16_t *CNtfsRWVolume::SystemFileName(std::uint32_t record, bool is3x) {
  // Each row has 10 units and the longest name 8, so the zeros that fill the rest terminate every
  // name.
  static const std::uint16_t kNames[][10] = {{'$', 'M', 'F', 'T'},
                                             {'$', 'M', 'F', 'T', 'M', 'i', 'r', 'r'},
                                             {'$', 'L', 'o', 'g', 'F', 'i', 'l', 'e'},
                                             {'$', 'V', 'o', 'l', 'u', 'm', 'e'},
                                             {'$', 'A', 't', 't', 'r', 'D', 'e', 'f'},
                                             {'.'},
                                             {'$', 'B', 'i', 't', 'm', 'a', 'p'},
                                             {'$', 'B', 'o', 'o', 't'},
                                             {'$', 'B', 'a', 'd', 'C', 'l', 'u', 's'},
                                             {'$', 'S', 'e', 'c', 'u', 'r', 'e'},
                                             {'$', 'U', 'p', 'C', 'a', 's', 'e'},
                                             {'$', 'E', 'x', 't', 'e', 'n', 'd'},
                                             {'$', 'Q', 'u', 'o', 't', 'a'},
                                             {'$', 'O', 'b', 'j', 'I', 'd'},
                                             {'$', 'R', 'e', 'p', 'a', 'r', 's', 'e'}};
  // Record 9 is $Secure on 3.x but $Quota on 1.x. On 3.x $Quota is record 24, below $Extend.
  if (record <= 10) return record == 9 && !is3x ? kNames[12] : kNames[record];
  if (!is3x) return nullptr;
  switch (record) {
    case 11:
      return kNames[11];
    case 24:
      return kNames[12];
    case 25:
      return kNames[13];
    case 26:
      return kNames[14];
    default:
      return nullptr;
  }
}

EngineError CNtfsRWVolume::StartRecord(CMftRecord &record, const RecordForm &f, const NtfsFileRef &parent) {
  ZNTFS_RETURN_IF_ERROR(stdInfoAttr.MakeStdInfo(creationTime, f.stdAttributes, f.stdExtended, f.securityId));
  record.AddAttribute(&stdInfoAttr);
  if (const std::uint16_t *name = SystemFileName(f.number, layout3x)) {
    ZNTFS_RETURN_IF_ERROR(fileNameAttr.MakeFileName(parent, creationTime, AsCUInt64(f.nameSize), f.nameAttributes, name, 3));
    if (f.number == 9 && layout3x) {
      // $Secure's name carries no times.
      std::uint8_t *v = fileNameAttr.GetValue();
      // The four 8-byte times follow the 8-byte parent reference at the start of the value.
      std::memset(v + 8, 0, 32);
    }
    record.AddAttribute(&fileNameAttr);
  }
  if (f.descriptor >= 0) {
    ZNTFS_RETURN_IF_ERROR(securityAttr.MakeSecurityDescriptor(static_cast<std::uint32_t>(f.descriptor)));
    record.AddAttribute(&securityAttr);
  }
  return zerr::kSuccess;
}

// Builds one stream of a system file in dataAttr. Clusters are allocated in both passes, so that
// the sizing pass sees realistic run lists, but contents are built and written only in the second.
// The caller still has to add dataAttr to its record.
EngineError CNtfsRWVolume::PlaceData(Data kind, bool sizing, bool contiguous, const std::uint16_t *name,
                                     std::uint64_t *sizeOut) {
  std::uint8_t *buffer = nullptr;
  std::uint32_t size = 0;
  EngineError e = zerr::kSuccess;
  switch (kind) {
    case Data::kLogFile:
      e = MakeLogFileData(&buffer, &size, sizing);
      break;
    case Data::kAttrDef:
      e = MakeAttrDefData(&buffer, &size, sizing, layout3x);
      break;
    case Data::kSecure:
      e = MakeSecureData(&buffer, &size, sizing);
      break;
    case Data::kUpCase: {
      std::uint16_t *table = nullptr;
      if (NtfsBuildUpcaseTable(sizing ? nullptr : &table, &size, sizing) != 0) return ZNTFS_FAIL(2);
      if (!sizing) {
        buffer = ZeroBuffer(ntfs::RoundUp(size, clusterSize));
        // The table itself is not padded to a cluster, so it is copied into a buffer that is.
        if (buffer) std::memcpy(buffer, table, size);
        std::free(table);
        if (!buffer) return ZNTFS_FAIL(2);
      }
      break;
    }
    case Data::kNone:
      break;
  }
  if (e != zerr::kSuccess) return e;
  // dataAttr still holds the runs of the previous record; without this they would end up in the
  // new file as well.
  dataAttr.Runs().Clear();
  const CUInt64 clusters = DivRoundUp64(AsCUInt64(size), clusterSize);
  if (clusters != 0u) e = dataAttr.Runs().Allocate(nextAllocationHint, clusters, contiguous);
  if (e == zerr::kSuccess) e = dataAttr.Create(ntfs::kData, AsCUInt64(size), name);
  if (e == zerr::kSuccess && !sizing && clusters != 0u && kind == Data::kLogFile) {
    // The log file is one byte throughout, and the disk writes it while
    // the volume is built.
    for (const RunNode *r = dataAttr.Runs().GetFirstRun(); e == zerr::kSuccess && r; r = r->next)
      if (!r->sparse) e = FillClusters(AsCUInt64(r->lcn), AsCUInt64(r->length), 0xFF);
  } else if (e == zerr::kSuccess && !sizing && clusters != 0u) {
    e = dataAttr.Runs().Io(CUInt64(0u), clusters, buffer, ntfs::kWrite, 0);
  }
  std::free(buffer);
  if (sizeOut) *sizeOut = size;
  return e == zerr::kSuccess ? e : ZNTFS_PASS(e);
}

// Saves a record whose unnamed stream occupies clusters. Records 0, 1, 6 and 7 take over run lists
// placed beforehand; 2, 4 and 10 have their data allocated, and in the second pass written, by
// PlaceData.
EngineError CNtfsRWVolume::WriteFileRecord(std::uint32_t n, bool sizing) {
  const bool x = layout3x;
  // Records 0, 1, 6, 8 and 10 name their descriptor in their standard
  // information on 3.x, and carry it themselves on 1.x.
  const RecordForm shared{n, 0x06, x, 256, 0, 0x06, x ? -1 : 2};
  RecordForm f = shared;
  CMftRecord record(this);
  // System records use their own number as sequence number, except 0 and 1, which both use 1.
  // AddSystemFilesToRoot has to build its references by the same rule.
  std::uint16_t sequence = static_cast<std::uint16_t>(n);
  std::uint64_t size = 0;
  const std::uint64_t cs = clusterSize;
  // The data first: its size goes into the file name.
  switch (n) {
    case 0:
      dataAttr.Runs().Clear();
      ZNTFS_RETURN_IF_ERROR(dataAttr.Runs().Assign(mftRuns, false));
      size = mftRuns.GetClusterCount().Value() * cs;
      ZNTFS_RETURN_IF_ERROR(dataAttr.Create(ntfs::kData, AsCUInt64(size), nullptr));
      sequence = 1;
      break;
    case 1:
      ZNTFS_RETURN_IF_ERROR(dataAttr.Runs().Assign(mftMirrRuns, false));
      size = mftMirrRuns.GetClusterCount().Value() * cs;
      ZNTFS_RETURN_IF_ERROR(dataAttr.Create(ntfs::kData, AsCUInt64(size), nullptr));
      sequence = 1;
      break;
    case 2:
      ZNTFS_RETURN_IF_ERROR(PlaceData(Data::kLogFile, sizing, true, nullptr, &size));
      break;
    case 4:
      f = {n, 0x06, false, 0, 0, 0x06, 2};
      ZNTFS_RETURN_IF_ERROR(PlaceData(Data::kAttrDef, sizing, true, nullptr, &size));
      break;
    case 6:
      ZNTFS_RETURN_IF_ERROR(dataAttr.Runs().Assign(bitmapRuns, false));
      size = ClusterBitmapBytes();
      ZNTFS_RETURN_IF_ERROR(dataAttr.Create(ntfs::kData, AsCUInt64(size), nullptr));
      break;
    case 7:
      f = {n, 0x06, false, 0, 0, 0x06, 2};
      ZNTFS_RETURN_IF_ERROR(dataAttr.Runs().Assign(bootRuns, false));
      size = ntfs::RoundUp(ntfs::kBootAreaBytes, cs);
      ZNTFS_RETURN_IF_ERROR(dataAttr.Create(ntfs::kData, AsCUInt64(size), nullptr));
      break;
    case 10:
      ZNTFS_RETURN_IF_ERROR(PlaceData(Data::kUpCase, sizing, false, nullptr, &size));
      break;
    default:
      return ZNTFS_FAIL(4);
  }
  // Set only after the switch, since cases 4 and 7 replace the whole form and with it the size.
  f.nameSize = size;
  ZNTFS_RETURN_IF_ERROR(StartRecord(record, f, kRootRef));
  record.AddAttribute(&dataAttr);
  if (n == 0) {
    // $MFT has a second non-resident attribute, its record bitmap. It needs an object of its own
    // because dataAttr already belongs to this record.
    ZNTFS_RETURN_IF_ERROR(AddExtraAttribute(record, [this](CAttribute &a) {
      ZNTFS_RETURN_IF_ERROR(a.Runs().Assign(mftBitmapRuns, false));
      return a.Create(ntfs::kBitmap, AsCUInt64(MftBitmapBytes()), nullptr);
    }));
  }
  return ZNTFS_PASS(record.SaveAs(AsCUInt64(n), sequence, 1, 0x01, x, sizing));
}

// Allocates an attribute for records that need more than the members offer. If `make` fails, or
// succeeds without leaving a header (reported as out of memory), the object is deleted here; once
// it is added to the record, this method no longer frees it.
EngineError CNtfsRWVolume::AddExtraAttribute(CMftRecord &record, const std::function<EngineError(CAttribute &)> &make) {
  auto *a = new (std::nothrow) CAttribute(this);
  if (!a) return ZNTFS_FAIL(2);
  const EngineError e = make(*a);
  if (e != zerr::kSuccess || !a->HasHeader()) {
    delete a;
    return e != zerr::kSuccess ? ZNTFS_PASS(e) : ZNTFS_FAIL(2);
  }
  record.AddAttribute(a);
  return zerr::kSuccess;
}

// Saves the records that need no placed run lists. The first switch chooses identity, flags and
// descriptor, the second adds the attributes. Records 11 and 24 to 26 are requested only for 3.x.
EngineError CNtfsRWVolume::WriteSimpleRecord(std::uint32_t n, bool sizing) {
  const bool x = layout3x;
  CMftRecord record(this);
  const std::uint32_t block = indexBlockSize;
  RecordForm f{n, 0x06, false, 0, 0, 0x06, 2};
  NtfsFileRef parent = kRootRef;
  std::uint16_t sequence = static_cast<std::uint16_t>(n);
  // 0x01 marks the record as in use and 0x02 as a directory. $Secure and the files in $Extend add
  // 0x08 for their view indexes, and the latter also 0x04.
  std::uint16_t flags = 0x01;
  bool header31 = x;
  switch (n) {
    case 3:
      f.descriptor = 3;
      break;
    case 8:
      f = {n, 0x06, x, 256, 0, 0x06, x ? -1 : 2};
      break;
    case 9:
      if (x) {
        f = {n, 0x20000006, true, 257, 0, 0, -1};
        flags = 0x09;
        header31 = true;
      } else {
        header31 = false;
      }
      break;
    case 11:
      f = {n, 0x06, true, 257, 0, 0x10000006, -1};
      flags = 0x03;
      header31 = true;
      break;
    case 24:
    case 25:
    case 26:
      f = {n, 0x20000026, n == 24, 257, 0, 0x20000026, -1};
      parent = kExtendRef;
      // Directory entries name a file by record and sequence number, so the index of $Extend has
      // to carry the same values.
      sequence = n == 24 ? 1748 : 1;
      flags = 0x0D;
      header31 = true;
      break;
    default:
      return ZNTFS_FAIL(4);
  }
  ZNTFS_RETURN_IF_ERROR(StartRecord(record, f, parent));
  // Adds a $DATA stream of zero bytes. The runs are cleared first because dataAttr is shared with
  // the records saved before.
  auto emptyData = [&](const std::uint16_t *name) {
    dataAttr.Runs().Clear();
    ZNTFS_RETURN_IF_ERROR(dataAttr.Create(ntfs::kData, CUInt64(0u), name));
    record.AddAttribute(&dataAttr);
    return zerr::kSuccess;
  };
  static const std::uint16_t kSds[] = {'$', 'S', 'D', 'S', 0};
  switch (n) {
    case 3:
      ZNTFS_RETURN_IF_ERROR(volumeNameAttr.MakeVolumeName(volumeLabel));
      record.AddAttribute(&volumeNameAttr);
      // Splits the version into its bytes, 0x0301 into 3 and 1. The flag 0x0001 marks the volume
      // dirty, which makes Windows check it.
      ZNTFS_RETURN_IF_ERROR(volumeInfoAttr.MakeVolumeInformation(static_cast<std::uint8_t>(ntfsVersion >> 8),
                                                                 static_cast<std::uint8_t>(ntfsVersion), 0x0001));
      record.AddAttribute(&volumeInfoAttr);
      ZNTFS_RETURN_IF_ERROR(emptyData(nullptr));
      break;
    case 8:
      ZNTFS_RETURN_IF_ERROR(emptyData(nullptr));
      ZNTFS_RETURN_IF_ERROR(AddExtraAttribute(record, [](CAttribute &a) { return a.MakeBadClusterStream(); }));
      break;
    case 9:
      if (!x) {
        ZNTFS_RETURN_IF_ERROR(emptyData(nullptr));
        break;
      }
      // On 3.x the descriptors go into a named stream, $SDS, and the record gets no unnamed one.
      // The two index roots that follow look entries up by hash and by id.
      ZNTFS_RETURN_IF_ERROR(PlaceData(Data::kSecure, sizing, false, kSds, nullptr));
      record.AddAttribute(&dataAttr);
      ZNTFS_RETURN_IF_ERROR(AddExtraAttribute(record, [block](CAttribute &a) { return a.MakeSdhRoot(block); }));
      ZNTFS_RETURN_IF_ERROR(AddExtraAttribute(record, [block](CAttribute &a) { return a.MakeSiiRoot(block); }));
      break;
    case 11:
      ZNTFS_RETURN_IF_ERROR(
          AddExtraAttribute(record, [this, block](CAttribute &a) { return a.MakeExtendRoot(block, creationTime); }));
      break;
    case 24:
      ZNTFS_RETURN_IF_ERROR(AddExtraAttribute(record, [block](CAttribute &a) { return a.MakeQuotaORoot(block); }));
      ZNTFS_RETURN_IF_ERROR(AddExtraAttribute(record, [block](CAttribute &a) { return a.MakeQuotaQRoot(block); }));
      break;
    case 25:
      ZNTFS_RETURN_IF_ERROR(AddExtraAttribute(record, [block](CAttribute &a) { return a.MakeObjIdRoot(block); }));
      break;
    case 26:
      ZNTFS_RETURN_IF_ERROR(AddExtraAttribute(record, [block](CAttribute &a) { return a.MakeReparseRoot(block); }));
      break;
  }
  return ZNTFS_PASS(record.SaveAs(AsCUInt64(n), sequence, 1, flags, header31, sizing));
}

// Fills a slot that holds no file: no name and a link count of 0, but valid attributes.
EngineError CNtfsRWVolume::WriteEmptyRecord(const CUInt64 &recordNumber, bool sizing) {
  CMftRecord record(this);
  ZNTFS_RETURN_IF_ERROR(stdInfoAttr.MakeStdInfo(creationTime, 0x06, false, 0));
  record.AddAttribute(&stdInfoAttr);
  ZNTFS_RETURN_IF_ERROR(securityAttr.MakeSecurityDescriptor(2));
  record.AddAttribute(&securityAttr);
  dataAttr.Runs().Clear();
  ZNTFS_RETURN_IF_ERROR(dataAttr.Create(ntfs::kData, CUInt64(0u), nullptr));
  record.AddAttribute(&dataAttr);
  // Records below 16 are reserved and stay in use although they have no name; those from 16 on are
  // marked free.
  const std::uint16_t flags = recordNumber < 16u ? 0x01 : 0;
  return ZNTFS_PASS(
      record.SaveAs(recordNumber, static_cast<std::uint16_t>(recordNumber.Low()), 0, flags, layout3x != 0, sizing));
}

// ---- the root directory ----

EngineError CNtfsRWVolume::AddSystemFilesToRoot(CIndexI30 &index) {
  const std::uint64_t cs = clusterSize;
  // Numbers without a name are skipped: 12 to 15, and on 1.x also 11. Records 24 to 26 are not
  // listed because their parent is $Extend.
  for (std::uint32_t n = 0; n < 16; ++n) {
    const std::uint16_t *name = SystemFileName(n, layout3x);
    if (!name) continue;
    std::uint64_t size = 0;
    switch (n) {
      case 0:
        size = mftRuns.GetClusterCount().Value() * cs;
        break;
      case 1:
        size = mftMirrRuns.GetClusterCount().Value() * cs;
        break;
      case 2:
        size = LogFileBytes();
        break;
      case 4:
        // Written out by hand: these sizes, and kUpcaseBytes below, have to equal what the
        // builders of $AttrDef and $UpCase report, or the directory entry and the file's own
        // record would disagree.
        size = layout3x ? 2560 : 36000;
        break;
      case 6:
        size = ClusterBitmapBytes();
        break;
      case 7:
        size = ntfs::RoundUp(ntfs::kBootAreaBytes, cs);
        break;
      case 10:
        size = kUpcaseBytes;
        break;
      default:
        break;
    }
    std::uint32_t attributes = 0x06;
    if (n == 5 || n == 11) attributes = 0x10000006;
    if (n == 9 && layout3x) attributes = 0;
    ZNTFS_RETURN_IF_ERROR(indexNameAttr.MakeFileName(kRootRef, creationTime, AsCUInt64(size), attributes, name, 3));
    // The sequence number repeats the one in the saved record: 1 for record 0, otherwise n, which
    // is 1 for record 1 as well.
    const EngineError e =
        index.InsertFileName(indexNameAttr.GetValue(), NtfsFileRef::Of(n, static_cast<std::uint16_t>(n ? n : 1)));
    if (e != zerr::kSuccess) return ZNTFS_FAIL(14);
  }
  return zerr::kSuccess;
}

// Runs once per pass, so the tree of the pass before is dropped first; otherwise every name would
// be inserted twice.
EngineError CNtfsRWVolume::BuildRootIndex(CIndexI30 &index) {
  index.ClearTree();
  ZNTFS_RETURN_IF_ERROR(AddSystemFilesToRoot(index));
  return ZNTFS_PASS(index.RebuildTree());
}

// Needs the index already saved, since the record takes its index attributes from it. The root is
// its own parent.
EngineError CNtfsRWVolume::WriteRootRecord(CIndexI30 &index, bool sizing, bool is3x) {
  CMftRecord record(this);
  const RecordForm f{5, 0x10000006, false, 0, 0, 0x10000006, is3x ? 2 : 0};
  ZNTFS_RETURN_IF_ERROR(StartRecord(record, f, kRootRef));
  ZNTFS_RETURN_IF_ERROR(index.AddToRecord(record));
  return ZNTFS_PASS(record.SaveAs(AsCUInt64(5), 5, 1, 0x03, is3x, sizing));
}

// ---- the passes ----

EngineError CNtfsRWVolume::WriteSystemRecords(const CUInt64 &recordCount, bool sizing) {
  // Taken once per pass, so all records and directory entries of a pass carry the same time.
  creationTime = GetCurrentNtTime();
  recordBalance = 0;
  spareRecords = 0;
  // If workBitmap is only another pointer to volumeBitmap, a new buffer is requested, so that
  // resizing does not take volumeBitmap's memory away.
  std::uint8_t *work =
      static_cast<std::uint8_t *>(std::realloc(workBitmap == volumeBitmap ? nullptr : workBitmap, volumeBitmapSize));
  if (!work) return ZNTFS_FAIL(2);
  workBitmap = work;
  // Each pass starts from the bitmap without any allocations, so what the sizing pass claimed does
  // not count against the second pass.
  std::memcpy(workBitmap, volumeBitmap, volumeBitmapSize);
  badClusterRuns.MarkInBitmap(false, workBitmap, 2);
  freeRunCursor = CUInt64(0u);
  if (sizing) {
    mftRuns.SetAbsoluteMode(false);
    for (CRunList *runs : {&bootRuns, &mftBitmapRuns, &mftRuns, &mftMirrRuns, &bitmapRuns}) runs->Clear();
    ZNTFS_RETURN_IF_ERROR(
        bootRuns.Allocate(CUInt64(0u), DivRoundUp64(AsCUInt64(ntfs::kBootAreaBytes), clusterSize), true));
    // The boot area has to start at cluster 0, because the boot sector is the first sector of the
    // volume. If those clusters cannot be had, the job stops here.
    if (!bootRuns.GetFirstRun() || bootRuns.GetFirstRun()->lcn != 0) return ZNTFS_FAIL(4);
    const CUInt64 afterBoot = bootRuns.GetClusterCount();
    ZNTFS_RETURN_IF_ERROR(mftBitmapRuns.Allocate(afterBoot, DivRoundUp64(AsCUInt64(mftBitmapSize), clusterSize), true));
    CUInt64 hint = afterBoot + mftBitmapRuns.GetClusterCount();
    // Keeps $MFT at least 32 sectors from the start: cluster 32 with one sector per cluster,
    // cluster 4 with eight.
    if (hint.Value() * sectorsPerCluster < 32) hint = AsCUInt64(32 / sectorsPerCluster);
    ZNTFS_RETURN_IF_ERROR(mftRuns.Allocate(hint, DivRoundUp64(recordCount * mftRecordSize, clusterSize), true));
    mftLcn = AsCUInt64(mftRuns.GetFirstRun()->lcn);
    // A new volume gets the mirror, the cluster bitmap and the files after them from its middle
    // on, away from $MFT: cluster 12799 of 25599. In other modes they are placed from the $MFT
    // hint on.
    const CUInt64 mirrorHint = mode == ntfs::kModeWriter ? totalClusters / 2 : hint;
    ZNTFS_RETURN_IF_ERROR(mftMirrRuns.Allocate(mirrorHint, DivRoundUp64(AsCUInt64(4ull * mftRecordSize), clusterSize), true));
    mftMirrLcn = AsCUInt64(mftMirrRuns.GetFirstRun()->lcn);
    ZNTFS_RETURN_IF_ERROR(bitmapRuns.Allocate(mirrorHint, DivRoundUp64(AsCUInt64(ClusterBitmapBytes()), clusterSize), true));
    nextAllocationHint = mirrorHint;
  } else {
    // The second pass keeps the places found by the sizing pass, including clusters FinishMft
    // added to $MFT, and marks them so that PlaceData does not allocate over them.
    for (CRunList *runs : {&bootRuns, &mftBitmapRuns, &mftRuns, &mftMirrRuns, &bitmapRuns})
      runs->MarkInBitmap(false, workBitmap, 2);
  }
  CNtfsProgress progress(sizing ? 787 : 788, AsCUInt64(recordCount.Value() - firstSweepRecord + 9), nullptr);
  auto step = [&](EngineError e) {
    progress.Advance(CUInt64(1u));
    return e;
  };
  // Records 0 and 5 are missing from these lists on purpose: the root needs its index first, and
  // record 0 is left to FinishMft.
  for (std::uint32_t n : {2u, 3u, 4u, 8u}) {
    const EngineError e = n == 2 || n == 4 ? WriteFileRecord(n, sizing) : WriteSimpleRecord(n, sizing);
    ZNTFS_RETURN_IF_ERROR(step(e));
  }
  if (layout3x) {
    for (std::uint32_t n : {9u, 11u, 24u, 25u, 26u}) ZNTFS_RETURN_IF_ERROR(step(WriteSimpleRecord(n, sizing)));
  } else {
    ZNTFS_RETURN_IF_ERROR(step(WriteSimpleRecord(9, sizing)));
  }
  for (std::uint32_t n : {10u, 1u, 7u, 6u}) ZNTFS_RETURN_IF_ERROR(step(WriteFileRecord(n, sizing)));
  const std::uint64_t count = recordCount.Value();
  const std::uint64_t reservedEnd = std::min<std::uint64_t>(firstUserRecord, count);
  for (std::uint64_t n = firstSweepRecord; n < reservedEnd; ++n)
    ZNTFS_RETURN_IF_ERROR(step(WriteEmptyRecord(AsCUInt64(n), sizing)));
  // On 3.x this starts at 27, as 24 to 26 were written above. With firstUserRecord 24 and 32
  // records the loops fill 12 to 23 and 27 to 31; on 1.x with 16 records the first fills 11 to 15
  // and this one does nothing.
  for (std::uint64_t n = std::max<std::uint64_t>(firstUserRecord, layout3x ? 27 : 0); n < count; ++n)
    ZNTFS_RETURN_IF_ERROR(step(WriteEmptyRecord(AsCUInt64(n), sizing)));
  return zerr::kSuccess;
}

// One full pass. The second call relies on the run lists, sizes and record count left by the
// first, so sizing has to come first and succeed.
EngineError CNtfsRWVolume::BuildSystemFiles(bool sizing) {
  if (sizing) {
    ZNTFS_RETURN_IF_ERROR(badClusterRuns.Assign(knownBadRuns, false));
    mftBitmapSize = static_cast<std::uint32_t>(ntfs::RoundUp(MftBitmapBytes(), clusterSize));
  } else {
    std::free(newMftBitmap);
    // Starts with every record free; it is written to disk only in FinishMft, after the records
    // have been saved.
    newMftBitmap = ZeroBuffer(mftBitmapSize);
    if (!newMftBitmap) return ZNTFS_FAIL(2);
    newMftBitmapSize = mftBitmapSize;
  }
  ZNTFS_RETURN_IF_ERROR(WriteSystemRecords(mftRecordCount, sizing));
  ZNTFS_RETURN_IF_ERROR(BuildRootIndex(rootIndex));
  ZNTFS_RETURN_IF_ERROR(rootIndex.Save(sizing));
  ZNTFS_RETURN_IF_ERROR(WriteRootRecord(rootIndex, sizing, layout3x));
  return ZNTFS_PASS(FinishMft(sizing));
}

// Ends a pass with record 0. When sizing, it then enlarges $MFT by the spare records the saves
// asked for; when writing, it stores the boot area, the unused record slots, both bitmaps and the
// boot sectors.
EngineError CNtfsRWVolume::FinishMft(bool sizing) {
  ZNTFS_RETURN_IF_ERROR(WriteFileRecord(0, sizing));
  if (sizing) {
    if (spareRecords == 0) return zerr::kSuccess;
    mftRecordCount += spareRecords;
    const CUInt64 need = DivRoundUp64(mftRecordCount * mftRecordSize, clusterSize);
    const CUInt64 have = mftRuns.GetClusterCount();
    // Example: 16 records of 1024 bytes fill 4 clusters of 4096. One spare record makes 17, which
    // need 5, so one cluster is added, searched for from the start of $MFT.
    if (need > have) {
      CUInt64 start = AsCUInt64(mftRuns.GetFirstRun()->lcn);
      CUInt64 missing = need - have;
      ZNTFS_RETURN_IF_ERROR(CNtfsVolume::FindFreeRun(start, missing, true, false, false));
      ZNTFS_RETURN_IF_ERROR(mftRuns.AddRun(start, missing, false));
    }
    mftRecordLimit = AsCUInt64(ntfs::RoundUp(mftRecordCount.Value(), recordsPerCluster));
    mftBitmapSize = newMftBitmapSize =
        static_cast<std::uint32_t>(ntfs::RoundUp(ntfs::RoundUp((mftRecordLimit.Value() + 7) / 8, 8), clusterSize));
    return zerr::kSuccess;
  }
  std::uint8_t *boot = nullptr;
  std::uint32_t bootSize = 0;
  ZNTFS_RETURN_IF_ERROR(MakeBootData(&boot, &bootSize, false));
  EngineError e = bootRuns.WriteAll(boot);
  std::free(boot);
  ZNTFS_RETURN_IF_ERROR(e);
  NtfsReportMessage(780);
  // The slots left in the last cluster would otherwise hold whatever the disk contained. A cluster
  // may hold several records, so it is read, one record is replaced, and it is written back.
  for (std::uint64_t n = mftRecordCount.Value(); n < mftRecordLimit.Value(); ++n) {
    std::uint8_t *image = MakeEmptyRecordImage();
    if (!image) return ZNTFS_FAIL(2);
    ntfs::Put16(image, 16, 1);
    // Loaded without judging the record, since nothing valid has been written to this slot yet.
    // The call also sets currentRecord, so the copy has to come after it.
    ZNTFS_RETURN_IF_ERROR(LoadRecordBuffer(AsCUInt64(n), ntfs::kRead, 0, nullptr));
    std::memcpy(currentRecord, image, mftRecordSize);
    ZNTFS_RETURN_IF_ERROR(CNtfsVolume::ReadRecord(AsCUInt64(n), ntfs::kWrite, 0, nullptr));
  }
  ZNTFS_RETURN_IF_ERROR(MarkExtraUsedClusters());
  // Both bitmaps are written after the last allocation and the last record save, because anything
  // claimed later would be missing on disk.
  ZNTFS_RETURN_IF_ERROR(WriteBitmapOver(mftBitmapRuns, newMftBitmap, newMftBitmapSize));
  ZNTFS_RETURN_IF_ERROR(WriteBitmapOver(bitmapRuns, workBitmap, ClusterBitmapBytes()));
  return ZNTFS_PASS(WriteBootSectors(true, true));
}

// The entry point. An error in the sizing pass ends the job before the writing pass begins. The
// result of the host callback setup is ignored on purpose of the cast, so its failure does not
// stop the format.
EngineError CNtfsRWVolume::Format(int disk, std::uint64_t firstSector, std::uint32_t spc, std::uint64_t totalSectors,
                                  std::uint64_t hidden, std::uint16_t flags, const char *label, std::uint16_t version,
                                  bool surfaceTest) {
  (void)InitHostCallbacks(false, false);
  ZNTFS_RETURN_IF_ERROR(SetupGeometry(disk, firstSector, spc, totalSectors, hidden, flags, label, version, 1024));
  ZNTFS_RETURN_IF_ERROR(rootIndex.SetTreeCapacity(indexBlockSize - 112));
  // The surface test has to come before the sizing pass, which takes its bad clusters from
  // knownBadRuns and places the system files around them.
  if (surfaceTest) ZNTFS_RETURN_IF_ERROR(SurfaceTestNewArea(true));
  ZNTFS_RETURN_IF_ERROR(BuildSystemFiles(true));
  return ZNTFS_PASS(BuildSystemFiles(false));
}

#undef ZNTFS_MODULE
