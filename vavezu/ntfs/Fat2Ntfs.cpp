// The FAT-to-NTFS conversion: preparation from the FAT boot sector, the
// reading of FAT directories and chains, the consistency check and the plan.
#include "vavezu/ntfs/Fat2Ntfs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bio/BlockDevices.h"
#include "common/Bitmap.h"
#include "engine/model/ModelEnv.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fat/FatCache.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsUpcase.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/fat2ntfs"

namespace {
constexpr EngineError kStructure = 65560;  // the FAT and its tree disagree
constexpr EngineError kDirError = 65569;   // a directory entry or chain is unsound
constexpr EngineError kNoSpace = 65561;
constexpr std::uint32_t kShiftSectors = 254;  // the move buffer

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) { return Le16(p) | static_cast<std::uint32_t>(Le16(p + 2)) << 16; }

#define ZFAT_FAIL(pub, internal) ::NtfsFailAs((pub), (internal), ZNTFS_MODULE, __LINE__)
// "The short name "%s" holds a byte the DOS code page does not define..."
constexpr std::uint32_t kMsgShortName = 2440;
}  // namespace

// ---- shared with the other direction ----

NtfsConvertState LoadConvertState() {
  NtfsConvertState s{};
  std::memcpy(&s, RestartRecord().engineState + kConvertStateOffset, sizeof s);
  return s;
}

void StoreConvertState(const NtfsConvertState& s) {
  static_assert(kConvertStateOffset + sizeof(NtfsConvertState) <= sizeof RestartData{}.engineState);
  NtfsConvertState marked = s;
  if (marked.kind) std::memcpy(marked.mark, kConvertMark, sizeof marked.mark);
  std::memcpy(RestartRecord().engineState + kConvertStateOffset, &marked, sizeof marked);
}

std::uint32_t ConvertChecksum(const std::uint8_t* data, std::uint64_t bytes) {
  // Adler-32: the sums are reduced every 5,552 bytes, the most that cannot
  // overflow 32 bits, rather than at every byte.
  constexpr std::uint32_t kMod = 65521;
  constexpr std::uint64_t kBlock = 5552;
  std::uint32_t a = 1, b = 0;
  while (bytes) {
    const std::uint64_t n = std::min(bytes, kBlock);
    for (std::uint64_t i = 0; i < n; ++i) {
      a += data[i];
      b += a;
    }
    a %= kMod;
    b %= kMod;
    data += n;
    bytes -= n;
  }
  return b << 16 | a;
}

EngineError BeginConversionRestart(CClusterSaver& saver, const FsJobParams* job, bool resumed, std::uint8_t kind) {
  NtfsConvertState s{};
  s.kind = kind;
  s.step = 1;
  if (!resumed) {
    // Into the record the installation writes: the record after it that
    // says step 1 is then the last one this start needs.
    StoreConvertState(s);
    if (const EngineError e = saver.EnableRestart(job)) {
      StoreConvertState(NtfsConvertState{});
      return ZNTFS_PASS(e);
    }
  } else {
    ZNTFS_RETURN_IF_ERROR(saver.Resume());
  }
  StoreConvertState(s);
  ZNTFS_RETURN_IF_ERROR(saver.SetProgress(1, 0));
  return ZNTFS_PASS(saver.Flush());
}

EngineError RecordConversionFinish(CClusterSaver& saver, std::uint8_t kind, std::uint64_t lcn, std::uint64_t clusters,
                                   std::uint64_t bytes, std::uint32_t checksum, std::uint32_t sectorsPerCluster) {
  NtfsConvertState s{};
  s.kind = kind;
  s.step = 2;
  s.saveLcn = lcn;
  s.saveClusters = clusters;
  s.saveBytes = bytes;
  s.checksum = checksum;
  ntfs::Put32(s.rest, 0, sectorsPerCluster);
  StoreConvertState(s);
  ZNTFS_RETURN_IF_ERROR(saver.SetProgress(2, 0));
  return ZNTFS_PASS(saver.Flush());
}

EngineError EndConversion(CClusterSaver* saver, const DriveParams& drive) {
  if (SyncDrive(&drive) != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError));
  StoreConvertState(NtfsConvertState{});
  const bool failed = saver ? saver->Close() : RestartRemove();
  return failed ? ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)) : zerr::kSuccess;
}

EngineError AbandonConversion(CClusterSaver& saver, EngineError error) {
  if (!saver.IsOn() || LoadConvertState().step >= 2) return error;
  StoreConvertState(NtfsConvertState{});
  (void)saver.Close();
  return error;
}

namespace {
constexpr std::uint64_t kNt1980 = 0x01A8E79FE1D58000ull;
constexpr std::uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
}  // namespace

std::uint64_t DosTimeToNtTime(std::uint16_t date, std::uint16_t time, std::int64_t bias) {
  const std::uint32_t day = date & 31, month = (date >> 5) & 15, years = (date >> 9) & 127;
  const std::uint32_t seconds = (time & 31) * 2, minutes = (time >> 5) & 63, hours = time >> 11;
  std::uint64_t days = years * 365ull + (years + 3) / 4;
  for (std::uint32_t m = 1; m < month && m <= 12; ++m) days += kMonthDays[m - 1];
  if (month > 2 && years % 4 == 0) ++days;
  if (day) days += day - 1;
  const std::uint64_t t = (days * 86400 + hours * 3600ull + minutes * 60ull + seconds) * 10000000ull + kNt1980;
  if (bias >= 0 && static_cast<std::uint64_t>(bias) >= t) return 0;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(t) - bias);
}

