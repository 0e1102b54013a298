// The partition operations that change a file system through the
// file-system core: format, label, check, resize, convert and cluster size.
// Each runs twice: while a step is planned it checks the request and changes
// only the model; when the step is applied it does the work on the disk and
// reads the file system back. Where the core (or its engine for the kind)
// is not there the answer is "not supported", in both passes.
#include <algorithm>
#include <cstring>

#include "bio/SectorCopy.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/FsProbe.h"
#include "engine/model/FsServices.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/ModelLayout.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/TypeIds.h"
#include "engine/model/VolumeDriver.h"

namespace {

constexpr std::uint32_t kQuestionConfirm = 1;
constexpr std::uint32_t kWarnDataLost = 0x10000;
constexpr std::uint32_t kWarnToNtfs = 0x200000;
constexpr std::uint32_t kWarnToLinux = 0x400000;
constexpr std::uint32_t kWarnToFat32 = 0x80;
constexpr std::uint32_t kWarnRunningSystem = 0x100000;
constexpr std::uint32_t kQuestionCritical = 273;
constexpr std::uint32_t kAskServicePartition = 0xD8000040;
constexpr std::uint32_t kAskGptReserved = 0xD8000044;
constexpr std::uint32_t kAskSizeLimit = 7;
constexpr std::uint32_t kWarnSecondActive = 0x40;
constexpr std::uint32_t kAskNoActiveLeft = 0xD800003E;
constexpr std::uint8_t kModeNoRestart = 0x02;  // record byte 4: the job runs without restart support
constexpr std::uint8_t kPrFat32Mark = 0x08;
constexpr std::uint16_t kNtfsVersionNew = 0x0102;

bool Can(std::uint32_t (*caps)(std::uint8_t), std::uint8_t kind, std::uint32_t bit) {
  return caps && (caps(kind) & bit);
}

// The request's file-system fields of a new volume, taken into a record.
void TakeFormatFields(PartitionRecord* r, const PartitionRecord& req) {
  r->fsKind = req.fsKind;
  const std::uint8_t keep = kPrFat32Mark | kPrSurfaceTest | kPrVerify;
  r->flagsA = static_cast<std::uint8_t>((r->flagsA & ~keep) | (req.flagsA & keep));
  if (req.fsKind == kFsFat32) r->flagsA |= kPrFat32Mark;
  else r->flagsA &= static_cast<std::uint8_t>(~kPrFat32Mark);
  r->reservedSectors = req.reservedSectors;
  r->rootEntries = req.rootEntries;
  r->sectorsPerCluster = req.sectorsPerCluster;
  r->fatCount = req.fatCount;
  std::memcpy(r->label, req.label, sizeof r->label);
}

// The new kind's cluster size and root folder for the volume's size (FAT16
// cannot keep the small clusters of a FAT32 volume, nor FAT32 FAT16's big
// ones), and FAT32's larger reserved area (its FSInfo and boot backup);
// unchanged where the core has no defaults.
void TakeNewKindDefaults(const FsJobServices& fs, PartitionRecord* r) {
  constexpr std::uint16_t kFat32BootArea = 32;
  if (r->fsKind == kFsFat32 && r->reservedSectors < kFat32BootArea) r->reservedSectors = kFat32BootArea;
  if (!fs.queryParams) return;
  PartitionRecord defaults = *r;
  if (fs.queryParams(&defaults, 1) != 0) return;
  r->sectorsPerCluster = defaults.sectorsPerCluster;
  if (r->rootEntries == 0) r->rootEntries = defaults.rootEntries;
}

// FAT32 is told by its cluster count: clusters small enough that the
// volume, less its reserved area and tables (at most 1/32 of it), has the
// FAT32 least of them, where the record leaves the cluster size open or
// names one too large.
void FitFat32Clusters(PartitionRecord* r) {
  constexpr std::uint32_t kFat32LeastClusters = 65525;
  const std::uint32_t sectors = r->sectorCount;
  const std::uint32_t data = sectors > 64 + sectors / 32 ? sectors - 64 - sectors / 32 : 0;
  if (r->sectorsPerCluster == 0) r->sectorsPerCluster = 1;
  while (r->sectorsPerCluster > 1 && data / r->sectorsPerCluster < kFat32LeastClusters) r->sectorsPerCluster /= 2;
}

// Whether the core lays the record's FAT volume out as the kind it asks for
// (a FAT kind; others pass): an engine error when not.
EngineError CheckFatLayout(const FsJobServices& fs, const PartitionRecord& r, bool conversion) {
  if (r.fsKind > kFsFat32 || !fs.checkFatLayout) return zerr::kSuccess;
  return CoreResultToError(fs.checkFatLayout(&r, conversion));
}

// The driver makes new NTFS volumes, and its rule says which partition
// sizes and cluster sizes it formats: a format it would refuse is refused
// as it is planned, with its real cause, and again before the apply
// touches the partition. Without the driver the core's own answer stands.
EngineError CheckNtfsFormat(const PartitionRecord& r) {
  const VolumeDriverServices& driver = DriverServices();
  if (r.fsKind != kFsNtfs || !driver.formatLimits) return zerr::kSuccess;
  std::uint32_t standard = 0, smallest = 0, largest = 0;
  if (!driver.formatLimits(kDriverNtfs, r.sectorCount, &standard, &smallest, &largest))
    return CoreResultToError(kCoreTooSmallForFs);
  const std::uint32_t bytes = std::uint32_t{r.sectorsPerCluster} * 512;
  if (bytes != 0 && (bytes < smallest || bytes > largest)) return CoreResultToError(kCoreBadClusterSize);
  return zerr::kSuccess;
}

// The record a job of the core gets: the partition as it is now.
EngineError JobRecord(CPartitionBase* p, PartitionRecord* r, bool restartable) {
  ZRETURN_IF_ERROR(p->GetPartitionRecord(r));
  if (UnhiddenTypeId(r->typeId) == kTypeVorlane) r->typeId = 0x04;
  if (restartable)
    r->flagsC &= static_cast<std::uint8_t>(~kModeNoRestart);
  else
    r->flagsC |= kModeNoRestart;
  return zerr::kSuccess;
}

// A core label result: 0, a core code already biased by 16, or an engine
// error. "Not offered" (3 + 16) is "not supported".
EngineError LabelResultToError(std::uint32_t c) {
  if (c == 0 || c > 0xFFFF) return c;
  if (c == 3 + 16) return zerr::kInvalidOpcode;
  return (c & 0xFF) | 0x10000;
}

}  // namespace

