/*
 * Fills and checks the file-system fields of a job record: defaults for a new volume, values read
 * from an existing one, and the limits within which they may be changed. For an existing volume
 * the code identifies the file system first, copies the probed values into the job and then
 * derives the limits, which rest on those fields and so come after them. Current values that do
 * not fit their limits give way to defaults. Swap takes separate branches, because the common
 * identification does not try it. A context that a successful identification leaves open is closed
 * before the result is returned.
 */
#include "vavezu/fsengines/FsParams.h"

#include <algorithm>
#include <cstring>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "bio/TimeUtil.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fat/FatLayout.h"
#include "vavezu/fsengines/FsEngineTable.h"
#include "vavezu/fsengines/FsEngines.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsLabels.h"
#include "vavezu/fsengines/FsProbe.h"

namespace {

using fscore::IsFat;

using fatlayout::kFat12Limit;
using fatlayout::kFat16Limit;

// One root-directory sector holds 16 entries, so counts go up to whole sectors: 17 becomes 32, and
// 32 stays 32.
constexpr std::uint32_t RoundUp16(std::uint32_t v) { return (v + 15) / 16 * 16; }

// Even an empty root directory gets one full sector of 16 entries.
std::uint32_t MinRootEntries(std::uint32_t rootFiles) { return std::max<std::uint32_t>(16, RoundUp16(rootFiles)); }

// Values above 255 become 255; a bare cast would turn 256 into 0.
std::uint8_t CountOrZero(std::uint64_t v) { return static_cast<std::uint8_t>(std::min<std::uint64_t>(v, 255)); }

// Differences are computed signed, so a volume too small for its own structures gives a negative
// value here, which becomes 0 rather than a huge unsigned number.
std::uint32_t Clamp32(std::int64_t v) {
  return v < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(v, 0xFFFFFFFF));
}

}  // namespace

// The size is in sectors, and a volume exactly on a threshold takes the larger cluster: 0x7FFFF
// sectors give 4, 0x80000 give 8.
std::uint8_t Fat32ClusterSize(std::uint32_t s) {
  if (s < 0x80000) return 4;
  if (s < 0x1000000) return 8;
  if (s < 0x2000000) return 16;
  return 32;
}

// As with FAT32, each threshold itself belongs to the next step: 0x100000 sectors already get
// clusters of 2 sectors.
std::uint8_t NtfsClusterSize(std::uint32_t s) {
  if (s < 0x100000) return 1;
  if (s < 0x200000) return 2;
  if (s < 0x400000) return 4;
  return 8;
}