void NtTimeToDosTime(std::uint16_t* date, std::uint16_t* time, std::uint64_t ntTime, std::int64_t bias) {
  std::uint64_t t = static_cast<std::uint64_t>(static_cast<std::int64_t>(ntTime) + bias);
  t = t > kNt1980 ? t - kNt1980 : 0;
  t = (t + 10000000) / 20000000;
  std::uint32_t year = 0;
  for (;;) {
    const std::uint64_t len = (year % 4 == 0) ? 15811200 : 15768000;
    if (t < len || year >= 127) break;
    t -= len;
    ++year;
  }
  std::uint32_t month = 0;
  for (; month < 11; ++month) {
    const std::uint64_t len = (kMonthDays[month] + (month == 1 && year % 4 == 0 ? 1 : 0)) * 43200ull;
    if (t < len) break;
    t -= len;
  }
  const std::uint32_t day = static_cast<std::uint32_t>(t / 43200) + 1;
  t %= 43200;
  const std::uint32_t hour = static_cast<std::uint32_t>(t / 1800);
  t %= 1800;
  *date = static_cast<std::uint16_t>(day | (month + 1) << 5 | year << 9);
  *time = static_cast<std::uint16_t>(t % 30 | (t / 30) << 5 | hour << 11);
}

// ---- the object ----

CFat2Ntfs::CFat2Ntfs() : m_name1(this), m_name2(this) {
  mode = ntfs::kModeFromFat;
  m_name1.AddRef();
  m_name2.AddRef();
}

CFat2Ntfs::~CFat2Ntfs() {
  m_name1.Release();
  m_name2.Release();
}

std::uint64_t CFat2Ntfs::ClusterToSector(std::uint32_t cluster) const {
  return std::uint64_t{cluster - 2} * m_fatSpc + m_dataSector;
}
std::uint64_t CFat2Ntfs::ClusterToLcn(std::uint32_t cluster) const {
  // The data area starts on a new cluster (after the shift, when one is
  // needed), so no division is needed per cluster.
  return std::uint64_t{cluster - 2} * m_ntfsPerFat + m_dataLcn;
}
std::uint32_t CFat2Ntfs::MapCluster(std::uint32_t cluster) const {
  const auto it = m_relocations.find(cluster);
  return it == m_relocations.end() ? cluster : it->second;
}

// ---- preparation ----

