#include "backup/partition/PartitionArchive.h"

#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveInfo.h"
#include "backup/cd/ArcCdFile.h"
#include "backup/cd/DiscSets.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "backup/driver/ArcZynkCacheFile.h"
#include "backup/driver/BootCode.h"
#include "backup/driver/NtfsGrow.h"
#include "backup/partition/ArchiveReaders.h"
#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/DiskArchiveDisc.h"
#include "backup/partition/DynamicDisk.h"
#include "backup/partition/FileBackup.h"
#include "backup/partition/FileCopyRestore.h"
#include "backup/partition/ImageWriters.h"
#include "backup/partition/IncrementEstimate.h"
#include "backup/partition/MergedRestore.h"
#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "bio/TimeUtil.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/ActionTable.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineServices.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/PlatformStubs.h"
#include "engine/core/Step.h"
#include "engine/model/DiskRecords.h"
#include "engine/model/DynamicVolume.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/BootConfig.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionRecord.h"
#include "engine/model/Geometry.h"
#include "engine/model/PartitionEntry.h"
#include "engine/model/TypeIds.h"
#include "fdisk/src/TableIo.h"
#include "platform/trannic/TrannicRecords.h"
#include "vossel/vossel.h"
#include "winboot/UniversalRestore.h"

namespace backup {

namespace {

constexpr EngineError kBadParam = zerr::kBadParameter;
constexpr EngineError kTooSmall = zerr::kParamMemoryTooSmall;
constexpr std::uint8_t kTokenMark = 0x01;  // no password starts with a control character
constexpr std::size_t kHeaderBase = 3817, kReferenceArea = 1697;
constexpr std::uint32_t kHeaderVersion = 0x20001;

std::uint8_t* Bytes(void* p) { return static_cast<std::uint8_t*>(p); }

std::map<std::uint32_t, std::string>& Stash() {
  static std::map<std::uint32_t, std::string> s_stash;
  return s_stash;
}

// The object an identity names in the step; null with the step's reason.
CVObject* FromIdentity(CStep* step, const std::uint8_t* id, EngineError* why) {
  CVObject* o = ObjectFromId(step, id);
  if (!o) {
    const EngineError e = step ? step->GetLastError() : 0;
    *why = e ? e : zerr::kBadObjectType;
  }
  return o;
}

// A handle at `handleAt` becomes the identity at `idAt`; then the object
// the identity names (null: none named; *why set when it named one badly).
CVObject* ResolveNamed(CStep* step, std::uint8_t* rec, std::size_t handleAt, std::size_t idAt, EngineError* why) {
  *why = 0;
  if (const ZHandle h = zbits::GetLE32(rec + handleAt)) {
    CVObject* given = ResolveVObject(h);
    if (!given) {
      *why = kBadParam;
      return nullptr;
    }
    ObjectInfo id{};
    if ((*why = GetObjectId(given, &id)) != 0) return nullptr;
    std::memcpy(rec + idAt, &id, sizeof id);
  }
  const std::uint8_t* id = rec + idAt;
  bool any = false;
  for (std::size_t i = 0; i < kIdentitySize && !any; ++i) any = id[i] != 0;
  return any ? FromIdentity(step, id, why) : nullptr;
}

CPartitionBase* AsPartition(CVObject* o) {
  return o && IsPartitionObject(o) ? static_cast<CPartitionBase*>(o) : nullptr;
}

CHardDisk* AsDisk(CVObject* o) { return o && IsDiskObject(o) ? static_cast<CHardDisk*>(o) : nullptr; }

}  // namespace

std::vector<std::uint8_t> HostReference(const char* path) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
  const std::size_t n = trannic::MakeFileReference(ref.data(), ref.size(), 6, kLocationHostFile, "", path);
  if (n == 0) ref.clear();
  return ref;
}

