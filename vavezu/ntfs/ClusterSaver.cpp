// Restart support of the NTFS jobs and the write journal (ClusterSaver.h).
#include "vavezu/ntfs/ClusterSaver.h"

#include <cstdlib>
#include <cstring>

#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/RestartRecords.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/saver"

namespace {
// A save never journals more than this; a restart record that names a
// larger area did not come from this engine.
constexpr std::uint64_t kMaxCapacity = 1u << 20;

// A part of the restart record's engine state, and back.
template <typename T>
T LoadPart(std::size_t offset) {
  T part{};
  (void)LoadRecord(part, RestartRecord().engineState, sizeof RestartRecord().engineState, offset);
  return part;
}

template <typename T>
void StorePart(const T& part, std::size_t offset) {
  (void)StoreRecord(part, RestartRecord().engineState, sizeof RestartRecord().engineState, offset);
}

NtfsJournalState LoadJournalState() { return LoadPart<NtfsJournalState>(kJournalStateOffset); }
void StoreState(const NtfsJournalState& s) { StorePart(s, kJournalStateOffset); }

std::uint64_t TableClustersFor(std::uint64_t capacity, std::uint32_t clusterSize) {
  return (capacity * 8 + clusterSize - 1) / clusterSize;
}

std::uint64_t Mix(std::uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdull;
  v ^= v >> 33;
  return v;
}

// The job copy of the restart record, as the core's resume reads it back:
// the record's head (disk, type, options, placement), its sizes, and its
// file-system fields from the reserved sectors to the type code.
void StoreJobCopy(const FsJobParams& job, RestartData& r) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&job);
  std::uint8_t* c = r.jobCopy;
  const std::uint8_t keep = c[2] & 0x80;
  std::memset(c, 0, sizeof r.jobCopy);
  c[0] = raw[0];
  c[1] = raw[1];
  c[2] = static_cast<std::uint8_t>((raw[2] & 0x7F) | keep);
  std::memcpy(c + 4, raw + 12, 16);
  std::memcpy(c + 20, raw + 34, 20);
  c[40] = static_cast<std::uint8_t>(job.osCode.Get() & 0xFF);
}
}  // namespace

NtfsRestartArea LoadRestartArea() { return LoadPart<NtfsRestartArea>(kRestartAreaOffset); }
void StoreRestartArea(const NtfsRestartArea& area) { StorePart(area, kRestartAreaOffset); }

CClusterSaver::~CClusterSaver() { Release(); }

void CClusterSaver::NoteMftRunsRewritten() {
  if (!m_on) return;
  NtfsRestartArea a = LoadRestartArea();
  a.mftRunsRewritten = 1;
  StoreRestartArea(a);
}

bool CClusterSaver::IsActive() const { return LoadJournalState().setUp != 0; }

// ---- restart support ----

EngineError CClusterSaver::EnableRestart(const FsJobParams* job) {
  if (m_on) return zerr::kSuccess;
  if (!job) return ZNTFS_FAIL(51);
  // The restart record and the saved master boot record go into sectors of
  // the first disk that a volume starting there holds itself.
  if (job->disk == 0x80 && job->firstSector <= fscore::kSavedMbrSector)
    return ZNTFS_PASS(CoreCodeToError(fscore::kCodeDenied));
  RestartData& r = RestartRecord();
  r.jobKind = fscore::kJobResize;
  r.restartFlags &= static_cast<std::uint8_t>(~fscore::kRestartTempFiles);
  StoreJobCopy(*job, r);
  // An outer job (the partition object's) has opened the boot disk already.
  if (RestartDepth() == 0 && RestartOpenBootDisk() != 0) return ZNTFS_FAIL(52);
  if (const int code = RestartInstall()) {
    RestartRemove();
    return ZNTFS_PASS(CoreCodeToError(static_cast<std::uint32_t>(code)));
  }
  m_on = true;
  ZNTFS_RETURN_IF_ERROR(SetProgress(1, 0));
  NtfsReportMessage(774);
  return zerr::kSuccess;
}