EngineError CFat2Ntfs::Prepare(int disk, std::uint64_t first, std::uint64_t total, std::uint32_t ntfsSpc,
                               std::uint64_t hidden, std::uint16_t flags, const char* label, bool restart) {
  DriveParams drive{};
  if (const EngineError e = GetDriveParameters(disk, &drive, 0)) return ZNTFS_PASS(e);
  std::uint8_t boot[512];
  if (const EngineError e = AbsRW(bio::kAbsRetry, &drive, first, 1, boot)) return ZNTFS_PASS(CoreCodeToError(e));
  if (Le16(boot + 510) != 0xAA55 || Le16(boot + 11) != 512) return ZFAT_FAIL(kStructure, 101);
  m_fatSpc = boot[13];
  m_reserved = Le16(boot + 14);
  m_fatCount = boot[16];
  m_rootEntries = Le16(boot + 17);
  const std::uint32_t fat16Size = Le16(boot + 22);
  m_fatSectors = fat16Size ? fat16Size : Le32(boot + 36);
  m_fatTotalSectors = Le16(boot + 19) ? Le16(boot + 19) : Le32(boot + 32);
  if (m_fatSpc == 0 || (m_fatSpc & (m_fatSpc - 1)) || m_reserved == 0 || m_fatCount == 0 || m_fatSectors == 0)
    return ZFAT_FAIL(kStructure, 101);
  const std::uint64_t rootSectors = (std::uint64_t{m_rootEntries} * 32 + 511) / 512;
  m_rootSector = m_reserved + std::uint64_t{m_fatCount} * m_fatSectors;
  m_firstDataSector = m_rootSector + rootSectors;
  m_dataSector = m_firstDataSector;
  if (m_firstDataSector >= m_fatTotalSectors || m_fatTotalSectors > total) return ZFAT_FAIL(kStructure, 55);
  const std::uint64_t clusters = (m_fatTotalSectors - m_firstDataSector) / m_fatSpc;
  if (clusters == 0 || clusters > 0x0FFFFFF0) return ZFAT_FAIL(zerr::kInternal, 55);
  // The type follows from the cluster count, as the published format
  // defines it; the type text in the boot sector decides nothing.
  m_fatType = clusters < 4085 ? 1 : clusters < 65525 ? 0 : 2;
  if ((m_fatType == 2) != (m_rootEntries == 0) || (m_fatType == 2 && fat16Size != 0)) return ZFAT_FAIL(kStructure, 101);
  m_clusterLimit = static_cast<std::uint32_t>(clusters + 2);
  // The FAT must hold an entry for every cluster.
  const std::uint64_t entryBits = m_fatType == 2 ? 32 : m_fatType == 0 ? 16 : 12;
  if (std::uint64_t{m_fatSectors} * 512 * 8 / entryBits < m_clusterLimit) return ZFAT_FAIL(kStructure, 101);
  m_rootCluster = m_fatType == 2 ? Le32(boot + 44) : 0;
  if (m_fatType == 2 && (m_rootCluster < 2 || m_rootCluster >= m_clusterLimit)) return ZFAT_FAIL(kStructure, 101);
  if (m_fatType == 2) m_rootSector = ClusterToSector(m_rootCluster);
  if (ntfsSpc == 0) {
    // The largest cluster of at most 4 KiB that the FAT's clusters and its
    // data area both divide into.
    ntfsSpc = std::min<std::uint32_t>(m_fatSpc, 8);
    while (ntfsSpc > 1 && m_firstDataSector % ntfsSpc) ntfsSpc /= 2;
  }
  if (ntfsSpc > m_fatSpc || m_fatSpc % ntfsSpc) return ZFAT_FAIL(zerr::kInternal, 80);
  // A data area out of line with the new clusters moves down by the rest.
  m_shift = static_cast<std::uint32_t>(m_firstDataSector % ntfsSpc);
  m_shiftMoved = false;
  // The NTFS boot file needs the first 16 sectors.
  if (m_firstDataSector - m_shift < ntfs::kBootAreaBytes / 512) return ZFAT_FAIL(kStructure, 101);
  m_ntfsPerFat = m_fatSpc / ntfsSpc;
  m_dataLcn = (m_firstDataSector - m_shift) / ntfsSpc;
  std::memcpy(m_fatLabel, boot + (m_fatType == 2 ? 71 : 43), 11);
  m_haveJobLabel = false;
  if (label)
    for (int i = 0; i < 11 && label[i]; ++i) m_haveJobLabel = m_haveJobLabel || label[i] != ' ';
  (void)InitHostCallbacks(false, false);
  ZNTFS_RETURN_IF_ERROR(SetupGeometry(disk, first, ntfsSpc, total, hidden, flags, m_haveJobLabel ? label : nullptr,
                                      0x0102, 1024));
  ZNTFS_RETURN_IF_ERROR(rootIndex.SetTreeCapacity(indexBlockSize - 112));
  restartWanted = restart ? 1 : 0;
  // Writes are synced at the points the restart record moves on, not one
  // by one: until then they go where nothing of the FAT volume lies.
  targetDrive.ioFlags = targetDrive.ioFlags | bio::kIoNoFlush;
  sourceDrive.ioFlags = sourceDrive.ioFlags | bio::kIoNoFlush;
  // The FAT, first copy, into memory in the 28-bit value space. FAT32's
  // entries are that already but for their top bits: read in place, only
  // as far as the clusters go.
  if (m_fatType == 2) {
    const auto sectors = static_cast<std::uint32_t>((std::uint64_t{m_clusterLimit} * 4 + 511) / 512);
    m_fat.resize(std::size_t{sectors} * 128);
    if (const EngineError e = AbsRW(bio::kAbsRetry, &sourceDrive, first + m_reserved, sectors, m_fat.data()))
      return ZNTFS_PASS(CoreCodeToError(e));
    m_fat.resize(m_clusterLimit);
    for (std::uint32_t& v : m_fat) v = Le32(reinterpret_cast<const std::uint8_t*>(&v)) & 0x0FFFFFFF;
  } else {
    std::vector<std::uint8_t> raw(std::size_t{m_fatSectors} * 512);
    if (const EngineError e = AbsRW(bio::kAbsRetry, &sourceDrive, first + m_reserved, m_fatSectors, raw.data()))
      return ZNTFS_PASS(CoreCodeToError(e));
    m_fat.assign(m_clusterLimit, 0);
    for (std::uint32_t c = 0; c < m_clusterLimit; ++c) m_fat[c] = FatGetEntry(c, m_fatType, raw.data());
  }
  m_used.assign((std::size_t{m_clusterLimit} + 7) / 8, 0);
  m_chains.clear();
  m_directories.clear();
  if (m_shift) PlanShiftRelocations();
  return zerr::kSuccess;
}

std::uint32_t CFat2Ntfs::RelocationTarget() const {
  const auto taken = [&](std::uint32_t t) {
    for (const auto* map : {&m_relocations, &m_shiftRelocations})
      for (const auto& r : *map)
        if (r.first == t || r.second == t) return true;
    return false;
  };
  for (std::uint32_t t = m_clusterLimit - 1; t >= 3; --t) {
    if (m_fat[t] != 0 || m_fat[t - 1] == 0x0FFFFFF7 || BitmapTest32(t, m_used.data()) ||
        (ClusterToSector(t) + m_fatSpc) / sectorsPerCluster > totalClusters.Value() || taken(t))
      continue;
    return t;
  }
  return 0;
}

void CFat2Ntfs::PlanShiftRelocations() {
  // The targets follow from the FAT alone, which stays as it is until the
  // conversion ends: a resumed job finds the same ones again.
  m_shiftRelocations.clear();
  for (std::uint32_t c = 2; c < m_clusterLimit; ++c) {
    const bool used = m_fat[c] >= 2 && m_fat[c] != 0x0FFFFFF7;
    if (!used || (c != 2 && m_fat[c - 1] != 0x0FFFFFF7)) continue;
    // Without a target the shift cannot start; the plan then says so.
    const std::uint32_t t = RelocationTarget();
    m_shiftRelocations[c] = t;
  }
}

bool CFat2Ntfs::ShiftMoves(std::uint32_t c) const {
  const bool used = m_fat[c] >= 2 && m_fat[c] != 0x0FFFFFF7;
  if (used) return m_shiftRelocations.count(c) == 0;
  for (const auto& r : m_shiftRelocations)
    if (r.second == c) return true;
  return false;
}

// ---- the alignment shift ----

bool CFat2Ntfs::ShiftBegun() const {
  if (m_shift == 0) return false;
  const NtfsConvertState s = LoadConvertState();
  if (s.kind != kConvertFromFat || s.step != 1 || std::memcmp(s.mark, kConvertMark, sizeof s.mark) != 0) return false;
  FatShiftState st{};
  std::memcpy(&st, s.rest, sizeof st);
  return st.sectors != 0;
}