// Derives limits from the values now in the job, so firstSector, usedSectors, rootFiles,
// reservedSectors, fatCount and rootEntries must be set before the call. The limits follow
// job->fsType, which is not changed here.
void ComputeParamLimits(FsJobParams* job, const DriveParams& drive) {
  const std::uint32_t cylinder = static_cast<std::uint32_t>(drive.heads) * drive.sectorsPerTrack;
  job->cylinderSectors = static_cast<std::uint16_t>(std::min<std::uint32_t>(cylinder, 0xFFFF));
  if (cylinder) {
    const std::uint64_t o = job->firstSector % cylinder;
    // The smallest size ends on a cylinder boundary and still covers the used sectors. With 16065
    // sectors per cylinder, a start at 63 and 20000 used sectors, o is 63 and end is 32130, so the
    // minimum is 32067.
    const std::uint64_t end = (o + job->usedSectors + cylinder - 1) / cylinder * cylinder;
    job->minSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - o, 0xFFFFFFFF));
  }
  const std::uint8_t type = job->fsType;
  if (!IsFat(type)) {
    if (type == fscore::kFsNtfs || type == fscore::kFsNtfsAlias) {
      // The engine works on a copy, so that only the two cluster limits come back and the job's
      // other fields stay as they are. If it fails, the job keeps its earlier cluster limits.
      FsJobParams copy = *job;
      if (SetNtfsLayoutDefaults(&copy) == 0) {
        job->maxSectorsPerCluster = copy.maxSectorsPerCluster;
        job->minSectorsPerCluster = copy.minSectorsPerCluster;
      }
    } else {
      // Other file systems cannot change their cluster size here: both limits are the current one.
      job->minSectorsPerCluster = job->maxSectorsPerCluster = job->sectorsPerCluster;
    }
    // Outside FAT the root entries and reserved sectors are fixed too: step 0, and minimum equal
    // to maximum.
    job->rootEntriesStep = 0;
    job->reservedStep = 0;
    job->maxRootEntries = job->minRootEntries = job->rootEntries.Get();
    job->maxReserved = job->minReserved = job->reservedSectors.Get();
    return;
  }
  // Signed 64-bit copies let the subtractions below go under zero without wrapping.
  const std::int64_t S = job->sectorCount, r = job->reservedSectors, g = job->fatCount, b = job->sectorsPerCluster;
  const std::int64_t m = (job->rootEntries + 15) / 16;
  // Leaves room for one sector per FAT, one cluster and the root directory; what remains, at most
  // 255, may be reserved.
  job->maxReserved = static_cast<std::uint16_t>(std::clamp<std::int64_t>(S - g - b - m, 0, 255));
  job->reservedStep = 1;
  if (type == fscore::kFsFat32) {
    job->maxRootEntries = job->minRootEntries = 0;
    job->rootEntriesStep = 0;
    job->minReserved = 32;
  } else {
    // 65520 is the largest multiple of 16 that fits in 16 bits. Each sector left after the
    // reserved area, one sector per FAT and one cluster could hold 16 entries.
    job->maxRootEntries = std::min<std::uint32_t>(65520, Clamp32((S - r - g - b) * 16));
    job->rootEntriesStep = 16;
    job->minReserved = 1;
    // The root directory may not shrink below the files it already holds.
    job->minRootEntries = MinRootEntries(job->rootFiles);
  }
  const std::int64_t A = FsSettings().largestFatCluster;
  const std::int64_t B = S - r - g - m;
  std::int64_t C = 1;
  // Doubles the cluster until the count falls below kFat16Limit or the largest allowed cluster is
  // reached; FAT32 stops at 4 sectors. If B is four times the limit, FAT16 passes 1, 2 and 4
  // (exactly the limit, still too many) and ends at 8, provided A allows it.
  if (A >= 2 && B >= kFat16Limit)
    while ((type != fscore::kFsFat32 || C < 4) && !(C >= A || B / C < kFat16Limit)) C *= 2;
  job->minSectorsPerCluster = CountOrZero(C);
  while (C < 2 * A && B >= C) C *= 2;
  // The loop above runs one step too far, hence the half. With A = 64 and B = 20 it stops at 32
  // and gives 16; with no room at all C stays 1 and the maximum is 0.
  job->maxSectorsPerCluster = CountOrZero(C / 2);
}

// Widens the limits for a volume that is about to be created: what the present files occupy no
// longer counts, so the minimum size and the cylinder size are cleared at the end.
void ComputeParamLimitsForDefaults(FsJobParams* job, const DriveParams& drive) {
  ComputeParamLimits(job, drive);
  const std::uint8_t type = job->fsType;
  if (type == fscore::kFsNtfs || type == fscore::kFsNtfsAlias) {
    job->minSectorsPerCluster = 1;
    job->maxSectorsPerCluster = 128;
    // A quarter of the sectors, cut down to a multiple of 16: 1000 sectors give 250, then 240.
    job->maxRootEntries = (job->sectorCount / 4) & ~15u;
    job->minRootEntries = 16;
  } else if (const FsEngineOps* row = FindFsEngine(type); row && !IsFat(type) && type != fscore::kFsHpfs &&
                                                          type != fscore::kFsSwap0 && type != fscore::kFsSwap1) {
    job->minSectorsPerCluster = row->minSectorsPerCluster;
    job->maxSectorsPerCluster = row->maxSectorsPerCluster;
  } else if (type == fscore::kFsFat32) {
    job->minRootEntries = 0;
  } else if (IsFat(type)) {
    // Replaces the minimum that ComputeParamLimits took from the files in the root directory.
    job->minRootEntries = 16;
  }
  job->cylinderSectors = 0;
  job->minSectors = 0;
}