EngineError CClusterSaver::SetProgress(std::uint32_t step, std::uint32_t position) {
  if (!m_on) return zerr::kSuccess;
  if (const EngineError code = RestartSetProgress(step, position)) return ZNTFS_PASS(CoreCodeToError(code));
  return zerr::kSuccess;
}

EngineError CClusterSaver::Flush() {
  if (!m_on) return zerr::kSuccess;
  if (const int code = RestartWriteRecord()) return ZNTFS_PASS(CoreCodeToError(static_cast<std::uint32_t>(code)));
  return zerr::kSuccess;
}

bool CClusterSaver::Close() {
  if (!m_on) return false;
  m_on = false;
  return RestartRemove();
}

EngineError CClusterSaver::Resume() {
  if (RestartRecord().jobKind != fscore::kJobResize) return ZNTFS_FAIL(52);
  const std::uint32_t cluster = m_volume->clusterSize;
  if (cluster == 0) return ZNTFS_FAIL(51);
  const NtfsJournalState s = LoadJournalState();
  if (s.setUp) {
    // The record comes from the disk: the area it names must be one this
    // engine could have made, inside the partition, before anything is
    // read from it or written home.
    const std::uint64_t capacity = s.capacity, table = s.tableClusters, start = s.areaStart;
    const std::uint64_t clusters = m_volume->partitionSectors / std::max(1u, m_volume->sectorsPerCluster);
    if (capacity == 0 || capacity > kMaxCapacity || table != TableClustersFor(capacity, cluster) ||
        s.committedCount > capacity || start == 0 || start > clusters || table + capacity > clusters - start)
      return ZNTFS_FAIL(52);
  }
  if (RestartOpenBootDisk() != 0) return ZNTFS_FAIL(52);
  m_on = true;
  if (!s.setUp) return zerr::kSuccess;
  ZNTFS_RETURN_IF_ERROR(Allocate(s.capacity, s.tableClusters));
  m_areaStart = CUInt64::FromValue(s.areaStart);
  if (!s.committed) {
    // Cut before the commit point: nothing of the journal reached a home
    // cluster, and it is dropped, with the $MFT run list it carried.
    m_count = 0;
    NtfsRestartArea a = LoadRestartArea();
    a.mftRunsRewritten = 0;
    StoreRestartArea(a);
    return zerr::kSuccess;
  }
  m_count = s.committedCount;
  const std::uint64_t used = TableClustersFor(m_count, cluster);
  if (used) ZNTFS_RETURN_IF_ERROR(Io(m_areaStart.Value(), used, m_table, false));
  return ZNTFS_PASS(Replay());
}

// ---- the save area ----

EngineError CClusterSaver::Allocate(std::uint64_t capacity, std::uint64_t tableClusters) {
  Release();
  const std::uint32_t cluster = m_volume->clusterSize;
  std::uint64_t size = 16;
  while (size < 2 * capacity) size <<= 1;
  m_table = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(tableClusters), cluster));
  m_clusterBuffer = static_cast<std::uint8_t*>(std::malloc(cluster));
  m_indexKeys = static_cast<std::uint64_t*>(std::calloc(static_cast<std::size_t>(size), sizeof(std::uint64_t)));
  m_indexSlots = static_cast<std::uint64_t*>(std::calloc(static_cast<std::size_t>(size), sizeof(std::uint64_t)));
  if (!m_table || !m_clusterBuffer || !m_indexKeys || !m_indexSlots) {
    Release();
    return ZNTFS_FAIL(2);
  }
  m_indexSize = size;
  m_capacity = CUInt64::FromValue(capacity);
  m_tableClusters = CUInt64::FromValue(tableClusters);
  m_count = 0;
  return zerr::kSuccess;
}

