// The conversion of an NTFS volume to FAT: the layout, the tree read and
// every record's chain reserved, the data and directories written onto the
// chains, and the finishing step (Ntfs2Fat.h).
#include "vavezu/ntfs/Ntfs2Fat.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <unordered_map>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/Bitmap.h"
#include "engine/model/ModelEnv.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/core/BootSector.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fat/FatCache.h"
#include "vavezu/ntfs/Fat2Ntfs.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsFileAccess.h"
#include "vavezu/ntfs/NtfsIndex.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/NtfsUpcase.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/ntfs2fat"

namespace {
constexpr EngineError kTooLarge = 0x1003F;   // a file of 4 GiB or more
constexpr EngineError kEncrypted = 0x10045;
constexpr EngineError kTooFewClusters = 65557;
constexpr EngineError kLayout = 0x10018;
constexpr EngineError kRootTooSmall = 0x1001F;
// The most entries the boot sector's 16-bit count gives a FAT12/16 root, in
// whole sectors.
constexpr std::uint32_t kMaxRootEntries = 65520;
constexpr std::uint32_t kFatEnd = 0x0FFFFFFF, kFatBad = 0x0FFFFFF7;
constexpr int kMaxFatFolderDepth = 128;
constexpr std::uint32_t kNtfs2FatStateMagic = 0x5446324E;  // "N2FT"
// "The file "%s" has more than one name (a hard link)..."
constexpr std::uint32_t kMsgHardLink = 2439;

#define ZN2F_FAIL(pub, internal) ::NtfsFailAs((pub), (internal), ZNTFS_MODULE, __LINE__)

// The saved finishing state: this head, then the FAT.
struct ZPACKED Ntfs2FatFinishHead {
  LE32 magic;
  LE32 sectorsPerCluster;
  LE32 reserved;
  LE32 fatSectors;
  LE32 clusters;
  LE32 rootCluster;
  LE32 serial;
  LE32 hidden;
  LE32 totalSectors;
  LE32 freeClusters;
  LE32 nextFree;
  char label[11];
  std::uint8_t hasLabel;
  std::uint8_t fixedRoot;  // 0 FAT32, 1 FAT16, 2 FAT12 (whose roots follow the FATs)
  std::uint8_t spare[3];
  LE32 rootEntries;  // FAT12/16: the fixed root directory's entries
};
ZRECORD_SIZE(Ntfs2FatFinishHead, 64);

bool Valid83(char16_t c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return c != 0 && std::strchr("!#$%&'()-@^_`{}~", static_cast<char>(c)) != nullptr && c < 0x80;
}
char16_t Up(char16_t c) { return static_cast<char16_t>(NtfsUpcaseChar(c)); }

void PutLE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutLE32(std::uint8_t* p, std::uint32_t v) {
  PutLE16(p, static_cast<std::uint16_t>(v));
  PutLE16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

std::uint8_t Checksum(const std::uint8_t* name) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// One directory entry at the output cursor; counted whether or not it is
// written.
EngineError PutEntry(const std::uint8_t (&e)[32], std::uint32_t* count, std::uint8_t** buffer, std::uint32_t* left) {
  if (count) ++*count;
  if (!buffer || !*buffer) return zerr::kSuccess;
  if (!left || *left < 32) return ZN2F_FAIL(zerr::kInternal, 62);
  std::memcpy(*buffer, e, 32);
  *buffer += 32;
  *left -= 32;
  return zerr::kSuccess;
}

// A short entry: name, attributes, first cluster and size; the times of the
// file when given (the label and the dot entries have none).
void MakeEntry(std::uint8_t (&e)[32], const std::uint8_t* name, std::uint8_t attributes, std::uint32_t first,
               std::uint32_t size, const CNtfs2Fat::Item* item, std::int64_t bias) {
  std::memset(e, 0, sizeof e);
  std::memcpy(e, name, 11);
  if (e[0] == 0xE5) e[0] = 0x05;
  e[11] = attributes;
  if (item) {
    std::uint16_t date = 0, time = 0;
    NtTimeToDosTime(&date, &time, item->created, bias);
    const std::uint64_t t = item->created + static_cast<std::uint64_t>(bias);
    e[13] = static_cast<std::uint8_t>(((t > 0x01A8E79FE1D58000ull ? t - 0x01A8E79FE1D58000ull : 0) + 50000) /
                                      100000 % 200);
    PutLE16(e + 14, time);
    PutLE16(e + 16, date);
    NtTimeToDosTime(&date, &time, item->accessed, bias);
    PutLE16(e + 18, date);
    NtTimeToDosTime(&date, &time, item->modified, bias);
    PutLE16(e + 22, time);
    PutLE16(e + 24, date);
  }
  PutLE16(e + 20, static_cast<std::uint16_t>(first >> 16));
  PutLE16(e + 26, static_cast<std::uint16_t>(first));
  PutLE32(e + 28, size);
}

// The plan of the running conversion is the volume's for its duration.
struct ConversionScope {
  CNtfsVolume* volume;
  ~ConversionScope() { volume->fatConversion = nullptr; }
};
}  // namespace

// ---- the layout ----

EngineError CNtfs2Fat::ChooseLayout(CNtfsVolume& v, const FsJobParams& job, NtfsFatLayout* out) {
  if (v.bytesPerSector != 512) return zerr::kInvalidOpcode;
  const std::uint32_t spc = v.sectorsPerCluster;
  // FAT32 counts sectors, hidden ones too, in 32 bits: a volume past 2 TiB
  // or past sector 2^32 of its disk cannot be described.
  const std::uint64_t sectors = job.sectorCount;
  if (sectors > 0xFFFFFFFFull || v.partitionSectors > 0xFFFFFFFFull) return ZN2F_FAIL(kLayout, 4);
  const std::uint8_t type = job.fsType == fscore::kFsFat16   ? fscore::kFatType16
                            : job.fsType == fscore::kFsFat12 ? fscore::kFatType12
                                                             : fscore::kFatType32;
  const bool fixedRoot = type != fscore::kFatType32;
  bool blank = true;
  for (int i = 0; i < 11; ++i) blank = blank && (job.label[i] == ' ' || job.label[i] == 0);
  // Entries are 12, 16 or 32 bits: in half bytes.
  const std::uint32_t entryNibbles = type == fscore::kFatType12 ? 3 : type == fscore::kFatType16 ? 4 : 8;
  std::uint32_t rootEntries = 0;
  if (fixedRoot) {
    // The fixed root holds what the NTFS root lists, 512 entries at least.
    std::vector<Item> items;
    ZNTFS_RETURN_IF_ERROR(ReadNames(&v, ntfs::kRootRecord, u"", &items));
    char label[11];
    const std::size_t n = EntryCount(items, FatLabel(&v, job, !blank, label));
    if (n > kMaxRootEntries) return ZN2F_FAIL(kRootTooSmall, 62);
    rootEntries = (std::max<std::uint32_t>(static_cast<std::uint32_t>(n), 512) + 15) & ~15u;
  }
  std::uint32_t reserved = std::max<std::uint32_t>(fixedRoot ? 1 : 32, job.reservedSectors);
  std::uint32_t fat = 0, data = 0;
  std::uint64_t clusters = 0;
  for (int round = 0; round < 64; ++round) {
    const std::uint64_t before = std::uint64_t{reserved} + 2ull * fat + rootEntries / 16;
    if (before >= sectors) return ZN2F_FAIL(kTooFewClusters, 55);
    clusters = (sectors - before) / spc;
    const std::uint32_t need = static_cast<std::uint32_t>(((clusters + 2) * entryNibbles + 1023) / 1024);
    data = reserved + 2 * need + rootEntries / 16;
    if (need == fat && data % spc == 0) break;
    fat = need;
    // The data area starts on a cluster boundary, as the clusters stay: a
    // FAT12/16 root takes the sectors short of it, else the reserved area.
    const std::uint32_t next = reserved + 2 * fat + rootEntries / 16;
    const std::uint32_t gap = next % spc ? spc - next % spc : 0;
    if (fixedRoot && rootEntries + gap * 16 <= kMaxRootEntries) rootEntries += gap * 16;
    else reserved += gap;
    if (reserved > 0xFFFF) return ZN2F_FAIL(kLayout, 54);
  }
  if (data % spc || data >= sectors) return ZN2F_FAIL(kLayout, 54);
  clusters = (sectors - data) / spc;
  // The type by its cluster count, as the published format defines it.
  const bool fits = type == fscore::kFatType12   ? clusters >= 1 && clusters < 4085
                    : type == fscore::kFatType16 ? clusters >= 4085 && clusters <= 65524
                                                 : clusters >= 65525 && clusters <= 0x0FFFFFF5;
  if (!fits) return ZN2F_FAIL(kTooFewClusters, 55);
  out->kind = type;
  out->reservedSectors = reserved;
  out->fatSectors = fat;
  out->fatCount = 2;
  out->rootEntries = rootEntries;
  out->hiddenSectors = job.hiddenSectors;
  out->keepLabel = !blank;
  return zerr::kSuccess;
}

bool CNtfs2Fat::FatLabel(CNtfsVolume* v, const FsJobParams& job, bool keepLabel, char out[11]) {
  char label[130] = {};
  if (keepLabel) std::memcpy(label, job.label, 11);
  else (void)NtfsGetVolumeLabel(v, label, sizeof label);
  for (int i = 10; i >= 0 && (label[i] == ' '); --i) label[i] = 0;
  return label[0] != 0 && LabelToOem(label, out);
}

EngineError CNtfs2Fat::TakeLayout(const NtfsFatLayout& l, const FsJobParams& job) {
  CNtfsVolume& v = *m_v;
  // The FATs are written in two copies, the root of FAT12/16 after them.
  const bool fixedRoot = l.kind != fscore::kFatType32;
  if (l.kind > 2 || l.reservedSectors == 0 || l.fatCount != 2 || l.fatSectors == 0 ||
      (fixedRoot && (l.rootEntries == 0 || l.rootEntries % 16 || l.rootEntries > kMaxRootEntries)))
    return ZN2F_FAIL(kLayout, 54);
  const std::uint32_t spc = v.sectorsPerCluster;
  const std::uint64_t data = l.reservedSectors + 2ull * l.fatSectors + (fixedRoot ? l.rootEntries * 32 / 512 : 0);
  if (data >= job.sectorCount) return ZN2F_FAIL(kTooFewClusters, 55);
  if (data % spc) return ZN2F_FAIL(kLayout, 54);
  const std::uint64_t clusters = (job.sectorCount - data) / spc;
  if (clusters == 0 || clusters > 0x0FFFFFF5) return ZN2F_FAIL(kTooFewClusters, 55);
  if (v.mftRecordCount.Value() > 0xFFFFFFFFull / 4) return ZN2F_FAIL(kLayout, 53);
  m_fatType = l.kind;
  m_fat16 = fixedRoot;
  m_reserved = l.reservedSectors;
  m_fatSectors = l.fatSectors;
  m_rootEntries = fixedRoot ? l.rootEntries : 0;
  m_clusters = static_cast<std::uint32_t>(clusters);
  m_totalSectors = data + clusters * spc;
  v.fatKind = l.kind;
  v.fatDataSector = data;
  v.fatDataLcn = AsCUInt64(data / spc);
  v.fatClusterCount = m_clusters;
  std::free(v.firstFatCluster);
  v.firstFatClusterCount = static_cast<std::uint32_t>(v.mftRecordCount.Value());
  v.firstFatCluster = static_cast<std::uint32_t*>(std::calloc(std::max<std::uint32_t>(v.firstFatClusterCount, 1), 4));
  if (!v.firstFatCluster) return ZN2F_FAIL(zerr::kNoMemory, 2);
  m_fat.assign(std::size_t{m_clusters} + 2, 0);
  m_fat[0] = 0x0FFFFFF8;
  m_fat[1] = kFatEnd;
  m_cursor = 2;
  // NTFS's bad clusters stay bad.
  v.badClusterRuns.MarkBadInFat();
  m_hasLabel = FatLabel(m_v, job, l.keepLabel, m_label);
  v.fatLabelFlag = m_hasLabel ? 1 : 0;
  return zerr::kSuccess;
}

std::uint64_t CNtfs2Fat::Lcn(std::uint32_t cluster) const { return m_v->fatDataLcn.Value() + cluster - 2; }

bool CNtfs2Fat::InDataArea(std::uint64_t lcn) const {
  const std::uint64_t first = m_v->fatDataLcn.Value();
  return lcn >= first && lcn - first < m_clusters && lcn < m_v->totalClusters.Value();
}

std::uint32_t CNtfs2Fat::NextFree() {
  // Clusters NTFS does not use, inside its clusters and free in the FAT.
  const std::uint64_t ntfsClusters = m_v->totalClusters.Value();
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint32_t c = m_cursor; c < m_clusters + 2; ++c) {
      const std::uint64_t lcn = Lcn(c);
      if (lcn >= ntfsClusters) break;
      if (m_fat[c] != 0 || BitmapIsSet64(m_v->volumeBitmap, AsCUInt64(lcn), AsCUInt64(1))) continue;
      m_cursor = c + 1;
      return c;
    }
    m_cursor = 2;
  }
  return 0;
}

