// The restore of a disk archive onto a disk: its MBR, first track, layout
// or the whole disk.
#include "backup/partition/RestoreJob.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveInfo.h"
#include "backup/partition/ArchiveRecords.h"
#include "bio/BlockDevices.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/BootConfig.h"
#include "engine/model/DynamicVolume.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionRecord.h"
#include "fdisk/src/TableIo.h"
#include "platform/trannic/TrannicRecords.h"

namespace backup {

namespace {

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

constexpr EngineError kPlacementPastEnd = merr::kBadPartitionOrder;
// "There is crosslink with backup vorlane. You should delete backup vorlane before this operation"
constexpr EngineError kVorlaneCrosslink = 69677;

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
  // Written, each volume's records are read twice: checked, then written.
  const CVolumeShares shares(flat, write ? 2 : 1);
  for (std::size_t i = 0; i < children.size(); ++i) {
    DiskChild& c = children[i];
    LogMessage(0, 646, c.archive->GetFileName() ? c.archive->GetFileName() : "");
    CArchive* opened = nullptr;
    ZRETURN_IF_ERROR(job->archive->ReopenChild(c.archive, &opened, true));
    c.archive = opened;
    RestoreJob check;
    check.step = job->step;
    check.rec = job->rec;
    check.archive = opened;
    TakeArchivedSizes(&check);
    shares.Place(&check, i, 0);
    // Read whole only when the disk is written. A place too small for the
    // held-back sectors would be refused only once the disk is cleared.
    EngineError e = check.archivedSectors != c.record.sectorCount ? kInvalidArchive
                    : c.size <= kHeldHead + kHeldTail              ? kNotSupported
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
  for (std::size_t i = 0; i < children.size(); ++i) {
    DiskChild& c = children[i];
    if (e) break;
    RestoreJob child;
    child.step = job->step;
    child.rec = job->rec;
    child.archive = c.archive;
    e = c.archive->Open();
    if (e) break;
    TakeArchivedSizes(&child);
    shares.Place(&child, i, 1);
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

}  // namespace

// The data records of a disk archive, each onto its own sectors of the
// disk, clipped at its end (and at `limit`); with keepTable the current partition table
// and signature stay in sector 0. Checked first without writing.
EngineError WriteDiskRecords(CHardDisk* disk, CArchive* a, bool keepTable, bool write, std::uint64_t limit,
                             const SectorRuns* keepOut) {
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

// The sizes a restore job takes from its archive's object record.
void TakeArchivedSizes(RestoreJob* job) {
  job->archivedSectors = zbits::GetLE32(job->archive->GetObjectRecord() + 20);
  job->usedSectors = job->archive->IsSectorBySector() ? job->archivedSectors
                                                       : zbits::GetLE32(job->archive->GetObjectRecord() + 56);
}

CVolumeShares::CVolumeShares(const std::vector<CArchive*>& volumes, int passes) : m_passes(passes > 0 ? passes : 1) {
  for (CArchive* a : volumes) {
    RestoreJob sizes;
    sizes.archive = a;
    TakeArchivedSizes(&sizes);
    // A volume without data still takes a step of its own.
    const double data = double(std::max<std::uint64_t>(std::min(sizes.usedSectors, sizes.archivedSectors), 1));
    m_before.push_back(m_total);
    m_data.push_back(data);
    m_total += data;
  }
  if (CProgressSink* sink = CurrentProgressSink()) sink->OwnOperationPercent();
}

void CVolumeShares::Place(RestoreJob* job, std::size_t volume, int pass) const {
  if (volume >= m_data.size() || m_total <= 0) return;
  const double all = m_total * m_passes;
  job->progressStart = float(100.0 * (std::min(pass, m_passes - 1) * m_total + m_before[volume]) / all);
  job->progressShare = float(100.0 * m_data[volume] / all);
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

// The sectors a first track may be written to: the track, short of the
// first partition (or extended table) that begins inside it.
std::uint64_t FirstTrackRoom(CHardDisk* disk) {
  std::uint64_t room = std::max<std::uint32_t>(disk->GetSectorsPerTrack(), 1);
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false))
    if (!p->IsFreeSpace()) room = std::min<std::uint64_t>(room, std::max<std::uint64_t>(p->GetFirstSector(), 1));
  return room;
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

}  // namespace backup
