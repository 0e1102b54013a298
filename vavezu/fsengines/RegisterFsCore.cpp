#include "vavezu/fsengines/FsCore.h"

#include <cstring>
#include <new>

#include "engine/core/RestartServices.h"
#include "engine/core/Settings.h"
#include "engine/model/ModelLayout.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fat/FatRestartServices.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/TempFiles.h"
#include "vavezu/fsengines/FsEngines.h"
#include "vavezu/fsengines/swap/SwapEngine.h"
#include "vavezu/fsengines/FsLabels.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/fsengines/FsResize.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/InstalledOs.h"

namespace {

// What the model's partition objects understand of a failed probe.
std::uint32_t ModelCode(std::uint32_t code) {
  if (code == fscore::kCodeIoError || code > 0xFFFF) return kProbeReadFailed;
  return code;
}

// The wipe's answer for a core code.
EngineError WipeError(std::uint32_t code) {
  switch (code) {
    case 0: return zerr::kSuccess;
    case fscore::kCodeUnknownFs: return merr::kFsNotSupported;
    case fscore::kCodeNoMemory: return zerr::kNoMemory;
    default: return CoreCodeToError(code);
  }
}

// The mover's view of an open volume: the probe record and, when the
// used-cluster map was read whole, the map itself, so a per-sector query
// is a bit test.
struct MoverVolume {
  FsVolumeInfo* info = nullptr;
  const FsClusterBits* map = nullptr;
};

std::uint32_t MoverOpen(const SectorMoveJob& job, void** context, MoverVolumeFacts* facts) {
  auto* v = new (std::nothrow) MoverVolume();
  auto* info = new (std::nothrow) FsVolumeInfo{};
  if (!v || !info) {
    delete v;
    delete info;
    return fscore::kCodeNoMemory;
  }
  v->info = info;
  DriveParams drive{};
  std::uint32_t code = OpenFsVolume(job, info, &drive);
  if (code == 0 && fscore::IsFat(info->fsType)) code = FatOpenUsedMap(info, false);
  if (code != 0) {
    CloseFsVolume(info);
    delete v;
    return code;
  }
  if (CFsVolume* vol = VolumeOf(*info); vol && vol->map.valid) v->map = &vol->map;
  facts->firstDataSector = FsFirstDataSector(*info);
  facts->sectorsPerCluster = info->sectorsPerCluster ? info->sectorsPerCluster : 1;
  facts->window = FsBlockWindow(*info);
  *context = v;
  return 0;
}

bool MoverIsBlockUsed(void* context, std::uint32_t sector, std::uint32_t firstDataSector) {
  const auto* v = static_cast<const MoverVolume*>(context);
  if (const FsClusterBits* m = v->map) {
    if (sector < m->firstDataSector) return true;
    const std::uint64_t c = (sector - m->firstDataSector) / m->sectorsPerCluster;
    return c >= m->clusters || m->Used(c);
  }
  return FsIsBlockUsed(*v->info, sector, firstDataSector);
}

void MoverClose(void* context) {
  auto* v = static_cast<MoverVolume*>(context);
  if (!v) return;
  CloseFsVolume(v->info);
  delete v;
}

const MoverFsAccess kMoverAccess = {MoverOpen, MoverIsBlockUsed, MoverClose};

}  // namespace

namespace {

// The installed system of a FAT or NTFS volume (the job record's osCode,
// the record's word at 92), found only where the record's disk and first
// sector hold the volume read: a planned move or a dynamic volume reads
// elsewhere, and says none.
std::uint16_t InstalledOsOf(const FsSectorIo& io, const PartitionRecord& r) {
  if (!fscore::IsFat(r.fsKind) && r.fsKind != fscore::kFsNtfs) return 0;
  std::uint8_t read[512], there[512];
  DriveParams drive{};
  if (io.Transfer(0, 0, 1, read) != 0 || GetDriveParameters(r.biosDisk, &drive, 0) != 0 ||
      AbsRW(0, &drive, r.firstSector, 1, there) != 0 || std::memcmp(read, there, sizeof read) != 0)
    return 0;
  FsJobParams job;
  InitJobParams(&r, &job);
  return static_cast<std::uint16_t>(DetectInstalledOs(job));
}

}  // namespace

