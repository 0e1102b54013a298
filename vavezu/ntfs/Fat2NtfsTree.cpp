// The FAT-to-NTFS conversion: the passes, the FAT tree as MFT records and
// $I30 indexes, and the finishing step with its saved state.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bio/BlockDevices.h"
#include "common/Bitmap.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/ntfs/Fat2Ntfs.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsUpcase.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/fat2ntfs"

namespace {
constexpr std::uint32_t kFat2NtfsStateMagic = 0x534E3246;  // "F2NS"
// The tree's MFT clusters zeroed in the write batch at most, and the
// pieces they are written in.
constexpr std::uint64_t kZeroedMftBytes = 4u << 20;
constexpr std::uint64_t kZeroPieceBytes = 256u << 10;

// The finishing state as it is saved: a fixed head, then the run lists,
// the cluster bitmap and the record bitmap.
struct ZPACKED Fat2NtfsFinishHead {
  LE32 magic;
  LE32 sectorsPerCluster;
  LE64 firstSector;
  LE64 partitionSectors;
  LE32 hiddenSectors;
  LE64 mftRecordCount;
  LE64 mftRecordLimit;
  LE32 mftBitmapSize;
  LE32 newMftBitmapSize;
  LE32 volumeBitmapSize;
  LE64 creationTime;
  LE16 ntfsVersion;
  std::uint16_t label[129];
  LE32 runCounts[5];
};
ZRECORD_SIZE(Fat2NtfsFinishHead, 344);

void Put(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
}  // namespace

// ---- names and records ----

CFat2Ntfs::Names CFat2Ntfs::MakeNames(const Entry& e) const {
  Names n;
  const std::u16string& shortName = e.shortName;
  if (e.longName.empty()) {
    n.primary = shortName;
    n.primarySpace = 3;
    return n;
  }
  bool same = e.longName.size() == shortName.size();
  for (std::size_t i = 0; same && i < shortName.size(); ++i)
    same = NtfsUpcaseChar(e.longName[i]) == NtfsUpcaseChar(shortName[i]);
  const bool ascii = std::all_of(shortName.begin(), shortName.end(), [](char16_t c) { return c < 0x80; });
  if (same) {
    n.primary = e.longName;
    n.primarySpace = 3;
  } else if (!ascii) {
    // A short name beyond ASCII spells the long one in one DOS code page
    // only: the long name stands alone.
    n.primary = e.longName;
    n.primarySpace = 1;
  } else {
    n.primary = shortName;
    n.primarySpace = 2;
    n.second = e.longName;
    n.hasSecond = true;
  }
  return n;
}

EngineError CFat2Ntfs::FillName(CAttribute& a, const std::u16string& name, std::uint8_t space, const Entry& e,
                                std::uint32_t parent) {
  std::uint16_t text[256];
  const std::size_t n = std::min<std::size_t>(name.size(), 255);
  for (std::size_t i = 0; i < n; ++i) text[i] = name[i];
  text[n] = 0;
  const bool dir = e.IsDirectory();
  const std::uint32_t attributes = (e.attributes & 0x27u) | (dir ? 0x10000010u : 0);
  ZNTFS_RETURN_IF_ERROR(a.MakeFileName(NtfsFileRef::Of(parent, parent == 5 ? 5 : 1), creationTime,
                                       AsCUInt64(dir ? 0 : e.size),
                                       attributes, text, space));
  std::uint8_t* v = a.GetValue();
  const std::uint64_t written = DosTimeToNtTime(e.writeDate, e.writeTime, localTimeOffset);
  const std::uint64_t created = e.createDate ? DosTimeToNtTime(e.createDate, e.createTime, localTimeOffset) : written;
  const std::uint64_t accessed = e.accessDate ? DosTimeToNtTime(e.accessDate, e.createTime, localTimeOffset) : written;
  ntfs::Put64(v, 8, created);
  ntfs::Put64(v, 16, written);
  ntfs::Put64(v, 32, accessed);
  return zerr::kSuccess;
}

EngineError CFat2Ntfs::BeginRecord(CMftRecord& record, const Entry& e, const Names& n, std::uint32_t parent,
                                   bool dir) {
  ZNTFS_RETURN_IF_ERROR(FillName(m_name1, n.primary, n.primarySpace, e, parent));
  const std::uint8_t* name = m_name1.GetValue();
  ZNTFS_RETURN_IF_ERROR(stdInfoAttr.MakeStdInfo(creationTime, ntfs::U32(name, ntfs::kFnAttributes), false, 0));
  std::uint8_t* s = stdInfoAttr.GetValue();
  ntfs::Put64(s, 0, ntfs::U64(name, 8));
  ntfs::Put64(s, 8, ntfs::U64(name, 16));
  ntfs::Put64(s, 24, ntfs::U64(name, 32));
  record.AddAttribute(&stdInfoAttr);
  record.AddAttribute(&m_name1);
  if (n.hasSecond) {
    ZNTFS_RETURN_IF_ERROR(FillName(m_name2, n.second, 1, e, parent));
    record.AddAttribute(&m_name2);
  }
  ZNTFS_RETURN_IF_ERROR(securityAttr.MakeSecurityDescriptor(dir ? 0 : 1));
  record.AddAttribute(&securityAttr);
  return zerr::kSuccess;
}

void CFat2Ntfs::Defer(const FatRuns& chain, std::uint32_t size) {
  ForChainClusters(chain, size, [&](std::uint64_t lcn, std::uint64_t n) { m_deferred.emplace_back(lcn, n); });
}

bool CFat2Ntfs::SurelyOneRecord(const Entry& e, const Names& n) const {
  // Attribute sizes at their largest: record header, standard information,
  // each name, the security descriptor, the data (resident, or a run list
  // of at most 17 bytes a run), the end marker.
  const auto nameBytes = [](std::size_t length) { return ntfs::RoundUp(24 + 66 + 2 * std::uint64_t{length}, 8); };
  std::uint64_t runs = 0;
  if (e.start >= 2) {
    if (!e.runs) return false;
    for (const FatRun& r : *e.runs) runs += m_relocations.empty() ? 1 : r.count;
  }
  const std::uint64_t residentData = ntfs::RoundUp(24 + std::uint64_t{e.size}, 8);
  const std::uint64_t runData = 72 + ntfs::RoundUp(17 * (runs + 1) + 1, 8);
  const std::uint64_t data = e.size < mftRecordSize ? std::max(residentData, runData) : runData;
  const std::uint64_t bytes = 64 + 96 + nameBytes(n.primary.size()) + (n.hasSecond ? nameBytes(n.second.size()) : 0) +
                              128 + data + 8;
  return bytes <= mftRecordSize;
}

EngineError CFat2Ntfs::WriteFile(const Entry& e, const Names& n, std::uint32_t number, std::uint32_t parent,
                                 bool sizing) {
  // What the sizing pass learns of a file's record is only how many
  // records it takes and how large an attribute list it needs: a record
  // that surely fits alone needs no layout.
  if (sizing && SurelyOneRecord(e, n)) return zerr::kSuccess;
  CMftRecord record(this);
  ZNTFS_RETURN_IF_ERROR(BeginRecord(record, e, n, parent, false));
  const std::uint32_t namesLength = m_name1.View().Length() + (n.hasSecond ? m_name2.View().Length() : 0);
  const bool resident = e.size != 0 && std::int64_t{mftRecordSize} - namesLength - 312 >= std::int64_t{e.size};
  dataAttr.Runs().Clear();
  EngineError runs = zerr::kSuccess;
  const FatRuns* chain = nullptr;
  if (e.size) ZNTFS_RETURN_IF_ERROR(EntryRuns(e, &chain));
  if (!resident && e.size)
    ForChainClusters(*chain, e.size, [&](std::uint64_t lcn, std::uint64_t count) {
      if (runs == zerr::kSuccess) runs = dataAttr.Runs().AddRun(AsCUInt64(lcn), AsCUInt64(count), false);
    });
  ZNTFS_RETURN_IF_ERROR(runs);
  ZNTFS_RETURN_IF_ERROR(dataAttr.Create(ntfs::kData, AsCUInt64(e.size), nullptr));
  if (resident && !sizing) {
    std::uint8_t buffer[1024];
    const std::uint32_t sectors = (e.size + 511) / 512;
    if (const EngineError r = AbsRW(bio::kAbsRetry, &sourceDrive, startSector + ClusterToSector(MapCluster(e.start)),
                                    sectors, buffer))
      return ZNTFS_PASS(CoreCodeToError(r));
    std::memcpy(dataAttr.GetValue(), buffer, e.size);
    Defer(*chain, e.size);
  }
  record.AddAttribute(&dataAttr);
  return ZNTFS_PASS(record.SaveAs(AsCUInt64(number), 1, n.hasSecond ? 2 : 1, 0x01, false, sizing));
}

const CFat2Ntfs::DirKeys& CFat2Ntfs::DirectoryKeys(std::uint32_t cluster, const std::vector<Entry>& entries) {
  // Both passes index a directory alike: its names and their order are
  // made once, by the sizing pass.
  if (const auto known = m_dirKeys.find(cluster); known != m_dirKeys.end()) return known->second;
  DirKeys& d = m_dirKeys[cluster];
  d.names.assign(entries.size(), Names{});
  for (std::size_t i = 0; i < entries.size(); ++i) d.names[i] = MakeNames(entries[i]);
  // Collation compares the names upcased: each is upcased once, into one
  // buffer, rather than at every comparison of the sort.
  struct Key {
    IndexKey key;
    std::uint32_t folded;  // where its upcased form starts in `folded`
    std::uint32_t length;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size() * 2);
  std::vector<char16_t> folded;
  const auto add = [&](const std::u16string& name, std::uint8_t space, std::size_t i) {
    keys.push_back({{&name, space, static_cast<std::uint32_t>(i)}, static_cast<std::uint32_t>(folded.size()),
                    static_cast<std::uint32_t>(name.size())});
    for (const char16_t c : name) folded.push_back(static_cast<char16_t>(NtfsUpcaseChar(c)));
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Names& n = d.names[i];
    add(n.primary, n.primarySpace, i);
    if (n.hasSecond) add(n.second, 1, i);
  }
  // The names go in from the last in collation order to the first: the
  // tree finds each one's place at its front.
  std::sort(keys.begin(), keys.end(), [&folded](const Key& a, const Key& b) {
    const char16_t* x = folded.data() + a.folded;
    const char16_t* y = folded.data() + b.folded;
    return std::lexicographical_compare(y, y + b.length, x, x + a.length);
  });
  d.keys.clear();
  d.keys.reserve(keys.size());
  for (const Key& k : keys) d.keys.push_back(k.key);
  return d;
}

EngineError CFat2Ntfs::ConvertDir(std::uint32_t cluster, std::uint32_t number, std::uint32_t parent,
                                  const Entry* self, const Names* selfNames, bool sizing, int depth) {
  if (depth > kFat2NtfsMaxDepth) return ZNTFS_FAIL(64);
  const std::vector<Entry>* listed = nullptr;
  ZNTFS_RETURN_IF_ERROR(ReadDirectory(cluster, &listed));
  const std::vector<Entry>& entries = *listed;
  // Subdirectories take their numbers first, then the files, in the order
  // in which the directories are reached.
  std::vector<std::uint32_t> numbers(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    numbers[i] = entries[i].IsDirectory() ? m_nextDir++ : m_nextFile++;
  const DirKeys& plan = DirectoryKeys(cluster, entries);
  const std::vector<Names>& names = plan.names;
  const bool root = self == nullptr;
  {
    CIndexI30 index(this);
    ZNTFS_RETURN_IF_ERROR(index.SetTreeCapacity(indexBlockSize - 112));
    index.ClearTree();
    if (root) ZNTFS_RETURN_IF_ERROR(AddSystemFilesToRoot(index));
    for (const IndexKey& k : plan.keys) {
      ZNTFS_RETURN_IF_ERROR(FillName(m_name1, *k.name, k.space, entries[k.entry], number));
      if (index.InsertFileName(m_name1.GetValue(), NtfsFileRef::Of(numbers[k.entry], 1)) != zerr::kSuccess)
        return ZNTFS_FAIL(14);
    }
    ZNTFS_RETURN_IF_ERROR(index.RebuildTree());
    ZNTFS_RETURN_IF_ERROR(index.Save(sizing));
    if (root) {
      ZNTFS_RETURN_IF_ERROR(WriteRootRecord(index, sizing, false));
    } else {
      const Names& n = *selfNames;
      CMftRecord record(this);
      ZNTFS_RETURN_IF_ERROR(BeginRecord(record, *self, n, parent, true));
      ZNTFS_RETURN_IF_ERROR(index.AddToRecord(record));
      ZNTFS_RETURN_IF_ERROR(record.SaveAs(AsCUInt64(number), 1, n.hasSecond ? 2 : 1, 0x03, false, sizing));
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.IsDirectory())
      ZNTFS_RETURN_IF_ERROR(ConvertDir(e.start, numbers[i], number, &e, &names[i], sizing, depth + 1));
    else
      ZNTFS_RETURN_IF_ERROR(WriteFile(e, names[i], numbers[i], number, sizing));
  }
  // The index replaces the FAT directory (the FAT12/16 root lies in the
  // FAT's own area, which is released as a whole).
  if (!sizing && cluster >= 2) {
    const FatRuns* chain = nullptr;
    ZNTFS_RETURN_IF_ERROR(self ? EntryRuns(*self, &chain) : ChainRuns(cluster, &chain));
    Defer(*chain, 0);
  }
  return zerr::kSuccess;
}

EngineError CFat2Ntfs::ConvertTree(bool sizing) {
  NtfsReportMessage(sizing ? 794 : 795);
  if (sizing) m_dirKeys.clear();
  m_nextDir = firstUserRecord;
  m_nextFile = firstUserRecord + m_dirCount;
  m_deferred.clear();
  return ZNTFS_PASS(ConvertDir(m_fatType == 2 ? m_rootCluster : 0, 5, 5, nullptr, nullptr, sizing, 0));
}

// ---- the passes ----

EngineError CFat2Ntfs::SizingPass() {
  const std::uint64_t count = std::uint64_t{firstUserRecord} + m_dirCount + m_fileCount;
  mftRecordCount = AsCUInt64(count);
  mftRecordLimit = AsCUInt64(ntfs::RoundUp(count, recordsPerCluster));
  mftBitmapSize =
      static_cast<std::uint32_t>(ntfs::RoundUp(ntfs::RoundUp((mftRecordLimit.Value() + 7) / 8, 8), clusterSize));
  if (!m_haveJobLabel) {
    char label[12];
    std::memcpy(label, m_fatLabel, 11);
    label[11] = 0;
    bool blank = true;
    for (int i = 0; i < 11; ++i) blank = blank && (label[i] == ' ' || label[i] == 0);
    // A FAT label in the machine's code page is passed over.
    bool ascii = true;
    for (int i = 0; i < 11; ++i) ascii = ascii && static_cast<std::uint8_t>(label[i]) < 0x80;
    if (!blank && ascii && std::memcmp(label, "NO NAME    ", 11) != 0) SetVolumeLabel(label, 11);
  }
  ZNTFS_RETURN_IF_ERROR(badClusterRuns.Assign(knownBadRuns, false));
  ZNTFS_RETURN_IF_ERROR(WriteSystemRecords(mftRecordCount, true));
  ZNTFS_RETURN_IF_ERROR(ConvertTree(true));
  return ZNTFS_PASS(FinishMft(true));
}

EngineError CFat2Ntfs::WritingPass() {
  std::free(newMftBitmap);
  newMftBitmap = static_cast<std::uint8_t*>(std::calloc(1, std::max<std::uint32_t>(mftBitmapSize, 1)));
  if (!newMftBitmap) return ZNTFS_FAIL(2);
  newMftBitmapSize = mftBitmapSize;
  ZNTFS_RETURN_IF_ERROR(WriteSystemRecords(AsCUInt64(firstUserRecord), false));
  // The tree's records are numbered before any is written: an extension
  // record that a file in many pieces needs comes from the spare records
  // the sizing pass counted, never from a number a later file (or the file
  // itself) is about to take.
  for (std::uint64_t n = firstUserRecord; n < std::uint64_t{firstUserRecord} + m_dirCount + m_fileCount; ++n)
    MarkRecordUsed(AsCUInt64(n), 2, false);
  // The disk writes the log file (a fill) while the tree is converted.
  ZNTFS_RETURN_IF_ERROR(ZeroTreeRecords());
  ZNTFS_RETURN_IF_ERROR(ConvertTree(false));
  // Records the sizing kept for extensions and did not hand out are
  // written empty, so the $MFT holds nothing of what the clusters held.
  for (std::uint64_t n = std::uint64_t{firstUserRecord} + m_dirCount + m_fileCount; n < mftRecordCount.Value(); ++n)
    if (IsRecordFree(AsCUInt64(n), 2, false)) ZNTFS_RETURN_IF_ERROR(WriteEmptyRecord(AsCUInt64(n), false));
  m_dirKeys.clear();
  return zerr::kSuccess;
}

EngineError CFat2Ntfs::ZeroTreeRecords() {
  // The tree's records go into MFT clusters that hold nothing of this
  // volume yet. Zeroed in the write batch first, each record is written
  // into memory rather than its cluster read from the disk beforehand.
  // (Clusters the batch cannot hold are read as before.)
  const std::uint64_t perCluster = std::max<std::uint32_t>(recordsPerCluster, 1);
  const std::uint64_t first = ntfs::RoundUp(firstUserRecord, perCluster) * mftRecordSize / clusterSize;
  const std::uint64_t end = std::min<std::uint64_t>(mftRecordLimit.Value() * mftRecordSize / clusterSize,
                                                    first + kZeroedMftBytes / clusterSize);
  if (end <= first) return zerr::kSuccess;
  // Pieces below the size the batch writes straight through, so that they
  // gather into one run.
  const std::uint64_t piece = std::max<std::uint64_t>(1, kZeroPieceBytes / clusterSize);
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min(piece, end - first) * clusterSize), 0);
  for (std::uint64_t vcn = first; vcn < end; vcn += piece)
    ZNTFS_RETURN_IF_ERROR(mftRuns.Io(AsCUInt64(vcn), AsCUInt64(std::min(piece, end - vcn)), zeros.data(), ntfs::kWrite, 0));
  return zerr::kSuccess;
}