const CNtfs2Fat::Dir* CNtfs2Fat::FindDir(std::uint64_t record) const {
  const auto at = m_dirAt.find(record);
  return at == m_dirAt.end() ? nullptr : &m_dirs[at->second];
}

const CNtfs2Fat::Item* CNtfs2Fat::FindItem(std::uint64_t record) const {
  const auto at = m_itemAt.find(record);
  return at == m_itemAt.end() ? nullptr : &m_dirs[at->second.first].items[at->second.second];
}

// ---- the chains ----

EngineError CNtfsVolume::ReserveFatChain(const CUInt64& bytes, const CUInt64& record, CRunList* runs) {
  CNtfs2Fat* plan = fatConversion;
  if (!plan) return ZN2F_FAIL(zerr::kInternal, 80);
  const std::uint64_t n = (bytes.Value() + clusterSize - 1) / clusterSize;
  std::vector<std::uint32_t> chain;
  const auto take = [&](std::uint32_t c) {
    plan->Entry(c) = kFatEnd;  // taken; linked below
    chain.push_back(c);
  };
  if (runs) {
    // A plain attribute keeps every cluster that lies in the FAT data area;
    // the others are copied to free clusters.
    std::uint64_t vcn = 0;
    for (RunNode* r = runs->GetFirstRun(); r && vcn < n; r = r->next) {
      for (std::uint64_t k = 0; k < r->length && vcn < n; ++k, ++vcn) {
        if (r->sparse) return ZN2F_FAIL(0x10018, 63);
        const std::uint64_t lcn = r->lcn + k;
        const std::uint32_t here = plan->InDataArea(lcn) ? LcnToFatCluster(AsCUInt64(lcn)) : 0;
        if (here >= 2 && plan->Entry(here) == 0) {
          take(here);
          continue;
        }
        const std::uint32_t c = plan->NextFree();
        if (!c) return ZN2F_FAIL(0x10019, 42);
        take(c);
      }
    }
    if (vcn < n) return ZN2F_FAIL(0x10018, 61);
  } else {
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint32_t c = plan->NextFree();
      if (!c) return ZN2F_FAIL(0x10019, 42);
      take(c);
    }
  }
  for (std::size_t i = 0; i < chain.size(); ++i) plan->Entry(chain[i]) = i + 1 < chain.size() ? chain[i + 1] : kFatEnd;
  if (!chain.empty() && record < firstFatClusterCount) firstFatCluster[record.Low()] = chain.front();
  return zerr::kSuccess;
}

