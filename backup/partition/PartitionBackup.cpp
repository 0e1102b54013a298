// The backup of one partition into an archive (and the requests that name
// a disk or ask for a counting run, handed on).
#include "backup/partition/PartitionArchiveInternal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveInfo.h"
#include "backup/cd/ArcCdFile.h"
#include "backup/cd/DiscSets.h"
#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/ImageWriters.h"
#include "bio/TimeUtil.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/PlatformStubs.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionRecord.h"
#include "platform/trannic/TrannicRecords.h"

namespace backup {

namespace {

constexpr std::size_t kHeaderBase = 3817, kReferenceArea = 1697;

// Settings offsets of the commands around a backup and their wait flag.
constexpr std::size_t kBeforeBackupCommand = 940, kAfterSnapshotCommand = 1196, kAfterBackupCommand = 1452,
                      kCommandWaitFlag = 939, kCommandLength = 256;

// Runs one of the user's commands with its three environment pairs; 0
// when there is none or it ended well.
EngineError RunUserCommand(std::size_t at, const char* level, EngineError backupResult) {
  LayoutSettings settings;
  CopyCurrentSettings(&settings);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&settings);
  const std::string line(reinterpret_cast<const char*>(bytes + at), strnlen(reinterpret_cast<const char*>(bytes + at), kCommandLength));
  auto pair = [](const char* name, const std::string& value) { return std::string(name) + '\0' + value; };
  const std::string vss = pair("VANDREL_VSSACTIVE", "NO"), stage = pair("VANDREL_BACKUPLEVEL", level),
                    error = pair("VANDREL_BACKUPERROR", std::to_string(backupResult));
  const int handle = StartUserCommand(line.c_str(), 0, vss.c_str(), stage.c_str(), error.c_str(), 0);
  return EngineError(WaitUserCommand(handle, bytes[kCommandWaitFlag]));
}

// "failed to open base image"; "It is not possible to perform incremental
// backup from incremental base archive".
constexpr EngineError kBaseNotOpened = 131252, kIncrementalOfIncrement = 131257;

// The list of files a backup leaves out: NUL-ended entries
// ("C:\\folder\\mask") ended by an empty one, in the caller's registered
// buffer or, in a queued copy, right after the record.
constexpr std::uint32_t kInlineExclusions = 0xFFFFFFFFu;
constexpr std::uint32_t kMaxExclusionList = 1u << 20;

EngineError ReadExclusionList(const std::uint8_t* rec, std::uint32_t declared, std::uint32_t length, std::string* out) {
  out->clear();
  const std::uint32_t n = zbits::GetLE32(rec + offsetof(BackupParams, exclusionLength));
  const std::uint32_t where = zbits::GetLE32(rec + offsetof(BackupParams, exclusionList));
  if (n == 0 && where == 0) return 0;
  if (n == 0 || n > kMaxExclusionList || where == 0) return kBadParam;
  const std::uint8_t* list = nullptr;
  if (where == kInlineExclusions) {
    if (length < declared || length - declared < n) return kBadParam;
    list = rec + declared;
  } else {
    const ZRecordBuffer* buffer = ResolveBuffer(where);
    if (!buffer || !buffer->data || buffer->capacity < n) return kBadParam;
    list = static_cast<const std::uint8_t*>(buffer->data);
  }
  // Its end must lie inside the length given.
  if (list[n - 1] != 0 || (n > 1 && list[n - 2] != 0)) return kBadParam;
  out->assign(reinterpret_cast<const char*>(list), n);
  return 0;
}

// Takes the files the request leaves out from the used-cluster map: the
// paging and hibernation files when asked (where they exist), then the
// listed ones.
EngineError ApplyExclusions(CPartitionBase* source, std::uint32_t flags, const std::string& list) {
  if (flags & kBackupSkipTempFiles)
    for (const char* file : {"/pagefile.sys", "/hiberfil.sys"})
      if (source->ExcludeFileFromBitmap(file) == 0) LogMessage(0, 659, file);
  if (list.empty() || list[0] == 0) return 0;
  LogMessage(0, 660, "", list.c_str());
  return source->ExcludeFilesFromBitmap(list.data());
}

}  // namespace

