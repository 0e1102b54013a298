#include "vavezu/fat/FatDefrag.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "bio/BlockDevices.h"
#include "common/FatRecords.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/WideStrings.h"
#include "vavezu/fat/FatDefragState.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/fat/fatdefrg"

using namespace fatdefrag;

CFatDefrag::~CFatDefrag() = default;

// ---- the table, kept whole in memory; changed sectors go to every copy ----

std::uint32_t CFatDefrag::GetFatEntry(std::uint32_t cluster) {
  if (std::size_t{cluster} * m_fatWidth + m_fatWidth > m_fat.size()) return 0;
  return FatGetEntry(cluster, m_fatType, m_fat.data());
}

void CFatDefrag::SetFatEntry(std::uint32_t value, std::uint32_t cluster) {
  if (std::size_t{cluster} * m_fatWidth + m_fatWidth > m_fat.size()) return;
  FatSetEntry(value, cluster, m_fatType, m_fat.data());
  m_fatDirty[std::size_t{cluster} * m_fatWidth / 512] = 1;
}

void CFatDefrag::SetDirty(bool dirty) {
  const std::uint32_t bit = m_fatType == fscore::kFatType32 ? 0x08000000u : 0x8000u;
  const std::uint32_t v = GetFatEntry(1);
  SetFatEntry(dirty ? v & ~bit : v | bit, 1);
}

EngineError CFatDefrag::FlushFat(bool) { return WriteDirtyFat(); }

EngineError CFatDefrag::WriteDirtyFat() {
  for (std::uint32_t s = 0; s < m_fatSectors;) {
    if (!m_fatDirty[s]) {
      ++s;
      continue;
    }
    std::uint32_t e = s;
    while (e < m_fatSectors && m_fatDirty[e]) ++e;
    for (std::uint32_t copy = 0; copy < m_fatCount; ++copy)
      ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(m_reservedSectors + copy * m_fatSectors + s, e - s,
                                             m_fat.data() + std::size_t{s} * 512, bio::kAbsWrite));
    std::fill(m_fatDirty.begin() + s, m_fatDirty.begin() + e, 0);
    s = e;
  }
  return zerr::kSuccess;
}

