// The merge of two NTFS volumes of one disk (NtfsMerge.h): both $MFTs
// copied one after the other into a new $MFT in free space, the joined
// volume's references renumbered and its runs moved by the clusters between
// the two starts, the two roots rebuilt (the kept one with the new folder,
// the joined one as that folder), and the boot sector at the lower start
// rewritten last.
#include "vavezu/ntfs/NtfsMerge.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bio/BlockDevices.h"
#include "common/Bitmap.h"
#include "common/Packed.h"
#include "common/NtfsRecords.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/RestartRecords.h"
#include "vavezu/ntfs/Fat2Ntfs.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/NtfsMergeIndex.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/NtfsUpcase.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/RecordRewrite.h"
#include "vavezu/ntfs/FreeRuns.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/ntmerge"

namespace {

using namespace ntfsrewrite;
using ntfsmerge::IndexEntry;

constexpr std::uint64_t kRefRecord = 0xFFFFFFFFFFFFull;
constexpr std::uint32_t kObjectId = 0x40;
constexpr std::uint32_t kExtendRecord = 11;
constexpr std::uint32_t kBootRecord = 7;

// What the restart record keeps of a merge: enough to run it again from the
// two untouched volumes, and to tell whether the switch was made. It lies
// in the engine state where a resize keeps its own restart area, which a
// merge does not use.
struct ZPACKED MergeState {
  char magic[4];
  std::uint8_t stage;  // 1 writing into free space, 2 switched
  std::uint8_t reserved[3];
  LE64 keepFirst;
  LE64 joinFirst;
  LE64 mergedSectors;  // the merged boot sector's sector count
  char folder[64];
};
ZRECORD_SIZE(MergeState, 96);
constexpr std::size_t kMergeStateOffset = 40;
// Below the conversion from FAT's state.
static_assert(kMergeStateOffset + sizeof(MergeState) <= kConvertStateOffset);
constexpr char kMergeMagic[4] = {'M', 'R', 'G', 'E'};
// The cluster size a merge gives its job record.
constexpr std::uint8_t kMergeJob = 0xFD;

MergeState LoadMergeState() {
  MergeState s{};
  std::memcpy(&s, RestartRecord().engineState + kMergeStateOffset, sizeof s);
  return s;
}
void StoreMergeState(const MergeState& s) {
  std::memcpy(RestartRecord().engineState + kMergeStateOffset, &s, sizeof s);
}

bool IsI30(const std::uint8_t* a) {
  return a[9] == 4 && std::memcmp(a + ntfs::U16(a, 0x0A), kNtfsI30Name, 8) == 0;
}

std::uint64_t AddToRef(std::uint64_t ref, std::uint64_t offset) {
  return (ref & ~kRefRecord) | (((ref & kRefRecord) + offset) & kRefRecord);
}

// One volume taking part, and where its clusters and records go.
struct CNtfsMergeSource {
  std::unique_ptr<CNtfsVolume, VolumeDeleter> v;
  std::uint64_t first = 0;
  std::uint64_t recordOffset = 0;
  std::uint64_t lcnOffset = 0;  // merged cluster of its cluster 0, when it lies on one
  std::uint32_t remainder = 0;  // sectors past that cluster: its data must move
  bool high = false;
  std::uint64_t records = 0, clusters = 0;
  std::uint16_t rootSequence = 0;
  // The records that do not go over (the joined volume's system files).
  std::vector<std::uint8_t> drop;
  // A piece of its $MFT.
  std::vector<std::uint8_t> cache;
  std::uint64_t cacheFirst = ~0ull, cacheBytes = 0;
  // Security descriptors of its $Secure: by id, and the kept volume's ids
  // by descriptor.
  std::map<std::uint32_t, std::string> descriptors;
  std::map<std::string, std::uint32_t> ids;
};

class CNtfsMerge {
 public:
  EngineError Run(FsJobParams* job, std::uint64_t keepFirst, std::uint64_t joinFirst, const char* folder,
                  bool resumed);

 private:
  EngineError Open(FsJobParams* job, std::uint64_t keepFirst, std::uint64_t joinFirst);
  EngineError LoadDescriptors(CNtfsMergeSource& s, bool keep);
  EngineError FindDropped();
  EngineError ReadRoot(CNtfsMergeSource& s, std::vector<IndexEntry>& entries, std::vector<std::uint8_t>* fileName);
  EngineError PrepareFolder(const char* folder);
  EngineError CheckNotHibernated(CNtfsMergeSource& s, const std::vector<IndexEntry>& root);
  EngineError ReadSourceRecord(CNtfsMergeSource& s, std::uint64_t number, std::uint8_t* out);

  // ---- allocation in the merged volume ----
  bool Test(const std::vector<std::uint8_t>& m, std::uint64_t c) const { return (m[c >> 3] >> (c & 7)) & 1; }
  void Set(std::vector<std::uint8_t>& m, std::uint64_t c) { m[c >> 3] = static_cast<std::uint8_t>(m[c >> 3] | 1u << (c & 7)); }
  EngineError MarkUsed(std::uint64_t lcn, std::uint64_t count);
  EngineError Allocate(std::uint64_t count, bool preferOne, Runs& out);
  EngineError WriteNew(std::uint64_t lcn, std::uint64_t count, const std::uint8_t* data);
  EngineError WriteNewRuns(const Runs& runs, const std::uint8_t* data, std::uint64_t bytes);

  // ---- records ----
  EngineError Layout();
  EngineError ConvertRecord(int s, std::uint64_t number, std::uint64_t merged, std::uint8_t* rec);
  EngineError ConvertNonResident(int s, std::uint64_t number, std::uint8_t* rec, std::uint32_t& at);
  EngineError MapExtent(CNtfsMergeSource& s, const Extent& e, Runs& out);
  EngineError RewriteExtent(CNtfsMergeSource& s, const Extent& e, bool indexBlocks, std::uint64_t bytes, Runs& out);
  void RenumberNode(std::uint8_t* header, std::uint32_t room, std::uint64_t offset);
  EngineError RemapSecurity(CNtfsMergeSource& s, std::uint8_t* value, std::uint32_t length, std::string* missing);
  EngineError BuildRoot(int s, std::uint8_t* rec);
  EngineError InsertAttribute(std::uint8_t* rec, std::vector<std::uint8_t> attribute, std::uint32_t* at = nullptr);
  void BadClusterRuns(Runs& out);

  // ---- the end ----
  EngineError WriteSystemFiles();
  EngineError Switch();