EngineError CFat2Ntfs::RecordShift(const FatShiftState& st) {
  if (!saver.IsOn()) return zerr::kSuccess;
  NtfsConvertState s{};
  s.kind = kConvertFromFat;
  s.step = 1;
  std::memcpy(s.rest, &st, sizeof st);
  StoreConvertState(s);
  ZNTFS_RETURN_IF_ERROR(saver.SetProgress(1, st.position));
  return ZNTFS_PASS(saver.Flush());
}

EngineError CFat2Ntfs::Abandon(EngineError e) { return m_shiftMoved ? e : AbandonConversion(saver, e); }

EngineError CFat2Ntfs::ShiftChunk(std::uint32_t first, std::uint32_t count, std::uint32_t step, FatShiftState& st) {
  const std::uint64_t sector = std::uint64_t{first - 2} * m_fatSpc + m_firstDataSector;
  const std::uint64_t sectors = std::uint64_t{count} * m_fatSpc;
  if (sectors == 0 || sectors > kShiftSectors || first < 2 || sector < m_shift) return ZFAT_FAIL(zerr::kInternal, 80);
  const auto n = static_cast<std::uint32_t>(sectors);
  const bool restart = saver.IsOn();
  const std::uint32_t writeMode = bio::kAbsWrite | bio::kAbsRetry | writeFlags;
  m_sectorBuffer.resize(kShiftSectors * 512);
  std::uint8_t* buffer = m_sectorBuffer.data();
  if (step & 1) {
    if (const EngineError e = AbsRW(bio::kAbsRetry, &sourceDrive, startSector + st.saveSector, n, buffer))
      return ZNTFS_PASS(CoreCodeToError(e));
  } else {
    if (const EngineError e = AbsRW(bio::kAbsRetry, &sourceDrive, startSector + sector, n, buffer))
      return ZNTFS_PASS(CoreCodeToError(e));
    if (restart) {
      // The copy is on the disk before the record says it is there; the
      // home write overlaps the chunk's old place.
      if (const EngineError e = AbsRW(writeMode, &targetDrive, startSector + st.saveSector, n, buffer))
        return ZNTFS_PASS(CoreCodeToError(e));
      if (SyncDrive(&targetDrive) != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError));
      st.position = step + 1;
      ZNTFS_RETURN_IF_ERROR(RecordShift(st));
    }
  }
  m_shiftMoved = true;
  if (const EngineError e = AbsRW(writeMode, &targetDrive, startSector + sector - m_shift, n, buffer))
    return ZNTFS_PASS(CoreCodeToError(e));
  if (!restart) return zerr::kSuccess;
  // Moved before the save area takes the next chunk.
  if (SyncDrive(&targetDrive) != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError));
  st.position = (step & 1) ? step + 1 : step + 2;
  return RecordShift(st);
}

EngineError CFat2Ntfs::ShiftData(const FsJobParams* job, bool resumed) {
  if (m_shift == 0) return zerr::kSuccess;
  FatShiftState st{};
  const bool begun = resumed && ShiftBegun();
  if (begun) {
    const NtfsConvertState s = LoadConvertState();
    std::memcpy(&st, s.rest, sizeof st);
    // The record comes from the disk: its shift must be this volume's and
    // its save area inside the data area.
    const std::uint64_t area = std::uint64_t{kShiftSectors / m_fatSpc} * m_fatSpc;
    if (st.sectors != m_shift || (!st.done && (st.saveSector < m_firstDataSector ||
                                               st.saveSector + area > m_fatTotalSectors)))
      return ZFAT_FAIL(zerr::kInternal, 52);
  }
  // The record restart support installs names the conversion already: a
  // cut before the shift's own record takes the job up as a conversion.
  if (restartWanted) {
    if (resumed) ZNTFS_RETURN_IF_ERROR(saver.Resume());
    else ZNTFS_RETURN_IF_ERROR(BeginConversionRestart(saver, job, false, kConvertFromFat));
  }
  if (!begun) {
    // The copies are on the disk before the first chunk moves over their
    // sources; a job cut before that copies them again.
    for (const auto& r : m_shiftRelocations) {
      if (r.second == 0) return Abandon(ZFAT_FAIL(kNoSpace, 42));
      m_sectorBuffer.resize(std::size_t{m_fatSpc} * 512);
      if (const EngineError e = AbsRW(bio::kAbsRetry, &sourceDrive, startSector + ClusterToSector(r.first), m_fatSpc,
                                      m_sectorBuffer.data()))
        return Abandon(ZNTFS_PASS(CoreCodeToError(e)));
      if (const EngineError e = AbsRW(bio::kAbsWrite | bio::kAbsRetry | writeFlags, &targetDrive,
                                      startSector + ClusterToSector(r.second), m_fatSpc, m_sectorBuffer.data()))
        return Abandon(ZNTFS_PASS(CoreCodeToError(e)));
    }
    if (!m_shiftRelocations.empty() && SyncDrive(&targetDrive) != zerr::kSuccess)
      return Abandon(ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError)));
  }
  for (const auto& r : m_shiftRelocations) m_relocations[r.first] = r.second;
  if (begun && st.done) {
    m_shiftMoved = true;
    m_dataSector = m_firstDataSector - m_shift;
    return zerr::kSuccess;
  }
  const std::uint32_t chunkClusters = kShiftSectors / m_fatSpc;
  if (!begun) {
    st = FatShiftState{};
    st.sectors = m_shift;
    if (saver.IsOn()) {
      // The save area: free clusters, the highest run, not followed by a
      // used cluster (the shift writes over the end of the cluster before
      // each moved one).
      std::uint32_t found = 0, run = 0;  // run: free clusters from c up
      for (std::uint32_t c = m_clusterLimit; c-- > 2;) {
        run = m_fat[c] == 0 && !ShiftMoves(c) ? run + 1 : 0;
        if (run > chunkClusters || (run == chunkClusters && c + run == m_clusterLimit)) {
          found = c;
          break;
        }
      }
      if (!found) return Abandon(ZFAT_FAIL(kNoSpace, 49));
      st.saveSector = std::uint64_t{found - 2} * m_fatSpc + m_firstDataSector;
    }
    if (const EngineError e = RecordShift(st)) return Abandon(e);
  }
  NtfsReportMessage(790);
  const std::uint32_t p = st.position;
  std::uint32_t k = 0;
  for (std::uint32_t c = 2; c < m_clusterLimit;) {
    const auto used = [&](std::uint32_t x) { return ShiftMoves(x); };
    if (!used(c)) {
      ++c;
      continue;
    }
    std::uint32_t n = 1;
    while (c + n < m_clusterLimit && n < chunkClusters && used(c + n)) ++n;
    EngineError e = zerr::kSuccess;
    if (p == k + 1)
      e = ShiftChunk(c, n, k + 1, st);
    else if (p < k + 2)
      e = ShiftChunk(c, n, k, st);
    if (e != zerr::kSuccess) return Abandon(e);
    c += n;
    k += 2;
  }
  m_shiftMoved = true;
  if (SyncDrive(&targetDrive) != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(fscore::kCodeIoError));
  st.done = 1;
  ZNTFS_RETURN_IF_ERROR(RecordShift(st));
  m_dataSector = m_firstDataSector - m_shift;
  return zerr::kSuccess;
}