// Chooses values for a new volume from its size. For FAT the requested type is only a starting
// point: the cluster count decides between FAT12, FAT16 and FAT32, and job->fsType may differ on
// return.
std::uint32_t FsDefaultParams(FsJobParams* job) {
  const std::uint8_t type = job->fsType;
  if (type == fscore::kFsSwap0 || type == fscore::kFsSwap1) {
    const FsEngineOps* row = FindFsEngine(type);
    return row && row->defaultParams ? row->defaultParams(job) : fscore::kCodeUnknownFs;
  }
  DriveParams drive{};
  if (GetDriveParameters(job->disk, &drive, 0) != 0) return fscore::kCodeInvalidDrive;
  // Kept because the field is overwritten below, while the FAT choice still asks whether 128 was
  // requested.
  const std::uint8_t requested = job->sectorsPerCluster;
  job->fatCount = 2;
  job->reservedSectors = 1;
  job->rootEntries = 512;
  job->sectorsPerCluster = FsSettings().largestFatCluster;
  std::memset(job->label, ' ', sizeof job->label);
  const FsEngineOps* row = FindFsEngine(type);
  if (!row) return fscore::kCodeUnknownFs;
  if (!IsFat(type)) {
    job->reservedSectors = row->reservedSectors;
    job->rootEntries = 0;
    job->fatCount = row->fatCount;
    job->sectorsPerCluster = row->defaultSectorsPerCluster;
    if (row->type == fscore::kFsNtfs) {
      job->maxReserved = job->minReserved = 8;
      job->reservedStep = 0;
      const std::uint32_t code = row->defaultParams ? row->defaultParams(job) : fscore::kCodeUnknownFs;
      // Set after the engine's own defaults, so the size table has the last word on the cluster
      // size.
      if (code == 0) job->sectorsPerCluster = NtfsClusterSize(job->sectorCount);
      return code;
    }
  }
  job->options = static_cast<std::uint8_t>((job->options & ~0x08) | (type == fscore::kFsFat32 ? 0x08 : 0));
  // This first pass uses the type as requested; its minimum cluster size feeds the estimate below.
  ComputeParamLimitsForDefaults(job, drive);
  if (IsFat(type)) {
    // At least 4 sectors, which also keeps the division below away from zero.
    job->sectorsPerCluster = std::max<std::uint8_t>(job->minSectorsPerCluster, 4);
    // The 33 sectors are one reserved sector and 32 for the 512 root entries. The FATs are not
    // subtracted, so the estimate is slightly high: 40033 sectors at 4 per cluster count as 10000.
    const std::uint32_t n = job->sectorCount > 33 ? (job->sectorCount - 33) / job->sectorsPerCluster : 0;
    if (n < kFat12Limit) {
      job->fsType = fscore::kFsFat12;
    } else if (n < kFat16Limit) {
      job->fsType = fscore::kFsFat16;
    } else if (n <= 0x20000 && requested == 128) {
      // 64 KB clusters keep a volume of up to 8 GB on FAT16.
      job->fsType = fscore::kFsFat16;
      job->sectorsPerCluster = 128;
    } else {
      job->fsType = fscore::kFsFat32;
      job->options |= 0x08;
      job->reservedSectors = 32;
      job->rootEntries = 0;
      job->sectorsPerCluster = Fat32ClusterSize(job->sectorCount);
    }
    // Type, reserved sectors, root entries and cluster size may have changed since the first pass,
    // so the limits are worked out again.
    ComputeParamLimitsForDefaults(job, drive);
  }
  // Tests the type as it was on entry, not the one chosen above. A type numbered above kFsReiser,
  // HPFS aside, reports kCodeUnknownFs although the record has been filled.
  return type == fscore::kFsHpfs || type <= fscore::kFsReiser ? 0 : fscore::kCodeUnknownFs;
}