EngineError CNtfsVolume::MoveRunsToFatChain(CRunList& runs, const CUInt64& bytes, std::uint32_t firstCluster) {
  CNtfs2Fat* plan = fatConversion;
  if (!plan) return ZN2F_FAIL(zerr::kInternal, 80);
  const std::uint64_t n = (bytes.Value() + clusterSize - 1) / clusterSize;
  std::vector<std::uint8_t> buffer;
  // Moves of consecutive clusters to consecutive clusters are one transfer.
  std::uint64_t from = 0, to = 0, count = 0;
  const auto flush = [&]() -> EngineError {
    if (!count) return zerr::kSuccess;
    buffer.resize(count * clusterSize);
    const auto sectors = static_cast<std::uint32_t>(count * sectorsPerCluster);
    if (const EngineError e = AbsRW(bio::kAbsRetry, &sourceDrive, startSector + from * sectorsPerCluster, sectors,
                                    buffer.data()))
      return ZNTFS_PASS(CoreCodeToError(e));
    if (const EngineError e = AbsRW(bio::kAbsWrite | bio::kAbsRetry | writeFlags, &targetDrive,
                                    targetStartSector + to * sectorsPerCluster, sectors, buffer.data()))
      return ZNTFS_PASS(CoreCodeToError(e));
    count = 0;
    return zerr::kSuccess;
  };
  std::uint32_t c = firstCluster;
  std::uint64_t vcn = 0;
  for (RunNode* r = runs.GetFirstRun(); r && vcn < n; r = r->next) {
    for (std::uint64_t k = 0; k < r->length && vcn < n; ++k, ++vcn) {
      if (c < 2 || c >= plan->ClusterCount() + 2) return ZN2F_FAIL(zerr::kInternal, 61);
      const std::uint64_t source = r->lcn + k, target = plan->Lcn(c);
      if (source != target) {
        if (count && (source != from + count || target != to + count || count == 256)) ZNTFS_RETURN_IF_ERROR(flush());
        if (!count) {
          from = source;
          to = target;
        }
        ++count;
      }
      c = plan->Entry(c);
    }
  }
  if (vcn < n) return ZN2F_FAIL(zerr::kInternal, 61);
  return flush();
}

EngineError CNtfsVolume::WriteFatChain(const void* data, std::uint64_t bytes, std::uint32_t& cluster, bool checkStart) {
  CNtfs2Fat* plan = fatConversion;
  if (!plan) return ZN2F_FAIL(zerr::kInternal, 80);
  const auto inChain = [&](std::uint32_t c) { return c >= 2 && c < plan->ClusterCount() + 2; };
  if (checkStart && !inChain(cluster)) return ZN2F_FAIL(zerr::kInternal, 61);
  const auto* bytesIn = static_cast<const std::uint8_t*>(data);
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t from = 0; from < bytes;) {
    if (!inChain(cluster)) return ZN2F_FAIL(zerr::kInternal, 61);
    std::uint64_t n = 1;
    while (n < 256 && from + n * clusterSize < bytes && plan->Entry(cluster + n - 1) == cluster + n) ++n;
    buffer.assign(n * clusterSize, 0);
    std::memcpy(buffer.data(), bytesIn + from, std::min<std::uint64_t>(bytes - from, buffer.size()));
    const std::uint64_t sector = targetStartSector + plan->Lcn(cluster) * sectorsPerCluster;
    if (const EngineError e = AbsRW(bio::kAbsWrite | bio::kAbsRetry | writeFlags, &targetDrive, sector,
                                    static_cast<std::uint32_t>(n * sectorsPerCluster), buffer.data()))
      return ZNTFS_PASS(CoreCodeToError(e));
    from += n * clusterSize;
    cluster = plan->Entry(static_cast<std::uint32_t>(cluster + n - 1));
  }
  return zerr::kSuccess;
}

EngineError CNtfsVolume::WriteSequential(const void* buffer, std::uint32_t length, NtfsChainPosition* position) {
  if (!position) return ZN2F_FAIL(zerr::kInternal, 61);
  return WriteFatChain(buffer, length, position->cluster, true);
}

void CNtfsVolume::SetFatEntry(std::uint32_t cluster, std::uint32_t value) {
  if (fatConversion && cluster >= 2 && cluster < fatConversion->ClusterCount() + 2)
    fatConversion->Entry(cluster) = value;
}

// ---- the records ----

namespace {
// The record's unnamed data attribute with its runs in `runs`, and its size.
EngineError FileData(CMftRecord& record, CRunList& runs, std::uint8_t** header, std::uint64_t* bytes) {
  EngineError error = zerr::kSuccess;
  *header = record.GetAttributeRuns(runs, ntfs::kData, nullptr, 0, false, &error);
  ZNTFS_RETURN_IF_ERROR(error);
  if (!*header) return ZN2F_FAIL(0x10018, 56);
  NtfsAttrHeader h(*header);
  *bytes = h.IsNonResident() ? h.DataSize().Value() : h.ValueLength();
  return zerr::kSuccess;
}
}  // namespace