EngineError CFatDefrag::LoadTable() {
  try {
    m_fat.assign(std::size_t{m_fatSectors} * 512, 0);
    m_fatDirty.assign(m_fatSectors, 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  return ZNTFS_PASS(ReadWriteSectors(m_reservedSectors, m_fatSectors, m_fat.data(), bio::kAbsRetry));
}

EngineError CFatDefrag::ReadWriteSectors(std::uint32_t sector, std::uint32_t count, void* buffer, std::uint32_t flags) {
  EngineError e = CFatVolume::ReadWriteSectors(sector, count, buffer, flags);
  // Once the moves run every state between two moves is whole: a cancel
  // finishes this transfer and stops at the next move.
  if (e == zerr::kAborted && (m_flags & kMoving) && DiskGetAccessCancelled()) {
    DiskSetAccessCancelled(0);
    DiskSetCancelCheck(0);
    m_flags |= kStop;
    e = CFatVolume::ReadWriteSectors(sector, count, buffer, flags);
  }
  return e;
}

// ---- preparing and analysing ----

EngineError CFatDefrag::Prepare(std::uint8_t disk, std::uint32_t volumeStart, std::uint16_t writeFlags) {
  ZNTFS_RETURN_IF_ERROR(Open(disk, volumeStart, writeFlags, true));
  // Writes are made durable where the order matters (before each restart
  // record and at the end), not one by one.
  m_drive.ioFlags |= bio::kIoNoFlush;
  m_disk = disk;
  m_fatWidth = m_fatType == fscore::kFatType32 ? 4 : 2;
  ZNTFS_RETURN_IF_ERROR(LoadTable());
  m_bufferClusters = std::max<std::uint32_t>(kBufferBytes / m_clusterBytes, 1);
  try {
    m_buffer.assign(std::size_t{m_bufferClusters} * m_clusterBytes, 0);
    m_owner.assign(m_clusterLimit, 0);
    m_prev.assign(m_clusterLimit, 0);
    m_pending.assign(m_clusterLimit, 0);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  m_capacity = m_badClusters = m_badRuns = 0;
  bool lastBad = false;
  for (std::uint32_t c = 2; c < m_clusterLimit; ++c) {
    const std::uint32_t v = GetFatEntry(c);
    if (FatIsEndOfChain(v)) ++m_capacity;
    const bool bad = v == fscore::kFatBad;
    if (bad) ++m_badClusters;
    if (bad && !lastBad) ++m_badRuns;
    lastBad = bad;
  }
  // Every list the job grows is sized here, so that nothing allocates later.
  try {
    m_items.reserve(std::size_t{m_capacity} + 1);
    m_sorted.reserve(std::size_t{m_capacity} + 1);
    m_batch.reserve(kBatchMoves);
    m_pendingList.reserve(kBatchMoves * (2 * std::size_t{m_bufferClusters} + 1));
    m_fragList.reserve(fatdefrag::kFragListSize);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  return zerr::kSuccess;
}

void CFatDefrag::NoteFragmented(std::uint32_t fragments, std::uint64_t bytes, bool root) {
  FatFragNode node;
  node.fragments = fragments;
  node.bytes = bytes;
  try {
    node.name = root ? "<root directory>" : m_path;
  } catch (const std::bad_alloc&) {
    return;  // the list only informs the host: the item is left out
  }
  if (m_fragList.size() < fatdefrag::kFragListSize) {
    m_fragList.push_back(std::move(node));
    return;
  }
  auto weakest = std::min_element(m_fragList.begin(), m_fragList.end(), [](const FatFragNode& a, const FatFragNode& b) {
    return a.fragments != b.fragments ? a.fragments < b.fragments : a.bytes < b.bytes;
  });
  if (fragments > weakest->fragments || (fragments == weakest->fragments && bytes > weakest->bytes))
    *weakest = std::move(node);
}

EngineError CFatDefrag::OnEntry(const FatCurrentEntry* entry) {
  const bool root = entry == nullptr;
  const std::uint8_t* raw = root ? nullptr : m_dirBuffer.data() + entry->offset;
  const bool dir = root || (raw[11] & kFatAttrDirectory);
  const std::uint32_t size = root ? 0 : zbits::GetLE32(raw + 28);
  if (!dir && size == 0) {
    ++m_files;
    return zerr::kSuccess;
  }
  const std::uint32_t first = root ? m_rootCluster : entry->firstCluster;
  std::uint32_t length = 0, fragments = 0;
  ZNTFS_RETURN_IF_ERROR(ChainLength(first, &length, &fragments));
  FatDefragItem item;
  item.flags = root ? fatdefrag::kItemRoot | fatdefrag::kItemDirectory : dir ? fatdefrag::kItemDirectory : 0;
  item.clusterCount = length;
  item.firstCluster = first;
  if (!root) {
    const bool inRoot = entry->dirCluster == m_rootCluster;
    if (inRoot && !dir && m_options && (m_options->placement & 1) &&
        (strcasecmp(entry->shortName, "PAGEFILE.SYS") == 0 || strcasecmp(entry->shortName, "HIBERFIL.SYS") == 0))
      item.flags |= fatdefrag::kItemFixed;
    if (m_order & (fatdefrag::kOrderDateUp | fatdefrag::kOrderDateDown))
      item.sortKey = std::uint32_t{zbits::GetLE16(raw + 24)} << 16 | zbits::GetLE16(raw + 22);
    if (entry->dirCluster == 0) {
      // The FAT16 root region: the index within the region.
      if (entry->offset / 32 > 0xFFFF) return ZNTFS_FAIL(300);
      item.entryIndex = static_cast<std::uint16_t>(entry->offset / 32);
      item.parent = 0;
    } else {
      item.entryCluster = static_cast<std::uint32_t>(entry->offset / m_clusterBytes);
      item.entryIndex = static_cast<std::uint16_t>(entry->offset % m_clusterBytes / 32);
      const std::uint32_t owner = entry->dirCluster < m_clusterLimit ? m_owner[entry->dirCluster] : 0;
      if (owner == 0 || m_items[owner - 1].firstCluster != entry->dirCluster) return ZNTFS_FAIL(300);
      item.parent = owner - 1;
    }
  }
  // One item per chain end at most: more means chains are shared.
  const std::uint32_t withRoot = m_fatType == fscore::kFatType16 ? 1 : 0;
  if (m_items.size() >= std::size_t{m_capacity} + withRoot) return ZNTFS_FAIL(301);
  const std::uint32_t index = static_cast<std::uint32_t>(m_items.size());
  m_items.push_back(item);  // within the capacity reserved
  std::uint32_t prev = 0, c = first;
  for (std::uint32_t n = 0; n < length; ++n) {
    m_owner[c] = index + 1;
    m_prev[c] = prev;
    prev = c;
    c = GetFatEntry(c);
  }
  m_itemClusters += length;
  if (dir) {
    ++m_dirs;
    if (fragments > 1) ++m_fragDirs;
  } else {
    ++m_files;
    if (fragments > 1) ++m_fragFiles;
  }
  if (fragments > 1) NoteFragmented(fragments, dir ? std::uint64_t{length} * m_clusterBytes : size, root);
  return zerr::kSuccess;
}

EngineError CFatDefrag::Analyse(std::uint32_t phase, std::uint32_t elapsed, bool* go) {
  *go = false;
  m_items.clear();
  m_fragList.clear();
  m_files = m_fragFiles = m_dirs = m_fragDirs = 0;
  m_itemClusters = 0;
  std::fill(m_owner.begin(), m_owner.end(), 0);
  std::fill(m_prev.begin(), m_prev.end(), 0);
  if (m_fatType == fscore::kFatType16) {
    FatDefragItem root;
    root.flags = fatdefrag::kItemRoot | fatdefrag::kItemDirectory;
    m_items.push_back(root);
  }
  ZNTFS_RETURN_IF_ERROR(Scan());

  std::uint64_t freeRuns = 0, largest = 0, used = 0;
  const std::uint8_t* bits = UsedBitmap();
  for (std::uint32_t c = 2; c < m_clusterLimit;) {
    const bool inUse = (bits[c / 8] >> (c % 8)) & 1;
    std::uint32_t n = 0;
    while (c + n < m_clusterLimit && (((bits[(c + n) / 8] >> ((c + n) % 8)) & 1) != 0) == inUse) ++n;
    if (inUse) {
      used += n;
    } else if (GetFatEntry(c) != fscore::kFatBad) {
      ++freeRuns;
      largest = std::max<std::uint64_t>(largest, n);
    }
    c += n;
  }
  FsReport& r = m_report;
  r = FsReport{};
  const std::uint64_t cb = m_clusterBytes;
  r.totalBytes = std::uint64_t{m_clusterLimit} * cb;
  r.usedBytes = used * cb;
  r.largestFreeBytes = largest * cb;
  r.badBytes = std::uint64_t{m_badClusters} * cb;
  r.freeRuns = freeRuns;
  std::uint16_t label[33] = {};
  if (m_toUtf16)
    m_toUtf16->convert(m_hostUser, m_label, 32, label);
  else
    AnsiToWide(label, 32, m_label);
  label[32] = 0;
  for (int i = 0; i < 32; ++i) r.label[i] = label[i];
  r.driveLetter = m_driveLetter;
  r.clusterBytes = m_clusterBytes;
  r.badRuns = m_badRuns;
  r.files = m_files;
  r.fragmentedFiles = m_fragFiles;
  r.directories = m_dirs;
  r.fragmentedDirectories = m_fragDirs;
  r.elapsedSeconds = elapsed;
  r.phase = phase;
  r.willRun = m_options && m_options->analyseOnly ? 0 : 1;
  if (m_resumed) {
    *go = true;
    return zerr::kSuccess;
  }
  *go = AskDefragReport(&m_report, &m_fragList) != 0;
  return zerr::kSuccess;
}

// ---- order and plan ----

void CFatDefrag::Sort() {
  m_sorted.clear();
  for (std::uint32_t i = 0; i < m_items.size(); ++i)
    if (m_items[i].clusterCount != 0) m_sorted.push_back(i);
  const std::uint32_t o = m_order;
  std::stable_sort(m_sorted.begin(), m_sorted.end(), [&](std::uint32_t ia, std::uint32_t ib) {
    const FatDefragItem& a = m_items[ia];
    const FatDefragItem& b = m_items[ib];
    const bool da = IsDirItem(a), db = IsDirItem(b);
    if (da != db) {
      if (o & fatdefrag::kOrderDirsFirst) return da;
      if (o & fatdefrag::kOrderDirsLast) return db;
    }
    if (a.clusterCount != b.clusterCount) {
      if (o & fatdefrag::kOrderSizeUp) return a.clusterCount < b.clusterCount;
      if (o & fatdefrag::kOrderSizeDown) return a.clusterCount > b.clusterCount;
    }
    if (a.sortKey != b.sortKey) {
      if (o & fatdefrag::kOrderDateUp) return a.sortKey < b.sortKey;
      if (o & fatdefrag::kOrderDateDown) return a.sortKey > b.sortKey;
    }
    if (a.entryCluster != b.entryCluster) {
      if (o & fatdefrag::kOrderEntryUp) return a.entryCluster < b.entryCluster;
      if (o & fatdefrag::kOrderEntryDown) return a.entryCluster > b.entryCluster;
    }
    if (a.firstCluster != b.firstCluster) {
      if (o & fatdefrag::kOrderStartUp) return a.firstCluster < b.firstCluster;
      if (o & fatdefrag::kOrderStartDown) return a.firstCluster > b.firstCluster;
    }
    return false;
  });
}

std::uint64_t CFatDefrag::Plan() {
  std::uint64_t moves = 0;
  std::uint32_t cursor = 2;
  for (const std::uint32_t i : m_sorted) {
    const FatDefragItem& item = m_items[i];
    std::uint32_t c = item.firstCluster;
    for (std::uint32_t k = 0; k < item.clusterCount; ++k) {
      if (c != cursor + k) ++moves;
      c = GetFatEntry(c);
    }
    cursor += item.clusterCount;
  }
  return moves;
}

// ---- the job ----

EngineError CFatDefrag::Finish(EngineError e) {
  if (e != zerr::kSuccess && e != NtfsQuietStop) return e;
  // Moves were made (or a resumed job may have left the volume marked):
  // the volume is marked clean and restart support ends.
  if (m_resumed || (m_flags & kMoving)) {
    m_flags &= ~kMoving;
    SetDirty(false);
    ZNTFS_RETURN_IF_ERROR(WriteDirtyFat());
    if (SyncDrive(&m_drive) != 0) return ZNTFS_FAIL(CoreCodeToError(fscore::kCodeIoError));
    if (m_ownRestart) RestartRemove();
  }
  return e;
}

EngineError CFatDefrag::Run(std::uint8_t disk, std::uint32_t volumeStart, std::uint16_t writeFlags,
                            std::uint32_t reserved, const DefragOptions* options, std::uint8_t driveNumber) {
  if (reserved != 0) return ZNTFS_FAIL(80);
  if (!m_resumed) m_options = options;
  m_order = (m_options ? m_options->order.Get() : fatdefrag::kOrderDirsFirst) | fatdefrag::kOrderStartUp;
  m_driveLetter = driveNumber >= 1 && driveNumber <= 26 ? static_cast<char>('A' + driveNumber - 1) : '*';
  ZNTFS_RETURN_IF_ERROR(Prepare(disk, volumeStart, writeFlags));
  InitHostCallbacks();
  if (m_resumed) {
    // The last commit may be half written: it is written again. The record
    // comes from the disk: every move must lie in this volume.
    const FatDefragState s = LoadState();
    if (s.moveCount > kBatchMoves) return CoreCodeToError(fscore::kCodeBadRestartData);
    const auto inside = [&](std::uint32_t c, std::uint32_t n) {
      return c >= 2 && n >= 1 && c < m_clusterLimit && n <= m_clusterLimit - c;
    };
    std::vector<Move> moves;
    try {
      moves.reserve(kBatchMoves);
    } catch (const std::bad_alloc&) {
      return ZNTFS_FAIL(2);
    }
    for (std::uint32_t i = 0; i < s.moveCount; ++i) {
      const FatDefragMoveRecord& r = s.moves[i];
      Move m;
      m.source = r.source;
      m.target = r.target;
      m.count = r.count;
      m.predecessor = r.predecessor;
      m.successor = r.successor;
      m.entrySector = r.entrySector;
      m.entryOffset = r.entryOffset;
      m.flags = r.flags;
      // An entry lies in the root region or the data area, never in the
      // boot area or a table.
      const std::uint32_t entriesStart = m_fatType == fscore::kFatType32 ? m_firstDataSector : m_rootSector;
      const bool entryBad = (m.flags & kMoveHead) && (m.entrySector < entriesStart || m.entrySector >= m_totalSectors ||
                                                       m.entryOffset % 32 != 0 || m.entryOffset >= 512);
      if (!inside(m.source, m.count) || !inside(m.target, m.count) ||
          (m.predecessor != 0 && !inside(m.predecessor, 1)) || entryBad)
        return CoreCodeToError(fscore::kCodeBadRestartData);
      moves.push_back(m);
    }
    ReportText("(Restart enabled)\n");
    for (const Move& m : moves) ApplyToTable(m);
    ZNTFS_RETURN_IF_ERROR(WriteBatch(moves));
  }
  bool go = false;
  ZNTFS_RETURN_IF_ERROR(Analyse(0, 0, &go));
  if (!go || (m_options && m_options->analyseOnly)) return Finish(NtfsQuietStop);
  if (m_badClusters != 0) return fatdefrag::kBadClusters;
  Sort();
  if (Plan() == 0) {
    if (!m_resumed) FsAsk(fatdefrag::kQuestionNothingToMove, 0);
    return Finish(NtfsQuietStop);
  }
  // Data is only ever moved into free clusters: a volume without one is
  // refused before anything is written.
  std::uint32_t freeAt = 0, freeCount = 0;
  if (!FindFree(2, m_clusterLimit, 1, &freeAt, &freeCount)) return ZNTFS_FAIL(kNoFreeCluster);

  if (!m_resumed) {
    // The job and each move's commit go into the restart record, so that a
    // power loss leaves nothing half done. Without restart support (another
    // job's record is pending, or the first disk has no room for it) the
    // moves still keep the volume whole between two of them.
    FatDefragState s{};
    s.disk = disk;
    s.writeFlags = static_cast<std::uint8_t>(writeFlags);
    s.volumeStart = volumeStart;
    if (m_options) {
      s.hasOptions = 1;
      s.options = *m_options;
      s.options.analyseOnly = 0;
    }
    const bool inner = RestartDepth() > 0;
    if (RestartOpenBootDisk() == 0) {
      RestartData& r = RestartRecord();
      r.jobKind = fscore::kJobDefrag;
      StoreState(s);
      if (inner) {
        m_restart = RestartWriteRecord() == 0;
      } else if (RestartInstall() == 0) {
        m_restart = m_ownRestart = true;
      }
      if (!m_restart) r.jobKind = fscore::kJobNone;
    }
    ReportText(m_restart ? "(Restart enabled)\n" : "(Restart not available)\n");
  }

  const std::int64_t started = GetTimeSeconds();
  m_flags |= kMoving;
  SetDirty(true);
  ZNTFS_RETURN_IF_ERROR(WriteDirtyFat());
  if (SyncDrive(&m_drive) != 0) return ZNTFS_FAIL(CoreCodeToError(fscore::kCodeIoError));
  // A failure from here on leaves the volume marked dirty and the restart
  // record in place: the next start finishes the job.
  ZNTFS_RETURN_IF_ERROR(Layout());
  ZNTFS_RETURN_IF_ERROR(Finish(zerr::kSuccess));
  if (m_resumed) return zerr::kSuccess;
  std::int64_t elapsed = GetTimeSeconds() - started;
  while (elapsed < 0) elapsed += 86400;
  return Analyse(1, static_cast<std::uint32_t>(elapsed), &go);
}

void CFatDefrag::InitHostCallbacks() {
  m_hostUser = 0;
  m_toUtf8 = m_toUtf16 = nullptr;
  HostCallbackRequest request{};
  CHandleTable& handles = CHandleTable::Instance();
  const ZHandle h = handles.Add(&request, fscore::kHostCallbacksKind);
  const int answer = h ? FsAsk(fscore::kQuestionHostCallbacks, static_cast<int>(h)) : 0;
  handles.Remove(h);
  if (answer == 0 || request.userData == 0) return;
  m_hostUser = request.userData;
  m_toUtf8 = handles.Get<HostNameConverter>(request.utf16ToUtf8, fscore::kNameConverterKind);
  if (m_toUtf8) m_toUtf16 = handles.Get<HostNameConverter>(request.utf8ToUtf16, fscore::kNameConverterKind);
}

void CFatDefrag::MakePath(std::string* dest, std::size_t base, std::size_t room, bool isDirectory) {
  if (m_current.longName[0] == 0) return CFatVolume::MakePath(dest, base, room, isDirectory);
  dest->resize(std::min(base, dest->size()));
  if (room <= 2) return;
  char name[4 * 261 + 1] = {};
  if (m_toUtf8)
    m_toUtf8->convert(m_hostUser, m_current.longName, sizeof name - 1, name);
  else
    WideToAnsi(name, 261, m_current.longName);
  name[sizeof name - 1] = 0;
  std::string part = "\\";
  part += name;
  if (part.size() > room - 2) part.resize(room - 2);
  *dest += part;
}

EngineError CFatDefrag::Resume() {
  const FatDefragState s = LoadState();
  m_resumed = true;
  m_restart = true;
  // The record's job ends its restart support at whatever depth a start
  // takes it up: taken up as one job of an operation, its end clears only
  // its kind and the engine discards the record after what follows it.
  m_ownRestart = true;
  if (RestartOpenBootDisk() != 0) return CoreCodeToError(fscore::kCodeBadRestartData);
  m_ownOptions = s.options;
  m_options = s.hasOptions ? &m_ownOptions : nullptr;
  return Run(s.disk, s.volumeStart, s.writeFlags, 0, m_options, 0);
}

EngineError FatDefragment(std::uint8_t disk, std::uint32_t firstSector, bool verify, std::uint8_t driveNumber,
                          const DefragOptions* options) {
  std::unique_ptr<CFatDefrag> job(new (std::nothrow) CFatDefrag);
  if (!job) return zerr::kNoMemory;
  FsEnableCancel();
  const EngineError e = job->Run(disk, firstSector, verify ? bio::kAbsVerify : 0, 0, options, driveNumber);
  FsDisableCancel();
  return e == NtfsQuietStop ? zerr::kSuccess : e;
}

EngineError FatDefragResume() {
  std::unique_ptr<CFatDefrag> job(new (std::nothrow) CFatDefrag);
  if (!job) return zerr::kNoMemory;
  const EngineError e = job->Resume();
  return e == NtfsQuietStop ? zerr::kSuccess : e;
}

namespace {
// A defragmentation left pending in the restart record is finished by this
// engine in every program that links it.
[[maybe_unused]] const bool kResumeInstalled = (SetFsDefragResumeDriver(FatDefragResume), true);
}  // namespace

#undef ZNTFS_MODULE