// The header of a partition archive: kind 0, the partition's record, five
// empty reference slots and the request's extra data.
std::vector<std::uint8_t> BuildHeader(const std::uint8_t* rec, std::uint32_t length, const PartitionRecord& object,
                                      bool sectorImage, bool hasPassword, std::uint32_t blockSectors) {
  const std::uint32_t extraAt = zbits::GetLE32(rec + offsetof(BackupParams, extraOffset));
  const std::uint32_t extra = extraAt < length ? length - extraAt : 0;
  std::vector<std::uint8_t> h(kHeaderBase + extra, 0);
  zbits::PutLE32(&h[trannic::kHdrVersion], kHeaderVersion);
  zbits::PutLE32(&h[trannic::kHdrLength], std::uint32_t(h.size()));
  zbits::PutLE32(&h[trannic::kHdrTime], std::uint32_t(GetUnixTime()));
  zbits::PutLE32(&h[trannic::kHdrBlockSize], blockSectors);
  h[trannic::kHdrKind] = 0;
  h[trannic::kHdrFlags] = std::uint8_t((hasPassword ? 0x02 : 0) | (sectorImage ? 0x04 : 0));
  const char* label = reinterpret_cast<const char*>(rec + offsetof(BackupParams, label));
  std::memcpy(&h[trannic::kHdrComment], label, strnlen(label, 63));
  zbits::PutLE32(&h[trannic::kHdrHandleLength], kPartitionRecordSize);
  zbits::PutLE32(&h[trannic::kHdrExtraLength], extra);
  std::memcpy(&h[trannic::kHdrHandleArea], &object, kPartitionRecordSize);
  (void)kReferenceArea;  // the five reference slots stay empty
  if (extra) std::memcpy(&h[kHeaderBase], rec + extraAt, extra);
  return h;
}

// Unformatted and unknown file systems are imaged sector by sector.
bool NeedsSectorImage(CPartitionBase* p, std::uint32_t flags) {
  if (flags & kBackupSectorImage) return true;
  return !p->IsFormatted() || p->IsHpfs() || !(p->IsNtfs() || p->IsFat32() || p->GetFsKind() == kFsFat16 ||
                                                p->GetFsKind() == kFsFat12 || p->IsExt2() || p->IsExt3());
}

// The archive at the path the record's base offset names, opened with the
// request's password.
EngineError OpenArchiveAtBasePath(CStep* step, const std::uint8_t* rec, std::uint32_t length, const char* password,
                                  std::unique_ptr<CArchive>* out) {
  const std::uint32_t at = zbits::GetLE32(rec + offsetof(BackupParams, basePathOffset));
  if (at < kBackupPath || at >= length || !memchr(rec + at, 0, length - at)) return kBadParam;
  std::vector<std::uint8_t> ref = HostReference(reinterpret_cast<const char*>(rec + at));
  if (ref.empty()) return kBadParam;
  // The path is one of the volume of the partition the identity at 1038
  // names, when it names one.
  const std::uint8_t* id = rec + offsetof(BackupParams, baseId);
  CVObject* holder = nullptr;
  if (std::any_of(id, id + sizeof(ObjectInfo), [](std::uint8_t b) { return b != 0; })) {
    holder = ObjectFromId(step, id);
    if (!holder || !IsPartitionObject(holder)) return kBaseNotOpened;
  }
  return OpenArchiveAt(step, ref.data(), password, out, holder);
}

namespace {

// The partition that holds the base archive at 12, as its identity at 1038:
// the base is found there again when the queued backup is carried out.
EngineError NameBaseHolder(std::uint8_t* rec) {
  const std::uint32_t handle = zbits::GetLE32(rec + offsetof(BackupParams, baseArchive));
  if (!handle) return 0;
  CArchive* given = ResolveArchive(handle);
  if (!given) return kBadParam;
  CVObject* at = given->GetLocation();
  if (!at || !IsPartitionObject(at)) return 0;
  ObjectInfo id{};
  ZRETURN_IF_ERROR(GetObjectId(at, &id));
  std::memcpy(rec + offsetof(BackupParams, baseId), &id, sizeof id);
  return 0;
}

}  // namespace