// ---- questions ------------------------------------------------------------------------

EngineError CPartition::ConfirmChange(std::uint32_t action, const PartitionRecord& request) {
  if (IsRealMode()) return zerr::kSuccess;
  CHardDisk* disk = GetDisk();
  if (!disk) return merr::kLockedEntry;
  // A service or GPT-reserved partition is changed only on an explicit yes.
  if (IsServiceType() && CallCritAns(kQuestionCritical, kAskServicePartition) == 0) return zerr::kAborted;
  if (IsGptReserved() && CallCritAns(kQuestionCritical, kAskGptReserved) == 0) return zerr::kAborted;
  std::uint32_t warnings = 0;
  if (action == kConfirmFormat && (IsFormatted() || GetUnsupportedFs() || !IsKnownTypeId(GetTypeId())))
    warnings |= kWarnDataLost;
  PartitionInfo info{};
  const std::uint16_t device = GetPartitionInfo(&info) == zerr::kSuccess ? std::uint16_t{info.deviceNumber} : 0;
  if (action == kConfirmFormat && device != 0 && device != 255 && device == disk->GetBootDriveNumber())
    warnings |= kWarnRunningSystem;
  if (request.fsKind != GetFsKind()) {
    if (request.fsKind == kFsNtfs) warnings |= kWarnToNtfs;
    else if (request.fsKind >= kFsExt2 && request.fsKind <= kFsReiser) warnings |= kWarnToLinux;
    else if (request.fsKind == kFsFat32) warnings |= kWarnToFat32;
  }
  if (warnings && CallCritAns(kQuestionConfirm, warnings) == 0) return zerr::kAborted;
  return zerr::kSuccess;
}

// ---- active flag ----------------------------------------------------------------------

namespace {
bool AnyOtherActive(CHardDisk* disk, const CPartitionBase* self) {
  for (CPartitionBase* q = disk->GetNextPartition(nullptr, true, true); q; q = disk->GetNextPartition(q, true, true))
    if (q != self && q->IsActive()) return true;
  return false;
}
}  // namespace

EngineError CPartitionBase::MakeActive() {
  CHardDisk* disk = GetDisk();
  if (!disk) return merr::kNoDisk;
  if (!IsRealMode() && !IsActive() && AnyOtherActive(disk, this) && CallCritAns(kQuestionConfirm, kWarnSecondActive) == 0)
    return zerr::kAborted;
  return SetActive(true);
}

EngineError CPartitionBase::MakeInactive() {
  CHardDisk* disk = GetDisk();
  if (!disk) return merr::kLockedEntry;
  const bool was = IsActive();
  ZRETURN_IF_ERROR(SetActive(false));
  // No active partition left: the disk may not start any more.
  if (!IsRealMode() && was && !AnyOtherActive(disk, this) && CallCritAns(kQuestionCritical, kAskNoActiveLeft) == 0) {
    SetActive(true);
    return zerr::kAborted;
  }
  return zerr::kSuccess;
}

// ---- format ---------------------------------------------------------------------------

EngineError CPartition::Format(PartitionRecord* request, std::uint32_t confirm) {
  const FsJobServices& fs = GetFsJobServices();
  if (!fs.format) return zerr::kInvalidOpcode;
  if (!request) return zerr::kBadParameter;
  if (!GetDisk()) return merr::kLockedEntry;
  if (IsFreeSpace() || IsExtended() || IsLocked()) return merr::kNotAPartition;
  if (!Can(fs.capabilities, request->fsKind, kFsCanFormat)) return zerr::kInvalidOpcode;
  if (confirm) ZRETURN_IF_ERROR(ConfirmChange(kConfirmFormat, *request));

  PartitionRecord r{};
  ZRETURN_IF_ERROR(JobRecord(this, &r, false));
  TakeFormatFields(&r, *request);
  const bool clustersOpen = r.sectorsPerCluster == 0;
  // Parameters the request leaves open are the core's defaults for the kind.
  if (fs.queryParams) {
    PartitionRecord defaults = r;
    if (fs.queryParams(&defaults, 1) == 0) {
      if (r.sectorsPerCluster == 0) r.sectorsPerCluster = defaults.sectorsPerCluster;
      if (r.reservedSectors == 0) r.reservedSectors = defaults.reservedSectors;
      if (r.rootEntries == 0) r.rootEntries = defaults.rootEntries;
      if (r.fatCount == 0) r.fatCount = defaults.fatCount;
    }
  }
  // The defaults of a small partition are FAT16's: FAT32 asked for gets
  // clusters small enough to be FAT32; a cluster size asked for that
  // would give another FAT type is refused while planned.
  if (r.fsKind == kFsFat32 && clustersOpen) FitFat32Clusters(&r);
  ZRETURN_IF_ERROR(CheckFatLayout(fs, r, false));
  ZRETURN_IF_ERROR(CheckNtfsFormat(r));
  if (IsRealMode()) {
    ZRETURN_IF_ERROR(UnmountForWrite(0));
    r.flagsA |= kPrFillFs;
    const EngineError e = FormatResultToError(fs.format(&r));
    const EngineError remount = CloseAndRemount(0);
    ZRETURN_IF_ERROR(e);
    ZRETURN_IF_ERROR(remount);
    m_ntfsVersion = 0;
    // The volume as the disk now holds it, then the type id of its kind.
    ZRETURN_IF_ERROR(StorePartitionRecord());
    GetPartitionRecord(nullptr);
    return TakeKindType(r.fsKind);
  }
  r.flagsB |= kPrFormatted;
  r.usedSectors = 0;
  ZRETURN_IF_ERROR(SetFromPartitionRecord(&r));
  if (r.fsKind == kFsNtfs) m_ntfsVersion = kNtfsVersionNew;
  return TakeKindType(r.fsKind);
}