EngineError CMftRecord::PlanFatChain(std::uint32_t* size) {
  CNtfsVolume& v = *m_volume;
  if (!v.fatConversion) return ZN2F_FAIL(zerr::kInternal, 80);
  CRunList runs(m_volume, false);
  std::uint8_t* header = nullptr;
  std::uint64_t bytes = 0;
  ZNTFS_RETURN_IF_ERROR(FileData(*this, runs, &header, &bytes));
  NtfsAttrHeader h(header);
  // The refusal's own text says why: FAT cannot hold the file.
  if (bytes >= 0x100000000ull) return ZN2F_FAIL(kTooLarge, 57);
  if (h.Flags() & ntfs::kEncrypted) return ZN2F_FAIL(kEncrypted, 58);
  if (size) *size = static_cast<std::uint32_t>(bytes);
  if (bytes == 0) return zerr::kSuccess;
  // Resident, compressed, sparse and partly initialized data are written
  // anew; plain runs keep what lies in the FAT data area.
  const bool plain = h.IsNonResident() && !h.IsCompressedOrSparse() && h.InitializedSize().Value() >= bytes;
  return ZNTFS_PASS(v.ReserveFatChain(AsCUInt64(bytes), m_recordNumber, plain ? &runs : nullptr));
}

EngineError CMftRecord::ConvertToFat(std::uint32_t firstCluster) {
  CNtfsVolume& v = *m_volume;
  CRunList runs(m_volume, false);
  std::uint8_t* header = nullptr;
  std::uint64_t bytes = 0;
  ZNTFS_RETURN_IF_ERROR(FileData(*this, runs, &header, &bytes));
  NtfsAttrHeader h(header);
  if (bytes == 0) return zerr::kSuccess;
  std::uint32_t cluster = firstCluster;
  if (!h.IsNonResident()) {
    const std::vector<std::uint8_t> value(h.ResidentValue(), h.ResidentValue() + bytes);
    return ZNTFS_PASS(v.WriteFatChain(value.data(), value.size(), cluster, true));
  }
  if (!h.IsCompressedOrSparse() && h.InitializedSize().Value() >= bytes)
    return ZNTFS_PASS(v.MoveRunsToFatChain(runs, AsCUInt64(bytes), firstCluster));
  // Read whole, zeros past what is initialized.
  NtfsVolumeHandle handle{m_volume};
  NtfsFile* f = nullptr;
  if (const int e = NtfsFileOpenRef(&handle, m_recordNumber, &f)) return ZNTFS_PASS(static_cast<EngineError>(e));
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  const int e = NtfsFileReadAll(f, &data, &size);
  NtfsFileClose(&f);
  if (e != 0) {
    std::free(data);
    return ZNTFS_PASS(static_cast<EngineError>(e));
  }
  const EngineError w = size == bytes ? v.WriteFatChain(data, size, cluster, true) : ZN2F_FAIL(zerr::kInternal, 61);
  std::free(data);
  return ZNTFS_PASS(w);
}

EngineError CMftRecord::MakeFatDirEntries(std::uint32_t* count, std::uint8_t** buffer, std::uint32_t* bytesLeft) {
  const CNtfs2Fat* plan = m_volume->fatConversion;
  const CNtfs2Fat::Item* item = plan ? plan->FindItem(m_recordNumber.Value()) : nullptr;
  if (!item) return ZN2F_FAIL(zerr::kInternal, 80);
  if (item->hasLong) {
    const std::size_t pieces = (item->longName.size() + 12) / 13;
    if (pieces >= 64) return ZN2F_FAIL(zerr::kInternal, 64);
    const std::uint8_t sum = Checksum(item->shortName);
    for (std::size_t p = pieces; p-- > 0;) {
      std::uint8_t e[32] = {};
      e[0] = static_cast<std::uint8_t>((p + 1) | (p + 1 == pieces ? 0x40 : 0));
      e[11] = 0x0F;
      e[13] = sum;
      static const int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (int k = 0; k < 13; ++k) {
        const std::size_t at = p * 13 + k;
        const std::uint16_t c = at < item->longName.size() ? item->longName[at] : at == item->longName.size() ? 0 : 0xFFFF;
        PutLE16(e + kOffsets[k], c);
      }
      ZNTFS_RETURN_IF_ERROR(PutEntry(e, count, buffer, bytesLeft));
    }
  }
  const std::uint8_t attributes = static_cast<std::uint8_t>((item->attributes & 0x27) | (item->dir ? 0x10 : 0));
  const CNtfs2Fat::Dir* dir = item->dir ? plan->FindDir(item->record) : nullptr;
  std::uint8_t e[32];
  MakeEntry(e, item->shortName, attributes, dir ? dir->first : item->first, item->dir ? 0 : item->size, item,
            m_volume->localTimeOffset);
  return PutEntry(e, count, buffer, bytesLeft);
}

EngineError CIndexI30::BuildDosDirectory(std::uint32_t* count, std::uint8_t** buffer, std::uint32_t* bufferLeft) {
  const CNtfs2Fat* plan = m_volume->fatConversion;
  const std::uint64_t record = OwnerRef().GetRecordNumber().Value();
  const CNtfs2Fat::Dir* dir = plan ? plan->FindDir(record) : nullptr;
  if (!dir) return ZN2F_FAIL(zerr::kInternal, 80);
  std::uint8_t e[32];
  if (record == ntfs::kRootRecord) {
    if (plan->HasLabel()) {
      MakeEntry(e, reinterpret_cast<const std::uint8_t*>(plan->Label()), 0x08, 0, 0, nullptr, 0);
      ZNTFS_RETURN_IF_ERROR(PutEntry(e, count, buffer, bufferLeft));
    }
  } else {
    static const std::uint8_t kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    static const std::uint8_t kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    MakeEntry(e, kDot, 0x10, dir->first, 0, nullptr, 0);
    ZNTFS_RETURN_IF_ERROR(PutEntry(e, count, buffer, bufferLeft));
    MakeEntry(e, kDotDot, 0x10, dir->parentFirst, 0, nullptr, 0);
    ZNTFS_RETURN_IF_ERROR(PutEntry(e, count, buffer, bufferLeft));
  }
  for (const CNtfs2Fat::Item& item : dir->items) {
    CMftRecord file(m_volume);
    ZNTFS_RETURN_IF_ERROR(file.Read(AsCUInt64(item.record)));
    ZNTFS_RETURN_IF_ERROR(file.MakeFatDirEntries(count, buffer, bufferLeft));
  }
  return zerr::kSuccess;
}

// ---- reading the tree ----

EngineError CNtfs2Fat::RefuseHardLink(CNtfsVolume* v, const std::u16string& path) {
  // FAT gives each name a file of its own: the names would share clusters.
  std::vector<std::uint16_t> wide(path.begin(), path.end());
  wide.push_back(0);
  std::vector<char> text(path.size() * 4 + 1, 0);
  if (v->NameToUtf8(wide.data(), static_cast<std::uint32_t>(text.size() - 1), text.data()) != 0) text.assign(1, 0);
  // The error's own text names another cause (cross-linked files).
  NoteRefusalReason(kMsgHardLink, text.data());
  DebugLogPrintf("NTFS to FAT: \"%s\" has more than one name\n", text.data());
  return ZN2F_FAIL(0x10018, 14);
}

