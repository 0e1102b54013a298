// The NTFS volume defragmenter (NtfsDefrag.h): the files laid out one
// after another from the first cluster after $Boot, each stream in one run,
// in the order the host asks for.
//
// The contents that sit where a stream is to go are moved out of the way
// first, each to the highest free run that holds it. Every move, of a
// stream into its place or of what is in the way out of it, is a whole step
// of its own: the new clusters are marked used in $Bitmap, the data copied
// and synced, the owner's record rewritten and synced, and only then the old
// clusters given up. So no contents are ever known only to this process: a
// power cut leaves at most clusters marked used that no file holds, which
// the resume gives back (it makes $Bitmap from the files again) before it
// lays the rest out. The analysis pass makes the same steps on copies of
// the records and of the bitmap and writes nothing.
//
// The system files move like the others, but for $Boot's and $BadClus's
// data (never moved) and $MFT's data: its own job puts it into one run
// first, and the pass then moves it whole to right after $Boot, the boot
// sectors switching to the copy (MoveMft). A stream whose
// extents lie in several records through an attribute list moves as one:
// every extent keeps its VCN range, so the list stays true, and its
// records are rewritten in the step's one batch. $Bitmap's new clusters get
// the bitmap from memory; the records $MFTMirr copies are written to it
// too, and when $MFTMirr itself moves the boot sectors follow its record.
// The resume makes the mirror and the boot sectors from $MFT again first.
#include "vavezu/ntfs/NtfsDefrag.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/Bitmap.h"
#include "common/HandleTable.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/ntfs/ClusterChange.h"
#include "vavezu/ntfs/ClusterSaver.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsDriverServices.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/RecordRewrite.h"

namespace {
constexpr const char* kNtfsModule = "vavezu/ntfs/ntdefrag";

using namespace ntfsrewrite;

// Owners of clusters: a record number + 1, or one of these.
constexpr std::uint32_t kNoOwner = 0;
constexpr std::uint32_t kFixedOwner = 0xFFFFFFFFu;
constexpr std::size_t kMaxPathUnits = 1022;
constexpr std::uint64_t kBootRecord = 7;
// Windows tried for one stream before it is left where it lies.
constexpr int kPlaceTries = 8;

// What the scan keeps of one base record.
struct RecordInfo {
  std::uint64_t parent = 0;
  std::u16string name;
  std::uint32_t fragments = 0;   // over the non-resident streams with more than one
  std::uint64_t allocated = 0;   // their allocated sizes
  std::uint32_t accessKey = 0;
  bool inUse = false, directory = false, movable = false, pageFile = false;
  bool tooLarge = false;  // a stream of it is larger than the free space
  std::vector<std::uint64_t> extensions;  // records that name this one as their base
  bool listChecked = false;               // its attribute list names exactly those
};

// The question-52 record: fragment count, name length, directory flag,
// then the name in UTF-8.
struct ZPACKED BadPlacementHead {
  LE32 fragments;
  LE16 nameLength;
  std::uint8_t directory;
};
ZRECORD_SIZE(BadPlacementHead, 7);

// One move of a piece of a stream.
struct Copy {
  std::uint64_t from, to, count;
  bool noData;  // a paging file's contents are not kept; $Bitmap's are written from memory
};

// One extent of a stream: the record that holds it and the attribute's
// place among that record's attributes.
struct Piece {
  std::uint64_t record;
  std::uint32_t index;
  Extent e;
};

// A non-resident stream of a file, over its base record and, through the
// attribute list, its extension records; its extents in VCN order.
struct Stream {
  std::uint32_t type = 0;
  std::u16string name;
  bool fixed = false;   // not moved by the stream moves: $Boot's and $BadClus's data, $MFT's data (MoveMft)
  bool noData = false;  // a paging file: new places, contents not kept
  bool bitmap = false;  // $Bitmap's data
  bool mirror = false;  // $MFTMirr's data
  bool mft = false;     // $MFT's data: moved whole, with the boot sectors (MoveMft)
  std::vector<Piece> pieces;
};

// The records a step reads and rewrites, by number.
using Records = std::map<std::uint64_t, std::vector<std::uint8_t>>;

class CNtfsDefrag {
 public:
  CNtfsDefrag(const DefragOptions* options, bool analyseOnly) : m_analyseOnly(analyseOnly) {
    if (options) {
      m_ownOptions = *options;
      m_options = &m_ownOptions;
    }
  }
  EngineError Run(FsJobParams* job);
  // Makes a volume whole after another job's power cut: the mirror and the
  // boot sectors from $MFT, $Bitmap from the files, the dirty mark gone.
  EngineError Mend(FsJobParams* job);

 private:
  EngineError ClearDirty();
  EngineError Open(FsJobParams* job);
  EngineError Analyze(std::uint32_t phase, std::uint32_t elapsed, bool* go);
  EngineError Scan();
  void NoteFragmented(std::uint64_t number);
  std::string PathOf(std::uint64_t number) const;
  void SortRecords(std::uint32_t flags);
  EngineError DefragPass(bool analysis, bool* alreadyPacked);
  EngineError DefragRecord(std::uint64_t number, std::uint64_t* cursor);
  bool FindTarget(std::uint64_t cursor, std::uint64_t count, std::uint64_t self, std::uint64_t* target,
                  bool* badSkip) const;
  EngineError LoadStreams(std::uint64_t number, Records& recs, std::vector<Stream>& streams, bool* sound);
  EngineError ReadAttributeList(const std::uint8_t* a, std::vector<std::uint8_t>& value);
  EngineError ClearWindow(std::uint64_t first, std::uint64_t count, std::uint64_t self, std::uint32_t selfStream,
                          bool* ok);
  EngineError PlaceEvicted(std::uint64_t count, std::uint64_t first, std::uint64_t windowCount, Runs* out,
                           bool* placed);
  EngineError MoveStream(std::uint64_t number, std::uint32_t stream, std::uint64_t target, bool* ok);
  // One record to rewrite, the copies that go with it, and the new runs of
  // $Bitmap or $MFTMirr when the step moves them.
  struct Pending {
    std::uint64_t number;
    std::vector<std::uint8_t> rec;
    std::vector<Copy> copies;
    Runs newBitmap, newMirror;
  };
  EngineError Batch(const Records& recs, const std::vector<std::uint64_t>& touched, std::vector<Copy>&& copies,
                    const Runs& newBitmap, const Runs& newMirror, std::vector<Pending>& batch);
  EngineError CommitAll(std::vector<Pending>& batch);
  EngineError TakeSystemRuns(const Pending& p);
  EngineError WriteBootFields();
  EngineError MoveMft(const Stream& st, std::uint64_t* cursor);
  EngineError Transfer(std::uint64_t lcn, std::uint64_t count, std::uint32_t flags);
  // Every state between two moves is whole: a cancel the user confirms
  // during any transfer of a move makes the transfer again, finishes the
  // move and stops before the next.
  template <class F>
  EngineError Guarded(F&& io) {
    EngineError e = io();
    if (e == zerr::kAborted && DiskGetAccessCancelled()) {
      DiskSetAccessCancelled(0);
      DiskSetCancelCheck(0);
      m_stop = true;
      e = io();
    }
    return e;
  }
  EngineError AskBadBlockPlacement(std::uint64_t number, bool* go);

  bool Used(std::uint64_t c) const { return (m_bitmap[c >> 3] >> (c & 7)) & 1; }
  bool Bad(std::uint64_t c) const { return (m_bad[c >> 3] >> (c & 7)) & 1; }
  void Mark(std::uint64_t lcn, std::uint64_t count, bool used, std::uint32_t owner);
  EngineError WriteBitmap(std::uint64_t lcn, std::uint64_t count);
  EngineError RebuildBitmap();
  EngineError ReadRecord(std::uint64_t number, std::uint8_t* rec);
  EngineError WriteRecord(std::uint64_t number, std::uint8_t* rec);
  EngineError Sync();
  EngineError EndRestart();
  EngineError RepairMirror(FsJobParams* job);
  EngineError BuildOwners();
  void CountFree();

