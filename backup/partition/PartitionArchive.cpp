#include "backup/partition/PartitionArchive.h"

#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveInfo.h"
#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/FileCopyRestore.h"
#include "backup/partition/ImageWriters.h"
#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "bio/TimeUtil.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/ActionTable.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/PlatformStubs.h"
#include "engine/core/Step.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/BootConfig.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionRecord.h"
#include "platform/trannic/TrannicRecords.h"
#include "vossel/vossel.h"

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

// The reference of a host file.
std::vector<std::uint8_t> HostReference(const char* path) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
  const std::size_t n = trannic::MakeFileReference(ref.data(), ref.size(), 6, kLocationHostFile, "", path);
  if (n == 0) ref.clear();
  return ref;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Removes the volume files of an archive by their names (the first volume
// and its followers), for an archive too incomplete to be opened.
void RemoveVolumesByName(const char* path) {
  std::vector<std::uint8_t> ref = HostReference(path);
  if (ref.empty()) return;
  ::unlink(path);
  char counter[kVolumeCounterSize] = {'0', '0', '0', 0};
  for (int i = 0; i < 0xFFF; ++i) {
    if (NextVolumeName(ref.data(), counter, false, true) != 0) return;
    const char* name = imgRef_GetFileName(ref.data());
    if (!name || ::unlink(name) != 0) return;
  }
}

// The password a request carries: its own text, or the one its queued
// copy's token stands for. False for a token whose password is gone.
bool RequestPassword(const char* field, std::size_t room, char* out, std::size_t outRoom) {
  if (static_cast<std::uint8_t>(field[0]) == kTokenMark) return TakeStashedPassword(field, room, out, outRoom);
  const std::size_t n = strnlen(field, room);
  if (n >= outRoom || n == room) return false;
  std::memcpy(out, field, n);
  out[n] = 0;
  return true;
}

class CPasswordText {
 public:
  ~CPasswordText() { sodium_memzero(m_text, sizeof m_text); }
  char* data() { return m_text; }
  std::size_t size() const { return sizeof m_text; }
  const char* text() const { return m_text; }

 private:
  char m_text[trannic::kMaxPassword + 1] = {};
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
                        const char* password, CArchive* base, const std::string& exclusions) {
  const char* path = reinterpret_cast<const char*>(rec + kBackupPath);
  const std::uint32_t flags = zbits::GetLE32(rec + offsetof(BackupParams, flags));
  CArchive archive(step);
  const std::uint32_t blockSectors = archive.GetBlockBytes() / 512;  // the settings' archive block
  std::uint32_t volume = zbits::GetLE32(rec + offsetof(BackupParams, splitSectors));
  if (volume == 0) volume = kUnlimitedVolume;
  if (volume != kUnlimitedVolume && volume < 4 * blockSectors) volume = 4 * blockSectors;
  const std::uint8_t level = std::uint8_t(rec[offsetof(BackupParams, level)] > 9 ? 9 : rec[offsetof(BackupParams, level)]);

  std::vector<std::uint8_t> ref = HostReference(path);
  if (ref.empty()) return kBadParam;
  // An archive already there is replaced only when its own password opens it.
  if (FileExists(path)) {
    CArchive old(step);
    ZRETURN_IF_ERROR(old.SetReference(ref.data()));
    if (password[0] && !old.SetPassword(password)) return kArchiveWrongPassword;
    ZRETURN_IF_ERROR(old.DeleteFiles());
  }
  PartitionRecord object{};
  ZRETURN_IF_ERROR(source->GetPartitionRecord(&object));
  const bool sectorImage = NeedsSectorImage(source, flags) || (base && base->IsSectorBySector());

  ZRETURN_IF_ERROR(archive.SetReference(ref.data()));
  if (password[0] && !archive.SetPassword(password)) return kArchiveWrongPassword;
  std::vector<std::uint8_t> params(rec, rec + length);
  std::memset(&params[offsetof(BackupParams, password)], 0, 14);  // the archive keeps its own copy
  zbits::PutLE32(&params[0], length);
  if (flags & kBackupAutoNames || volume == kUnlimitedVolume)
    zbits::PutLE32(&params[offsetof(BackupParams, flags)], flags | kBackupAutoNames);
  std::vector<std::uint8_t> header = BuildHeader(rec, length, object, sectorImage, password[0] != 0, blockSectors);

  ZRETURN_IF_ERROR(RunUserCommand(kBeforeBackupCommand, "BEFOREBACKUP", 0));
  EngineError e = source->UnmountNoFlags();
  if (e == 0) e = archive.Create(params.data(), volume, level, header.data(), base ? base->GetLibraryArchive() : nullptr);
  if (e == 0) {
    LogMessage(0, source->IsPrimary() ? 628 : 629, unsigned(source->GetPartitionNumber()),
               unsigned(source->GetDiskIndex()), path);
    CPartitionImageSource image(source);
    // The command after the snapshot runs once the used-cluster map is
    // taken; its failure does not stop the backup.
    if (!sectorImage) {
      std::uint32_t d = 0, c = 0, n = 0;
      const std::uint8_t* map = nullptr;
      if (image.UsedClusters(&d, &c, &map, &n) == 0) e = ApplyExclusions(source, flags, exclusions);
    }
    RunUserCommand(kAfterSnapshotCommand, "AFTERSNAPSHOT", 0);
    ImageWriteOptions options;
    options.blockSectors = blockSectors;
    options.compressed = level != 0;
    std::vector<std::uint8_t> held;
    if (base)
      options.unchanged = [&](std::uint64_t first, std::uint32_t sectors, const std::uint8_t* data) {
        held.resize(std::size_t(sectors) * 512);
        std::uint32_t done = 0;
        return naArchAbsRW2(0, base->GetLibraryArchive(), first, sectors, held.data(), &done) == 0 &&
               done == sectors && std::memcmp(held.data(), data, held.size()) == 0;
      };
    if (e == 0)
      e = sectorImage ? WriteSectorImage(&image, &archive, options) : WriteUsedClusterImage(&image, &archive, options);
    // Closing finishes the archive: its failure is the backup's.
    const EngineError closed = archive.Close();
    if (e == 0) e = closed;
    // Its map, beside it and in the engine's map library, spares a later
    // restore the reading of every volume to find its blocks.
    if (e == 0 && archive.Open() == 0) {
      archive.WriteMaps(true, true);
      archive.Close();
    }
  }
  source->Remount();
  if (e) RemoveVolumesByName(path);
  const EngineError after = RunUserCommand(kAfterBackupCommand, "AFTERBACKUP", e);
  return e ? e : after;
}

EngineError BackupAction(CStep* step, void* record, std::uint32_t length, PendingOp* op) {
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
  CVObject* target = ResolveNamed(step, rec, offsetof(BackupParams, targetPartition), offsetof(BackupParams, targetId), &why);
  if (why) return why;
  // Refused before anything is written: an archive inside what it saves.
  if (target && target == sourceObject) return kBackupToItself;
  // Disk, extended and dynamic-volume sources, disc and
  // counting runs, and archives on partitions of the model are not built.
  if (!source || source->IsFreeSpace() || source->IsExtended()) return kNotSupported;
  if (flags & (kBackupToDisc | kBackupCounting | kBackupLayoutOnly)) return kNotSupported;
  if (target) return kNotSupported;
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
  std::unique_ptr<CArchive> base;
  if (flags & kBackupIncremental) ZRETURN_IF_ERROR(OpenBaseArchive(step, rec, declared, password.text(), &base));
  EngineError e = 0;
  if (!engine::IsRealMode()) {
    // A step being built writes nothing; replacing an archive is confirmed.
    if (FileExists(reinterpret_cast<const char*>(rec + kBackupPath)) && CallCritAns(273, 0x2800044F) == 0)
      e = zerr::kAborted;
  } else {
    e = WriteBackup(step, source, rec, declared, password.text(), base.get(), exclusions);
  }
  if (base) base->Close();
  return e;
}

// ---- restore ----

struct RestoreJob {
  CStep* step = nullptr;
  std::uint8_t* rec = nullptr;
  CPartitionBase* target = nullptr;
  std::unique_ptr<CArchive> own;
  CArchive* archive = nullptr;
  std::uint64_t archivedSectors = 0, usedSectors = 0;
};

// The archive a restore record names: a handle, else its reference.
EngineError OpenRestoreArchive(RestoreJob* job, std::uint32_t length, const char* password) {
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
  EngineError e = job->archive->GetArchiveInfo(nullptr);
  if (e == 0 && job->archive->GetContentKind() != 1) e = kNotSupported;  // disk and merged archives
  if (e == 0) {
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
  return disk ? SyncDrive(&disk->GetDriveParams()) : zerr::kBadObjectType;
}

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
      held ? std::min<std::uint64_t>(job->archivedSectors, job->target->GetSectorCount()) : job->archivedSectors;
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
  return 0;
}

// Rewinds the archive for a second ordered pass.
EngineError Reopen(CArchive* a) {
  while (a->GetOpenCount() > 1) a->Close();
  ZRETURN_IF_ERROR(a->Close());
  return a->Open();
}

// Writes the restored data onto the target through a device that holds its
// identifying sectors back: a durable mark first, those sectors zeroed,
// the data, then those sectors, each step synced. A restore that fails
// leaves them zeroed and its mark in place.
EngineError WriteHeldBack(RestoreJob* job, const std::function<EngineError(ZYNK::CRWBlock*)>& write) {
  CPartitionBase* target = job->target;
  if (target->GetSectorCount() <= kHeldHead + kHeldTail) return kNotSupported;
  ZYNK::CRWBlock* device = target->OpenRWBlock(0, 0);
  if (!device) return target->GetLastError() ? target->GetLastError() : zerr::kInternal;
  EngineError e = WriteRestoreMark(target, job->archive->GetFileName());
  {
    CHeldBackBlock held(device, target->GetSectorCount(), kHeldHead, kHeldTail);
    ZYNK::CRWBlock::CBlockSize bySector(&held, 512);
    if (e == 0) e = MapDriverResult(held.Zero());
    if (e == 0) e = write(&held);
    if (e == 0) e = MapDriverResult(held.Commit());
  }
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
    sink->LogText("Restoring by copying files: file times, security descriptors, alternate streams and hard links "
                  "are not kept, and sparse and compressed files take their full size");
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
  std::uint32_t needed = 0;  // the data's sectors, the least a file copy takes
};

constexpr std::uint32_t kLogicalLead = 2048;

bool SameArea(CPartitionBase* a, CPartitionBase* b) { return a->GetOwnerExtended() == b->GetOwnerExtended(); }

// With kRestoreAsIs: every object the range [first, last] overlaps must be
// free space or a volume partition of one area (the primary area, or inside
// the extended partition); the extended partition's own bounds are not
// moved.
EngineError CheckRange(CHardDisk* disk, std::uint64_t first, std::uint64_t last) {
  if (first == 0 || last < first || last > 0xFFFFFFFFull) return kBadParam;
  CPartitionBase* head = disk->GetPartitionAtSector(std::uint32_t(first));
  CPartitionBase* tail = disk->GetPartitionAtSector(std::uint32_t(last));
  if (!head || !tail) return merr::kBadPartitionOrder;  // past the disk's end
  if (head->IsExtended() || tail->IsExtended() || !SameArea(head, tail)) return kNotSupported;
  if (first < head->GetFirstSector() || last > tail->GetLastSector()) return merr::kBadPartitionOrder;
  for (std::uint64_t s = first; s <= last;) {
    CPartitionBase* o = disk->GetPartitionAtSector(std::uint32_t(s));
    if (!o || o->IsExtended() || !SameArea(o, head)) return kNotSupported;
    s = std::uint64_t{o->GetLastSector()} + 1;
  }
  return 0;
}

EngineError PlanPlacement(const RestoreJob& job, Placement* out) {
  CPartitionBase* t = job.target;
  CHardDisk* disk = t->GetDisk();
  if (!disk) return kBadParam;
  const std::uint8_t flags = job.rec[offsetof(RestoreParams, flags)];
  const std::uint32_t newStart = zbits::GetLE32(job.rec + offsetof(RestoreParams, newStart));
  const std::uint32_t newSize = zbits::GetLE32(job.rec + offsetof(RestoreParams, newSize));
  const bool asIs = flags & kRestoreAsIs;
  // Dynamic disks are not built.
  if (disk->IsDynamic() || t->IsExtended()) return kNotSupported;
  const std::uint64_t archived = job.archivedSectors;
  const std::uint64_t needed = std::min<std::uint64_t>(job.usedSectors, archived);
  std::uint64_t size = newSize ? newSize : archived;
  std::uint64_t first = 0, last = 0;
  if (asIs) {
    first = newStart;
    last = first + size - 1;
    ZRETURN_IF_ERROR(CheckRange(disk, first, last));
  } else {
    first = t->GetFirstSector();
    last = t->GetLastSector();
    if (!t->IsFreeSpace()) {
      if (CPartitionBase* before = first ? disk->GetPartitionAtSector(std::uint32_t(first - 1)) : nullptr;
          before && before->IsFreeSpace() && SameArea(before, t))
        first = before->GetFirstSector();
      if (CPartitionBase* after = disk->GetPartitionAtSector(std::uint32_t(last + 1));
          after && after->IsFreeSpace() && SameArea(after, t))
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
  const bool archivedLogical = !(job.archive->GetObjectRecord()[2] & kPrPrimary);
  const bool keepLogical = asIs || (reinterpret_cast<const std::uint8_t*>(&settings)[38] & 0x04);
  if (archivedLogical && keepLogical && !t->GetOwnerExtended()) {
    // Moving the bounds of an extended partition there is not built.
    if (disk->GetExtendedPartition()) return kNotSupported;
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
    // The room before it must be free: only the range's own volumes go.
    for (std::uint64_t s = extendedStart; s < start;) {
      CPartitionBase* o = disk->GetPartitionAtSector(std::uint32_t(s));
      if (!o || !o->IsFreeSpace() || o->GetOwnerExtended()) return merr::kBadPartitionOrder;
      s = std::uint64_t{o->GetLastSector()} + 1;
    }
    out->extendedStart = std::uint32_t(extendedStart);
    out->extendedSize = std::uint32_t(start + size - extendedStart);
  }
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

// Deletes the volume partitions the range overlaps (checked by CheckRange).
EngineError ClearRange(RestoreJob* job, CHardDisk* disk, std::uint64_t first, std::uint64_t last) {
  bool deleted = false;
  for (std::uint64_t s = first; s <= last;) {
    CPartitionBase* o = disk->GetPartitionAtSector(std::uint32_t(s));
    if (!o) return merr::kBadPartitionOrder;
    const std::uint64_t next = std::uint64_t{o->GetLastSector()} + 1;
    if (!o->IsFreeSpace()) {
      DropBootEntriesOf(job, o);
      ZRETURN_IF_ERROR(disk->DeletePartition(o, 0));
      deleted = true;
    }
    s = next;
  }
  return deleted ? disk->WriteLayout(0) : 0;
}

// Creates the partition of the placement with the archived type and file
// system, its data restored in real mode (an image, or the files), and
// grows an image's file system to fill it where the engines can resize it.
EngineError RestoreIntoPlacement(RestoreJob* job, const Placement& place) {
  CHardDisk* disk = job->target->GetDisk();
  // A disk that holds nothing yet gets its signature before its first
  // partition (the boot configuration names partitions by it).
  if (engine::IsRealMode() && !disk->GetNextPartition(nullptr, true, true))
    ZRETURN_IF_ERROR(disk->EnsureDiskSignature());
  // A partition made anew in its own place keeps being the active one and
  // hidden when it was.
  Before before;
  before.recreated = !place.clearRange && !job->target->IsFreeSpace();
  before.active = before.recreated && job->target->IsActive();
  before.hidden = before.recreated && job->target->IsHidden();
  const bool recreated = before.recreated;
  if (place.clearRange)
    ZRETURN_IF_ERROR(ClearRange(job, disk, place.start, std::uint64_t{place.start} + place.size - 1));
  else if (!job->target->IsFreeSpace()) {
    DropBootEntriesOf(job, job->target);
    ZRETURN_IF_ERROR(disk->DeletePartition(job->target, 0));
  }
  if (place.extendedSize) {
    const std::uint32_t spc = disk->GetSectorsPerCylinder() ? disk->GetSectorsPerCylinder() : 1;
    const std::uint8_t type = (std::uint64_t{place.extendedStart} + place.extendedSize) / spc < 1024 ? 0x05 : 0x0F;
    ZRETURN_IF_ERROR(disk->CreatePartitionAt(type, place.extendedStart, place.extendedSize, nullptr, 0));
    // The new extended partition's room, as free space to create in.
    CExtendedPartition* extended = disk->GetExtendedPartition();
    if (!extended) return merr::kBadPartitionOrder;
    ZRETURN_IF_ERROR(extended->RebuildFreeSpace());
  }
  // A partition that reached past the disk's last whole cylinder leaves
  // free space only up to it: the disk reaches its device's end again.
  const std::uint32_t end = place.start + place.size - 1;
  if (!disk->IsGpt() && end > disk->GetLastUsableSector()) {
    ZRETURN_IF_ERROR(disk->ExtendToDeviceSize(end));
    ZRETURN_IF_ERROR(disk->RebuildFreeSpace());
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
  CPartitionBase* made = nullptr;
  ZRETURN_IF_ERROR(disk->CreatePartitionAt(fs.typeId, start, size, &made, 0));
  made->SetFromPartitionRecord(&fs);
  ZRETURN_IF_ERROR(made->GetTypeId() != fs.typeId ? made->SetTypeId(fs.typeId) : disk->WriteLayout(0));
  job->target = made;
  if (engine::IsRealMode()) {
    ZRETURN_IF_ERROR(made->UnmountNoFlags());
    const EngineError e = place.byFiles ? WriteRestoreFiles(job) : WriteRestoreData(job);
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

EngineError RestoreAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op) {
  if (!record) return kBadParam;
  if (length < kRestoreParamsMinimum) return kTooSmall;
  RestoreJob job;
  job.step = step;
  job.rec = Bytes(record);
  job.rec[kRestoreReference - 1] = 0;  // the password field ends there
  EngineError why = 0;
  CVObject* target = ResolveNamed(step, job.rec, offsetof(RestoreParams, target), offsetof(RestoreParams, targetId), &why);
  if (!target) return why ? why : kBadParam;
  job.target = AsPartition(target);
  const std::uint8_t flags = job.rec[offsetof(RestoreParams, flags)];
  // Disks and extended partitions are not built.
  if (!job.target || job.target->IsExtended()) return kNotSupported;

  CPasswordText password;
  if (!RequestPassword(reinterpret_cast<const char*>(job.rec + offsetof(RestoreParams, password)), 16,
                       password.data(), password.size()))
    return kArchiveWrongPassword;
  ZRETURN_IF_ERROR(OpenRestoreArchive(&job, length, password.text()));
  // In place into a partition of the archived size at its own start;
  // anywhere else the partition is made anew.
  const std::uint32_t newStart = zbits::GetLE32(job.rec + offsetof(RestoreParams, newStart));
  const std::uint32_t newSize = zbits::GetLE32(job.rec + offsetof(RestoreParams, newSize));
  const bool inPlace = !(flags & (kRestoreRecreate | kRestoreAsIs)) && !job.target->IsFreeSpace() &&
                       job.archivedSectors == job.target->GetSectorCount() &&
                       (newStart == 0 || newStart == job.target->GetFirstSector()) &&
                       (newSize == 0 || newSize == job.archivedSectors);
  Placement place;
  EngineError e = inPlace ? 0 : PlanPlacement(job, &place);
  const std::uint8_t archivedType = job.archive->GetObjectRecord()[1];
  if (e == 0 && code == 272 && op) {
    // The queued copy names the archive by its reference, never by handle,
    // and its password by a token.
    const std::uint8_t* ref = job.archive->GetReference();
    const std::size_t n = ref ? std::size_t(ref[0] | ref[1] << 8) : 0;
    if (n == 0) e = kBadParam;
    if (e == 0) {
      auto* copy = new (std::nothrow) std::uint8_t[kRestoreReference + n]();
      if (!copy) e = zerr::kNoMemory;
      if (copy) {
        std::memcpy(copy, job.rec, kRestoreReference);
        std::memcpy(copy + kRestoreReference, ref, n);
        zbits::PutLE32(copy, std::uint32_t(kRestoreReference + n));
        for (std::size_t at : {offsetof(RestoreParams, target), offsetof(RestoreParams, result),
                               offsetof(RestoreParams, archive)})
          zbits::PutLE32(copy + at, 0);
        std::memset(copy + offsetof(RestoreParams, password), 0, 16);
        std::memcpy(copy + offsetof(RestoreParams, password), password.text(), strnlen(password.text(), 14));
        StashPassword(reinterpret_cast<char*>(copy + offsetof(RestoreParams, password)), 16);
        delete[] op->record;
        op->record = copy;
        op->length = std::uint32_t(kRestoreReference + n);
        op->converted = 1;
      }
    }
  }
  // Every record is read and checked before the target is touched, so a
  // damaged archive or a wrong password leaves the target as it was.
  if (e == 0) e = PassOverRecords(&job, nullptr);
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
  job.archive->Close();
  if (e == 0) zbits::PutLE32(job.rec + offsetof(RestoreParams, result), job.target->GetHandle());
  return e;
}

// ---- integrity ----

EngineError IntegrityAction(CStep* step, void* record, std::uint32_t length) {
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
  ZRETURN_IF_ERROR(OpenRestoreArchive(&job, length, password.text()));
  const EngineError e = job.archive->Verify();
  job.archive->Close();
  return e;
}

// ---- size prediction ----

// The archive of a sample of the partition's used blocks, made in a scratch
// folder and removed: its size over the bytes given is the ratio the
// archive library reaches on this data (num / den; 1 / 1 when nothing was
// measured).
EngineError MeasureRatio(CStep* step, CPartitionBase* source, std::uint8_t level, std::uint32_t samples,
                         std::uint64_t* num, std::uint64_t* den) {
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
      const std::uint64_t total = UsedImageSectors(&image, blockSectors);
      const std::uint64_t window = std::uint64_t{blockSectors} * samples;
      if (samples && window < total) options.sampleEvery = total / window;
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

EngineError PredictAction(CStep* step, void* record, std::uint32_t length) {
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
  if (flags & (kBackupMbr | kBackupFirstTrack)) {
    bytes = std::uint64_t{blockSectors} * 512;
  } else {
    CPartitionBase* source = AsPartition(object);
    // Disks, extended partitions and increments are not estimated here.
    if (!source || source->IsFreeSpace() || source->IsExtended() || (flags & kBackupIncremental)) return kNotSupported;
    const std::uint8_t level = std::uint8_t(std::min<std::uint8_t>(rec[offsetof(BackupParams, level)], 9));
    std::uint8_t mode = rec[offsetof(BackupParams, estimateMode)];
    std::uint64_t used = source->GetUsedSectors();
    if (!source->IsFormatted()) {
      used = source->GetSectorCount();
      mode = 2;
    }
    if (mode == 1 || mode == 2 || level == 0) {
      bytes = EstimateByRatio(used, level, mode, blockSectors);
    } else {
      std::uint64_t num = 1, den = 1;
      if (MeasureRatio(step, source, level, mode == 3 ? 10 : 0, &num, &den) == 0)
        bytes = (used * num / den + blockSectors) * 512;
      else
        bytes = (std::uint64_t{source->GetSectorCount()} + blockSectors) * 512;
    }
  }
  zbits::PutLE64(rec + offsetof(BackupParams, predictedBytes), bytes);
  return 0;
}

}  // namespace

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

EngineError PartitionArchiveAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op) {
  switch (code) {
    case 274: return BackupAction(step, record, length, op);
    case 272:
    case 273: return RestoreAction(step, code, record, length, op);
    case 294: return IntegrityAction(step, record, length);
    case 297: return PredictAction(step, record, length);
    default: return kNotSupported;
  }
}

void RegisterPartitionArchiveActions() { SetArchiveActionHandler(PartitionArchiveAction); }

}  // namespace backup