// The base archive of an incremental backup, by the path at the record's
// base offset and with the request's password, open for random reads. A
// base that is itself an increment gives way to its own base; one whose
// base has a base again is refused.
EngineError OpenBaseArchive(CStep* step, const std::uint8_t* rec, std::uint32_t length, const char* password,
                            std::unique_ptr<CArchive>* out) {
  std::unique_ptr<CArchive> base;
  ZRETURN_IF_ERROR(OpenArchiveAtBasePath(step, rec, length, password, &base));
  EngineError e = base->GetContentKind() != 1 ? kNotSupported : 0;
  if (e == 0 && base->HasBaseArchive()) {
    // The library opened the increment's own base: that one is the base now.
    trannic::CHDArchive* parent = base->GetLibraryArchive() ? base->GetLibraryArchive()->GetBaseArchive() : nullptr;
    const std::uint8_t* parentRef = parent ? parent->GetReference() : nullptr;
    std::vector<std::uint8_t> copy;
    if (parentRef) {
      const std::size_t n = std::size_t(parentRef[0] | parentRef[1] << 8);
      if (n == 0 || n > trannic::kReferenceRoom) parentRef = nullptr;
      if (parentRef) {
        copy.assign(trannic::kReferenceRoom, 0);
        std::memcpy(copy.data(), parentRef, n);
      }
    }
    base->Close();
    base.reset();
    if (!parentRef) return trannic::kWrongBase;
    ZRETURN_IF_ERROR(OpenArchiveAt(step, copy.data(), password, &base));
    if (base->GetContentKind() != 1) e = kNotSupported;
    if (e == 0 && base->HasBaseArchive()) e = kIncrementalOfIncrement;
  }
  if (e == 0) e = naArchAbsRWInit(base->GetLibraryArchive());
  if (e) {
    base->Close();
    return e;
  }
  *out = std::move(base);
  return 0;
}

