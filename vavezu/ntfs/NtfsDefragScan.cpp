// The NTFS volume defragmenter's reading side: the volume with its
// records and bitmap, each file's streams over its records, the scan that
// counts fragments and owners, and the report with its 30 most fragmented
// files.
#include <algorithm>
#include <cstring>
#include <new>

#include "bio/BlockDevices.h"
#include "common/Bitmap.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/NtfsDefragObject.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/ntdefrag"

namespace ntfsdefragimpl {

// ---- the volume, its records and its bitmap ----

EngineError CNtfsDefrag::Open(FsJobParams* job) {
  // Has to succeed before the other methods run: the geometry, the in-memory bitmap, the
  // bad-cluster map and the owner table they work on are set up here.
  m_v.reset(NewVolume());
  if (!m_v) return ZNTFS_FAIL(2);
  m_first = job->firstSector;
  const std::uint16_t writeFlags = (job->options & 0x40) ? bio::kAbsVerify : 0;
  ZNTFS_RETURN_IF_ERROR(m_v->Mount(job->disk, static_cast<int>(ntfs::kTargetNone), m_first, m_first, job->sectorCount,
                                   writeFlags, ntfs::kModeDefrag, 1));
  CNtfsVolume& v = *m_v;
  // A move's writes are synced where their order matters (Commit), not
  // one by one.
  v.targetDrive.ioFlags = v.targetDrive.ioFlags | bio::kIoNoFlush;
  m_spc = v.sectorsPerCluster;
  m_c = v.clusterSize;
  m_rec = v.mftRecordSize;
  m_clusters = v.totalClusters.Value();
  const std::uint64_t bitmapClusters = v.bitmapRuns.GetClusterCount().Value();
  // $Bitmap has one bit per cluster, so it must hold the cluster count rounded up to whole bytes,
  // and at most 1 GiB is loaded. For 1,000,000 clusters that is 125,000 bytes: with 4096-byte
  // clusters, 31 bitmap clusters pass and 30 do not. Mark indexes m_bitmap by cluster number with
  // no test of its own.
  if (bitmapClusters * m_c < (m_clusters + 7) / 8 || bitmapClusters * m_c > 0x40000000ull) return ZNTFS_FAIL(9);
  if (m_clusters >= kFixedOwner) return ZNTFS_FAIL(203);
  try {
    m_bitmap.assign(static_cast<std::size_t>(bitmapClusters * m_c), 0);
    m_bad.assign(m_bitmap.size(), 0);
    // One flag per $Bitmap cluster, not per bit: WriteBitmap sets them and FlushBitmap writes and
    // clears them.
    m_bitmapDirty.assign(static_cast<std::size_t>(bitmapClusters), 0);
    m_reserved.clear();
    m_owner.assign(static_cast<std::size_t>(m_clusters), kNoOwner);
    m_io.resize(ntfs::kIoBufferBytes);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  ZNTFS_RETURN_IF_ERROR(v.bitmapRuns.Io(CUInt64(0u), CUInt64::FromValue(bitmapClusters), m_bitmap.data(), ntfs::kRead, 0));
  // The stream behind these runs is sparse wherever the volume is good, so its real runs are the
  // bad clusters. They are cut at m_clusters, which keeps the index inside m_bad.
  for (const RunNode* r = v.badClusterRuns.GetFirstRun(); r; r = r->next)
    if (!r->sparse)
      for (std::uint64_t c = r->lcn; c < std::min(r->lcn + r->length, m_clusters); ++c)
        m_bad[c >> 3] = static_cast<std::uint8_t>(m_bad[c >> 3] | 1u << (c & 7));
  // Provisional: 8192 bytes rounded up to clusters, which is 2 at 4096 bytes, 16 at 512 and 1 at
  // 65536. Scan replaces it with the end of $Boot's own stream.
  m_packStart = (8192 + m_c - 1) / m_c;
  m_evictCursor = m_clusters;
  // How many leading records WriteRecord has to write twice. A mirror of one 4096-byte cluster
  // with 1024-byte records gives 4, so records 0 to 3 are mirrored and record 4 is not.
  m_mirrorRecords = std::min(v.mftRecordCount.Value(), v.mftMirrRuns.GetClusterCount().Value() * m_c / m_rec);
  return zerr::kSuccess;
}

// Changes memory only; the disk follows through WriteBitmap and FlushBitmap, or RebuildBitmap's
// own write. The caller keeps the range inside m_bitmap.
void CNtfsDefrag::Mark(std::uint64_t lcn, std::uint64_t count, bool used, std::uint32_t owner) {
  for (std::uint64_t c = lcn; c < lcn + count; ++c) {
    if (used)
      m_bitmap[c >> 3] = static_cast<std::uint8_t>(m_bitmap[c >> 3] | 1u << (c & 7));
    else
      m_bitmap[c >> 3] = static_cast<std::uint8_t>(m_bitmap[c >> 3] & ~(1u << (c & 7)));
    // The bitmap may have bits past the last cluster, and those have no entry in the owner table.
    if (c < m_clusters) m_owner[c] = used ? owner : kNoOwner;
    // The volume's own bitmap follows: the run lists are checked against it.
    if (c / 8 < m_v->volumeBitmapSize) {
      if (used)
        BitmapSet64(CUInt64::FromValue(c), m_v->volumeBitmap);
      else
        BitmapClear64(CUInt64::FromValue(c), m_v->volumeBitmap);
    }
  }
}

// A move's marks reach the disk at its next sync, each $Bitmap cluster
// once however many of its bits the move changed.
EngineError CNtfsDefrag::WriteBitmap(std::uint64_t lcn, std::uint64_t count) {
  // An empty range has to leave here, because lcn + count - 1 below would name the cluster before
  // it, or wrap at lcn 0. While planning, nothing is marked for writing.
  if (count == 0 || m_plan) return zerr::kSuccess;
  // With 4096-byte clusters one $Bitmap cluster describes 32768 clusters. A range of 16 from 32760
  // ends at 32775, so first is 0 and last is 1, and both are flagged.
  const std::uint64_t first = lcn / 8 / m_c, last = (lcn + count - 1) / 8 / m_c;
  if (last >= m_bitmapDirty.size()) return ZNTFS_FAIL(80);
  std::fill(m_bitmapDirty.begin() + first, m_bitmapDirty.begin() + last + 1, 1);
  return zerr::kSuccess;
}

// Joins neighbouring dirty clusters into one write: flags 0,1,1,0,1 give a write of clusters 1 to
// 2 and another of cluster 4.
EngineError CNtfsDefrag::FlushBitmap() {
  for (std::uint64_t first = 0; first < m_bitmapDirty.size();) {
    if (!m_bitmapDirty[first]) {
      ++first;
      continue;
    }
    std::uint64_t end = first + 1;
    while (end < m_bitmapDirty.size() && m_bitmapDirty[end]) ++end;
    ZNTFS_RETURN_IF_ERROR(Guarded([&] {
      return m_v->bitmapRuns.Io(CUInt64::FromValue(first), CUInt64::FromValue(end - first),
                                m_bitmap.data() + first * m_c, ntfs::kWrite, 0);
    }));
    // Cleared only after the write succeeded, so that after an error these clusters are still
    // flagged for the next flush.
    std::fill(m_bitmapDirty.begin() + first, m_bitmapDirty.begin() + end, 0);
    first = end;
  }
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::Sync() {
  if (m_plan) return zerr::kSuccess;
  // The bitmap goes out first, so that the drive sync after it covers these writes as well.
  ZNTFS_RETURN_IF_ERROR(FlushBitmap());
  return SyncDrive(&m_v->targetDrive) == 0 ? zerr::kSuccess : ZNTFS_FAIL(5);
}

EngineError CNtfsDefrag::ReadRecord(std::uint64_t number, std::uint8_t* rec) {
  // A planned change lives only in m_planned, so a later read in the same plan has to find it
  // there and not the old record on disk. These copies carry no fixups, as WriteRecord stores them
  // before applying any.
  if (m_plan) {
    const auto it = m_planned.find(number);
    if (it != m_planned.end()) {
      std::memcpy(rec, it->second.data(), m_rec);
      return zerr::kSuccess;
    }
  }
  ZNTFS_RETURN_IF_ERROR(
      Guarded([&] { return m_v->mftRuns.IoBytes(CUInt64::FromValue(number * m_rec), m_rec, rec, ntfs::kRead); }));
  // A record that is not in use is no error: its signature is zeroed and success returned, so
  // callers that need a live record test the signature. Both fields can be read before the fixups
  // are removed, since fixups replace only the last two bytes of each sector.
  if (ntfs::U32(rec, 0) != ntfs::kSignatureFile || !(ntfs::U16(rec, 0x16) & ntfs::kRecordInUse)) {
    ntfs::Put32(rec, 0, 0);
    return zerr::kSuccess;
  }
  if (!RemoveStructureFixups(rec, m_rec)) return ZNTFS_FAIL(9);
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::WriteRecord(std::uint64_t number, std::uint8_t* rec) {
  // Planning keeps the record in memory and leaves the disk alone; a second write of the same
  // number replaces the first.
  if (m_plan) {
    try {
      m_planned[number].assign(rec, rec + m_rec);
    } catch (const std::bad_alloc&) {
      return ZNTFS_FAIL(2);
    }
    return zerr::kSuccess;
  }
  // Works in the caller's buffer: the fixups go in, the same bytes go to $MFT and perhaps to the
  // mirror, and then they come out again.
  if (!ApplyStructureFixups(rec, m_rec, true)) return ZNTFS_FAIL(9);
  EngineError e =
      Guarded([&] { return m_v->mftRuns.IoBytes(CUInt64::FromValue(number * m_rec), m_rec, rec, ntfs::kWrite); });
  // $MFTMirr holds the first records as $MFT has them.
  if (e == zerr::kSuccess && number < m_mirrorRecords)
    e = Guarded(
        [&] { return m_v->mftMirrRuns.IoBytes(CUInt64::FromValue(number * m_rec), m_rec, rec, ntfs::kWrite); });
  // Done after a failed write too, so that the caller gets its record back in plain form. A write
  // error takes precedence over a failure here.
  if (!RemoveStructureFixups(rec, m_rec) && e == zerr::kSuccess) return ZNTFS_FAIL(9);
  return ZNTFS_PASS(e);
}

// Attribute `index` of the record; null past the last.
std::uint32_t AttributeAt(const std::uint8_t* rec, std::uint32_t size, std::uint32_t index) {
  // 0 can stand for "not found" because the record's header lies at offset 0, so no attribute
  // starts there.
  std::uint32_t found = 0, i = 0;
  (void)ForEachAttribute(rec, size, [&](std::uint32_t at, const std::uint8_t*) {
    if (i++ == index) found = at;
    return zerr::kSuccess;
  });
  return found;
}

// Counts the jumps between real runs. Runs at 100 (length 10), 110 (length 5) and 200 give 2, as
// the second starts where the first ends. A wholly sparse extent gives 0.
std::uint32_t CountFragments(const Extent& e) {
  std::uint32_t fragments = 0;
  std::uint64_t next = ~0ull;
  for (const Span& r : e.runs) {
    // A hole leaves next as it was, so two runs that touch on disk count as one fragment even with
    // a hole between them in the file.
    if (r.sparse) continue;
    fragments += r.lcn != next;
    next = r.lcn + r.length;
  }
  return fragments;
}

// Goes through the records one by one, so extension records add their own runs without being
// matched to a base. The owners Mark sets here are provisional; BuildOwners works them out anew.
EngineError CNtfsDefrag::RebuildBitmap() {
  // What the files hold, the bad clusters and the bits past the last
  // cluster: the bitmap a cut left may hold more (never less).
  std::fill(m_bitmap.begin(), m_bitmap.end(), 0);
  CNtfsVolume& v = *m_v;
  std::vector<std::uint8_t> rec(m_rec);
  for (std::uint64_t n = 0; n < v.mftRecordCount.Value(); ++n) {
    ZNTFS_RETURN_IF_ERROR(ReadRecord(n, rec.data()));
    ZNTFS_RETURN_IF_ERROR(ForEachAttribute(rec.data(), m_rec, [&](std::uint32_t, const std::uint8_t* a) {
      // The named data stream of this record describes bad clusters, which are added from
      // badClusterRuns below.
      const bool bad = n == ntfs::kBadClusRecord && ntfs::U32(a, 0) == ntfs::kData && a[9] != 0;
      if (!a[8] || bad) return zerr::kSuccess;
      Extent e;
      ZNTFS_RETURN_IF_ERROR(DecodeExtent(m_v.get(), a, e));
      for (const Span& r : e.runs)
        if (!r.sparse) {
          // Checked before Mark, which would otherwise index the bitmap with whatever the record
          // claims.
          if (r.lcn + r.length > m_clusters) return ZNTFS_FAIL(9);
          Mark(r.lcn, r.length, true, kFixedOwner);
        }
      return zerr::kSuccess;
    }));
  }
  // The inner min makes the count 0 for a run that starts past the end. With 1000 clusters, a run
  // of 20 at 990 marks 10, and a run at 1200 marks none.
  for (const RunNode* r = v.badClusterRuns.GetFirstRun(); r; r = r->next)
    if (!r->sparse) Mark(r->lcn, std::min(r->length, m_clusters - std::min(r->lcn, m_clusters)), true, kFixedOwner);
  // The tail is set up to the next multiple of 8 bytes. With 1000 clusters the bitmap takes 125
  // bytes, rounded up to 128, so bits 1000 to 1023 are set.
  for (std::uint64_t c = m_clusters; c < ((m_clusters + 7) / 8 + 7) / 8 * 64 && c / 8 < m_bitmap.size(); ++c)
    m_bitmap[c >> 3] = static_cast<std::uint8_t>(m_bitmap[c >> 3] | 1u << (c & 7));
  // Mark has only added bits to the volume's copy, which was not zeroed above; the copy also drops
  // the bits that no file holds any more.
  std::memcpy(v.volumeBitmap, m_bitmap.data(), std::min<std::size_t>(m_bitmap.size(), v.volumeBitmapSize));
  // Writes the whole bitmap at once, without the dirty flags, and syncs before reporting success.
  ZNTFS_RETURN_IF_ERROR(v.bitmapRuns.Io(CUInt64(0u), v.bitmapRuns.GetClusterCount(), m_bitmap.data(), ntfs::kWrite, 0));
  return SyncDrive(&v.targetDrive) == 0 ? zerr::kSuccess : ZNTFS_FAIL(5);
}

// ---- a file's streams ----

// Attribute lists beyond this are not taken on trust.
constexpr std::uint64_t kMaxAttributeList = 256 * 1024;

// Yields the list's bytes whether the value lies in the record or in clusters. An allocation
// failure in the resident branch is caught by LoadStreams.
EngineError CNtfsDefrag::ReadAttributeList(const std::uint8_t* a, std::vector<std::uint8_t>& value) {
  const std::uint32_t length = ntfs::U32(a, 4);
  if (!a[8]) {
    const std::uint32_t size = ntfs::U32(a, 0x10), at = ntfs::U16(a, 0x14);
    // Added in 64 bits, since a damaged size near the 32-bit limit would wrap and pass the test.
    if (at + std::uint64_t{size} > length) return ZNTFS_FAIL(9);
    value.assign(a + at, a + at + size);
    return zerr::kSuccess;
  }
  const std::uint64_t size = ntfs::U64(a, 0x30);
  if (size > kMaxAttributeList) return ZNTFS_FAIL(9);
  Extent e;
  ZNTFS_RETURN_IF_ERROR(DecodeExtent(m_v.get(), a, e));
  // Clusters are read whole and the value is cut to size afterwards: 5000 bytes at 4096 per
  // cluster read 8192 and keep 5000. A size of 0 reads nothing.
  const std::uint64_t clusters = (size + m_c - 1) / m_c;
  try {
    value.assign(static_cast<std::size_t>(clusters * m_c), 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  if (clusters) ZNTFS_RETURN_IF_ERROR(Guarded([&] { return ReadExtent(m_v.get(), e, 0, clusters, m_c, value.data()); }));
  value.resize(static_cast<std::size_t>(size));
  return zerr::kSuccess;
}

// The non-resident streams of a base record, from the record and the
// extension records its attribute list names, in (type, name) order. Not
// sound (and so left where it lies) is a file whose extension records and
// attribute list disagree, or whose extents do not follow one another.
EngineError CNtfsDefrag::LoadStreams(std::uint64_t number, Records& recs, std::vector<Stream>& streams, bool* sound) {
  *sound = true;
  // Two kinds of outcome: an error code stops the whole run, while success with *sound false means
  // that just this file is left alone. Callers must test both.
  streams.clear();
  RecordInfo& info = m_records[static_cast<std::size_t>(number)];
  std::vector<std::uint64_t> numbers{number};
  try {
    std::vector<std::uint8_t>& base = recs[number];
    base.assign(m_rec, 0);
    ZNTFS_RETURN_IF_ERROR(ReadRecord(number, base.data()));
    // Callers pass base records the scan found in use, so a record without a signature here is an
    // internal error and not an unsound file.
    if (ntfs::U32(base.data(), 0) != ntfs::kSignatureFile) return ZNTFS_FAIL(80);
    std::vector<std::uint8_t> list;
    bool hasList = false;
    // The list is read once, from where it lay when the volume was opened:
    // its entries do not change with the moves (and the analysis pass does
    // not copy contents to their new places).
    ZNTFS_RETURN_IF_ERROR(ForEachAttribute(base.data(), m_rec, [&](std::uint32_t, const std::uint8_t* a) {
      if (ntfs::U32(a, 0) != ntfs::kAttrList || hasList) return zerr::kSuccess;
      hasList = true;
      return info.listChecked ? zerr::kSuccess : ReadAttributeList(a, list);
    }));
    // Other records name this one as their base, yet it has no list that would name them.
    if (!hasList && !info.extensions.empty()) {
      *sound = false;
      return zerr::kSuccess;
    }
    // The records the list names besides the base must be exactly those
    // that name it as their base.
    std::vector<std::uint64_t> named;
    // An entry's fixed part is 0x1A bytes. The minimum also keeps the loop moving, as a length of
    // 0 would never advance it.
    for (std::size_t at = 0; at + 0x1A <= list.size();) {
      const std::uint16_t length = ntfs::U16(list.data(), at + 4);
      if (length < 0x1A || at + length > list.size()) {
        *sound = false;
        return zerr::kSuccess;
      }
      // The low 48 bits of a file reference are the record number; the upper 16 are a sequence
      // number.
      const std::uint64_t n = ntfs::U64(list.data(), at + 0x10) & 0xFFFFFFFFFFFFull;
      if (n != number) named.push_back(n);
      at += length;
    }
    std::sort(named.begin(), named.end());
    // One extension record appears once per attribute it holds, so repeats are dropped before the
    // comparison.
    named.erase(std::unique(named.begin(), named.end()), named.end());
    std::vector<std::uint64_t> extensions = info.extensions;
    std::sort(extensions.begin(), extensions.end());
    // A list that was checked earlier is not read again, so named is empty here and takes the
    // known extensions to pass the comparison below.
    if (info.listChecked) {
      named = extensions;
    } else if (hasList) {
      info.listChecked = true;
    }
    if (named != extensions) {
      // Taken back, so that another call reads and compares the list again.
      info.listChecked = false;
      *sound = false;
      return zerr::kSuccess;
    }
    numbers.insert(numbers.end(), extensions.begin(), extensions.end());
    // The extension records are read afresh on each call, as moves may have changed them, and must
    // still name this record as their base.
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      std::vector<std::uint8_t>& rec = recs[numbers[i]];
      rec.assign(m_rec, 0);
      ZNTFS_RETURN_IF_ERROR(ReadRecord(numbers[i], rec.data()));
      if (ntfs::U32(rec.data(), 0) != ntfs::kSignatureFile ||
          (ntfs::U64(rec.data(), 0x20) & 0xFFFFFFFFFFFFull) != number) {
        *sound = false;
        return zerr::kSuccess;
      }
    }
    for (const std::uint64_t n : numbers) {
      const std::vector<std::uint8_t>& rec = recs[n];
      std::uint32_t index = 0;
      ZNTFS_RETURN_IF_ERROR(ForEachAttribute(rec.data(), m_rec, [&](std::uint32_t, const std::uint8_t* a) {
        // Resident attributes are counted too, so that the index agrees with the one AttributeAt
        // counts by.
        const std::uint32_t at = index++;
        const std::uint32_t type = ntfs::U32(a, 0);
        // The bad clusters are the volume's list (badClusterRuns), not a stream.
        if (!a[8] || (number == ntfs::kBadClusRecord && type == ntfs::kData && a[9] != 0)) return zerr::kSuccess;
        const std::uint32_t units = a[9], nameAt = ntfs::U16(a, 10);
        // The name's length is in 16-bit units, hence the doubling; a name running past the
        // attribute is a damaged record.
        if (nameAt + 2ull * units > ntfs::U32(a, 4)) return ZNTFS_FAIL(9);
        std::u16string name(units, u'\0');
        for (std::uint32_t i = 0; i < units; ++i) name[i] = static_cast<char16_t>(ntfs::U16(a, nameAt + 2 * i));
        Piece piece{n, at, {}};
        ZNTFS_RETURN_IF_ERROR(DecodeExtent(m_v.get(), a, piece.e));
        // Extents of one stream may lie in several records. An unnamed data attribute in the base
        // and another in an extension record become one stream with two pieces.
        auto it = std::find_if(streams.begin(), streams.end(),
                               [&](const Stream& st) { return st.type == type && st.name == name; });
        if (it == streams.end()) {
          Stream st;
          st.type = type;
          st.name = name;
          const bool unnamedData = type == ntfs::kData && name.empty();
          // BuildOwners passes over fixed streams, so their clusters keep kFixedOwner while the
          // record's other streams can still be claimed.
          st.fixed = (type == ntfs::kData && (number == kBootRecord || number == ntfs::kBadClusRecord)) ||
                     (number == ntfs::kMftRecord && unnamedData);
          st.noData = info.pageFile && unnamedData;
          st.bitmap = number == ntfs::kBitmapRecord && unnamedData;
          st.mirror = number == ntfs::kMftMirrRecord && unnamedData;
          st.mft = number == ntfs::kMftRecord && unnamedData;
          streams.push_back(std::move(st));
          it = streams.end() - 1;
        }
        it->pieces.push_back(std::move(piece));
        return zerr::kSuccess;
      }));
    }
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  std::sort(streams.begin(), streams.end(), [](const Stream& x, const Stream& y) {
    return x.type != y.type ? x.type < y.type : x.name < y.name;
  });
  for (Stream& st : streams) {
    std::sort(st.pieces.begin(), st.pieces.end(),
              [](const Piece& x, const Piece& y) { return x.e.lowest < y.e.lowest; });
    // The first piece must start at cluster 0 of the stream and each later one where the previous
    // ended. Pieces 0-99 and 100-149 are sound; 0-99 followed by 120-149 are not.
    std::uint64_t next = 0;
    for (const Piece& p : st.pieces) {
      if (p.e.lowest != next) *sound = false;
      next = p.e.next;
    }
  }
  return zerr::kSuccess;
}

// ---- the scan and the report ----

EngineError CNtfsDefrag::Scan() {
  CNtfsVolume& v = *m_v;
  const std::uint64_t records = v.mftRecordCount.Value();
  try {
    m_records.assign(static_cast<std::size_t>(records), RecordInfo{});
    m_order.clear();
    m_order.reserve(static_cast<std::size_t>(records));
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  std::vector<std::uint8_t> rec(m_rec);
  CNtfsProgress meter(798, v.mftRecordCount, nullptr);
  for (std::uint64_t n = 0; n < records; ++n, meter.Advance(CUInt64(1u))) {
    // A record that $MFT's own bitmap shows free is skipped without being read.
    if (!BitmapTest64(CUInt64::FromValue(n), v.mftBitmap)) continue;
    ZNTFS_RETURN_IF_ERROR(ReadRecord(n, rec.data()));
    if (ntfs::U32(rec.data(), 0) != ntfs::kSignatureFile) continue;
    const std::uint64_t base = ntfs::U64(rec.data(), 0x20) & 0xFFFFFFFFFFFFull;
    // An extension record's streams count for its base record, which stays.
    const std::uint64_t owner = base != 0 && base < records ? base : n;
    // Filled from several records in whatever order they come; an extension record may add to its
    // base's entry before the base itself is reached.
    RecordInfo& info = m_records[static_cast<std::size_t>(owner)];
    bool haveName = !info.name.empty(), dosName = false;
    ZNTFS_RETURN_IF_ERROR(ForEachAttribute(rec.data(), m_rec, [&](std::uint32_t, const std::uint8_t* a) {
      const std::uint32_t type = ntfs::U32(a, 0);
      if (!a[8]) {
        const std::uint8_t* value = a + ntfs::U16(a, 0x14);
        const std::uint32_t size = ntfs::U32(a, 0x10);
        // Tested before any byte of the value is read; the fields below rely on it together with
        // their own size tests.
        if (ntfs::U16(a, 0x14) + std::uint64_t{size} > ntfs::U32(a, 4)) return ZNTFS_FAIL(9);
        // Drops the low 24 bits of the last access time, which counts 100 ns units, so one step of
        // the key is about 1.7 seconds. Files accessed closer together than that can tie, and
        // SortRecords then goes by record number.
        if (type == ntfs::kStdInfo && size >= 0x20) info.accessKey = static_cast<std::uint32_t>(ntfs::U64(value, 0x18) >> 24);
        if (type == ntfs::kFileName && size >= ntfs::kFnName) {
          const std::uint8_t space = value[ntfs::kFnNamespace];
          const std::uint32_t units = value[ntfs::kFnNameLength];
          if (ntfs::kFnName + 2 * units > size) return ZNTFS_FAIL(9);
          // The first name, or the second when the first is a DOS-only one.
          if (!haveName || (dosName && space != ntfs::kDosName)) {
            info.name.assign(units, u'\0');
            for (std::uint32_t i = 0; i < units; ++i)
              info.name[i] = static_cast<char16_t>(ntfs::U16(value, ntfs::kFnName + 2 * i));
            info.parent = ntfs::U64(value, ntfs::kFnParent) & 0xFFFFFFFFFFFFull;
            dosName = space == ntfs::kDosName;
            haveName = true;
          }
        }
        return zerr::kSuccess;
      }
      // The bad clusters are the volume's list (badClusterRuns), not a stream.
      if (owner == ntfs::kBadClusRecord && type == ntfs::kData && a[9] != 0) return zerr::kSuccess;
      Extent e;
      // The range test that follows is what lets BuildOwners index the owner table by run without
      // a test of its own.
      ZNTFS_RETURN_IF_ERROR(DecodeExtent(m_v.get(), a, e));
      for (const Span& r : e.runs)
        if (!r.sparse && r.lcn + r.length > m_clusters) return ZNTFS_FAIL(9);
      // Counted per extent, and an extent in one piece adds nothing. BuildOwners replaces the sum
      // with a count over whole streams; a file it finds unsound keeps this one.
      const std::uint32_t fragments = CountFragments(e);
      if (fragments > 1) info.fragments += fragments;
      info.allocated += ntfs::U64(a, 0x28);
      return zerr::kSuccess;
    }));
    // Extension records get no place in m_order, so a file is handled once, through its base
    // record.
    if (owner != n) {
      info.extensions.push_back(n);
      continue;
    }
    info.inUse = true;
    info.directory = (ntfs::U16(rec.data(), 0x16) & ntfs::kRecordDirectory) != 0;
    // Whether its streams can be moved is settled by BuildOwners.
    info.movable = true;
    if (n == 7) {
      // $Boot's clusters: the packing starts after them.
      const std::uint8_t* a = nullptr;
      ZNTFS_RETURN_IF_ERROR(ForEachAttribute(rec.data(), m_rec, [&](std::uint32_t, const std::uint8_t* x) {
        if (!a && ntfs::U32(x, 0) == ntfs::kData && x[9] == 0) a = x;
        return zerr::kSuccess;
      }));
      if (!a || !a[8]) return ZNTFS_FAIL(200);
      // The field holds the last cluster number of the stream: 8192 bytes in 4096-byte clusters
      // give 1, so packing starts at 2. An empty stream has -1 there, which wraps to 0 and is
      // raised to 1.
      m_packStart = std::max<std::uint64_t>(ntfs::U64(a, 0x18) + 1, 1);
    }
    m_order.push_back(static_cast<std::uint32_t>(n));
  }
  // A pass of its own, because a name may come from an extension record and is settled only after
  // the loop above. It has to precede BuildOwners, whose LoadStreams reads pageFile.
  for (std::uint64_t n = 0; n < records; ++n) {
    RecordInfo& info = m_records[static_cast<std::size_t>(n)];
    const bool inRoot = info.parent == ntfs::kRootRecord;
    // Both names looked for are 12 characters long, so the length test spares the conversion for
    // most other files.
    if (info.inUse && inRoot && m_options && (m_options->placement & 1) && info.name.size() == 12) {
      std::string ascii;
      // Letters are lowered by hand for ASCII alone; other characters become '?', which neither
      // name contains.
      for (char16_t u : info.name) ascii += u < 0x80 ? static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u) : '?';
      info.pageFile = ascii == "pagefile.sys" || ascii == "hiberfil.sys";
    }
  }
  ZNTFS_RETURN_IF_ERROR(BuildOwners());
  // Counted after BuildOwners, which may have changed the fragment counts. The totals are added
  // to, so Analyze zeroes them before each scan.
  for (std::uint64_t n = 0; n < records; ++n) {
    const RecordInfo& info = m_records[static_cast<std::size_t>(n)];
    if (!info.inUse) continue;
    if (info.directory) {
      ++m_dirs;
      if (info.fragments > 1 && n != ntfs::kBadClusRecord) ++m_fragDirs;
    } else {
      ++m_files;
      if (info.fragments > 1 && n != ntfs::kBadClusRecord) ++m_fragFiles;
    }
    if (info.fragments > 1 && n != ntfs::kBadClusRecord) NoteFragmented(n);
  }
  return zerr::kSuccess;
}

// Starts from the bitmap and lets each movable file claim its clusters. A claim is stored as
// record number plus one, which is why the last loop subtracts one.
EngineError CNtfsDefrag::BuildOwners() {
  // Every used cluster is fixed unless a movable record names it.
  for (std::uint64_t c = 0; c < m_clusters; ++c) m_owner[c] = Used(c) || Bad(c) ? kFixedOwner : kNoOwner;
  for (std::uint32_t n : m_order) {
    if (!m_records[n].movable) continue;
    Records recs;
    std::vector<Stream> streams;
    bool sound = true;
    ZNTFS_RETURN_IF_ERROR(LoadStreams(n, recs, streams, &sound));
    if (!sound) {
      m_records[n].movable = false;
      continue;
    }
    // Fragments counted over each whole stream: an extent boundary inside
    // a run is none, a jump between two extents is one.
    std::uint32_t fragments = 0;
    // A stream in one piece adds nothing, so a file with one stream in 3 fragments and another in
    // 1 gets 3.
    for (const Stream& st : streams) {
      std::uint32_t count = 0;
      std::uint64_t next = ~0ull;
      for (const Piece& p : st.pieces)
        for (const Span& r : p.e.runs) {
          if (r.sparse) continue;
          count += r.lcn != next;
          next = r.lcn + r.length;
        }
      if (count > 1) fragments += count;
    }
    m_records[n].fragments = fragments;
    for (const Stream& st : streams) {
      if (st.fixed) continue;
      // An attribute list has no holes: one that has is a damaged record.
      if (st.type == ntfs::kAttrList)
        for (const Piece& p : st.pieces)
          for (const Span& r : p.e.runs)
            if (r.sparse) return ZNTFS_FAIL(17);
      for (const Piece& p : st.pieces)
        for (const Span& r : p.e.runs)
          if (!r.sparse)
            for (std::uint64_t c = r.lcn; c < r.lcn + r.length; ++c) {
              // A cluster that two streams name, or that $Bitmap shows
              // free, is nobody's to move.
              if (m_owner[c] == kFixedOwner && Used(c) && !Bad(c))
                m_owner[c] = n + 1;
              else
                m_records[n].movable = false;
            }
    }
  }
  // A record found not movable above gives its clusters back to the fixed.
  for (std::uint64_t c = 0; c < m_clusters; ++c)
    if (m_owner[c] != kFixedOwner && m_owner[c] != kNoOwner && !m_records[m_owner[c] - 1].movable)
      m_owner[c] = kFixedOwner;
  return zerr::kSuccess;
}

// Climbs from the file to the root and joins the names in reverse. The root itself gives an empty
// path, which NoteFragmented leaves out of the list.
std::string CNtfsDefrag::PathOf(std::uint64_t number) const {
  std::vector<std::uint64_t> chain;
  std::size_t units = 0;
  // The limit of 256 links ends the climb if damaged parents form a loop.
  for (std::uint64_t n = number; n != ntfs::kRootRecord && chain.size() < 256;) {
    // A missing parent, like a path grown too long, ends the climb early: the result then starts
    // at the highest folder reached and not at the root.
    if (n >= m_records.size() || !m_records[n].inUse) break;
    units += m_records[n].name.size() + 1;
    if (units > kMaxPathUnits) break;
    chain.push_back(n);
    n = m_records[n].parent;
  }
  std::u16string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += u"\\" + m_records[*it].name;
  // A UTF-16 unit takes at most 3 bytes in UTF-8, so 4 per unit plus the terminator is enough.
  std::vector<char> out(path.size() * 4 + 1, 0);
  std::vector<std::uint16_t> wide(path.begin(), path.end());
  wide.push_back(0);
  if (m_v->NameToUtf8(wide.data(), static_cast<std::uint32_t>(out.size() - 1), out.data()) != 0) return {};
  return out.data();
}

void CNtfsDefrag::NoteFragmented(std::uint64_t number) {
  const RecordInfo& info = m_records[static_cast<std::size_t>(number)];
  FatFragNode node;
  node.fragments = info.fragments;
  node.bytes = info.allocated;
  if (m_worst.size() >= fatdefrag::kFragListSize) {
    // The weakest: the fewest fragments, and among those the largest.
    auto weakest = m_worst.begin();
    for (auto it = m_worst.begin(); it != m_worst.end(); ++it)
      if (it->fragments < weakest->fragments || (it->fragments == weakest->fragments && it->bytes > weakest->bytes))
        weakest = it;
    if (!(node.fragments > weakest->fragments || (node.fragments == weakest->fragments && node.bytes > weakest->bytes)))
      return;
    try {
      // The path is built only once the file has earned its place, as climbing the parents for
      // each fragmented file would be wasted work.
      node.name = PathOf(number);
    } catch (const std::bad_alloc&) {
      // Running out of memory costs the report this entry and does not fail the scan.
      return;
    }
    if (node.name.empty()) return;
    *weakest = std::move(node);
    return;
  }
  try {
    node.name = PathOf(number);
    if (node.name.empty()) return;
    m_worst.push_back(std::move(node));
  } catch (const std::bad_alloc&) {
  }
}

EngineError CNtfsDefrag::Analyze(std::uint32_t phase, std::uint32_t elapsed, bool* go) {
  *go = false;
  // Scan only adds to the list and the counters, so a second analysis without this would count
  // everything twice.
  m_worst.clear();
  m_files = m_fragFiles = m_dirs = m_fragDirs = 0;
  ZNTFS_RETURN_IF_ERROR(Scan());
  CNtfsVolume& v = *m_v;
  std::uint64_t freeRuns = 0, largest = 0, used = 0;
  // Steps from run to run of equal state. The pattern used, used, free, free, free, used gives
  // used 3, one free run and largest 3.
  for (std::uint64_t c = 0; c < m_clusters;) {
    const bool inUse = Used(c);
    std::uint64_t n = 1;
    while (c + n < m_clusters && Used(c + n) == inUse) ++n;
    if (inUse) {
      used += n;
    } else {
      ++freeRuns;
      largest = std::max(largest, n);
    }
    c += n;
  }
  FsReport& r = m_report;
  r = FsReport{};
  std::uint64_t bad = 0;
  std::uint32_t badRuns = 0;
  for (const RunNode* b = v.badClusterRuns.GetFirstRun(); b; b = b->next)
    if (!b->sparse) {
      bad += b->length;
      ++badRuns;
    }
  r.totalBytes = v.clusterLimit.Value() * m_c;
  r.usedBytes = used * m_c;
  r.largestFreeBytes = largest * m_c;
  r.badBytes = bad * m_c;
  r.freeRuns = freeRuns;
  for (int i = 0; i < 32; ++i) r.label[i] = v.volumeLabel[i];
  r.labelEnd = 0;
  r.driveLetter = '*';
  r.clusterBytes = m_c;
  r.badRuns = badRuns;
  r.files = m_files;
  r.fragmentedFiles = m_fragFiles;
  r.directories = m_dirs;
  r.fragmentedDirectories = m_fragDirs;
  r.mftBytes = v.mftRecordCount.Value() * m_rec;
  r.mftRecords = v.CountUsedRecords(0).Value();
  r.mftFragments = static_cast<std::uint32_t>(v.mftRuns.CountFragments());
  r.elapsedSeconds = elapsed;
  r.phase = phase;
  r.willRun = m_analyseOnly ? 0 : 1;
  // A resumed run does not ask again; the report is filled in all the same.
  if (m_resumed) {
    *go = true;
    return zerr::kSuccess;
  }
  *go = AskDefragReport(&m_report, &m_worst) != 0;
  return zerr::kSuccess;
}

void CNtfsDefrag::SortRecords(std::uint32_t flags) {
  const auto key = [&](std::uint32_t a, std::uint32_t b) {
    // Record 0, $MFT itself, comes first whatever the flags say.
    if ((a == 0) != (b == 0)) return a == 0;
    const RecordInfo &x = m_records[a], &y = m_records[b];
    // The keys are tried in turn: directories, size, date. Where both directions of a key are set,
    // the first of the pair wins, so directories-first beats directories-last and ascending beats
    // descending.
    if ((flags & fatdefrag::kOrderDirsFirst) && x.directory != y.directory) return x.directory;
    if (!(flags & fatdefrag::kOrderDirsFirst) && (flags & fatdefrag::kOrderDirsLast) && x.directory != y.directory)
      return !x.directory;
    if ((flags & (fatdefrag::kOrderSizeUp | fatdefrag::kOrderSizeDown)) && x.allocated != y.allocated)
      return (flags & fatdefrag::kOrderSizeUp) ? x.allocated < y.allocated : x.allocated > y.allocated;
    if ((flags & (fatdefrag::kOrderDateUp | fatdefrag::kOrderDateDown)) && x.accessKey != y.accessKey)
      return (flags & fatdefrag::kOrderDateUp) ? x.accessKey < y.accessKey : x.accessKey > y.accessKey;
    // Equal in every key asked for: by record number, so that a resume
    // makes the same order.
    return a < b;
  };
  // std::sort does not keep equal elements in place, so the repeatable order rests on the record
  // number as last key. Record numbers in m_order are distinct, so no two entries compare equal.
  std::sort(m_order.begin(), m_order.end(), key);
}

}  // namespace ntfsdefragimpl

#undef ZNTFS_MODULE
