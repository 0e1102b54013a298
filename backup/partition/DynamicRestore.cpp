// Restores into the volumes of a dynamic disk, whose LDM database is never
// rewritten.
#include "backup/partition/RestoreJob.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveInfo.h"
#include "backup/driver/NtfsGrow.h"
#include "backup/partition/DynamicDisk.h"
#include "backup/partition/ImageWriters.h"
#include "bio/BlockDevices.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Step.h"
#include "engine/model/DynamicVolume.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "platform/trannic/TrannicRecords.h"

namespace backup {

namespace {

constexpr std::uint64_t kLdmPrivateHeader = 6;  // the sector of a dynamic MBR disk's private header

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

}  // namespace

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
  // Every record is checked before the volume is touched; with the image
  // written after it, the two passes share the progress.
  const bool twoPasses = code == 272 && engine::IsRealMode() && image;
  if (twoPasses) job->HalveProgress();
  ZRETURN_IF_ERROR(PassOverRecords(job, nullptr));
  if (twoPasses) job->NextProgressHalf();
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
  const CVolumeShares shares(children, 2);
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
    shares.Place(&check, i, 0);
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
    shares.Place(&child, i, 1);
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

}  // namespace backup