// ---- chains and directories ----

EngineError CFat2Ntfs::ChainRuns(std::uint32_t start, const FatRuns** out) const {
  const auto cached = m_chains.find(start);
  if (cached != m_chains.end()) {
    *out = &cached->second;
    return zerr::kSuccess;
  }
  // Every chain is walked by the check, before the FAT is let go.
  if (m_fat.size() < m_clusterLimit) return ZFAT_FAIL(zerr::kInternal, 80);
  FatRuns runs;
  std::uint64_t length = 0;
  const std::uint32_t* fat = m_fat.data();
  for (std::uint32_t c = start;;) {
    if (c < 2 || c >= m_clusterLimit) return ZFAT_FAIL(kDirError, 87);
    // Clusters that follow each other are most of a chain: a run is
    // walked at once (it cannot loop, its clusters only go up).
    const std::uint32_t first = c;
    while (c + 1 < m_clusterLimit && fat[c] == c + 1) ++c;
    const std::uint32_t count = c - first + 1;
    length += count;
    if (length > m_clusterLimit) return ZFAT_FAIL(kDirError, 87);  // a loop
    if (!runs.empty() && runs.back().first + runs.back().count == first)
      runs.back().count += count;
    else
      runs.push_back({first, count});
    const std::uint32_t next = fat[c];
    if (next == 0 || next == 1) return ZFAT_FAIL(kDirError, 87);      // a free entry inside a chain
    if (next >= 0x0FFFFFF8) break;
    if (next == 0x0FFFFFF7 || next >= m_clusterLimit) return ZFAT_FAIL(kDirError, 87);
    c = next;
  }
  *out = &(m_chains[start] = std::move(runs));
  return zerr::kSuccess;
}

EngineError CFat2Ntfs::EntryRuns(const Entry& e, const FatRuns** out) const {
  if (!e.runs) ZNTFS_RETURN_IF_ERROR(ChainRuns(e.start, &e.runs));
  *out = e.runs;
  return zerr::kSuccess;
}

EngineError CFat2Ntfs::ReadDirectory(std::uint32_t cluster, const std::vector<Entry>** out) {
  const auto cached = m_directories.find(cluster);
  if (cached != m_directories.end()) {
    *out = &cached->second;
    return zerr::kSuccess;
  }
  std::vector<std::uint8_t> data;
  const bool root = cluster == 0;
  if (root) {
    data.resize((std::size_t{m_rootEntries} * 32 + 511) / 512 * 512);
    if (const EngineError e = AbsRW(bio::kAbsRetry, &sourceDrive, startSector + m_rootSector,
                                    static_cast<std::uint32_t>(data.size() / 512), data.data()))
      return ZNTFS_PASS(CoreCodeToError(e));
  } else {
    const FatRuns* chain = nullptr;
    ZNTFS_RETURN_IF_ERROR(ChainRuns(cluster, &chain));
    std::uint64_t clusters = 0;
    for (const FatRun& r : *chain) clusters += r.count;
    // A directory holds at most 65,536 entries.
    if (clusters * m_fatSpc * 512 > 65536u * 32) return ZFAT_FAIL(kDirError, 87);
    const std::size_t clusterBytes = std::size_t{m_fatSpc} * 512;
    data.resize(static_cast<std::size_t>(clusters) * clusterBytes);
    std::size_t at = 0;
    for (const FatRun& r : *chain)
      for (std::uint32_t i = 0; i < r.count;) {
        // Clusters that follow each other on the disk are read at once.
        std::uint32_t n = 1;
        while (i + n < r.count && MapCluster(r.first + i + n) == MapCluster(r.first + i) + n && n < 256) ++n;
        if (const EngineError e =
                AbsRW(bio::kAbsRetry, &sourceDrive, startSector + ClusterToSector(MapCluster(r.first + i)),
                      static_cast<std::uint32_t>(n * m_fatSpc), data.data() + at))
          return ZNTFS_PASS(CoreCodeToError(e));
        at += n * clusterBytes;
        i += n;
      }
  }
  std::vector<Entry> entries;
  ZNTFS_RETURN_IF_ERROR(ParseDirectory(data.data(), data.size(), root || cluster == m_rootCluster, entries));
  *out = &(m_directories[cluster] = std::move(entries));
  return zerr::kSuccess;
}