namespace {

// A path of the host, or with a location a path of that partition's volume
// (a drive prefix dropped), reached through the driver.
std::string VolumePath(const char* path) {
  return std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' ? std::string(path + 2) : std::string(path);
}

bool FileExists(const std::string& path, CPartitionBase* location = nullptr) {
  if (location) {
    std::unique_ptr<CNAFile, void (*)(CNAFile*)> file(CreateObjectArcFile(location), DeleteNAFile);
    return file && file->GetFileAttributes(VolumePath(path.c_str()).c_str()) >= 0;
  }
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Removes the volume files of an archive by their names (the first volume
// and its followers), for an archive too incomplete to be opened.
void RemoveVolumesByName(const char* path, CPartitionBase* location = nullptr) {
  const std::string first = location ? VolumePath(path) : std::string(path);
  std::vector<std::uint8_t> ref = HostReference(first.c_str());
  if (ref.empty()) return;
  std::unique_ptr<CNAFile, void (*)(CNAFile*)> file(location ? CreateObjectArcFile(location) : nullptr, DeleteNAFile);
  if (location && !file) return;
  auto remove = [&](const char* name) { return location ? file->DeleteFile(name) == 0 : ::unlink(name) == 0; };
  remove(first.c_str());
  char counter[kVolumeCounterSize] = {'0', '0', '0', 0};
  for (int i = 0; i < 0xFFF; ++i) {
    if (NextVolumeName(ref.data(), counter, false, true) != 0) return;
    const char* name = imgRef_GetFileName(ref.data());
    if (!name || !remove(name)) return;
  }
}

// An archive already at the path is replaced only when its own password
// opens it: its volumes go first.
EngineError RemoveReplacedArchive(CStep* step, const char* path, const std::uint8_t* ref, const char* password,
                                  CPartitionBase* location = nullptr) {
  if (!FileExists(path, location)) return 0;
  CArchive old(step);
  ZRETURN_IF_ERROR(old.TakeReference(location, ref));
  if (password[0] && !old.SetPassword(password)) return kArchiveWrongPassword;
  return old.DeleteFiles();
}

}  // namespace

bool RequestPassword(const char* field, std::size_t room, char* out, std::size_t outRoom) {
  if (static_cast<std::uint8_t>(field[0]) == kTokenMark) return TakeStashedPassword(field, room, out, outRoom);
  const std::size_t n = strnlen(field, room);
  if (n >= outRoom || n == room) return false;
  std::memcpy(out, field, n);
  out[n] = 0;
  return true;
}

CPasswordText::~CPasswordText() { sodium_memzero(m_text, sizeof m_text); }
static_assert(sizeof(CPasswordText) == trannic::kMaxPassword + 1, "a password and its NUL");

namespace {

// Holds a partition's device open for writing while archive files go into
// its volume (the system lets go of the volume meanwhile). Held before an
// archive of that volume is opened for reading, so both share it.
class CHeldLocation {
 public:
  CHeldLocation() = default;
  CHeldLocation(const CHeldLocation&) = delete;
  CHeldLocation& operator=(const CHeldLocation&) = delete;
  ~CHeldLocation() {
    if (m_held) m_held->ReleaseRWBlock();
  }
  EngineError Hold(CPartitionBase* location) {
    if (!location || m_held) return 0;
    if (!location->OpenRWBlock(0, 1)) return location->GetLastError() ? location->GetLastError() : zerr::kInternal;
    m_held = location;
    return 0;
  }

 private:
  CPartitionBase* m_held = nullptr;
};

// ---- backup ----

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

constexpr EngineError kIncrementalOfIncrement = 131257;

// Opens the archive a reference names with the password.
EngineError OpenArchiveAt(CStep* step, const std::uint8_t* ref, const char* password, std::unique_ptr<CArchive>* out) {
  auto a = std::make_unique<CArchive>(step);
  ZRETURN_IF_ERROR(a->SetReference(ref));
  if (password[0] && !a->SetPassword(password)) return kArchiveWrongPassword;
  ZRETURN_IF_ERROR(a->Open());
  const EngineError e = a->GetArchiveInfo(nullptr);
  if (e) {
    a->Close();
    return e;
  }
  *out = std::move(a);
  return 0;
}

// The base archive of an incremental backup, by the path at the record's
// base offset and with the request's password, open for random reads. A
// base that is itself an increment gives way to its own base; one whose
// base has a base again is refused.
EngineError OpenBaseArchive(CStep* step, const std::uint8_t* rec, std::uint32_t length, const char* password,
                            std::unique_ptr<CArchive>* out) {
  const std::uint32_t at = zbits::GetLE32(rec + offsetof(BackupParams, basePathOffset));
  if (at < kBackupPath || at >= length || !memchr(rec + at, 0, length - at)) return kBadParam;
  std::vector<std::uint8_t> ref = HostReference(reinterpret_cast<const char*>(rec + at));
  if (ref.empty()) return kBadParam;
  std::unique_ptr<CArchive> base;
  ZRETURN_IF_ERROR(OpenArchiveAt(step, ref.data(), password, &base));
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

// The archive of one partition, written in real mode; an increment of
// `base` when one is given.
EngineError WriteBackup(CStep* step, CPartitionBase* source, const std::uint8_t* rec, std::uint32_t length,
                        const char* password, CArchive* base, const std::string& exclusions, bool discMember,
                        CPartitionBase* location = nullptr) {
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
  ZRETURN_IF_ERROR(source->GetPartitionRecord(&object));
  // A dynamic volume's record counts the sectors of all its members.
  if (source->IsSpecial()) {
    if (source->GetSectorCount32() > 0xFFFFFFFFull) return kNotSupported;
    object.sectorCount = std::uint32_t(source->GetSectorCount32());
  }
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
    if (base) options.unchanged = UnchangedInBase(base->GetLibraryArchive());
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

EngineError DiskBackupAction(CStep* step, CHardDisk* disk, std::uint8_t* rec, std::uint32_t declared,
                             const char* password);
EngineError CountingRun(CStep* step, CVObject* object, std::uint8_t* rec, std::uint32_t declared,
                        const char* password);

}  // namespace

EngineError BackupAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  if (!record) return kBadParam;
  if (length <= kBackupPath) return kTooSmall;
  std::uint8_t* rec = Bytes(record);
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

namespace {

// ---- restore ----

struct RestoreJob {
  CStep* step = nullptr;
  std::uint8_t* rec = nullptr;
  CPartitionBase* target = nullptr;
  std::unique_ptr<CArchive> own;
  CArchive* archive = nullptr;
  std::uint64_t archivedSectors = 0, usedSectors = 0;
};

// The archive a restore record names: a handle, else its reference; open
// and its information read.
EngineError OpenNamedArchive(RestoreJob* job, std::uint32_t length, const char* password) {
  if (CArchive* a = ResolveArchive(zbits::GetLE32(job->rec + offsetof(RestoreParams, archive)))) {
    if (!a->CheckPassword(password)) return kArchiveWrongPassword;
    job->archive = a;
  } else {
    if (length < kRestoreReference + trannic::kRefLabel + 2) return kBadParam;
    const std::uint8_t* ref = job->rec + kRestoreReference;
    const std::size_t n = std::size_t(ref[0] | ref[1] << 8);
    if (n <= trannic::kRefLabel || n > length - kRestoreReference || n > trannic::kReferenceRoom) return kBadParam;
    std::vector<std::uint8_t> copy(trannic::kReferenceRoom, 0);
    std::memcpy(copy.data(), ref, n);
    job->own = std::make_unique<CArchive>(job->step);
    ZRETURN_IF_ERROR(job->own->SetReference(copy.data()));
    if (password[0] && !job->own->SetPassword(password)) return kArchiveWrongPassword;
    job->archive = job->own.get();
  }
  ZRETURN_IF_ERROR(job->archive->Open());
  const EngineError e = job->archive->GetArchiveInfo(nullptr);
  if (e) job->archive->Close();
  return e;
}

// The archive of a restore onto a partition or (diskArchive) a disk.
EngineError OpenRestoreArchive(RestoreJob* job, std::uint32_t length, const char* password, bool diskArchive = false) {
  ZRETURN_IF_ERROR(OpenNamedArchive(job, length, password));
  EngineError e = 0;
  // A partition archive restores onto partitions, a disk archive onto
  // disks; a merged archive onto the computer.
  const std::int32_t kind = job->archive->GetContentKind();
  if (diskArchive ? (kind < 3 || kind > 5) : kind != 1) e = kArchiveDoesNotFit;
  if (e == 0 && !diskArchive) {
    job->archivedSectors = zbits::GetLE32(job->archive->GetObjectRecord() + 20);
    job->usedSectors = job->archive->IsSectorBySector() ? job->archivedSectors
                                                         : zbits::GetLE32(job->archive->GetObjectRecord() + 56);
  }
  if (e) job->archive->Close();
  return e;
}

// A restore writes its data with the volume's identifying sectors held
// back: the first ones (boot sector, superblock) and the last ones (a
// backup boot sector, which a volume formatted anew may keep anywhere in
// its last cluster). They are zeroed before the first data write and
// written only after everything else, so a restore cut short never leaves
// a volume that looks whole.
constexpr std::uint32_t kHeldHead = 16, kHeldTail = 128;

// The mark of a restore being written, in the engine folder: the disk,
// the partition's first sector and size, its number, whether it is primary
// and the archive's file name. It is durable before the target is touched
// and removed only once the restore is complete.
// One mark per partition, so that a later restore elsewhere keeps it.
constexpr char kRestoreMarkName[] = "restore-unfinished-";
constexpr std::uint32_t kRestoreMarkMagic = 0x54535252;
constexpr std::size_t kRestoreMarkFixed = 24, kRestoreMarkPath = 4096;

std::string RestoreMarkPath(CPartitionBase* target) {
  return EngineFolder() + "/" + kRestoreMarkName + std::to_string(target->GetDiskIndex()) + "-" +
         std::to_string(target->GetFirstSector());
}

EngineError WriteRestoreMark(CPartitionBase* target, const char* archiveName) {
  const std::size_t n = archiveName ? strnlen(archiveName, kRestoreMarkPath - 1) : 0;
  std::vector<std::uint8_t> mark(kRestoreMarkFixed + n, 0);
  zbits::PutLE32(&mark[0], kRestoreMarkMagic);
  zbits::PutLE32(&mark[4], target->GetDiskIndex());
  zbits::PutLE32(&mark[8], std::uint32_t(target->GetFirstSector()));
  zbits::PutLE32(&mark[12], std::uint32_t(target->GetSectorCount()));
  zbits::PutLE32(&mark[16], target->GetPartitionNumber());
  zbits::PutLE32(&mark[20], target->IsPrimary() ? 1 : 0);
  if (n) std::memcpy(&mark[kRestoreMarkFixed], archiveName, n);
  const std::string path = RestoreMarkPath(target), temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return zerr::kCantOpenFile;
  bool ok = ::write(fd, mark.data(), mark.size()) == ssize_t(mark.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return zerr::kWriteFile;
  }
  return 0;
}

EngineError RemoveRestoreMark(CPartitionBase* target) {
  return ::unlink(RestoreMarkPath(target).c_str()) == 0 ? 0 : zerr::kWriteFile;
}

EngineError SyncTarget(CPartitionBase* target) {
  CHardDisk* disk = target->GetDisk();
  if (!disk) return zerr::kBadObjectType;
  // A dynamic volume writes every disk that holds one of its members.
  if (CDynamicVolume* volume = AsDynamicVolume(target)) {
    CPartitionBase* const* members = volume->FindMemberPartition();
    if (!members) return volume->GetLastError();
    for (CPartitionBase* const* m = members; *m; ++m)
      if (CHardDisk* d = (*m)->GetDisk(); d && d != disk) ZRETURN_IF_ERROR(SyncDrive(&d->GetDriveParams()));
  }
  return SyncDrive(&disk->GetDriveParams());
}

// "Invalid archive file".
constexpr EngineError kInvalidArchive = 65573;

// Reads every record of the archive (each is checked as it is read) and
// checks that it lies inside the archived partition and the target; with
// a device, stores it there too.
EngineError PassOverRecords(RestoreJob* job, ZYNK::CRWBlock* held) {
  CArchive* a = job->archive;
  std::uint8_t* header = nullptr;
  ZRETURN_IF_ERROR(a->ReadHeader(&header));
  const std::uint32_t blockSectors = zbits::GetLE32(header + trannic::kHdrBlockSize);
  naFreeBuffer(header);
  if (blockSectors == 0 || blockSectors > trannic::kMaxRecordRaw / 512) return trannic::kNotAnArchive;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[std::size_t(blockSectors) * 512]);
  if (!buffer) return zerr::kNoMemory;
  // Checked against the archived partition; written, against the target too.
  const std::uint64_t limit =
      held ? std::min<std::uint64_t>(job->archivedSectors, job->target->GetSectorCount32()) : job->archivedSectors;
  const std::uint64_t total = job->archivedSectors ? job->archivedSectors : 1;
  std::uint64_t done = 0;
  // An increment holds the blocks that changed: its base's records go
  // first and its own over them.
  std::vector<trannic::CHDArchive*> sources;
  if (a->HasBaseArchive()) {
    trannic::CHDArchive* base = a->GetLibraryArchive()->GetBaseArchive();
    if (!base) return trannic::kWrongBase;
    sources.push_back(base);
  }
  sources.push_back(a->GetLibraryArchive());
  for (std::size_t from = 0; from < sources.size();) {
    if (ConfirmCancelRequest(2) || engine::IsBreak()) return zerr::kAborted;
    ImageDescriptor d{};
    std::uint32_t count = 0;
    // The check pass needs the records as stored only: their checks and
    // places, not their data.
    const EngineError e =
        naArchRW(0, sources[from], reinterpret_cast<std::uint8_t*>(&d), nullptr, held ? buffer.get() : nullptr, &count);
    if (e == trannic::kEndOfArchive) {
      ++from;
      continue;
    }
    ZRETURN_IF_ERROR(e);
    const std::uint64_t sectors = std::uint64_t{count} * (d.unitSectors ? d.unitSectors : 1);
    // A record past the end of the partition is damage, never skipped.
    if (sectors > blockSectors || std::uint64_t{d.first} + sectors > limit) return trannic::kDamaged;
    if (held) ZRETURN_IF_ERROR(MapDriverResult(held->WriteBlocks(d.first, buffer.get(), std::uint32_t(sectors))));
    done += sectors;
    if (CProgressSink* sink = CurrentProgressSink())
      sink->SetOperationPercent(float(std::min<std::uint64_t>(done * 100 / total, 100)));
  }
  // An archive of a volume with data in use that holds no data at all
  // would leave the target empty: it is refused before anything is
  // written (the check pass runs first).
  if (done == 0 && job->usedSectors != 0) return kInvalidArchive;
  return 0;
}

// Rewinds the archive for a second ordered pass.
EngineError Reopen(CArchive* a) {
  while (a->GetOpenCount() > 1) a->Close();
  ZRETURN_IF_ERROR(a->Close());
  return a->Open();
}

// The settings may ask for the program's own NTFS boot code on every NTFS
// volume written (the boot area of one that is no NTFS is left alone).
EngineError RefreshBootCode(ZYNK::CRWBlock* device) {
  LayoutSettings settings;
  CopyCurrentSettings(&settings);
  if (!settings.vistaNtfsBootCode) return 0;
  return MapDriverResult(UpdateNtfsBootCode(device, ZYNK_GetMemoryManager(), 1));
}

// Writes the restored data onto the target through a device that holds its
// identifying sectors back: a durable mark first, those sectors zeroed,
// the data, then those sectors, each step synced. A restore that fails
// leaves them zeroed and its mark in place.
EngineError WriteHeldBack(RestoreJob* job, const std::function<EngineError(ZYNK::CRWBlock*)>& write) {
  CPartitionBase* target = job->target;
  if (target->GetSectorCount32() <= kHeldHead + kHeldTail) return kNotSupported;
  ZYNK::CRWBlock* device = target->OpenRWBlock(0, 0);
  if (!device) return target->GetLastError() ? target->GetLastError() : zerr::kInternal;
  EngineError e = WriteRestoreMark(target, job->archive->GetFileName());
  {
    CHeldBackBlock held(device, target->GetSectorCount32(), kHeldHead, kHeldTail);
    ZYNK::CRWBlock::CBlockSize bySector(&held, 512);
    if (e == 0) e = MapDriverResult(held.Zero());
    if (e == 0) e = write(&held);
    if (e == 0) e = MapDriverResult(held.Commit());
  }
  if (e == 0) e = RefreshBootCode(device);
  target->ReleaseRWBlock();
  if (e == 0) e = SyncTarget(target);
  return e ? e : RemoveRestoreMark(target);
}

// The data records of the archive onto the target.
EngineError WriteRestoreData(RestoreJob* job) {
  return WriteHeldBack(job, [&](ZYNK::CRWBlock* held) { return PassOverRecords(job, held); });
}

// The archive's volume copied file by file onto the target, formatted anew.
EngineError WriteRestoreFiles(RestoreJob* job) {
  CHardDisk* disk = job->target->GetDisk();
  if (!disk) return kBadParam;
  // What a copy by files cannot keep, said before it starts.
  if (CProgressSink* sink = CurrentProgressSink())
    if (job->archive->GetObjectRecord()[offsetof(PartitionRecord, fsKind)] == kFsNtfs)
      sink->LogText("Restoring by copying files: security descriptors are not kept");
  return WriteHeldBack(job, [&](ZYNK::CRWBlock* held) {
    CNoCancelScope noCancel;
    return CopyFilesFromArchive(job->archive, held, std::uint16_t(disk->GetSectorsPerTrack()),
                                std::uint16_t(disk->GetHeads()), job->target->GetHiddenSectors());
  });
}

// Where a restore that is not in place puts the partition: in a free space
// of the disk (the primary area or inside the extended partition, where it
// becomes a logical one), in the space a target partition leaves once
// deleted (with its free neighbours), or with kRestoreAsIs exactly on the
// range from "NewStart", the volumes it overlaps deleted first. A
// re-created partition keeps its old start; else it goes at "NewStart" when
// it fits there, else at the space's aligned start. "NewSize" sectors (the
// target's own when it is smaller than archived and none fits), filled by
// copying files when that is fewer than archived but enough for the data.
// A logical archived partition with kRestoreAsIs (or settings byte 38 bit
// 0x04) placed in the primary area goes into a new extended partition
// that starts at least 1 MiB before it.
struct Placement {
  std::uint32_t start = 0, size = 0;
  bool byFiles = false;
  bool clearRange = false;
  std::uint32_t extendedStart = 0, extendedSize = 0;
  // The extended partition's new bounds (growLast 0: they stay), or its
  // removal once the range's volumes left it empty. A range that crosses
  // its start or its end for a primary partition shrinks it to the
  // logical partitions it keeps (shrinkLast 0: no shrink).
  std::uint32_t growFirst = 0, growLast = 0;
  std::uint32_t shrinkFirst = 0, shrinkLast = 0;
  bool dropExtended = false;
  std::uint32_t needed = 0;  // the data's sectors, the least a file copy takes
  // A whole-disk restore: exactly this range of this disk (a logical one
  // inside the extended partition), whatever the model's cylinder bounds.
  CHardDisk* exactOn = nullptr;
  bool logical = false;
  // The archive is a dynamic volume's, going into a basic partition: its
  // table type follows the file system restored into it.
  bool fromDynamic = false;
};

constexpr std::uint32_t kLogicalLead = 2048;

bool SameArea(CPartitionBase* a, CPartitionBase* b) { return a->GetOwnerExtended() == b->GetOwnerExtended(); }

// With kRestoreAsIs: the range [first, last] must lie on the disk; the
// volumes it overlaps go. Inside the extended partition it takes a logical
// partition. Across the extended partition's bounds the extended partition
// goes too when none of its logical partitions is left (*dropExtended);
// else a logical archive's range moves the bounds to cover it, and a
// primary one's shrinks the extended partition to the logical partitions
// it keeps: they must all lie on one side of the range (*shrinkFirst and
// *shrinkLast are the extended partition's new bounds).
EngineError CheckRange(CHardDisk* disk, std::uint64_t first, std::uint64_t last, bool logical, bool* dropExtended,
                       std::uint32_t* shrinkFirst, std::uint32_t* shrinkLast) {
  *dropExtended = false;
  *shrinkFirst = *shrinkLast = 0;
  if (first == 0 || last < first || last > 0xFFFFFFFFull) return kBadParam;
  // Sectors between the model's objects (free space it keeps in whole
  // cylinders) count; past the disk's end nothing does.
  if (last >= disk->GetDeviceSectorCount()) return merr::kBadPartitionOrder;
  CExtendedPartition* extended = disk->GetExtendedPartition();
  if (!extended || last < extended->GetFirstSector() || first > extended->GetLastSector()) return 0;
  if (first > extended->GetFirstSector() && last <= extended->GetLastSector()) return 0;
  // The logical partitions the range leaves, before it and after it.
  std::uint64_t lastBefore = 0, firstAfter = 0;
  bool before = false, after = false;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p; p = disk->GetNextPartition(p, true, true)) {
    if (p->GetOwnerExtended() != extended || p->IsExtended() || p->IsFreeSpace()) continue;
    if (p->GetLastSector() < first) {
      lastBefore = std::max<std::uint64_t>(lastBefore, p->GetLastSector());
      before = true;
    } else if (p->GetFirstSector() > last) {
      firstAfter = after ? std::min<std::uint64_t>(firstAfter, p->GetFirstSector()) : p->GetFirstSector();
      after = true;
    }
  }
  if (!before && !after) {
    *dropExtended = true;
    return 0;
  }
  if (logical) return 0;
  // Logical partitions on both sides of a primary one would need the
  // extended partition cut in two.
  if (before && after) return merr::kBadPartitionOrder;
  if (after) {
    // The extended partition begins after the range, on a MiB boundary
    // when one lies before the first logical partition's data; its first
    // table goes there.
    const std::uint64_t aligned = (last + 1 + kLogicalLead - 1) / kLogicalLead * kLogicalLead;
    const std::uint64_t start = aligned < firstAfter ? aligned : last + 1;
    if (start >= firstAfter) return merr::kBadPartitionOrder;
    *shrinkFirst = std::uint32_t(start);
    *shrinkLast = extended->GetLastSector();
  } else {
    if (first == 0 || first - 1 < lastBefore) return merr::kBadPartitionOrder;
    *shrinkFirst = extended->GetFirstSector();
    *shrinkLast = std::uint32_t(first - 1);
  }
  return 0;
}

// Every sector from `from` up to `to` (both inclusive) is free space of the
// primary area, or lies in the extended partition `going` that is to be
// deleted with its logical partitions.
bool FreePrimaryArea(CHardDisk* disk, std::uint64_t from, std::uint64_t to, CExtendedPartition* going = nullptr) {
  for (std::uint64_t s = from; s <= to;) {
    CPartitionBase* o = disk->GetPartitionAtSector(std::uint32_t(s));
    if (!o) return false;
    if (o->GetFirstSector() > s) {
      s = o->GetFirstSector();  // sectors outside every object are free
      continue;
    }
    if (o == going) {
      // Its own sectors before its next logical or free-space object.
      std::uint64_t next = std::uint64_t{going->GetLastSector()} + 1;
      for (CVObject* c = going->GetFirstChild(); c; c = going->GetNextChild(c))
        if (const auto* q = static_cast<CPartitionBase*>(c); q->GetFirstSector() > s) next = std::min<std::uint64_t>(next, q->GetFirstSector());
      s = next;
      continue;
    }
    if (going && o->GetOwnerExtended() == going) {
      s = std::uint64_t{o->GetLastSector()} + 1;  // goes with it
      continue;
    }
    if (!o->IsFreeSpace() || (o->GetOwnerExtended() && o->GetOwnerExtended() != going)) return false;
    s = std::uint64_t{o->GetLastSector()} + 1;
  }
  return true;
}

EngineError PlanPlacement(const RestoreJob& job, Placement* out) {
  CPartitionBase* t = job.target;
  CHardDisk* disk = t->GetDisk();
  if (!disk) return kBadParam;
  const std::uint8_t flags = job.rec[offsetof(RestoreParams, flags)];
  const std::uint32_t newStart = zbits::GetLE32(job.rec + offsetof(RestoreParams, newStart));
  const std::uint32_t newSize = zbits::GetLE32(job.rec + offsetof(RestoreParams, newSize));
  const bool asIs = flags & kRestoreAsIs;
  // Dynamic disks are restored onto without a layout change, elsewhere.
  // An extended partition as the target goes with its logical partitions:
  // the archived partition takes its place.
  if (disk->IsDynamic()) return kNotSupported;
  CExtendedPartition* going = !asIs && t->IsExtended() ? disk->GetExtendedPartition() : nullptr;
  // ... never with the volume the archive is read from.
  if (auto* holder = AsPartition(job.archive->ResolveLocation(job.archive->GetReference()));
      going && holder && holder->GetOwnerExtended() == going)
    return kRestoreOntoItself;
  const std::uint64_t archived = job.archivedSectors;
  const std::uint64_t needed = std::min<std::uint64_t>(job.usedSectors, archived);
  std::uint64_t size = newSize ? newSize : archived;
  std::uint64_t first = 0, last = 0;
  const bool archivedLogical = !(job.archive->GetObjectRecord()[2] & kPrPrimary);
  bool dropExtended = false;
  if (asIs) {
    first = newStart;
    last = first + size - 1;
    // The range would delete the volume the archive is read from.
    if (auto* holder = AsPartition(job.archive->ResolveLocation(job.archive->GetReference()));
        holder && holder->GetDisk() == disk && holder->GetFirstSector() <= last && first <= holder->GetLastSector())
      return kRestoreOntoItself;
    ZRETURN_IF_ERROR(CheckRange(disk, first, last, archivedLogical, &dropExtended, &out->shrinkFirst, &out->shrinkLast));
  } else {
    first = t->GetFirstSector();
    last = t->GetLastSector();
    // The free space beside the target joins it (beside an extended
    // partition that goes, the primary area's).
    auto joins = [&](CPartitionBase* free) {
      return free && free->IsFreeSpace() && (going ? !free->GetOwnerExtended() : SameArea(free, t));
    };
    if (!t->IsFreeSpace()) {
      if (CPartitionBase* before = first ? disk->GetPartitionAtSector(std::uint32_t(first - 1)) : nullptr; joins(before))
        first = before->GetFirstSector();
      if (CPartitionBase* after = disk->GetPartitionAtSector(std::uint32_t(last + 1)); joins(after))
        last = after->GetLastSector();
    }
    // A target smaller than archived without a size of its own that fits
    // takes its own size.
    const std::uint64_t own = t->GetSectorCount();
    if (own < archived && (newSize == 0 || newSize > own)) size = own;
  }
  // Fewer sectors than archived but room for the data: a file copy, unless
  // the archive holds a Linux or swap partition, which keeps its size.
  bool byFiles = flags & kRestoreByFiles;
  const std::uint8_t type = std::uint8_t(job.archive->GetObjectRecord()[1] & 0xEF);
  if (size < needed) return merr::kBadPartitionOrder;
  if (size < archived) {
    if (type == 0x82 || type == 0x83)
      size = archived;
    else
      byFiles = true;
  }
  std::uint64_t start;
  if (asIs) {
    start = newStart;
  } else if (!t->IsFreeSpace() && !(newStart && newStart != t->GetFirstSector())) {
    start = t->GetFirstSector();  // re-created where the partition was
  } else {
    const bool fitsAtNewStart = newStart && newStart >= first && newStart + size - 1 <= last;
    start = t->AlignStart(fitsAtNewStart ? newStart : std::uint32_t(first), std::uint32_t(first));
  }
  if (!asIs && start >= first && start <= last && start + size - 1 > last) {
    if (byFiles && last - start + 1 >= needed)
      size = last - start + 1;  // a file copy ends at the space's end
    else if (size <= last - first + 1)
      start = last - size + 1;  // else it moves back to end there
  }
  if (start < first || start + size - 1 > last) return merr::kBadPartitionOrder;
  // A logical partition kept logical in the primary area.
  LayoutSettings settings;
  CopyCurrentSettings(&settings);
  const bool keepLogical = asIs || (reinterpret_cast<const std::uint8_t*>(&settings)[38] & 0x04);
  CExtendedPartition* extended = dropExtended || going ? nullptr : disk->GetExtendedPartition();
  const std::uint64_t end = start + size - 1;
  const bool insideExtended = extended && start > extended->GetFirstSector() && end <= extended->GetLastSector();
  if (archivedLogical && keepLogical && !insideExtended) {
    // The model keeps the room inside an extended partition on cylinder
    // bounds: it starts at the cylinder that holds the 1 MiB before the
    // partition (a re-placed one moves up to leave that room).
    const std::uint64_t spc = disk->GetSectorsPerCylinder() ? disk->GetSectorsPerCylinder() : 1;
    if (start <= kLogicalLead) return merr::kBadPartitionOrder;
    std::uint64_t extendedStart = (start - kLogicalLead) / spc * spc;
    if (!asIs && extendedStart < first) {
      extendedStart = (first + spc - 1) / spc * spc;
      start = std::max<std::uint64_t>(start, extendedStart + kLogicalLead);
    }
    if (start + size - 1 > last) return merr::kBadPartitionOrder;
    const std::uint64_t newEnd = start + size - 1;
    if (extended) {
      // The extended partition grows to cover the range: its start moves
      // back when the range begins before it, its end on when the range
      // ends after it. What lies between them must be free.
      const std::uint64_t eFirst = extended->GetFirstSector(), eLast = extended->GetLastSector();
      std::uint64_t growFirst = eFirst, growLast = eLast;
      if (start <= eFirst) {
        if (newEnd + 1 < eFirst && !FreePrimaryArea(disk, newEnd + 1, eFirst - 1)) return merr::kBadPartitionOrder;
        growFirst = extendedStart;
        if (!FreePrimaryArea(disk, growFirst, std::min(start, eFirst) - 1)) return merr::kBadPartitionOrder;
      }
      if (newEnd > eLast) {
        // The logical partition's table goes in the sector before it.
        if (start > eLast && (start == eLast + 1 || !FreePrimaryArea(disk, eLast + 1, start - 1)))
          return merr::kBadPartitionOrder;
        growLast = newEnd;
      }
      out->growFirst = std::uint32_t(growFirst);
      out->growLast = std::uint32_t(growLast);
    } else {
      // The room before it must be free: only the range's own volumes go.
      if (!FreePrimaryArea(disk, extendedStart, start - 1, dropExtended || going ? disk->GetExtendedPartition() : nullptr))
        return merr::kBadPartitionOrder;
      out->extendedStart = std::uint32_t(extendedStart);
      out->extendedSize = std::uint32_t(start + size - extendedStart);
    }
  }
  // A new primary partition (and a new extended one) needs its slot of the
  // table, after the partitions that go have left theirs.
  if (!disk->IsGpt()) {
    std::uint32_t freed = 0;
    if (asIs) {
      for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false))
        if (!p->IsFreeSpace() && p->IsPrimary() && !p->IsExtended() && p->GetFirstSector() <= last &&
            first <= p->GetLastSector())
          ++freed;
      if (dropExtended) ++freed;
    } else if (!t->IsFreeSpace() && t->IsPrimary()) {
      ++freed;
    }
    const bool newLogical = archivedLogical && keepLogical;
    const std::uint32_t slots = (newLogical || insideExtended ? 0u : 1u) +
                                (newLogical && !insideExtended && !extended ? 1u : 0u);
    if (disk->GetUsedPrimarySlots() + slots > 4 + freed) return merr::kNoFreePrimarySlot;
  }
  out->dropExtended = dropExtended;
  out->start = std::uint32_t(start);
  out->size = std::uint32_t(size);
  out->byFiles = byFiles;
  out->clearRange = asIs;
  out->needed = std::uint32_t(needed);
  return 0;
}

// The Windows loaders that booted from the partition about to be
// overwritten go from every BCD store (real mode only).
void DropBootEntriesOf(RestoreJob* job, CPartitionBase* partition) {
  CHardDisk* disk = partition->GetDisk();
  if (!engine::IsRealMode() || !disk || !job->step || partition->IsFreeSpace() ||
      !BootConfig().removeBcdEntriesOfPartition)
    return;
  BootConfig().removeBcdEntriesOfPartition(job->step->GetPc(), ReadDiskSignature(disk), partition->GetFirstSector());
}

// The restored Windows names its new place, and a Vista-or-later one gets a
// loader. The archive keeps the partition's first sector and size but not
// its disk's signature: the target disk's stands for it.
void FollowRestoredPartition(RestoreJob* job) {
  CHardDisk* disk = job->target->GetDisk();
  if (!engine::IsRealMode() || !disk || !job->step || !BootConfig().fixCopiedPartition) return;
  PartitionRecord archived{};
  std::memcpy(&archived, job->archive->GetObjectRecord(), sizeof archived);
  BootConfig().fixCopiedPartition(job->step->GetPc(), ReadDiskSignature(disk), archived.firstSector,
                                  archived.sectorCount, job->target, false, true, false);
}

// Asked by the request (flag 0x40) or the settings (byte 39 bit 0x04), the
// restored Windows is made ready for other hardware. A partition without a
// Windows has nothing to patch.
EngineError PrepareForOtherHardware(RestoreJob* job) {
  LayoutSettings settings;
  CopyCurrentSettings(&settings);
  if (!engine::IsRealMode() ||
      (!(job->rec[offsetof(RestoreParams, flags)] & kRestoreBootSector) && !(settings.optionBits39 & 0x04)))
    return 0;
  UniversalRestoreRequest request;
  request.options = {1, 0};
  return UniversalRestorePartition(job->target, request);
}

// A restored primary partition is hidden unless settings byte 4 says to
// show restored partitions (two visible volumes of one identity confuse
// Windows); shown, a new one is visible, one made anew in its own place
// keeps its old flag and one restored in place stays as it is. One made
// anew in its own place stays the active one; on a disk with no active
// partition an archived active one becomes active, and visible.
struct Before {
  bool recreated = false, hidden = false, active = false;
  bool keep = false;  // a partition of a whole-disk restore keeps its archived flags
};

EngineError SetRestoredVisibility(RestoreJob* job, bool made, const Before& before) {
  CPartitionBase* p = job->target;
  CHardDisk* disk = p->GetDisk();
  if (before.keep || !disk || !p->IsPrimary() || p->IsExtended() || p->IsFreeSpace() || p->IsServiceType() || !p->CanHide())
    return 0;
  LayoutSettings settings;
  CopyCurrentSettings(&settings);
  const bool show = settings.doNotHideTarget != 0;
  const bool hide = !show || (before.recreated ? before.hidden : !made && p->IsHidden());
  bool anyActive = false;
  for (CPartitionBase* q = disk->GetNextPartition(nullptr, true, true); q; q = disk->GetNextPartition(q, true, true))
    anyActive = anyActive || q->IsActive();
  const bool archivedActive = job->archive->GetObjectRecord()[2] & kPrActive;
  const bool activate = (before.recreated && before.active) || (!anyActive && archivedActive);
  const std::uint8_t type = p->GetTypeId();
  const bool wasActive = p->IsActive();
  if (hide && !activate && !p->IsHidden()) ZRETURN_IF_ERROR(p->Hide());
  if ((!hide || activate) && p->IsHidden()) ZRETURN_IF_ERROR(p->Unhide());
  if (activate && !wasActive) ZRETURN_IF_ERROR(p->MakeActive());
  return p->GetTypeId() != type || p->IsActive() != wasActive ? disk->WriteLayout(0) : 0;
}

// Deletes the volume partitions the range overlaps (checked by CheckRange),
// and with dropExtended the extended partition they left empty.
EngineError ClearRange(RestoreJob* job, CHardDisk* disk, std::uint64_t first, std::uint64_t last, bool dropExtended) {
  std::vector<CPartitionBase*> victims;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p; p = disk->GetNextPartition(p, true, true))
    if (!p->IsFreeSpace() && !p->IsExtended() && p->GetFirstSector() <= last && first <= p->GetLastSector())
      victims.push_back(p);
  for (CPartitionBase* o : victims) {
    DropBootEntriesOf(job, o);
    ZRETURN_IF_ERROR(disk->DeletePartition(o, 0));
  }
  bool deleted = !victims.empty();
  if (CExtendedPartition* extended = disk->GetExtendedPartition(); dropExtended && extended) {
    for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p; p = disk->GetNextPartition(p, true, true))
      if (p->GetOwnerExtended() == extended && !p->IsExtended()) return merr::kBadPartitionOrder;
    ZRETURN_IF_ERROR(disk->DeletePartition(extended, 0));
    ZRETURN_IF_ERROR(disk->RebuildFreeSpace());
    deleted = true;
  }
  return deleted ? disk->WriteLayout(0) : 0;
}

// Creates the partition of the placement with the archived type and file
// system, its data restored in real mode (an image, or the files), and
// grows an image's file system to fill it where the engines can resize it.
// The extended partition's new bounds, in the model and its layout.
EngineError SetExtendedBounds(CHardDisk* disk, std::uint32_t first, std::uint32_t last) {
  CExtendedPartition* extended = disk->GetExtendedPartition();
  if (!extended) return merr::kBadPartitionOrder;
  ZRETURN_IF_ERROR(extended->SetBounds(first, last, 0));
  ZRETURN_IF_ERROR(disk->RebuildFreeSpace());
  return disk->WriteLayout(0);
}

// Creates a partition on exactly this range: it must overlap no other
// partition and, a logical one, lie inside the extended partition after
// the room of its table.
EngineError CreateExactly(CHardDisk* disk, std::uint8_t type, std::uint32_t first, std::uint32_t length, bool logical,
                          CPartitionBase** out) {
  const std::uint64_t last = std::uint64_t{first} + length - 1;
  if (length == 0 || last >= disk->GetDeviceSectorCount()) return merr::kBadPartitionOrder;
  CExtendedPartition* extended = disk->GetExtendedPartition();
  if (logical && (disk->IsGpt() || !extended || first <= extended->GetFirstSector() || last > extended->GetLastSector()))
    return merr::kBadPartitionOrder;
  if (IsExtendedTypeId(type) && (extended || logical)) return merr::kSecondExtended;
  if (!logical && !disk->IsGpt() && disk->GetUsedPrimarySlots() >= 4) return merr::kNoFreePrimarySlot;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false)) {
    if (p->IsFreeSpace() || (logical && p == extended)) continue;
    if (p->GetFirstSector() <= last && first <= p->GetLastSector()) return merr::kBadPartitionOrder;
  }
  PartitionEntry e{};
  e.typeId = type;
  SetEntryChs(disk, first, std::uint32_t(last), &e);
  e.flags = logical ? 0 : kEntryInMbr;
  SetEntrySlot(e, kEntryNoSlot);
  CPartitionBase* made = nullptr;
  if (logical) {
    ZRETURN_IF_ERROR(extended->AddLogicalFromEntry(&e, &made));
  } else {
    ZRETURN_IF_ERROR(disk->AddPartitionFromEntry(&e, &made, 1));
    ZRETURN_IF_ERROR(disk->RebuildFreeSpace());
  }
  if (!made) return merr::kBadPartitionOrder;
  if (!IsExtendedTypeId(type)) made->ChooseTypeId(type);
  made->StorePartitionRecord();
  if (out) *out = made;
  return 0;
}

