// The restore request: its archive opened and checked, then handed to the
// partition, dynamic-volume, disk or merged restore; and the integrity check.
#include "backup/partition/RestoreJob.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "backup/archive/Archive.h"
#include "backup/driver/BootCode.h"
#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/FileCopyRestore.h"
#include "backup/partition/ImageWriters.h"
#include "backup/partition/MergedRestore.h"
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
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionRecord.h"
#include "platform/trannic/TrannicRecords.h"
#include "winboot/UniversalRestore.h"

namespace backup {

namespace {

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

// The settings may ask for the program's own NTFS boot code on every NTFS
// volume written (the boot area of one that is no NTFS is left alone).
EngineError RefreshBootCode(ZYNK::CRWBlock* device) {
  LayoutSettings settings;
  CopyCurrentSettings(&settings);
  if (!settings.vistaNtfsBootCode) return 0;
  return MapDriverResult(UpdateNtfsBootCode(device, ZYNK_GetMemoryManager(), 1));
}

// The disk objects a target's device writes through: its own and its
// origin's (the device belongs to the partition the steps descend from);
// for a dynamic volume every member's too.
std::vector<CHardDisk*> WrittenDisks(CPartitionBase* target) {
  std::vector<CHardDisk*> disks;
  auto add = [&](CPartitionBase* p) {
    for (CPartitionBase* q : {p, p->GetOrigin()})
      if (CHardDisk* d = q ? q->GetDisk() : nullptr; d && std::find(disks.begin(), disks.end(), d) == disks.end())
        disks.push_back(d);
  };
  add(target);
  if (CDynamicVolume* volume = AsDynamicVolume(target))
    if (CPartitionBase* const* members = volume->FindMemberPartition())
      for (CPartitionBase* const* m = members; *m; ++m) add(*m);
  return disks;
}

// While a restore writes, its disks take its writes without a flush each:
// the held-back device syncs at each of its steps and the target is synced
// before the mark goes, which is all the order a cut needs.
class CLazyTargetWrites {
 public:
  explicit CLazyTargetWrites(CPartitionBase* target) : m_disks(WrittenDisks(target)) {
    for (CHardDisk* d : m_disks) d->SetLazyWrites(true);
  }
  ~CLazyTargetWrites() {
    for (CHardDisk* d : m_disks) d->SetLazyWrites(false);
  }
  CLazyTargetWrites(const CLazyTargetWrites&) = delete;
  CLazyTargetWrites& operator=(const CLazyTargetWrites&) = delete;