void CFat2Ntfs::ReleaseFatAreas() {
  if (m_extraApplied) return;
  m_extraApplied = true;
  const std::uint64_t systemEnd = m_dataLcn + (m_shift ? 1 : 0);
  MarkClustersFree(AsCUInt64(0), AsCUInt64(systemEnd), 2);
  bootRuns.MarkInBitmap(false, workBitmap, 2);
  for (const auto& r : m_deferred) MarkClustersFree(AsCUInt64(r.first), AsCUInt64(r.second), 2);
  for (const auto& r : m_relocatedFrom) MarkClustersFree(AsCUInt64(r.first), AsCUInt64(r.second), 2);
  for (const auto& r : m_tails) MarkClustersFree(AsCUInt64(r.first), AsCUInt64(r.second), 2);
  // Bad clusters stay out of use whatever held them before.
  badClusterRuns.MarkInBitmap(false, workBitmap, 2);
}

EngineError CFat2Ntfs::MarkExtraUsedClusters() {
  ReleaseFatAreas();
  return zerr::kSuccess;
}

EngineError CFat2Ntfs::Run(const FsJobParams* job, bool resumed) {
  // The check and the plan walked every chain the tree has: the FAT is
  // not read again, and its memory (a quarter of a GiB on the largest
  // FAT32 volumes) goes back before the passes.
  std::vector<std::uint32_t>().swap(m_fat);
  ZNTFS_RETURN_IF_ERROR(SizingPass());
  // Nothing of the FAT volume has changed so far but a data shift (under
  // restart support turned on before it moved anything); relocated clusters
  // were copied into clusters the FAT does not use. A job that asked for
  // restart support does not go on without it.
  if (restartWanted && !saver.IsOn())
    ZNTFS_RETURN_IF_ERROR(BeginConversionRestart(saver, job, resumed, kConvertFromFat));
  SetCancelUnsafe();
  // Up to the finishing step a failure leaves the FAT volume whole (or,
  // shifted, the job pending). The
  // records and index blocks of the writing pass go where nothing of the
  // FAT lies, so they are gathered into runs and all written before the
  // finishing state is saved and synced.
  BeginWriteBatch();
  EngineError e = WritingPass();
  if (e == zerr::kSuccess) e = EndWriteBatch();
  if (e != zerr::kSuccess) {
    DiscardWriteBatch();
    return Abandon(e);
  }
  if (const EngineError s = SaveFinishState()) return Abandon(s);
  // The finishing step is repeated whole on a resume; it is all written
  // before the end is recorded.
  BeginWriteBatch();
  e = FinishMft(false);
  if (e == zerr::kSuccess) e = EndWriteBatch();
  if (e != zerr::kSuccess) {
    DiscardWriteBatch();
    return ZNTFS_PASS(e);
  }
  return EndConversion(&saver, targetDrive);
}