EngineError RestoreIntoPlacement(RestoreJob* job, const Placement& place) {
  CHardDisk* disk = place.exactOn ? place.exactOn : job->target->GetDisk();
  // A disk that holds nothing yet gets its signature before its first
  // partition (the boot configuration names partitions by it).
  if (engine::IsRealMode() && !disk->GetNextPartition(nullptr, true, true))
    ZRETURN_IF_ERROR(disk->EnsureDiskSignature());
  // A partition made anew in its own place keeps being the active one and
  // hidden when it was.
  Before before;
  before.recreated = !place.exactOn && !place.clearRange && !job->target->IsFreeSpace();
  before.active = before.recreated && job->target->IsActive();
  before.hidden = before.recreated && job->target->IsHidden();
  before.keep = place.exactOn != nullptr;  // a whole-disk restore keeps the archived flags
  const bool recreated = before.recreated;
  if (place.clearRange) {
    ZRETURN_IF_ERROR(ClearRange(job, disk, place.start, std::uint64_t{place.start} + place.size - 1, place.dropExtended));
    if (place.shrinkLast) ZRETURN_IF_ERROR(SetExtendedBounds(disk, place.shrinkFirst, place.shrinkLast));
  } else if (recreated) {
    // An extended partition goes with its logical partitions.
    if (job->target->IsExtended())
      for (CVObject* c = job->target->GetFirstChild(); c; c = job->target->GetNextChild(c)) {
        auto* logical = static_cast<CPartitionBase*>(c);
        if (logical->IsFreeSpace()) continue;
        if (engine::IsRealMode()) ZRETURN_IF_ERROR(logical->UnmountNoFlags());
        DropBootEntriesOf(job, logical);
      }
    DropBootEntriesOf(job, job->target);
    ZRETURN_IF_ERROR(disk->DeletePartition(job->target, 0));
  }
  // A partition that reached past the disk's last whole cylinder leaves
  // free space only up to it: the disk reaches its device's end again.
  const std::uint32_t end = std::max({place.start + place.size - 1,
                                      place.extendedSize ? place.extendedStart + place.extendedSize - 1 : 0u, place.growLast});
  if (!disk->IsGpt() && (end > disk->GetLastUsableSector() || end > disk->GetLastSector())) {
    ZRETURN_IF_ERROR(disk->ExtendToDeviceSize(end));
    ZRETURN_IF_ERROR(disk->RebuildFreeSpace());
  }
  if (place.growLast) ZRETURN_IF_ERROR(SetExtendedBounds(disk, place.growFirst, place.growLast));
  if (place.extendedSize) {
    const std::uint32_t spc = disk->GetSectorsPerCylinder() ? disk->GetSectorsPerCylinder() : 1;
    const std::uint8_t type = (std::uint64_t{place.extendedStart} + place.extendedSize) / spc < 1024 ? 0x05 : 0x0F;
    ZRETURN_IF_ERROR(place.exactOn
                         ? CreateExactly(disk, type, place.extendedStart, place.extendedSize, false, nullptr)
                         : disk->CreatePartitionAt(type, place.extendedStart, place.extendedSize, nullptr, 0));
    // The new extended partition's room, as free space to create in.
    CExtendedPartition* extended = disk->GetExtendedPartition();
    if (!extended) return merr::kBadPartitionOrder;
    ZRETURN_IF_ERROR(extended->RebuildFreeSpace());
  }
  // The model keeps free space in whole cylinders. A partition made anew
  // where its free space now begins later (inside an extended partition)
  // starts at that free space, the next cylinder; a file copy whose room
  // ends sooner than planned ends there, with room for the data.
  std::uint32_t start = place.start, size = place.size;
  if (CPartitionBase* here = disk->GetPartitionAtSector(start); recreated && here && !here->IsFreeSpace()) {
    const std::uint32_t spc = disk->GetSectorsPerCylinder() ? disk->GetSectorsPerCylinder() : 1;
    CPartitionBase* next = disk->GetPartitionAtSector(start / spc * spc + spc);
    if (next && next->IsFreeSpace() && SameArea(next, here) && next->GetFirstSector() > start) {
      start = next->GetFirstSector();
      if (!place.byFiles && std::uint64_t{start} + size - 1 > next->GetLastSector()) return merr::kBadPartitionOrder;
    }
  }
  const std::uint64_t last = std::uint64_t{start} + size - 1;
  if (CPartitionBase* room = disk->GetPartitionAtSector(start);
      place.byFiles && room && room->IsFreeSpace() && room->GetLastSector() < last &&
      room->GetLastSector() >= start && room->GetLastSector() - start + 1 >= place.needed)
    size = room->GetLastSector() - start + 1;
  PartitionRecord fs{};
  std::memcpy(&fs, job->archive->GetObjectRecord(), sizeof fs);
  fs.flagsA &= std::uint8_t(~kPrActive);
  if (place.fromDynamic) {
    fs.typeId = 0x07;
    fs.flagsA |= kPrPrimary;
  }
  // An exact range the model's free space (kept in whole cylinders) does
  // not cover whole is taken as it is, logical inside the extended partition.
  CPartitionBase* room = disk->GetPartitionAtSector(start);
  const bool modelRoom = room && room->IsFreeSpace() && start >= room->GetFirstSector() && last <= room->GetLastSector();
  CExtendedPartition* extended = disk->GetExtendedPartition();
  const bool exact = place.exactOn || (place.clearRange && !modelRoom);
  const bool logical = place.exactOn ? place.logical
                                     : extended && start > extended->GetFirstSector() && last <= extended->GetLastSector();
  CPartitionBase* made = nullptr;
  ZRETURN_IF_ERROR(exact ? CreateExactly(disk, fs.typeId, start, size, logical, &made)
                         : disk->CreatePartitionAt(fs.typeId, start, size, &made, 0));
  made->SetFromPartitionRecord(&fs);
  // The archive keeps no GPT name: the entry gets none, as it had none.
  static constexpr std::uint16_t kNoName[1] = {0};
  if (disk->IsGpt()) ZRETURN_IF_ERROR(made->SetWideName(kNoName));
  // On a GPT disk it takes the archived type and, unless the disk has a
  // partition of that identity already, the archived partition GUID.
  if (disk->IsGpt() && !place.exactOn) {
    auto given = [](const std::uint8_t* g) { return std::any_of(g, g + 16, [](std::uint8_t b) { return b != 0; }); };
    const std::uint8_t* typeGuid = fs.source.gptTypeGuid;
    const std::uint8_t* partitionGuid = fs.source.gptPartitionGuid;
    if (given(typeGuid)) made->SetTypeGuid(typeGuid);
    bool taken = false;
    for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p && !taken; p = disk->GetNextPartition(p, true, true))
      taken = p != made && std::memcmp(p->GetGuidField(), partitionGuid, 16) == 0;
    if (given(partitionGuid) && !taken) made->SetPartitionGuid(partitionGuid);
  }
  ZRETURN_IF_ERROR(made->GetTypeId() != fs.typeId ? made->SetTypeId(fs.typeId) : disk->WriteLayout(0));
  job->target = made;
  if (engine::IsRealMode()) {
    ZRETURN_IF_ERROR(made->UnmountNoFlags());
    EngineError e = place.byFiles ? WriteRestoreFiles(job) : WriteRestoreData(job);
    if (e == 0 && place.fromDynamic) {
      const std::uint8_t type = disk->DynamicVolumeTypeId(made);
      if (type != made->GetTypeId()) e = made->SetTypeId(type);
    }
    made->Remount();
    ZRETURN_IF_ERROR(e);
  }
  if (made->GetType() != kKindPartition) return SetRestoredVisibility(job, true, before);
  auto* p = static_cast<CPartition*>(made);
  if (place.byFiles) {
    // The copy's file system is the model's now: its kind (a FAT16 volume
    // too large for FAT16 became FAT32), clusters and used sectors.
    if (engine::IsRealMode()) {
      ZRETURN_IF_ERROR(p->QueryVolumeInfo(nullptr));
      ZRETURN_IF_ERROR(p->MarkVorlaneType());
      ZRETURN_IF_ERROR(p->StorePartitionRecord());
    }
    return SetRestoredVisibility(job, true, before);
  }
  if (place.size > job->archivedSectors) {
    if (engine::IsRealMode()) ZRETURN_IF_ERROR(p->StorePartitionRecord());
    if (p->CanResizeFs()) ZRETURN_IF_ERROR(p->ResizeFsInPlace(place.size, true, nullptr, nullptr));
  }
  ZRETURN_IF_ERROR(SetRestoredVisibility(job, true, before));
  return p->FinishCopy();
}

// The queued copy of a restore names the archive by its reference, never
// by handle, and its password by a token.
EngineError QueueRestoreCopy(RestoreJob* job, PendingOp* op, const char* password) {
  EngineError e = 0;
  // The queued copy names the archive by its reference, never by handle,
  // and its password by a token.
  const std::uint8_t* ref = job->archive->GetReference();
  const std::size_t n = ref ? std::size_t(ref[0] | ref[1] << 8) : 0;
  if (n == 0) e = kBadParam;
  if (e == 0) {
    auto* copy = new (std::nothrow) std::uint8_t[kRestoreReference + n]();
    if (!copy) e = zerr::kNoMemory;
    if (copy) {
      std::memcpy(copy, job->rec, kRestoreReference);
      std::memcpy(copy + kRestoreReference, ref, n);
      zbits::PutLE32(copy, std::uint32_t(kRestoreReference + n));
      for (std::size_t at : {offsetof(RestoreParams, target), offsetof(RestoreParams, result),
                             offsetof(RestoreParams, archive)})
        zbits::PutLE32(copy + at, 0);
      std::memset(copy + offsetof(RestoreParams, password), 0, 16);
      std::memcpy(copy + offsetof(RestoreParams, password), password, strnlen(password, 14));
      StashPassword(reinterpret_cast<char*>(copy + offsetof(RestoreParams, password)), 16);
      delete[] op->record;
      op->record = copy;
      op->length = std::uint32_t(kRestoreReference + n);
      op->converted = 1;
    }
  }
  return e;
}

EngineError DiskRestoreAction(RestoreJob* job, CHardDisk* disk, std::int32_t code, std::uint32_t length,
                              const char* password, PendingOp* op);

// An NTFS image restored into a larger volume grows to fill it, its backup
// boot sector with it to the volume's last sector.
EngineError GrowRestoredNtfs(CPartitionBase* volume) {
  ZYNK::CRWBlock* device = volume->OpenRWBlock(0, 0);
  if (!device) return volume->GetLastError() ? volume->GetLastError() : zerr::kInternal;
  const EngineError e = MapDriverResult(GrowNtfsToDevice(device));
  volume->ReleaseRWBlock();
  return e ? e : SyncTarget(volume);
}

// The log line of a restore whose data is all written into a larger
// volume that the NTFS could not grow into.
void ReportNotGrown(EngineError grown) {
  CProgressSink* sink = CurrentProgressSink();
  if (!sink) return;
  // The driver writes nothing to an NTFS marked for a check: it mounts it
  // read-only.
  const std::string line =
      grown == zerr::kProtectedPartition
          ? std::string("The data is restored, but the volume was not grown to fill its partition because it is "
                        "marked for a check: check it, then resize it")
          : "The data is restored, but the volume was not grown to fill its partition (error " +
                std::to_string(grown) + ")";
  sink->LogText(line.c_str());
}

// A dynamic disk's volumes live in its LDM database, which is never
// rewritten: the archive goes into an existing volume, as an image when the
// volume holds the archived sectors, else by copying files when it holds
// the data. Free space of a dynamic disk would need a new volume in the
// database, which is not built.
EngineError RestoreOntoDynamic(RestoreJob* job, std::int32_t code, PendingOp* op, const char* password) {
  CDynamicVolume* volume = AsDynamicVolume(job->target);
  if (!volume) return kNotSupported;
  const std::uint64_t room = volume->GetSectorCount32();
  const bool image = room >= job->archivedSectors;
  const std::uint8_t kind = job->archive->GetObjectRecord()[offsetof(PartitionRecord, fsKind)];
  if (!image && (room < job->usedSectors || kind == 23)) return merr::kBadPartitionOrder;
  if (code == 272 && op) ZRETURN_IF_ERROR(QueueRestoreCopy(job, op, password));
  // Every record is checked before the volume is touched.
  ZRETURN_IF_ERROR(PassOverRecords(job, nullptr));
  if (code != 272) return 0;
  if (!engine::IsRealMode()) {
    // The plan shows the archived file system in the volume.
    PartitionRecord archived;
    std::memcpy(&archived, job->archive->GetObjectRecord(), sizeof archived);
    const EngineError e = volume->Format(&archived, 0);
    return e == kBadParam ? 0 : e;
  }
  ZRETURN_IF_ERROR(Reopen(job->archive));
  ZRETURN_IF_ERROR(volume->UnmountNoFlags());
  EngineError e = image ? WriteRestoreData(job) : WriteRestoreFiles(job);
  // Every record is written before the grow: whatever it answers, the
  // volume holds the archived file system whole at its archived size.
  EngineError grown = 0;
  if (e == 0 && image && room > job->archivedSectors) grown = GrowRestoredNtfs(volume);
  volume->Remount();
  // A restore that failed or was cancelled part-way leaves no file system
  // the model could show as good: neither the old one nor the archived one.
  if (e) {
    volume->ReadFsInfo(nullptr);
    return e;
  }
  // The model reads the volume back; one the driver cannot read keeps no
  // file system of its own.
  e = volume->QueryVolumeInfo(nullptr);
  if (e != 0) volume->ReadFsInfo(nullptr);
  // A grow not done is the restore's failure, said for what it is.
  if (grown) {
    ReportNotGrown(grown);
    return grown;
  }
  return e == zerr::kInvalidOpcode ? 0 : e;
}

// A merged archive restored onto the disks its members came from; no
// other archive goes there.
EngineError MergedRestoreAction(RestoreJob* job, std::int32_t code, std::uint32_t length, PendingOp* op, bool computer) {
  CPasswordText password;
  if (!RequestPassword(reinterpret_cast<const char*>(job->rec + offsetof(RestoreParams, password)), 16,
                       password.data(), password.size()))
    return kArchiveWrongPassword;
  ZRETURN_IF_ERROR(OpenNamedArchive(job, length, password.text()));
  EngineError e = job->archive->GetContentKind() == 0 ? 0 : computer ? kArchiveDoesNotFit : kBadParam;
  if (e == 0 && code == 272 && op) {
    e = QueueRestoreCopy(job, op, password.text());
    // The replayed copy names no target: the computer is implied.
    if (e == 0) std::memset(op->record + offsetof(RestoreParams, targetId), 0, kIdentitySize);
  }
  if (e == 0) e = RestoreMergedArchive(job->step, job->archive, code, password.text());
  job->archive->Close();
  return e;
}

// `checked`: a merged archive's restore has read every record of the
// archive already, before any disk was written.
EngineError RestoreWork(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op,
                        bool checked) {
  if (!record) return kBadParam;
  if (length < kRestoreParamsMinimum) return kTooSmall;
  RestoreJob job;
  job.step = step;
  job.rec = Bytes(record);
  job.rec[kRestoreReference - 1] = 0;  // the password field ends there
  EngineError why = 0;
  CVObject* target = ResolveNamed(step, job.rec, offsetof(RestoreParams, target), offsetof(RestoreParams, targetId), &why);
  if (why) return why;
  // No target, or the computer: a merged archive onto its own disks.
  if (!target || target->GetType() == kKindPc) return MergedRestoreAction(&job, code, length, op, target != nullptr);
  job.target = AsPartition(target);
  const std::uint8_t flags = job.rec[offsetof(RestoreParams, flags)];
  CHardDisk* targetDisk = AsDisk(target);
  if (!targetDisk && !job.target) return kBadParam;

  CPasswordText password;
  if (!RequestPassword(reinterpret_cast<const char*>(job.rec + offsetof(RestoreParams, password)), 16,
                       password.data(), password.size()))
    return kArchiveWrongPassword;
  if (targetDisk) return DiskRestoreAction(&job, targetDisk, code, length, password.text(), op);
  ZRETURN_IF_ERROR(OpenRestoreArchive(&job, length, password.text()));
  // An archive in a file of the partition it would overwrite.
  if (job.archive->ResolveLocation(job.archive->GetReference()) == job.target) {
    job.archive->Close();
    return kRestoreOntoItself;
  }
  if (CHardDisk* disk = job.target->GetDisk(); disk && disk->IsDynamic()) {
    const EngineError e = RestoreOntoDynamic(&job, code, op, password.text());
    job.archive->Close();
    if (e == 0) zbits::PutLE32(job.rec + offsetof(RestoreParams, result), job.target->GetHandle());
    return e;
  }
  // In place into a partition of the archived size at its own start;
  // anywhere else the partition is made anew.
  const std::uint32_t newStart = zbits::GetLE32(job.rec + offsetof(RestoreParams, newStart));
  const std::uint32_t newSize = zbits::GetLE32(job.rec + offsetof(RestoreParams, newSize));
  const bool inPlace = !(flags & (kRestoreRecreate | kRestoreAsIs)) && !job.target->IsFreeSpace() &&
                       !job.target->IsExtended() &&
                       job.archivedSectors == job.target->GetSectorCount() &&
                       (newStart == 0 || newStart == job.target->GetFirstSector()) &&
                       (newSize == 0 || newSize == job.archivedSectors);
  Placement place;
  EngineError e = inPlace ? 0 : PlanPlacement(job, &place);
  const std::uint8_t archivedType = job.archive->GetObjectRecord()[1];
  if (e == 0 && code == 272 && op) e = QueueRestoreCopy(&job, op, password.text());
  // Every record is read and checked before a volume is overwritten, so a
  // damaged archive or a wrong password leaves it as it was: when the step
  // is applied, and by a check asked for (273). A step being built reads no
  // records (its restore runs again, checked, when applied); a new
  // partition in free space overwrites nothing, and its one pass checks
  // each record as it writes it (a damaged archive leaves that partition
  // without a volume, its restore marked unfinished).
  const bool overwrites = !job.target->IsFreeSpace() || (flags & kRestoreAsIs);
  if (e == 0 && !checked && (code == 273 || (engine::IsRealMode() && overwrites))) e = PassOverRecords(&job, nullptr);
  if (e == 0 && code == 272 && !inPlace) {
    e = Reopen(job.archive);
    if (e == 0) e = RestoreIntoPlacement(&job, place);
  } else if (e == 0 && code == 272 && engine::IsRealMode()) {
    e = Reopen(job.archive);
    if (e == 0) DropBootEntriesOf(&job, job.target);
    if (e == 0) e = job.target->UnmountNoFlags();
    if (e == 0) {
      e = WriteRestoreData(&job);
      if (e == 0 && job.target->GetTypeId() != archivedType) e = job.target->SetTypeId(archivedType);
      job.target->Remount();
    }
    // The volume is the archived one now: the model reads it back, and a
    // Windows on it finds its last boot marked clean.
    if (e == 0 && job.target->GetType() == kKindPartition) {
      auto* p = static_cast<CPartition*>(job.target);
      e = p->QueryVolumeInfo(nullptr);
      if (e == zerr::kInvalidOpcode) e = 0;  // no driver reads it: the model keeps its record
      if (e == 0) e = SetRestoredVisibility(&job, false, Before{});
      if (e == 0) e = p->FinishCopy();
    }
  } else if (e == 0 && code == 272) {
    e = SetRestoredVisibility(&job, false, Before{});
  }
  if (e == 0 && code == 272) FollowRestoredPartition(&job);
  if (e == 0 && code == 272) e = PrepareForOtherHardware(&job);
  job.archive->Close();
  if (e == 0) zbits::PutLE32(job.rec + offsetof(RestoreParams, result), job.target->GetHandle());
  return e;
}

}  // namespace

EngineError RestoreAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op) {
  return RestoreWork(step, code, record, length, op, false);
}

// ---- integrity ----

EngineError IntegrityAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record) return kBadParam;
  if (length < kRestoreParamsMinimum) return kTooSmall;
  RestoreJob job;
  job.step = step;
  job.rec = Bytes(record);
  job.rec[kRestoreReference - 1] = 0;
  CPasswordText password;
  if (!RequestPassword(reinterpret_cast<const char*>(job.rec + offsetof(RestoreParams, password)), 16,
                       password.data(), password.size()))
    return kArchiveWrongPassword;
  ZRETURN_IF_ERROR(OpenNamedArchive(&job, length, password.text()));
  // A partition archive is read through; a disk or merged archive member
  // by member.
  const std::int32_t kind = job.archive->GetContentKind();
  const EngineError e = kind == 1 ? job.archive->Verify() : kind == 0 || kind == 3 ? VerifyMembers(job.archive) : kArchiveDoesNotFit;
  job.archive->Close();
  return e;
}

namespace {

// ---- archive handles ----

}  // namespace

CArchiveList& HandedArchives() {
  static CArchiveList list(nullptr);
  return list;
}

namespace {

constexpr std::size_t kHandleResult = 4, kHandlePassword = 8, kHandlePasswordRoom = 14, kHandleLocation = 24,
                      kHandleIdentity = 28, kHandleFirstSector = 40, kHandlePath = 184;

bool NamesLocation(const std::uint8_t* rec) {
  if (zbits::GetLE32(rec + kHandleLocation)) return true;
  return std::any_of(rec + kHandleIdentity, rec + kHandleIdentity + sizeof(ObjectInfo), [](std::uint8_t b) { return b; });
}

// The partition a handle record names by handle at 24 or identity at 28,
// found again in the root step (the disks' real state), which then owns
// the archive: it outlives the step that asked. The identity and the
// partition's first sector are written back.
EngineError HandleLocation(CStep* step, std::uint8_t* rec, CPartitionBase** partition, CVObject** owner) {
  CVObject* given = nullptr;
  if (const ZHandle h = zbits::GetLE32(rec + kHandleLocation)) {
    given = ResolveVObject(h);
    if (!given || !IsPartitionObject(given)) return kBadParam;
    ObjectInfo id{};
    ZRETURN_IF_ERROR(GetObjectId(given, &id));
    std::memcpy(rec + kHandleIdentity, &id, sizeof id);
  }
  CStep* root = ResolveStep(0);
  if (!root) root = step;
  ObjectInfo id{};
  std::memcpy(&id, rec + kHandleIdentity, sizeof id);
  CVObject* found = root ? root->GetObjectHandle(&id) : nullptr;
  // A record handed back keeps the first sector where the identity keeps
  // its key: the partition is found by number, then proven by its start.
  if (!found && root && !given) {
    const std::uint32_t first = id.partitionKey;
    id.partitionKey = 0;
    found = root->GetObjectHandle(&id);
    if (found && (!IsPartitionObject(found) || static_cast<CPartitionBase*>(found)->GetFirstSector() != first))
      found = nullptr;
  }
  if (!found) found = given;
  if (!found || !IsPartitionObject(found)) return zerr::kBadObjectType;
  *partition = static_cast<CPartitionBase*>(found);
  *owner = root;
  zbits::PutLE32(rec + kHandleFirstSector, static_cast<std::uint32_t>((*partition)->GetFirstSector()));
  return 0;
}

}  // namespace