EngineError CPartition::QueryFsDefaults(PartitionRecord* record) {
  const FsJobServices& fs = GetFsJobServices();
  if (!fs.queryParams) return zerr::kInvalidOpcode;
  if (!record) return zerr::kBadParameter;
  const std::uint8_t kind = record->fsKind;
  const std::uint32_t keepHandle = record->handle;
  ZRETURN_IF_ERROR(GetPartitionRecord(record));
  record->fsKind = kind;
  record->handle = keepHandle;
  const std::uint32_t code = fs.queryParams(record, 1);
  return code == 3 ? zerr::kInvalidOpcode : CoreResultToError(code);
}

// ---- label ----------------------------------------------------------------------------

EngineError CPartition::SetLabel(void* request) {
  const FsJobServices& fs = GetFsJobServices();
  // Without the core the engine writes the labels it knows itself.
  if (!fs.setLabel) return zerr::kInvalidOpcode;
  if (!request) return zerr::kBadParameter;
  if (IsFreeSpace() || IsExtended() || !IsFormatted()) return NoFsRefusal(merr::kFsNotSupported);
  if (!Can(fs.capabilities, GetFsKind(), kFsCanLabel)) return zerr::kInvalidOpcode;
  const auto* rec = static_cast<const std::uint8_t*>(request);
  const std::uint32_t length = zbits::GetLE32(rec);
  constexpr std::uint32_t kLabelAt = 168, kLabelMax = 32;
  if (length < kLabelAt) return zerr::kBadParameter;
  char text[kLabelMax + 1] = {};
  std::uint32_t n = 0;
  while (kLabelAt + n < length && rec[kLabelAt + n] != 0) {
    if (n == kLabelMax) return zerr::kBadParameter;
    text[n] = static_cast<char>(rec[kLabelAt + n]);
    ++n;
  }
  if (IsRealMode()) {
    PartitionRecord r{};
    ZRETURN_IF_ERROR(JobRecord(this, &r, false));
    ZRETURN_IF_ERROR(UnmountForWrite(0));
    const EngineError e = LabelResultToError(fs.setLabel(&r, text));
    const EngineError remount = CloseAndRemount(0);
    ZRETURN_IF_ERROR(e);
    ZRETURN_IF_ERROR(remount);
  }
  PartitionRecord r{};
  ZRETURN_IF_ERROR(GetPartitionRecord(&r));
  std::memset(r.label, 0, sizeof r.label);
  std::memcpy(r.label, text, std::min<std::size_t>(n, sizeof r.label));
  return SetFromPartitionRecord(&r);
}

// ---- check ----------------------------------------------------------------------------

EngineError CPartition::CheckFsByEngine() {
  // The core has no HFS+ engine: the driver checks those volumes, reading
  // only and without a progress display of its own.
  if (IsHfsPlus() && !IsFreeSpace() && !IsExtended() && IsFormatted()) {
    if (!HaveDriver() || !DriverServices().check) return zerr::kInvalidOpcode;
    // (It unmounts the volume and mounts it again itself.)
    return CheckFs(0, 0, 1);
  }
  const FsJobServices& fs = GetFsJobServices();
  if (!fs.check || IsFreeSpace() || IsExtended() || !IsFormatted()) return zerr::kInvalidOpcode;
  if (!Can(fs.capabilities, GetFsKind(), kFsCanCheck)) return zerr::kInvalidOpcode;
  if (!IsRealMode()) return zerr::kSuccess;
  PartitionRecord r{};
  ZRETURN_IF_ERROR(JobRecord(this, &r, false));
  ZRETURN_IF_ERROR(UnmountNoFlags());
  EngineError e = fs.check(&r);
  // A volume its engine does not handle (features, sizes) has no check here.
  if (e == CoreResultToError(kCoreNotThisFs)) e = zerr::kInvalidOpcode;
  const EngineError remount = Remount();
  return e != zerr::kSuccess ? e : remount;
}

// ---- resize, convert, cluster size ------------------------------------------------------

bool CPartition::CanResizeFs() const {
  const FsJobServices& fs = GetFsJobServices();
  return fs.resize && IsFormatted() && Can(fs.capabilities, GetFsKind(), kFsCanResize);
}