 private:
  std::vector<CHardDisk*> m_disks;
};

// Writes the restored data onto the target through a device that holds its
// identifying sectors back: a durable mark first, those sectors zeroed,
// the data, then those sectors, each step synced. A restore that fails
// leaves them zeroed and its mark in place, saying how it ended; one whose
// table entry comes after its data keeps its mark, which says the data is
// whole.
EngineError WriteHeldBack(RestoreJob* job, const std::function<EngineError(ZYNK::CRWBlock*)>& write) {
  CPartitionBase* target = job->target;
  if (target->GetSectorCount32() <= kHeldHead + kHeldTail) return kNotSupported;
  ZYNK::CRWBlock* device = target->OpenRWBlock(0, 0);
  if (!device) return target->GetLastError() ? target->GetLastError() : zerr::kInternal;
  const char* name = job->archive->GetFileName();
  const EngineError marked = WriteRestoreMark(target, name);
  EngineError e = marked;
  {
    CLazyTargetWrites lazy(target);
    {
      CHeldBackBlock held(device, target->GetSectorCount32(), kHeldHead, kHeldTail);
      ZYNK::CRWBlock::CBlockSize bySector(&held, 512);
      if (e == 0) e = MapDriverResult(held.Zero());
      if (e == 0) e = write(&held);
      if (e == 0) e = MapDriverResult(held.Commit());
    }
    if (e == 0) e = RefreshBootCode(device);
  }
  target->ReleaseRWBlock();
  if (e == 0) e = SyncTarget(target);
  if (marked != 0) return e;
  // The next start must not take a failure for a power loss.
  if (e != 0) {
    (void)WriteRestoreMark(target, name, kRestoreWritingData, e);
    return e;
  }
  return job->markUntilTable ? WriteRestoreMark(target, name, kRestoreWritingTable) : RemoveRestoreMark(target);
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
  job.rec = RecordBytes(record);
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
  // each record as it writes it: the table takes the partition only after
  // the last one (a damaged archive leaves the table as it was).
  const bool overwrites = !job.target->IsFreeSpace() || (flags & kRestoreAsIs);
  const bool checkFirst = e == 0 && !checked && (code == 273 || (engine::IsRealMode() && overwrites));
  // The check pass and the pass that writes the image share the progress.
  const bool twoPasses = checkFirst && code == 272 && (inPlace || !place.byFiles);
  if (twoPasses) job.HalveProgress();
  if (checkFirst) e = PassOverRecords(&job, nullptr);
  if (twoPasses) job.NextProgressHalf();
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

// The archive of a restore onto a partition or (diskArchive) a disk.
EngineError OpenRestoreArchive(RestoreJob* job, std::uint32_t length, const char* password, bool diskArchive) {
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
  // The share done is what the records read so far hold of what all of
  // them hold: counted by an earlier pass, else by the archives' indexes,
  // else what each archive's volume uses (the archived partition's sectors
  // for a sector-by-sector image), which a pass may pass, so the figure
  // stops short of its end until the last record is in.
  std::uint64_t total = job->recordSectors;
  for (std::size_t i = 0; job->recordSectors == 0 && i < sources.size(); ++i) {
    std::uint64_t n = 0;
    if (naArchStoredSectors(sources[i], &n) != 0) n = job->usedSectors;
    total += n;
  }
  if (total == 0) total = 1;
  const float start = job->progressStart, share = job->progressShare;
  const auto report = [&](float part) {
    if (CProgressSink* sink = CurrentProgressSink()) sink->SetOperationPercent(std::min(start + share * part, 100.0f));
  };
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
    report(done < total ? float(done * 100 / total) / 100.0f : 0.99f);
  }
  // An archive of a volume with data in use that holds no data at all
  // would leave the target empty: it is refused before anything is
  // written (the check pass runs first).
  if (done == 0 && job->usedSectors != 0) return kInvalidArchive;
  job->recordSectors = done;
  report(1.0f);
  return 0;
}

// Rewinds the archive for a second ordered pass.
EngineError Reopen(CArchive* a) {
  while (a->GetOpenCount() > 1) a->Close();
  ZRETURN_IF_ERROR(a->Close());
  return a->Open();
}

// The data records of the archive onto the target.
EngineError WriteRestoreData(RestoreJob* job) {
  return WriteHeldBack(job, [&](ZYNK::CRWBlock* held) { return PassOverRecords(job, held); });
}

// The archive's volume copied file by file onto the target, formatted anew.
EngineError WriteRestoreFiles(RestoreJob* job) {
  CHardDisk* disk = job->target->GetDisk();
  if (!disk) return kBadParam;
  // What a copy by files cannot keep, said before it starts: an NTFS copy
  // keeps data, named streams, security descriptors, second names,
  // sparseness, compression, attributes and times, not these.
  if (CProgressSink* sink = CurrentProgressSink())
    if (job->archive->GetObjectRecord()[offsetof(PartitionRecord, fsKind)] == kFsNtfs)
      sink->LogText("Restoring by copying files: short names, reparse points and object identifiers are not kept");
  return WriteHeldBack(job, [&](ZYNK::CRWBlock* held) {
    CNoCancelScope noCancel;
    return CopyFilesFromArchive(job->archive, held, std::uint16_t(disk->GetSectorsPerTrack()),
                                std::uint16_t(disk->GetHeads()), job->target->GetHiddenSectors());
  });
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

EngineError RestoreAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op) {
  return RestoreWork(step, code, record, length, op, false);
}

EngineError IntegrityAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record) return kBadParam;
  if (length < kRestoreParamsMinimum) return kTooSmall;
  RestoreJob job;
  job.step = step;
  job.rec = RecordBytes(record);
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

EngineError RestoreMember(CStep* step, std::int32_t code, std::uint8_t* record, std::uint32_t length, bool checked) {
  return RestoreWork(step, code, record, length, nullptr, checked);
}

}  // namespace backup