bool ReleaseNames(CStep* step, std::uint8_t* rec, std::uint32_t length, CArchive* archive) {
  if (!rec || length <= kHandlePath || !archive) return false;
  const std::uint32_t handle = zbits::GetLE32(rec + kHandleResult);
  if (handle && archive->GetHandle() == handle) return true;
  const char* path = reinterpret_cast<const char*>(rec + kHandlePath);
  if (!std::memchr(path, 0, length - kHandlePath) || !*path) return false;
  std::vector<std::uint8_t> ref = HostReference(path);
  CPartitionBase* partition = nullptr;
  CVObject* owner = nullptr;
  if (ref.empty() || (NamesLocation(rec) && HandleLocation(step, rec, &partition, &owner) != 0)) return false;
  CArchive named(owner);
  if (named.TakeReference(partition, ref.data()) != 0 || !named.GetFileName() || !archive->GetFileName()) return false;
  return std::strcmp(named.GetFileName(), archive->GetFileName()) == 0 && SameArchiveLocation(archive, &named);
}

EngineError ArchiveHandleAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  if (!record) return kBadParam;
  if (length <= kHandlePath) return kTooSmall;
  std::uint8_t* rec = Bytes(record);
  rec[kHandlePassword + 13] = 0;
  zbits::PutLE32(rec + kHandleResult, 0);
  const char* path = reinterpret_cast<const char*>(rec + kHandlePath);
  if (!std::memchr(path, 0, length - kHandlePath) || !*path) return kBadParam;
  CPartitionBase* partition = nullptr;
  CVObject* owner = nullptr;
  if (NamesLocation(rec)) {
    // A queued request opens no archive of a partition: the partition may
    // not be there yet. It never falls back on a host file of that path.
    if (op) return kNotSupported;
    ZRETURN_IF_ERROR(HandleLocation(step, rec, &partition, &owner));
  }
  std::vector<std::uint8_t> ref = HostReference(path);
  if (ref.empty()) return kBadParam;
  CPasswordText password;
  if (!RequestPassword(reinterpret_cast<const char*>(rec + kHandlePassword), kHandlePasswordRoom, password.data(),
                       password.size()))
    return kArchiveWrongPassword;
  CArchiveList& list = HandedArchives();
  CArchive* archive = list.FindOrOpen(partition, ref.data(), password.text(), true, true, owner);
  if (!archive) return list.GetLastError() ? list.GetLastError() : kBadParam;
  zbits::PutLE32(rec + kHandleResult, archive->GetHandle());
  return 0;
}

// getArchiveInfo (282) and getArchiveInfo2 (306): the information record
// of the archive whose handle stands at 0, from its own header or, for a
// member of a disk archive, from its parent's information.
EngineError ArchiveInfoAction(CStep*, std::int32_t code, void* record, std::uint32_t, PendingOp*) {
  CArchive* archive = ResolveArchive(zbits::GetLE32(Bytes(record)));
  if (!archive) return trannic::kNotAnArchive;
  return code == 306 ? archive->GetChildArchiveInfo(Bytes(record)) : archive->GetArchiveInfo(Bytes(record));
}

namespace {

// ---- size prediction ----

// The archive of a sample of the partition's used blocks, made in a scratch
// folder and removed: its size over the bytes given is the ratio the
// archive library reaches on this data (num / den; 1 / 1 when nothing was
// measured).
// With a base only the blocks an increment would store are measured:
// `records` of them, every one read.
EngineError MeasureRatio(CStep* step, CPartitionBase* source, std::uint8_t level, std::uint32_t samples,
                         std::uint64_t* num, std::uint64_t* den, trannic::CHDArchive* base = nullptr,
                         std::uint64_t records = 0) {
  *num = *den = 1;
  std::string folder = EngineFolder() + "/estimate-XXXXXX";
  if (!::mkdtemp(folder.data())) return zerr::kCantOpenFile;
  const std::string path = folder + "/sample.zqa";
  std::vector<std::uint8_t> ref = HostReference(path.c_str());
  EngineError e = ref.empty() ? kBadParam : 0;
  std::uint64_t given = 0;
  {
    CArchive archive(step);
    const std::uint32_t blockSectors = archive.GetBlockBytes() / 512;
    PartitionRecord object{};
    if (e == 0) e = archive.SetReference(ref.data());
    if (e == 0) e = source->GetPartitionRecord(&object);
    std::vector<std::uint8_t> rec(kBackupPath + 1, 0);
    zbits::PutLE32(rec.data(), std::uint32_t(rec.size()));
    zbits::PutLE32(rec.data() + offsetof(BackupParams, extraOffset), std::uint32_t(rec.size()));
    std::vector<std::uint8_t> header = BuildHeader(rec.data(), std::uint32_t(rec.size()), object, false, false, blockSectors);
    if (e == 0) e = archive.Create(nullptr, kUnlimitedVolume, level, header.data(), nullptr);
    if (e == 0) {
      CPartitionImageSource image(source);
      ImageWriteOptions options;
      options.blockSectors = blockSectors;
      options.compressed = level != 0;
      options.counting = true;
      options.sampleLimit = samples;
      options.bytesGiven = &given;
      // The samples are spread over the whole image (rounded up, so that
      // they do not all lie at its start).
      if (base) {
        options.unchanged = UnchangedInBase(base);
        if (samples && samples < records) options.sampleEvery = (records + samples - 1) / samples;
      } else {
        const std::uint64_t total = UsedImageSectors(&image, blockSectors);
        const std::uint64_t window = std::uint64_t{blockSectors} * samples;
        if (samples && window < total) options.sampleEvery = (total + window - 1) / window;
      }
      e = WriteUsedClusterImage(&image, &archive, options);
      const EngineError closed = archive.Close();
      if (e == 0) e = closed;
    }
  }
  std::error_code ec;
  const std::uintmax_t stored = std::filesystem::file_size(path, ec);
  if (e == 0 && !ec && given) {
    *num = stored;
    *den = given;
  }
  std::filesystem::remove_all(folder, ec);
  return e;
}

std::vector<CPartitionBase*> ArchivedPartitions(CHardDisk* disk);

// The predicted archive size of one partition: by the ratio table, or by
// a counting run over samples of its used blocks. An increment on a base
// (ready for random reads) counts only the blocks that differ from it, as
// the increment's own writer decides; an image made sector by sector is
// then estimated by the table.
std::uint64_t EstimatePartitionBytes(CStep* step, CPartitionBase* source, std::uint8_t level, std::uint8_t mode,
                                     std::uint32_t blockSectors, trannic::CHDArchive* base = nullptr,
                                     bool baseSectorImage = false) {
  std::uint64_t used = source->GetUsedSectors();
  if (!source->IsFormatted()) {
    used = source->GetSectorCount();
    mode = 2;
  }
  std::uint64_t records = 0;
  if (base) {
    const bool sectorImage = NeedsSectorImage(source, 0) || baseSectorImage;
    if (CountIncrement(source, base, sectorImage, blockSectors, &used, &records))
      return (std::uint64_t{source->GetSectorCount()} + blockSectors) * 512;
    if (sectorImage && mode != 1) mode = 2;
  }
  if (mode == 1 || mode == 2 || level == 0) return EstimateByRatio(used, level, mode, blockSectors);
  std::uint64_t num = 1, den = 1;
  if (MeasureRatio(step, source, level, mode == 3 ? 10 : 0, &num, &den, base, records) == 0)
    return (used * num / den + blockSectors) * 512;
  return (std::uint64_t{source->GetSectorCount()} + blockSectors) * 512;
}

}  // namespace

EngineError PredictAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record) return kBadParam;
  if (length <= kBackupPath) return kTooSmall;
  std::uint8_t* rec = Bytes(record);
  const std::uint32_t declared = zbits::GetLE32(rec);
  if (length < declared) return kBadParam;
  CVObject* object = ResolveVObject(zbits::GetLE32(rec + offsetof(BackupParams, source)));
  if (!object) return kBadParam;
  const std::uint32_t flags = zbits::GetLE32(rec + offsetof(BackupParams, flags));
  CArchive probe(step);
  const std::uint32_t blockSectors = probe.GetBlockBytes() / 512;
  std::uint64_t bytes = 0;
  const std::uint8_t level = std::uint8_t(std::min<std::uint8_t>(rec[offsetof(BackupParams, level)], 9));
  const std::uint8_t mode = rec[offsetof(BackupParams, estimateMode)];
  // An increment's base, when named by a handle, is an archive.
  const std::uint32_t baseHandle = zbits::GetLE32(rec + offsetof(BackupParams, baseArchive));
  CArchive* named = (flags & kBackupIncremental) && baseHandle ? ResolveArchive(baseHandle) : nullptr;
  if ((flags & kBackupIncremental) && baseHandle && !named) return kBadParam;
  if (flags & (kBackupMbr | kBackupFirstTrack | kBackupLayoutOnly)) {
    bytes = std::uint64_t{blockSectors} * 512;
  } else if (CHardDisk* disk = AsDisk(object)) {
    // A disk: the disk archive's block, then each volume's own archive. A
    // disk's estimate takes no base: an increment is estimated as the whole
    // backup, its base (when named) an archive still.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ldm;
    if (disk->IsDynamic()) ZRETURN_IF_ERROR(LdmAreaRuns(disk, &ldm));
    bytes = std::uint64_t{blockSectors} * 512;
    for (CPartitionBase* p : ArchivedPartitions(disk))
      if (!p->IsExtended())
        bytes += (flags & kBackupSectorImage)
                     ? EstimateByRatio(p->GetSectorCount32(), level, 2, blockSectors)
                     : EstimatePartitionBytes(step, p, level, mode, blockSectors);
  } else {
    CPartitionBase* source = AsPartition(object);
    if (!source || source->IsFreeSpace()) return kNotSupported;
    if (source->IsExtended()) {
      // The sum of its logical partitions' own estimates (their archives
      // are full ones: the base names one partition).
      for (CVObject* o = source->GetFirstChild(); o; o = source->GetNextChild(o))
        if (IsPartitionObject(o) && !static_cast<CPartitionBase*>(o)->IsFreeSpace())
          bytes += EstimatePartitionBytes(step, static_cast<CPartitionBase*>(o), level, mode, blockSectors);
    } else {
      CIncrementBase base;
      if (named) ZRETURN_IF_ERROR(base.Open(named));
      bytes = EstimatePartitionBytes(step, source, level, mode, blockSectors, base.Library(),
                                     named && (named->IsSectorBySector() || (flags & kBackupSectorImage)));
    }
  }
  zbits::PutLE64(rec + offsetof(BackupParams, predictedBytes), bytes);
  return 0;
}

namespace {

// ---- disks ----

std::vector<CArchive*> FlattenChildren(CArchive** top, std::uint32_t count);

// The volume archives of an incremental disk backup's base (a whole-disk
// archive), each by the place and size of its archived partition.
struct BaseVolume {
  std::uint32_t first = 0, sectors = 0;
  std::string path;
};

EngineError DiskBaseVolumes(CStep* step, const std::uint8_t* rec, std::uint32_t length, const char* password,
                            std::vector<BaseVolume>* out) {
  out->clear();
  const std::uint32_t at = zbits::GetLE32(rec + offsetof(BackupParams, basePathOffset));
  if (at < kBackupPath || at >= length || !memchr(rec + at, 0, length - at)) return kBadParam;
  std::vector<std::uint8_t> ref = HostReference(reinterpret_cast<const char*>(rec + at));
  if (ref.empty()) return kBadParam;
  std::unique_ptr<CArchive> base;
  ZRETURN_IF_ERROR(OpenArchiveAt(step, ref.data(), password, &base));
  std::uint8_t* raw = nullptr;
  EngineError e = base->ReadHeader(&raw);
  // Of a whole disk: a partition's archive or a disk's tables are no base.
  if (e == 0 && raw[trannic::kHdrKind] != 3) e = kBadParam;
  naFreeBuffer(raw);
  CArchive** top = nullptr;
  std::uint32_t count = 0;
  if (e == 0) e = base->ListChildren(&top, &count, true);
  if (e == 0) {
    for (CArchive* child : FlattenChildren(top, count)) {
      if (child->GetChildArchiveInfo(nullptr) != 0 || !child->GetObjectRecord() || !child->GetFileName()) continue;
      const std::uint8_t* r = child->GetObjectRecord();
      out->push_back({zbits::GetLE32(r + offsetof(PartitionRecord, firstSector)),
                      zbits::GetLE32(r + offsetof(PartitionRecord, sectorCount)), child->GetFileName()});
    }
  }
  delete[] top;
  base->Close();
  return e;
}

// The base volume archived from the same place with the same size, or null.
const BaseVolume* MatchBase(const std::vector<BaseVolume>& bases, std::uint32_t first, std::uint32_t sectors) {
  for (const BaseVolume& b : bases)
    if (b.first == first && b.sectors == sectors) return &b;
  return nullptr;
}

// A volume's backup request of a disk backup: the disk's request with the
// volume's path and, for an increment, its base's path behind it.
std::vector<std::uint8_t> VolumeRequest(const std::uint8_t* rec, std::uint32_t flags, const std::string& path,
                                        const BaseVolume* base) {
  std::vector<std::uint8_t> out(rec, rec + kBackupPath);
  out.insert(out.end(), path.begin(), path.end());
  out.push_back(0);
  std::uint32_t kept = flags & ~(kBackupMbr | kBackupFirstTrack | kBackupLayoutOnly | kBackupIncremental);
  if (base) {
    zbits::PutLE32(&out[offsetof(BackupParams, basePathOffset)], std::uint32_t(out.size()));
    out.insert(out.end(), base->path.begin(), base->path.end());
    out.push_back(0);
    kept |= kBackupIncremental;
  }
  const std::uint32_t length = std::uint32_t(out.size());
  zbits::PutLE32(&out[0], length);
  zbits::PutLE32(&out[offsetof(BackupParams, flags)], kept);
  zbits::PutLE32(&out[offsetof(BackupParams, extraOffset)], length);
  zbits::PutLE32(&out[offsetof(BackupParams, exclusionLength)], 0);
  zbits::PutLE32(&out[offsetof(BackupParams, exclusionList)], 0);
  return out;
}

// The record a volume of a disk is archived under (a dynamic volume's
// counts the sectors of all its members).
EngineError ArchivedRecordOf(CPartitionBase* p, PartitionRecord* r) {
  ZRETURN_IF_ERROR(p->GetPartitionRecord(r));
  if (p->IsSpecial()) {
    if (p->GetSectorCount32() > 0xFFFFFFFFull) return kNotSupported;
    r->sectorCount = std::uint32_t(p->GetSectorCount32());
  }
  return 0;
}

// A counting run (flag 0x80000): what a backup of the object would store,
// counted over samples of its used blocks (byte 717 = 3, ten of them) or
// over every used block, and written to 718; nothing is written to any
// file. An increment counts only what its volumes' archives would store
// beside their bases; a disk's volumes each beside its base's archive of
// the same partition, a volume the base lacks in full.
EngineError CountingRun(CStep* step, CVObject* object, std::uint8_t* rec, std::uint32_t declared,
                        const char* password) {
  const std::uint32_t flags = zbits::GetLE32(rec + offsetof(BackupParams, flags));
  const std::uint8_t level = std::uint8_t(std::min<std::uint8_t>(rec[offsetof(BackupParams, level)], 9));
  const std::uint8_t mode = rec[offsetof(BackupParams, estimateMode)] == 3 ? 3 : 4;
  const std::uint32_t blockSectors = CArchive(step).GetBlockBytes() / 512;
  const bool sectorImage = flags & kBackupSectorImage;
  std::uint64_t bytes = std::uint64_t{blockSectors} * 512;
  auto volume = [&](CPartitionBase* p, CArchive* base) -> std::uint64_t {
    if (sectorImage && !base) return EstimateByRatio(p->GetSectorCount32(), level, 2, blockSectors);
    return EstimatePartitionBytes(step, p, level, mode, blockSectors, base ? base->GetLibraryArchive() : nullptr,
                                  base && (base->IsSectorBySector() || sectorImage));
  };
  if (flags & (kBackupMbr | kBackupFirstTrack | kBackupLayoutOnly)) {
    // One block holds the disk's first sectors.
  } else if (CHardDisk* disk = AsDisk(object)) {
    std::vector<BaseVolume> bases;
    if (flags & kBackupIncremental) ZRETURN_IF_ERROR(DiskBaseVolumes(step, rec, declared, password, &bases));
    for (CPartitionBase* p : ArchivedPartitions(disk)) {
      if (p->IsExtended()) continue;
      PartitionRecord r{};
      ZRETURN_IF_ERROR(ArchivedRecordOf(p, &r));
      std::unique_ptr<CArchive> base;
      if (const BaseVolume* b = MatchBase(bases, r.firstSector, r.sectorCount)) {
        const std::vector<std::uint8_t> request = VolumeRequest(rec, flags, "/dev/null", b);
        ZRETURN_IF_ERROR(OpenBaseArchive(step, request.data(), std::uint32_t(request.size()), password, &base));
      }
      bytes += volume(p, base.get());
      if (base) base->Close();
    }
  } else {
    CPartitionBase* source = AsPartition(object);
    if (!source) return kBadParam;
    std::unique_ptr<CArchive> base;
    if (flags & kBackupIncremental) ZRETURN_IF_ERROR(OpenBaseArchive(step, rec, declared, password, &base));
    bytes = volume(source, base.get());
    if (base) base->Close();
  }
  zbits::PutLE64(rec + offsetof(BackupParams, predictedBytes), bytes);
  return 0;
}

// A disk archive holds the disk's record and the records of its partitions
// (the extended partition's own record before its logical ones) in its
// handle area; its data records are the disk's first sectors (the MBR,
// the first track, the partition tables) at their absolute places. A
// whole-disk archive also names one partition archive per volume, written
// by the partition backup beside it.
constexpr std::uint8_t kDiskArchiveWhole = 3, kDiskArchiveMbr = 6, kDiskArchiveFirstTrack = 7,
                       kDiskArchiveLayout = 10;
constexpr std::size_t kDiskRecordBytes = 373;
constexpr std::uint8_t kReferenceRolePartition = 4, kReferenceRoleFreeSpace = 11, kFreeSpaceArchiveKind = 9;
// A GPT entry array is read only up to this many entries of at most 1 KiB
// each; an EBR chain is followed at most this far.
constexpr std::uint32_t kMaxGptEntries = 4096, kMaxGptEntryBytes = 1024, kMaxExtendedTables = 256;
constexpr EngineError kDiskInUse = merr::kUnmountFailed;                 // 69643
constexpr EngineError kDynamicLayout = merr::kNotADisk;                  // 69641
constexpr EngineError kPlacementPastEnd = merr::kBadPartitionOrder;
// "There is crosslink with backup vorlane. You should delete backup vorlane before this operation"
constexpr EngineError kVorlaneCrosslink = 69677;
constexpr char kGptTypeTable[4] = {'G', 'P', 'T', 'T'};
constexpr std::uint64_t kLdmPrivateHeader = 6;  // the sector of a dynamic MBR disk's private header

// The disk's sectors from `first` as an image source for the sector writer.
class CDiskRangeSource final : public IImageSource {
 public:
  CDiskRangeSource(CHardDisk* disk, std::uint64_t first, std::uint64_t count)
      : m_disk(disk), m_first(first), m_count(count) {}
  EngineError Read(std::uint64_t first, std::uint32_t count, void* buffer) override {
    if (first + count > m_count) return kBadParam;
    return m_disk->ReadSectorsNow(m_first + first, count, buffer);
  }
  std::uint64_t SectorCount() const override { return m_count; }
  EngineError UsedClusters(std::uint32_t*, std::uint32_t*, const std::uint8_t**, std::uint32_t*) override {
    return kNotSupported;
  }

 private:
  CHardDisk* m_disk;
  std::uint64_t m_first, m_count;
};

// The runs of sectors a layout backup keeps: the GPT (protective MBR,
// header and entries at the start; the entries and backup header at the
// end) or the MBR and every extended table of its chain.
EngineError LayoutRuns(CHardDisk* disk, std::vector<std::pair<std::uint64_t, std::uint64_t>>* runs) {
  runs->clear();
  std::uint8_t sector[512];
  if (disk->IsDynamic()) return kDynamicLayout;
  if (disk->IsGpt()) {
    std::uint64_t entries = 128, entryBytes = 128;
    if (disk->ReadSectorsNow(1, 1, sector) == 0 && std::memcmp(sector, "EFI PART", 8) == 0) {
      const std::uint32_t count = zbits::GetLE32(sector + 80), size = zbits::GetLE32(sector + 84);
      // A count or size the header cannot mean is refused, never followed.
      if (count == 0 || count > kMaxGptEntries || size < 128 || size > kMaxGptEntryBytes || size % 8)
        return trannic::kDamaged;
      entries = count;
      entryBytes = size;
    }
    const std::uint64_t n = (entries * entryBytes + 511) / 512 + 1;
    const std::uint64_t total = disk->GetDeviceSectorCount();
    if (total < 2 * n + 2) return trannic::kDamaged;
    runs->push_back({0, n + 1});
    runs->push_back({total - n, n});
    return 0;
  }
  runs->push_back({0, 1});
  ZRETURN_IF_ERROR(disk->ReadSectorsNow(0, 1, sector));
  // The chain from the MBR's extended entry, each link relative to it.
  std::uint64_t base = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = sector + 446 + 16 * i;
    if (e[4] == 0x05 || e[4] == 0x0F || e[4] == 0x85) base = zbits::GetLE32(e + 8);
  }
  std::uint64_t next = base;
  std::set<std::uint64_t> seen;
  while (next) {
    if (seen.size() >= kMaxExtendedTables || !seen.insert(next).second || next >= disk->GetDeviceSectorCount())
      return trannic::kDamaged;  // a chain that loops or leaves the disk
    ZRETURN_IF_ERROR(disk->ReadSectorsNow(next, 1, sector));
    if (sector[510] != 0x55 || sector[511] != 0xAA) break;
    runs->push_back({next, 1});
    std::uint64_t link = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t* e = sector + 446 + 16 * i;
      if (e[4] == 0x05 || e[4] == 0x0F) link = zbits::GetLE32(e + 8);
    }
    next = link ? base + link : 0;
  }
  return 0;
}

