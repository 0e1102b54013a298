#include "vavezu/fsengines/FsFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bio/BlockDevices.h"
#include "common/FatRecords.h"
#include "common/VolumeSerials.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fat/FatCache.h"
#include "vavezu/fsengines/FsEngineTable.h"
#include "vavezu/fsengines/FsEngines.h"
#include "vavezu/fsengines/InstalledOs.h"
#include "vavezu/fsengines/FsLabels.h"
#include "vavezu/fsengines/FsParams.h"
#include "vavezu/core/SurfaceScan.h"

namespace {

using fscore::IsFat;

constexpr std::uint32_t kFormatWindow = 256;
// Rounds of laying the volume out again behind bad sectors of its system area.
constexpr int kLayoutRounds = 16;

using fscore::Clamp16;

// One FAT format: the layout, the bad sectors the surface test found, and
// the writes.
class CFatFormat {
 public:
  // The volume is written without the flush after each request; its last
  // write (the root) is flushed, which makes everything before it durable.
  CFatFormat(FsJobParams* job, const DriveParams& drive) : m_job(job), m_drive(drive), m_durable(drive) {
    m_drive.ioFlags |= bio::kIoNoFlush;
    m_durable.ioFlags &= static_cast<std::uint8_t>(~bio::kIoNoFlush);
  }
  std::uint32_t Run();

  // The surface test's bad-sector callback: sector 0 makes the volume
  // unusable; any other is kept for the layout.
  std::uint32_t FormatBadSector(std::uint64_t sector);

 private:
  std::uint32_t SystemArea() const {
    return m_job->fatCount * m_fat + (m_job->rootEntries + 15) / 16 +
           (m_job->fsType == fscore::kFsFat32 ? m_job->sectorsPerCluster : 0);
  }
  std::uint32_t Layout();
  std::uint32_t PlaceBehindBadSectors();
  std::uint32_t WriteTables();
  std::uint32_t WriteBootArea(std::uint32_t serial);
  std::uint32_t WriteRoot();
  EngineError Write(std::uint32_t sector, std::uint32_t count, std::uint8_t* data, bool durable = false) const {
    const std::uint32_t flags = bio::kAbsWrite | bio::kAbsRetry | bio::kAbsVerify;
    return AbsRW(flags, durable ? &m_durable : &m_drive, std::uint64_t{m_job->firstSector} + sector, count, data);
  }
  void ReportBad(std::uint64_t sector, std::uint32_t cluster) const;