EngineError CNtfs2Fat::ReadNames(CNtfsVolume* v, std::uint64_t number, const std::u16string& path,
                                 std::vector<Item>* items) {
  items->clear();
  std::unordered_map<std::uint64_t, std::size_t> slots;
  CMftRecord record(v);
  ZNTFS_RETURN_IF_ERROR(record.Read(AsCUInt64(number)));
  if (!record.IsDirectory()) return ZN2F_FAIL(0x10018, 14);
  CIndexI30 dir(v);
  ZNTFS_RETURN_IF_ERROR(dir.Open(record, false));
  dir.Rewind();
  EngineError error = zerr::kSuccess;
  for (std::uint8_t* e = dir.NextEntry(nullptr, false, &error); e; e = dir.NextEntry(e, false, &error)) {
    const std::uint64_t ref = ntfs::U64(e, 0) & 0xFFFFFFFFFFFFull;
    // The system files and $Extend stay behind.
    if (ref < 16 || ref == number) continue;
    const std::uint8_t* fn = ntfs::EntryKey(e);
    const std::uint8_t space = ntfs::U8(fn, ntfs::kFnNamespace);
    const std::uint32_t length = ntfs::U8(fn, ntfs::kFnNameLength);
    std::u16string name(length, u'\0');
    std::memcpy(name.data(), ntfs::FileNameText(fn), 2 * length);
    const auto found = slots.try_emplace(ref, items->size());
    if (found.second) {
      items->emplace_back();
      items->back().record = ref;
    }
    Item* it = &(*items)[found.first->second];
    if (space == ntfs::kDosName || space == ntfs::kWin32DosName) {
      if (!it->dosName.empty()) return ZN2F_FAIL(0x10018, 14);
      it->dosName = name;
    }
    if (space != ntfs::kDosName) {
      // A second long name for one record: a hard link FAT cannot hold.
      if (!it->longName.empty()) return RefuseHardLink(v, path + u"\\" + it->longName);
      it->longName = name;
      // A Win32-and-DOS name in upper case is its own short name.
      it->hasLong = space != ntfs::kWin32DosName ||
                    !NtfsIsUpcase(reinterpret_cast<const std::uint16_t*>(name.data()), length);
    }
  }
  ZNTFS_RETURN_IF_ERROR(error);
  for (Item& item : *items)
    if (item.longName.empty()) item.longName = item.dosName;
  return zerr::kSuccess;
}

std::size_t CNtfs2Fat::EntryCount(const std::vector<Item>& items, bool label) {
  std::size_t n = items.size() + (label ? 1 : 0);
  for (const Item& item : items)
    if (item.hasLong) n += (item.longName.size() + 12) / 13;
  return n;
}

EngineError CNtfs2Fat::ReadDir(std::uint64_t number, int depth, std::uint32_t index, const std::u16string& path) {
  if (depth > kMaxFatFolderDepth) return ZN2F_FAIL(zerr::kInternal, 64);
  std::vector<Item> items;
  ZNTFS_RETURN_IF_ERROR(ReadNames(m_v, number, path, &items));
  if (items.size() > 65000) return ZN2F_FAIL(zerr::kInternal, 62);
  for (Item& item : items) {
    CMftRecord record(m_v);
    ZNTFS_RETURN_IF_ERROR(record.Read(AsCUInt64(item.record)));
    // Every name of a file lives in this directory: a link from another
    // one would share its clusters.
    if (record.LinkCount() > (item.dosName.empty() || item.dosName == item.longName ? 1 : 2))
      return RefuseHardLink(m_v, path + u"\\" + item.longName);
    CRunList none(m_v, false);
    EngineError error = zerr::kSuccess;
    const std::uint8_t* si = record.GetAttributeRuns(none, ntfs::kStdInfo, nullptr, 0, false, &error);
    ZNTFS_RETURN_IF_ERROR(error);
    if (!si || NtfsAttrHeader(const_cast<std::uint8_t*>(si)).IsNonResident()) return ZN2F_FAIL(0x10018, 65);
    const std::uint8_t* value = NtfsAttrHeader(const_cast<std::uint8_t*>(si)).ResidentValue();
    item.created = ntfs::U64(value, 0);
    item.modified = ntfs::U64(value, 8);
    item.accessed = ntfs::U64(value, 24);
    item.attributes = ntfs::U32(value, 32);
    item.dir = record.IsDirectory();
    // The chain of a file.
    if (!item.dir) {
      ZNTFS_RETURN_IF_ERROR(record.PlanFatChain(&item.size));
      item.first = m_v->GetFirstFatCluster(AsCUInt64(item.record));
    }
  }
  m_dirs[index].items = std::move(items);
  // Then each subdirectory below.
  for (std::size_t i = 0; i < m_dirs[index].items.size(); ++i) {
    if (!m_dirs[index].items[i].dir) continue;
    const auto child = static_cast<std::uint32_t>(m_dirs.size());
    m_dirs.emplace_back();
    m_dirs[child].record = m_dirs[index].items[i].record;
    m_dirs[index].items[i].dirIndex = child;
    const std::u16string below = path + u"\\" + m_dirs[index].items[i].longName;
    ZNTFS_RETURN_IF_ERROR(ReadDir(m_dirs[child].record, depth + 1, child, below));
  }
  return zerr::kSuccess;
}

// ---- names ----

namespace {
bool ShortNameByte(std::uint8_t b) { return b >= 0x80 || Valid83(b); }

// Random letters for a part of a short name the code page cannot spell.
void RandomLetters(std::uint8_t* to, int n) {
  std::mt19937 random(static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int i = 0; i < n; ++i) to[i] = static_cast<std::uint8_t>('A' + random() % 26);
}

// An NTFS DOS name as a directory entry's 8.3 name: upper case, in the OEM
// code page, blanks left out, the name part up to the first dot cut to 8,
// the extension after the last dot cut to 3; a part holding a character
// the code page lacks takes random letters. False when that makes no sound
// short name.
bool MakeDosName(const std::u16string& dos, std::uint8_t (&out)[11]) {
  std::string text;
  for (std::size_t i = 0; i < dos.size() && i < 255; ++i) {
    const auto c = static_cast<std::uint16_t>(Up(dos[i]));
    if (c == u' ') continue;
    char oem[4] = {}, utf8[8] = {};
    const int bytes = c < 0x80 ? 0 : Utf16ToUtf8(utf8, sizeof utf8, &c, 1);
    const int got = bytes > 0 ? Utf8ToOem(oem, sizeof oem, utf8, static_cast<std::size_t>(bytes)) : -1;
    text.push_back(c < 0x80 ? static_cast<char>(c) : got == 1 ? oem[0] : '?');
  }
  const std::size_t dot = text.find('.'), last = text.rfind('.');
  const std::string base = text.substr(0, std::min<std::size_t>(dot, 8));
  const std::string ext = dot == std::string::npos ? "" : text.substr(last + 1, 3);
  std::memset(out, ' ', sizeof out);
  std::memcpy(out, base.data(), base.size());
  std::memcpy(out + 8, ext.data(), ext.size());
  if (base.find('?') != std::string::npos) RandomLetters(out, 8);
  if (ext.find('?') != std::string::npos) RandomLetters(out + 8, 3);
  if (base.empty()) return false;
  for (std::size_t i = 0; i < base.size(); ++i)
    if (!ShortNameByte(out[i])) return false;
  for (std::size_t i = 0; i < ext.size(); ++i)
    if (!ShortNameByte(out[8 + i])) return false;
  return true;
}

// The short name of a file without a DOS name: '~' and its record number
// in hexadecimal, the low half then the high half, cut at 11 characters.
void RecordDosName(std::uint64_t record, std::uint8_t (&out)[11]) {
  char text[24];
  const int n = std::snprintf(text, sizeof text, "~%lX%lX", static_cast<unsigned long>(record & 0xFFFFFFFFu),
                              static_cast<unsigned long>(record >> 32));
  std::memset(out, ' ', sizeof out);
  std::memcpy(out, text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof out));
}
}  // namespace