// Reads the values of an existing volume, and falls back to FsDefaultParams when it cannot be
// identified or its values lie outside the limits. A return of 0 therefore does not prove that the
// values came from the disk.
std::uint32_t FsCurrentParams(FsJobParams* job) {
  if (job->partType == 0x82) {
    const FsEngineOps* row = FindFsEngine(fscore::kFsSwap1);
    return row && row->defaultParams ? row->defaultParams(job) : fscore::kCodeUnknownFs;
  }
  if (job->maxSectors < job->sectorCount) return fscore::kCodeBadFsData;
  FsVolumeInfo info{};
  DriveParams drive{};
  const std::uint32_t code = IdentifyPartitionFs(job, &info, &drive);
  // Has to come before CloseFsContext; the label is read only when full identification was asked
  // for.
  if (code == 0 && (job->options & 0x10)) ReadLabelPadded(&drive, job->firstSector, info, job->label);
  CloseFsContext(&info);
  const std::uint8_t t = info.fsType;
  const bool known = IsFat(t) || t == fscore::kFsHpfs || t == fscore::kFsNtfs || t == fscore::kFsExt2 ||
                     t == fscore::kFsExt3 || t == fscore::kFsReiser;
  if (code != 0 || !known) {
    // The type from the failed identification is dropped, so that the defaults start from type 0.
    job->fsType = 0;
    return FsDefaultParams(job);
  }
  job->reservedSectors = static_cast<std::uint16_t>(info.reservedSectors);
  job->rootEntries = info.rootEntries.Get();
  job->sectorsPerCluster = info.sectorsPerCluster;
  job->fatCount = info.fatCount;
  ComputeParamLimitsForDefaults(job, drive);
  const bool inLimits = job->reservedSectors >= job->minReserved && job->reservedSectors <= job->maxReserved &&
                        job->rootEntries >= job->minRootEntries && job->rootEntries <= job->maxRootEntries &&
                        job->sectorsPerCluster >= job->minSectorsPerCluster &&
                        job->sectorsPerCluster <= job->maxSectorsPerCluster;
  return inLimits ? 0 : FsDefaultParams(job);
}

// Reports an existing volume without falling back to defaults. Usage, root file count, system code
// and label are filled only when options bit 0x10 asks for them, and the bit is cleared when the
// common identification succeeds.
std::uint32_t FsGetInfo(FsJobParams* job) {
  if (IsDebugLogOpen() && job->firstSector >= job->hiddenSectors)
    MbrLog(job->disk, job->firstSector - job->hiddenSectors);
  if (job->maxSectors < job->sectorCount) return fscore::kCodeBadFsData;
  FsVolumeInfo info{};
  DriveParams drive{};
  std::uint32_t code = IdentifyPartitionFs(job, &info, &drive);
  if (code == 0) {
    job->reservedSectors = static_cast<std::uint16_t>(info.reservedSectors);
    job->rootEntries = info.rootEntries.Get();
    job->sectorsPerCluster = info.sectorsPerCluster;
    job->fatCount = info.fatCount;
    if (job->options & 0x10) {
      // Guards the unsigned subtraction below: 1000 sectors with 1200 recorded as free would wrap
      // to a huge used size.
      if (info.freeSectors > job->sectorCount) {
        CloseFsContext(&info);
        return fscore::kCodeBadFsData;
      }
      job->usedSectors = job->sectorCount - info.freeSectors;
      job->rootFiles = info.rootFiles.Get();
      job->osCode = static_cast<std::uint16_t>(info.osCode);
      char text[256];
      ReadPartitionLabel(&drive, job->firstSector, info, text, sizeof text);
      LabelToRecordField(text, job->label);
    }
    // Runs after usedSectors and rootFiles are set, as the minimum size and minimum root entries
    // come from them.
    ComputeParamLimits(job, drive);
    job->options &= static_cast<std::uint8_t>(~0x10);
    CloseFsContext(&info);
    return 0;
  }
  CloseFsContext(&info);
  // Only an unknown file system under another type id ends here. Other failures, and each failure
  // under id 0x82, go on to the swap probe.
  if (code == fscore::kCodeUnknownFs && job->partType != 0x82) return code;
  // Swap keeps no boot sector: it is tried by its own signature.
  const std::uint64_t disk = GetDiskSizeSectors(job->disk - bio::kDriveBase);
  if (GetDriveParameters(job->disk, &drive, 0) != 0) return fscore::kCodeInvalidDrive;
  // The sum is taken in 64 bits so that it cannot wrap. A partition reaching past the disk returns
  // the code of the first identification.
  if (std::uint64_t{job->firstSector} + job->sectorCount > disk) return code;
  FsProbeArgs a;
  const FsSectorIo io = FsSectorIo::OnDrive(drive);
  a.io = &io;
  a.first = job->firstSector;
  a.limit = job->sectorCount;
  const FsEngineOps* row = FindFsEngine(fscore::kFsSwap1);
  const std::uint32_t swap = row->probe(a, &info);
  CloseFsContext(&info);
  // When it is not swap either, the caller gets the first error, not that of the swap probe.
  if (swap != 0) return code;
  job->fsType = info.fsType;
  job->sectorsPerCluster = 8;
  job->fatCount = 0;
  std::memset(job->label, ' ', sizeof job->label);
  job->reservedSectors = 8;
  job->maxReserved = job->minReserved = 8;
  job->reservedStep = 0;
  job->rootEntries = 0;
  job->maxRootEntries = job->minRootEntries = 0;
  job->rootEntriesStep = 0;
  job->maxSectorsPerCluster = job->minSectorsPerCluster = 8;
  job->usedSectors = info.totalSectors - info.freeSectors;
  job->fsSectors = info.totalSectors.Get();
  const std::uint32_t cylinder = static_cast<std::uint32_t>(drive.heads) * drive.sectorsPerTrack;
  job->cylinderSectors = static_cast<std::uint16_t>(std::min<std::uint32_t>(cylinder, 0xFFFF));
  // The rest of the first cylinder, but at least 80 sectors. With 16065 per cylinder a start at 63
  // gives 16002, while a start at 16000 leaves 65 and gives 80. FsCheckParams refuses swap below
  // the same 80.
  job->minSectors = cylinder ? std::max<std::uint32_t>(cylinder - job->firstSector % cylinder, 80) : 80;
  return 0;
}