  FsJobParams* m_job;
  DriveParams m_drive;
  DriveParams m_durable;
  std::uint32_t m_fat = 0;
  std::set<std::uint64_t> m_badSectors;
};

void CFatFormat::ReportBad(std::uint64_t sector, std::uint32_t cluster) const { ReportBadSector(sector, cluster); }

std::uint32_t CFatFormat::FormatBadSector(std::uint64_t sector) {
  if (sector == 0) {
    ReportBad(0, 0);
    return fscore::kCodeBootAreaBad;
  }
  m_badSectors.insert(sector);
  return 0;
}

std::uint32_t CFatFormat::Layout() {
  const std::uint8_t asked = m_job->fsType;
  if (asked != fscore::kFsFat32 && m_job->rootEntries == 0) m_job->rootEntries = 512;
  // FAT32 is asked for: FAT16 in its place would be another file system
  // than the one asked (the other way round the user is asked first).
  std::uint32_t refused = fscore::kCodeClusterTooSmall;
  m_fat = asked == fscore::kFsFat32 ? FatLayoutOfType(m_job, &refused) : FatChooseLayout(m_job);
  if (m_fat == 0) return refused;
  if (m_job->fsType == fscore::kFsFat32) {
    if (m_job->reservedSectors < 32) return fscore::kCodeBootAreaSmall;
    m_job->rootEntries = 0;
  }
  return 0;
}

// A bad sector among the sectors the format writes before the clusters
// moves the tables behind it: the reserved area grows to end there, and the
// layout is chosen again for what is left. Bad sectors in the reserved area
// that nothing is written to stay where they are.
std::uint32_t CFatFormat::PlaceBehindBadSectors() {
  for (int round = 0; round < kLayoutRounds; ++round) {
    const bool fat32 = m_job->fsType == fscore::kFsFat32;
    const std::uint64_t reserved = m_job->reservedSectors;
    const std::uint64_t end = reserved + SystemArea();
    std::uint64_t worst = 0;
    for (std::uint64_t s : m_badSectors) {
      if (s >= end) break;
      if (s < reserved) {
        // The boot sector, the FSInfo sector and their copies are written.
        if (s == 0 || (fat32 && (s == 1 || s == 6 || s == 7))) {
          ReportBad(s, 0);
          return fscore::kCodeBootAreaBad;
        }
        continue;
      }
      worst = s;
    }
    if (worst == 0) return 0;
    if (worst + 1 > 0xFFFF) return fscore::kCodeBootAreaBad;
    ReportBad(worst, 0);
    m_job->reservedSectors = static_cast<std::uint16_t>(worst + 1);
    if (const std::uint32_t code = Layout()) return code;
  }
  return fscore::kCodeBootAreaBad;
}

std::uint32_t CFatFormat::WriteTables() {
  const std::uint8_t type = m_job->fsType;
  FatCache* cache = FatCacheOpen(&m_drive, m_job->firstSector + m_job->reservedSectors, m_fat, type, m_job->fatCount,
                                 kFormatWindow);
  if (!cache) return fscore::kCodeNoMemory;
  cache->writeFlags = bio::kAbsVerify;
  std::uint32_t code = 0;
  const std::uint32_t windows = (m_fat + cache->windowSectors - 1) / cache->windowSectors;
  for (std::uint32_t w = 0; w < windows && code == 0; ++w) {
    // Each window is written whole, without reading what was there.
    std::memset(cache->buffer.get(), 0, std::size_t{cache->windowSectors} * 512);
    cache->firstEntry = w * cache->entriesPerWindow;
    cache->cacheFlags |= fscore::kFatCacheDirty;
    if (w == 0) {
      std::uint8_t* p = cache->buffer.get();
      if (type == fscore::kFsFat32) {
        zbits::PutLE32(p, 0x0FFFFFF8);
        zbits::PutLE32(p + 4, 0x0FFFFFFF);
        zbits::PutLE32(p + 8, 0x0FFFFFFF);  // the root directory's one cluster
      } else {
        const std::uint8_t head[4] = {0xF8, 0xFF, 0xFF, static_cast<std::uint8_t>(type == fscore::kFsFat16 ? 0xFF : 0x00)};
        std::memcpy(p, head, 4);
      }
    }
    ReportProgress(w + 1, windows, 0);
    if (!FatCacheFlush(cache)) code = fscore::kCodeIoError;
  }
  // The clusters the surface test found bad.
  const std::uint64_t data = std::uint64_t{m_job->reservedSectors} + m_job->fatCount * m_fat + (m_job->rootEntries + 15) / 16;
  std::uint32_t last = 0;
  for (std::uint64_t s : m_badSectors) {
    if (code != 0 || s < data) continue;
    const std::uint32_t cluster = static_cast<std::uint32_t>((s - data) / m_job->sectorsPerCluster + 2);
    if (cluster == last) continue;
    last = cluster;
    ReportBad(s, cluster);
    if (!FatCacheSet(fscore::kFatBad, cluster, cache)) code = fscore::kCodeIoError;
  }
  if (!FatCacheClose(&cache) && code == 0) code = fscore::kCodeIoError;
  return code;
}

std::uint32_t CFatFormat::WriteBootArea(std::uint32_t serial) {
  std::uint8_t boot[512];
  std::memcpy(boot, kFatBootSector, sizeof boot);
  const std::uint8_t type = m_job->fsType;
  FillBootSectorBpb(boot, *m_job, m_drive, type);
  // The code of the FAT type (FAT32's second sector goes to sector 12).
  if (const std::uint32_t code = ApplyBootTemplate(boot, m_drive, m_job->firstSector, type, 0)) return code;
  Fat32BootSector bs{};
  if (!LoadRecord(bs, boot, sizeof boot)) return fscore::kCodeInternal;
  if (type == fscore::kFsFat32) {
    bs.extFlags = 0;
    bs.version = 0;
    bs.fatSectors32 = m_fat;
    bs.rootCluster = 2;
    bs.fsInfoSector = 1;
    bs.backupBootSector = 6;
    bs.bpb.fatSectors16 = 0;
    if (!StoreRecord(bs, boot, sizeof boot)) return fscore::kCodeInternal;
    // The record was read before the serial was known: it goes in after.
    zbits::PutLE32(boot + 67, serial);
    // The backup boot sector and the FSInfo sector and its copy are part
    // of the volume as a checker reads it: a failed write fails the format.
    if (Write(6, 1, boot) != 0) return fscore::kCodeIoError;
    std::uint8_t sector[512];
    if (!StoreNewFatFsInfo(3, sector, sizeof sector)) return fscore::kCodeInternal;
    if (const EngineError e = Write(1, 1, sector)) return e;
    if (Write(7, 1, sector) != 0) return fscore::kCodeIoError;
  } else {
    bs.bpb.fatSectors16 = Clamp16(m_fat);
    if (!StoreRecord(bs, boot, sizeof boot)) return fscore::kCodeInternal;
    zbits::PutLE32(boot + 39, serial);
  }
  return Write(0, 1, boot);
}

std::uint32_t CFatFormat::WriteRoot() {
  const bool fat32 = m_job->fsType == fscore::kFsFat32;
  const std::uint32_t sectors = fat32 ? m_job->sectorsPerCluster : m_job->rootEntries / 16;
  std::vector<std::uint8_t> root(std::size_t{sectors} * 512, 0);
  char label[12] = {};
  std::memcpy(label, m_job->label, 11);
  for (int i = 10; i >= 0 && (label[i] == ' ' || label[i] == 0); --i) label[i] = 0;
  if (label[0]) PutLabelEntry(root.data(), std::min<std::uint32_t>(16, sectors * 16), label);
  return Write(m_job->reservedSectors + m_job->fatCount * m_fat, sectors, root.data(), true);
}

std::uint32_t CFatFormat::Run() {
  const std::int64_t start = GetTimeSeconds();
  const std::uint8_t asked = m_job->fsType;
  if (const std::uint32_t code = Layout()) return code;
  if (m_job->fsType == fscore::kFsFat32 && asked != fscore::kFsFat32 && !(m_job->options & 0x08)) {
    // Declining FAT32 stops the format: the user's answer, not a disk error.
    if (FsAsk(7, 0) == 0) return fscore::kCodeAborted;
  }
  if (m_job->fsType == fscore::kFsFat32) m_job->options |= 0x08;
  if (m_job->options & 0x20) {
    ReportMessage(750);
    const std::uint32_t code =
        ScanBadSectors(&m_drive, m_job->firstSector, m_job->sectorCount, [this](std::uint64_t s) { return FormatBadSector(s); });
    if (code != 0) return code;
    if (const std::uint32_t placed = PlaceBehindBadSectors()) return placed;
  }
  ReportBeginPercent();
  std::uint32_t code = WriteTables();
  const std::uint32_t serial = TakeVolumeSerial(static_cast<std::uint32_t>(GetTimeSeconds() + (start << 16)));
  if (code == 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    ReportText(CoreMessage(754), static_cast<unsigned long>(serial));
#pragma GCC diagnostic pop
    code = WriteBootArea(serial);
  }
  if (code == 0) code = WriteRoot();
  ReportEndPercent();
  return code;
}

}  // namespace

