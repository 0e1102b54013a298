/*
 * Finds out which file system a volume holds and opens maps of its used blocks. ProbeVolume reads
 * the first sector and hands it to the probe of a matching engine; IdentifyPartitionFs wraps that
 * for a job and copies the findings into it. OpenFsVolume builds on the same probe to prepare a
 * volume for block queries, and GetUsedBlockMap builds on OpenFsVolume to hand out a whole bitmap.
 * The volume record carries the state between these steps: it may own an open context, so it has
 * to be closed before it is cleared or dropped.
 */
#include "vavezu/fsengines/FsProbe.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/FatRecords.h"
#include "common/HandleTable.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/FsEngineTable.h"
#include "vavezu/fsengines/FsEngines.h"
#include "vavezu/fsengines/InstalledOs.h"

namespace {

// While set, OpenFsVolume skips FlushAll. It is one flag for the whole process.
bool g_suppressReset = false;
// Marks handles in the shared table as used-block bitmaps.
constexpr std::uint32_t kMapKind = zkind::Make(zkind::kFsCore, 2);

// Media bytes of FAT volumes: 0xF0 (removable media) and 0xF8-0xFF.
bool IsFatMedia(std::uint8_t m) { return m == 0xF0 || m >= 0xF8; }

// Compares exactly 8 bytes without looking for a NUL, so b must have 8 characters, padded with
// blanks. Only ASCII letters are folded.
bool SameNameNoCase(const std::uint8_t* a, const char* b) {
  for (int i = 0; i < 8; ++i) {
    const auto up = [](unsigned c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
    if (up(a[i]) != up(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A type without an engine or a probe gives kCodeUnknownFs, the same answer as a probe that does
// not recognise the volume, so ProbeVolume simply tries the next one.
std::uint32_t RunProbe(std::uint8_t type, const FsProbeArgs& a, FsVolumeInfo* info) {
  const FsEngineOps* row = FindFsEngine(type);
  if (!row || !row->probe) return fscore::kCodeUnknownFs;
  return row->probe(a, info);
}

void LogBootSector(const FsProbeArgs& a, std::uint32_t disk, const FatBpb& bs) {
  if (!IsDebugLogOpen()) return;
  const std::uint64_t s = a.first;
  DebugLogPrintf("Boot sector log:  Drive - 0X%X, sector - %u (%#X)\n\nHexary dump:\n", disk,
                 static_cast<unsigned>(s), static_cast<unsigned>(s));
  HexDumpLog(a.boot);
  // The ninth byte stays zero and ends the text, as the name on disk has no terminator.
  char oem[9] = {};
  std::memcpy(oem, bs.oemName, 8);
  DebugLogPrintf("OEM ID:   %s\nSectSz:   %10u\nClustSz:  %10u\nResSect:  %10u\nFATs:     %10u\nRootEnt:  %10u\n"
                 "TotSect:  %10u\nMedia:    %#10X\nFATSect:  %10u\nTrkSect:  %10u\nHeads:    %10u\nHidSect:  %10u\n"
                 "TotSect2: %10u\nDrive:    %#10X\nExtSig:   %#10X\nSign:     %#10X\n",
                 oem, bs.bytesPerSector.Get(), bs.sectorsPerCluster, bs.reservedSectors.Get(), bs.fatCount,
                 bs.rootEntries.Get(), bs.totalSectors16.Get(), bs.media, bs.fatSectors16.Get(),
                 bs.sectorsPerTrack.Get(), bs.heads.Get(), bs.hiddenSectors.Get(), bs.totalSectors32.Get(), a.boot[36],
                 a.boot[38], zbits::GetLE16(a.boot + 510));
}

// The FAT volume the boot sector's parameter block describes.
std::uint32_t ProbeFatBpb(const FsProbeArgs& a, const FatBpb& bs, FsVolumeInfo* info) {
  // Clearing would lose an open context, so the callers close the record first.
  std::memset(info, 0, sizeof *info);
  // The 16-bit total is 0 when the size is kept in the 32-bit field. A volume of 2880 sectors has
  // it in the 16-bit one.
  info->totalSectors = bs.totalSectors16 ? bs.totalSectors16.Get() : bs.totalSectors32.Get();
  info->sectorsPerCluster = bs.sectorsPerCluster;
  return FatProbe(a, info);
}

}  // namespace

// Decides by the boot sector which engine probes the volume. Order matters: HPFS and NTFS also
// carry a DOS-style parameter block, so they are ruled out before the sector is taken as FAT.
std::uint32_t ProbeVolume(const FsSectorIo& io, std::uint64_t first, std::uint32_t flags, std::uint64_t limit,
                          FsVolumeInfo* info) {
  if (!info || !io.valid()) return fscore::kCodeInternal;
  // The record may still hold the context of an earlier probe. Since it is read here, it must be
  // initialised before the first call.
  CloseFsContext(info);
  info->probeFlags &= static_cast<std::uint8_t>(~1u);
  info->fsType = 0;
  info->fsVersion = 0;
  info->osCode = 0;
  std::uint8_t boot[512];
  if (const EngineError e = io.Transfer(0, first, 1, boot)) return e;
  FsProbeArgs a;
  a.io = &io;
  a.first = first;
  a.limit = limit;
  a.count = flags & fscore::kProbeCount;
  a.boot = boot;
  FatBpb bs{};
  if (!LoadRecord(bs, boot, sizeof boot)) return fscore::kCodeInternal;
  const std::uint32_t disk = io.drive() ? io.drive()->driveNumber : 0;
  LogBootSector(a, disk, bs);
  // On disk these are the bytes 0x55 and 0xAA at offsets 510 and 511, read as a little-endian
  // word.
  const bool signature = zbits::GetLE16(boot + 510) == 0xAA55;
  const bool dosBpb = bs.bytesPerSector == 512 && IsFatMedia(bs.media);
  // A DOS-style boot sector has the signature, 512-byte sectors and a FAT
  // media byte; anything else is tried as the file systems that keep their
  // first sector free.
  if (!signature || !dosBpb) {
    std::uint32_t code = RunProbe(fscore::kFsExt2, a, info);
    // Only "unknown" or "bad data" lets the next file system have a try; another error, such as a
    // failed read, is returned as it is.
    if (code == fscore::kCodeUnknownFs || code == fscore::kCodeBadFsData) code = RunProbe(fscore::kFsReiser, a, info);
    // A FAT volume is known by its parameter block, as the kernel and
    // fsck.fat know it: a boot sector that lost its signature still
    // describes the volume and its files behind it.
    const bool other = boot[38] == 0x28 || SameNameNoCase(boot + 3, "NTFS    ") || SameNameNoCase(boot + 3, "QUVO    ");
    if (dosBpb && !other && (code == fscore::kCodeUnknownFs || code == fscore::kCodeBadFsData)) {
      // Releases what the ext2 or Reiser probe may have left open before ProbeFatBpb clears the
      // record.
      CloseFsContext(info);
      return ProbeFatBpb(a, bs, info);
    }
    return code;
  }
  // The context was closed on entry, so nothing is lost by clearing here.
  std::memset(info, 0, sizeof *info);
  info->totalSectors = bs.totalSectors16 ? bs.totalSectors16.Get() : bs.totalSectors32.Get();
  // Tested before the cluster size is stored, so the HPFS probe starts with only the total sectors
  // preset.
  if (boot[38] == 0x28) return RunProbe(fscore::kFsHpfs, a, info);
  info->sectorsPerCluster = bs.sectorsPerCluster;
  // Either name, in upper or lower case, leads to the NTFS probe.
  if (SameNameNoCase(boot + 3, "NTFS    ") || SameNameNoCase(boot + 3, "QUVO    ")) {
    if (IsDebugLogOpen()) {
      const std::uint64_t total = zbits::GetLE64(boot + 40), mft = zbits::GetLE64(boot + 48),
                          mirror = zbits::GetLE64(boot + 56);
      // The 64-bit fields are printed as the low 32 bits in decimal and then both halves in hex,
      // so for large volumes only the hex value is complete.
      DebugLogPrintf("NTFS BPB:\n TotSect: %10u  0X%08X%08X\n FstFRec: %10u  0X%08X%08X\n MFTDbl:  %10u  0X%08X%08X\n"
                     " FRcClst: %10u\n\n",
                     static_cast<unsigned>(total), static_cast<unsigned>(total >> 32), static_cast<unsigned>(total),
                     static_cast<unsigned>(mft), static_cast<unsigned>(mft >> 32), static_cast<unsigned>(mft),
                     static_cast<unsigned>(mirror), static_cast<unsigned>(mirror >> 32), static_cast<unsigned>(mirror),
                     static_cast<unsigned>(boot[64]));
    }
    return RunProbe(fscore::kFsNtfs, a, info);
  }
  // With signature, sector size and media byte right and no other mark found, the volume is tried
  // as FAT.
  return ProbeFatBpb(a, bs, info);
}

std::uint32_t ProbeFileSystem(std::uint32_t firstSector, const DriveParams* drive, std::uint32_t flags,
                              FsVolumeInfo* info) {
  if (!drive) return fscore::kCodeInvalidDrive;
  const std::uint64_t disk = GetDiskSizeSectors(drive->driveNumber - bio::kDriveBase);
  // The volume may reach to the end of the disk: with 1000 sectors and a start at 900 the limit is
  // 100. A start at or past the end gives 0 instead of wrapping.
  const std::uint64_t limit = disk > firstSector ? disk - firstSector : 0;
  return ProbeVolume(FsSectorIo::OnDrive(*drive), firstSector, flags, limit, info);
}

// Completes the job from the disk: drive letter, file-system type and size, and in full mode the
// installed system. It overwrites job->fsType, so a caller with a target type must save it first.
std::uint32_t IdentifyPartitionFs(FsJobParams* job, FsVolumeInfo* info, DriveParams* drive) {
  static constexpr std::uint8_t kKnownTypes[] = {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x07, 0x0E, 0x83, 0x82, 0x42, 0x21, 0xBC};
  if (!job || !info || !drive) return fscore::kCodeInternal;
  // An id outside the list is refused before the disk is touched, whatever the partition contains.
  if (std::find(std::begin(kKnownTypes), std::end(kKnownTypes), job->partType) == std::end(kKnownTypes))
    return fscore::kCodeUnknownFs;
  if (GetDriveParameters(job->disk, drive, 0) != 0) return fscore::kCodeInvalidDrive;
  job->deviceId = static_cast<std::uint16_t>(GetDriveLetter(drive));
  // Reset on each call, so that a slot from an earlier use of the record does not remain.
  job->osSlot = 255;
  const bool full = job->options & 0x10;
  if (const std::uint32_t code = ProbeFileSystem(job->firstSector, drive, full ? fscore::kProbeCount : 0, info))
    return code;
  job->fsType = info->fsType;
  job->fsSectors = info->totalSectors;
  // The file system claims more sectors than the job allows. The context is closed here because
  // callers may return at once on an error; fsType and fsSectors in the job have already been
  // changed.
  if (job->maxSectors < info->totalSectors) {
    CloseFsContext(info);
    return fscore::kCodeBadFsData;
  }
  if (full) {
    const int os = DetectInstalledOs(*job);
    info->osCode = static_cast<std::uint32_t>(os);
    if (IsDebugLogOpen())
      DebugLogPrintf("FS version: 0X%08X\nOS found: %s %s\n\n", info->fsVersion.Get(),
                     InstalledOsName(os) ? InstalledOsName(os) : "own boot code", "");
  }
  if (info->fsType == fscore::kFsHpfs) {
    const FsEngineOps* row = FindFsEngine(fscore::kFsHpfs);
    return row && row->checkProbed ? row->checkProbed(info) : 0;
  }
  if (info->fsType == fscore::kFsNtfs) {
    const FsEngineOps* row = FindFsEngine(fscore::kFsNtfs);
    // Counting files is left to full identification; otherwise the number already in the job
    // stands.
    const std::uint32_t files = full && row->countFiles ? row->countFiles(info) : job->rootFiles.Get();
    info->rootFiles = files;
    // For NTFS the file count is stored as root entries too, so both fields read the same.
    info->rootEntries = files;
  }
  return 0;
}

namespace {
// The engines identify their volume again through the core (FsEngineOps.h).
[[maybe_unused]] const bool kIdentifyInstalled = (SetFsIdentifyDriver(IdentifyPartitionFs), true);
}  // namespace

// Prepares the source of a move for block queries. FAT gets a cache, other engines load their used
// map, and kCodeUnknownFs is returned when no map can be used for the job.
std::uint32_t OpenFsVolume(const SectorMoveJob& job, FsVolumeInfo* info, DriveParams* drive) {
  if (!info || !drive) return fscore::kCodeInternal;
  // A restartable move that has done chunks may have half overwritten its
  // source: it is not probed again.
  if ((job.transferFlags & fscore::kMoveRestartable) && job.chunksDone != 0) return fscore::kCodeInternal;
  // Runs before anything is read from the volume, so that the probe does not work on sectors still
  // waiting in buffers.
  if (!g_suppressReset) FlushAll();
  // A move of every sector has no use for a map, so the volume is not probed; the flush above has
  // still been done.
  if (job.transferFlags & fscore::kMoveEverySector) return fscore::kCodeUnknownFs;
  if (GetDriveParameters(job.sourceDisk, drive, 0) != 0) return fscore::kCodeInvalidDrive;
  const std::uint64_t disk = GetDiskSizeSectors(job.sourceDisk - bio::kDriveBase);
  // Added in 64 bits: two large 32-bit numbers could wrap and appear to lie inside the disk.
  if (std::uint64_t{job.sourceFirstSector} + job.sectorCount > disk) return fscore::kCodeOutOfRange;
  const FsSectorIo io = FsSectorIo::OnDrive(*drive);
  // The volume must fit in the sectors being moved, and free space is not counted.
  if (const std::uint32_t code = ProbeVolume(io, job.sourceFirstSector, 0, job.sectorCount, info)) return code;
  const FsEngineOps* row = FindFsEngine(info->fsType);
  if (!row || !row->openUsedMap) return fscore::kCodeUnknownFs;
  if (fscore::IsFat(info->fsType))
    return FatOpenCache(io, job.sourceFirstSector, job.sectorCount, info);
  // Attaches a volume only when the probe has not left one open, as the engine's map belongs to
  // it.
  if (!VolumeOf(*info) && !AttachVolume(info, io, job.sourceFirstSector, job.sectorCount)) return fscore::kCodeNoMemory;
  if (const std::uint32_t code = row->openUsedMap(info, false)) return code;
  // A copy does not take bad clusters along, a wipe leaves them alone.
  if (!(job.modeFlags & fscore::kMoveWipe) && row->dropBadClusters) return row->dropBadClusters(info);
  return 0;
}

bool FsIsBlockUsed(const FsVolumeInfo& info, std::uint32_t sector, std::uint32_t firstDataSector) {
  const FsEngineOps* row = FindFsEngine(info.fsType);
  // A block no engine can tell about is kept.
  return !row || !row->isBlockUsed || row->isBlockUsed(info, sector, firstDataSector);
}

// 0x8000 blocks apply when the engine does not state its own window.
std::uint32_t FsBlockWindow(const FsVolumeInfo& info) {
  const FsEngineOps* row = FindFsEngine(info.fsType);
  return row && row->blockWindow ? row->blockWindow(info) : 0x8000;
}

// FAT computes this from the record alone. Other engines know it only once their map is loaded;
// without a valid map the result is 0.
std::uint32_t FsFirstDataSector(const FsVolumeInfo& info) {
  if (fscore::IsFat(info.fsType)) return static_cast<std::uint32_t>(FatFirstDataSector(info));
  CFsVolume* v = VolumeOf(info);
  return v && v->map.valid ? static_cast<std::uint32_t>(v->map.firstDataSector) : 0;
}

// Builds the complete bitmap of a partition. With infoOut the caller receives the record and must
// end with CloseFsVolume, after which the bitmap pointer is dead. Without infoOut only the first
// data sector and block count are returned, and the bitmap stays null.
int GetUsedBlockMap(const DriveParams* drive, const PartitionRecord* partition, std::uint32_t* firstDataSector,
                    const std::uint8_t** bitmap, std::uint32_t* blockCount, FsVolumeInfo** infoOut,
                    int excludeSystemFiles) {
  // The outputs are cleared first, so that after a failure the caller finds null and 0 rather than
  // old values.
  if (firstDataSector) *firstDataSector = 0;
  if (bitmap) *bitmap = nullptr;
  if (blockCount) *blockCount = 0;
  if (infoOut) *infoOut = nullptr;
  if (!partition) return static_cast<int>(fscore::kCodeInternal);
  auto* info = new (std::nothrow) FsVolumeInfo{};
  if (!info) return static_cast<int>(zerr::kNoMemory);
  // Nothing is moved: the job only carries the partition's place to OpenFsVolume. Its mode flags
  // stay 0, so this is not a wipe, and engines that offer it drop bad clusters from the map.
  SectorMoveJob job{};
  job.sourceDisk = job.targetDisk = drive ? drive->driveNumber : partition->biosDisk;
  job.sourceFirstSector = job.targetFirstSector = partition->firstSector;
  job.sectorCount = partition->sectorCount;
  job.hiddenSectors = partition->hiddenSectors;
  DriveParams dp{};
  std::uint32_t code = OpenFsVolume(job, info, &dp);
  CFsVolume* v = code == 0 ? VolumeOf(*info) : nullptr;
  if (code == 0 && !v) code = fscore::kCodeInternal;
  // OpenFsVolume opened only a cache for FAT, so the full map is loaded here.
  if (code == 0 && fscore::IsFat(info->fsType)) code = FatOpenUsedMap(info, false);
  if (code == 0 && !v->map.valid) code = fscore::kCodeUnknownFs;
  if (code == 0 && !v->mapHandle) {
    v->mapHandle = CHandleTable::Instance().Add(v->map.bits.data(), kMapKind);
    if (!v->mapHandle) code = fscore::kCodeNoMemory;
  }
  if (code != 0) {
    // The record was allocated here and has not been handed out yet, so it is closed and freed on
    // failure.
    CloseFsVolume(info);
    return static_cast<int>(code);
  }
  (void)excludeSystemFiles;
  // From here on fsVersion holds the bitmap's handle, not the version found by the probe.
  info->fsVersion = v->mapHandle;
  if (firstDataSector) *firstDataSector = static_cast<std::uint32_t>(v->map.firstDataSector);
  if (blockCount) *blockCount = static_cast<std::uint32_t>(v->map.clusters);
  // The bitmap lives as long as the record that owns it.
  if (!infoOut) return CloseFsVolume(info);
  if (bitmap) *bitmap = v->map.bits.data();
  *infoOut = info;
  return 0;
}

// Deletes the record, so it is meant for one from GetUsedBlockMap. A record on the stack must use
// CloseFsContext instead.
int CloseFsVolume(FsVolumeInfo* info) {
  if (!info) return 0;
  CloseFsContext(info);
  delete info;
  return 0;
}

// Calls are not counted: one RestoreDiskReset ends the suppression however often it was requested.
void SuppressDiskReset() { g_suppressReset = true; }
void RestoreDiskReset() { g_suppressReset = false; }
