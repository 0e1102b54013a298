// The backup of a disk: its MBR, first track, layout, or the whole disk
// with one partition archive per volume, into files or onto discs.
#include "backup/partition/PartitionArchiveInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveInfo.h"
#include "backup/cd/ArcCdFile.h"
#include "backup/cd/DiscSets.h"
#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/DiskArchiveDisc.h"
#include "backup/partition/DynamicDisk.h"
#include "backup/partition/ImageWriters.h"
#include "bio/TimeUtil.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionRecord.h"
#include "platform/trannic/TrannicRecords.h"

namespace backup {

namespace {

constexpr std::uint8_t kFreeSpaceArchiveKind = 9;
// An EBR chain is followed at most this far.
constexpr std::uint32_t kMaxExtendedTables = 256;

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

// The hidden backup partition is left out of disk operations (it stays
// where it is) unless the settings make it a volume like the others.
bool VorlaneAsVolume() {
  LayoutSettings settings{};
  CopyCurrentSettings(&settings);
  return settings.optionBits39 & zlayout::kVorlaneAsVolume;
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

}  // namespace

EngineError BuildDiskHeader(CHardDisk* disk, const std::uint8_t* rec, std::uint32_t length, std::uint8_t kind,
                            bool sectorImage, bool hasPassword, std::uint32_t blockSectors,
                            const std::vector<PartitionRecord>& records,
                            const std::vector<std::vector<std::uint8_t>>& refs,
                            const std::vector<std::uint8_t>& typeGuids, std::vector<std::uint8_t>* out,
                            bool onDiscs) {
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

namespace {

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

}  // namespace

EngineError DiskBaseVolumes(CStep* step, const std::uint8_t* rec, std::uint32_t length, const char* password,
                            std::vector<BaseVolume>* out) {
  out->clear();
  std::unique_ptr<CArchive> base;
  ZRETURN_IF_ERROR(OpenArchiveAtBasePath(step, rec, length, password, &base));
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

}  // namespace backup