EngineError CPartition::RunFsJob(PartitionRecord* r, bool noRestart, PartitionCommitFn commit, void* context) {
  const FsJobServices& fs = GetFsJobServices();
  if (!fs.resize) return zerr::kInvalidOpcode;
  const bool restartable = UsesRestartProtection() && !noRestart;
  if (restartable)
    r->flagsC &= static_cast<std::uint8_t>(~kModeNoRestart);
  else
    r->flagsC |= kModeNoRestart;
  if (UnhiddenTypeId(r->typeId) == kTypeVorlane) r->typeId = 0x04;
  ZRETURN_IF_ERROR(UnmountAll());
  // The partition is mounted again before the table follows the job: a
  // failed table write makes the disk read its table back, which may take
  // this object away.
  struct Then {
    CPartition* self;
    PartitionCommitFn commit;
    void* context;
    bool remounted = false;
    EngineError remount = zerr::kSuccess;
  } then{this, commit, context};
  const PartitionCommitFn remountThenCommit = [](void* c) -> EngineError {
    auto* t = static_cast<Then*>(c);
    t->remount = t->self->CloseAndRemount(0);
    t->remounted = true;
    return t->commit ? t->commit(t->context) : zerr::kSuccess;
  };
  const EngineError e = fs.resize(r, restartable, remountThenCommit, &then);
  if (!then.remounted) then.remount = CloseAndRemount(0);
  return e != zerr::kSuccess ? e : then.remount;
}

void CPartition::NoteFsSize(std::uint32_t sectors) {
  // While a step is planned the disk still holds the old volume: the model
  // takes the size the job will give it.
  // (an NTFS volume leaves the partition's last sector to its backup boot
  // sector).
  const std::uint32_t fsSectors = GetFsKind() == kFsNtfs && sectors > 1 ? sectors - 1 : sectors;
  if (m_fsObject) m_fsObject->MutableRecord().fsSectors = fsSectors;
  m_record.fsSectors = fsSectors;
}

EngineError CPartition::ResizeFsInPlace(std::uint32_t sectors, bool noRestart, PartitionCommitFn commit,
                                        void* context) {
  if (!CanResizeFs()) return zerr::kInvalidOpcode;
  PartitionRecord now{};
  ZRETURN_IF_ERROR(GetPartitionRecord(&now));
  if (sectors < std::max<std::uint32_t>(now.minSectorCount, 1)) return merr::kBadPartitionOrder;
  // A FAT16 (or FAT12) volume reaching the FAT16 limit goes on as FAT32,
  // where the core converts it; else it cannot take that size.
  const FsJobServices& fs = GetFsJobServices();
  const bool toFat32 = (now.fsKind == kFsFat16 || now.fsKind == kFsFat12) && sectors >= ModelSettings().fat16Limit;
  if (toFat32 && !(fs.canConvert && fs.canConvert(now.fsKind, kFsFat32))) return zerr::kInvalidOpcode;
  PartitionRecord r{};
  ZRETURN_IF_ERROR(JobRecord(this, &r, !noRestart));
  r.sectorCount = sectors;
  r.maxSectorCount = std::max<std::uint32_t>(r.maxSectorCount, sectors);
  if (toFat32) {
    r.fsKind = kFsFat32;
    r.flagsA |= kPrFat32Mark;
    r.sectorsPerCluster = 0;
    TakeNewKindDefaults(fs, &r);
    FitFat32Clusters(&r);
  }
  // The FAT type the new size gives at the volume's cluster size is decided
  // while the resize is planned: a FAT12/16 volume grown past what FAT16
  // counts (short of the size that goes on as FAT32) is refused before
  // anything is applied. (A FAT32 volume takes the type its new size calls
  // for, as the resize lays it out.)
  if (r.fsKind != kFsFat32) ZRETURN_IF_ERROR(CheckFatLayout(fs, r, true));
  if (!IsRealMode()) {
    if (commit) ZRETURN_IF_ERROR(commit(context));
    NoteFsSize(sectors);
    if (!toFat32) return zerr::kSuccess;
    for (PartitionRecord* kept : {&m_record, m_fsObject ? &m_fsObject->MutableRecord() : nullptr})
      if (kept) {
        kept->fsKind = kFsFat32;
        kept->flagsA |= kPrFat32Mark;
      }
    return MarkVorlaneType();
  }
  ZRETURN_IF_ERROR(RunFsJob(&r, noRestart, commit, context));
  ZRETURN_IF_ERROR(StorePartitionRecord());
  if (!toFat32) return zerr::kSuccess;
  // A job that kept the old kind did not turn the volume.
  GetPartitionRecord(nullptr);
  if (GetFsKind() != kFsFat32) return zerr::kInvalidOpcode;
  return MarkVorlaneType();
}

EngineError CPartition::CheckFsResize(std::uint32_t sectors) {
  if (!IsRealMode() || !CanResizeFs() || sectors == GetSectorCount()) return zerr::kSuccess;
  const FsJobServices& fs = GetFsJobServices();
  if (!fs.checkResize) return zerr::kSuccess;
  PartitionRecord r{};
  ZRETURN_IF_ERROR(JobRecord(this, &r, false));
  r.sectorCount = sectors;
  r.maxSectorCount = std::max<std::uint32_t>(r.maxSectorCount, sectors);
  return fs.checkResize(&r);
}

EngineError CPartition::MoveResizeData(PartitionRecord* record, std::uint32_t noRestart) {
  if (!GetFsJobServices().resize) return zerr::kInvalidOpcode;
  if (!record) return zerr::kSuccess;
  if (IsFreeSpace() || IsExtended() || !IsFormatted()) return merr::kNotAPartition;
  if (!CanResizeFs()) return zerr::kInvalidOpcode;
  if (!IsRealMode()) return zerr::kSuccess;
  PartitionRecord r = *record;
  ZRETURN_IF_ERROR(RunFsJob(&r, noRestart != 0, nullptr, nullptr));
  return StorePartitionRecord();
}