// The hidden backup partition is left out of disk operations (it stays
// where it is) unless the settings make it a volume like the others.
bool VorlaneAsVolume() {
  LayoutSettings settings{};
  CopyCurrentSettings(&settings);
  return settings.optionBits39 & zlayout::kVorlaneAsVolume;
}

CPartitionBase* KeptVorlane(CHardDisk* disk) {
  if (VorlaneAsVolume()) return nullptr;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false))
    if (!p->IsFreeSpace() && !p->IsExtended() && p->IsVorlane()) return p;
  return nullptr;
}

// The partitions a whole-disk archive holds, in on-disk order: the
// extended partition (no data of its own), then its logical ones; the
// hidden backup partition as the settings say.
std::vector<CPartitionBase*> ArchivedPartitions(CHardDisk* disk) {
  // A dynamic disk: its volumes, each whole through its device.
  if (disk->IsDynamic()) return DynamicDiskVolumes(disk);
  std::vector<CPartitionBase*> list;
  const bool vorlanes = VorlaneAsVolume();
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false))
    if (!p->IsFreeSpace() && (vorlanes || p->IsExtended() || !p->IsVorlane())) list.push_back(p);
  return list;
}

// The file of the archive of the disk archive's k-th volume: its name with
// "_NN" before the extension.
std::string ChildArchivePath(const std::string& path, std::size_t k) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  const bool hasDot = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  char number[16];
  std::snprintf(number, sizeof number, "_%02u", unsigned(k));
  return hasDot ? path.substr(0, dot) + number + path.substr(dot) : path + number;
}

EngineError BuildDiskHeader(CHardDisk* disk, const std::uint8_t* rec, std::uint32_t length, std::uint8_t kind,
                            bool sectorImage, bool hasPassword, std::uint32_t blockSectors,
                            const std::vector<PartitionRecord>& records,
                            const std::vector<std::vector<std::uint8_t>>& refs,
                            const std::vector<std::uint8_t>& typeGuids, std::vector<std::uint8_t>* out,
                            bool onDiscs = false) {
  const std::uint32_t extraAt = zbits::GetLE32(rec + offsetof(BackupParams, extraOffset));
  const std::uint32_t extra = extraAt < length ? length - extraAt : 0;
  // A GPT disk's partition types follow the records, behind a record of
  // 0xFF that ends the list.
  const std::size_t guidTable = typeGuids.empty() ? 0 : kPartitionRecordSize + 4 + typeGuids.size();
  const std::size_t handle = kDiskRecordBytes + kPartitionRecordSize * records.size() + guidTable;
  std::size_t refBytes = 0;
  for (const auto& r : refs) refBytes += r.size();
  std::vector<std::uint8_t>& h = *out;
  h.assign(trannic::kHdrHandleArea + handle + refBytes + extra, 0);
  zbits::PutLE32(&h[trannic::kHdrVersion], kHeaderVersion);
  zbits::PutLE32(&h[trannic::kHdrLength], std::uint32_t(h.size()));
  zbits::PutLE32(&h[trannic::kHdrTime], std::uint32_t(GetUnixTime()));
  zbits::PutLE32(&h[trannic::kHdrBlockSize], blockSectors);
  h[trannic::kHdrKind] = kind;
  h[trannic::kHdrFlags] = std::uint8_t((hasPassword ? 0x02 : 0) | (sectorImage ? 0x04 : 0) |
                                       (kind == kDiskArchiveMbr ? 0x08 : 0) | (kind == kDiskArchiveFirstTrack ? 0x10 : 0) |
                                       (onDiscs ? 0x20 : 0));
  h[trannic::kHdrFlags2] = std::uint8_t((disk->IsGpt() ? 0x08 : 0) | (kind == kDiskArchiveLayout ? 0x04 : 0));
  h[37] = std::uint8_t(refs.size());
  const char* label = reinterpret_cast<const char*>(rec + offsetof(BackupParams, label));
  std::memcpy(&h[trannic::kHdrComment], label, strnlen(label, 63));
  zbits::PutLE32(&h[trannic::kHdrHandleLength], std::uint32_t(handle));
  zbits::PutLE32(&h[trannic::kHdrExtraLength], extra);
  DiskRecord record{};
  ZRETURN_IF_ERROR(disk->GetDiskRecord(&record));
  std::uint8_t* at = &h[trannic::kHdrHandleArea];
  std::memcpy(at, &record, kDiskRecordBytes);
  // The disk's signature goes with its record (the boot configuration
  // names partitions by it).
  zbits::PutLE32(at + 81, ReadDiskSignature(disk));
  at += kDiskRecordBytes;
  for (const PartitionRecord& r : records) {
    std::memcpy(at, &r, kPartitionRecordSize);
    at += kPartitionRecordSize;
  }
  if (guidTable) {
    std::memset(at, 0xFF, kPartitionRecordSize);
    at += kPartitionRecordSize;
    std::memcpy(at, disk->IsDynamic() ? kVolumeGuidTable : kGptTypeTable, 4);
    std::memcpy(at + 4, typeGuids.data(), typeGuids.size());
    at += 4 + typeGuids.size();
  }
  for (const auto& r : refs) {
    std::memcpy(at, r.data(), r.size());
    at += r.size();
  }
  if (extra) std::memcpy(at, rec + extraAt, extra);
  return 0;
}

// The free-space archive's file beside the disk archive: the first four
// characters of its name (a '.' among them as '_'), the disk index, 0 and
// the extension "f00".
std::string FreeSpaceArchivePath(const std::string& path, std::uint32_t diskIndex) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string stem = path.substr(folder.size(), 4);
  for (char& c : stem)
    if (c == '.') c = '_';
  char tail[32];
  std::snprintf(tail, sizeof tail, "%02u%02u.%c00", unsigned(diskIndex % 100), 0u, 'f');
  return folder + stem + tail;
}

// An archive of runs of the disk's sectors at their absolute places.
EngineError WriteSectorRunsArchive(CStep* step, CHardDisk* disk, const char* path, const std::vector<std::uint8_t>& params,
                                   const std::vector<std::uint8_t>& header, std::uint8_t level, const char* password,
                                   const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs) {
  CArchive archive(step);
  const std::uint32_t blockSectors = archive.GetBlockBytes() / 512;
  std::vector<std::uint8_t> ref = HostReference(path);
  if (ref.empty()) return kBadParam;
  ZRETURN_IF_ERROR(RemoveReplacedArchive(step, path, ref.data(), password));
  ZRETURN_IF_ERROR(archive.SetReference(ref.data()));
  if (password[0] && !archive.SetPassword(password)) return kArchiveWrongPassword;
  EngineError e = archive.Create(params.data(), kUnlimitedVolume, level, header.data(), nullptr);
  for (const auto& [first, count] : runs) {
    if (e) break;
    CDiskRangeSource source(disk, first, count);
    ImageWriteOptions options;
    options.blockSectors = blockSectors;
    options.compressed = level != 0;
    options.absolute = true;
    options.absoluteBase = first;
    e = WriteSectorImage(&source, &archive, options);
  }
  const EngineError closed = archive.Close();
  return e ? e : closed;
}

// The parameters a disk archive written for discs is made with: no
// password in the clear, its volumes named by the archive, written as a
// file (the discs carry it as DISK.ZQA).
std::vector<std::uint8_t> DescriptorParams(const std::uint8_t* rec, std::uint32_t length) {
  std::vector<std::uint8_t> params(rec, rec + length);
  std::memset(&params[offsetof(BackupParams, password)], 0, 14);
  zbits::PutLE32(&params[0], length);
  const std::uint32_t flags = zbits::GetLE32(rec + offsetof(BackupParams, flags));
  zbits::PutLE32(&params[offsetof(BackupParams, flags)], (flags | kBackupAutoNames) & ~kBackupToDisc);
  return params;
}

// A whole disk onto discs. The partitions' archives go first, each from
// the next part of the discs on, named as that part; the disk archive that
// names them (and the disc and part each begins on) is written last, into
// the DISK.ZQA whose room every disc keeps: complete on the set's last disc.
EngineError WriteDiskToDiscs(CStep* step, CHardDisk* disk, std::uint8_t* rec, std::uint32_t length,
                             const char* password, const std::vector<CPartitionBase*>& parts,
                             const std::vector<PartitionRecord>& records, const std::vector<std::uint8_t>& typeGuids,
                             const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs) {
  const char* path = reinterpret_cast<const char*>(rec + kBackupPath);
  const std::uint32_t flags = zbits::GetLE32(rec + offsetof(BackupParams, flags));
  const std::uint8_t level = std::uint8_t(rec[offsetof(BackupParams, level)] > 9 ? 9 : rec[offsetof(BackupParams, level)]);
  const std::uint32_t blockSectors = CArchive(step).GetBlockBytes() / 512;
  cdarc::DiscRun run(true, rec, length, disk->GetIndex(), 0, path, true);
  auto makeRef = [](const std::string& name, std::uint32_t disc, std::vector<std::uint8_t>* out) {
    const std::uint32_t* g = naGetSessionGuid();
    char label[40];
    std::snprintf(label, sizeof label, "%08x:%08x:%u", g ? g[1] : 0xFFFFFFFFu, g ? g[0] : 0xFFFFFFFFu, unsigned(disc + 1));
    out->assign(trannic::kReferenceRoom, 0);
    // Read back, the parts are files of a mounted disc (or of its copy): the
    // label says which disc of the set holds the archive's first part.
    const std::size_t n = trannic::MakeFileReference(out->data(), out->size(), kReferenceRolePartition,
                                                     kLocationHostFile, label, name.c_str());
    out->resize(n);
    return n != 0;
  };
  // The descriptor's room: the first track, the header at its longest and 16 KiB.
  std::vector<std::vector<std::uint8_t>> refs;
  std::vector<std::uint8_t> header;
  for (CPartitionBase* p : parts) {
    if (p->IsExtended()) continue;
    refs.emplace_back();
    if (!makeRef(cdarc::GetCurrentPartName(path) + "XXXXXXXX", 998, &refs.back())) return zerr::kNoMemory;
  }
  const bool sectorImage = flags & kBackupSectorImage;
  ZRETURN_IF_ERROR(BuildDiskHeader(disk, rec, length, kDiskArchiveWhole, sectorImage, password[0] != 0, blockSectors,
                                   records, refs, disk->IsGpt() || disk->IsDynamic() ? typeGuids : std::vector<std::uint8_t>(), &header,
                                   true));
  StagedDescriptor staged;
  ZRETURN_IF_ERROR(staged.Status());
  staged.Attach(&run.Set(), DescriptorRoom(disk->GetSectorsPerTrack(), header.size()));
  run.Begin();
  refs.clear();
  EngineError e = 0;
  LogMessage(0, 624, unsigned(disk->GetIndex()), path);
  for (std::size_t i = 0; e == 0 && i < parts.size(); ++i) {
    if (parts[i]->IsExtended()) continue;
    // The partition's archive begins on the next part.
    const std::string child = cdarc::GetCurrentPartName(path);
    const std::uint32_t disc = cdarc::NextPartDisc();
    std::vector<std::uint8_t> childRec(rec, rec + kBackupPath);
    childRec.insert(childRec.end(), child.begin(), child.end());
    childRec.push_back(0);
    const std::uint32_t childLength = std::uint32_t(childRec.size());
    zbits::PutLE32(&childRec[0], childLength);
    zbits::PutLE32(&childRec[offsetof(BackupParams, flags)], flags & ~(kBackupIncremental | kBackupLayoutOnly));
    zbits::PutLE32(&childRec[offsetof(BackupParams, extraOffset)], childLength);
    zbits::PutLE32(&childRec[offsetof(BackupParams, exclusionLength)], 0);
    zbits::PutLE32(&childRec[offsetof(BackupParams, exclusionList)], 0);
    e = WriteBackup(step, parts[i], childRec.data(), childLength, password, nullptr, std::string(), true);
    refs.emplace_back();
    if (e == 0 && !makeRef(child, disc, &refs.back())) e = zerr::kNoMemory;
  }
  if (e == 0) e = BuildDiskHeader(disk, rec, length, kDiskArchiveWhole, sectorImage, password[0] != 0, blockSectors,
                                  records, refs, disk->IsGpt() || disk->IsDynamic() ? typeGuids : std::vector<std::uint8_t>(), &header, true);
  if (e == 0) {
    e = WriteSectorRunsArchive(step, disk, staged.Path().c_str(), DescriptorParams(rec, length), header, level, password,
                               runs);
    staged.SetReady(e == 0);
  }
  return run.End(e);
}

// Backs the disk up (real mode): the kind its flags choose.
EngineError WriteDiskBackup(CStep* step, CHardDisk* disk, std::uint8_t* rec, std::uint32_t length,
                            const char* password, const std::vector<BaseVolume>& bases) {
  const char* path = reinterpret_cast<const char*>(rec + kBackupPath);
  const std::uint32_t flags = zbits::GetLE32(rec + offsetof(BackupParams, flags));
  const std::uint8_t kind = (flags & kBackupMbr)          ? kDiskArchiveMbr
                            : (flags & kBackupFirstTrack) ? kDiskArchiveFirstTrack
                            : (flags & kBackupLayoutOnly) ? kDiskArchiveLayout
                                                          : kDiskArchiveWhole;
  const std::uint8_t level = std::uint8_t(rec[offsetof(BackupParams, level)] > 9 ? 9 : rec[offsetof(BackupParams, level)]);
  const bool sectorImage = flags & kBackupSectorImage;
  // The runs of sectors the disk archive itself holds.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  if (kind == kDiskArchiveLayout) {
    ZRETURN_IF_ERROR(LayoutRuns(disk, &runs));
  } else if (kind == kDiskArchiveWhole && disk->IsDynamic()) {
    // The first track with the LDM private header, and the database at the
    // end, as they are: the volumes' layout goes with the disk's image.
    ZRETURN_IF_ERROR(LdmAreaRuns(disk, &runs));
  } else if (kind == kDiskArchiveMbr || (kind == kDiskArchiveWhole && disk->IsGpt())) {
    runs.push_back({0, 1});
  } else {
    runs.push_back({0, std::max<std::uint32_t>(disk->GetSectorsPerTrack(), 1)});
  }
  std::vector<CPartitionBase*> parts;
  std::vector<PartitionRecord> records;
  std::vector<std::vector<std::uint8_t>> refs;
  std::vector<std::string> childPaths;
  std::vector<std::uint8_t> typeGuids;
  if (kind == kDiskArchiveWhole) {
    parts = ArchivedPartitions(disk);
    for (CPartitionBase* p : parts) {
      PartitionRecord r{};
      ZRETURN_IF_ERROR(ArchivedRecordOf(p, &r));
      if (p->IsExtended()) r.flagsB |= kPrExtended;
      if (p->IsPrimary() || p->IsExtended()) r.flagsA |= kPrPrimary;
      records.push_back(r);
      // A dynamic volume is known by its GUID in the database.
      const std::uint8_t* guid = disk->IsDynamic() ? p->GetGuidField() : p->GetGptTypeGuid();
      typeGuids.insert(typeGuids.end(), guid, guid + 16);
      if (p->IsExtended()) continue;
      childPaths.push_back(ChildArchivePath(path, childPaths.size() + 1));
      std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
      const std::size_t n = trannic::MakeFileReference(ref.data(), ref.size(), kReferenceRolePartition,
                                                       kLocationHostFile, "", childPaths.back().c_str());
      if (n == 0) return zerr::kNoMemory;
      ref.resize(n);
      refs.push_back(std::move(ref));
    }
  }
  if ((flags & kBackupToDisc) && kind == kDiskArchiveWhole)
    return WriteDiskToDiscs(step, disk, rec, length, password, parts, records, typeGuids, runs);
  if (flags & kBackupToDisc) {
    // An MBR, first-track or layout archive has no volumes: one disc
    // carries it as DISK.ZQA.
    LogMessage(0, kind == kDiskArchiveMbr ? 618 : kind == kDiskArchiveLayout ? 622 : 620, unsigned(disk->GetIndex()),
               path);
    const std::uint32_t blockSectors = CArchive(step).GetBlockBytes() / 512;
    std::vector<std::uint8_t> header;
    ZRETURN_IF_ERROR(BuildDiskHeader(disk, rec, length, kind, false, password[0] != 0, blockSectors, {}, {}, {}, &header,
                                     true));
    const std::uint8_t level = std::uint8_t(std::min<std::uint8_t>(rec[offsetof(BackupParams, level)], 9));
    return WriteDescriptorOnlyDisc(rec, length, disk->GetIndex(), path,
                                   DescriptorRoom(disk->GetSectorsPerTrack(), header.size()), [&](const char* staged) {
                                     return WriteSectorRunsArchive(step, disk, staged, DescriptorParams(rec, length),
                                                                   header, level, password, runs);
                                   });
  }
  // A whole disk sector by sector: its free space goes into an archive of its own.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> freeRuns;
  std::string freePath;
  if (kind == kDiskArchiveWhole && sectorImage) {
    // Every sector outside the volumes, past the first track (the disk
    // archive's own) and outside a GPT's tables.
    const std::uint64_t total = disk->GetDeviceSectorCount();
    std::uint64_t from = disk->IsGpt() ? 34 : std::max<std::uint32_t>(disk->GetSectorsPerTrack(), 1);
    const std::uint64_t end = disk->IsGpt() && total > 33 ? total - 33 : total;
    // A hidden backup partition left out is no free space either.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
    for (CPartitionBase* p : parts)
      if (!p->IsExtended()) used.push_back({p->GetFirstSector(), std::uint64_t{p->GetLastSector()} + 1});
    if (CPartitionBase* v = KeptVorlane(disk)) used.push_back({v->GetFirstSector(), std::uint64_t{v->GetLastSector()} + 1});
    // So is a dynamic disk's database: the disk archive holds it.
    if (kind == kDiskArchiveWhole && disk->IsDynamic()) {
      for (const auto& [first, count] : runs) used.push_back({first, first + count});
      // Every extent of the disk's volumes, not only each volume's first.
      for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false))
        if (!p->IsFreeSpace()) used.push_back({p->GetFirstSector(), std::uint64_t{p->GetLastSector()} + 1});
    }
    std::sort(used.begin(), used.end());
    used.push_back({end, end});
    for (const auto& [first, past] : used) {
      if (first > from && from < end) freeRuns.push_back({from, std::min(first, end) - from});
      from = std::max(from, past);
    }
    if (!freeRuns.empty()) {
      freePath = FreeSpaceArchivePath(path, disk->GetIndex());
      std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
      const std::size_t n = trannic::MakeFileReference(ref.data(), ref.size(), kReferenceRoleFreeSpace,
                                                       kLocationHostFile, "", freePath.c_str());
      if (n == 0) return zerr::kNoMemory;
      ref.resize(n);
      refs.push_back(std::move(ref));
    }
  }
  LogMessage(0, kind == kDiskArchiveMbr ? 618 : kind == kDiskArchiveLayout ? 622 : kind == kDiskArchiveFirstTrack ? 620 : 624,
             unsigned(disk->GetIndex()), path);
  const std::uint32_t blockSectors = CArchive(step).GetBlockBytes() / 512;
  std::vector<std::uint8_t> header;
  ZRETURN_IF_ERROR(BuildDiskHeader(disk, rec, length, kind, sectorImage, password[0] != 0, blockSectors, records, refs,
                                   disk->IsGpt() || disk->IsDynamic() ? typeGuids : std::vector<std::uint8_t>(), &header));
  std::vector<std::uint8_t> params(rec, rec + length);
  std::memset(&params[offsetof(BackupParams, password)], 0, 14);
  zbits::PutLE32(&params[0], length);
  zbits::PutLE32(&params[offsetof(BackupParams, flags)], flags | kBackupAutoNames);
  EngineError e = WriteSectorRunsArchive(step, disk, path, params, header, level, password, runs);
  if (e == 0 && !freeRuns.empty()) {
    std::vector<std::uint8_t> freeHeader;
    e = BuildDiskHeader(disk, rec, length, kFreeSpaceArchiveKind, true, password[0] != 0, blockSectors, {}, {}, {},
                        &freeHeader);
    for (const auto& [first, count] : freeRuns)
      if (e == 0)
        LogMessage(0, disk->GetPartitionAtSector(std::uint32_t(first)) &&
                              disk->GetPartitionAtSector(std::uint32_t(first))->GetOwnerExtended() ? 629 : 628,
                   0u, unsigned(disk->GetIndex()), freePath.c_str());
    if (e == 0) e = WriteSectorRunsArchive(step, disk, freePath.c_str(), params, freeHeader, level, password, freeRuns);
  }
  // Then one partition archive per volume, each as the partition backup
  // makes it, with the request's compression, split and password.
  for (std::size_t i = 0, k = 0; e == 0 && i < parts.size(); ++i) {
    if (parts[i]->IsExtended()) continue;
    const std::string& child = childPaths[k++];
    // An increment's volume beside its base's archive of the same
    // partition; a volume the base lacks is archived whole.
    const BaseVolume* base = MatchBase(bases, records[i].firstSector, records[i].sectorCount);
    std::vector<std::uint8_t> childRec = VolumeRequest(rec, flags, child, base);
    const std::uint32_t childLength = std::uint32_t(childRec.size());
    std::unique_ptr<CArchive> baseArchive;
    if (base) e = OpenBaseArchive(step, childRec.data(), childLength, password, &baseArchive);
    if (e == 0)
      e = WriteBackup(step, parts[i], childRec.data(), childLength, password, baseArchive.get(), std::string(), false);
    if (baseArchive) baseArchive->Close();
    if (e) LogMessage(0, parts[i]->IsPrimary() ? 628 : 629, unsigned(parts[i]->GetPartitionNumber()),
                      unsigned(disk->GetIndex()), child.c_str());
  }
  if (e) {
    RemoveVolumesByName(path);
    for (const std::string& child : childPaths) RemoveVolumesByName(child.c_str());
    if (!freePath.empty()) RemoveVolumesByName(freePath.c_str());
  }
  return e;
}

