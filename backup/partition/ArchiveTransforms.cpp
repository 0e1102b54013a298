// Archives made from archives: transformed (a new compression, volume
// size, password), rearranged, and merged.
#include "backup/partition/PartitionArchiveInternal.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/cd/ArcCdFile.h"
#include "backup/cd/DiscSets.h"
#include "backup/partition/ArchiveRecords.h"
#include "bio/TimeUtil.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "platform/trannic/TrannicRecords.h"

namespace backup {

namespace {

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
  std::uint8_t* rec = RecordBytes(record);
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
  std::uint8_t* rec = RecordBytes(record);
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
  std::uint8_t* rec = RecordBytes(record);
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

}  // namespace backup