EngineError CPartition::ConvertFs(PartitionRecord* request, std::uint32_t confirm) {
  const FsJobServices& fs = GetFsJobServices();
  if (!fs.resize) return zerr::kInvalidOpcode;
  if (!request) return zerr::kBadParameter;
  if (IsFreeSpace() || IsExtended() || !IsFormatted()) return NoFsRefusal(merr::kNotAPartition);
  const std::uint8_t from = GetFsKind(), to = request->fsKind;
  if (from == to) return zerr::kSuccess;
  if (!fs.canConvert || !fs.canConvert(from, to)) return zerr::kInvalidOpcode;
  if (confirm) ZRETURN_IF_ERROR(ConfirmChange(kConfirmConvert, *request));
  PartitionRecord r{};
  ZRETURN_IF_ERROR(JobRecord(this, &r, true));
  r.fsKind = to;
  if (to == kFsFat32) r.flagsA |= kPrFat32Mark;
  else r.flagsA &= static_cast<std::uint8_t>(~kPrFat32Mark);
  if (request->sectorsPerCluster) {
    r.sectorsPerCluster = request->sectorsPerCluster;
    if (to == kFsFat32 && r.reservedSectors < 32) r.reservedSectors = 32;
  } else if (to == kFsNtfs) {
    // A FAT volume becomes NTFS where its data lie: the converter takes the
    // largest cluster size that keeps them in place.
    r.sectorsPerCluster = 0;
  } else if (from == kFsNtfs) {
    // An NTFS volume becomes FAT with its own clusters.
    if (to == kFsFat32 && r.reservedSectors < 32) r.reservedSectors = 32;
    if ((to == kFsFat16 || to == kFsFat12) && r.rootEntries == 0) r.rootEntries = 512;
  } else {
    TakeNewKindDefaults(fs, &r);
    if (to == kFsFat32) FitFat32Clusters(&r);
  }
  // A conversion the core would refuse, or carry out as another type, is
  // refused while planned. An NTFS volume keeps its own clusters as FAT
  // clusters: FAT32 needs 65,525 of them past its tables, FAT16 4,085 to
  // 65,524, FAT12 fewer than 4,085.
  if (from == kFsNtfs) {
    // Too few clusters for the type asked: out of range, as a format of
    // that size says; too many: FAT16's limit, or FAT12's cluster size.
    constexpr EngineError kTooFewClusters = 0x1001C, kTooManyForFat16 = 0x10017, kTooManyForFat12 = 0x10015;
    const std::uint32_t spc = std::max<std::uint32_t>(r.sectorsPerCluster, 1);
    const bool fat32 = to == kFsFat32;
    // Entries of 8, 4 or 3 half bytes.
    const std::uint64_t nibbles = fat32 ? 8 : to == kFsFat16 ? 4 : 3;
    const std::uint64_t tables =
        (fat32 ? 32 : 33) + 2 * ((std::uint64_t{r.sectorCount} / spc * nibbles + 1023) / 1024);
    const std::uint64_t clusters = r.sectorCount > tables ? (r.sectorCount - tables) / spc : 0;
    const std::uint64_t fewest = fat32 ? 65525 : to == kFsFat16 ? 4085 : 1;
    if (clusters < fewest) return kTooFewClusters;
    if (to == kFsFat16 && clusters > 65524) return kTooManyForFat16;
    if (to == kFsFat12 && clusters >= 4085) return kTooManyForFat12;
  } else {
    ZRETURN_IF_ERROR(CheckFatLayout(fs, r, true));
  }
  // A conversion to or from NTFS changes the type id with the volume: the
  // job's restart header carries the new one, so that a job finished after
  // a reboot leaves the table naming what the partition holds.
  if ((to == kFsNtfs || from == kFsNtfs) && GetTypeIdForFsKind(to) != 0) r.typeId = GetTypeIdForFsKind(to);
  if (IsRealMode()) {
    // The table takes the new type while the job's restart record still
    // stands: a power loss before it lands is finished at the next start.
    struct Converted {
      CPartition* self;
      std::uint8_t to;
    } converted{this, to};
    const PartitionCommitFn takeType = [](void* c) -> EngineError {
      auto* t = static_cast<Converted*>(c);
      ZRETURN_IF_ERROR(t->self->StorePartitionRecord());
      t->self->GetPartitionRecord(nullptr);
      // A job that kept the old kind did not convert: never a success.
      if (t->self->GetFsKind() != t->to) return zerr::kInvalidOpcode;
      return t->self->TakeKindType(t->to);
    };
    return RunFsJob(&r, false, takeType, &converted);
  }
  ZRETURN_IF_ERROR(SetFromPartitionRecord(&r));
  return TakeKindType(to);
}

EngineError CPartition::ChangeClusterSize(PartitionRecord* request) {
  if (!GetFsJobServices().resize) return zerr::kInvalidOpcode;
  if (!request) return zerr::kBadParameter;
  if (IsFreeSpace() || IsExtended() || !IsFormatted()) return NoFsRefusal(merr::kNotAPartition);
  const std::uint8_t kind = GetFsKind();
  if (kind != kFsFat16 && kind != kFsFat12 && kind != kFsFat32 && kind != kFsNtfs) return merr::kFsNotSupported;
  PartitionRecord r{};
  ZRETURN_IF_ERROR(GetPartitionRecord(&r));
  if (request->sectorsPerCluster == r.sectorsPerCluster) return zerr::kSuccess;
  if (!CanResizeFs()) return zerr::kInvalidOpcode;
  // NTFS clusters are 1, 2, 4 ... 128 sectors: another size is refused
  // while planned, so that no step queues what its apply cannot do.
  const std::uint8_t n = request->sectorsPerCluster;
  if (kind == kFsNtfs && (n == 0 || (n & (n - 1)) != 0)) return zerr::kInvalidOpcode;
  r.sectorsPerCluster = request->sectorsPerCluster;
  // Smaller clusters mean more of them: a FAT12/16 volume they would take
  // past what FAT16 counts is refused while planned, not at its apply.
  if (kind != kFsFat32) ZRETURN_IF_ERROR(CheckFatLayout(GetFsJobServices(), r, true));
  if (IsRealMode()) {
    ZRETURN_IF_ERROR(JobRecord(this, &r, true));
    r.sectorsPerCluster = request->sectorsPerCluster;
    ZRETURN_IF_ERROR(RunFsJob(&r, false, nullptr, nullptr));
    ZRETURN_IF_ERROR(StorePartitionRecord());
  } else {
    ZRETURN_IF_ERROR(SetFromPartitionRecord(&r));
  }
  return MarkVorlaneType();
}

