// The predicted size of a backup: by the ratio table, by a sample made in a
// scratch folder, or by a counting run.
#include "backup/partition/PartitionArchiveInternal.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/DynamicDisk.h"
#include "backup/partition/ImageWriters.h"
#include "backup/partition/IncrementEstimate.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "platform/trannic/TrannicRecords.h"

namespace backup {

namespace {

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
        options.changes = ChangesAgainstBase(base);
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

}  // namespace

// The predicted archive size of one partition: by the ratio table, or by
// a counting run over samples of its used blocks. An increment on a base
// (ready for random reads) counts only the blocks that differ from it, as
// the increment's own writer decides; an image made sector by sector is
// then estimated by the table.
std::uint64_t EstimatePartitionBytes(CStep* step, CPartitionBase* source, std::uint8_t level, std::uint8_t mode,
                                     std::uint32_t blockSectors, trannic::CHDArchive* base,
                                     bool baseSectorImage) {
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

EngineError PredictAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record) return kBadParam;
  if (length <= kBackupPath) return kTooSmall;
  std::uint8_t* rec = RecordBytes(record);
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

}  // namespace backup