// Proposes parameters for converting the volume to job->fsType. NTFS to FAT and FAT to NTFS have
// rules of their own; other pairs get the defaults of the target.
std::uint32_t GetConvertParams(FsJobParams* job) {
  if (job->maxSectors < job->sectorCount) return fscore::kCodeBadFsData;
  const std::uint8_t target = job->fsType;
  // Identification overwrites fsType with the type it finds, so it runs on a copy and the job
  // keeps its target.
  FsJobParams probe = *job;
  probe.options |= 0x10;  // the free space is needed
  FsVolumeInfo info{};
  DriveParams drive{};
  std::uint32_t code = IdentifyPartitionFs(&probe, &info, &drive);
  if (code != 0) return code;
  const std::uint8_t from = info.fsType;
  if (from == fscore::kFsNtfs && IsFat(target)) {
    job->reservedSectors = 1;
    job->rootEntries = 512;
    job->fatCount = 2;
    job->sectorsPerCluster = info.sectorsPerCluster;
    // The allowance is a shared setting, raised for this one layout choice only; the decrement
    // must follow on every path.
    ++FsSettings().smallClusterAllowance;
    const std::uint32_t fat = FatChooseLayout(job);
    --FsSettings().smallClusterAllowance;
    if (fat == 0) code = fscore::kCodeBadClusterSize;
    // The layout just chosen is the only one offered: each minimum equals its maximum.
    job->maxRootEntries = job->minRootEntries = job->rootEntries.Get();
    job->maxReserved = job->minReserved = job->reservedSectors.Get();
    job->maxSectorsPerCluster = job->minSectorsPerCluster = job->sectorsPerCluster;
  } else if (IsFat(from) && target == fscore::kFsNtfs) {
    job->reservedSectors = 8;
    job->minReserved = job->maxReserved = 8;
    job->rootEntries = MinRootEntries(info.rootFiles);
    job->minRootEntries = job->maxRootEntries = job->rootEntries.Get();
    job->fsType = fscore::kFsNtfs;
    job->minSectorsPerCluster = 1;
    // The NTFS cluster may not be larger than the FAT cluster of the source.
    job->maxSectorsPerCluster = info.sectorsPerCluster;
  } else {
    code = FsDefaultParams(job);
    if (code == 0) {
      // The smaller value is subtracted, so a free count above the total gives 0 used sectors
      // instead of wrapping.
      job->usedSectors = info.totalSectors - std::min(info.freeSectors.Get(), info.totalSectors.Get());
      if (job->fsType == fscore::kFsFat12 || job->fsType == fscore::kFsFat16) {
        job->minRootEntries = MinRootEntries(info.rootFiles);
        // The files now in the root must fit: 600 of them need 608 entries, more than the default
        // 512.
        if (job->rootEntries < job->minRootEntries) job->rootEntries = job->minRootEntries.Get();
      }
    }
  }
  CloseFsContext(&info);
  return code;
}