// ---- the finishing step's state ----

EngineError CFat2Ntfs::SaveFinishState() {
  if (!restartWanted) {
    ReleaseFatAreas();
    return zerr::kSuccess;
  }
  CRunList* lists[5] = {&mftRuns, &mftMirrRuns, &mftBitmapRuns, &bitmapRuns, &bootRuns};
  std::uint64_t runs = 0;
  for (CRunList* l : lists)
    for (RunNode* r = l->GetFirstRun(); r; r = r->next) ++runs;
  const std::uint64_t bytes = sizeof(Fat2NtfsFinishHead) + runs * 16 + volumeBitmapSize + newMftBitmapSize;
  const std::uint64_t clusters = (bytes + clusterSize - 1) / clusterSize;
  // Room the FAT does not use and the new volume leaves free: found before
  // the FAT's clusters are released, so that a cut while it is written
  // leaves the FAT whole.
  const std::uint64_t low = m_dataLcn + 1;
  std::uint64_t at = 0, run = 0;
  for (std::uint64_t c = totalClusters.Value(); c-- > low;) {
    if (BitmapIsSet64(workBitmap, AsCUInt64(c), AsCUInt64(1))) {
      run = 0;
      continue;
    }
    if (++run == clusters) {
      at = c;
      break;
    }
  }
  if (run != clusters) return ZNTFS_FAIL(49);
  ReleaseFatAreas();
  std::vector<std::uint8_t> out;
  out.reserve(clusters * clusterSize);
  Fat2NtfsFinishHead h{};
  h.magic = kFat2NtfsStateMagic;
  h.sectorsPerCluster = sectorsPerCluster;
  h.firstSector = startSector;
  h.partitionSectors = partitionSectors;
  h.hiddenSectors = hiddenSectors;
  h.mftRecordCount = mftRecordCount.Value();
  h.mftRecordLimit = mftRecordLimit.Value();
  h.mftBitmapSize = mftBitmapSize;
  h.newMftBitmapSize = newMftBitmapSize;
  h.volumeBitmapSize = volumeBitmapSize;
  h.creationTime = creationTime.Value();
  h.ntfsVersion = ntfsVersion;
  std::memcpy(h.label, volumeLabel, sizeof h.label);
  for (int i = 0; i < 5; ++i) {
    std::uint32_t n = 0;
    for (RunNode* r = lists[i]->GetFirstRun(); r; r = r->next) ++n;
    h.runCounts[i] = n;
  }
  Put(out, &h, sizeof h);
  for (CRunList* l : lists)
    for (RunNode* r = l->GetFirstRun(); r; r = r->next) {
      const std::uint64_t pair[2] = {r->lcn, r->length};
      Put(out, pair, sizeof pair);
    }
  Put(out, workBitmap, volumeBitmapSize);
  Put(out, newMftBitmap, newMftBitmapSize);
  const std::uint32_t sum = ConvertChecksum(out.data(), out.size());
  out.resize(clusters * clusterSize, 0);
  ZNTFS_RETURN_IF_ERROR(TransferClusters(ntfs::kWrite | writeFlags, targetDrive, targetStartSector, AsCUInt64(at), AsCUInt64(clusters),
                                         out.data()));
  // Everything written so far is on the disk before the record says the
  // finishing step may begin.
  if (SyncDrive(&targetDrive) != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError));
  return RecordConversionFinish(saver, kConvertFromFat, at, clusters, bytes, sum, sectorsPerCluster);
}

