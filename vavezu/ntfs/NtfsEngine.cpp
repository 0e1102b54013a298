// The NTFS row of the engine table: probe, used-cluster map, label, file
// count and bad clusters through the NTFS engine's volume, and the check and
// resize jobs. The engine reads disks through the disk layer; a volume seen
// only through a caller's sector reader (the model's partition objects)
// goes to the bounded reader instead.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/Bitmap.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/ntfs/NtfsEngine.h"
#include "vavezu/core/SurfaceScan.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/NtfsVolume.h"

namespace {

// One engine volume opened on a probed volume's disk for one query.
class CQueryVolume {
 public:
  CQueryVolume(const FsSectorIo& io, std::uint64_t first, std::uint64_t size) {
    m_error = NtfsCreateVolume(io.drive()->driveNumber, first, size, 0, &m_volume);
  }
  ~CQueryVolume() { delete m_volume; }
  CQueryVolume(const CQueryVolume&) = delete;
  CQueryVolume& operator=(const CQueryVolume&) = delete;
  EngineError error() const { return m_error; }
  CNtfsVolume* get() const { return m_volume; }

 private:
  CNtfsVolume* m_volume = nullptr;
  EngineError m_error = 0;
};

// The engine's $Bitmap copy as the volume's map. A map that a copy or a
// wipe follows must hold the volume's own records (its boot file, $MFT, the
// MFT's bitmap, $Bitmap itself): a bitmap that leaves them free is damaged,
// and a copy that followed it would leave no volume behind.
std::uint32_t ReadEngineMap(CFsVolume& v, bool followed) {
  CQueryVolume q(v.io, v.first, v.limit);
  if (q.error()) return q.error();
  std::uint8_t* bits = nullptr;
  if (const EngineError e = NtfsGetClusterBitmap(q.get(), &bits, false)) return e;
  const std::uint64_t clusters = q.get()->totalClusters.Value();
  const std::size_t bytes = static_cast<std::size_t>((clusters + 7) / 8);
  const auto held = [&](std::uint64_t first, std::uint64_t count) {
    if (first > clusters || count > clusters - first) return false;
    for (std::uint64_t c = first; c < first + count; ++c)
      if (!((bits[c / 8] >> (c % 8)) & 1)) return false;
    return true;
  };
  const auto runsHeld = [&](const CRunList& runs) {
    for (const RunNode* r = runs.GetFirstRun(); r; r = r->next)
      if (!r->sparse && !held(r->lcn, r->length)) return false;
    return true;
  };
  const CNtfsVolume& n = *q.get();
  const std::uint64_t spc = std::max<std::uint32_t>(n.sectorsPerCluster, 1);
  if (followed && (!held(0, std::min<std::uint64_t>((16 + spc - 1) / spc, clusters)) || !runsHeld(n.mftRuns) ||
                   !runsHeld(n.mftBitmapRuns) || !runsHeld(n.bitmapRuns))) {
    std::free(bits);
    return fscore::kCodeBadFsData;
  }
  v.map = FsClusterBits{};
  v.map.bits.assign(bits, bits + bytes);
  std::free(bits);
  v.map.firstDataSector = 0;
  v.map.sectorsPerCluster = q.get()->sectorsPerCluster;
  v.map.clusters = clusters;
  v.map.valid = true;
  return 0;
}

}  // namespace

std::uint32_t NtfsProbe(const FsProbeArgs& a, FsVolumeInfo* info) {
  if (!a.io->onDrive()) return NtfsProbeBounded(a, info);
  const std::uint8_t* boot = a.boot;
  const std::uint32_t total = zbits::GetLE32(boot + 0x28);
  const std::uint8_t spc = boot[13];
  // Fields that make no NTFS volume: not this file system.
  if (total == 0 || spc == 0 || zbits::GetLE16(boot + 11) != 512) return fscore::kCodeUnknownFs;
  const std::uint32_t clusters = total / spc;
  const std::uint32_t mft = zbits::GetLE32(boot + 0x30);
  if (mft == 0 || mft >= clusters || zbits::GetLE32(boot + 0x40) == 0) return fscore::kCodeUnknownFs;
  if (total > a.limit) return fscore::kCodeBadFsData;
  std::memset(info, 0, sizeof *info);
  info->totalSectors = total;
  info->sectorsPerCluster = spc;
  info->clusters = clusters;
  info->fsType = fscore::kFsNtfs;
  info->reservedSectors = 8;
  if (!a.count) return 0;
  CFsVolume* v = AttachVolume(info, *a.io, a.first, a.limit);
  if (!v) return fscore::kCodeNoMemory;
  if (const std::uint32_t code = ReadEngineMap(*v, false)) {
    CloseFsContext(info);
    return code;
  }
  std::uint64_t used = 0;
  for (std::uint64_t c = 0; c < v->map.clusters; ++c) used += v->map.Used(c);
  info->freeSectors = static_cast<std::uint32_t>((v->map.clusters - used) * v->map.sectorsPerCluster);
  // The map a copy or a wipe follows is read again, held to the volume's
  // own records.
  v->map = FsClusterBits{};
  CQueryVolume q(v->io, v->first, v->limit);
  std::uint16_t version = 0;
  if (!q.error() && NtfsGetVersion(q.get(), &version) == 0) info->fsVersion = version;
  return 0;
}

