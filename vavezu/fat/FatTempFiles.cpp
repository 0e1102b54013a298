#include "vavezu/fat/FatTempFiles.h"

#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "bio/BlockDevices.h"
#include "common/FatRecords.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fat/FatCache.h"
#include "vavezu/fat/FatVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/fat/fattemp"

namespace {

constexpr std::uint32_t kTableWindow = 254;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A file's name as its short folder entry holds it ("DATMAP  TMP").
void ShortName(const char* name, char out[11]) {
  std::memset(out, ' ', 11);
  const char* dot = std::strchr(name, '.');
  const std::size_t base = dot ? static_cast<std::size_t>(dot - name) : std::strlen(name);
  for (std::size_t i = 0; i < base && i < 8; ++i) out[i] = Upper(name[i]);
  for (std::size_t i = 0; dot && dot[1 + i] && i < 3; ++i) out[8 + i] = Upper(dot[1 + i]);
}

bool SameText(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (Upper(*a) != Upper(*b)) return false;
  return *a == *b;
}

// The temp partition's volume as the files need it: its geometry, its root
// folder in memory and its table in every copy.
class CTempVolume : public CFatVolume {
 public:
  EngineError Load(std::uint8_t disk, std::uint32_t first) {
    ZNTFS_RETURN_IF_ERROR(Open(disk, first, 0, true, true));
    return LoadRoot();
  }
  EngineError LoadRoot() {
    m_loadedDir = 0xFFFFFFFF;
    return LoadDirectory(m_rootCluster, 0);
  }
  std::uint64_t Start() const { return m_volumeStart; }
  std::uint64_t End() const { return std::uint64_t{m_volumeStart} + m_totalSectors; }
  std::uint32_t Cluster(std::uint64_t sector) const {
    return static_cast<std::uint32_t>((sector - m_volumeStart - m_firstDataSector) / m_sectorsPerCluster + 2);
  }
  std::uint64_t Sector(std::uint32_t cluster) const { return std::uint64_t{m_volumeStart} + ClusterToSector(cluster); }

  // Whether the name of a file of `mask` is in the root, as the short or
  // the long name of an entry.
  EngineError HoldsName(std::uint8_t mask, bool* holds) {
    *holds = false;
    ZNTFS_RETURN_IF_ERROR(LoadRoot());
    bool found = true;
    while (found) {
      ZNTFS_RETURN_IF_ERROR(NextEntry(&found, nullptr, true));
      if (!found) break;
      char longName[261] = {};
      for (std::size_t i = 0; i < 260 && m_current.longName[i]; ++i)
        longName[i] = m_current.longName[i] < 0x80 ? static_cast<char>(m_current.longName[i]) : '?';
      for (int f = 0; f < kTempFileCount; ++f) {
        const char* name = kTempFileNames[f];
        if ((mask & (1u << f)) && (SameText(m_current.shortName, name) || SameText(longName, name))) *holds = true;
      }
    }
    return LoadRoot();
  }

  // Free entries of the root in order, after which the root still ends
  // where it did: a slot taken from the unused end gets a zeroed one behind
  // it, so that what stale bytes lie there never read as entries.
  bool FreeSlots(std::uint32_t count, std::vector<std::size_t>* slots) {
    const std::size_t n = m_dirBuffer.size() / 32;
    bool atEnd = false;
    for (std::size_t i = 0; i < n && slots->size() < count; ++i) {
      const std::uint8_t first = m_dirBuffer[i * 32];
      atEnd = atEnd || first == 0;
      if (atEnd || first == kFatDeletedEntry) slots->push_back(i * 32);
    }
    if (slots->size() < count) return false;
    if (atEnd && slots->back() / 32 + 1 < n) {
      std::memset(m_dirBuffer.data() + slots->back() + 32, 0, 32);
      slots->push_back(slots->back() + 32);
    }
    return true;
  }

  // Writes the sectors of the root that hold these entries.
  EngineError WriteRoot(const std::vector<std::size_t>& offsets) {
    std::set<std::size_t> sectors;
    for (std::size_t at : offsets) sectors.insert(at / 512 * 512);
    for (std::size_t at : sectors) {
      std::uint32_t sector = m_rootSector + static_cast<std::uint32_t>(at / 512);
      if (m_fatType == fscore::kFatType32) {
        const std::uint32_t c = ClusterAtOffset(m_rootCluster, static_cast<std::uint32_t>(at));
        if (c < 2) return ZNTFS_FAIL(80);
        sector = ClusterToSector(c) + static_cast<std::uint32_t>(at % m_clusterBytes / 512);
      }
      ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(sector, 1, m_dirBuffer.data() + at, bio::kAbsWrite | bio::kAbsRetry));
    }
    return zerr::kSuccess;
  }

  std::uint8_t* Entry(std::size_t at) { return m_dirBuffer.data() + at; }
  std::size_t RootBytes() const { return m_dirBuffer.size(); }