// ---- boot sector ----------------------------------------------------------------------

EngineError CPartition::UpdateBootSectDos() {
  if (IsFreeSpace() || IsExtended() || !IsFormatted() || !(IsFat() || IsNtfs())) return merr::kFsNotSupported;
  if (!IsRealMode()) return zerr::kSuccess;
  ZRETURN_IF_ERROR(UnmountAll());
  // The backup is followed only inside the partition: NTFS keeps it at the
  // volume's start plus its 64-bit sector count, FAT32 where its field says.
  EngineError e = bio::FixCopiedBootSector(m_driveParams, GetFirstSector(), GetSectorCount(), GetHiddenSectors());
  if (e != zerr::kSuccess) e = merr::kSectorIo;
  // A DOS boot sector saved beside a FAT system's own follows it.
  if (e == zerr::kSuccess && IsFat()) e = RefreshBootSectDosFile();
  const EngineError remount = CloseAndRemount(0);
  return e != zerr::kSuccess ? e : remount;
}

EngineError CPartitionBase::SurfaceTest(void*) {
  const FsJobServices& fs = GetFsJobServices();
  if (!fs.surfaceTest) return zerr::kInvalidOpcode;
  CHardDisk* disk = GetDisk();
  if (!IsDiskObject(disk)) return merr::kNotADisk;
  if (!IsRealMode()) return zerr::kSuccess;
  ZRETURN_IF_ERROR(UnmountNoFlags());
  const EngineError e =
      fs.surfaceTest(static_cast<std::uint8_t>(disk->GetBiosNumber()), GetFirstSector(), GetSectorCount());
  const EngineError remount = Remount();
  return e != zerr::kSuccess ? e : remount;
}

EngineError CPartition::FinishCopy() {
  if (!IsRealMode() || IsFreeSpace() || IsExtended() || !IsFormatted() || !(IsFat() || IsNtfs()))
    return zerr::kSuccess;
  ZRETURN_IF_ERROR(UpdateBootSectDos());
  // Only a Windows volume has the status file; its absence is no failure.
  WriteBootStat(nullptr);
  return zerr::kSuccess;
}

EngineError CPartition::DefragmentFs(void* request) {
  if (!request) return zerr::kBadParameter;
  // Neither the core's defragmenter nor the driver: nothing defragments here.
  if (!GetFsJobServices().defragment && !HaveDriver()) return zerr::kInvalidOpcode;
  if (IsFreeSpace() || IsExtended() || !IsFormatted()) return NoFsRefusal(merr::kFsNotSupported);
  constexpr std::uint32_t kNtfsFilesOnly = 0x800, kNtfsMftOnly = 0x400;
  const std::uint32_t flags = zbits::GetLE32(static_cast<const std::uint8_t*>(request) + 160);
  const FsJobServices& fs = GetFsJobServices();
  // NTFS goes to the driver, but for its MFT and file passes (the core's).
  if (IsNtfs() && (flags & (kNtfsFilesOnly | kNtfsMftOnly))) {
    if (!fs.defragmentNtfs) return zerr::kInvalidOpcode;
    if (!IsRealMode()) return zerr::kSuccess;
    PartitionRecord r{};
    ZRETURN_IF_ERROR(JobRecord(this, &r, UsesRestartProtection()));
    ZRETURN_IF_ERROR(UnmountForWrite(0));
    const EngineError e = fs.defragmentNtfs(&r, flags);
    const EngineError remount = Remount();
    return e != zerr::kSuccess ? e : remount;
  }
  if (IsNtfs()) {
    // Each of the driver's moves is whole on its own, but a power loss
    // between its writes leaves clusters marked that no file holds, or the
    // mirror behind $MFT: the core's restart support makes the volume
    // whole again at the next start and lets the driver go on.
    constexpr std::uint32_t kAnalyseOnly = 0x1000;
    if (IsRealMode() && !(flags & kAnalyseOnly) && fs.protectNtfsDefrag && HaveDriver() && DriverServices().defragment) {
      PartitionRecord r{};
      ZRETURN_IF_ERROR(JobRecord(this, &r, UsesRestartProtection()));
      struct Call {
        CPartition* partition;
        void* request;
      } call{this, request};
      return fs.protectNtfsDefrag(
          &r, DriverDefragOrdering(flags),
          [](void* c) {
            auto* x = static_cast<Call*>(c);
            return x->partition->CPartitionBase::DefragmentFs(x->request);
          },
          &call);
    }
    return CPartitionBase::DefragmentFs(request);
  }
  if (!IsFat() || !fs.defragment || !Can(fs.capabilities, GetFsKind(), kFsCanDefragment)) return zerr::kInvalidOpcode;
  if (!IsRealMode()) return zerr::kSuccess;
  PartitionRecord r{};
  ZRETURN_IF_ERROR(JobRecord(this, &r, false));
  ZRETURN_IF_ERROR(UnmountForWrite(0));
  const EngineError e = fs.defragment(&r, flags);
  const EngineError remount = Remount();
  return e != zerr::kSuccess ? e : remount;
}