  CNtfsMergeSource m_src[2];  // 0 the kept volume, 1 the joined one
  int m_low = 0;
  std::uint64_t m_first = 0, m_distance = 0, m_mergedSectors = 0, m_clusters = 0;
  std::uint32_t m_spc = 0, m_cluster = 0, m_rec = 0, m_block = 0;
  std::uint16_t m_writeFlags = 0;
  std::vector<std::uint8_t> m_baseTaken, m_taken, m_used, m_recordBitmap;
  std::uint64_t m_cursor = 0;
  Runs m_mftRuns, m_mftBitmapRuns, m_bitmapRuns, m_mirrRuns;
  std::uint64_t m_records = 0, m_mirrRecords = 0, m_bitmapBytes = 0, m_mftBitmapBytes = 0;
  std::vector<std::uint8_t> m_mirror, m_io, m_chunk;
  std::vector<IndexEntry> m_keepRoot, m_joinRoot;
  std::vector<std::uint8_t> m_folderName;  // the folder's $FILE_NAME value
  std::string m_folder;
  bool m_measure = false;
};

// ---- opening ----

EngineError CNtfsMerge::Open(FsJobParams* job, std::uint64_t keepFirst, std::uint64_t joinFirst) {
  const std::uint64_t end = std::uint64_t{job->firstSector} + job->sectorCount;
  m_low = keepFirst < joinFirst ? 0 : 1;
  const std::uint64_t lowFirst = std::min(keepFirst, joinFirst), highFirst = std::max(keepFirst, joinFirst);
  if (lowFirst != job->firstSector || highFirst >= end || lowFirst == highFirst) return ZNTFS_FAIL(80);
  m_first = lowFirst;
  m_distance = highFirst - lowFirst;
  m_writeFlags = (job->options & 0x40) ? bio::kAbsVerify : 0;
  m_src[0].first = keepFirst;
  m_src[1].first = joinFirst;
  for (int i = 0; i < 2; ++i) {
    CNtfsMergeSource& s = m_src[i];
    s.v.reset(NewVolume());
    if (!s.v) return ZNTFS_FAIL(2);
    s.high = i != m_low;
    const std::uint64_t room = s.high ? end - highFirst : m_distance;
    ZNTFS_RETURN_IF_ERROR(s.v->Mount(job->disk, static_cast<int>(ntfs::kTargetNone), s.first, s.first, room,
                                     m_writeFlags, ntfs::kModeMergeSource, 1));
    s.records = s.v->mftRecordCount.Value();
    s.clusters = s.v->totalClusters.Value();
    if (s.records < 16 || s.v->mftRecordSize < 512 || s.v->indexBlockSize < 512) return ZNTFS_FAIL(9);
    ZNTFS_RETURN_IF_ERROR(s.v->EnsureRecordScratch());
  }
  CNtfsVolume& a = *m_src[0].v;
  CNtfsVolume& b = *m_src[1].v;
  // Volumes that differ in these cannot share one $MFT and one bitmap.
  if (a.mftRecordSize != b.mftRecordSize || a.indexBlockSize != b.indexBlockSize) return kNtfsMergeRecordSize;
  if (a.sectorsPerCluster != b.sectorsPerCluster || a.bytesPerSector != b.bytesPerSector) return kNtfsMergeClusterSize;
  // A 1.x volume (one converted from FAT) joins a 3.x one: its files keep
  // their descriptors in their own records, which 3.x reads as well. The
  // other way 3.x records would go into a volume without $Secure.
  if (a.ntfsVersion != b.ntfsVersion && !(a.IsNtfs3x() && b.IsNtfs1x())) return kNtfsMergeVersion;
  m_spc = a.sectorsPerCluster;
  m_cluster = a.clusterSize;
  m_rec = a.mftRecordSize;
  m_block = a.indexBlockSize;
  // Everything before the switch lies in free space in no order that
  // matters: it is synced once, before the boot sector is written.
  m_src[m_low].v->targetDrive.ioFlags = m_src[m_low].v->targetDrive.ioFlags | bio::kIoNoFlush;
  CNtfsMergeSource& low = m_src[m_low];
  CNtfsMergeSource& high = m_src[1 - m_low];
  // The lower volume, its backup boot sector included, lies below the higher.
  if (low.v->bootSectorCount + 1 > m_distance) return ZNTFS_FAIL(80);
  high.lcnOffset = m_distance / m_spc;
  high.remainder = static_cast<std::uint32_t>(m_distance % m_spc);
  m_mergedSectors = m_distance + high.v->bootSectorCount;
  m_clusters = m_mergedSectors / m_spc;
  if (m_mergedSectors + 1 > job->sectorCount || m_clusters > 0xFFFFFFFFull) return ZNTFS_FAIL(208);
  // The joined records follow the kept ones from a whole cluster of records.
  const std::uint64_t perCluster = std::max<std::uint64_t>(1, m_cluster / m_rec);
  m_src[1].recordOffset = (m_src[0].records + perCluster - 1) / perCluster * perCluster;
  m_records = m_src[1].recordOffset + m_src[1].records;
  if (m_records > 0xFFFFFFFFull) return ZNTFS_FAIL(208);
  m_records = (m_records * m_rec + m_cluster - 1) / m_cluster * m_cluster / m_rec;
  m_mirrRecords = m_cluster <= 4 * m_rec ? 4 : m_cluster / m_rec;
  m_records = std::max(m_records, m_mirrRecords);
  m_bitmapBytes = ((m_clusters + 7) / 8 + 7) / 8 * 8;
  m_mftBitmapBytes = ((m_records + 7) / 8 + 7) / 8 * 8;
  try {
    m_baseTaken.assign(static_cast<std::size_t>(m_bitmapBytes), 0);
    m_io.resize(ntfs::kIoBufferBytes);
    m_chunk.resize(ntfs::kIoBufferBytes);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  // A merged cluster may be allocated only when all it covers lies in free
  // clusters of the old volumes: both keep all they use until the switch,
  // and what lies outside their clusters (the lower volume's backup boot
  // sector, the space between the partitions) is never written.
  for (std::uint64_t m = 0; m < m_clusters; ++m) {
    const std::uint64_t s0 = m * m_spc, s1 = s0 + m_spc;
    std::uint64_t covered = 0;
    bool busy = false;
    for (const CNtfsMergeSource* s : {&low, &high}) {
      const std::uint64_t off = s->high ? m_distance : 0, top = off + s->clusters * m_spc;
      const std::uint64_t from = std::max(s0, off), to = std::min(s1, top);
      if (from >= to) continue;
      covered += to - from;
      for (std::uint64_t c = (from - off) / m_spc; c <= (to - 1 - off) / m_spc && !busy; ++c)
        busy = BitmapTest64(CUInt64::FromValue(c), s->v->volumeBitmap);
    }
    if (busy || covered < m_spc) Set(m_baseTaken, m);
  }
  for (CNtfsMergeSource& s : m_src) {
    std::vector<std::uint8_t> root(m_rec);
    ZNTFS_RETURN_IF_ERROR(ReadSourceRecord(s, ntfs::kRootRecord, root.data()));
    s.rootSequence = ntfs::U16(root.data(), 0x10);
  }
  if (b.IsNtfs3x()) {
    ZNTFS_RETURN_IF_ERROR(LoadDescriptors(m_src[0], true));
    ZNTFS_RETURN_IF_ERROR(LoadDescriptors(m_src[1], false));
  }
  return zerr::kSuccess;
}

// The descriptors of $Secure:$SDS (the copies in every other 256 KiB are
// skipped); the kept volume's only where $SII names their id.
EngineError CNtfsMerge::LoadDescriptors(CNtfsMergeSource& s, bool keep) {
  CNtfsVolume& v = *s.v;
  ZNTFS_RETURN_IF_ERROR(v.OpenSecure(false));
  CAttribute& sds = v.sdsAttribute;
  if (!sds.IsNonResident()) return ZNTFS_FAIL(9);
  const std::uint64_t size = sds.View().DataSize().Value();
  const std::uint64_t clusters = sds.Runs().GetClusterCount().Value();
  if (size > clusters * m_cluster || size > (256ull << 20)) return ZNTFS_FAIL(9);
  std::vector<std::uint8_t> data;
  try {
    data.assign(static_cast<std::size_t>(clusters * m_cluster), 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  if (clusters) ZNTFS_RETURN_IF_ERROR(sds.Runs().Io(CUInt64(0u), CUInt64::FromValue(clusters), data.data(), ntfs::kRead, 0));
  constexpr std::uint64_t kBlock = 0x40000;
  for (std::uint64_t o = 0; o + 20 <= size;) {
    if ((o / kBlock) & 1) {
      o = (o / kBlock + 1) * kBlock;
      continue;
    }
    const std::uint32_t id = ntfs::U32(data.data(), o + 4), length = ntfs::U32(data.data(), o + 16);
    const std::uint64_t at = ntfs::U64(data.data(), o + 8);
    if (length < 20 || at != o || o + length > size || (o % kBlock) + length > kBlock) {
      o = (o / kBlock + 1) * kBlock;
      continue;
    }
    std::string d(reinterpret_cast<const char*>(data.data() + o + 20), length - 20);
    if (keep) {
      std::uint8_t* entry = nullptr;
      if (!s.ids.count(d) && v.FindSecurityDescriptor(id, &entry) == zerr::kSuccess && entry) s.ids[d] = id;
    } else {
      s.descriptors[id] = std::move(d);
    }
    o = (o + length + 15) / 16 * 16;
  }
  return zerr::kSuccess;
}

EngineError CNtfsMerge::ReadSourceRecord(CNtfsMergeSource& s, std::uint64_t number, std::uint8_t* out) {
  const std::uint64_t chunk = ntfs::kIoBufferBytes;
  const std::uint64_t offset = number * m_rec;
  const std::uint64_t allocated = s.v->mftRuns.GetClusterCount().Value() * s.v->clusterSize;
  if (number >= s.records || offset + m_rec > allocated) return ZNTFS_FAIL(9);
  const std::uint64_t first = offset / chunk * chunk;
  if (s.cacheFirst != first) {
    s.cacheFirst = ~0ull;
    if (s.cache.size() < chunk) s.cache.resize(static_cast<std::size_t>(chunk));
    const std::uint64_t bytes = std::min(chunk, allocated - first);
    const std::uint32_t cluster = s.v->clusterSize;
    ZNTFS_RETURN_IF_ERROR(s.v->mftRuns.Io(CUInt64::FromValue(first / cluster), CUInt64::FromValue((bytes + cluster - 1) / cluster),
                                          s.cache.data(), ntfs::kRead, 0));
    s.cacheFirst = first;
    s.cacheBytes = bytes;
  }
  std::memcpy(out, s.cache.data() + (offset - first), m_rec);
  return zerr::kSuccess;
}

// The joined volume's system files and what hangs below $Extend stay
// behind; so do extension records of records that stay.
EngineError CNtfsMerge::FindDropped() {
  CNtfsMergeSource& s = m_src[1];
  s.drop.assign(static_cast<std::size_t>(s.records), 0);
  std::vector<std::uint8_t> rec(m_rec);
  std::vector<std::uint64_t> base(static_cast<std::size_t>(s.records), 0);
  for (std::uint64_t r = 0; r < s.records; ++r) {
    // Its root goes over as the folder.
    if (r < 16 && r != ntfs::kRootRecord) s.drop[r] = 1;
    ZNTFS_RETURN_IF_ERROR(ReadSourceRecord(s, r, rec.data()));
    std::uint8_t* p = rec.data();
    if (ntfs::U32(p, 0) != ntfs::kSignatureFile || !(ntfs::U16(p, 0x16) & ntfs::kRecordInUse)) continue;
    if (!RemoveStructureFixups(p, m_rec)) return ZNTFS_FAIL(9);
    base[r] = ntfs::U64(p, 0x20) & kRefRecord;
    if (base[r]) continue;
    for (std::uint32_t at = ntfs::U16(p, 0x14); at + 24 <= ntfs::U32(p, 0x18) && at + 24 <= m_rec;) {
      const std::uint32_t type = ntfs::U32(p, at), length = ntfs::U32(p, at + 4);
      if (type == ntfs::kEnd || length < 16) break;
      if (type == ntfs::kFileName && !p[at + 8] && ntfs::U32(p, at + 0x10) >= 0x42 &&
          (ntfs::U64(p, at + ntfs::U16(p, at + 0x14)) & kRefRecord) == kExtendRecord)
        s.drop[r] = 1;
      at += length;
    }
  }
  for (std::uint64_t r = 0; r < s.records; ++r)
    if (base[r] && (base[r] >= s.records || s.drop[base[r]])) s.drop[r] = 1;
  return zerr::kSuccess;
}

// The entries of a root's $I30 index; for the joined root also the first 66
// bytes of its $FILE_NAME.
EngineError CNtfsMerge::ReadRoot(CNtfsMergeSource& s, std::vector<IndexEntry>& entries, std::vector<std::uint8_t>* fileName) {
  std::vector<std::uint8_t> rec(m_rec);
  ZNTFS_RETURN_IF_ERROR(ReadSourceRecord(s, ntfs::kRootRecord, rec.data()));
  std::uint8_t* p = rec.data();
  if (ntfs::U32(p, 0) != ntfs::kSignatureFile || !RemoveStructureFixups(p, m_rec)) return ZNTFS_FAIL(9);
  const std::uint8_t* root = nullptr;
  std::uint32_t rootLength = 0;
  std::vector<std::uint8_t> blocks;
  for (std::uint32_t at = ntfs::U16(p, 0x14); at + 24 <= ntfs::U32(p, 0x18) && at + 24 <= m_rec;) {
    std::uint8_t* a = p + at;
    const std::uint32_t type = ntfs::U32(a, 0), length = ntfs::U32(a, 4);
    if (type == ntfs::kEnd || length < 16 || at + length > m_rec) break;
    // A root spread over extension records is not one this merge rebuilds.
    if (type == ntfs::kAttrList) return zerr::kInvalidOpcode;
    if (type == ntfs::kIndexRoot && !a[8] && IsI30(a)) {
      rootLength = ntfs::U32(a, 0x10);
      if (ntfs::U16(a, 0x14) + rootLength > length) return ZNTFS_FAIL(9);
      root = a + ntfs::U16(a, 0x14);
    }
    if (type == ntfs::kIndexAllocation && a[8] && IsI30(a)) {
      Extent e;
      ZNTFS_RETURN_IF_ERROR(DecodeExtent(s.v.get(), a, e));
      if (e.lowest != 0 || e.next * m_cluster > (64ull << 20)) return zerr::kInvalidOpcode;
      try {
        blocks.assign(static_cast<std::size_t>(e.next * m_cluster), 0);
      } catch (const std::bad_alloc&) {
        return ZNTFS_FAIL(2);
      }
      ZNTFS_RETURN_IF_ERROR(ReadExtent(s.v.get(), e, 0, e.next, m_cluster, blocks.data()));
      blocks.resize(static_cast<std::size_t>(std::min<std::uint64_t>(blocks.size(), ntfs::U64(a, 0x30))));
    }
    if (type == ntfs::kFileName && !a[8] && fileName) {
      const std::uint32_t vl = ntfs::U32(a, 0x10);
      if (vl < 0x42 || ntfs::U16(a, 0x14) + vl > length) return ZNTFS_FAIL(9);
      fileName->assign(a + ntfs::U16(a, 0x14), a + ntfs::U16(a, 0x14) + 0x42);
    }
    at += length;
  }
  if (!root || (fileName && fileName->empty())) return ZNTFS_FAIL(9);
  return ZNTFS_PASS(ntfsmerge::CollectIndexEntries(root, rootLength, blocks.empty() ? nullptr : blocks.data(),
                                                   blocks.size(), m_block, m_cluster, entries));
}

// A Windows that sleeps in hibernation (or fast start-up) keeps the volume's
// state in hiberfil.sys and writes it back when it wakes: over a merged
// volume that would destroy it. Such a volume is not merged.
EngineError CNtfsMerge::CheckNotHibernated(CNtfsMergeSource& s, const std::vector<IndexEntry>& root) {
  static const char kName[] = "hiberfil.sys";
  for (const IndexEntry& e : root) {
    const std::uint8_t* name = e.data() + 16;
    if (e.size() < 16 + 0x42 + 24 || name[0x40] != 12) continue;
    bool same = true;
    for (int i = 0; i < 12 && same; ++i)
      same = NtfsUpcaseChar(ntfs::U16(name, 0x42 + 2 * i)) == NtfsUpcaseChar(static_cast<std::uint16_t>(kName[i]));
    if (!same) continue;
    const std::uint64_t number = ntfs::U64(e.data(), 0) & kRefRecord;
    std::vector<std::uint8_t> rec(m_rec);
    ZNTFS_RETURN_IF_ERROR(ReadSourceRecord(s, number, rec.data()));
    std::uint8_t* p = rec.data();
    if (ntfs::U32(p, 0) != ntfs::kSignatureFile || !RemoveStructureFixups(p, m_rec)) return ZNTFS_FAIL(9);
    std::uint8_t head[4] = {};
    for (std::uint32_t at = ntfs::U16(p, 0x14); at + 24 <= ntfs::U32(p, 0x18) && at + 24 <= m_rec;) {
      std::uint8_t* a = p + at;
      const std::uint32_t type = ntfs::U32(a, 0), length = ntfs::U32(a, 4);
      if (type == ntfs::kEnd || length < 16 || at + length > m_rec) break;
      if (type == ntfs::kData && a[9] == 0) {
        if (!a[8]) {
          if (ntfs::U32(a, 0x10) >= 4 && ntfs::U16(a, 0x14) + 4u <= length) std::memcpy(head, a + ntfs::U16(a, 0x14), 4);
        } else {
          Extent x;
          ZNTFS_RETURN_IF_ERROR(DecodeExtent(s.v.get(), a, x));
          if (x.next > x.lowest) {
            ZNTFS_RETURN_IF_ERROR(ReadExtent(s.v.get(), x, x.lowest, 1, m_cluster, m_io.data()));
            std::memcpy(head, m_io.data(), 4);
          }
        }
        break;
      }
      at += length;
    }
    for (std::uint8_t& c : head) c = static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (std::memcmp(head, "HIBR", 4) == 0 || std::memcmp(head, "WAKE", 4) == 0) return zerr::kInvalidOpcode;
  }
  return zerr::kSuccess;
}

EngineError CNtfsMerge::PrepareFolder(const char* folder) {
  std::vector<std::uint8_t> joinName;
  ZNTFS_RETURN_IF_ERROR(ReadRoot(m_src[0], m_keepRoot, nullptr));
  ZNTFS_RETURN_IF_ERROR(ReadRoot(m_src[1], m_joinRoot, &joinName));
  ZNTFS_RETURN_IF_ERROR(CheckNotHibernated(m_src[0], m_keepRoot));
  ZNTFS_RETURN_IF_ERROR(CheckNotHibernated(m_src[1], m_joinRoot));
  // The joined root's system entries ("." and the files below record 16)
  // stay behind; the rest are renumbered.
  std::vector<IndexEntry> kept;
  for (IndexEntry& e : m_joinRoot) {
    const std::uint64_t ref = ntfs::U64(e.data(), 0);
    if ((ref & kRefRecord) < 16 || (ref & kRefRecord) >= m_src[1].records || m_src[1].drop[ref & kRefRecord]) continue;
    ntfs::Put64(e.data(), 0, AddToRef(ref, m_src[1].recordOffset));
    ntfs::Put64(e.data(), 16, AddToRef(ntfs::U64(e.data(), 16), m_src[1].recordOffset));
    kept.push_back(std::move(e));
  }
  m_joinRoot = std::move(kept);
  // The folder: the joined root's $FILE_NAME with the folder's name, in the
  // kept root, neither hidden nor a system file.
  std::uint16_t units[64] = {};
  const int n = m_src[0].v->NameToUnicode(folder, 63, units);
  if (n <= 0 || n > 63) return ZNTFS_FAIL(66);
  m_folderName = joinName;
  m_folderName.resize(0x42 + 2 * static_cast<std::size_t>(n));
  ntfs::Put64(m_folderName.data(), 0, ntfs::kRootRecord | (std::uint64_t{m_src[0].rootSequence} << 48));
  ntfs::Put32(m_folderName.data(), 0x38, ntfs::U32(m_folderName.data(), 0x38) & ~0x6u);
  m_folderName[0x40] = static_cast<std::uint8_t>(n);
  m_folderName[0x41] = ntfs::kPosixName;
  std::memcpy(m_folderName.data() + 0x42, units, 2 * static_cast<std::size_t>(n));
  // A name the kept root has already (in any case) is refused: one folder
  // would hide the other.
  auto before = m_keepRoot.begin();
  for (; before != m_keepRoot.end(); ++before) {
    const int c = ntfsmerge::CompareFileNames(m_folderName.data(), before->data() + 16);
    if (c == 0) return ZNTFS_PASS(zerr::kBadParameter);
    if (c < 0) break;
  }
  const std::uint64_t ref = AddToRef(ntfs::kRootRecord | (std::uint64_t{m_src[1].rootSequence} << 48), m_src[1].recordOffset);
  m_keepRoot.insert(before, ntfsmerge::MakeFileNameEntry(m_folderName.data(),
                                                         static_cast<std::uint32_t>(m_folderName.size()), ref));
  m_folder = folder;
  return zerr::kSuccess;
}

// ---- allocation ----

EngineError CNtfsMerge::MarkUsed(std::uint64_t lcn, std::uint64_t count) {
  if (lcn >= m_clusters || count > m_clusters - lcn) return ZNTFS_FAIL(5);
  for (std::uint64_t c = lcn; c < lcn + count; ++c) Set(m_used, c);
  return zerr::kSuccess;
}

EngineError CNtfsMerge::Allocate(std::uint64_t count, bool preferOne, Runs& out) {
  if (count == 0) return zerr::kSuccess;
  auto take = [&](std::uint64_t at, std::uint64_t n) {
    for (std::uint64_t c = at; c < at + n; ++c) Set(m_taken, c);
    if (!out.empty() && !out.back().sparse && out.back().lcn + out.back().length == at)
      out.back().length += n;
    else
      out.push_back({at, n, false});
    m_cursor = at + n;
  };
  // One run long enough, searched from the cursor and then from the start;
  // then, unless one run is needed, whatever runs there are.
  if (ntfsfree::PickFreeRuns(m_taken, m_clusters, m_cursor, count, preferOne, false, take)) return zerr::kSuccess;
  // Not room enough beside what both volumes hold.
  return ZNTFS_FAIL(48);
}

EngineError CNtfsMerge::WriteNew(std::uint64_t lcn, std::uint64_t count, const std::uint8_t* data) {
  if (lcn >= m_clusters || count > m_clusters - lcn) return ZNTFS_FAIL(5);
  if (m_measure) return zerr::kSuccess;
  return WriteClusters(&m_src[m_low].v->targetDrive, ntfs::kWrite | m_writeFlags, m_first, m_spc, lcn, count, data);
}

EngineError CNtfsMerge::WriteNewRuns(const Runs& runs, const std::uint8_t* data, std::uint64_t bytes) {
  std::uint64_t done = 0;
  return WriteAlongRuns(runs, 0, (bytes + m_cluster - 1) / m_cluster, m_cluster, data, true, &done,
                        [this](std::uint64_t lcn, std::uint64_t n, const std::uint8_t* d) { return WriteNew(lcn, n, d); });
}

// ---- records ----

void CNtfsMerge::BadClusterRuns(Runs& out) {
  std::vector<std::uint64_t> clusters;
  for (const CNtfsMergeSource& s : m_src) {
    for (const RunNode* r = s.v->badClusterRuns.GetFirstRun(); r; r = r->next) {
      if (r->sparse) continue;
      for (std::uint64_t c = r->lcn; c < r->lcn + r->length && c < s.clusters; ++c) {
        const std::uint64_t m = s.lcnOffset + c;
        if (m < m_clusters) clusters.push_back(m);
        if (s.remainder && m + 1 < m_clusters) clusters.push_back(m + 1);
      }
    }
  }
  BadStreamRuns(clusters, m_clusters, out);
}

EngineError CNtfsMerge::MapExtent(CNtfsMergeSource& s, const Extent& e, Runs& out) {
  if (!s.high) {
    out = e.runs;
    return zerr::kSuccess;
  }
  if (s.remainder == 0) {
    for (const Span& r : e.runs) out.push_back({r.sparse ? 0 : r.lcn + s.lcnOffset, r.length, r.sparse});
    return zerr::kSuccess;
  }
  // Its clusters lie across merged ones: the data is copied into free
  // merged clusters, a piece at a time.
  const std::uint64_t piece = ntfs::kIoBufferBytes / m_cluster;
  for (std::size_t i = 0; i < e.runs.size(); ++i) {
    const Span& r = e.runs[i];
    if (r.sparse) {
      out.push_back(r);
      continue;
    }
    Runs targets;
    ZNTFS_RETURN_IF_ERROR(Allocate(r.length, true, targets));
    std::uint64_t vcn = e.starts[i];
    for (const Span& t : targets) {
      for (std::uint64_t done = 0; done < t.length;) {
        const std::uint64_t n = std::min(piece, t.length - done);
        if (!m_measure) ZNTFS_RETURN_IF_ERROR(ReadExtent(s.v.get(), e, vcn, n, m_cluster, m_io.data()));
        ZNTFS_RETURN_IF_ERROR(WriteNew(t.lcn + done, n, m_io.data()));
        done += n;
        vcn += n;
      }
      out.push_back(t);
    }
  }
  return zerr::kSuccess;
}

void CNtfsMerge::RenumberNode(std::uint8_t* header, std::uint32_t room, std::uint64_t offset) {
  const std::uint32_t end = std::min(ntfs::U32(header, 4), room);
  for (std::uint32_t p = ntfs::U32(header, 0); p + 16 <= end;) {
    std::uint8_t* e = header + p;
    const std::uint32_t length = ntfs::U16(e, 8), key = ntfs::U16(e, 10), flags = ntfs::U16(e, 12);
    if (length < 16 || p + length > end || (flags & ntfs::kEntryLast)) break;
    ntfs::Put64(e, 0, AddToRef(ntfs::U64(e, 0), offset));
    if (key >= 8) ntfs::Put64(e, 16, AddToRef(ntfs::U64(e, 16), offset));
    p += length;
  }
}

// Index blocks and attribute lists of the joined volume name records by
// number: they go to new clusters with the record offset added.
EngineError CNtfsMerge::RewriteExtent(CNtfsMergeSource& s, const Extent& e, bool indexBlocks, std::uint64_t bytes, Runs& out) {
  const std::uint64_t clusters = e.next - e.lowest;
  for (const Span& r : e.runs)
    if (r.sparse) return ZNTFS_FAIL(9);
  if (clusters * m_cluster > (256ull << 20)) return zerr::kInvalidOpcode;
  std::vector<std::uint8_t> data;
  try {
    data.assign(static_cast<std::size_t>(clusters * m_cluster), 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  ZNTFS_RETURN_IF_ERROR(ReadExtent(s.v.get(), e, e.lowest, clusters, m_cluster, data.data()));
  if (indexBlocks) {
    for (std::uint64_t o = 0; o + m_block <= data.size(); o += m_block) {
      std::uint8_t* b = data.data() + o;
      if (ntfs::U32(b, 0) != ntfs::kSignatureIndx || !RemoveStructureFixups(b, m_block)) continue;
      RenumberNode(b + 0x18, m_block - 0x18, s.recordOffset);
      if (!ApplyStructureFixups(b, m_block, true)) return ZNTFS_FAIL(39);
    }
  } else {
    const std::uint64_t end = std::min<std::uint64_t>(bytes, data.size());
    for (std::uint64_t p = 0; p + 0x1A <= end;) {
      const std::uint32_t length = ntfs::U16(data.data(), p + 4);
      if (length < 0x1A || p + length > end) return ZNTFS_FAIL(9);
      ntfs::Put64(data.data(), p + 0x10, AddToRef(ntfs::U64(data.data(), p + 0x10), s.recordOffset));
      p += length;
    }
  }
  ZNTFS_RETURN_IF_ERROR(Allocate(clusters, true, out));
  return ZNTFS_PASS(WriteNewRuns(out, data.data(), data.size()));
}

EngineError CNtfsMerge::ConvertNonResident(int si, std::uint64_t number, std::uint8_t* rec, std::uint32_t& at) {
  CNtfsMergeSource& s = m_src[si];
  std::uint8_t* a = rec + at;
  const std::uint32_t type = ntfs::U32(a, 0);
  const bool unnamed = a[9] == 0;
  const bool keep = si == 0;
  Extent e;
  const bool bad = keep && number == ntfs::kBadClusRecord && type == ntfs::kData && !unnamed;
  if (!bad) ZNTFS_RETURN_IF_ERROR(DecodeExtent(s.v.get(), a, e));
  Runs runs;
  std::uint64_t dataSize = 0;
  bool sized = true;
  if (keep && number == ntfs::kMftRecord && type == ntfs::kData && unnamed) {
    runs = m_mftRuns;
    dataSize = m_records * m_rec;
  } else if (keep && number == ntfs::kMftRecord && type == ntfs::kBitmap && unnamed) {
    runs = m_mftBitmapRuns;
    dataSize = m_mftBitmapBytes;
  } else if (keep && number == ntfs::kMftMirrRecord && type == ntfs::kData && unnamed) {
    runs = m_mirrRuns;
    dataSize = m_mirrRecords * m_rec;
  } else if (keep && number == ntfs::kBitmapRecord && type == ntfs::kData && unnamed) {
    runs = m_bitmapRuns;
    dataSize = m_bitmapBytes;
  } else if (bad) {
    BadClusterRuns(runs);
    dataSize = m_clusters * m_cluster;
  } else if (keep && number == kBootRecord && type == ntfs::kData && unnamed && s.high) {
    // $Boot is the merged volume's start, the lower volume's own $Boot.
    if (e.runs.size() != 1 || e.runs[0].sparse || e.runs[0].lcn != 0) return ZNTFS_FAIL(9);
    runs.push_back({0, e.next, false});
    sized = false;
  } else if (!keep && ((type == ntfs::kIndexAllocation && a[8]) || type == ntfs::kAttrList)) {
    if (type == ntfs::kIndexAllocation && !IsI30(a)) return zerr::kInvalidOpcode;
    ZNTFS_RETURN_IF_ERROR(RewriteExtent(s, e, type == ntfs::kIndexAllocation, ntfs::U64(a, 0x30), runs));
    sized = false;
  } else {
    ZNTFS_RETURN_IF_ERROR(MapExtent(s, e, runs));
    sized = false;
  }
  if (number == ntfs::kMftRecord && keep && e.lowest != 0) return ZNTFS_FAIL(9);
  std::uint64_t clusters = 0;
  for (const Span& r : runs) {
    clusters += r.length;
    if (!r.sparse) ZNTFS_RETURN_IF_ERROR(MarkUsed(r.lcn, r.length));
  }
  ZNTFS_RETURN_IF_ERROR(PutExtentRuns(s.v.get(), rec, at, runs, sized ? 0 : e.lowest));
  a = rec + at;
  if (sized) {
    ntfs::Put64(a, 0x28, clusters * m_cluster);
    ntfs::Put64(a, 0x30, dataSize);
    ntfs::Put64(a, 0x38, dataSize);
  }
  at += ntfs::U32(a, 4);
  return zerr::kSuccess;
}

EngineError CNtfsMerge::RemapSecurity(CNtfsMergeSource& s, std::uint8_t* value, std::uint32_t length, std::string* missing) {
  if (length < 72) return zerr::kSuccess;
  const std::uint32_t id = ntfs::U32(value, 0x34);
  if (id == 0) return zerr::kSuccess;
  const auto d = s.descriptors.find(id);
  if (d == s.descriptors.end()) return ZNTFS_FAIL(9);
  const auto k = m_src[0].ids.find(d->second);
  if (k != m_src[0].ids.end()) {
    ntfs::Put32(value, 0x34, k->second);
    return zerr::kSuccess;
  }
  // A descriptor the kept volume does not hold goes into the file's own
  // record, so that its access rights stay what they were.
  ntfs::Put32(value, 0x34, 0);
  *missing = d->second;
  return zerr::kSuccess;
}

EngineError CNtfsMerge::InsertAttribute(std::uint8_t* rec, std::vector<std::uint8_t> attribute, std::uint32_t* where) {
  const std::uint32_t type = ntfs::U32(attribute.data(), 0);
  const std::uint32_t length = static_cast<std::uint32_t>(attribute.size());
  const std::uint32_t used = ntfs::U32(rec, 0x18);
  if (used + length > m_rec) return ZNTFS_FAIL(47);  // the record has no room
  std::uint32_t at = ntfs::U16(rec, 0x14);
  while (at + 16 <= used) {
    const std::uint32_t t = ntfs::U32(rec, at);
    if (t == ntfs::kEnd || t > type) break;
    at += ntfs::U32(rec, at + 4);
  }
  const std::uint16_t id = ntfs::U16(rec, 0x28);
  ntfs::Put16(rec, 0x28, static_cast<std::uint16_t>(id + 1));
  ntfs::Put16(attribute.data(), 0x0E, id);
  std::memmove(rec + at + length, rec + at, used - at);
  std::memcpy(rec + at, attribute.data(), length);
  ntfs::Put32(rec, 0x18, used + length);
  if (where) *where = at;
  return zerr::kSuccess;
}

std::vector<std::uint8_t> ResidentAttribute(std::uint32_t type, bool i30, const std::uint8_t* value, std::uint32_t length,
                                            bool indexed) {
  const std::uint32_t valueAt = i30 ? 0x20 : 0x18;
  std::vector<std::uint8_t> a(ntfs::Align8(valueAt + length), 0);
  ntfs::Put32(a.data(), 0, type);
  ntfs::Put32(a.data(), 4, static_cast<std::uint32_t>(a.size()));
  a[9] = i30 ? 4 : 0;
  ntfs::Put16(a.data(), 0x0A, 0x18);
  if (i30) std::memcpy(a.data() + 0x18, kNtfsI30Name, 8);
  ntfs::Put32(a.data(), 0x10, length);
  ntfs::Put16(a.data(), 0x14, static_cast<std::uint16_t>(valueAt));
  a[0x16] = indexed ? 1 : 0;
  if (length) std::memcpy(a.data() + valueAt, value, length);
  return a;
}

// A root rebuilt: the kept one with the folder among its entries, the
// joined one as that folder.
EngineError CNtfsMerge::BuildRoot(int si, std::uint8_t* rec) {
  const std::vector<IndexEntry>& entries = si == 0 ? m_keepRoot : m_joinRoot;
  const std::uint32_t used = ntfs::U32(rec, 0x18);
  if (used + 0x40 > m_rec) return ZNTFS_FAIL(47);
  std::uint32_t entryBytes = 16;
  for (const IndexEntry& e : entries) entryBytes += static_cast<std::uint32_t>(e.size());
  const std::uint32_t small = m_rec - used - 0x40;
  const std::uint32_t large = small > 0xA0 ? small - 0xA0 : 0;
  ntfsmerge::IndexLayout layout;
  ZNTFS_RETURN_IF_ERROR(ntfsmerge::BuildIndex(entries, m_block, m_cluster, entryBytes <= small ? small : large, layout));
  ZNTFS_RETURN_IF_ERROR(InsertAttribute(
      rec, ResidentAttribute(ntfs::kIndexRoot, true, layout.root.data(), static_cast<std::uint32_t>(layout.root.size()), false)));
  if (!layout.blockCount) return zerr::kSuccess;
  const std::uint64_t bytes = layout.blocks.size();
  const std::uint64_t clusters = (bytes + m_cluster - 1) / m_cluster;
  Runs runs;
  ZNTFS_RETURN_IF_ERROR(Allocate(clusters, true, runs));
  layout.blocks.resize(static_cast<std::size_t>(clusters * m_cluster), 0);
  ZNTFS_RETURN_IF_ERROR(WriteNewRuns(runs, layout.blocks.data(), layout.blocks.size()));
  for (const Span& r : runs) ZNTFS_RETURN_IF_ERROR(MarkUsed(r.lcn, r.length));
  std::vector<std::uint8_t> alloc(0x48, 0);
  ntfs::Put32(alloc.data(), 0, ntfs::kIndexAllocation);
  ntfs::Put32(alloc.data(), 4, 0x48);
  alloc[8] = 1;
  alloc[9] = 4;
  ntfs::Put16(alloc.data(), 0x0A, 0x40);
  std::memcpy(alloc.data() + 0x40, kNtfsI30Name, 8);
  ntfs::Put16(alloc.data(), 0x20, 0x48);
  ntfs::Put64(alloc.data(), 0x28, clusters * m_cluster);
  ntfs::Put64(alloc.data(), 0x30, bytes);
  ntfs::Put64(alloc.data(), 0x38, bytes);
  std::uint32_t at = 0;
  ZNTFS_RETURN_IF_ERROR(InsertAttribute(rec, std::move(alloc), &at));
  ZNTFS_RETURN_IF_ERROR(PutExtentRuns(m_src[si].v.get(), rec, at, runs, 0));
  std::vector<std::uint8_t> bits(((layout.blockCount + 7) / 8 + 7) / 8 * 8, 0);
  for (std::uint32_t b = 0; b < layout.blockCount; ++b) bits[b >> 3] = static_cast<std::uint8_t>(bits[b >> 3] | 1u << (b & 7));
  return ZNTFS_PASS(InsertAttribute(
      rec, ResidentAttribute(ntfs::kBitmap, true, bits.data(), static_cast<std::uint32_t>(bits.size()), false)));
}

EngineError CNtfsMerge::ConvertRecord(int si, std::uint64_t number, std::uint64_t merged, std::uint8_t* rec) {
  CNtfsMergeSource& s = m_src[si];
  const bool join = si == 1;
  if (ntfs::U32(rec, 0x1C) != m_rec || ntfs::U32(rec, 0x18) > m_rec) return ZNTFS_FAIL(9);
  if (join && (ntfs::U64(rec, 0x20) & kRefRecord)) ntfs::Put64(rec, 0x20, AddToRef(ntfs::U64(rec, 0x20), s.recordOffset));
  if (ntfs::U16(rec, 0x14) >= 0x30) ntfs::Put32(rec, 0x2C, static_cast<std::uint32_t>(merged));
  const bool root = number == ntfs::kRootRecord;
  bool hasDescriptor = false;
  std::string missing;
  std::uint32_t at = ntfs::U16(rec, 0x14);
  while (at + 16 <= ntfs::U32(rec, 0x18)) {
    std::uint8_t* a = rec + at;
    const std::uint32_t type = ntfs::U32(a, 0);
    if (type == ntfs::kEnd) break;
    const std::uint32_t length = ntfs::U32(a, 4);
    if (length < 16 || at + length > ntfs::U32(rec, 0x18)) return ZNTFS_FAIL(9);
    const bool resident = !a[8];
    std::uint8_t* value = a + (resident ? ntfs::U16(a, 0x14) : 0);
    const std::uint32_t valueLength = resident ? ntfs::U32(a, 0x10) : 0;
    if (resident && ntfs::U16(a, 0x14) + valueLength > length) return ZNTFS_FAIL(9);
    // The roots' indexes are laid out anew, the joined root's name is the
    // folder's, and object ids leave with the joined volume's $ObjId.
    const bool dropped = (root && (type == ntfs::kIndexRoot || type == ntfs::kIndexAllocation || type == ntfs::kBitmap) &&
                          IsI30(a)) ||
                         (root && join && type == ntfs::kFileName) || (join && type == kObjectId);
    if (dropped) {
      const std::uint32_t used = ntfs::U32(rec, 0x18);
      std::memmove(a, a + length, used - at - length);
      ntfs::Put32(rec, 0x18, used - length);
      continue;
    }
    if (type == ntfs::kSecurityDescriptor) hasDescriptor = true;
    if (join && resident) {
      if (type == ntfs::kStdInfo && s.v->IsNtfs3x()) ZNTFS_RETURN_IF_ERROR(RemapSecurity(s, value, valueLength, &missing));
      if (type == ntfs::kStdInfo && root && valueLength >= 0x24)
        ntfs::Put32(value, 0x20, ntfs::U32(value, 0x20) & ~0x6u);
      if (type == ntfs::kFileName) {
        if (valueLength < 0x42) return ZNTFS_FAIL(14);
        ntfs::Put64(value, 0, AddToRef(ntfs::U64(value, 0), s.recordOffset));
      }
      if (type == ntfs::kAttrList) {
        for (std::uint32_t p = 0; p + 0x1A <= valueLength;) {
          const std::uint32_t l = ntfs::U16(value, p + 4);
          if (l < 0x1A || p + l > valueLength) return ZNTFS_FAIL(9);
          ntfs::Put64(value, p + 0x10, AddToRef(ntfs::U64(value, p + 0x10), s.recordOffset));
          p += l;
        }
      }
      if (type == ntfs::kIndexRoot) {
        if (!IsI30(a) || valueLength < 0x20) return zerr::kInvalidOpcode;
        RenumberNode(value + 0x10, valueLength - 0x10, s.recordOffset);
      }
    }
    if (!resident) {
      ZNTFS_RETURN_IF_ERROR(ConvertNonResident(si, number, rec, at));
      continue;
    }
    at += length;
  }
  if (root && join)
    ZNTFS_RETURN_IF_ERROR(InsertAttribute(
        rec, ResidentAttribute(ntfs::kFileName, false, m_folderName.data(), static_cast<std::uint32_t>(m_folderName.size()), true)));
  if (!missing.empty() && !hasDescriptor)
    ZNTFS_RETURN_IF_ERROR(InsertAttribute(
        rec, ResidentAttribute(ntfs::kSecurityDescriptor, false, reinterpret_cast<const std::uint8_t*>(missing.data()),
                               static_cast<std::uint32_t>(missing.size()), false)));
  if (root) ZNTFS_RETURN_IF_ERROR(BuildRoot(si, rec));
  return zerr::kSuccess;
}

EngineError CNtfsMerge::Layout() {
  m_taken = m_baseTaken;
  m_used.assign(m_baseTaken.size(), 0);
  m_recordBitmap.assign(static_cast<std::size_t>(m_mftBitmapBytes), 0);
  m_cursor = 0;
  m_mftRuns.clear();
  m_mftBitmapRuns.clear();
  m_bitmapRuns.clear();
  m_mirrRuns.clear();
  // The system files written anew first: $MFT and $Bitmap from the start,
  // $MFTMirr from the middle.
  const std::uint64_t mftClusters = (m_records * m_rec + m_cluster - 1) / m_cluster;
  ZNTFS_RETURN_IF_ERROR(Allocate(mftClusters, true, m_mftRuns));
  ZNTFS_RETURN_IF_ERROR(Allocate((m_mftBitmapBytes + m_cluster - 1) / m_cluster, true, m_mftBitmapRuns));
  ZNTFS_RETURN_IF_ERROR(Allocate((m_bitmapBytes + m_cluster - 1) / m_cluster, true, m_bitmapRuns));
  m_cursor = m_clusters / 2;
  ZNTFS_RETURN_IF_ERROR(Allocate((m_mirrRecords * m_rec + m_cluster - 1) / m_cluster, true, m_mirrRuns));
  m_cursor = 0;
  try {
    m_mirror.assign(static_cast<std::size_t>(m_mirrRecords * m_rec), 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  CNtfsProgress meter(m_measure ? 804 : 805, CUInt64::FromValue(m_records), nullptr);
  const std::uint64_t chunk = ntfs::kIoBufferBytes;
  const std::uint64_t total = m_records * m_rec;
  std::uint64_t written = 0;
  for (std::uint64_t o = 0; o < total; o += chunk) {
    const std::uint64_t bytes = std::min(chunk, total - o);
    std::uint8_t* buf = m_chunk.data();
    for (std::uint64_t p = 0; p < bytes; p += m_rec) {
      const std::uint64_t merged = (o + p) / m_rec;
      std::uint8_t* rec = buf + p;
      int si = -1;
      std::uint64_t number = 0;
      if (merged < m_src[0].records) {
        si = 0;
        number = merged;
      } else if (merged >= m_src[1].recordOffset && merged - m_src[1].recordOffset < m_src[1].records) {
        si = 1;
        number = merged - m_src[1].recordOffset;
      }
      bool inUse = false;
      if (si >= 0) {
        ZNTFS_RETURN_IF_ERROR(ReadSourceRecord(m_src[si], number, rec));
        inUse = ntfs::U32(rec, 0) == ntfs::kSignatureFile && (ntfs::U16(rec, 0x16) & ntfs::kRecordInUse) &&
                !(si == 1 && m_src[1].drop[number]);
      }
      if (inUse) {
        if (!RemoveStructureFixups(rec, m_rec)) return ZNTFS_FAIL(9);
        ZNTFS_RETURN_IF_ERROR(ConvertRecord(si, number, merged, rec));
        if (!ApplyStructureFixups(rec, m_rec, true)) return ZNTFS_FAIL(9);
        Set(m_recordBitmap, merged);
      } else {
        // A record the merged $MFT holds free.
        std::memcpy(rec, m_src[0].v->MakeEmptyRecordImage(), m_rec);
        if (!ApplyStructureFixups(rec, m_rec, false)) return ZNTFS_FAIL(9);
        // The kept volume's reserved records stay as it marked them.
        if (si == 0 && m_src[0].v->mftBitmap && merged < std::uint64_t{m_src[0].v->mftBitmapSize} * 8 &&
            BitmapTest64(CUInt64::FromValue(merged), m_src[0].v->mftBitmap) && merged < 24)
          Set(m_recordBitmap, merged);
      }
      if (merged < m_mirrRecords) std::memcpy(m_mirror.data() + merged * m_rec, rec, m_rec);
      meter.Advance(CUInt64(1u));
    }
    // Written along the new runs, whole clusters at a time.
    const std::uint64_t clusters = (bytes + m_cluster - 1) / m_cluster;
    std::uint64_t done = 0;
    ZNTFS_RETURN_IF_ERROR(WriteAlongRuns(
        m_mftRuns, written, clusters, m_cluster, buf, false, &done,
        [this](std::uint64_t lcn, std::uint64_t n, const std::uint8_t* d) { return WriteNew(lcn, n, d); }));
    if (done != clusters) return ZNTFS_FAIL(5);
    written += clusters;
  }
  return ZNTFS_PASS(WriteSystemFiles());
}

// ---- the end ----

EngineError CNtfsMerge::WriteSystemFiles() {
  ZNTFS_RETURN_IF_ERROR(WriteNewRuns(m_mirrRuns, m_mirror.data(), m_mirror.size()));
  std::vector<std::uint8_t> bits(static_cast<std::size_t>((m_mftBitmapBytes + m_cluster - 1) / m_cluster * m_cluster), 0);
  std::memcpy(bits.data(), m_recordBitmap.data(), m_recordBitmap.size());
  ZNTFS_RETURN_IF_ERROR(WriteNewRuns(m_mftBitmapRuns, bits.data(), bits.size()));
  // The bits past the last cluster are set, as the formatter leaves them.
  for (std::uint64_t c = m_clusters; c < m_bitmapBytes * 8; ++c) Set(m_used, c);
  std::vector<std::uint8_t> data(static_cast<std::size_t>((m_bitmapBytes + m_cluster - 1) / m_cluster * m_cluster), 0);
  std::memcpy(data.data(), m_used.data(), static_cast<std::size_t>(m_bitmapBytes));
  return ZNTFS_PASS(WriteNewRuns(m_bitmapRuns, data.data(), data.size()));
}

EngineError CNtfsMerge::Switch() {
  CNtfsVolume& low = *m_src[m_low].v;
  std::uint8_t boot[512], lowBoot[512];
  EngineError e = AbsRW(ntfs::kRead, &m_src[0].v->sourceDrive, m_src[0].first, 1, boot);
  if (e == zerr::kSuccess) e = AbsRW(ntfs::kRead, &low.sourceDrive, m_first, 1, lowBoot);
  if (e != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(e));
  // The kept volume's boot sector, at the lower start, over both.
  std::memcpy(boot + 0x1C, lowBoot + 0x1C, 4);
  ntfs::Put64(boot, 0x28, m_mergedSectors);
  ntfs::Put64(boot, 0x30, m_mftRuns.front().lcn);
  ntfs::Put64(boot, 0x38, m_mirrRuns.front().lcn);
  // The switch: from this write on the merged volume is the one in force,
  // so all it points at reaches the disk first.
  if (SyncDrive(&low.targetDrive) != 0) return ZNTFS_FAIL(5);
  SetCancelUnsafe();
  e = AbsRW(ntfs::kWrite | m_writeFlags, &low.targetDrive, m_first, 1, boot);
  if (e == zerr::kSuccess && SyncDrive(&low.targetDrive) != 0) e = fscore::kCodeIoError;
  if (e != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(e));
  e = AbsRW(ntfs::kWrite | m_writeFlags, &low.targetDrive, m_first + m_mergedSectors, 1, boot);
  if (e == zerr::kSuccess && SyncDrive(&low.targetDrive) != 0) e = fscore::kCodeIoError;
  if (e != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(e));
  return zerr::kSuccess;
}

EngineError CNtfsMerge::Run(FsJobParams* job, std::uint64_t keepFirst, std::uint64_t joinFirst, const char* folder,
                            bool resumed) {
  if (!folder || !*folder || std::strlen(folder) > 63) return ZNTFS_FAIL(80);
  // Volumes whose bitmaps do not describe their files are not merged.
  const std::uint64_t end = std::uint64_t{job->firstSector} + job->sectorCount;
  const std::uint64_t lowFirst = std::min(keepFirst, joinFirst), highFirst = std::max(keepFirst, joinFirst);
  if (highFirst >= end) return ZNTFS_FAIL(80);
  ZNTFS_RETURN_IF_ERROR(NtfsCheckVolume(job->disk, lowFirst, highFirst - lowFirst));
  ZNTFS_RETURN_IF_ERROR(NtfsCheckVolume(job->disk, highFirst, end - highFirst));
  ZNTFS_RETURN_IF_ERROR(Open(job, keepFirst, joinFirst));
  ZNTFS_RETURN_IF_ERROR(FindDropped());
  ZNTFS_RETURN_IF_ERROR(PrepareFolder(folder));
  // The measuring pass lays everything out writing nothing, so that a pair
  // the merge cannot take is refused with both volumes untouched.
  m_measure = true;
  ZNTFS_RETURN_IF_ERROR(Layout());
  m_measure = false;
  const bool restartable = resumed || (!(job->modes & fscore::kModeFast) && RestartCheckJob(*job) == 0);
  CNtfsVolume& v = *m_src[m_low].v;
  if (restartable && !resumed) {
    MergeState s{};
    std::memcpy(s.magic, kMergeMagic, 4);
    s.stage = 1;
    s.keepFirst = keepFirst;
    s.joinFirst = joinFirst;
    s.mergedSectors = m_mergedSectors;
    std::memcpy(s.folder, m_folder.data(), m_folder.size());
    StoreMergeState(s);
    ZNTFS_RETURN_IF_ERROR(v.saver.EnableRestart(job));
    ZNTFS_RETURN_IF_ERROR(v.saver.Flush());
  }
  // Restart support ends with the job that wraps this one, once the table
  // follows the merged volume: until then the record names the merge, so
  // that a power loss while the table is written is finished at the next
  // start.
  auto finish = [&](EngineError e, bool pending) -> EngineError {
    if (!restartable || (pending && !resumed)) return e;
    StoreMergeState(MergeState{});
    const bool failed = resumed ? RestartRemove() : v.saver.Close();
    return e == zerr::kSuccess && failed ? ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)) : e;
  };
  const EngineError e = Layout();
  // Nothing of either volume was written: there is nothing to finish.
  if (e != zerr::kSuccess) return finish(ZNTFS_PASS(e), false);
  ZNTFS_RETURN_IF_ERROR(Switch());
  return finish(zerr::kSuccess, true);
}

}  // namespace

EngineError NtfsMergeVolumes(FsJobParams* job, std::uint64_t keepFirst, std::uint64_t joinFirst, const char* folder) {
  if (!job) return CoreCodeToError(fscore::kCodeInternal);
  // The job the restart record keeps is marked as a merge, so that one cut
  // before its first progress record is still taken up as one.
  job->sectorsPerCluster = kMergeJob;
  auto merge = std::make_unique<CNtfsMerge>();
  return merge->Run(job, keepFirst, joinFirst, folder, false);
}

void NtfsMergeDone() { StoreMergeState(MergeState{}); }

bool NtfsMergePending(const FsJobParams& job) {
  return (job.resumeStep != 0 || job.sectorsPerCluster == kMergeJob) && RestartRecord().jobKind == fscore::kJobResize &&
         std::memcmp(LoadMergeState().magic, kMergeMagic, 4) == 0;
}

EngineError NtfsResumeMerge(FsJobParams* job) {
  if (!job || !NtfsMergePending(*job)) return CoreCodeToError(fscore::kCodeInternal);
  if (RestartOpenBootDisk() != 0) return ZNTFS_FAIL(52);
  const MergeState s = LoadMergeState();
  const std::uint64_t lowFirst = std::min<std::uint64_t>(s.keepFirst, s.joinFirst);
  std::uint8_t boot[512];
  DriveParams drive{};
  EngineError e = GetDriveParameters(job->disk, &drive, 0);
  if (e == zerr::kSuccess) e = AbsRW(ntfs::kRead, &drive, lowFirst, 1, boot);
  if (e != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(e));
  if (std::memcmp(boot + 3, "NTFS    ", 8) == 0 && ntfs::U64(boot, 0x28) == s.mergedSectors) {
    // Switched: only the backup boot sector may be missing.
    e = AbsRW(ntfs::kWrite, &drive, lowFirst + s.mergedSectors, 1, boot);
    if (e == zerr::kSuccess && SyncDrive(&drive) != 0) e = fscore::kCodeIoError;
    if (e != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(e));
    StoreMergeState(MergeState{});
    return RestartRemove() ? ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)) : zerr::kSuccess;
  }
  // Before it both volumes are as they were: the merge runs again.
  char folder[65] = {};
  std::memcpy(folder, s.folder, 64);
  auto merge = std::make_unique<CNtfsMerge>();
  return merge->Run(job, s.keepFirst, s.joinFirst, folder, true);
}

#undef ZNTFS_MODULE