std::uint32_t CoreProbeHook(const FsSectorReader& read, PartitionRecord* r) {
  if (!r || !read || r->sectorCount < 8) return kProbeUnknown;
  const FsSectorIo io = FsSectorIo::OnReader(read);
  const std::uint64_t size = r->sectorCount;
  FsVolumeInfo info{};
  std::uint32_t code = ProbeVolume(io, 0, fscore::kProbeCount, size, &info);
  if (code != 0) {
    CloseFsContext(&info);
    // Swap keeps no boot sector: it is known by its own signature.
    FsProbeArgs a;
    a.io = &io;
    a.limit = size;
    a.count = true;
    // A swap area's used sectors are its header and its bad pages: it may
    // shrink to about a cylinder, its pages hold nothing to keep.
    if (SwapProbe(a, &info) != 0) return ModelCode(code);
  }
  PartitionRecord probed = *r;
  probed.fsKind = info.fsType;
  probed.sectorsPerCluster = info.sectorsPerCluster;
  probed.fatCount = info.fatCount;
  probed.reservedSectors = static_cast<std::uint16_t>(info.reservedSectors);
  probed.rootEntries = info.rootEntries.Get();
  probed.fsSectors = info.totalSectors.Get();
  probed.usedSectors = r->sectorCount - std::min(info.freeSectors.Get(), r->sectorCount.Get());
  char text[256];
  ReadVolumeLabel(io, 0, info, text, sizeof text);
  LabelToRecordField(text, probed.label);
  CloseFsContext(&info);
  probed.fsParam8 = InstalledOsOf(io, probed);
  probed.flagsA &= static_cast<std::uint8_t>(~kPrFillFs);
  std::memcpy(r, &probed, kPartitionRecordFsHead);
  return 0;
}

EngineError CoreClusterMap(CPartitionBase* p, FsClusterMap* out) {
  if (!p || !out) return zerr::kBadParameter;
  const std::uint64_t size = p->GetSectorCount();
  if (size < 4) return merr::kFsNotSupported;
  const FsSectorIo io = FsSectorIo::OnReader([p](std::uint64_t s, std::uint32_t n, void* b) -> EngineError {
    return p->ReadOwnSectors(s, n, b);
  });
  FsVolumeInfo info{};
  std::uint32_t code = ProbeVolume(io, 0, 0, size, &info);
  const FsEngineOps* row = code == 0 ? FindFsEngine(info.fsType) : nullptr;
  if (code == 0 && (!row || !row->openUsedMap)) code = fscore::kCodeUnknownFs;
  if (code == 0 && fscore::IsFat(info.fsType)) code = FatOpenCache(io, 0, size, &info);
  if (code == 0 && !VolumeOf(info) && !AttachVolume(&info, io, 0, size)) code = fscore::kCodeNoMemory;
  if (code == 0) code = row->openUsedMap(&info, true);
  CFsVolume* v = code == 0 ? VolumeOf(info) : nullptr;
  if (code == 0 && (!v || !v->map.valid)) code = fscore::kCodeInternal;
  if (code == 0) {
    FsClusterBits& m = v->map;
    out->dataStart = m.firstDataSector;
    out->sectorsPerCluster = m.sectorsPerCluster;
    out->clusters = m.clusters;
    out->bitmap = std::move(m.bits);
    // The NTFS backup boot sector lies right behind the volume, in the
    // partition's last sector: everything from there on is kept.
    out->tailSpareFrom = info.fsType == fscore::kFsNtfs ? std::min<std::uint64_t>(info.totalSectors, size - 1) : size;
  }
  CloseFsContext(&info);
  return WipeError(code);
}

const MoverFsAccess* CoreMoverAccess() { return &kMoverAccess; }

void RegisterFsCore() {
  RegisterFatRestartServices();
  SetFsProbeHook(CoreProbeHook);
  SetMoverFsAccess(&kMoverAccess);
  SetFsClusterMapReader(CoreClusterMap);
  // A resize interrupted by a power loss is finished at the next start.
  SetFsResizeDriver(FsResize);
  SetFsResizeDiscardCheck(FsResizeDiscardable);
  RegisterFsCoreJobs();
  // The partition objects read the engine's settings (the backup
  // partition's OEM name).
  SetLayoutLoadHook(LoadLayout);
}

void UnregisterFsCore() {
  SetRestartServices(nullptr);
  SetTempFileServices(nullptr);
  SetFsMessageSink(nullptr);
  SetFsQuestionFunc(nullptr);
  SetFsProbeHook(nullptr);
  SetMoverFsAccess(nullptr);
  SetFsClusterMapReader(nullptr);
  SetFsResizeDriver(nullptr);
  SetFsResizeDiscardCheck(nullptr);
  UnregisterFsCoreJobs();
  SetLayoutLoadHook(nullptr);
}