// ---- resize with its tolerance ------------------------------------------------------------

EngineError CPartition::ConfirmFat32Growth(std::uint32_t sectors) {
  if (IsRealMode() || !IsFormatted() || (GetFsKind() != kFsFat16 && GetFsKind() != kFsFat12) ||
      sectors < ModelSettings().fat16Limit)
    return zerr::kSuccess;
  return CallCritAns(kAskSizeLimit, 0) == 0 ? zerr::kAborted : zerr::kSuccess;
}

EngineError CPartition::Resize(std::uint32_t sectors, bool option6, bool option5, bool tolerance) {
  if (IsFreeSpace() || IsExtended() || IsLocked()) return merr::kNotAPartition;
  CHardDisk* disk = GetDisk();
  if (!IsDiskObject(disk)) return merr::kNotADisk;
  const std::uint32_t now = GetSectorCount();
  const std::uint32_t cylinder = std::max<std::uint32_t>(GetSectorsPerCylinder(), 1);
  // Within a cylinder of the present size nothing is worth moving.
  if (tolerance && (sectors > now ? sectors - now : now - sectors) < cylinder) return zerr::kSuccess;
  const std::uint32_t used = IsFormatted() ? GetUsedSectors() : 0;
  if (used != 0xFFFFFFFFu && sectors < used) {
    if (used - sectors >= cylinder) return merr::kBadPartitionOrder;
    sectors = used;
  }
  // (Growth to the FAT16 limit is asked about where the file system
  // follows the partition: CHardDisk::MoveResizeWithFs.)
  const std::uint8_t options = static_cast<std::uint8_t>((option6 ? kPrVerify : 0) | (option5 ? kPrSurfaceTest : 0));
  m_record.flagsA = static_cast<std::uint8_t>((m_record.flagsA & ~(kPrVerify | kPrSurfaceTest)) | options);
  ZRETURN_IF_ERROR(disk->MoveResizePartition(this, GetFirstSector(), sectors));
  return MarkVorlaneType();
}

// ---- NTFS version -------------------------------------------------------------------------

EngineError CPartition::SetNtfsVersion(std::uint16_t version) {
  if (!IsNtfs()) return zerr::kBadParameter;
  const FsJobServices& fs = GetFsJobServices();
  if (!fs.setNtfsVersion) return zerr::kInvalidOpcode;
  m_ntfsVersion = version;
  if (!IsRealMode()) return zerr::kSuccess;
  PartitionRecord r{};
  ZRETURN_IF_ERROR(JobRecord(this, &r, false));
  ZRETURN_IF_ERROR(UnmountAll());
  const EngineError e = fs.setNtfsVersion(&r, version);
  const EngineError remount = CloseAndRemount(0);
  return e != zerr::kSuccess ? e : remount;
}

std::uint16_t CPartition::GetNtfsVersion() {
  if (!IsNtfs()) return 0;
  const FsJobServices& fs = GetFsJobServices();
  if (m_ntfsVersion == 0 && fs.queryNtfsVersion && m_fsObject && m_fsObject->GetOwnerRef() == m_fsObject.get()) {
    PartitionRecord r{};
    std::uint16_t v = 0;
    if (JobRecord(this, &r, false) == zerr::kSuccess && fs.queryNtfsVersion(&r, &v) == zerr::kSuccess)
      m_ntfsVersion = v;
  }
  return m_ntfsVersion;
}

// ---- the hidden backup partition ----------------------------------------------------------

EngineError CPartition::TakeKindType(std::uint8_t kind) {
  ZRETURN_IF_ERROR(SetTypeId(GetTypeIdForFsKind(kind)));
  m_isVorlane = UnhiddenTypeId(GetTypeId()) == kTypeVorlane ? 1 : 0;
  return MarkVorlaneType();
}

EngineError CPartition::MarkVorlaneType() {
  if (IsFreeSpace() || IsExtended()) return merr::kNotAPartition;
  // A locked entry is written back as the table holds it.
  if (IsLocked() || IsServiceType() || GetTypeId() == kTypeVorlane) return zerr::kSuccess;
  GetPartitionRecord(nullptr);
  const std::uint8_t before = m_entry.typeId;
  const bool hidden = IsHidden();
  // (The backup partition keeps the kind of the volume it holds: a kind
  // forced to NTFS would send NTFS jobs to a FAT volume.)
  if (m_isVorlane) {
    ZRETURN_IF_ERROR(SetTypeId(kTypeVorlane));
  } else if (IsFormatted()) {
    // Without a file system there is no kind for the type id to follow.
    const std::uint8_t id = GetTypeIdForFsKind(GetFsKind());
    if (id != 0) ZRETURN_IF_ERROR(SetTypeId(id));
    if (hidden && !IsHidden()) ZRETURN_IF_ERROR(Hide());
  }
  // Applied, the record is read back from the volume; planned, the
  // model's record stands (the disk still holds the old volume).
  if (IsRealMode()) ZRETURN_IF_ERROR(StorePartitionRecord());
  GetPartitionRecord(nullptr);
  CHardDisk* disk = GetDisk();
  if (!disk) return merr::kNoDisk;
  // (A GPT entry keeps no type id: nothing to write.)
  return m_entry.typeId != before && !disk->IsGpt() ? disk->WriteLayout() : zerr::kSuccess;
}