EngineError CNtfs2Fat::MakeShortNames(Dir& dir) {
  std::set<std::string> used;
  for (Item& item : dir.items) {
    const auto taken = [&] { return used.count(std::string(item.shortName, item.shortName + 11)) != 0; };
    // The NTFS short name; a file without one, or with one FAT cannot take
    // here, is named by its record number, which no other file has.
    if (item.dosName.empty() || !MakeDosName(item.dosName, item.shortName) || taken()) {
      RecordDosName(item.record, item.shortName);
      if (taken()) return ZN2F_FAIL(0x10018, 14);
    }
    used.emplace(item.shortName, item.shortName + 11);
  }
  return zerr::kSuccess;
}

// ---- the plan ----

EngineError CNtfs2Fat::Plan() {
  m_dirs.clear();
  m_dirs.emplace_back();
  m_dirs[0].record = ntfs::kRootRecord;
  ZNTFS_RETURN_IF_ERROR(ReadDir(ntfs::kRootRecord, 0, 0, u""));
  // Directory chains last, in clusters NTFS does not use: their data is
  // known only once every child has its first cluster.
  for (Dir& dir : m_dirs) {
    ZNTFS_RETURN_IF_ERROR(MakeShortNames(dir));
    // The root's label; a folder's dot entries.
    const bool root = &dir == &m_dirs[0];
    const std::size_t entries = EntryCount(dir.items, root && m_hasLabel) + (root ? 0 : 2);
    if (entries > 65536) return ZN2F_FAIL(zerr::kInternal, 62);
    if (m_fat16 && root) {
      // The FAT12/16 root is the fixed area after the FATs: what does not
      // fit there is refused before anything is written.
      if (entries > m_rootEntries) return ZN2F_FAIL(kRootTooSmall, 62);
      continue;
    }
    const std::uint64_t clusters =
        std::max<std::uint64_t>(1, (entries * 32 + m_v->clusterSize - 1) / m_v->clusterSize);
    ZNTFS_RETURN_IF_ERROR(m_v->ReserveFatChain(AsCUInt64(clusters * m_v->clusterSize), AsCUInt64(dir.record), nullptr));
    dir.first = m_v->GetFirstFatCluster(AsCUInt64(dir.record));
  }
  for (Dir& dir : m_dirs)
    for (Item& item : dir.items)
      if (item.dir) m_dirs[item.dirIndex].parentFirst = &dir == &m_dirs[0] ? 0 : dir.first;
  // Where the record and index operations find each folder and file.
  m_dirAt.clear();
  m_itemAt.clear();
  for (std::size_t d = 0; d < m_dirs.size(); ++d) {
    m_dirAt[m_dirs[d].record] = d;
    for (std::size_t i = 0; i < m_dirs[d].items.size(); ++i) m_itemAt[m_dirs[d].items[i].record] = {d, i};
  }
  return zerr::kSuccess;
}

// ---- writing ----

namespace {
// The FAT area, FSInfo and the boot sectors of a saved state, the boot
// sector last: until it is written the volume is not taken for FAT.
EngineError WriteFatArea(const DriveParams& drive, std::uint64_t first, const Ntfs2FatFinishHead& h, const std::uint8_t* fat,
                         std::uint16_t flags) {
  const std::uint32_t write = bio::kAbsWrite | bio::kAbsRetry | flags;
  for (int copy = 0; copy < 2; ++copy)
    for (std::uint32_t s = 0; s < h.fatSectors;) {
      const std::uint32_t n = std::min<std::uint32_t>(h.fatSectors - s, 2048);
      if (const EngineError e = AbsRW(write, &drive, first + h.reserved + static_cast<std::uint64_t>(copy) * h.fatSectors + s, n,
                                      const_cast<std::uint8_t*>(fat) + std::size_t{s} * 512))
        return CoreCodeToError(e);
      s += n;
    }
  if (h.fixedRoot) {
    // The fixed root directory after the FATs.
    if (const EngineError e = AbsRW(write, &drive, first + h.reserved + 2ull * h.fatSectors, h.rootEntries * 32 / 512,
                                    const_cast<std::uint8_t*>(fat) + std::size_t{h.fatSectors} * 512))
      return CoreCodeToError(e);
  }
  std::uint8_t boot[512] = {};
  std::uint8_t info[512] = {};
  PutLE32(info, 0x41615252);
  PutLE32(info + 484, 0x61417272);
  PutLE32(info + 488, h.freeClusters);
  PutLE32(info + 492, h.nextFree);
  info[510] = 0x55;
  info[511] = 0xAA;
  boot[0] = 0xEB;
  boot[1] = 0x58;
  boot[2] = 0x90;
  PutLE16(boot + 11, 512);
  boot[13] = static_cast<std::uint8_t>(h.sectorsPerCluster);
  PutLE16(boot + 14, static_cast<std::uint16_t>(h.reserved));
  boot[16] = 2;
  boot[21] = 0xF8;
  PutLE16(boot + 24, static_cast<std::uint16_t>(drive.sectorsPerTrack));
  PutLE16(boot + 26, static_cast<std::uint16_t>(drive.heads));
  PutLE32(boot + 28, h.hidden);
  if (h.fixedRoot) {
    boot[1] = 0x3C;
    PutLE16(boot + 17, static_cast<std::uint16_t>(h.rootEntries));
    if (h.totalSectors < 65536) PutLE16(boot + 19, static_cast<std::uint16_t>(h.totalSectors));
    else PutLE32(boot + 32, h.totalSectors);
    PutLE16(boot + 22, static_cast<std::uint16_t>(h.fatSectors));
    boot[36] = 0x80;
    boot[38] = 0x29;
    PutLE32(boot + 39, h.serial);
    std::memcpy(boot + 43, h.hasLabel ? h.label : "NO NAME    ", 11);
    const bool fat12 = h.fixedRoot == 2;
    std::memcpy(boot + 54, fat12 ? "FAT12   " : "FAT16   ", 8);
    (void)ApplyBootTemplate(boot, drive, static_cast<std::uint32_t>(first), fat12 ? fscore::kFsFat12 : fscore::kFsFat16,
                            0);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    return AbsRW(write, &drive, first, 1, boot) ? CoreCodeToError(fscore::kCodeIoError) : zerr::kSuccess;
  }
  PutLE32(boot + 32, h.totalSectors);
  PutLE32(boot + 36, h.fatSectors);
  PutLE32(boot + 44, h.rootCluster);
  PutLE16(boot + 48, 1);
  PutLE16(boot + 50, 6);
  boot[64] = 0x80;
  boot[66] = 0x29;
  PutLE32(boot + 67, h.serial);
  std::memcpy(boot + 71, h.hasLabel ? h.label : "NO NAME    ", 11);
  std::memcpy(boot + 82, "FAT32   ", 8);
  (void)ApplyBootTemplate(boot, drive, static_cast<std::uint32_t>(first), fscore::kFsFat32, 0);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  for (const std::uint64_t s : {std::uint64_t{1}, std::uint64_t{7}})
    if (const EngineError e = AbsRW(write, &drive, first + s, 1, info)) return CoreCodeToError(e);
  if (const EngineError e = AbsRW(write, &drive, first + 6, 1, boot)) return CoreCodeToError(e);
  if (const EngineError e = AbsRW(write, &drive, first, 1, boot)) return CoreCodeToError(e);
  return zerr::kSuccess;
}
}  // namespace