namespace {
std::uint8_t LfnChecksum(const std::uint8_t* name) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}
}  // namespace

EngineError CFat2Ntfs::ParseDirectory(const std::uint8_t* data, std::size_t bytes, bool root,
                                      std::vector<Entry>& entries) {
  entries.clear();
  std::u16string pending;  // the long name gathered so far, in its pieces
  std::uint16_t pieces[20][13];
  int expected = 0, seen = 0;
  std::uint8_t checksum = 0;
  for (std::size_t off = 0; off + 32 <= bytes; off += 32) {
    const std::uint8_t* d = data + off;
    // A 0 byte ends the directory: nothing after it is an entry.
    if (d[0] == 0) break;
    if (d[0] == 0xE5) {
      expected = seen = 0;
      continue;
    }
    if ((d[11] & 0x3F) == 0x0F) {
      const int order = d[0] & 0x3F;
      if (order == 0 || order > 20) return ZFAT_FAIL(kDirError, 87);
      if (d[0] & 0x40) {
        expected = order;
        seen = 0;
        checksum = d[13];
      } else if (!expected || order != expected - seen || d[13] != checksum) {
        return ZFAT_FAIL(kDirError, 87);
      }
      std::uint16_t* p = pieces[order - 1];
      for (int i = 0; i < 5; ++i) p[i] = Le16(d + 1 + 2 * i);
      for (int i = 0; i < 6; ++i) p[5 + i] = Le16(d + 14 + 2 * i);
      for (int i = 0; i < 2; ++i) p[11 + i] = Le16(d + 28 + 2 * i);
      ++seen;
      continue;
    }
    Entry e{};
    if (expected) {
      if (seen != expected || LfnChecksum(d) != checksum) return ZFAT_FAIL(kDirError, 87);
      for (int i = 0; i < expected; ++i)
        for (int j = 0; j < 13; ++j) {
          if (pieces[i][j] == 0) {
            i = expected;
            break;
          }
          e.longName.push_back(static_cast<char16_t>(pieces[i][j]));
        }
      if (e.longName.empty() || e.longName.size() > 255) return ZFAT_FAIL(kDirError, 87);
    }
    expected = seen = 0;
    if (d[11] & 0x08) {
      // The volume label of the root, unless the job names one.
      if (root && !m_haveJobLabel) std::memcpy(m_fatLabel, d, 11);
      continue;
    }
    char raw[11];
    std::memcpy(raw, d, 11);
    if (d[0] == 0x05) raw[0] = static_cast<char>(0xE5);
    int baseEnd = 8;
    while (baseEnd > 0 && raw[baseEnd - 1] == ' ') --baseEnd;
    int extEnd = 11;
    while (extEnd > 8 && raw[extEnd - 1] == ' ') --extEnd;
    if (baseEnd == 0 && extEnd == 8) return ZFAT_FAIL(kDirError, 87);
    const bool dot = (baseEnd == 1 || (baseEnd == 2 && raw[1] == '.')) && raw[0] == '.' && extEnd == 8;
    if (dot) continue;
    std::size_t baseUnits = 0;
    ZNTFS_RETURN_IF_ERROR(ShortNameText(raw, baseEnd, extEnd, &e.shortName, &baseUnits));
    const bool lowerBase = d[12] & 0x08, lowerExt = d[12] & 0x10;
    e.attributes = d[11];
    e.createTime = Le16(d + 14);
    e.createDate = Le16(d + 16);
    e.accessDate = Le16(d + 18);
    e.writeTime = Le16(d + 22);
    e.writeDate = Le16(d + 24);
    e.start = Le16(d + 26) | (m_fatType == 2 ? static_cast<std::uint32_t>(Le16(d + 20)) << 16 : 0);
    e.size = Le32(d + 28);
    // Without a long name the case flags give the name as it was typed.
    if (e.longName.empty() && (lowerBase || lowerExt)) {
      e.longName = e.shortName;
      for (std::size_t i = 0; i < e.longName.size(); ++i)
        if (i < baseUnits ? lowerBase : lowerExt) e.longName[i] = static_cast<char16_t>(NtfsDowncaseChar(e.longName[i]));
    }
    if (e.start >= m_clusterLimit) return ZFAT_FAIL(kDirError, 87);
    if (e.IsDirectory() ? (e.size != 0 || e.start < 2) : (e.size ? e.start < 2 : e.start >= 2))
      return ZFAT_FAIL(kDirError, 87);
    entries.push_back(e);
  }
  if (expected) return ZFAT_FAIL(kDirError, 87);
  return zerr::kSuccess;
}