// The archive of one partition, written in real mode; an increment of
// `base` when one is given.
EngineError WriteBackup(CStep* step, CPartitionBase* source, const std::uint8_t* rec, std::uint32_t length,
                        const char* password, CArchive* base, const std::string& exclusions, bool discMember,
                        CPartitionBase* location) {
  const char* path = reinterpret_cast<const char*>(rec + kBackupPath);
  std::uint32_t flags = zbits::GetLE32(rec + offsetof(BackupParams, flags));
  // Onto discs the parts fix the volumes' sizes and names.
  const bool toDisc = flags & kBackupToDisc;
  if (toDisc) flags = (flags | kBackupAutoNames) & ~kBackupUnsigned;
  CArchive archive(step);
  const std::uint32_t blockSectors = archive.GetBlockBytes() / 512;  // the settings' archive block
  std::uint32_t volume = zbits::GetLE32(rec + offsetof(BackupParams, splitSectors));
  if (volume == 0 || toDisc) volume = kUnlimitedVolume;
  if (volume != kUnlimitedVolume && volume < 4 * blockSectors) volume = 4 * blockSectors;
  const std::uint8_t level = std::uint8_t(rec[offsetof(BackupParams, level)] > 9 ? 9 : rec[offsetof(BackupParams, level)]);

  std::vector<std::uint8_t> ref = HostReference(path);
  if (ref.empty()) return kBadParam;
  if (toDisc) ref[trannic::kRefLocation] = kLocationDisc;
  // An archive already there is replaced only when its own password opens it.
  if (!toDisc) ZRETURN_IF_ERROR(RemoveReplacedArchive(step, path, ref.data(), password, location));
  cdarc::DiscRun disc(toDisc && !discMember, rec, length, source->GetDiskIndex(), source->GetPartitionNumber(), path);
  PartitionRecord object{};
  ZRETURN_IF_ERROR(ArchivedRecordOf(source, &object));
  bool sectorImage = NeedsSectorImage(source, flags) || (base && base->IsSectorBySector());

  ZRETURN_IF_ERROR(archive.TakeReference(location, ref.data()));
  CHeldLocation held;
  ZRETURN_IF_ERROR(held.Hold(location));
  if (password[0] && !archive.SetPassword(password)) return kArchiveWrongPassword;
  std::vector<std::uint8_t> params(rec, rec + length);
  std::memset(&params[offsetof(BackupParams, password)], 0, 14);  // the archive keeps its own copy
  zbits::PutLE32(&params[0], length);
  if (flags & kBackupAutoNames || volume == kUnlimitedVolume)
    zbits::PutLE32(&params[offsetof(BackupParams, flags)], flags | kBackupAutoNames);
  disc.FillParams(params.data(), length);
  std::vector<std::uint8_t> header = BuildHeader(rec, length, object, sectorImage, password[0] != 0, blockSectors);

  ZRETURN_IF_ERROR(RunUserCommand(kBeforeBackupCommand, "BEFOREBACKUP", 0));
  EngineError e = source->UnmountNoFlags();
  CPartitionImageSource image(source);
  // The used-cluster map is taken before the archive is made: a volume no
  // engine gives it of here (ext3 on a GPT disk) is imaged sector by
  // sector, in an archive that says so, made once (on discs a second
  // archive would begin on another part than its reference names).
  bool mapTaken = false;
  if (e == 0 && !sectorImage) {
    std::uint32_t d = 0, c = 0, n = 0;
    const std::uint8_t* map = nullptr;
    const EngineError had = image.UsedClusters(&d, &c, &map, &n);
    if (had == 0) {
      mapTaken = true;
    } else if (!base && (had == kNotSupported || had == zerr::kInvalidOpcode || had == merr::kFsNotSupported)) {
      sectorImage = true;
      header = BuildHeader(rec, length, object, true, password[0] != 0, blockSectors);
    }
  }
  if (e == 0) e = archive.Create(params.data(), volume, level, header.data(), base ? base->GetLibraryArchive() : nullptr);
  if (e == 0) {
    LogMessage(0, source->IsPrimary() ? 628 : 629, unsigned(source->GetPartitionNumber()),
               unsigned(source->GetDiskIndex()), path);
    if (mapTaken) e = ApplyExclusions(source, flags, exclusions);
    // The command after the snapshot runs once the used-cluster map is
    // taken; its failure does not stop the backup.
    RunUserCommand(kAfterSnapshotCommand, "AFTERSNAPSHOT", 0);
    ImageWriteOptions options;
    options.blockSectors = blockSectors;
    options.compressed = level != 0;
    if (base) options.changes = ChangesAgainstBase(base->GetLibraryArchive());
    if (e == 0)
      e = sectorImage ? WriteSectorImage(&image, &archive, options) : WriteUsedClusterImage(&image, &archive, options);
    // Closing finishes the archive: its failure is the backup's.
    const EngineError closed = archive.Close();
    if (e == 0) e = closed;
    if (toDisc && !discMember) e = disc.End(e);
    // Its map, beside it and in the engine's map library, spares a later
    // restore the reading of every volume to find its blocks.
    if (e == 0 && !toDisc && archive.Open() == 0) {
      archive.WriteMaps(true, true);
      archive.Close();
    }
  }
  source->Remount();
  if (toDisc && !discMember) e = disc.End(e);
  if (e && !toDisc) RemoveVolumesByName(path, location);
  const EngineError after = RunUserCommand(kAfterBackupCommand, "AFTERBACKUP", e);
  return e ? e : after;
}