namespace {
// A directory's entries as the conversion planned them.
EngineError DirectoryData(CNtfsVolume* v, std::uint64_t record, std::vector<std::uint8_t>* out) {
  CMftRecord dirRecord(v);
  ZNTFS_RETURN_IF_ERROR(dirRecord.Read(CUInt64::FromValue(record)));
  CIndexI30 index(v);
  ZNTFS_RETURN_IF_ERROR(index.Open(dirRecord, false));
  std::uint32_t count = 0;
  ZNTFS_RETURN_IF_ERROR(index.BuildDosDirectory(&count, nullptr, nullptr));
  out->assign(std::size_t{count} * 32, 0);
  std::uint8_t* at = out->data();
  std::uint32_t left = static_cast<std::uint32_t>(out->size());
  return index.BuildDosDirectory(nullptr, &at, &left);
}
}  // namespace

EngineError CNtfsVolume::ConvertToFat(std::uint32_t kind, std::uint32_t reservedSectors, std::uint32_t fatLength,
                                      std::uint32_t fatCount, std::uint32_t rootEntries, std::uint32_t hidden,
                                      bool keepLabel, const FsJobParams* job, std::uint32_t stage) {
  if (!job || stage > 2) return ZN2F_FAIL(zerr::kInternal, 54);
  if (stage == 2) {
    // The finishing step again, from the state ResumeFatConversion read.
    if (fatFinishState.size() < sizeof(Ntfs2FatFinishHead)) return ZN2F_FAIL(0x1001D, 52);
    Ntfs2FatFinishHead h{};
    std::memcpy(&h, fatFinishState.data(), sizeof h);
    if (const EngineError e = WriteFatArea(targetDrive, targetStartSector, h, fatFinishState.data() + sizeof h,
                                           writeFlags))
      return ZNTFS_PASS(e);
    return EndConversion(nullptr, targetDrive);
  }
  NtfsFatLayout layout;
  layout.kind = static_cast<std::uint8_t>(kind);
  layout.reservedSectors = reservedSectors;
  layout.fatSectors = fatLength;
  layout.fatCount = fatCount;
  layout.rootEntries = rootEntries;
  layout.hiddenSectors = hidden;
  layout.keepLabel = keepLabel;
  CNtfs2Fat plan(this);
  fatConversion = &plan;
  const ConversionScope scope{this};
  ZNTFS_RETURN_IF_ERROR(plan.TakeLayout(layout, *job));
  ZNTFS_RETURN_IF_ERROR(plan.Plan());
  return plan.Write(job, stage != 0);
}

EngineError CNtfs2Fat::Write(const FsJobParams* job, bool resumed) {
  CNtfsVolume& v = *m_v;
  const bool restart = resumed || !(job->modes & fscore::kModeFast);
  // Writes are synced at the points the restart record moves on, not one
  // by one: until then they go where nothing of the NTFS volume lies.
  v.targetDrive.ioFlags = v.targetDrive.ioFlags | bio::kIoNoFlush;
  v.sourceDrive.ioFlags = v.sourceDrive.ioFlags | bio::kIoNoFlush;
  if (restart) ZNTFS_RETURN_IF_ERROR(BeginConversionRestart(v.saver, job, resumed, kConvertToFat));
  SetCancelUnsafe();
  // Up to the finishing step a failure leaves the NTFS volume whole.
  const EngineError e = WriteData();
  if (e != zerr::kSuccess) return AbandonConversion(v.saver, e);
  return WriteFat(*job);
}

EngineError CNtfs2Fat::WriteData() {
  NtfsReportMessage(785);
  // Everything below goes to clusters NTFS does not use.
  for (const Dir& dir : m_dirs)
    for (const Item& item : dir.items) {
      if (item.dir || item.first == 0) continue;
      CMftRecord record(m_v);
      ZNTFS_RETURN_IF_ERROR(record.Read(AsCUInt64(item.record)));
      ZNTFS_RETURN_IF_ERROR(record.ConvertToFat(item.first));
    }
  NtfsReportMessage(784);
  for (std::size_t d = m_fat16 ? 1 : 0; d < m_dirs.size(); ++d) {
    std::vector<std::uint8_t> data;
    ZNTFS_RETURN_IF_ERROR(DirectoryData(m_v, m_dirs[d].record, &data));
    // The whole chain: what the entries do not fill is zeros.
    std::uint32_t chain = 0;
    for (std::uint32_t c = m_dirs[d].first; c >= 2 && c < m_clusters + 2; c = m_fat[c]) ++chain;
    data.resize(std::max<std::size_t>(data.size(), std::size_t{chain} * m_v->clusterSize), 0);
    std::uint32_t cluster = m_dirs[d].first;
    ZNTFS_RETURN_IF_ERROR(m_v->WriteFatChain(data.data(), data.size(), cluster, true));
  }
  return zerr::kSuccess;
}