  // Clusters the table does not give as free, as a bitmap (set: taken).
  EngineError TakenClusters(std::vector<std::uint8_t>* bitmap) {
    try {
      bitmap->assign((m_clusterLimit + 7) / 8, 0);
    } catch (const std::bad_alloc&) {
      return ZNTFS_FAIL(2);
    }
    for (std::uint32_t c = 0; c < m_clusterLimit; ++c)
      if (c < 2 || GetFatEntry(c) != 0) (*bitmap)[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8));
    return m_table->Failed() ? ZNTFS_FAIL(44) : zerr::kSuccess;
  }

  // The table in every copy, through the core's cache.
  FatCache* OpenTable() const {
    return FatCacheOpen(&m_drive, m_volumeStart + m_reservedSectors, m_fatSectors, m_fatType, m_fatCount, kTableWindow);
  }

  // A FAT32 information sector that keeps a free count gets the true one.
  EngineError CountFree(FatCache* table) {
    if (m_fatType != fscore::kFatType32) return zerr::kSuccess;
    std::uint8_t boot[512], sector[512];
    ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(0, 1, boot, bio::kAbsRetry));
    const std::uint32_t info = zbits::GetLE16(boot + offsetof(Fat32BootSector, fsInfoSector));
    if (info == 0 || info >= m_reservedSectors) return zerr::kSuccess;
    ZNTFS_RETURN_IF_ERROR(ReadWriteSectors(info, 1, sector, bio::kAbsRetry));
    FatFsInfo fs{};
    if (!LoadRecord(fs, sector, sizeof sector) || fs.leadSignature != kFatFsInfoLead ||
        fs.structSignature != kFatFsInfoStruct || fs.freeCount == 0xFFFFFFFFu)
      return zerr::kSuccess;
    std::uint32_t free = 0;
    for (std::uint32_t c = 2; c < m_clusterLimit; ++c) {
      std::uint32_t v = 0;
      if (!FatCacheRead(table, c, &v)) return ZNTFS_FAIL(44);
      free += v == 0;
    }
    if (fs.freeCount == free) return zerr::kSuccess;
    zbits::PutLE32(sector + offsetof(FatFsInfo, freeCount), free);
    return ReadWriteSectors(info, 1, sector, bio::kAbsWrite | bio::kAbsRetry);
  }
};

void DosNow(std::uint16_t* date, std::uint16_t* time) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  const int year = t.tm_year + 1900 < 1980 ? 1980 : t.tm_year + 1900;
  *date = static_cast<std::uint16_t>((year - 1980) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  *time = static_cast<std::uint16_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
}

// What a file's run holds in the table once it is made.
std::uint32_t ChainValue(std::uint32_t cluster, std::uint32_t last) {
  return cluster == last ? fscore::kFatEnd : cluster + 1;
}

std::uint32_t Make(std::uint8_t disk, std::uint32_t first, std::uint8_t mask, const std::uint32_t* bytes,
                   std::uint64_t keepFirst, std::uint64_t keepEnd, SaveArea* places, bool (*record)()) {
  CTempVolume v;
  // A partition whose tables do not hold together gets nothing written.
  if (v.Load(disk, first) != 0 || v.CompareFatCopies() != 0 || v.Scan() != 0) return fscore::kCodeFileIo;
  if (v.Start() < keepEnd && keepFirst < v.End()) return fscore::kCodeDenied;
  bool holds = false;
  if (v.HoldsName(mask, &holds) != 0 || holds) return fscore::kCodeFileIo;
  std::uint32_t count = 0;
  for (int f = 0; f < kTempFileCount; ++f) count += (mask >> f) & 1;
  std::vector<std::size_t> slots;
  std::vector<std::uint8_t> taken;
  if (!v.FreeSlots(count, &slots) || v.TakenClusters(&taken) != 0) return fscore::kCodeFileIo;
  for (int f = 0; f < kTempFileCount; ++f) {
    places[f] = SaveArea{};
    if (!(mask & (1u << f)) || bytes[f] == 0) continue;
    const std::uint64_t clusters = (std::uint64_t{bytes[f]} + v.ClusterBytes() - 1) / v.ClusterBytes();
    std::uint32_t start = 0, n = static_cast<std::uint32_t>(clusters);
    if (v.AllocateRun(&start, &n, true, false, taken.data()) != 0) return fscore::kCodeFileIo;
    // The record keeps 32-bit sector numbers.
    if (v.Sector(start) + std::uint64_t{n} * v.SectorsPerCluster() > 0xFFFFFFFFu) return fscore::kCodeFileIo;
    places[f].firstSector = static_cast<std::uint32_t>(v.Sector(start));
    places[f].capacity = n * v.SectorsPerCluster();
    places[f].length = bytes[f];
  }
  if (!record) return 0;
  if (!record()) return fscore::kCodeFileIo;
  // Nothing of the partition is written before the record names it all.
  FatCache* table = v.OpenTable();
  if (!table) return fscore::kCodeNoMemory;
  bool ok = true;
  for (int f = 0; f < kTempFileCount && ok; ++f) {
    if (places[f].capacity == 0) continue;
    const std::uint32_t c0 = v.Cluster(places[f].firstSector);
    const std::uint32_t last = c0 + places[f].capacity / v.SectorsPerCluster() - 1;
    for (std::uint32_t c = c0; c <= last && ok; ++c) ok = FatCacheSet(ChainValue(c, last), c, table);
  }
  ok = FatCacheFlush(table) && ok;
  ok = ok && v.CountFree(table) == 0;
  FatCacheClose(&table);
  if (!ok) return fscore::kCodeIoError;
  std::uint16_t date = 0, time = 0;
  DosNow(&date, &time);
  std::size_t next = 0;
  for (int f = 0; f < kTempFileCount; ++f) {
    if (!(mask & (1u << f))) continue;
    FatDirEntry e{};
    ShortName(kTempFileNames[f], e.name);
    e.attributes = kFatAttrArchive;
    e.ntReserved = 0x18;  // name and extension shown in lower case
    e.createDate = e.writeDate = e.accessDate = date;
    e.createTime = e.writeTime = time;
    const std::uint32_t c = places[f].capacity ? v.Cluster(places[f].firstSector) : 0;
    e.firstClusterLow = static_cast<std::uint16_t>(c);
    e.firstClusterHigh = static_cast<std::uint16_t>(v.FatType() == fscore::kFatType32 ? c >> 16 : 0);
    e.fileSize = bytes[f];
    if (!StoreRecord(e, v.Entry(slots[next]), 32)) return fscore::kCodeInternal;
    ++next;
  }
  return v.WriteRoot(slots) == 0 ? 0 : fscore::kCodeIoError;
}