  bool m_analyseOnly = false, m_resumed = false, m_restart = false, m_plan = false;
  DefragOptions m_ownOptions{};
  const DefragOptions* m_options = nullptr;
  std::unique_ptr<CNtfsVolume, VolumeDeleter> m_v;
  std::uint64_t m_first = 0;
  std::uint32_t m_c = 0, m_rec = 0, m_spc = 0;
  std::uint64_t m_mirrorRecords = 0;  // records $MFTMirr holds a copy of
  std::uint64_t m_clusters = 0, m_packStart = 0, m_evictCursor = 0, m_free = 0;
  std::vector<std::uint8_t> m_bitmap;      // $Bitmap as the pass leaves it
  std::vector<std::uint8_t> m_diskBitmap;  // as the volume was opened (the plan starts from it)
  std::vector<std::uint8_t> m_bad;
  std::vector<std::uint32_t> m_owner, m_diskOwner;
  std::vector<RecordInfo> m_records;
  std::vector<std::uint32_t> m_order;
  std::map<std::uint64_t, std::vector<std::uint8_t>> m_planned;  // the analysis pass's records
  std::vector<std::uint8_t> m_io;
  std::vector<FatFragNode> m_worst;
  FsReport m_report{};
  std::uint64_t m_clustersToMove = 0, m_moved = 0, m_changed = 0, m_left = 0;
  std::uint64_t m_files = 0, m_fragFiles = 0, m_dirs = 0, m_fragDirs = 0;
  CNtfsProgress* m_progress = nullptr;
  bool m_declined = false;
  bool m_stop = false;  // the user cancelled during the moves
};

// ---- the volume, its records and its bitmap ----

EngineError CNtfsDefrag::Open(FsJobParams* job) {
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
  if (bitmapClusters * m_c < (m_clusters + 7) / 8 || bitmapClusters * m_c > 0x40000000ull) return ZNTFS_FAIL(9);
  if (m_clusters >= kFixedOwner) return ZNTFS_FAIL(203);
  try {
    m_bitmap.assign(static_cast<std::size_t>(bitmapClusters * m_c), 0);
    m_bad.assign(m_bitmap.size(), 0);
    m_owner.assign(static_cast<std::size_t>(m_clusters), kNoOwner);
    m_io.resize(ntfs::kIoBufferBytes);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  ZNTFS_RETURN_IF_ERROR(v.bitmapRuns.Io(CUInt64(0u), CUInt64::FromValue(bitmapClusters), m_bitmap.data(), ntfs::kRead, 0));
  for (const RunNode* r = v.badClusterRuns.GetFirstRun(); r; r = r->next)
    if (!r->sparse)
      for (std::uint64_t c = r->lcn; c < std::min(r->lcn + r->length, m_clusters); ++c)
        m_bad[c >> 3] = static_cast<std::uint8_t>(m_bad[c >> 3] | 1u << (c & 7));
  m_packStart = (8192 + m_c - 1) / m_c;
  m_evictCursor = m_clusters;
  m_mirrorRecords = std::min(v.mftRecordCount.Value(), v.mftMirrRuns.GetClusterCount().Value() * m_c / m_rec);
  CountFree();
  return zerr::kSuccess;
}

void CNtfsDefrag::CountFree() {
  m_free = 0;
  for (std::uint64_t c = 0; c < m_clusters; ++c) m_free += !Used(c);
}

void CNtfsDefrag::Mark(std::uint64_t lcn, std::uint64_t count, bool used, std::uint32_t owner) {
  for (std::uint64_t c = lcn; c < lcn + count; ++c) {
    if (c < m_clusters && Used(c) != used) m_free += used ? -1 : 1;
    if (used)
      m_bitmap[c >> 3] = static_cast<std::uint8_t>(m_bitmap[c >> 3] | 1u << (c & 7));
    else
      m_bitmap[c >> 3] = static_cast<std::uint8_t>(m_bitmap[c >> 3] & ~(1u << (c & 7)));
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

EngineError CNtfsDefrag::WriteBitmap(std::uint64_t lcn, std::uint64_t count) {
  if (count == 0 || m_plan) return zerr::kSuccess;
  const std::uint64_t first = lcn / 8 / m_c, last = (lcn + count - 1) / 8 / m_c;
  return ZNTFS_PASS(Guarded([&] {
    return m_v->bitmapRuns.Io(CUInt64::FromValue(first), CUInt64::FromValue(last - first + 1),
                              m_bitmap.data() + first * m_c, ntfs::kWrite, 0);
  }));
}

EngineError CNtfsDefrag::Sync() {
  if (m_plan) return zerr::kSuccess;
  return SyncDrive(&m_v->targetDrive) == 0 ? zerr::kSuccess : ZNTFS_FAIL(5);
}

EngineError CNtfsDefrag::ReadRecord(std::uint64_t number, std::uint8_t* rec) {
  if (m_plan) {
    const auto it = m_planned.find(number);
    if (it != m_planned.end()) {
      std::memcpy(rec, it->second.data(), m_rec);
      return zerr::kSuccess;
    }
  }
  ZNTFS_RETURN_IF_ERROR(
      Guarded([&] { return m_v->mftRuns.IoBytes(CUInt64::FromValue(number * m_rec), m_rec, rec, ntfs::kRead); }));
  if (ntfs::U32(rec, 0) != ntfs::kSignatureFile || !(ntfs::U16(rec, 0x16) & ntfs::kRecordInUse)) {
    ntfs::Put32(rec, 0, 0);
    return zerr::kSuccess;
  }
  if (!RemoveStructureFixups(rec, m_rec)) return ZNTFS_FAIL(9);
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::WriteRecord(std::uint64_t number, std::uint8_t* rec) {
  if (m_plan) {
    try {
      m_planned[number].assign(rec, rec + m_rec);
    } catch (const std::bad_alloc&) {
      return ZNTFS_FAIL(2);
    }
    return zerr::kSuccess;
  }
  if (!ApplyStructureFixups(rec, m_rec, true)) return ZNTFS_FAIL(9);
  EngineError e =
      Guarded([&] { return m_v->mftRuns.IoBytes(CUInt64::FromValue(number * m_rec), m_rec, rec, ntfs::kWrite); });
  // $MFTMirr holds the first records as $MFT has them.
  if (e == zerr::kSuccess && number < m_mirrorRecords)
    e = Guarded(
        [&] { return m_v->mftMirrRuns.IoBytes(CUInt64::FromValue(number * m_rec), m_rec, rec, ntfs::kWrite); });
  if (!RemoveStructureFixups(rec, m_rec) && e == zerr::kSuccess) return ZNTFS_FAIL(9);
  return ZNTFS_PASS(e);
}

// Calls f(offset, attribute) for each attribute of a record in use; an
// attribute that runs past the record is a damaged record.
template <typename F>
EngineError ForEachAttribute(const std::uint8_t* rec, std::uint32_t size, F&& f) {
  if (ntfs::U32(rec, 0) != ntfs::kSignatureFile) return zerr::kSuccess;
  const std::uint32_t used = std::min(ntfs::U32(rec, 0x18), size);
  for (std::uint32_t at = ntfs::U16(rec, 0x14); at + 16 <= used;) {
    const std::uint8_t* a = rec + at;
    if (ntfs::U32(a, 0) == ntfs::kEnd) break;
    const std::uint32_t length = ntfs::U32(a, 4);
    if (length < 16 || at + length > size) return ZNTFS_FAIL(9);
    ZNTFS_RETURN_IF_ERROR(f(at, a));
    at += length;
  }
  return zerr::kSuccess;
}

// Attribute `index` of the record; null past the last.
std::uint32_t AttributeAt(const std::uint8_t* rec, std::uint32_t size, std::uint32_t index) {
  std::uint32_t found = 0, i = 0;
  (void)ForEachAttribute(rec, size, [&](std::uint32_t at, const std::uint8_t*) {
    if (i++ == index) found = at;
    return zerr::kSuccess;
  });
  return found;
}

std::uint32_t CountFragments(const Extent& e) {
  std::uint32_t fragments = 0;
  std::uint64_t next = ~0ull;
  for (const Span& r : e.runs) {
    if (r.sparse) continue;
    fragments += r.lcn != next;
    next = r.lcn + r.length;
  }
  return fragments;
}

EngineError CNtfsDefrag::RebuildBitmap() {
  // What the files hold, the bad clusters and the bits past the last
  // cluster: the bitmap a cut left may hold more (never less).
  std::fill(m_bitmap.begin(), m_bitmap.end(), 0);
  CNtfsVolume& v = *m_v;
  std::vector<std::uint8_t> rec(m_rec);
  for (std::uint64_t n = 0; n < v.mftRecordCount.Value(); ++n) {
    ZNTFS_RETURN_IF_ERROR(ReadRecord(n, rec.data()));
    ZNTFS_RETURN_IF_ERROR(ForEachAttribute(rec.data(), m_rec, [&](std::uint32_t, const std::uint8_t* a) {
      const bool bad = n == ntfs::kBadClusRecord && ntfs::U32(a, 0) == ntfs::kData && a[9] != 0;
      if (!a[8] || bad) return zerr::kSuccess;
      Extent e;
      ZNTFS_RETURN_IF_ERROR(DecodeExtent(m_v.get(), a, e));
      for (const Span& r : e.runs)
        if (!r.sparse) {
          if (r.lcn + r.length > m_clusters) return ZNTFS_FAIL(9);
          Mark(r.lcn, r.length, true, kFixedOwner);
        }
      return zerr::kSuccess;
    }));
  }
  for (const RunNode* r = v.badClusterRuns.GetFirstRun(); r; r = r->next)
    if (!r->sparse) Mark(r->lcn, std::min(r->length, m_clusters - std::min(r->lcn, m_clusters)), true, kFixedOwner);
  for (std::uint64_t c = m_clusters; c < ((m_clusters + 7) / 8 + 7) / 8 * 64 && c / 8 < m_bitmap.size(); ++c)
    m_bitmap[c >> 3] = static_cast<std::uint8_t>(m_bitmap[c >> 3] | 1u << (c & 7));
  std::memcpy(v.volumeBitmap, m_bitmap.data(), std::min<std::size_t>(m_bitmap.size(), v.volumeBitmapSize));
  CountFree();
  ZNTFS_RETURN_IF_ERROR(v.bitmapRuns.Io(CUInt64(0u), v.bitmapRuns.GetClusterCount(), m_bitmap.data(), ntfs::kWrite, 0));
  return SyncDrive(&v.targetDrive) == 0 ? zerr::kSuccess : ZNTFS_FAIL(5);
}

// ---- a file's streams ----

// Attribute lists beyond this are not taken on trust.
constexpr std::uint64_t kMaxAttributeList = 256 * 1024;

EngineError CNtfsDefrag::ReadAttributeList(const std::uint8_t* a, std::vector<std::uint8_t>& value) {
  const std::uint32_t length = ntfs::U32(a, 4);
  if (!a[8]) {
    const std::uint32_t size = ntfs::U32(a, 0x10), at = ntfs::U16(a, 0x14);
    if (at + std::uint64_t{size} > length) return ZNTFS_FAIL(9);
    value.assign(a + at, a + at + size);
    return zerr::kSuccess;
  }
  const std::uint64_t size = ntfs::U64(a, 0x30);
  if (size > kMaxAttributeList) return ZNTFS_FAIL(9);
  Extent e;
  ZNTFS_RETURN_IF_ERROR(DecodeExtent(m_v.get(), a, e));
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
  streams.clear();
  RecordInfo& info = m_records[static_cast<std::size_t>(number)];
  std::vector<std::uint64_t> numbers{number};
  try {
    std::vector<std::uint8_t>& base = recs[number];
    base.assign(m_rec, 0);
    ZNTFS_RETURN_IF_ERROR(ReadRecord(number, base.data()));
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
    if (!hasList && !info.extensions.empty()) {
      *sound = false;
      return zerr::kSuccess;
    }
    // The records the list names besides the base must be exactly those
    // that name it as their base.
    std::vector<std::uint64_t> named;
    for (std::size_t at = 0; at + 0x1A <= list.size();) {
      const std::uint16_t length = ntfs::U16(list.data(), at + 4);
      if (length < 0x1A || at + length > list.size()) {
        *sound = false;
        return zerr::kSuccess;
      }
      const std::uint64_t n = ntfs::U64(list.data(), at + 0x10) & 0xFFFFFFFFFFFFull;
      if (n != number) named.push_back(n);
      at += length;
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    std::vector<std::uint64_t> extensions = info.extensions;
    std::sort(extensions.begin(), extensions.end());
    if (info.listChecked) {
      named = extensions;
    } else if (hasList) {
      info.listChecked = true;
    }
    if (named != extensions) {
      info.listChecked = false;
      *sound = false;
      return zerr::kSuccess;
    }
    numbers.insert(numbers.end(), extensions.begin(), extensions.end());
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
        const std::uint32_t at = index++;
        const std::uint32_t type = ntfs::U32(a, 0);
        // The bad clusters are the volume's list (badClusterRuns), not a stream.
        if (!a[8] || (number == ntfs::kBadClusRecord && type == ntfs::kData && a[9] != 0)) return zerr::kSuccess;
        const std::uint32_t units = a[9], nameAt = ntfs::U16(a, 10);
        if (nameAt + 2ull * units > ntfs::U32(a, 4)) return ZNTFS_FAIL(9);
        std::u16string name(units, u'\0');
        for (std::uint32_t i = 0; i < units; ++i) name[i] = static_cast<char16_t>(ntfs::U16(a, nameAt + 2 * i));
        Piece piece{n, at, {}};
        ZNTFS_RETURN_IF_ERROR(DecodeExtent(m_v.get(), a, piece.e));
        auto it = std::find_if(streams.begin(), streams.end(),
                               [&](const Stream& st) { return st.type == type && st.name == name; });
        if (it == streams.end()) {
          Stream st;
          st.type = type;
          st.name = name;
          const bool unnamedData = type == ntfs::kData && name.empty();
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
    if (!BitmapTest64(CUInt64::FromValue(n), v.mftBitmap)) continue;
    ZNTFS_RETURN_IF_ERROR(ReadRecord(n, rec.data()));
    if (ntfs::U32(rec.data(), 0) != ntfs::kSignatureFile) continue;
    const std::uint64_t base = ntfs::U64(rec.data(), 0x20) & 0xFFFFFFFFFFFFull;
    // An extension record's streams count for its base record, which stays.
    const std::uint64_t owner = base != 0 && base < records ? base : n;
    RecordInfo& info = m_records[static_cast<std::size_t>(owner)];
    bool haveName = !info.name.empty(), dosName = false;
    ZNTFS_RETURN_IF_ERROR(ForEachAttribute(rec.data(), m_rec, [&](std::uint32_t, const std::uint8_t* a) {
      const std::uint32_t type = ntfs::U32(a, 0);
      if (!a[8]) {
        const std::uint8_t* value = a + ntfs::U16(a, 0x14);
        const std::uint32_t size = ntfs::U32(a, 0x10);
        if (ntfs::U16(a, 0x14) + std::uint64_t{size} > ntfs::U32(a, 4)) return ZNTFS_FAIL(9);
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
      ZNTFS_RETURN_IF_ERROR(DecodeExtent(m_v.get(), a, e));
      for (const Span& r : e.runs)
        if (!r.sparse && r.lcn + r.length > m_clusters) return ZNTFS_FAIL(9);
      const std::uint32_t fragments = CountFragments(e);
      if (fragments > 1) info.fragments += fragments;
      info.allocated += ntfs::U64(a, 0x28);
      return zerr::kSuccess;
    }));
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
      m_packStart = std::max<std::uint64_t>(ntfs::U64(a, 0x18) + 1, 1);
    }
    m_order.push_back(static_cast<std::uint32_t>(n));
  }
  for (std::uint64_t n = 0; n < records; ++n) {
    RecordInfo& info = m_records[static_cast<std::size_t>(n)];
    const bool inRoot = info.parent == ntfs::kRootRecord;
    if (info.inUse && inRoot && m_options && (m_options->placement & 1) && info.name.size() == 12) {
      std::string ascii;
      for (char16_t u : info.name) ascii += u < 0x80 ? static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u) : '?';
      info.pageFile = ascii == "pagefile.sys" || ascii == "hiberfil.sys";
    }
  }
  ZNTFS_RETURN_IF_ERROR(BuildOwners());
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
      // A stream moves by a copy into free clusters: one larger than the
      // free space stays as it lies, and nothing is moved out of its way
      // into more pieces than it has.
      std::uint64_t data = 0;
      for (const Piece& p : st.pieces)
        for (const Span& r : p.e.runs) data += r.sparse ? 0 : r.length;
      if (data > m_free) {
        m_records[n].movable = false;
        m_records[n].tooLarge = true;
      }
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

std::string CNtfsDefrag::PathOf(std::uint64_t number) const {
  std::vector<std::uint64_t> chain;
  std::size_t units = 0;
  for (std::uint64_t n = number; n != ntfs::kRootRecord && chain.size() < 256;) {
    if (n >= m_records.size() || !m_records[n].inUse) break;
    units += m_records[n].name.size() + 1;
    if (units > kMaxPathUnits) break;
    chain.push_back(n);
    n = m_records[n].parent;
  }
  std::u16string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += u"\\" + m_records[*it].name;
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
      node.name = PathOf(number);
    } catch (const std::bad_alloc&) {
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
  m_worst.clear();
  m_files = m_fragFiles = m_dirs = m_fragDirs = 0;
  ZNTFS_RETURN_IF_ERROR(Scan());
  CNtfsVolume& v = *m_v;
  std::uint64_t freeRuns = 0, largest = 0, used = 0;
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
  if (m_resumed) {
    *go = true;
    return zerr::kSuccess;
  }
  *go = AskDefragReport(&m_report, &m_worst) != 0;
  return zerr::kSuccess;
}

void CNtfsDefrag::SortRecords(std::uint32_t flags) {
  const auto key = [&](std::uint32_t a, std::uint32_t b) {
    if ((a == 0) != (b == 0)) return a == 0;
    const RecordInfo &x = m_records[a], &y = m_records[b];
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
  std::sort(m_order.begin(), m_order.end(), key);
}

// ---- the passes ----

bool CNtfsDefrag::FindTarget(std::uint64_t cursor, std::uint64_t count, std::uint64_t, std::uint64_t* target,
                             bool* badSkip) const {
  *badSkip = false;
  for (std::uint64_t t = cursor; t + count <= m_clusters;) {
    std::uint64_t fixed = ~0ull, freeInside = 0;
    for (std::uint64_t c = t + count; c-- > t;) {
      if (m_owner[c] == kFixedOwner) {
        fixed = c;
        break;
      }
      freeInside += !Used(c);
    }
    if (fixed != ~0ull) {
      *badSkip = *badSkip || Bad(fixed);
      t = fixed + 1;
      continue;
    }
    // What is in the way (its own clusters not at their place too) needs
    // somewhere else to go.
    if (m_free - freeInside < count - freeInside) return false;
    *target = t;
    return true;
  }
  return false;
}

EngineError CNtfsDefrag::PlaceEvicted(std::uint64_t count, std::uint64_t first, std::uint64_t windowCount, Runs* out,
                                      bool* placed) {
  *placed = false;
  // The highest free run that holds them all, else the highest pieces: the
  // packing comes from below.
  const auto open = [&](std::uint64_t c) { return !Used(c) && (c < first || c >= first + windowCount); };
  for (int round = 0; round < 2; ++round) {
    for (std::uint64_t c = round == 0 ? m_evictCursor : m_clusters; c > m_packStart;) {
      if (c % 8 == 0 && c >= 8 && m_bitmap[(c - 1) >> 3] == 0xFF) {
        c -= 8;
        continue;
      }
      if (!open(c - 1)) {
        --c;
        continue;
      }
      const std::uint64_t end = c;
      while (c > m_packStart && open(c - 1) && end - c < count) --c;
      if (end - c >= count) {
        out->push_back({c, count, false});
        m_evictCursor = c;
        *placed = true;
        return zerr::kSuccess;
      }
      while (c > m_packStart && open(c - 1)) --c;
    }
  }
  std::uint64_t missing = count;
  for (std::uint64_t c = m_clusters; c > m_packStart && missing;) {
    if (!open(c - 1)) {
      --c;
      continue;
    }
    const std::uint64_t end = c;
    while (c > m_packStart && open(c - 1) && end - c < missing) --c;
    out->insert(out->begin(), {c, end - c, false});
    missing -= end - c;
  }
  // Not room enough outside the window (its runs move whole, so they may
  // need more than the window's used clusters): the caller tries another.
  *placed = missing == 0;
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::Transfer(std::uint64_t lcn, std::uint64_t count, std::uint32_t flags) {
  return Guarded(
      [&] { return m_v->ClusterIo(CUInt64::FromValue(lcn), CUInt64::FromValue(count), m_io.data(), flags, 0); });
}

// Rewrites records with the copies made: marks, copies, syncs, writes the
// records, syncs, frees. Until the second sync every extent names either
// its old clusters or its new ones, and both hold its data.
EngineError CNtfsDefrag::CommitAll(std::vector<Pending>& batch) {
  for (const Pending& p : batch)
    for (const Copy& k : p.copies) {
      Mark(k.to, k.count, true, static_cast<std::uint32_t>(p.number + 1));
      ZNTFS_RETURN_IF_ERROR(WriteBitmap(k.to, k.count));
    }
  const std::uint64_t piece = ntfs::kIoBufferBytes / m_c;
  for (const Pending& p : batch)
    for (const Copy& k : p.copies) {
      if (m_plan) {
        if (!k.noData) m_clustersToMove += k.count;
        continue;
      }
      for (std::uint64_t i = 0; i < k.count && !k.noData; i += piece) {
        const std::uint64_t n = std::min(piece, k.count - i);
        ZNTFS_RETURN_IF_ERROR(Transfer(k.from + i, n, ntfs::kRead));
        ZNTFS_RETURN_IF_ERROR(Transfer(k.to + i, n, ntfs::kWrite));
        if (m_progress) m_progress->Advance(CUInt64::FromValue(n));
      }
      if (!k.noData) m_moved += k.count;
    }
  // $Bitmap's new clusters get the bitmap as it now stands, their own
  // marks and those of this step in it.
  for (const Pending& p : batch) {
    if (p.newBitmap.empty() || m_plan) continue;
    std::uint64_t done = 0, clusters = 0;
    for (const Span& r : p.newBitmap) clusters += r.length;
    if (clusters * m_c > m_bitmap.size()) return ZNTFS_FAIL(80);
    ZNTFS_RETURN_IF_ERROR(WriteAlongRuns(p.newBitmap, 0, clusters, m_c, m_bitmap.data(), true, &done,
                                         [&](std::uint64_t lcn, std::uint64_t n, const std::uint8_t* data) {
                                           return Guarded([&] {
                                             return m_v->ClusterIo(CUInt64::FromValue(lcn), CUInt64::FromValue(n),
                                                                   const_cast<std::uint8_t*>(data), ntfs::kWrite, 0);
                                           });
                                         }));
  }
  // The data, in its new clusters marked used, is on the disk before the
  // records name it, and the records before the old clusters are given up.
  ZNTFS_RETURN_IF_ERROR(Sync());
  for (Pending& p : batch) ZNTFS_RETURN_IF_ERROR(WriteRecord(p.number, p.rec.data()));
  ZNTFS_RETURN_IF_ERROR(Sync());
  for (const Pending& p : batch) ZNTFS_RETURN_IF_ERROR(TakeSystemRuns(p));
  for (const Pending& p : batch)
    for (const Copy& k : p.copies) {
      Mark(k.from, k.count, false, kNoOwner);
      ZNTFS_RETURN_IF_ERROR(WriteBitmap(k.from, k.count));
    }
  m_changed += batch.size();
  return zerr::kSuccess;
}

EngineError AssignRuns(CRunList& list, const Runs& runs) {
  list.Clear();
  for (const Span& r : runs)
    ZNTFS_RETURN_IF_ERROR(list.AddRun(CUInt64::FromValue(r.lcn), CUInt64::FromValue(r.length), r.sparse));
  return zerr::kSuccess;
}

// After $Bitmap's or $MFTMirr's record names their new clusters: the
// volume writes them there from now on; the mirror gets the head of $MFT
// and the boot sectors its new place.
EngineError CNtfsDefrag::TakeSystemRuns(const Pending& p) {
  if (m_plan) return zerr::kSuccess;
  if (!p.newBitmap.empty()) ZNTFS_RETURN_IF_ERROR(AssignRuns(m_v->bitmapRuns, p.newBitmap));
  if (p.newMirror.empty()) return zerr::kSuccess;
  ZNTFS_RETURN_IF_ERROR(AssignRuns(m_v->mftMirrRuns, p.newMirror));
  ZNTFS_RETURN_IF_ERROR(Guarded([&] { return m_v->UpdateMftMirror(nullptr, nullptr); }));
  ZNTFS_RETURN_IF_ERROR(Sync());
  ZNTFS_RETURN_IF_ERROR(WriteBootFields());
  return ZNTFS_PASS(Sync());
}

// Both boot sectors name where $MFT and $MFTMirr begin; nothing else of
// them changes. The first is the switch, the backup follows.
EngineError CNtfsDefrag::WriteBootFields() {
  CNtfsVolume& v = *m_v;
  const std::uint64_t lcn = v.mftMirrRuns.GetFirstLcn().Value(), mft = v.mftRuns.GetFirstLcn().Value();
  for (const std::uint64_t sector : {v.targetStartSector, v.GetLastSector()}) {
    std::uint8_t image[512];
    EngineError e =
        Guarded([&] { return CoreCodeToError(AbsRW(bio::kAbsRetry, &v.targetDrive, sector, 1, image)); });
    if (e != zerr::kSuccess) return ZNTFS_PASS(e);
    ntfs::Put64(image, offsetof(ZYNK::NtfsBootSector, mftCluster), mft);
    ntfs::Put64(image, offsetof(ZYNK::NtfsBootSector, mftMirrCluster), lcn);
    e = Guarded([&] {
      return CoreCodeToError(AbsRW(bio::kAbsWrite | bio::kAbsRetry | v.writeFlags, &v.targetDrive, sector, 1, image));
    });
    if (e != zerr::kSuccess) return ZNTFS_PASS(e);
  }
  v.mftMirrLcn = CUInt64::FromValue(lcn);
  v.mftLcn = CUInt64::FromValue(mft);
  return zerr::kSuccess;
}

// $MFT's data, in one run already or not, goes to the cursor in one run
// when a place without fixed clusters lies there, below where it begins
// now. The copy, its record 0 naming it, is written whole and synced
// before the boot sectors name it (the first of them is the switch); the
// mirror follows, and only then are the old clusters given up. A cut
// before the switch leaves the old $MFT (the resume gives the new clusters
// back), one after it the new one.
EngineError CNtfsDefrag::MoveMft(const Stream& st, std::uint64_t* cursor) {
  if (st.pieces.size() != 1 || st.pieces[0].record != ntfs::kMftRecord) return zerr::kSuccess;
  const Runs old = st.pieces[0].e.runs;
  const std::uint32_t index = st.pieces[0].index;
  const std::uint64_t lowest = st.pieces[0].e.lowest;
  std::uint64_t count = 0;
  for (const Span& r : old) {
    if (r.sparse) return zerr::kSuccess;
    count += r.length;
  }
  if (count == 0) return zerr::kSuccess;
  if (old.size() == 1 && old[0].lcn == *cursor) {
    *cursor += count;
    if (m_progress && m_plan) m_progress->Advance(CUInt64::FromValue(count));
    return zerr::kSuccess;
  }
  std::uint64_t target = 0;
  bool badSkip = false;
  if (!FindTarget(*cursor, count, ntfs::kMftRecord, &target, &badSkip) || target >= old[0].lcn) return zerr::kSuccess;
  if (badSkip && m_plan) {
    bool go = true;
    ZNTFS_RETURN_IF_ERROR(AskBadBlockPlacement(ntfs::kMftRecord, &go));
    if (!go) {
      m_declined = true;
      return NtfsQuietStop;
    }
  }
  bool ok = true;
  ZNTFS_RETURN_IF_ERROR(ClearWindow(target, count, ntfs::kMftRecord, ~0u, &ok));
  if (!ok) return zerr::kSuccess;
  for (std::uint64_t c = target; c < target + count; ++c)
    if (Used(c)) return ZNTFS_FAIL(80);
  std::vector<std::uint8_t> rec(m_rec);
  ZNTFS_RETURN_IF_ERROR(ReadRecord(ntfs::kMftRecord, rec.data()));
  const std::uint32_t at = AttributeAt(rec.data(), m_rec, index);
  if (!at || PutExtentRuns(m_v.get(), rec.data(), at, {{target, count, false}}, lowest) != zerr::kSuccess)
    return zerr::kSuccess;
  Mark(target, count, true, kFixedOwner);
  ZNTFS_RETURN_IF_ERROR(WriteBitmap(target, count));
  if (m_plan) {
    m_clustersToMove += count;
    ZNTFS_RETURN_IF_ERROR(WriteRecord(ntfs::kMftRecord, rec.data()));
  } else {
    const std::uint64_t piece = ntfs::kIoBufferBytes / m_c;
    std::uint64_t k = 0;
    for (const Span& r : old)
      for (std::uint64_t i = 0; i < r.length; i += piece) {
        const std::uint64_t n = std::min(piece, r.length - i);
        ZNTFS_RETURN_IF_ERROR(Transfer(r.lcn + i, n, ntfs::kRead));
        ZNTFS_RETURN_IF_ERROR(Transfer(target + k, n, ntfs::kWrite));
        if (m_progress) m_progress->Advance(CUInt64::FromValue(n));
        k += n;
      }
    m_moved += count;
    CRunList copy(m_v.get(), false);
    ZNTFS_RETURN_IF_ERROR(copy.AddRun(CUInt64::FromValue(target), CUInt64::FromValue(count), false));
    if (!ApplyStructureFixups(rec.data(), m_rec, true)) return ZNTFS_FAIL(9);
    ZNTFS_RETURN_IF_ERROR(Guarded([&] { return copy.IoBytes(CUInt64(0u), m_rec, rec.data(), ntfs::kWrite); }));
    ZNTFS_RETURN_IF_ERROR(Sync());
    ZNTFS_RETURN_IF_ERROR(AssignRuns(m_v->mftRuns, {{target, count, false}}));
    ZNTFS_RETURN_IF_ERROR(WriteBootFields());
    ZNTFS_RETURN_IF_ERROR(Sync());
    ZNTFS_RETURN_IF_ERROR(Guarded([&] { return m_v->UpdateMftMirror(nullptr, nullptr); }));
    ZNTFS_RETURN_IF_ERROR(Sync());
  }
  for (const Span& r : old) {
    Mark(r.lcn, r.length, false, kNoOwner);
    ZNTFS_RETURN_IF_ERROR(WriteBitmap(r.lcn, r.length));
    // The analysis goes on reading the records where they lie.
    if (m_plan)
      for (std::uint64_t c = r.lcn; c < r.lcn + r.length && c / 8 < m_v->volumeBitmapSize; ++c)
        BitmapSet64(CUInt64::FromValue(c), m_v->volumeBitmap);
  }
  ++m_changed;
  *cursor = target + count;
  return zerr::kSuccess;
}

bool SameRuns(const Runs& a, const Runs& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].sparse != b[i].sparse || a[i].length != b[i].length || (!a[i].sparse && a[i].lcn != b[i].lcn))
      return false;
  return true;
}

// Puts one extent's new runs into its record; false when the record has no
// room for them (the record is then as it was).
EngineError PutPieceRuns(CNtfsVolume* v, Records& recs, std::uint32_t size, const Piece& p, const Runs& runs,
                         bool* ok) {
  *ok = true;
  std::vector<std::uint8_t>& rec = recs[p.record];
  const std::uint32_t at = AttributeAt(rec.data(), size, p.index);
  if (!at) return ZNTFS_FAIL(80);
  std::vector<std::uint8_t> trial;
  try {
    trial = rec;
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  if (PutExtentRuns(v, trial.data(), at, runs, p.e.lowest) != zerr::kSuccess) {
    *ok = false;
    return zerr::kSuccess;
  }
  rec = std::move(trial);
  return zerr::kSuccess;
}

// The step's records to rewrite, the copies and the system runs with the
// first of them.
EngineError CNtfsDefrag::Batch(const Records& recs, const std::vector<std::uint64_t>& touched,
                               std::vector<Copy>&& copies, const Runs& newBitmap, const Runs& newMirror,
                               std::vector<Pending>& batch) {
  try {
    for (std::size_t i = 0; i < touched.size(); ++i) {
      Pending p{touched[i], recs.at(touched[i]), {}, {}, {}};
      if (i == 0) {
        p.copies = std::move(copies);
        p.newBitmap = newBitmap;
        p.newMirror = newMirror;
      }
      batch.push_back(std::move(p));
    }
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::ClearWindow(std::uint64_t first, std::uint64_t count, std::uint64_t self,
                                     std::uint32_t selfStream, bool* ok) {
  *ok = true;
  // Everything in the way goes in one step: one sync before and one after
  // all its records.
  std::vector<Pending> batch;
  std::vector<std::uint32_t> done;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;  // clusters taken while the others are placed
  bool noRoom = false;
  const auto undo = [&] {
    for (const auto& [lcn, n] : held) Mark(lcn, n, false, kNoOwner);
  };
  const auto evict = [&](std::uint64_t from, std::uint64_t n, bool noData, std::uint32_t owner, Runs& runs,
                         std::vector<Copy>& copies) -> EngineError {
    Runs to;
    bool placed = false;
    ZNTFS_RETURN_IF_ERROR(PlaceEvicted(n, first, count, &to, &placed));
    if (!placed) {
      noRoom = true;
      return zerr::kSuccess;
    }
    for (const Span& t : to) {
      copies.push_back({from, t.lcn, t.length, noData});
      Mark(t.lcn, t.length, true, owner);
      held.push_back({t.lcn, t.length});
      runs.push_back(t);
      from += t.length;
    }
    return zerr::kSuccess;
  };
  for (std::uint64_t c = first; c < first + count; ++c) {
    const std::uint32_t owner = m_owner[c];
    if (owner == kNoOwner || std::find(done.begin(), done.end(), owner) != done.end()) continue;
    if (owner == kFixedOwner) {
      undo();
      return ZNTFS_FAIL(80);
    }
    const std::uint64_t o = owner - 1;
    Records recs;
    std::vector<Stream> streams;
    bool sound = true;
    EngineError e = LoadStreams(o, recs, streams, &sound);
    if (e == zerr::kSuccess && !sound) e = ZNTFS_FAIL(80);
    if (e != zerr::kSuccess) {
      undo();
      return e;
    }
    std::vector<Copy> copies;
    std::vector<std::uint64_t> touched;
    Runs newBitmap, newMirror;
    // Each stream's pieces inside the window go elsewhere; the stream to be
    // placed keeps those already at their place.
    for (std::uint32_t si = 0; si < streams.size(); ++si) {
      const Stream& st = streams[si];
      if (st.fixed) continue;
      const bool isSelf = o == self && si == selfStream;
      const bool noData = st.noData || st.bitmap;
      Runs whole;
      bool streamTouched = false;
      std::uint64_t k = 0;  // data clusters of the stream before this piece
      for (const Piece& piece : st.pieces) {
        Runs runs;
        bool touchedPiece = false;
        for (const Span& r : piece.e.runs) {
          if (r.sparse) {
            runs.push_back(r);
            continue;
          }
          // A run that reaches into the window moves whole, so that its
          // owner keeps as many runs as it has: its record may have no
          // room for more. Of the stream to be placed, the clusters
          // already at their place stay.
          const bool inside = r.lcn < first + count && r.lcn + r.length > first;
          if (!inside) {
            runs.push_back(r);
            k += r.length;
            continue;
          }
          for (std::uint64_t x = r.lcn; x < r.lcn + r.length;) {
            const auto placed = [&](std::uint64_t c) {
              return isSelf && c >= first && c < first + count && c == first + k + (c - r.lcn);
            };
            const bool here = placed(x);
            std::uint64_t y = x + 1;
            while (y < r.lcn + r.length && placed(y) == here) ++y;
            if (here) {
              runs.push_back({x, y - x, false});
            } else {
              e = evict(x, y - x, noData, owner, runs, copies);
              touchedPiece = true;
            }
            if (e != zerr::kSuccess || noRoom) {
              undo();
              if (noRoom) *ok = false;
              return e;
            }
            x = y;
          }
          k += r.length;
        }
        whole.insert(whole.end(), runs.begin(), runs.end());
        if (!touchedPiece) continue;
        bool put = true;
        e = PutPieceRuns(m_v.get(), recs, m_rec, piece, runs, &put);
        if (e != zerr::kSuccess || !put) {
          // The record has no room for the runs: what is in the way stays,
          // and so the stream is not placed here.
          undo();
          if (e == zerr::kSuccess) *ok = false;
          return e;
        }
        streamTouched = true;
        if (std::find(touched.begin(), touched.end(), piece.record) == touched.end()) touched.push_back(piece.record);
      }
      if (streamTouched && st.bitmap) newBitmap = whole;
      if (streamTouched && st.mirror) newMirror = whole;
    }
    done.push_back(owner);
    if (touched.empty()) {
      if (o == self) continue;
      undo();
      return ZNTFS_FAIL(80);  // the owner map names a record that holds none of it
    }
    e = Batch(recs, touched, std::move(copies), newBitmap, newMirror, batch);
    if (e != zerr::kSuccess) {
      undo();
      return e;
    }
  }
  if (batch.empty()) return zerr::kSuccess;
  return ZNTFS_PASS(CommitAll(batch));
}

EngineError CNtfsDefrag::MoveStream(std::uint64_t number, std::uint32_t stream, std::uint64_t target, bool* ok) {
  *ok = true;
  Records recs;
  std::vector<Stream> streams;
  bool sound = true;
  ZNTFS_RETURN_IF_ERROR(LoadStreams(number, recs, streams, &sound));
  if (!sound || stream >= streams.size()) return ZNTFS_FAIL(80);
  const Stream& st = streams[stream];
  const bool noData = st.noData || st.bitmap;
  std::vector<Copy> copies;
  std::vector<std::uint64_t> touched;
  Runs whole;
  std::uint64_t k = 0;
  for (const Piece& piece : st.pieces) {
    Runs runs;
    for (const Span& r : piece.e.runs) {
      if (r.sparse) {
        runs.push_back(r);
        continue;
      }
      runs.push_back({target + k, r.length, false});
      // Pieces already at their place are not copied.
      for (std::uint64_t x = 0; x < r.length;) {
        const bool placed = r.lcn + x == target + k + x;
        std::uint64_t y = x + 1;
        while (y < r.length && (r.lcn + y == target + k + y) == placed) ++y;
        if (!placed) copies.push_back({r.lcn + x, target + k + x, y - x, noData});
        x = y;
      }
      k += r.length;
    }
    whole.insert(whole.end(), runs.begin(), runs.end());
    if (SameRuns(runs, piece.e.runs)) continue;
    bool put = true;
    ZNTFS_RETURN_IF_ERROR(PutPieceRuns(m_v.get(), recs, m_rec, piece, runs, &put));
    if (!put) {
      // No room in the record for the new runs: the stream stays.
      *ok = false;
      return zerr::kSuccess;
    }
    touched.push_back(piece.record);
  }
  if (copies.empty()) return zerr::kSuccess;
  for (const Copy& x : copies)
    for (std::uint64_t c = x.to; c < x.to + x.count; ++c)
      if (Used(c)) return ZNTFS_FAIL(80);  // ClearWindow left the place free
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  std::vector<Pending> batch;
  ZNTFS_RETURN_IF_ERROR(Batch(recs, touched, std::move(copies), st.bitmap ? whole : Runs{},
                              st.mirror ? whole : Runs{}, batch));
  return ZNTFS_PASS(CommitAll(batch));
}

EngineError CNtfsDefrag::AskBadBlockPlacement(std::uint64_t number, bool* go) {
  *go = true;
  if (m_resumed) return zerr::kSuccess;
  const RecordInfo& info = m_records[static_cast<std::size_t>(number)];
  std::vector<std::uint8_t> q;
  try {
    q.assign(sizeof(BadPlacementHead) + info.name.size() * 4 + 1, 0);
  } catch (const std::bad_alloc&) {
    *go = false;
    return zerr::kSuccess;
  }
  auto* head = reinterpret_cast<BadPlacementHead*>(q.data());
  head->fragments = std::max<std::uint32_t>(info.fragments, 1);
  head->nameLength = static_cast<std::uint16_t>(info.name.size());
  head->directory = info.directory;
  if (!info.name.empty()) {
    std::vector<std::uint16_t> wide(info.name.begin(), info.name.end());
    wide.push_back(0);
    if (m_v->NameToUtf8(wide.data(), static_cast<std::uint32_t>(q.size() - sizeof *head - 1),
                        reinterpret_cast<char*>(q.data() + sizeof *head)) != 0)
      std::fill(q.begin() + sizeof *head, q.end(), 0);
  }
  CHandleTable& handles = CHandleTable::Instance();
  const ZHandle h = handles.Add(&q, zkind::Make(zkind::kBuffer, ntfsdefrag::kQuestionBadPlacement));
  const int answer = h ? FsAsk(ntfsdefrag::kQuestionBadPlacement, static_cast<int>(h)) : 0;
  handles.Remove(h);
  *go = answer != 0;
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::DefragRecord(std::uint64_t number, std::uint64_t* cursor) {
  if (!m_records[number].movable) return zerr::kSuccess;
  bool asked = false;
  for (std::uint32_t index = 0; !m_stop; ++index) {
    Records recs;
    std::vector<Stream> streams;
    bool sound = true;
    ZNTFS_RETURN_IF_ERROR(LoadStreams(number, recs, streams, &sound));
    if (!sound) return ZNTFS_FAIL(80);
    if (index >= streams.size()) break;
    const Stream& st = streams[index];
    if (st.mft) ZNTFS_RETURN_IF_ERROR(MoveMft(st, cursor));
    if (st.fixed) continue;
    std::uint64_t count = 0;
    // Already at the cursor, in order: nothing to do.
    bool inPlace = true;
    std::uint64_t k = *cursor;
    for (const Piece& p : st.pieces)
      for (const Span& r : p.e.runs) {
        if (r.sparse) continue;
        inPlace = inPlace && r.lcn == k;
        k += r.length;
        count += r.length;
      }
    if (count == 0) continue;
    if (inPlace) {
      *cursor += count;
      if (m_progress && m_plan) m_progress->Advance(CUInt64::FromValue(count));
      continue;
    }
    // A window whose contents cannot all move out of it is given up for
    // the next one after it.
    std::uint64_t target = 0, from = *cursor;
    const char* left = m_free < count ? "the free space cannot hold it" : "no place of its size holds no clusters that stay";
    bool ok = false;
    for (int tries = 0; !ok && tries < kPlaceTries; ++tries) {
      bool badSkip = false;
      if (!FindTarget(from, count, number, &target, &badSkip)) break;
      if (badSkip && m_plan && !asked) {
        bool go = true;
        ZNTFS_RETURN_IF_ERROR(AskBadBlockPlacement(number, &go));
        if (!go) {
          m_declined = true;
          return NtfsQuietStop;
        }
        asked = true;
      }
      ok = true;
      ZNTFS_RETURN_IF_ERROR(ClearWindow(target, count, number, index, &ok));
      if (ok) ZNTFS_RETURN_IF_ERROR(MoveStream(number, index, target, &ok));
      left = "what lies in its way cannot be moved out of it";
      from = target + count;
    }
    if (!ok) {
      ++m_left;
      if ((!m_plan || m_analyseOnly) && m_records[number].fragments > 1)
        DebugLogPrintf("NTFS defragmentation: \"%s\" stays in %u fragments: %s\n", PathOf(number).c_str(),
                       m_records[number].fragments, left);
      continue;
    }
    *cursor = target + count;
  }
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::DefragPass(bool analysis, bool* alreadyPacked) {
  *alreadyPacked = false;
  m_plan = analysis;
  m_planned.clear();
  m_changed = m_left = 0;
  if (analysis) {
    m_clustersToMove = 0;
    m_diskBitmap = m_bitmap;
    m_diskOwner = m_owner;
  }
  std::uint64_t total = 0;
  for (std::uint64_t c = 0; c < m_clusters; ++c) total += Used(c);
  CNtfsProgress meter(analysis ? 802 : 803, CUInt64::FromValue(analysis ? total : m_clustersToMove), &m_progress);
  std::uint64_t cursor = m_packStart;
  m_evictCursor = m_clusters;
  EngineError e = zerr::kSuccess;
  for (std::uint32_t n : m_order) {
    if (m_stop) break;
    e = DefragRecord(n, &cursor);
    if (e != zerr::kSuccess) break;
  }
  m_progress = nullptr;
  if (analysis) {
    // The plan leaves the volume as it found it.
    m_bitmap = m_diskBitmap;
    m_owner = m_diskOwner;
    std::memcpy(m_v->volumeBitmap, m_bitmap.data(), std::min<std::size_t>(m_bitmap.size(), m_v->volumeBitmapSize));
    CountFree();
    m_planned.clear();
    m_plan = false;
  }
  ZNTFS_RETURN_IF_ERROR(e);
  *alreadyPacked = analysis && m_changed == 0;
  return zerr::kSuccess;
}

// A cut between the writes of a record that $MFTMirr copies, or between
// $MFTMirr's record and the boot sectors, leaves the mirror or the boot
// sectors behind $MFT: both are made from $MFT again before the volume is
// opened.
EngineError CNtfsDefrag::RepairMirror(FsJobParams* job) {
  m_v.reset(NewVolume());
  if (!m_v) return ZNTFS_FAIL(2);
  CNtfsVolume& v = *m_v;
  ZNTFS_RETURN_IF_ERROR(v.OpenBootSector(job->disk, job->firstSector, 0, job->sectorCount));
  ZNTFS_RETURN_IF_ERROR(v.LoadMft(true, false));
  {
    CMftRecord record(&v);
    ZNTFS_RETURN_IF_ERROR(record.Read(CUInt64(ntfs::kMftMirrRecord)));
    EngineError error = zerr::kSuccess;
    v.mftMirrRuns.Clear();
    const std::uint8_t* header = record.GetAttributeRuns(v.mftMirrRuns, ntfs::kData, nullptr, 0, false, &error);
    if (error != zerr::kSuccess) return ZNTFS_PASS(error);
    if (!header || v.mftMirrRuns.GetClusterCount() == 0u || v.mftMirrRuns.HasSparseRuns()) return ZNTFS_FAIL(22);
  }
  ZNTFS_RETURN_IF_ERROR(v.UpdateMftMirror(nullptr, nullptr));
  ZNTFS_RETURN_IF_ERROR(WriteBootFields());
  const bool synced = SyncDrive(&v.targetDrive) == 0;
  m_v.reset();
  return synced ? zerr::kSuccess : ZNTFS_FAIL(5);
}

EngineError ClearDirtyBit(std::uint8_t* value, std::uint32_t length, void*) {
  if (length < 12) return ZNTFS_FAIL(9);
  ntfs::Put16(value, 10, static_cast<std::uint16_t>(ntfs::U16(value, 10) & ~1u));
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::ClearDirty() {
  CMftRecord record(m_v.get());
  ZNTFS_RETURN_IF_ERROR(record.Read(CUInt64(ntfs::kVolumeRecord)));
  ZNTFS_RETURN_IF_ERROR(record.EditAttributeValue(ntfs::kVolumeInformation, nullptr, 0, ClearDirtyBit, nullptr));
  ZNTFS_RETURN_IF_ERROR(Guarded([&] { return m_v->UpdateMftMirror(nullptr, nullptr); }));
  return ZNTFS_PASS(Sync());
}

EngineError CNtfsDefrag::Mend(FsJobParams* job) {
  ZNTFS_RETURN_IF_ERROR(RepairMirror(job));
  ZNTFS_RETURN_IF_ERROR(Open(job));
  ZNTFS_RETURN_IF_ERROR(RebuildBitmap());
  ZNTFS_RETURN_IF_ERROR(ClearDirty());
  m_v.reset();
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::EndRestart() {
  if (!m_restart) return zerr::kSuccess;
  m_restart = false;
  StoreState(ClusterChangeState{});
  const bool failed = m_resumed ? RestartRemove() : m_v->saver.Close();
  return failed ? ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)) : zerr::kSuccess;
}

EngineError CNtfsDefrag::Run(FsJobParams* job) {
  m_resumed = job->resumeStep != 0;
  if (m_resumed) {
    const ClusterChangeState s = LoadState();
    m_ownOptions = DefragOptions{};
    m_ownOptions.size = sizeof(DefragOptions);
    m_ownOptions.order = s.reserved & 0x3F;
    m_ownOptions.placement = s.reserved >> 7;
    m_options = &m_ownOptions;
    // The cut may have left clusters marked that no file holds.
    if (RestartOpenBootDisk() != 0) return ZNTFS_FAIL(52);
    m_restart = true;
    ZNTFS_RETURN_IF_ERROR(RepairMirror(job));
    ZNTFS_RETURN_IF_ERROR(Open(job));
    ZNTFS_RETURN_IF_ERROR(RebuildBitmap());
    m_v.reset();
  }
  ZNTFS_RETURN_IF_ERROR(NtfsCheckVolume(job->disk, job->firstSector, job->sectorCount));
  ZNTFS_RETURN_IF_ERROR(Open(job));
  std::uint32_t badRuns = 0;
  for (const RunNode* b = m_v->badClusterRuns.GetFirstRun(); b; b = b->next) badRuns += !b->sparse;
  if (badRuns && !m_resumed && FsAsk(ntfsdefrag::kQuestionBadClusters, static_cast<int>(badRuns)) == 0) return zerr::kSuccess;
  (void)m_v->InitHostCallbacks(false, m_resumed);
  bool go = false;
  ZNTFS_RETURN_IF_ERROR(Analyze(0, 0, &go));
  for (std::uint64_t n = 0; n < m_records.size(); ++n)
    if (m_records[n].tooLarge && m_records[n].fragments > 1)
      DebugLogPrintf("NTFS defragmentation: \"%s\" stays in %u fragments: the free space cannot hold it\n",
                     PathOf(n).c_str(), m_records[n].fragments);
  if (!go) return EndRestart();
  if (m_options) SortRecords(m_options->order);
  bool packed = false;
  if (!m_resumed) {
    const EngineError e = DefragPass(true, &packed);
    if (e == NtfsQuietStop) return zerr::kSuccess;
    ZNTFS_RETURN_IF_ERROR(e);
    DebugLogPrintf("NTFS defragmentation: %llu clusters to move, %llu streams stay\n",
                   static_cast<unsigned long long>(m_clustersToMove), static_cast<unsigned long long>(m_left));
    const bool mftWhole = m_v->mftRuns.CountFragments() <= 1;
    if (packed && mftWhole) {
      FsAsk(fatdefrag::kQuestionNothingToMove, 0);
      return zerr::kSuccess;
    }
    if (m_analyseOnly) return zerr::kSuccess;
    if (!mftWhole) {
      // $MFT first, as its own job (it moves $MFTMirr and $Bitmap too);
      // without room for a new $MFT the files are still worth moving.
      m_v.reset();
      FsJobParams mft = *job;
      const EngineError e = NtfsDefragmentMft(&mft);
      if (e != zerr::kSuccess && e != NtfsErrorCode(48)) return ZNTFS_PASS(e);
      ZNTFS_RETURN_IF_ERROR(Open(job));
      ZNTFS_RETURN_IF_ERROR(Scan());
      if (m_options) SortRecords(m_options->order);
    }
  }
  const bool restartable = m_resumed || (!(job->modes & fscore::kModeFast) && RestartCheckJob(*job) == 0);
  if (restartable && !m_resumed) {
    ClusterChangeState s{};
    std::memcpy(s.magic, kStateMagic, 4);
    s.oldSectorsPerCluster = s.newSectorsPerCluster = static_cast<std::uint8_t>(m_spc);
    s.kind = kDefragFiles;
    if (m_options)
      s.reserved = static_cast<std::uint8_t>((m_options->order & 0x3F) | ((m_options->placement & 1) << 7));
    StoreState(s);
    StoreRestartArea(NtfsRestartArea{});
    job->sectorsPerCluster = kDefragFilesJob;
    ZNTFS_RETURN_IF_ERROR(m_v->saver.EnableRestart(job));
    ZNTFS_RETURN_IF_ERROR(m_v->saver.Flush());
    m_restart = true;
  }
  // Every state between two moves is whole: a cancel stops at the next
  // (Transfer), the volume as far as it is packed.
  SetCancelUnsafe();
  const std::int64_t started = GetTimeSeconds();
  ZNTFS_RETURN_IF_ERROR(DefragPass(false, &packed));
  ZNTFS_RETURN_IF_ERROR(Sync());
  DebugLogPrintf("NTFS defragmentation: %llu clusters moved, %llu streams stay\n",
                 static_cast<unsigned long long>(m_moved), static_cast<unsigned long long>(m_left));
  ZNTFS_RETURN_IF_ERROR(EndRestart());
  if (m_resumed) return zerr::kSuccess;
  std::int64_t elapsed = GetTimeSeconds() - started;
  while (elapsed < 0) elapsed += 86400;
  return ZNTFS_PASS(Analyze(1, static_cast<std::uint32_t>(elapsed), &go));
}

}  // namespace

EngineError ntfsrewrite::RunFileDefrag(FsJobParams* job, bool analyseOnly) {
  std::unique_ptr<CNtfsDefrag> defrag(new (std::nothrow) CNtfsDefrag(nullptr, analyseOnly));
  if (!defrag) return zerr::kNoMemory;
  const EngineError e = defrag->Run(job);
  return e == NtfsQuietStop ? zerr::kSuccess : e;
}

EngineError ntfsrewrite::ResumeDriverDefrag(FsJobParams* job) {
  const ClusterChangeState s = LoadState();
  if (RestartOpenBootDisk() != 0) return ZNTFS_FAIL(52);
  std::unique_ptr<CNtfsDefrag> mender(new (std::nothrow) CNtfsDefrag(nullptr, false));
  if (!mender) return zerr::kNoMemory;
  EngineError e = mender->Mend(job);
  // A cut in the mending leaves the record for the next start.
  if (e != zerr::kSuccess) return ZNTFS_PASS(e);
  mender.reset();
  // The volume is whole: what the driver does now is its own work, and
  // whatever it answers the record has served.
  const NtfsDriverServices& driver = GetNtfsDriverServices();
  if (driver.defragment) e = CoreCodeToError(driver.defragment(*job, s.reserved));
  StoreState(ClusterChangeState{});
  const bool failed = RestartRemove();
  if (e != zerr::kSuccess) return e;
  return failed ? ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)) : zerr::kSuccess;
}

EngineError NtfsProtectDriverDefrag(FsJobParams* job, std::uint8_t ordering, EngineError (*run)(void* context),
                                    void* context) {
  if (!job || !run) return CoreCodeToError(fscore::kCodeInternal);
  if ((job->modes & fscore::kModeFast) || RestartCheckJob(*job) != 0) return run(context);
  std::unique_ptr<CNtfsVolume, VolumeDeleter> v(NewVolume());
  if (!v) return zerr::kNoMemory;
  ZNTFS_RETURN_IF_ERROR(v->OpenBootSector(job->disk, job->firstSector, 0, job->sectorCount));
  ClusterChangeState s{};
  std::memcpy(s.magic, kStateMagic, 4);
  s.oldSectorsPerCluster = s.newSectorsPerCluster = static_cast<std::uint8_t>(v->sectorsPerCluster);
  s.kind = kDriverDefrag;
  s.reserved = ordering;
  StoreState(s);
  StoreRestartArea(NtfsRestartArea{});
  FsJobParams recorded = *job;
  recorded.sectorsPerCluster = kDriverDefragJob;
  EngineError e = v->saver.EnableRestart(&recorded);
  if (e == zerr::kSuccess) e = v->saver.Flush();
  if (e != zerr::kSuccess) {
    StoreState(ClusterChangeState{});
    (void)v->saver.Close();
    // A first disk whose own layout holds the sectors restart support needs
    // cannot take it: the driver's moves, each whole, run as they did
    // without it (a cut then leaves clusters marked that its next run gives
    // back).
    if (e != CoreCodeToError(fscore::kCodeDenied)) return ZNTFS_PASS(e);
    DebugLogPrintf("NTFS defragmentation by the driver without restart support: the first disk cannot hold it\n");
  }
  e = run(context);
  StoreState(ClusterChangeState{});
  const bool failed = v->saver.Close();  // (false when it was never on)
  if (e != zerr::kSuccess) return e;
  return failed ? ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)) : zerr::kSuccess;
}

EngineError NtfsDefragment(FsJobParams* job, const DefragOptions* options, bool analyseOnly) {
  if (!job) return CoreCodeToError(fscore::kCodeInternal);
  if (job->resumeStep != 0) return ZNTFS_FAIL(80);
  std::unique_ptr<CNtfsDefrag> defrag(new (std::nothrow) CNtfsDefrag(options, analyseOnly));
  if (!defrag) return zerr::kNoMemory;
  const EngineError e = defrag->Run(job);
  return e == NtfsQuietStop ? zerr::kSuccess : e;
}