EngineError CNtfs2Fat::WriteFat(const FsJobParams& job) {
  CNtfsVolume& v = *m_v;
  NtfsReportMessage(786);
  Ntfs2FatFinishHead h{};
  h.magic = kNtfs2FatStateMagic;
  h.sectorsPerCluster = v.sectorsPerCluster;
  h.reserved = m_reserved;
  h.fatSectors = m_fatSectors;
  h.clusters = m_clusters;
  h.rootCluster = m_fat16 ? 0 : m_dirs[0].first;
  h.fixedRoot = m_fatType == fscore::kFatType12 ? 2 : m_fat16 ? 1 : 0;
  h.rootEntries = m_rootEntries;
  h.serial = v.volumeSerial;
  h.hidden = job.hiddenSectors;
  h.totalSectors = static_cast<std::uint32_t>(m_totalSectors);
  std::uint32_t used = 0, next = 0;
  for (std::uint32_t c = 2; c < m_clusters + 2; ++c) {
    if (m_fat[c] != 0) ++used;
    else if (!next) next = c;
  }
  h.freeClusters = m_clusters - used;
  h.nextFree = next ? next : 0xFFFFFFFF;
  std::memcpy(h.label, m_label, 11);
  h.hasLabel = m_hasLabel ? 1 : 0;
  const std::size_t rootBytes = std::size_t{m_rootEntries} * 32;
  std::vector<std::uint8_t> blob(sizeof h + std::size_t{m_fatSectors} * 512 + rootBytes, 0);
  std::memcpy(blob.data(), &h, sizeof h);
  for (std::uint32_t c = 0; c < m_clusters + 2; ++c)
    FatSetEntry(m_fat[c], c, m_fatType, &blob[sizeof h]);
  if (m_fat16) {
    std::vector<std::uint8_t> root;
    ZNTFS_RETURN_IF_ERROR(DirectoryData(m_v, ntfs::kRootRecord, &root));
    // An empty volume's root has no entries at all.
    if (!root.empty())
      std::memcpy(&blob[sizeof h + std::size_t{m_fatSectors} * 512], root.data(), std::min(root.size(), rootBytes));
  }
  const std::uint8_t* fat = blob.data() + sizeof h;
  if (v.saver.IsOn()) {
    // The state into clusters both NTFS and the new FAT leave free.
    const std::uint64_t clusters = (blob.size() + v.clusterSize - 1) / v.clusterSize;
    std::uint32_t at = 0, run = 0;
    for (std::uint32_t c = m_clusters + 1; c >= 2 && run < clusters; --c) {
      const bool free = Lcn(c) < v.totalClusters.Value() && m_fat[c] == 0 && !BitmapIsSet64(v.volumeBitmap, AsCUInt64(Lcn(c)), AsCUInt64(1));
      run = free ? run + 1 : 0;
      at = c;
    }
    if (run < clusters) return AbandonConversion(v.saver, ZN2F_FAIL(65561, 49));
    blob.resize(clusters * v.clusterSize, 0);
    if (const EngineError e = AbsRW(bio::kAbsWrite | bio::kAbsRetry | v.writeFlags, &v.targetDrive,
                                    v.targetStartSector + Lcn(at) * v.sectorsPerCluster, static_cast<std::uint32_t>(clusters * v.sectorsPerCluster),
                                    blob.data()))
      return AbandonConversion(v.saver, ZNTFS_PASS(CoreCodeToError(e)));
    if (SyncDrive(&v.targetDrive) != zerr::kSuccess)
      return AbandonConversion(v.saver, ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)));
    const std::uint64_t bytes = sizeof h + std::size_t{m_fatSectors} * 512 + rootBytes;
    ZNTFS_RETURN_IF_ERROR(
        RecordConversionFinish(v.saver, kConvertToFat, Lcn(at), clusters, bytes, ConvertChecksum(blob.data(), bytes), v.sectorsPerCluster));
    fat = blob.data() + sizeof h;
  }
  if (const EngineError e = WriteFatArea(v.targetDrive, v.targetStartSector, h, fat, v.writeFlags))
    return ZNTFS_PASS(e);
  return EndConversion(&v.saver, v.targetDrive);
}

EngineError CNtfsVolume::ResumeFatConversion(int disk, int, std::uint64_t start, std::uint64_t, std::uint64_t size,
                                             std::uint16_t flags, std::uint32_t operationMode, NtfsFatLayout* layout) {
  if (!layout) return ZN2F_FAIL(zerr::kInternal, 51);
  const NtfsConvertState s = LoadConvertState();
  if (s.kind != kConvertToFat || s.step != 2) return ZN2F_FAIL(0x1001D, 52);
  const std::uint32_t spc = ntfs::U32(s.rest, 0);
  DriveParams drive{};
  if (const EngineError e = GetDriveParameters(disk, &drive, 0)) return ZNTFS_PASS(e);
  const std::uint64_t bytes = s.saveBytes, clusters = s.saveClusters, lcn = s.saveLcn;
  if (spc == 0 || spc > 128 || clusters == 0 || clusters > (1u << 20) || bytes > clusters * spc * 512 ||
      bytes < sizeof(Ntfs2FatFinishHead) || (lcn + clusters) * spc > size)
    return ZN2F_FAIL(0x1001D, 52);
  std::vector<std::uint8_t> blob(clusters * spc * 512);
  if (const EngineError e = AbsRW(bio::kAbsRetry, &drive, start + lcn * spc,
                                  static_cast<std::uint32_t>(clusters * spc), blob.data()))
    return ZNTFS_PASS(CoreCodeToError(e));
  if (ConvertChecksum(blob.data(), bytes) != s.checksum) return ZN2F_FAIL(0x1001D, 52);
  Ntfs2FatFinishHead h{};
  std::memcpy(&h, blob.data(), sizeof h);
  if (h.magic != kNtfs2FatStateMagic || h.sectorsPerCluster != spc ||
      sizeof h + std::uint64_t{h.fatSectors} * 512 + (h.fixedRoot ? std::uint64_t{h.rootEntries} * 32 : 0) != bytes ||
      h.fixedRoot > 2 || (h.fixedRoot && (h.rootEntries == 0 || h.rootEntries % 16 || h.rootEntries > kMaxRootEntries)) ||
      std::uint64_t{h.reserved} + 2ull * h.fatSectors >= size)
    return ZN2F_FAIL(0x1001D, 52);
  if (RestartOpenBootDisk() != 0) return ZN2F_FAIL(0x1001D, 52);
  sourceDrive = targetDrive = drive;
  startSector = targetStartSector = start;
  writeFlags = flags;
  mode = operationMode;
  blob.resize(static_cast<std::size_t>(bytes));
  fatFinishState = std::move(blob);
  layout->kind = h.fixedRoot == 2 ? fscore::kFatType12 : h.fixedRoot == 1 ? fscore::kFatType16 : fscore::kFatType32;
  layout->reservedSectors = h.reserved;
  layout->fatSectors = h.fatSectors;
  layout->fatCount = 2;
  layout->rootEntries = h.fixedRoot ? h.rootEntries.Get() : 0;
  layout->hiddenSectors = h.hidden;
  layout->keepLabel = h.hasLabel != 0;
  return zerr::kSuccess;
}

#undef ZNTFS_MODULE
#undef ZN2F_FAIL