std::uint32_t Remove(std::uint8_t disk, std::uint32_t first, std::uint8_t mask, const SaveArea* places) {
  CTempVolume v;
  // Only the geometry is trusted here: a make or a removal cut short leaves
  // a table that the check of a whole volume refuses.
  if (v.Load(disk, first) != 0) return fscore::kCodeFileIo;
  std::uint32_t clusters[kTempFileCount] = {}, counts[kTempFileCount] = {};
  for (int f = 0; f < kTempFileCount; ++f) {
    if (!(mask & (1u << f)) || places[f].capacity == 0) continue;
    const std::uint64_t s = places[f].firstSector;
    const std::uint32_t spc = v.SectorsPerCluster();
    // A place that is no run of this volume's clusters is not one it made.
    if (s < v.Sector(2) || s + places[f].capacity > v.End() || (s - v.Sector(2)) % spc || places[f].capacity % spc)
      return fscore::kCodeBadRestartData;
    clusters[f] = v.Cluster(s);
    counts[f] = places[f].capacity / spc;
    if (std::uint64_t{clusters[f]} + counts[f] > v.ClusterLimit()) return fscore::kCodeBadRestartData;
  }
  // The names first: an entry of one of the names whose first cluster is
  // the file's own.
  std::vector<std::size_t> changed;
  for (std::size_t at = 0; at + 32 <= v.RootBytes(); at += 32) {
    std::uint8_t* e = v.Entry(at);
    if (e[0] == 0) break;
    if (e[0] == kFatDeletedEntry || e[11] == kFatAttrLongName || (e[11] & (kFatAttrVolumeId | kFatAttrDirectory)))
      continue;
    for (int f = 0; f < kTempFileCount; ++f) {
      char name[11];
      ShortName(kTempFileNames[f], name);
      if (!(mask & (1u << f)) || std::memcmp(e, name, 11) != 0 ||
          FatEntryFirstCluster(e, v.FatType() == fscore::kFatType32) != clusters[f])
        continue;
      e[0] = kFatDeletedEntry;
      changed.push_back(at);
    }
  }
  if (v.WriteRoot(changed) != 0) return fscore::kCodeIoError;
  // Then the runs, in every copy: entries that hold the run's own chain, or
  // are free already (a copy written before a cut), are made free; what
  // another writer put there stays.
  FatCache* table = v.OpenTable();
  if (!table) return fscore::kCodeNoMemory;
  bool ok = true;
  for (int f = 0; f < kTempFileCount && ok; ++f) {
    const std::uint32_t last = clusters[f] + counts[f] - 1;
    for (std::uint32_t c = clusters[f]; c < clusters[f] + counts[f] && ok; ++c) {
      std::uint32_t value = 0;
      ok = FatCacheRead(table, c, &value);
      if (ok && (value == 0 || value == ChainValue(c, last))) ok = FatCacheSet(0, c, table);
    }
  }
  ok = FatCacheFlush(table) && ok;
  ok = ok && v.CountFree(table) == 0;
  FatCacheClose(&table);
  return ok ? 0 : fscore::kCodeIoError;
}

const TempFileServices kServices = {Make, Remove};

}  // namespace

const TempFileServices* FatTempFileServices() { return &kServices; }

#undef ZNTFS_MODULE