// A backup of a disk: the request is checked in both modes, written in real mode.
EngineError DiskBackupAction(CStep* step, CHardDisk* disk, std::uint8_t* rec, std::uint32_t declared,
                             const char* password) {
  const std::uint32_t flags = zbits::GetLE32(rec + offsetof(BackupParams, flags));
  // An increment is made beside a whole-disk archive, found before anything
  // is written; an MBR, first track or layout is always whole. The discs
  // of a set carry full archives only.
  std::vector<BaseVolume> bases;
  const bool tables = flags & (kBackupMbr | kBackupFirstTrack | kBackupLayoutOnly);
  if ((flags & kBackupIncremental) && !tables) {
    if (flags & kBackupToDisc) return kNotSupported;
    ZRETURN_IF_ERROR(DiskBaseVolumes(step, rec, declared, password, &bases));
  }
  const bool tableOnly = flags & (kBackupMbr | kBackupFirstTrack);
  if (!tableOnly) {
    const std::uint32_t test = (rec[20] & 0x02) ? 33 : zbits::GetLE32(rec + offsetof(BackupParams, diskInUseTest)) ? 17 : 1;
    if (disk->IsInUse(test)) return kDiskInUse;
  }
  if ((flags & kBackupLayoutOnly) && disk->IsDynamic()) return kDynamicLayout;
  if (!engine::IsRealMode()) {
    if (FileExists(reinterpret_cast<const char*>(rec + kBackupPath)) && CallCritAns(273, 0x2800044F) == 0)
      return zerr::kAborted;
    return 0;
  }
  return WriteDiskBackup(step, disk, rec, declared, password, bases);
}

// The data records of a disk archive, each onto its own sectors of the
// disk, clipped at its end (and at `limit`); with keepTable the current partition table
// and signature stay in sector 0. Checked first without writing.
using SectorRuns = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // [first, past), sorted

EngineError WriteDiskRecords(CHardDisk* disk, CArchive* a, bool keepTable, bool write, std::uint64_t limit = ~0ull,
                             const SectorRuns* keepOut = nullptr) {
  std::uint8_t* header = nullptr;
  ZRETURN_IF_ERROR(a->ReadHeader(&header));
  const std::uint32_t blockSectors = zbits::GetLE32(header + trannic::kHdrBlockSize);
  naFreeBuffer(header);
  if (blockSectors == 0 || blockSectors > trannic::kMaxRecordRaw / 512) return trannic::kNotAnArchive;
  std::vector<std::uint8_t> buffer(std::size_t(blockSectors) * 512);
  std::uint8_t current[512];
  if (write && keepTable) ZRETURN_IF_ERROR(disk->ReadSectorsNow(0, 1, current));
  const std::uint64_t total = disk->GetDeviceSectorCount();
  for (;;) {
    if (engine::IsBreak()) return zerr::kAborted;
    ImageDescriptor d{};
    std::uint32_t count = 0;
    const EngineError e = naArchRW(0, a->GetLibraryArchive(), reinterpret_cast<std::uint8_t*>(&d), nullptr,
                                   write ? buffer.data() : nullptr, &count);
    if (e == trannic::kEndOfArchive) return 0;
    ZRETURN_IF_ERROR(e);
    std::uint64_t sectors = std::uint64_t{count} * (d.unitSectors ? d.unitSectors : 1);
    if (sectors > blockSectors) return trannic::kDamaged;
    const std::uint64_t first = d.first;
    if (!write) continue;
    const std::uint64_t end = std::min(total, limit);
    if (first >= end) continue;
    sectors = std::min<std::uint64_t>(sectors, end - first);
    if (first == 0 && keepTable) {
      std::memcpy(&buffer[440], current + 440, 6);      // the disk signature
      std::memcpy(&buffer[446], current + 446, 64);     // the partition table
      std::memcpy(&buffer[510], current + 510, 2);
    }
    if (keepOut) {
      // Only the parts of the record outside the runs kept out.
      std::uint64_t at = first;
      const std::uint64_t past = first + sectors;
      for (const auto& [outFirst, outPast] : *keepOut) {
        if (outPast <= at) continue;
        if (outFirst >= past) break;
        if (outFirst > at)
          ZRETURN_IF_ERROR(disk->WriteSectorsNow(at, std::uint32_t(outFirst - at), &buffer[(at - first) * 512]));
        at = std::max(at, outPast);
      }
      if (at < past) ZRETURN_IF_ERROR(disk->WriteSectorsNow(at, std::uint32_t(past - at), &buffer[(at - first) * 512]));
      continue;
    }
    ZRETURN_IF_ERROR(disk->WriteSectorsNow(first, std::uint32_t(sectors), buffer.data()));
  }
}

// The GPT of a layout archive written onto a larger disk: its backup
// table and header belong at the new end, and the headers name it.
EngineError MoveGptBackupToEnd(CHardDisk* disk) {
  std::uint8_t h[512];
  ZRETURN_IF_ERROR(disk->ReadSectorsNow(1, 1, h));
  if (std::memcmp(h, "EFI PART", 8) != 0) return 0;
  const std::uint32_t headerSize = zbits::GetLE32(h + 12);
  if (headerSize < 92 || headerSize > 512) return trannic::kDamaged;
  const std::uint64_t last = disk->GetDeviceSectorCount() - 1;
  if (zbits::GetLE64(h + 32) == last) return 0;
  const std::uint32_t count = zbits::GetLE32(h + 80), size = zbits::GetLE32(h + 84);
  if (count == 0 || count > kMaxGptEntries || size < 128 || size > kMaxGptEntryBytes) return trannic::kDamaged;
  const std::uint64_t n = (std::uint64_t{count} * size + 511) / 512;
  if (last < 2 * n + 3 || zbits::GetLE64(h + 72) != 2) return trannic::kDamaged;
  std::vector<std::uint8_t> entries(n * 512);
  ZRETURN_IF_ERROR(disk->ReadSectorsNow(2, std::uint32_t(n), entries.data()));
  auto seal = [&](std::uint8_t* header) {
    zbits::PutLE32(header + 16, 0);
    zbits::PutLE32(header + 16, Crc32(header, headerSize));
  };
  zbits::PutLE64(h + 32, last);
  zbits::PutLE64(h + 48, last - n - 1);
  seal(h);
  std::uint8_t b[512];
  std::memcpy(b, h, 512);
  zbits::PutLE64(b + 24, last);
  zbits::PutLE64(b + 32, 1);
  zbits::PutLE64(b + 72, last - n);
  seal(b);
  ZRETURN_IF_ERROR(disk->WriteSectorsNow(last - n, std::uint32_t(n), entries.data()));
  ZRETURN_IF_ERROR(disk->WriteSectorsNow(last, 1, b));
  return disk->WriteSectorsNow(1, 1, h);
}

// The sizes a restore job takes from its archive's object record.
void TakeArchivedSizes(RestoreJob* job) {
  job->archivedSectors = zbits::GetLE32(job->archive->GetObjectRecord() + 20);
  job->usedSectors = job->archive->IsSectorBySector() ? job->archivedSectors
                                                       : zbits::GetLE32(job->archive->GetObjectRecord() + 56);
}

// One volume of a whole-disk archive and where it goes.
struct DiskChild {
  CArchive* archive = nullptr;
  PartitionRecord record{};
  std::size_t recordIndex = 0;  // among the archive's partition records
  bool logical = false;
  std::uint64_t start = 0, size = 0;
  std::uint64_t extendedStart = 0, extendedSize = 0;  // the first logical one makes the extended partition
};

// Places the archived partitions: at their archived places, or (proportional)
// spread over the whole disk, every boundary moved by the same ratio in 64
// bits, aligned down to 1 MiB, the room before each logical partition (its
// table) kept. A partition past the disk's end refuses the whole restore
// before anything is touched.
EngineError PlaceDiskChildren(CHardDisk* disk, const std::vector<PartitionRecord>& records, bool proportional,
                              bool gpt, std::vector<DiskChild>* children) {
  std::uint64_t sum = 0, base = ~0ull, archivedEnd = 0;
  for (const PartitionRecord& r : records) {
    const bool logical = !(r.flagsA & kPrPrimary) && !(r.flagsB & kPrExtended);
    if (!logical) sum += r.sectorCount;
    base = std::min<std::uint64_t>(base, r.firstSector);
    archivedEnd = std::max<std::uint64_t>(archivedEnd, std::uint64_t{r.firstSector} + r.sectorCount);
  }
  // A GPT keeps its backup table in the last 33 sectors.
  const std::uint64_t diskEnd = std::uint64_t{disk->GetDeviceSectorCount()} - (gpt ? 34 : 0);
  const bool scale = proportional && sum && std::uint64_t{disk->GetDeviceSectorCount()} > sum && archivedEnd > base &&
                     diskEnd > archivedEnd;
  const std::uint64_t num = scale ? diskEnd - base : 1, den = scale ? archivedEnd - base : 1;
  auto map = [&](std::uint64_t x) {
    if (!scale || x <= base) return x;
    if (x >= archivedEnd) return diskEnd;
    return base + (x - base) * num / den / 2048 * 2048;
  };
  std::uint64_t extendedStart = 0, extendedEnd = 0, previousEnd = 0;
  bool firstLogical = true;
  std::size_t k = 0;
  for (const PartitionRecord& r : records) {
    const std::uint64_t first = r.firstSector, end = first + r.sectorCount;  // end: one past
    if (r.flagsB & kPrExtended) {
      extendedStart = map(first);
      extendedEnd = map(end);
      previousEnd = first;
      continue;
    }
    if (k >= children->size()) return kInvalidArchive;
    DiskChild& c = (*children)[k++];
    c.record = r;
    c.recordIndex = std::size_t(&r - records.data());
    c.logical = !(r.flagsA & kPrPrimary);
    // The room before a logical partition (from its table) stays as it was.
    const std::uint64_t lead = c.logical && first > previousEnd ? first - previousEnd : 0;
    c.start = c.logical ? map(previousEnd) + lead : map(first);
    const std::uint64_t newEnd = c.logical ? std::min(map(end), extendedEnd) : map(end);
    if (newEnd <= c.start) return kPlacementPastEnd;
    c.size = scale ? newEnd - c.start : std::uint64_t{r.sectorCount};
    if (c.logical && firstLogical) {
      if (!extendedEnd || extendedStart >= c.start) return kInvalidArchive;
      c.extendedStart = extendedStart;
      c.extendedSize = extendedEnd - extendedStart;
      firstLogical = false;
    }
    if (c.logical) previousEnd = end;
    if (c.start + c.size > disk->GetDeviceSectorCount() || c.start + c.size > 0xFFFFFFFFull ||
        (c.extendedSize && c.extendedStart + c.extendedSize > disk->GetDeviceSectorCount()))
      return kPlacementPastEnd;
  }
  return k == children->size() ? 0 : kInvalidArchive;
}

// A kept hidden backup partition must be a primary one outside every
// placed partition (and the extended partition made for the logical ones),
// on a disk whose table kind the restore keeps or makes GPT.
EngineError CheckAroundVorlane(CPartitionBase* vorlane, const std::vector<DiskChild>& children, bool gptArchive) {
  if (!vorlane->IsPrimary() || (vorlane->GetDisk()->IsGpt() && !gptArchive)) return kVorlaneCrosslink;
  const std::uint64_t first = vorlane->GetFirstSector(), past = std::uint64_t{vorlane->GetLastSector()} + 1;
  auto overlaps = [&](std::uint64_t start, std::uint64_t size) { return size && start < past && first < start + size; };
  for (const DiskChild& c : children)
    if (overlaps(c.start, c.size) || overlaps(c.extendedStart, c.extendedSize)) return kVorlaneCrosslink;
  return 0;
}

// Removes every partition of the disk (logical ones first) but `kept`; the
// first sectors of the volumes removed go to `cleared`. Their loaders stay
// until the restore has put its partitions back (VanishedBootEntries).
EngineError ClearDisk(CHardDisk* disk, CPartitionBase* kept, std::vector<std::uint32_t>* cleared) {
  for (int guard = 0; guard < 1024; ++guard) {
    CPartitionBase* victim = nullptr;
    for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false))
      if (p != kept && !p->IsFreeSpace() && (!victim || !p->IsPrimary())) victim = p;  // the last logical one, else the last
    if (!victim) return 0;
    if (!victim->IsExtended()) cleared->push_back(victim->GetFirstSector());
    ZRETURN_IF_ERROR(disk->DeletePartition(victim, 0));
  }
  return merr::kBadPartitionOrder;
}

// After a whole-disk restore only the loaders of the cleared disk's
// volumes that did not come back go from the BCD stores: a partition put
// back at its place under the disk's signature keeps the loaders that
// boot from it (on this disk's stores and on every other disk's).
void DropVanishedBootEntries(RestoreJob* job, CHardDisk* disk, std::uint32_t clearedSignature,
                             const std::vector<std::uint32_t>& cleared) {
  if (!engine::IsRealMode() || !job->step || !BootConfig().removeBcdEntriesOfPartition) return;
  const bool sameDisk = ReadDiskSignature(disk) == clearedSignature;
  for (const std::uint32_t first : cleared) {
    CPartitionBase* now = disk->GetPartitionByStart(first);
    if (sameDisk && now && !now->IsFreeSpace()) continue;
    BootConfig().removeBcdEntriesOfPartition(job->step->GetPc(), clearedSignature, first);
  }
}

// The archive's volumes in header order (the logical ones of the extended
// partition's box in place of the box).
std::vector<CArchive*> FlattenChildren(CArchive** top, std::uint32_t count) {
  std::vector<CArchive*> flat;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!top[i]->IsVirtual()) {
      flat.push_back(top[i]);
      continue;
    }
    CArchive** inner = nullptr;
    std::uint32_t n = 0;
    if (top[i]->ListChildren(&inner, &n, false) == 0)
      for (std::uint32_t j = 0; j < n; ++j) flat.push_back(inner[j]);
    delete[] inner;
  }
  return flat;
}

// The free-space archive a sector-by-sector disk archive names, opened
// and its records checked (then closed); none: no archive and success.
EngineError CheckFreeSpaceArchive(RestoreJob* job, CHardDisk* disk, const std::vector<std::uint8_t>& header,
                                  std::unique_ptr<CArchive>* freeSpace) {
  std::vector<std::uint8_t> headerCopy(header);
  for (std::uint8_t* ref = naGetFirstRef(headerCopy.data()); ref; ref = naGetNextRef(headerCopy.data(), ref)) {
    if (ref[2] != kReferenceRoleFreeSpace) continue;
    std::vector<std::uint8_t> copy(trannic::kReferenceRoom, 0);
    std::memcpy(copy.data(), ref, std::min<std::size_t>(std::size_t(ref[0] | ref[1] << 8), copy.size()));
    const char* password = job->archive->GetPassword() ? job->archive->GetPassword() : "";
    EngineError e = OpenArchiveAt(job->step, copy.data(), password, freeSpace);
    if (e == 0) e = WriteDiskRecords(disk, freeSpace->get(), false, false);
    if (*freeSpace) (*freeSpace)->Close();
    return e;
  }
  return 0;
}

// The boot configuration of a disk restored whole follows its partitions
// from where the archived disk had them; the archived disk's signature is
// the old one (the disk's own when the archive kept none).
void FollowRestoredDisk(RestoreJob* job, CHardDisk* disk, std::uint32_t archivedSignature,
                        const std::vector<PartitionMove>& moves) {
  if (!engine::IsRealMode() || !job->step || moves.empty() || !BootConfig().fixPartitionMoves) return;
  BootConfig().fixPartitionMoves(job->step->GetPc(), archivedSignature ? archivedSignature : ReadDiskSignature(disk),
                                 moves, disk);
}

EngineError RestoreWholeDisk(RestoreJob* job, CHardDisk* disk, const std::vector<std::uint8_t>& header, bool write,
                             bool fromDynamic = false) {
  const std::uint32_t handle = zbits::GetLE32(&header[trannic::kHdrHandleLength]);
  if (handle < kDiskRecordBytes || header.size() < trannic::kHdrHandleArea + std::size_t(handle)) return kInvalidArchive;
  const std::uint8_t* area = &header[trannic::kHdrHandleArea];
  const std::uint32_t signature = zbits::GetLE32(area + 81);
  std::vector<PartitionRecord> records;
  std::size_t at = kDiskRecordBytes;
  for (; at + kPartitionRecordSize <= handle; at += kPartitionRecordSize) {
    if (area[at] == 0xFF && area[at + 1] == 0xFF) break;
    PartitionRecord r{};
    std::memcpy(&r, area + at, sizeof r);
    // A dynamic disk's volumes become primary partitions of the basic disk.
    if (fromDynamic) {
      r.flagsA |= kPrPrimary;
      r.flagsB &= std::uint8_t(~kPrExtended);
    }
    records.push_back(r);
  }
  if (fromDynamic && records.size() > 4) return merr::kNoFreePrimarySlot;
  // The GPT partition types, one per record, when the archive has them.
  const std::uint8_t* typeGuids = nullptr;
  at += kPartitionRecordSize;
  if (at + 4 + 16 * records.size() <= handle && std::memcmp(area + at, kGptTypeTable, 4) == 0)
    typeGuids = area + at + 4;
  // Every volume is found and every record of it checked before the disk
  // is touched: a volume that cannot be had leaves the disk as it was.
  CArchive** top = nullptr;
  std::uint32_t count = 0;
  ZRETURN_IF_ERROR(job->archive->ListChildren(&top, &count, true));
  std::vector<CArchive*> flat = FlattenChildren(top, count);
  delete[] top;
  std::vector<DiskChild> children(flat.size());
  for (std::size_t i = 0; i < flat.size(); ++i) children[i].archive = flat[i];
  // The archive of the disk's free space, when it has one: found and
  // checked before the disk is touched too.
  std::unique_ptr<CArchive> freeSpace;
  ZRETURN_IF_ERROR(CheckFreeSpaceArchive(job, disk, header, &freeSpace));
  // The disk's hidden backup partition stays where it is: the archived
  // partitions go to their own places around it, none over it.
  CPartitionBase* vorlane = KeptVorlane(disk);
  const bool proportional = (job->rec[offsetof(RestoreParams, flags)] & 0x01) && !vorlane;
  // A GPT dynamic disk's volumes go into an MBR.
  const bool gptArchive = (header[trannic::kHdrFlags2] & 0x08) && !fromDynamic;
  ZRETURN_IF_ERROR(PlaceDiskChildren(disk, records, proportional, gptArchive, &children));
  if (vorlane) ZRETURN_IF_ERROR(CheckAroundVorlane(vorlane, children, gptArchive));
  bool scaled = false;
  for (const DiskChild& c : children) scaled = scaled || c.start != c.record.firstSector || c.size != c.record.sectorCount;
  for (DiskChild& c : children) {
    LogMessage(0, 646, c.archive->GetFileName() ? c.archive->GetFileName() : "");
    CArchive* opened = nullptr;
    ZRETURN_IF_ERROR(job->archive->ReopenChild(c.archive, &opened, true));
    c.archive = opened;
    RestoreJob check;
    check.step = job->step;
    check.rec = job->rec;
    check.archive = opened;
    TakeArchivedSizes(&check);
    // Read whole only when the disk is written.
    EngineError e = check.archivedSectors != c.record.sectorCount ? kInvalidArchive
                    : write                                       ? PassOverRecords(&check, nullptr)
                                                                  : 0;
    opened->Close();
    ZRETURN_IF_ERROR(e);
  }
  // The archived partitions go where they were, the room after the disk's
  // last whole cylinder included.
  struct WholeDiskRoom {
    bool was = ModelSettings().bigDrives;
    WholeDiskRoom() { ModelSettings().bigDrives = true; }
    ~WholeDiskRoom() { ModelSettings().bigDrives = was; }
  } room;
  if (write) ZRETURN_IF_ERROR(disk->UnmountPartitions(6));
  const std::uint32_t clearedSignature = ReadDiskSignature(disk);
  std::vector<std::uint32_t> cleared;
  EngineError e = ClearDisk(disk, vorlane, &cleared);
  // The archived disk's head count, when the settings say the disk takes it.
  LayoutSettings settings{};
  CopyCurrentSettings(&settings);
  const std::uint32_t heads = zbits::GetLE32(area + offsetof(DiskRecord, heads));
  if (e == 0 && (settings.hotBackup & zlayout::kInheritGeometry) && heads && heads <= 255 && heads != disk->GetHeads())
    disk->SetGeometryHeads(heads);
  if (e == 0 && gptArchive != disk->IsGpt()) e = gptArchive ? disk->ConvertToGpt() : disk->ConvertGptToMbr();
  if (e == 0) e = disk->RebuildFreeSpace();
  if (e == 0) e = disk->WriteLayout(0);
  // The boot code of the first track (an MBR disk) and the disk's own
  // signature; of a dynamic disk only sector 0's boot code, never its
  // private header or database.
  if (e == 0 && write && !gptArchive) {
    e = Reopen(job->archive);
    if (e == 0) e = WriteDiskRecords(disk, job->archive, true, true, fromDynamic ? 1 : ~0ull);
    if (e == 0 && signature) e = disk->WriteDiskSignature(signature);
  }
  std::vector<PartitionMove> moves;
  for (DiskChild& c : children) {
    if (e) break;
    RestoreJob child;
    child.step = job->step;
    child.rec = job->rec;
    child.archive = c.archive;
    e = c.archive->Open();
    if (e) break;
    TakeArchivedSizes(&child);
    Placement place;
    place.start = std::uint32_t(c.start);
    place.size = std::uint32_t(c.size);
    place.extendedStart = std::uint32_t(c.extendedStart);
    place.extendedSize = std::uint32_t(c.extendedSize);
    place.needed = std::uint32_t(std::min(child.usedSectors, child.archivedSectors));
    place.exactOn = disk;
    place.logical = c.logical;
    place.fromDynamic = fromDynamic;
    e = RestoreIntoPlacement(&child, place);
    if (e == 0 && typeGuids && disk->IsGpt()) {
      const std::uint8_t* guid = typeGuids + 16 * c.recordIndex;
      if (std::any_of(guid, guid + 16, [](std::uint8_t b) { return b != 0; })) {
        child.target->SetTypeGuid(guid);
        e = disk->WriteLayout(0);
      }
    }
    if (e == 0 && (c.record.flagsA & kPrActive) && !child.target->IsActive()) e = child.target->MakeActive();
    if (e == 0)
      moves.push_back({c.record.firstSector, c.record.sectorCount, child.target->GetFirstSector(),
                       child.target->GetSectorCount()});
    c.archive->Close();
  }
  // The free space as it was, where the restored disk has free space
  // still (a proportional placement has moved it: its old places are
  // volumes now).
  if (e == 0 && write && freeSpace && !scaled) {
    // Kept out: the volumes and the partition tables just written.
    SectorRuns keepOut;
    for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false))
      if (!p->IsFreeSpace() && !p->IsExtended()) keepOut.push_back({p->GetFirstSector(), std::uint64_t{p->GetLastSector()} + 1});
    SectorRuns tables;
    e = SyncDrive(&disk->GetDriveParams());
    if (e == 0) e = LayoutRuns(disk, &tables);
    for (const auto& [first, count] : tables) keepOut.push_back({first, first + count});
    std::sort(keepOut.begin(), keepOut.end());
    if (e == 0) e = freeSpace->Open();
    if (e == 0) e = WriteDiskRecords(disk, freeSpace.get(), false, true, ~0ull, &keepOut);
    freeSpace->Close();
  }
  if (write) disk->RemountPartitions();
  // The restored Windows installations name the disk and their places as
  // they are now, every partition's move at once.
  if (write && e != kDiskInUse) FollowRestoredDisk(job, disk, signature, moves);
  if (write && e != kDiskInUse) DropVanishedBootEntries(job, disk, clearedSignature, cleared);
  return e;
}