void CClusterSaver::Release() {
  std::free(m_table);
  std::free(m_clusterBuffer);
  std::free(m_indexKeys);
  std::free(m_indexSlots);
  m_table = m_clusterBuffer = nullptr;
  m_indexKeys = m_indexSlots = nullptr;
  m_indexSize = 0;
  m_count = 0;
  m_capacity = m_tableClusters = m_areaStart = CUInt64(0u);
}

EngineError CClusterSaver::Create(const CUInt64& capacity) {
  if (m_count) return ZNTFS_FAIL(50);
  const std::uint32_t cluster = m_volume->clusterSize;
  if (cluster == 0 || capacity == 0u || capacity.Value() > kMaxCapacity) return ZNTFS_FAIL(51);
  const std::uint64_t table = TableClustersFor(capacity.Value(), cluster);
  ZNTFS_RETURN_IF_ERROR(Allocate(capacity.Value(), table));
  CUInt64 first(0u);
  const CUInt64 whole = CUInt64::FromValue(table + capacity.Value());
  if (const EngineError e = m_volume->FindFreeRangeAtEnd(first, whole)) {
    Release();
    return ZNTFS_PASS(e);
  }
  m_areaStart = first;
  // In use from now on: in the on-disk image, so the transfer guard lets
  // the journal's own writes through, and in the working bitmap, so no
  // allocation hands the clusters out.
  m_volume->MarkClustersUsed(first, whole, 0);
  m_volume->MarkClustersUsed(first, whole, 2);
  NtfsJournalState s{};
  s.areaStart = first.Value();
  s.capacity = capacity.Value();
  s.tableClusters = table;
  s.setUp = 1;
  StoreState(s);
  return ZNTFS_PASS(Flush());
}

EngineError CClusterSaver::Io(std::uint64_t lcn, std::uint64_t count, void* buffer, bool write) {
  return m_volume->ClusterIo(CUInt64::FromValue(lcn), CUInt64::FromValue(count), buffer,
                             write ? ntfs::kWrite : ntfs::kRead, 0);
}

// ---- the index of journalled clusters ----

std::int64_t CClusterSaver::Find(std::uint64_t lcn) const {
  if (!m_indexSize) return -1;
  const std::uint64_t mask = m_indexSize - 1;
  for (std::uint64_t i = Mix(lcn) & mask;; i = (i + 1) & mask) {
    if (m_indexKeys[i] == 0) return -1;
    if (m_indexKeys[i] == lcn + 1) return static_cast<std::int64_t>(m_indexSlots[i]);
  }
}

void CClusterSaver::Index(std::uint64_t lcn, std::uint64_t slot) {
  const std::uint64_t mask = m_indexSize - 1;
  std::uint64_t i = Mix(lcn) & mask;
  while (m_indexKeys[i] != 0 && m_indexKeys[i] != lcn + 1) i = (i + 1) & mask;
  m_indexKeys[i] = lcn + 1;
  m_indexSlots[i] = slot;
}

void CClusterSaver::ClearIndex() {
  if (m_indexSize) std::memset(m_indexKeys, 0, static_cast<std::size_t>(m_indexSize) * sizeof(std::uint64_t));
}

bool CClusterSaver::Contains(const CUInt64& firstLcn, const CUInt64& count) const {
  if (!IsJournalling() || m_count == 0 || count == 0u) return false;
  const std::uint64_t first = firstLcn.Value(), n = count.Value();
  // Whichever is shorter: the range or the journal.
  if (n <= m_count) {
    for (std::uint64_t c = first; c < first + n; ++c)
      if (Find(c) >= 0) return true;
    return false;
  }
  for (std::uint64_t i = 0; i < m_count; ++i) {
    const std::uint64_t home = zbits::GetLE64(m_table + 8 * i);
    if (home >= first && home - first < n) return true;
  }
  return false;
}

// ---- journalled transfers ----