std::uint32_t FsFormat(FsJobParams* job) {
  if (!job) return fscore::kCodeInternal;
  FlushAll();
  const std::uint8_t type = job->fsType;
  const FsEngineOps* row = FindFsEngine(type);
  DriveParams drive{};
  if (type == fscore::kFsSwap0 || type == fscore::kFsSwap1) {
    if (GetDriveParameters(job->disk, &drive, 0) != 0) return fscore::kCodeInvalidDrive;
    return row && row->format ? row->format(job, drive) : fscore::kCodeUnknownFs;
  }
  ReportOperationHeader(2, job->disk, job->deviceId, 0);
  if (GetDriveParameters(job->disk, &drive, 0) != 0) return fscore::kCodeInvalidDrive;
  if (const std::uint32_t code = CheckClusterSize(job)) return code;
  if (std::uint64_t{job->firstSector} + job->sectorCount > GetDiskSizeSectors(job->disk - bio::kDriveBase))
    return fscore::kCodeNoRoom;
  if (!row || !row->format) return fscore::kCodeUnknownFs;
  const std::uint32_t code = row->format(job, drive);
  if (type == fscore::kFsReiser && (code & 0xFF) != 0) return fscore::kCodeUnknownFs;
  return code;
}

std::uint32_t FatFormatVolume(FsJobParams* job, const DriveParams& drive) {
  const std::uint32_t code = CFatFormat(job, drive).Run();
  return code != 0 ? code : static_cast<std::uint32_t>(job->fsType) << 8;
}