// The sectors a first track may be written to: the track, short of the
// first partition (or extended table) that begins inside it.
std::uint64_t FirstTrackRoom(CHardDisk* disk) {
  std::uint64_t room = std::max<std::uint32_t>(disk->GetSectorsPerTrack(), 1);
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false))
    if (!p->IsFreeSpace()) room = std::min<std::uint64_t>(room, std::max<std::uint64_t>(p->GetFirstSector(), 1));
  return room;
}

// A dynamic disk's own sectors a restore leaves as the disk has them: all
// outside its logical disk but the boot code's sectors before the private
// header (the table and signature of sector 0 are kept too).
EngineError LdmKeptRuns(CHardDisk* disk, SectorRuns* keep) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  ZRETURN_IF_ERROR(LdmAreaRuns(disk, &runs));
  keep->clear();
  // Of a GPT disk only sector 0's boot code is the archive's to write.
  for (const auto& [first, count] : runs)
    keep->push_back({first == 0 ? (IsGptDynamic(disk) ? 1 : kLdmPrivateHeader) : first, first + count});
  return 0;
}

// The volume GUIDs of a whole-disk archive of a dynamic disk (one per
// partition record, `records` of them); null for any other disk archive.
const std::uint8_t* ArchivedVolumeGuids(const std::vector<std::uint8_t>& header, std::size_t* records) {
  *records = 0;
  if (header.size() < trannic::kHdrHandleArea) return nullptr;
  const std::uint32_t handle = zbits::GetLE32(&header[trannic::kHdrHandleLength]);
  if (handle < kDiskRecordBytes || header.size() < trannic::kHdrHandleArea + std::size_t(handle)) return nullptr;
  const std::uint8_t* area = &header[trannic::kHdrHandleArea];
  std::size_t at = kDiskRecordBytes, n = 0;
  for (; at + kPartitionRecordSize <= handle; at += kPartitionRecordSize, ++n)
    if (area[at] == 0xFF && area[at + 1] == 0xFF) break;
  at += kPartitionRecordSize;
  if (at + 4 + 16 * n > handle || std::memcmp(area + at, kVolumeGuidTable, 4) != 0) return nullptr;
  *records = n;
  return area + at + 4;
}

// A whole-disk archive of a dynamic disk back onto a dynamic disk: no
// layout change. Each archived volume goes into the disk's volume of the
// same GUID, as an image when that volume holds the archived sectors, else
// by copying its files; the LDM database, the partition table and the
// signature stay the disk's. A volume the disk does not have would need a
// new one in the database: the whole restore is refused before anything
// is written, as is a volume too small for the archived data.
EngineError RestoreDynamicDisk(RestoreJob* job, CHardDisk* disk, const std::vector<std::uint8_t>& header, bool write) {
  std::size_t records = 0;
  const std::uint8_t* guids = ArchivedVolumeGuids(header, &records);
  if (!guids) return kInvalidArchive;
  SectorRuns keep;
  ZRETURN_IF_ERROR(LdmKeptRuns(disk, &keep));
  CArchive** top = nullptr;
  std::uint32_t count = 0;
  ZRETURN_IF_ERROR(job->archive->ListChildren(&top, &count, true));
  std::vector<CArchive*> children = FlattenChildren(top, count);
  delete[] top;
  if (children.size() != records) return kInvalidArchive;
  std::vector<CPartitionBase*> targets(records, nullptr);
  for (std::size_t i = 0; i < records; ++i) {
    targets[i] = FindDynamicVolume(disk, guids + 16 * i);
    if (!targets[i]) return kNotSupported;  // it would need a new volume in the database
  }
  // The free space of a sector-by-sector archive goes only where the disk
  // has free space of its logical disk now: never over a volume or the
  // database.
  std::unique_ptr<CArchive> freeSpace;
  ZRETURN_IF_ERROR(CheckFreeSpaceArchive(job, disk, header, &freeSpace));
  SectorRuns keepOffFree;
  if (freeSpace) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ldm;
    ZRETURN_IF_ERROR(LdmAreaRuns(disk, &ldm));
    for (const auto& [first, count] : ldm) keepOffFree.push_back({first, first + count});
    for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false))
      if (!p->IsFreeSpace()) keepOffFree.push_back({p->GetFirstSector(), std::uint64_t{p->GetLastSector()} + 1});
    std::sort(keepOffFree.begin(), keepOffFree.end());
  }
  // Every volume's archive is read whole and its room checked first.
  for (std::size_t i = 0; i < records; ++i) {
    LogMessage(0, 646, children[i]->GetFileName() ? children[i]->GetFileName() : "");
    CArchive* opened = nullptr;
    ZRETURN_IF_ERROR(job->archive->ReopenChild(children[i], &opened, true));
    children[i] = opened;
    RestoreJob check;
    check.step = job->step;
    check.rec = job->rec;
    check.archive = opened;
    check.target = targets[i];
    TakeArchivedSizes(&check);
    const EngineError e = RestoreOntoDynamic(&check, 273, nullptr, "");
    opened->Close();
    ZRETURN_IF_ERROR(e);
  }
  EngineError e = 0;
  // The boot code of the first track, short of the private header.
  if (write) {
    e = Reopen(job->archive);
    if (e == 0) e = WriteDiskRecords(disk, job->archive, true, true, FirstTrackRoom(disk), &keep);
    if (e == 0) e = SyncDrive(&disk->GetDriveParams());
  }
  for (std::size_t i = 0; e == 0 && i < records; ++i) {
    RestoreJob child;
    child.step = job->step;
    child.rec = job->rec;
    child.archive = children[i];
    child.target = targets[i];
    e = children[i]->Open();
    if (e) break;
    TakeArchivedSizes(&child);
    e = RestoreOntoDynamic(&child, 272, nullptr, "");
    children[i]->Close();
  }
  if (e == 0 && write && freeSpace) {
    e = freeSpace->Open();
    if (e == 0) e = WriteDiskRecords(disk, freeSpace.get(), false, true, ~0ull, &keepOffFree);
    freeSpace->Close();
    if (e == 0) e = SyncDrive(&disk->GetDriveParams());
  }
  return e;
}

// A whole-disk archive kept in a volume on the disk it would replace: a
// dynamic volume counts on every disk it spans. The hidden backup
// partition the restore keeps may hold it.
bool ArchiveLivesOnDisk(CArchive* archive, CHardDisk* disk) {
  CPartitionBase* holder = AsPartition(archive->ResolveLocation(archive->GetReference()));
  if (!holder || holder == KeptVorlane(disk)) return false;
  if (holder->GetDisk() == disk) return true;
  if (CDynamicVolume* volume = AsDynamicVolume(holder))
    if (CPartitionBase* const* members = volume->FindMemberPartition())
      for (CPartitionBase* const* m = members; *m; ++m)
        if ((*m)->GetDisk() == disk) return true;
  return false;
}

// A restore onto a disk: the whole disk, its MBR, its first track or its
// partition tables, as the request or else the archive says.
EngineError DiskRestoreAction(RestoreJob* job, CHardDisk* disk, std::int32_t code, std::uint32_t length,
                              const char* password, PendingOp* op) {
  ZRETURN_IF_ERROR(OpenRestoreArchive(job, length, password, true));
  std::uint8_t* raw = nullptr;
  EngineError e = job->archive->ReadHeader(&raw);
  std::vector<std::uint8_t> header;
  if (e == 0) {
    const std::uint32_t n = zbits::GetLE32(raw + trannic::kHdrLength);
    if (n < trannic::kHdrHandleArea || n > trannic::kMaxHeaderLength) e = kInvalidArchive;
    else header.assign(raw, raw + n);
  }
  naFreeBuffer(raw);
  if (e) {
    job->archive->Close();
    return e;
  }
  const std::uint8_t kind = header[trannic::kHdrKind], flags = header[trannic::kHdrFlags],
                     flags2 = header[trannic::kHdrFlags2];
  const bool mbrOnly = flags & 0x08, layoutOnly = flags2 & 0x04;
  const std::uint32_t mode = zbits::GetLE32(job->rec + offsetof(RestoreParams, mode));
  std::uint8_t what = kDiskArchiveWhole;
  if (mode & kBackupMbr) what = kDiskArchiveMbr;
  else if (mode & kBackupFirstTrack) what = kDiskArchiveFirstTrack;
  else if (mode & kBackupLayoutOnly) what = kDiskArchiveLayout;
  else if (kind != kDiskArchiveWhole) what = kind;
  if ((what == kDiskArchiveFirstTrack && (mbrOnly || layoutOnly)) || (what == kDiskArchiveLayout && !layoutOnly) ||
      (what == kDiskArchiveWhole && kind != kDiskArchiveWhole) || (what == kDiskArchiveMbr && layoutOnly))
    e = kBadParam;
  if (e == 0 && what == kDiskArchiveWhole && ArchiveLivesOnDisk(job->archive, disk)) e = kRestoreOntoItself;
  // A first track past sector 0 holds a GPT's header and entries: neither
  // a GPT disk's first track nor any first track onto a GPT disk is written.
  if (e == 0 && what == kDiskArchiveFirstTrack && ((flags2 & 0x08) || disk->IsGpt())) e = kBadParam;
  // A dynamic disk's tables are its database's: a layout is never written
  // onto one, and a whole disk goes onto one (into its volumes) only from
  // a dynamic disk (a basic disk's layout there would lose the database of
  // every disk of its group). A dynamic disk's archive goes onto a basic
  // disk as basic partitions.
  std::size_t volumes = 0;
  const bool archivedDynamic = ArchivedVolumeGuids(header, &volumes) != nullptr;
  if (e == 0 && what == kDiskArchiveLayout && disk->IsDynamic()) e = kDynamicLayout;
  if (e == 0 && what == kDiskArchiveWhole && !archivedDynamic && disk->IsDynamic()) e = kNotSupported;
  // The parts of a first track the private header of a dynamic disk keeps.
  SectorRuns keep;
  if (e == 0 && disk->IsDynamic() && what != kDiskArchiveLayout) e = LdmKeptRuns(disk, &keep);
  if (e == 0 && code == 272 && op) e = QueueRestoreCopy(job, op, password);
  LogMessage(0, what == kDiskArchiveMbr ? 619 : what == kDiskArchiveFirstTrack ? 621 : what == kDiskArchiveLayout ? 623 : 625,
             unsigned(disk->GetIndex()), job->archive->GetFileName() ? job->archive->GetFileName() : "");
  const bool write = code == 272 && engine::IsRealMode();
  if (e == 0 && what != kDiskArchiveWhole) {
    // The records are checked whole before one is written.
    e = WriteDiskRecords(disk, job->archive, false, false);
    if (e == 0 && write) {
      e = Reopen(job->archive);
      const bool keepTable = what != kDiskArchiveLayout;
      if (e == 0) e = disk->UnmountPartitions(6);
      if (e == 0) {
        e = WriteDiskRecords(disk, job->archive, keepTable, true,
                             what == kDiskArchiveMbr ? 1 : what == kDiskArchiveFirstTrack ? FirstTrackRoom(disk) : ~0ull,
                             keep.empty() ? nullptr : &keep);
        if (e == 0 && what == kDiskArchiveLayout && (flags2 & 0x08)) e = MoveGptBackupToEnd(disk);
        if (e == 0) e = SyncDrive(&disk->GetDriveParams());
        if (e == 0 && what == kDiskArchiveLayout) e = disk->ReadPartitionTable();
        disk->RemountPartitions();
      }
    }
  } else if (e == 0 && code == 272 && disk->IsDynamic()) {
    e = RestoreDynamicDisk(job, disk, header, write);
  } else if (e == 0 && code == 272) {
    // A dynamic disk's archive onto a basic disk: its volumes become
    // primary partitions at their archived places.
    e = RestoreWholeDisk(job, disk, header, write, archivedDynamic);
  }
  job->archive->Close();
  if (e == 0) zbits::PutLE32(job->rec + offsetof(RestoreParams, result), disk->GetHandle());
  return e;
}

// ---- transform ----

// The transform request (311): a partition archive copied record by record
// into a new archive with its own compression, volume size, password and
// comment. Queued, it names its source by reference and its passwords by
// tokens.
constexpr std::uint32_t kTransformLength = 1380;
constexpr std::size_t kTfSource = 0, kTfFlags = 4, kTfLevel = 8, kTfVolume = 12, kTfPassword = 16, kTfComment = 32,
                      kTfBurner = 160, kTfBurnSpeed = 164, kTfDiscWriter = 168, kTfTarget = 172, kTfPath = 176, kTfPathRoom = 260, kTfReference = 436, kTfSourcePassword = 1208,
                      kTfTargetId = 1224;

// What a copied archive is made with.
struct CopySettings {
  std::string path;
  std::uint32_t flags = 0;
  std::uint8_t level = 0;
  std::uint32_t volume = 0;  // sectors, 0: unlimited
  std::string comment;
  const char* password = "";
  std::uint64_t stopAfter = 0;  // sectors (a counting run), 0: every record
  std::uint64_t* sectorsCopied = nullptr;
  CPartitionBase* location = nullptr;  // the new archive goes into this partition's volume
  // Onto discs: the BackupParams with the burner and disc settings (empty:
  // the archive goes into files).
  std::vector<std::uint8_t> disc;
};

// The partition whose volume receives a new archive, checked as a backup
// target is: a formatted volume partition.
EngineError ArchiveLocation(CVObject* named, CPartitionBase** out) {
  *out = nullptr;
  if (!named) return 0;
  CPartitionBase* p = AsPartition(named);
  if (!p || p->IsFreeSpace() || p->IsExtended() || !p->IsFormatted()) return kBadParam;
  *out = p;
  return 0;
}

// Copies the data records of `source` into a new archive: each record as
// it was read, in the new archive's compression, volumes and password.
EngineError WriteCopiedArchive(CStep* step, CArchive* source, const CopySettings& how) {
  const char* path = how.path.c_str();
  const char* password = how.password;
  if (source->GetContentKind() != 1) return kBadParam;        // disk and merged archives
  if (source->HasBaseArchive()) return kNotSupported;         // increments keep their base
  std::uint8_t* raw = nullptr;
  ZRETURN_IF_ERROR(source->ReadHeader(&raw));
  const std::uint32_t n = zbits::GetLE32(raw + trannic::kHdrLength);
  std::vector<std::uint8_t> header;
  if (n >= trannic::kHdrHandleArea && n <= trannic::kMaxHeaderLength) header.assign(raw, raw + n);
  naFreeBuffer(raw);
  if (header.empty()) return kInvalidArchive;
  const std::uint32_t blockSectors = zbits::GetLE32(&header[trannic::kHdrBlockSize]);
  if (blockSectors == 0 || blockSectors > trannic::kMaxRecordRaw / 512) return kInvalidArchive;
  const bool toDisc = !how.disc.empty();
  // Onto discs the parts fix the volumes' sizes and names.
  const std::uint32_t flags = toDisc ? (how.flags | kBackupToDisc | kBackupAutoNames) & ~kBackupUnsigned : how.flags;
  const std::uint8_t level = std::min<std::uint8_t>(how.level, 9);
  std::uint32_t volume = toDisc ? kUnlimitedVolume : how.volume;
  if (volume == 0) volume = kUnlimitedVolume;
  if (volume != kUnlimitedVolume && volume < 4 * blockSectors) volume = 4 * blockSectors;
  // The new archive's header: the source's, with its own password flag and comment.
  header[trannic::kHdrFlags] = std::uint8_t((header[trannic::kHdrFlags] & ~0x03) | (password[0] ? 0x02 : 0));
  header[trannic::kHdrFlags2] &= std::uint8_t(~0x01);
  zbits::PutLE32(&header[trannic::kHdrTime], std::uint32_t(GetUnixTime()));
  const char* comment = how.comment.c_str();
  if (comment[0]) {
    std::memset(&header[trannic::kHdrComment], 0, 64);
    std::memcpy(&header[trannic::kHdrComment], comment, strnlen(comment, 63));
  }
  // The disc settings come with the disc's BackupParams; the rest is the copy's own.
  std::vector<std::uint8_t> params(how.disc.begin(), how.disc.begin() + std::min<std::size_t>(how.disc.size(), kBackupPath));
  params.resize(kBackupPath + std::strlen(path) + 1, 0);
  if (toDisc) {
    std::memset(&params[offsetof(BackupParams, password)], 0, 14);
    std::memset(&params[offsetof(BackupParams, label)], 0, 128);
  }
  zbits::PutLE32(&params[0], std::uint32_t(params.size()));
  zbits::PutLE32(&params[offsetof(BackupParams, flags)],
                 (flags & ~((toDisc ? 0 : kBackupToDisc) | kBackupIncremental | kBackupCounting)) | kBackupAutoNames |
                     (source->IsSectorBySector() ? kBackupSectorImage : 0));
  params[offsetof(BackupParams, level)] = level;
  zbits::PutLE32(&params[offsetof(BackupParams, splitSectors)], volume);
  std::memcpy(&params[offsetof(BackupParams, label)], comment, strnlen(comment, 127));
  zbits::PutLE32(&params[offsetof(BackupParams, extraOffset)], std::uint32_t(params.size()));
  std::memcpy(&params[kBackupPath], path, std::strlen(path));

  CPartitionBase* location = how.location;
  const std::string file = location ? VolumePath(path) : std::string(path);
  const char* sourceName = source->GetFileName();
  if (sourceName && std::strcmp(sourceName, file.c_str()) == 0 &&
      source->ResolveLocation(source->GetReference()) == location)
    return kBackupToItself;
  std::vector<std::uint8_t> ref = HostReference(path);
  if (ref.empty()) return kBadParam;
  if (toDisc) ref[trannic::kRefLocation] = kLocationDisc;
  if (toDisc && location) return kBadParam;
  if (!toDisc) ZRETURN_IF_ERROR(RemoveReplacedArchive(step, path, ref.data(), password, location));
  const std::uint8_t* archived = source->GetObjectRecord();
  cdarc::DiscRun disc(toDisc, params.data(), std::uint32_t(params.size()), archived[0] >= 0x80 ? archived[0] - 0x80u : 0,
                      archived[7], path);
  disc.FillParams(params.data(), std::uint32_t(params.size()));
  CArchive target(step);
  ZRETURN_IF_ERROR(target.TakeReference(location, ref.data()));
  CHeldLocation held;
  ZRETURN_IF_ERROR(held.Hold(location));
  if (password[0] && !target.SetPassword(password)) return kArchiveWrongPassword;
  EngineError e = target.Create(params.data(), volume, level, header.data(), nullptr);
  if (e) return disc.End(e);
  LogMessage(0, toDisc ? 613 : 614);
  std::vector<std::uint8_t> buffer(std::size_t(blockSectors) * 512);
  const std::uint64_t total = std::max<std::uint64_t>(
      1, zbits::GetLE32(source->GetObjectRecord() + (source->IsSectorBySector() ? 20 : kRecordUsedSectors)));
  std::uint64_t done = 0;
  while (e == 0) {
    if (engine::IsBreak() || ConfirmCancelRequest(0)) {
      e = zerr::kAborted;
      break;
    }
    ImageDescriptor d{};
    std::uint32_t count = 0;
    e = naArchRW(0, source->GetLibraryArchive(), reinterpret_cast<std::uint8_t*>(&d), nullptr, buffer.data(), &count);
    if (e == trannic::kEndOfArchive) {
      e = 0;
      break;
    }
    if (e) break;
    const std::uint64_t sectors = std::uint64_t{count} * (d.unitSectors ? d.unitSectors : 1);
    if (sectors > blockSectors) {
      e = trannic::kDamaged;
      break;
    }
    // The record as it was read, marked as the new archive stores it.
    d.flags = std::uint8_t((d.flags & ~kImageCompressed) | (level ? kImageCompressed : 0));
    std::uint32_t units = count;
    e = target.WriteNextBlock(reinterpret_cast<std::uint8_t*>(&d), nullptr, buffer.data(), nullptr, &units);
    done += sectors;
    if (how.sectorsCopied) *how.sectorsCopied = done;
    if (how.stopAfter && done >= how.stopAfter) break;
    if (CProgressSink* sink = CurrentProgressSink())
      sink->SetOperationPercent(float(std::min<std::uint64_t>(done * 100 / total, 100)));
  }
  const EngineError closed = target.Close();
  if (e == 0) e = closed;
  // The last disc is finished, or abandoned after a failure.
  e = disc.End(e);
  if (e == 0 && !how.stopAfter && !toDisc && target.Open() == 0) {
    target.WriteMaps(true, true);
    target.Close();
  }
  if (e && !toDisc) RemoveVolumesByName(path, location);
  return e;
}

}  // namespace