EngineError CFat2Ntfs::ShortNameText(const char (&raw)[11], int baseEnd, int extEnd, std::u16string* out,
                                     std::size_t* baseUnits) {
  // The name's bytes are characters of the DOS code page the engine runs
  // with (437 unless it is set): each part converted on its own, so that
  // the case flags find where the name part ends.
  const auto convert = [&](const char* bytes, int n, std::u16string* to) {
    if (n == 0) return true;
    char utf8[40];
    std::uint16_t units[13];
    const int u = OemToUtf8(utf8, sizeof utf8, bytes, static_cast<std::size_t>(n));
    const int k = u > 0 ? Utf8ToUtf16(units, 13, utf8, static_cast<std::size_t>(u)) : -1;
    if (k <= 0 || k > 8) return false;
    to->append(units, units + k);
    return true;
  };
  out->clear();
  bool ok = convert(raw, baseEnd, out);
  *baseUnits = out->size();
  if (ok && extEnd > 8) {
    out->push_back(u'.');
    ok = convert(raw + 8, extEnd - 8, out);
  }
  if (ok) return zerr::kSuccess;
  // The error's own text speaks of a code-page file: the reason names the
  // entry, its bytes beyond ASCII as \xNN.
  std::string shown;
  const auto show = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const auto b = static_cast<std::uint8_t>(raw[i]);
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      shown += b >= 0x20 && b < 0x80 ? std::string(1, static_cast<char>(b)) : std::string(hex);
    }
  };
  show(0, baseEnd);
  if (extEnd > 8) {
    shown += '.';
    show(8, extEnd);
  }
  NoteRefusalReason(kMsgShortName, shown);
  return ZNTFS_FAIL(66);
}

// ---- the scans ----

EngineError CFat2Ntfs::Relocate(std::uint32_t cluster) {
  const std::uint32_t t = RelocationTarget();
  if (t == 0) return ZFAT_FAIL(kNoSpace, 42);
  if (m_sectorBuffer.size() < std::size_t{m_fatSpc} * 512) m_sectorBuffer.resize(std::size_t{m_fatSpc} * 512);
  if (const EngineError e =
          AbsRW(bio::kAbsRetry, &sourceDrive, startSector + ClusterToSector(cluster), m_fatSpc, m_sectorBuffer.data()))
    return ZNTFS_PASS(CoreCodeToError(e));
  if (const EngineError e = AbsRW(bio::kAbsWrite | bio::kAbsRetry | writeFlags, &targetDrive,
                                  startSector + ClusterToSector(t), m_fatSpc, m_sectorBuffer.data()))
    return ZNTFS_PASS(CoreCodeToError(e));
  m_relocations[cluster] = t;
  return zerr::kSuccess;
}

void CFat2Ntfs::ForChainClusters(const FatRuns& chain, std::uint32_t size,
                                 const std::function<void(std::uint64_t, std::uint64_t)>& each) const {
  std::uint64_t total = 0;
  for (const FatRun& r : chain) total += r.count;
  const std::uint64_t fatBytes = std::uint64_t{m_fatSpc} * 512;
  // Clusters that follow each other on the disk are handed on as one run.
  std::uint64_t runLcn = 0, runCount = 0, index = 0;
  const auto add = [&](std::uint64_t lcn, std::uint64_t count) {
    if (!count) return;
    if (runCount && lcn == runLcn + runCount) {
      runCount += count;
      return;
    }
    if (runCount) each(runLcn, runCount);
    runLcn = lcn;
    runCount = count;
  };
  // The last FAT cluster is cut to the file's size.
  const auto lastCount = [&]() -> std::uint64_t {
    const std::uint64_t before = fatBytes * (total - 1);
    const std::uint64_t count = size > before ? (size - before + clusterSize - 1) / clusterSize : 0;
    return std::min<std::uint64_t>(count, m_ntfsPerFat);
  };
  for (const FatRun& r : chain) {
    if (m_relocations.empty()) {
      // Nothing relocated: the run maps whole.
      const bool last = index + r.count == total;
      const std::uint64_t whole = last && size != 0 ? r.count - 1 : r.count;
      add(ClusterToLcn(r.first), whole * m_ntfsPerFat);
      if (whole != r.count) add(ClusterToLcn(r.first + r.count - 1), lastCount());
    } else {
      for (std::uint32_t i = 0; i < r.count; ++i) {
        const bool last = index + i + 1 == total;
        add(ClusterToLcn(MapCluster(r.first + i)), last && size != 0 ? lastCount() : m_ntfsPerFat);
      }
    }
    index += r.count;
  }
  if (runCount) each(runLcn, runCount);
}

EngineError CFat2Ntfs::ScanChain(const Entry& e, bool plan) {
  // A file with a size has a chain to hold it.
  if (e.start < 2) return e.IsDirectory() || e.size == 0 ? zerr::kSuccess : ZFAT_FAIL(kDirError, 87);
  const FatRuns* chain = nullptr;
  ZNTFS_RETURN_IF_ERROR(EntryRuns(e, &chain));
  std::uint64_t length = 0;
  for (const FatRun& r : *chain) length += r.count;
  if (!e.IsDirectory() && length != (std::uint64_t{e.size} + m_fatSpc * 512ull - 1) / (m_fatSpc * 512ull))
    return ZFAT_FAIL(kDirError, 87);
  // A cluster that reaches the volume's last sector (the backup boot
  // sector) or past the new volume's clusters is kept elsewhere.
  const auto outside = [&](std::uint32_t c) {
    return (ClusterToSector(c) + m_fatSpc) / sectorsPerCluster > totalClusters.Value();
  };
  for (const FatRun& r : *chain) {
    // Reached twice: two files would share their data.
    if (!plan && !BitmapIsClear(m_used.data(), r.first, r.count)) return ZFAT_FAIL(kStructure, 44);
    BitmapSetRange(r.first, r.count, m_used.data());
    if (!plan || !outside(r.first + r.count - 1)) continue;
    for (std::uint32_t c = r.first; c < r.first + r.count; ++c) {
      if (!outside(c)) continue;
      ZNTFS_RETURN_IF_ERROR(Relocate(c));
      // Its old place keeps the data until the FAT is given up, so that a
      // conversion taken up again can copy it once more.
      const std::uint64_t lcn = ClusterToLcn(c);
      if (lcn < totalClusters.Value()) {
        const std::uint64_t n = std::min<std::uint64_t>(m_ntfsPerFat, totalClusters.Value() - lcn);
        MarkClustersUsed(AsCUInt64(lcn), AsCUInt64(n), 0);
        m_relocatedFrom.emplace_back(lcn, n);
      }
    }
  }
  m_usedClusters += length;
  if (!plan) return zerr::kSuccess;
  // Whole FAT clusters stay out of use until the FAT is given up: the new
  // volume's files are then not scattered over the free ends of the FAT's
  // last clusters, which are released with the FAT.
  ForChainClusters(*chain, 0, [&](std::uint64_t lcn, std::uint64_t n) { MarkClustersUsed(AsCUInt64(lcn), AsCUInt64(n), 0); });
  if (e.IsDirectory() || m_ntfsPerFat == 1) return zerr::kSuccess;
  const std::uint64_t fatBytes = std::uint64_t{m_fatSpc} * 512;
  const std::uint64_t inLast = e.size - fatBytes * (length - 1);
  const std::uint64_t kept = (inLast + clusterSize - 1) / clusterSize;
  const std::uint32_t lastCluster = chain->back().first + chain->back().count - 1;
  if (kept < m_ntfsPerFat) m_tails.emplace_back(ClusterToLcn(MapCluster(lastCluster)) + kept, m_ntfsPerFat - kept);
  return zerr::kSuccess;
}