EngineError BackupAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  if (!record) return kBadParam;
  if (length <= kBackupPath) return kTooSmall;
  std::uint8_t* rec = RecordBytes(record);
  const std::uint32_t declared = zbits::GetLE32(rec);
  if (declared < kBackupPath + 1 || length < declared) return kBadParam;
  rec[45] = 0;
  if (!memchr(rec + kBackupPath, 0, declared - kBackupPath)) return kBadParam;
  const std::uint32_t flags = zbits::GetLE32(rec + offsetof(BackupParams, flags));

  EngineError why = 0;
  CVObject* sourceObject = ResolveNamed(step, rec, offsetof(BackupParams, source), offsetof(BackupParams, sourceId), &why);
  if (!sourceObject) return why ? why : zerr::kBadObjectType;
  CPartitionBase* source = AsPartition(sourceObject);
  CHardDisk* sourceDisk = AsDisk(sourceObject);
  CVObject* target = ResolveNamed(step, rec, offsetof(BackupParams, targetPartition), offsetof(BackupParams, targetId), &why);
  if (why) return why;
  // Refused before anything is written: an archive inside what it saves.
  CPartitionBase* location = AsPartition(target);
  if (target && target == sourceObject) return kBackupToItself;
  if (location && sourceDisk && location->GetDisk() == sourceDisk) return kBackupToItself;
  // Free space and extended partitions are no sources, a layout is a
  // disk's only, and disk archives do not go onto partitions of the model.
  if (!sourceDisk && (!source || source->IsFreeSpace() || source->IsExtended())) return kNotSupported;
  if (!sourceDisk && (flags & kBackupLayoutOnly)) return kNotSupported;
  if (target && !(flags & kBackupCounting) && (sourceDisk || !location || flags & kBackupToDisc)) return kNotSupported;
  // The archive goes into a file system of the partition.
  if (location && (location->IsFreeSpace() || location->IsExtended() || !location->IsFormatted())) return kBadParam;
  if (flags & kBackupIncremental) ZRETURN_IF_ERROR(NameBaseHolder(rec));
  std::string exclusions;
  ZRETURN_IF_ERROR(ReadExclusionList(rec, declared, length, &exclusions));
  if (zbits::GetLE32(rec + offsetof(BackupParams, extraOffset)) == 0)
    zbits::PutLE32(rec + offsetof(BackupParams, extraOffset), declared);

  if (op) {
    // The queued copy carries its exclusion list behind the record.
    if (!op->record || op->length < declared) return kBadParam;
    const std::size_t total = declared + exclusions.size();
    auto* copy = new (std::nothrow) std::uint8_t[total]();
    if (!copy) return zerr::kNoMemory;
    std::memcpy(copy, rec, declared);
    std::memcpy(copy + declared, exclusions.data(), exclusions.size());
    for (std::size_t at : {offsetof(BackupParams, source), offsetof(BackupParams, targetPartition),
                           offsetof(BackupParams, baseArchive)})
      zbits::PutLE32(copy + at, 0);
    zbits::PutLE32(copy + offsetof(BackupParams, exclusionList), exclusions.empty() ? 0 : kInlineExclusions);
    StashPassword(reinterpret_cast<char*>(copy + offsetof(BackupParams, password)), 14);
    delete[] op->record;
    op->record = copy;
    op->length = std::uint32_t(total);
    op->converted = 1;
  }
  CPasswordText password;
  if (!RequestPassword(reinterpret_cast<const char*>(rec + offsetof(BackupParams, password)), 14, password.data(),
                       password.size()))
    return kArchiveWrongPassword;
  // A counting run writes nothing: its result is the size at 718.
  if (flags & kBackupCounting) return CountingRun(step, sourceObject, rec, declared, password.text());
  if (sourceDisk) return DiskBackupAction(step, sourceDisk, rec, declared, password.text());
  // A base in the volume that takes the archive is read through the device
  // held for writing it.
  CHeldLocation held;
  if (engine::IsRealMode()) ZRETURN_IF_ERROR(held.Hold(location));
  std::unique_ptr<CArchive> base;
  if (flags & kBackupIncremental) ZRETURN_IF_ERROR(OpenBaseArchive(step, rec, declared, password.text(), &base));
  EngineError e = 0;
  if (!engine::IsRealMode()) {
    // A step being built writes nothing; replacing an archive is confirmed.
    if (FileExists(reinterpret_cast<const char*>(rec + kBackupPath), location) && CallCritAns(273, 0x2800044F) == 0)
      e = zerr::kAborted;
  } else {
    e = WriteBackup(step, source, rec, declared, password.text(), base.get(), exclusions, false, location);
  }
  if (base) base->Close();
  return e;
}

}  // namespace backup