std::uint32_t NtfsEngineUsedMap(FsVolumeInfo* info, bool forWipe) {
  CFsVolume* v = VolumeOf(*info);
  if (!v) return fscore::kCodeInternal;
  if (!v->io.onDrive()) return NtfsOpenUsedMap(info, forWipe);
  if (v->map.valid) return 0;
  const std::uint32_t code = ReadEngineMap(*v, true);
  if (code != 0) v->map = FsClusterBits{};
  return code;
}

std::uint32_t NtfsReadLabel(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                            std::size_t length) {
  if (!io.onDrive()) return NtfsReadLabelBounded(io, first, info, out, length);
  if (length == 0) return fscore::kCodeInternal;
  CQueryVolume q(io, first, std::uint64_t{info.totalSectors} + 1);
  if (q.error()) return q.error();
  return NtfsGetVolumeLabel(q.get(), out, length);
}

std::uint32_t NtfsWriteLabel(const FsSectorIo& io, std::uint64_t first, FsVolumeInfo* info, const char* label) {
  // A volume seen through a sector reader cannot be written.
  if (!io.onDrive()) return 19;
  CQueryVolume q(io, first, std::uint64_t{info->totalSectors} + 1);
  if (q.error()) return q.error();
  return NtfsSetVolumeLabel(q.get(), label ? label : "");
}

std::uint32_t NtfsCountFiles(FsVolumeInfo* info) {
  CFsVolume* v = VolumeOf(*info);
  if (info->fsType != fscore::kFsNtfs || !v || !v->io.onDrive()) return 0;
  CQueryVolume q(v->io, v->first, v->limit);
  if (q.error()) return 0;
  const std::uint64_t n = NtfsGetUsedRecordCount(q.get());
  return n > 0xFFFF ? 0 : static_cast<std::uint32_t>(n);
}

std::uint32_t NtfsDropBadClusters(FsVolumeInfo* info) {
  CFsVolume* v = VolumeOf(*info);
  if (!v || !v->map.valid) return fscore::kCodeInternal;
  if (!v->io.onDrive()) return 0;
  CQueryVolume q(v->io, v->first, v->limit);
  if (q.error()) return q.error();
  // The engine clears bits of its own bitmap size; the map is padded to it.
  const std::size_t bytes = v->map.bits.size();
  v->map.bits.resize(q.get()->clusterLimit.Value() / 8 + 8 + bytes, 0);
  const EngineError e = NtfsClearBadClusters(q.get(), v->map.bits.data());
  v->map.bits.resize(bytes);
  return e;
}

namespace {
std::uint32_t ScanForNtfs(const DriveParams* drive, std::uint64_t first, std::uint64_t count, void* context,
                          std::uint32_t (*onBad)(void* context, std::uint64_t index)) {
  return ScanBadSectors(drive, first, count, [&](std::uint64_t index) { return onBad(context, index); });
}
const NtfsSurfaceScan kNtfsSurfaceScan = {ScanForNtfs, ReportBadSector};
}  // namespace

std::uint32_t NtfsResizeJob(FsJobParams* job) {
  // The surface test of an added area is the core's scan.
  SetNtfsSurfaceScan(&kNtfsSurfaceScan);
  return NtfsResize(job);
}

std::uint32_t NtfsCheckResizeJob(FsJobParams* job) { return NtfsCheckResize(job); }

std::uint32_t NtfsCheckJob(FsJobParams* job) { return NtfsCheckVolume(job->disk, job->firstSector, job->sectorCount); }