EngineError CFat2Ntfs::ScanDir(std::uint32_t cluster, int depth, bool plan) {
  if (depth > kFat2NtfsMaxDepth) return ZFAT_FAIL(zerr::kInternal, 64);
  const std::vector<Entry>* entries = nullptr;
  ZNTFS_RETURN_IF_ERROR(ReadDirectory(cluster, &entries));
  for (const Entry& e : *entries) {
    ZNTFS_RETURN_IF_ERROR(ScanChain(e, plan));
    if (e.IsDirectory()) {
      ++m_dirCount;
      ZNTFS_RETURN_IF_ERROR(ScanDir(e.start, depth + 1, plan));
    } else {
      // FAT files are below 4 GiB by their 32-bit size.
      ++m_fileCount;
    }
  }
  return zerr::kSuccess;
}

EngineError CFat2Ntfs::CheckFatConsistency() {
  NtfsReportMessage(796);
  m_dirCount = m_fileCount = 0;
  m_usedClusters = 0;
  std::fill(m_used.begin(), m_used.end(), 0);
  if (m_fatType == 2) {
    Entry root{};
    root.attributes = 0x10;
    root.start = m_rootCluster;
    ZNTFS_RETURN_IF_ERROR(ScanChain(root, false));
  }
  ZNTFS_RETURN_IF_ERROR(ScanDir(m_fatType == 2 ? m_rootCluster : 0, 0, false));
  NtfsReportMessage(791);
  // A chain holds no free or bad entry and no cluster was reached twice:
  // the tree reached every used cluster when the FAT has as many as it
  // reached.
  const std::uint32_t* fat = m_fat.data();
  std::uint64_t used = 0;
  for (std::uint32_t c = 2; c < m_clusterLimit; ++c) used += fat[c] >= 2 && fat[c] != 0x0FFFFFF7;
  if (used != m_usedClusters) return ZFAT_FAIL(kStructure, 44);
  // Files and folders become records from the first tree record on.
  if (std::uint64_t{firstUserRecord} + m_dirCount + m_fileCount > 0xFFFFFFFFull / 8) return ZFAT_FAIL(kStructure, 53);
  return zerr::kSuccess;
}

EngineError CFat2Ntfs::PlanConversion() {
  // The FAT's own area, except the clusters that become $Boot; shifted,
  // also the cluster that holds the end of the FATs or root directory.
  const std::uint64_t systemEnd = m_dataLcn + (m_shift ? 1 : 0);
  MarkClustersUsed(AsCUInt64(0), AsCUInt64(systemEnd), 0);
  MarkClustersFree(AsCUInt64(0), DivRoundUp64(AsCUInt64(ntfs::kBootAreaBytes), clusterSize), 0);
  knownBadRuns.Clear();
  for (std::uint32_t c = 2; c < m_clusterLimit; ++c) {
    if (m_fat[c] != 0x0FFFFFF7) continue;
    // Shifted, the bad sectors stand one NTFS cluster further.
    for (std::uint32_t i = 0; i < m_ntfsPerFat + (m_shift ? 1 : 0); ++i) {
      const std::uint64_t lcn = ClusterToLcn(c) + i;
      if (lcn < totalClusters.Value()) ZNTFS_RETURN_IF_ERROR(knownBadRuns.AddCluster(AsCUInt64(lcn)));
    }
  }
  knownBadRuns.SortByLcn();
  knownBadRuns.MarkInBitmap(false, volumeBitmap, 0);
  m_relocations = m_shiftRelocations;
  m_relocatedFrom.clear();
  m_tails.clear();
  std::fill(m_used.begin(), m_used.end(), 0);
  m_usedClusters = 0;
  m_dirCount = m_fileCount = 0;
  NtfsReportMessage(792);
  if (m_fatType == 2) {
    Entry root{};
    root.attributes = 0x10;
    root.start = m_rootCluster;
    ZNTFS_RETURN_IF_ERROR(ScanChain(root, true));
  }
  return ZNTFS_PASS(ScanDir(m_fatType == 2 ? m_rootCluster : 0, 0, true));
}

#undef ZNTFS_MODULE
#undef ZFAT_FAIL