EngineError CClusterSaver::Write(const CUInt64& firstLcn, const CUInt64& count, const void* buffer) {
  if (!IsJournalling() || count == 0u) return zerr::kSuccess;
  const std::uint64_t n = count.Value();
  if (n > m_capacity.Value() - m_count) return ZNTFS_FAIL(50);
  const std::uint64_t at = m_areaStart.Value() + m_tableClusters.Value() + m_count;
  ZNTFS_RETURN_IF_ERROR(Io(at, n, const_cast<void*>(buffer), true));
  for (std::uint64_t i = 0; i < n; ++i) {
    zbits::PutLE64(m_table + 8 * (m_count + i), firstLcn.Value() + i);
    Index(firstLcn.Value() + i, m_count + i);
  }
  m_count += n;
  return zerr::kSuccess;
}

EngineError CClusterSaver::Read(const CUInt64& firstLcn, const CUInt64& count, void* buffer) {
  if (!IsJournalling()) return zerr::kSuccess;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint32_t cluster = m_volume->clusterSize;
  const std::uint64_t first = firstLcn.Value(), n = count.Value();
  const std::uint64_t journal = m_areaStart.Value() + m_tableClusters.Value();
  // Home clusters in runs, journalled ones one at a time from their newest
  // journal cluster.
  for (std::uint64_t i = 0; i < n;) {
    const std::int64_t slot = Find(first + i);
    if (slot >= 0) {
      ZNTFS_RETURN_IF_ERROR(Io(journal + static_cast<std::uint64_t>(slot), 1, out + i * cluster, false));
      ++i;
      continue;
    }
    std::uint64_t run = 1;
    while (i + run < n && Find(first + i + run) < 0) ++run;
    ZNTFS_RETURN_IF_ERROR(Io(first + i, run, out + i * cluster, false));
    i += run;
  }
  return zerr::kSuccess;
}

void CClusterSaver::SettleMftRuns() {
  // A new $MFT run list that went home with this commit is the valid one
  // from now on.
  NtfsRestartArea a = LoadRestartArea();
  if (a.mftRunsRewritten) a.newMftRunsValid = 1;
  a.mftRunsRewritten = 0;
  StoreRestartArea(a);
}

EngineError CClusterSaver::Commit() {
  if (!IsJournalling()) return zerr::kSuccess;
  if (m_count == 0) {
    // Nothing journalled: a rewritten $MFT list is home already.
    if (!LoadRestartArea().mftRunsRewritten) return zerr::kSuccess;
    SettleMftRuns();
    return ZNTFS_PASS(Flush());
  }
  NtfsJournalState s = LoadJournalState();
  if (!s.committed) {
    // The commit point: the table on disk, then the record that says how
    // many journal clusters it names. Each write is flushed when restart
    // support is on, so the record never gets ahead of the table.
    ZNTFS_RETURN_IF_ERROR(Io(m_areaStart.Value(), TableClustersFor(m_count, m_volume->clusterSize), m_table, true));
    s.committedCount = m_count;
    s.committed = 1;
    StoreState(s);
    ZNTFS_RETURN_IF_ERROR(Flush());
  }
  return ZNTFS_PASS(Replay());
}

EngineError CClusterSaver::Replay() {
  const std::uint64_t journal = m_areaStart.Value() + m_tableClusters.Value();
  // In order, so the newest data of a cluster written twice ends up home;
  // repeating the copy gives the same result.
  for (std::uint64_t i = 0; i < m_count; ++i) {
    ZNTFS_RETURN_IF_ERROR(Io(journal + i, 1, m_clusterBuffer, false));
    ZNTFS_RETURN_IF_ERROR(Io(zbits::GetLE64(m_table + 8 * i), 1, m_clusterBuffer, true));
  }
  m_count = 0;
  ClearIndex();
  NtfsJournalState s = LoadJournalState();
  s.committedCount = 0;
  s.committed = 0;
  StoreState(s);
  SettleMftRuns();
  return ZNTFS_PASS(Flush());
}

#undef ZNTFS_MODULE