EngineError CFat2Ntfs::LoadFinishState(const NtfsConvertState& s) {
  const std::uint64_t clusters = s.saveClusters, bytes = s.saveBytes, at = s.saveLcn;
  if (clusters == 0 || bytes > clusters * clusterSize || bytes < sizeof(Fat2NtfsFinishHead) ||
      at + clusters > totalClusters.Value() || clusters > 1u << 20)
    return ZNTFS_FAIL(52);
  std::vector<std::uint8_t> in(clusters * clusterSize);
  ZNTFS_RETURN_IF_ERROR(TransferClusters(ntfs::kRead, sourceDrive, startSector, AsCUInt64(at), AsCUInt64(clusters), in.data()));
  if (ConvertChecksum(in.data(), bytes) != s.checksum) return ZNTFS_FAIL(52);
  Fat2NtfsFinishHead h{};
  std::memcpy(&h, in.data(), sizeof h);
  if (h.magic != kFat2NtfsStateMagic || h.sectorsPerCluster != sectorsPerCluster || h.firstSector != startSector ||
      h.partitionSectors != partitionSectors || h.volumeBitmapSize != volumeBitmapSize)
    return ZNTFS_FAIL(52);
  std::uint64_t runs = 0;
  for (int i = 0; i < 5; ++i) runs += h.runCounts[i];
  if (sizeof h + runs * 16 + h.volumeBitmapSize + std::uint64_t{h.newMftBitmapSize} != bytes ||
      h.newMftBitmapSize != h.mftBitmapSize)
    return ZNTFS_FAIL(52);
  hiddenSectors = h.hiddenSectors;
  mftRecordCount = AsCUInt64(h.mftRecordCount);
  mftRecordLimit = AsCUInt64(h.mftRecordLimit);
  mftBitmapSize = h.mftBitmapSize;
  newMftBitmapSize = h.newMftBitmapSize;
  creationTime = AsCUInt64(h.creationTime);
  std::memcpy(volumeLabel, h.label, sizeof volumeLabel);
  volumeLabel[128] = 0;
  const std::uint8_t* p = in.data() + sizeof h;
  CRunList* lists[5] = {&mftRuns, &mftMirrRuns, &mftBitmapRuns, &bitmapRuns, &bootRuns};
  for (int i = 0; i < 5; ++i) {
    lists[i]->Clear();
    for (std::uint32_t k = 0; k < h.runCounts[i]; ++k, p += 16) {
      std::uint64_t pair[2];
      std::memcpy(pair, p, sizeof pair);
      if (pair[1] == 0 || pair[0] >= totalClusters.Value() || pair[1] > totalClusters.Value() - pair[0])
        return ZNTFS_FAIL(52);
      ZNTFS_RETURN_IF_ERROR(lists[i]->AddRun(AsCUInt64(pair[0]), AsCUInt64(pair[1]), false));
    }
    if (!lists[i]->GetFirstRun()) return ZNTFS_FAIL(52);
  }
  mftLcn = AsCUInt64(mftRuns.GetFirstRun()->lcn);
  mftMirrLcn = AsCUInt64(mftMirrRuns.GetFirstRun()->lcn);
  std::free(workBitmap == volumeBitmap ? nullptr : workBitmap);
  workBitmap = static_cast<std::uint8_t*>(std::malloc(volumeBitmapSize));
  std::free(newMftBitmap);
  newMftBitmap = static_cast<std::uint8_t*>(std::malloc(std::max<std::uint32_t>(newMftBitmapSize, 1)));
  if (!workBitmap || !newMftBitmap) return ZNTFS_FAIL(2);
  std::memcpy(workBitmap, p, volumeBitmapSize);
  std::memcpy(newMftBitmap, p + volumeBitmapSize, newMftBitmapSize);
  m_extraApplied = true;
  return zerr::kSuccess;
}

EngineError CFat2Ntfs::ResumeFinish(int disk, std::uint64_t first, std::uint64_t total, std::uint16_t flags) {
  const NtfsConvertState s = LoadConvertState();
  if (s.kind != kConvertFromFat || s.step != 2) return ZNTFS_FAIL(52);
  const std::uint32_t spc = ntfs::U32(s.rest, 0);
  (void)InitHostCallbacks(false, true);
  ZNTFS_RETURN_IF_ERROR(SetupGeometry(disk, first, spc, total, 0, flags, nullptr, 0x0102, 1024));
  targetDrive.ioFlags = targetDrive.ioFlags | bio::kIoNoFlush;
  ZNTFS_RETURN_IF_ERROR(LoadFinishState(s));
  restartWanted = 1;
  ZNTFS_RETURN_IF_ERROR(saver.Resume());
  ZNTFS_RETURN_IF_ERROR(FinishMft(false));
  return EndConversion(&saver, targetDrive);
}

#undef ZNTFS_MODULE