EngineError TransformAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  if (!record) return kBadParam;
  if (length < kTransformLength) return kTooSmall;
  std::uint8_t* rec = Bytes(record);
  rec[kTfPassword + 13] = 0;
  if (!memchr(rec + kTfPath, 0, kTfPathRoom) || rec[kTfPath] == 0) return kBadParam;
  EngineError why = 0;
  CVObject* named = ResolveNamed(step, rec, kTfTarget, kTfTargetId, &why);
  if (why) return why;
  CPartitionBase* location = nullptr;
  ZRETURN_IF_ERROR(ArchiveLocation(named, &location));
  CArchive* given = ResolveArchive(zbits::GetLE32(rec + kTfSource));
  if (op) {
    // The queued copy: the source by its reference, both passwords by tokens.
    const std::uint8_t* ref = given ? given->GetReference() : rec + kTfReference;
    const std::size_t n = ref ? std::size_t(ref[0] | ref[1] << 8) : 0;
    if (n <= trannic::kRefLabel || n > kTfSourcePassword - kTfReference) return given ? zerr::kNoMemory : kBadParam;
    auto* copy = new (std::nothrow) std::uint8_t[kTransformLength]();
    if (!copy) return zerr::kNoMemory;
    std::memcpy(copy, rec, kTransformLength);
    std::memset(copy + kTfReference, 0, kTfSourcePassword - kTfReference);
    std::memcpy(copy + kTfReference, ref, n);
    zbits::PutLE32(copy + kTfSource, 0);
    zbits::PutLE32(copy + kTfTarget, 0);  // the partition by its identity
    if (zbits::GetLE32(rec + kTfFlags) & kBackupToDisc) zbits::PutLE32(copy + kTfDiscWriter, 0);
    if (given) {
      std::memset(copy + kTfSourcePassword, 0, 16);
      if (given->GetPassword()) std::memcpy(copy + kTfSourcePassword, given->GetPassword(), strnlen(given->GetPassword(), 13));
    }
    StashPassword(reinterpret_cast<char*>(copy + kTfPassword), 16);
    StashPassword(reinterpret_cast<char*>(copy + kTfSourcePassword), 16);
    delete[] op->record;
    op->record = copy;
    op->length = kTransformLength;
    op->converted = 1;
  }
  if (!engine::IsRealMode()) return 0;
  CPasswordText password, sourcePassword;
  if (!RequestPassword(reinterpret_cast<const char*>(rec + kTfPassword), 16, password.data(), password.size()))
    return kArchiveWrongPassword;
  // Held before the source opens: a source in the same volume is read
  // through the same device.
  CHeldLocation held;
  ZRETURN_IF_ERROR(held.Hold(location));
  std::unique_ptr<CArchive> own;
  CArchive* source = given;
  if (source) {
    ZRETURN_IF_ERROR(source->Open());
    EngineError e = source->GetArchiveInfo(nullptr);
    if (e) {
      source->Close();
      return e;
    }
  } else {
    if (!RequestPassword(reinterpret_cast<const char*>(rec + kTfSourcePassword), 16, sourcePassword.data(),
                         sourcePassword.size()))
      return kArchiveWrongPassword;
    const std::uint8_t* ref = rec + kTfReference;
    const std::size_t n = std::size_t(ref[0] | ref[1] << 8);
    if (n <= trannic::kRefLabel || n > kTfSourcePassword - kTfReference) return kBadParam;
    if (ref[trannic::kRefLocation] == kLocationUnsearchable) return 73733;  // a volume on another disc
    std::vector<std::uint8_t> copy(trannic::kReferenceRoom, 0);
    std::memcpy(copy.data(), ref, n);
    ZRETURN_IF_ERROR(OpenArchiveAt(step, copy.data(), sourcePassword.text(), &own));
    source = own.get();
  }
  CopySettings how;
  how.path = reinterpret_cast<const char*>(rec + kTfPath);
  how.flags = zbits::GetLE32(rec + kTfFlags);
  how.level = std::uint8_t(std::min<std::uint32_t>(zbits::GetLE32(rec + kTfLevel), 9));
  how.volume = zbits::GetLE32(rec + kTfVolume);
  how.comment.assign(reinterpret_cast<const char*>(rec + kTfComment), strnlen(reinterpret_cast<const char*>(rec + kTfComment), 127));
  how.password = password.text();
  how.location = location;
  if (how.flags & kBackupToDisc) {
    // The burner and its speed, as a backup onto discs names them.
    how.disc.assign(kBackupPath + 1, 0);
    zbits::PutLE32(&how.disc[0], std::uint32_t(how.disc.size()));
    how.disc[kBackupBurnerOffset] = std::uint8_t(zbits::GetLE32(rec + kTfBurner));
    zbits::PutLE32(&how.disc[kBackupBurnSpeedOffset], zbits::GetLE32(rec + kTfBurnSpeed));
  }
  const EngineError e = WriteCopiedArchive(step, source, how);
  source->Close();
  return e;
}

namespace {


// ---- rearrange ----

// The rearrange request (318): the handles of the request that named the
// source and of the new archive's BackupParams (registered buffers), the
// size-only bit, the source archive's handle.
constexpr std::uint32_t kRearrangeLength = 16;
constexpr std::uint64_t kCountingRunSectors = 20480;

// The predicted size of the rearranged archive (size only).
EngineError PredictRearranged(CStep* step, CArchive* source, const std::uint8_t* params, std::uint64_t* bytes) {
  CArchive probe(step);
  const std::uint64_t block = probe.GetBlockBytes() / 512;
  const std::uint8_t* object = source->GetObjectRecord();
  // A sector image (an unformatted or unknown file system) counts every sector.
  const bool formatted = !source->IsSectorBySector();
  const std::uint64_t used = formatted ? zbits::GetLE32(object + kRecordUsedSectors) : zbits::GetLE32(object + 20);
  const std::uint8_t level = std::min<std::uint8_t>(params[offsetof(BackupParams, level)], 9);
  const std::uint8_t mode = formatted ? params[offsetof(BackupParams, estimateMode)] : 2;
  if (zbits::GetLE32(params + offsetof(BackupParams, flags)) & 0x01) {
    *bytes = block * 512;
  } else if (mode == 1 || mode == 2 || level == 0) {
    *bytes = EstimateByRatio(used, level, mode == 2 ? 2 : 1, std::uint32_t(block));
  } else {
    // A counting run: the first records copied into a scratch archive at
    // the new level; what they took per sector read scales to the whole.
    std::string folder = EngineFolder() + "/estimate-XXXXXX";
    if (!::mkdtemp(folder.data())) return zerr::kCantOpenFile;
    CopySettings how;
    how.path = folder + "/sample.zqa";
    how.level = level;
    how.stopAfter = kCountingRunSectors;
    std::uint64_t read = 0;
    how.sectorsCopied = &read;
    const EngineError e = WriteCopiedArchive(step, source, how);
    std::error_code ec;
    const std::uintmax_t stored = e == 0 ? std::filesystem::file_size(how.path, ec) : 0;
    std::filesystem::remove_all(folder, ec);
    ZRETURN_IF_ERROR(e);
    // In 64 bits, and never divided by nothing read.
    *bytes = read ? used * stored / read + block * 512 : (used + block) * 512;
  }
  return 0;
}

}  // namespace

EngineError RearrangeAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  if (!record || length < kRearrangeLength) return kBadParam;
  std::uint8_t* rec = Bytes(record);
  const ZRecordBuffer* naming = ResolveBuffer(zbits::GetLE32(rec));
  const ZRecordBuffer* buffer = ResolveBuffer(zbits::GetLE32(rec + 4));
  CArchive* source = ResolveArchive(zbits::GetLE32(rec + 12));
  if (!naming || !buffer || !buffer->data || !source || buffer->capacity <= kBackupPath) return kBadParam;
  auto* params = static_cast<std::uint8_t*>(buffer->data);
  const std::uint32_t declared = zbits::GetLE32(params);
  if (declared <= kBackupPath || declared > buffer->capacity ||
      !memchr(params + kBackupPath, 0, declared - kBackupPath))
    return kBadParam;
  params[45] = 0;
  if (op) op->converted = 1;
  const bool sizeOnly = rec[8] & 0x01;
  std::uint32_t flags = zbits::GetLE32(params + offsetof(BackupParams, flags));
  flags = sizeOnly ? flags | kBackupCounting : flags & ~kBackupCounting;
  zbits::PutLE32(params + offsetof(BackupParams, flags), flags);
  EngineError why = 0;
  CVObject* named = declared >= offsetof(BackupParams, targetId) + kIdentitySize
                        ? ResolveNamed(step, params, offsetof(BackupParams, targetPartition), offsetof(BackupParams, targetId), &why)
                        : nullptr;
  if (why) return why;
  CPartitionBase* location = nullptr;
  ZRETURN_IF_ERROR(ArchiveLocation(named, &location));
  CPasswordText password;
  if (!RequestPassword(reinterpret_cast<const char*>(params + offsetof(BackupParams, password)), 14, password.data(),
                       password.size()))
    return kArchiveWrongPassword;
  CHeldLocation held;
  if (!sizeOnly) ZRETURN_IF_ERROR(held.Hold(location));
  ZRETURN_IF_ERROR(source->Open());
  EngineError e = source->GetArchiveInfo(nullptr);
  if (e == 0 && source->GetContentKind() != 1) e = kBadParam;
  std::uint64_t bytes = 0;
  if (e == 0 && sizeOnly) {
    e = PredictRearranged(step, source, params, &bytes);
  } else if (e == 0) {
    if (naming->data && naming->capacity > kRestoreReference)
      LogMessage(0, 933, reinterpret_cast<const char*>(static_cast<const std::uint8_t*>(naming->data) + kRestoreReference));
    CopySettings how;
    how.path = reinterpret_cast<const char*>(params + kBackupPath);
    how.flags = flags;
    how.level = params[offsetof(BackupParams, level)];
    how.volume = zbits::GetLE32(params + offsetof(BackupParams, splitSectors));
    if (how.volume == kUnlimitedVolume) how.volume = 0;
    const char* label = reinterpret_cast<const char*>(params + offsetof(BackupParams, label));
    how.comment.assign(label, strnlen(label, 127));
    how.password = password.text();
    std::uint64_t sectors = 0;
    how.sectorsCopied = &sectors;
    how.location = location;
    if (flags & kBackupToDisc) how.disc.assign(params, params + declared);
    e = WriteCopiedArchive(step, source, how);
    bytes = sectors * 512;
  }
  source->Close();
  if (e == 0) zbits::PutLE64(params + offsetof(BackupParams, predictedBytes), bytes);
  return e;
}

namespace {

// ---- merge ----

// The merge request (281): the merged archive's path first, then the
// archives it names, NUL-ended from offset 320; its password and comment.
constexpr std::uint32_t kMergeFixed = 320;
constexpr std::size_t kMgCount = 4, kMgTarget = 8, kMgTargetId = 12, kMgExtraSlot = 168, kMgPassword = 176,
                      kMgComment = 192;
constexpr std::uint8_t kMergedKind = 5, kMemberRole = 7;
constexpr std::uint32_t kMaxMergedArchives = 256;

}  // namespace

EngineError MergeAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  if (!record) return kBadParam;
  if (length <= kMergeFixed) return kTooSmall;
  std::uint8_t* rec = Bytes(record);
  const std::uint32_t declared = zbits::GetLE32(rec);
  if (declared <= kMergeFixed || length < declared) return kBadParam;
  rec[kMgPassword + 13] = 0;
  // A partition named: the merged archive and the archives it names are
  // files of its volume.
  EngineError why = 0;
  CVObject* named = ResolveNamed(step, rec, kMgTarget, kMgTargetId, &why);
  if (why) return why;
  CPartitionBase* location = nullptr;
  ZRETURN_IF_ERROR(ArchiveLocation(named, &location));
  const std::uint32_t count = zbits::GetLE32(rec + kMgCount);
  if (count < 2 || count > kMaxMergedArchives) return kBadParam;
  std::vector<std::string> paths;
  for (std::size_t at = kMergeFixed; paths.size() < count;) {
    const void* end = at < declared ? memchr(rec + at, 0, declared - at) : nullptr;
    if (!end || rec[at] == 0) return kBadParam;
    paths.emplace_back(reinterpret_cast<const char*>(rec + at));
    at = std::size_t(static_cast<const std::uint8_t*>(end) - rec) + 1;
  }
  if (op) {
    // The queued copy keeps its password as a token.
    auto* copy = new (std::nothrow) std::uint8_t[declared]();
    if (!copy) return zerr::kNoMemory;
    std::memcpy(copy, rec, declared);
    zbits::PutLE32(copy + kMgTarget, 0);  // the partition by its identity
    StashPassword(reinterpret_cast<char*>(copy + kMgPassword), 16);
    delete[] op->record;
    op->record = copy;
    op->length = declared;
    op->converted = 1;
  }
  if (!engine::IsRealMode()) return 0;
  CPasswordText password;
  if (!RequestPassword(reinterpret_cast<const char*>(rec + kMgPassword), 16, password.data(), password.size()))
    return kArchiveWrongPassword;
  // Every archive named must be there.
  for (std::size_t i = 1; i < paths.size(); ++i)
    if (!FileExists(paths[i], location)) return trannic::kVolumeMissing;
  std::vector<std::vector<std::uint8_t>> refs;
  std::size_t refBytes = 0;
  for (std::size_t i = 1; i < paths.size(); ++i) {
    std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
    if (trannic::MakeFileReference(ref.data(), ref.size(), kMemberRole, kLocationHostFile, "", paths[i].c_str()) == 0)
      return kBadParam;
    // On a partition the reference names it by its identity.
    CArchive member(step);
    ZRETURN_IF_ERROR(member.TakeReference(location, ref.data()));
    const std::uint8_t* bound = member.GetReference();
    const std::size_t n = std::size_t(bound[0] | bound[1] << 8);
    if (n == 0 || n > ref.size()) return kBadParam;
    ref.assign(bound, bound + n);
    refBytes += n;
    refs.push_back(std::move(ref));
  }
  CArchive merged(step);
  const std::uint32_t blockSectors = merged.GetBlockBytes() / 512;
  std::vector<std::uint8_t> header(trannic::kHdrHandleArea + refBytes, 0);
  zbits::PutLE32(&header[trannic::kHdrVersion], kHeaderVersion);
  zbits::PutLE32(&header[trannic::kHdrLength], std::uint32_t(header.size()));
  zbits::PutLE32(&header[trannic::kHdrTime], std::uint32_t(GetUnixTime()));
  zbits::PutLE32(&header[trannic::kHdrBlockSize], blockSectors);
  header[trannic::kHdrKind] = kMergedKind;
  header[trannic::kHdrFlags] = password.text()[0] ? 0x02 : 0;
  const char* comment = reinterpret_cast<const char*>(rec + kMgComment);
  std::memcpy(&header[trannic::kHdrComment], comment, strnlen(comment, 63));
  std::size_t at = trannic::kHdrHandleArea;
  for (const auto& r : refs) {
    std::memcpy(&header[at], r.data(), r.size());
    at += r.size();
  }
  (void)kMgExtraSlot;  // the references lie in the header's own list: no slot is reserved
  std::vector<std::uint8_t> ref = HostReference(paths[0].c_str());
  if (ref.empty()) return kBadParam;
  ZRETURN_IF_ERROR(RemoveReplacedArchive(step, paths[0].c_str(), ref.data(), password.text(), location));
  ZRETURN_IF_ERROR(merged.TakeReference(location, ref.data()));
  if (password.text()[0] && !merged.SetPassword(password.text())) return kArchiveWrongPassword;
  EngineError e = 0;
  {
    CHeldLocation held;
    ZRETURN_IF_ERROR(held.Hold(location));
    LogMessage(0, 932);
    e = merged.Create(nullptr, kUnlimitedVolume, 0, header.data(), nullptr);
    if (e == 0) e = merged.Close();
  }
  if (e) RemoveVolumesByName(paths[0].c_str(), location);
  return e;
}

EngineError RestoreMember(CStep* step, std::int32_t code, std::uint8_t* record, std::uint32_t length, bool checked) {
  return RestoreWork(step, code, record, length, nullptr, checked);
}

std::uint64_t EstimateByRatio(std::uint64_t used, std::uint8_t level, std::uint8_t mode, std::uint32_t blockSectors) {
  // The ratios in per mille, and whether the double nearest to each lies
  // below it: products with that double truncate one lower when exact, so
  // the table is kept in integers (0.7 x 1,000 gives 699, 10 x 0.7 gives 6).
  struct Ratio {
    std::uint32_t perMille;
    bool below;
  };
  static constexpr Ratio kRatios[10] = {{1000, false}, {900, false}, {700, true}, {680, false}, {660, false},
                                        {640, false},  {620, true},  {600, true}, {590, true},  {580, true}};
  if (mode == 1 || level == 0 || level > 9) return (used + blockSectors) * 512;
  const Ratio r = kRatios[level];
  const std::uint64_t g = r.perMille - (r.below ? 1 : 0);
  const std::uint64_t rest = used % 1000, product = rest * r.perMille;
  const std::uint64_t restTerm = product / 1000 - (r.below && rest && product % 1000 == 0 ? 1 : 0);
  return ((used / 1000) * g + restTerm + blockSectors) * 512;
}

void StashPassword(char* field, std::size_t room) {
  if (room < 6) return;
  static std::uint32_t s_next = 0;
  const std::uint32_t id = ++s_next;
  Stash()[id] = std::string(field, strnlen(field, room));
  sodium_memzero(field, room);
  field[0] = char(kTokenMark);
  zbits::PutLE32(reinterpret_cast<std::uint8_t*>(field + 1), id);
}

bool TakeStashedPassword(const char* field, std::size_t room, char* out, std::size_t outRoom) {
  if (room < 6 || static_cast<std::uint8_t>(field[0]) != kTokenMark) return false;
  const auto it = Stash().find(zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(field + 1)));
  if (it == Stash().end() || it->second.size() >= outRoom) return false;
  std::memcpy(out, it->second.c_str(), it->second.size() + 1);
  return true;
}

std::vector<UnfinishedRestore> ListUnfinishedRestores() {
  std::vector<UnfinishedRestore> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(EngineFolder(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kRestoreMarkName, 0) != 0 || name.find('.') != std::string::npos) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> mark(kRestoreMarkFixed + kRestoreMarkPath, 0);
    const ssize_t got = fd >= 0 ? ::read(fd, mark.data(), mark.size() - 1) : -1;
    if (fd >= 0) ::close(fd);
    // A mark that cannot be read still tells of a restore cut short.
    UnfinishedRestore r;
    if (got >= 16 && zbits::GetLE32(&mark[0]) == kRestoreMarkMagic) {
      r.disk = zbits::GetLE32(&mark[4]);
      r.first = zbits::GetLE32(&mark[8]);
      r.sectors = zbits::GetLE32(&mark[12]);
      if (got >= ssize_t(kRestoreMarkFixed)) {
        r.number = zbits::GetLE32(&mark[16]);
        r.primary = zbits::GetLE32(&mark[20]) != 0;
        r.archive.assign(reinterpret_cast<const char*>(&mark[kRestoreMarkFixed]), std::size_t(got) - kRestoreMarkFixed);
      }
    }
    found.push_back(std::move(r));
  }
  return found;
}

EngineError CheckUnfinishedRestore(std::uint32_t* disk, std::uint32_t* first, std::uint32_t* sectors) {
  *disk = *first = *sectors = 0;
  const std::vector<UnfinishedRestore> found = ListUnfinishedRestores();
  if (found.empty()) return 0;
  *disk = found[0].disk;
  *first = found[0].first;
  *sectors = found[0].sectors;
  return kRestoreUnfinished;
}

std::size_t ReportUnfinishedRestores() {
  const std::vector<UnfinishedRestore> found = ListUnfinishedRestores();
  for (const UnfinishedRestore& r : found) {
    // The restore's own line, then why the partition holds no volume.
    const char* format = getMessage(r.primary ? 630 : 631);
    char what[1024] = {};
    if (format)
      std::snprintf(what, sizeof what, format, unsigned(r.number), unsigned(r.disk),
                    r.archive.empty() ? "?" : r.archive.c_str());
    const char* why = getErrorDescription(kRestoreUnfinished);
    char line[1400];
    std::snprintf(line, sizeof line, "%s: %s (sectors %u-%u); the partition holds no volume until it is restored again",
                  what, why ? why : "", unsigned(r.first), unsigned(r.first + (r.sectors ? r.sectors - 1 : 0)));
    DebugLogPrintf("%s\n", line);
    if (CProgressSink* sink = CurrentProgressSink()) {
      sink->LogText(line);
    } else {
      // At a start nothing shows progress yet: a sink of its own brings the
      // line to the user interface's log.
      static constexpr std::int32_t kRestoreCode = 272;
      if (std::unique_ptr<CProgressSink> own = BeginProgressSink(&kRestoreCode, 1)) {
        own->LogText(line);
        own->EndOperations();
      }
    }
  }
  return found.size();
}

void ForgetStashedPasswords() {
  for (auto& [id, text] : Stash()) sodium_memzero(text.data(), text.size());
  Stash().clear();
}

// ---- archive handles ----

// releaseArchive (324): the archives handed out under the handle at 4 or
// the path at 184 (of the partition the record names, else of the host)
// are closed and forgotten.
EngineError ReleaseArchiveAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record || length <= kHandlePath) return kTooSmall;
  std::uint8_t* rec = Bytes(record);
  const std::uint32_t handle = zbits::GetLE32(rec + kHandleResult);
  const char* path = reinterpret_cast<const char*>(rec + kHandlePath);
  if (!handle && !(std::memchr(path, 0, length - kHandlePath) && *path)) return kBadParam;
  CArchiveList& list = HandedArchives();
  for (CArchive* a = list.GetFirst(); a;) {
    CArchive* next = list.GetNext(a);
    if (ReleaseNames(step, rec, length, a)) {
      CloseArchiveReaders(a);
      a->Close();
      (void)list.RemoveArchive(a);
    }
    a = next;
  }
  return 0;
}


}  // namespace backup