// Checks a planned resize or conversion. Swap is checked without identifying the volume; for
// others the engine of the resulting type decides.
std::uint32_t FsCheckParams(FsJobParams* job) {
  ReportResetSteps();
  // Saved first, because identification replaces job->fsType with the type on disk.
  const std::uint8_t requested = job->fsType;
  if (requested == fscore::kFsSwap0 || requested == fscore::kFsSwap1) {
    if (job->maxSectors < job->sectorCount) return fscore::kCodeNoRoom;
    if (job->sectorCount <= 79) return fscore::kCodeDataTooLarge;
    const FsEngineOps* row = FindFsEngine(requested);
    return row->checkParams ? row->checkParams(job, nullptr) : zerr::kInvalidOpcode;
  }
  FsVolumeInfo info{};
  DriveParams drive{};
  if (const std::uint32_t code = IdentifyPartitionFs(job, &info, &drive)) return code;
  // Within FAT12/16 the probed type stands; FAT16 to FAT32 and back is a
  // conversion, whose own type is checked.
  if (!(IsFat(requested) && IsFat(info.fsType) && (requested == fscore::kFsFat32) == (info.fsType == fscore::kFsFat32)))
    job->fsType = requested;
  // The check belongs to the engine of the target: it knows what its
  // resize or conversion needs. An engine not built yet offers no check.
  const FsEngineOps* row = FindFsEngine(job->fsType);
  // This code stands when the type has no engine or is not one of those listed below.
  std::uint32_t code = fscore::kCodeUnknownFs;
  if (row && (IsFat(job->fsType) || job->fsType == fscore::kFsNtfs || job->fsType == fscore::kFsExt2 ||
              job->fsType == fscore::kFsExt3 || job->fsType == fscore::kFsReiser))
    code = row->checkParams ? row->checkParams(job, &info) : zerr::kInvalidOpcode;
  if (code == 0 && IsFat(job->fsType)) {
    job->options = static_cast<std::uint8_t>((job->options & ~0x08) | (job->fsType == fscore::kFsFat32 ? 0x08 : 0));
    // Only an accepted FAT job gets new limits, built from its values after the check.
    ComputeParamLimits(job, drive);
  }
  CloseFsContext(&info);
  return code;
}

// Picks the partition type id from the file system, the size and where the partition ends. It
// returns 0 both when the id already fits and when the drive parameters cannot be read; the job is
// then unchanged.
int PartitionTypeForFs(FsJobParams* job, int allowLarge) {
  const std::uint8_t type = job->fsType;
  const bool extended = job->placement & 0x01;
  std::uint8_t id = job->partType;
  if (IsFat(type) || extended) {
    DriveParams drive{};
    if (GetDriveParameters(job->disk, &drive, 0) != 0) return 0;
    const std::uint64_t cylinder = std::uint64_t{drive.heads} * drive.sectorsPerTrack;
    // Classic partition entries hold cylinder numbers up to 1023. With 16065 sectors per cylinder,
    // an end at sector 16450560 gives 1024 and counts as large.
    const bool large = cylinder && (std::uint64_t{job->firstSector} + job->sectorCount) / cylinder > 1023;
    // Extended placement wins over the file system. Ids 0x0F, 0x0E and 0x0C need a large end; 0x0F
    // and 0x0E also need allowLarge to be 1, and 0x0E and 0x0C need options bit 0x04. FAT16 below
    // 0x10000 sectors gets 0x04 in any case.
    if (extended)
      id = large && allowLarge == 1 ? 0x0F : 0x05;
    else if (type == fscore::kFsFat16)
      id = job->sectorCount < 0x10000 ? 0x04 : (large && allowLarge == 1 && (job->options & 0x04)) ? 0x0E : 0x06;
    else if (type == fscore::kFsFat32)
      id = large && (job->options & 0x04) ? 0x0C : 0x0B;
    else
      id = 0x01;
  } else if (const FsEngineOps* row = FindFsEngine(type)) {
    id = row->partitionType;
  }
  if (id == job->partType) return 0;
  job->partType = id;
  return 1;
}