EngineError CPartition::WriteVorlaneOemName() {
  LayoutSettings settings{};
  if (!IsRealMode() || !LoadModelLayout(&settings) || !(settings.optionBits39 & zlayout::kQuvoSignature)) return zerr::kSuccess;
  CHardDisk* disk = GetDisk();
  if (!disk) return zerr::kInternal;
  ZRETURN_IF_ERROR(UnmountAll());
  static constexpr char kOemName[8] = {'Q', 'U', 'V', 'O', ' ', ' ', ' ', ' '};
  std::uint8_t sector[4096] = {};
  EngineError e = disk->ReadSectorsNow(GetFirstSector(), 1, sector);
  // Only a boot sector takes the name: anything else is left as it is.
  if (e == zerr::kSuccess && !(sector[510] == 0x55 && sector[511] == 0xAA)) e = merr::kFsNotSupported;
  if (e == zerr::kSuccess) {
    std::memcpy(sector + 3, kOemName, sizeof kOemName);
    e = disk->WriteSectorsNow(GetFirstSector(), 1, sector);
  }
  const EngineError remount = CloseAndRemount(0);
  return e != zerr::kSuccess ? e : remount;
}

EngineError CPartition::CreateVorlane() {
  if (IsFreeSpace() || IsExtended()) return zerr::kBadParameter;
  if (!IsFormatted()) {
    // The backup partition is an NTFS volume.
    PartitionRecord r{};
    ZRETURN_IF_ERROR(GetPartitionRecord(&r));
    r.fsKind = kFsNtfs;
    ZRETURN_IF_ERROR(QueryFsDefaults(&r));
    ZRETURN_IF_ERROR(Format(&r, 0));
  }
  ZRETURN_IF_ERROR(SetTypeId(kTypeVorlane));
  ZRETURN_IF_ERROR(WriteVorlaneOemName());
  m_isVorlane = 1;
  return zerr::kSuccess;
}

// ---- a partition over free space ------------------------------------------------------------

EngineError CPartition::CreatePartition(void* request) {
  if (!request) return zerr::kBadParameter;
  if (!IsFreeSpace()) return merr::kBadPartitionOrder;
  CHardDisk* disk = GetDisk();
  if (!IsDiskObject(disk)) return merr::kInvalidDrive;
  FreeSpaceSpan span{};
  std::memcpy(&span, request, sizeof span);
  const std::uint32_t freeFirst = GetFirstSector(), freeLast = GetLastSector();
  std::uint32_t first = span.startSector;
  const std::uint32_t last = span.endSector;
  // The partition lies inside this free space, or nothing is made.
  if (first < freeFirst || last > freeLast || last < first) return zerr::kBadParameter;
  if (IsLocked()) return merr::kLockedEntry;
  std::uint32_t length = last - first + 1;
  const bool logical = GetOwnerExtended() && static_cast<CPartitionBase*>(GetOwnerExtended()) != this;
  if (logical) {
    if (!disk->GetExtendedPartition()) return merr::kNoExtendedPartition;
    // A damaged chain of boot records is not changed.
    if (GetOwnerExtended()->IsLocked()) return merr::kLockedEntry;
    // The free space's first sector is where the boot record of a logical
    // partition made there goes: the partition begins at the logical start.
    // Elsewhere the sectors before the start hold it.
    if (first == freeFirst) {
      first = disk->AlignLogicalStart(first);
      if (first <= freeFirst || first > freeLast) return merr::kNoRoomForLogical;
      length = std::min(length, freeLast - first + 1);
    }
  }
  // A volume at the partition's start (a deleted partition's) sets the type
  // id and the size: those that keep a backup boot sector behind the volume
  // get one sector more. The volume may reach past the request (the
  // partition then covers it all) but not past the free space.
  struct KindRow {
    std::uint8_t kind, typeId, extra;
  };
  static constexpr KindRow kRows[] = {
      {kFsFat16, 0x04, 0}, {kFsFat12, 0x01, 0}, {kFsFat32, 0x0B, 0}, {kFsHpfs, 0x07, 1}, {kFsNtfs, 0x07, 1},
      {kFsExt2, 0x83, 1},  {kFsExt3, 0x83, 1},  {kFsSwap0, 0x82, 0}, {kFsSwap1, 0x82, 0}, {kFsReiser, 0x83, 0},
  };
  const std::uint32_t room = freeLast - first + 1;
  PartitionRecord probe{};
  probe.biosDisk = static_cast<std::uint8_t>(0x80 + GetDiskIndex());
  probe.typeId = 0x04;
  probe.flagsA = kPrFillFs;
  probe.firstSector = first;
  probe.sectorCount = room;
  probe.maxSectorCount = room;
  const FsSectorReader read = [&](std::uint64_t sector, std::uint32_t count, void* buffer) -> EngineError {
    if (sector > room || count > room - sector) return zerr::kBadParameter;
    return disk->ReadSectorsNow(first + sector, count, buffer);
  };
  std::uint8_t typeId = 0x04;
  if (RunFsProbe(read, &probe) == kProbeOk)
    for (const KindRow& row : kRows)
      if (row.kind == probe.fsKind && probe.fsSectors != 0) {
        typeId = row.typeId;
        length = static_cast<std::uint32_t>(std::min<std::uint64_t>(room, std::uint64_t{probe.fsSectors} + row.extra));
      }
  // The volume found keeps its place: no alignment moves it. The free
  // object is replaced by the new partition and not read after this.
  CPartitionBase* made = nullptr;
  if (logical)
    ZRETURN_IF_ERROR(disk->CreatePartitionAt(typeId, first, length, &made, 0));
  else
    ZRETURN_IF_ERROR(disk->CreatePrimaryPartition(typeId, first, length, this, &made));
  ZRETURN_IF_ERROR(disk->WriteLayout());
  if (made && made->GetType() == kKindPartition && !made->IsFreeSpace())
    return static_cast<CPartition*>(made)->MarkVorlaneType();
  return zerr::kSuccess;
}
