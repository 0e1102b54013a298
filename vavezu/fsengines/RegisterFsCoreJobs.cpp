// The core's jobs as the partition objects reach them (engine/model/
// FsServices.h): format, resize with restart support around the job and the
// table that follows it, check, label and parameters, with what each engine
// row offers as the capabilities.
#include <cstring>
#include <iterator>
#include <new>

#include "common/Packed.h"
#include "engine/model/FsServices.h"
#include "engine/model/ModelErrors.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/DefragRecords.h"
#include "vavezu/fat/FatRestartServices.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/ext2/Ext3DriverServices.h"
#include "vavezu/ntfs/NtfsDriverServices.h"
#include "vavezu/fsengines/FsEngineTable.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/ntfs/NtfsDefrag.h"
#include "vavezu/fsengines/FsLabels.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/SurfaceScan.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/NtfsMerge.h"

namespace {

std::uint32_t Format(PartitionRecord* r) { return FormatPartition(r); }

std::uint32_t Label(const PartitionRecord* r, const char* label) {
  return static_cast<std::uint32_t>(SetPartitionLabel(r, label));
}

// A job that rewrites a volume where it lies is wrapped as the sector mover
// wraps a move: the job header (disk, start, new size, type, state) first,
// restart support opened before the job's first write, the table written
// while it still stands, so that a power loss anywhere is finished at the
// next start and the table then follows the header.
template <typename Job>
EngineError RunRestartable(const PartitionRecord* r, std::uint32_t first, std::uint32_t sectors, std::uint8_t extra,
                           std::uint8_t option, bool restartable, PartitionCommitFn commit, void* context, Job job) {
  if (!restartable) {
    const EngineError e = job();
    if (e != zerr::kSuccess) return e;
    return commit ? commit(context) : zerr::kSuccess;
  }
  const std::uint8_t state = static_cast<std::uint8_t>(((r->flagsA & kPrActive) ? kRestartMakeActive : 0) |
                                                       ((r->flagsA & kPrHidden) ? kRestartHide : 0) | extra);
  RestartSetJob(r->biosDisk, first, first, sectors, r->typeId, option, state);
  const bool outermost = RestartDepth() == 0;
  const bool wrapped = !outermost || RestartOpenBootDisk() == 0;
  if (wrapped) RestartEnterJob();
  const EngineError done = job();
  // A job that stopped after its first write keeps its record: only the
  // next start can finish it.
  const bool pending = done != zerr::kSuccess && RestartRecord().jobKind == fscore::kJobResize;
  EngineError e = done != zerr::kSuccess ? done : (commit ? commit(context) : zerr::kSuccess);
  if (wrapped) RestartLeaveJob();
  if (!wrapped || pending) return e;
  // The volume has its new size but the table could not follow: the header
  // stays for the next start, which writes it.
  if (done == zerr::kSuccess && e != zerr::kSuccess) return e;
  // Done, or stopped with nothing left half done: the header goes (a job of
  // a larger operation leaves the record to the operation's goal).
  FatRestartServices()->invalidateJobHeader();
  if (outermost && RestartRemove() && e == zerr::kSuccess) e = CoreCodeToError(fscore::kCodeIoError);
  return e;
}

EngineError Resize(PartitionRecord* r, bool restartable, PartitionCommitFn commit, void* context) {
  return RunRestartable(r, r->firstSector, r->sectorCount, 0, 0, restartable, commit, context,
                        [r] { return ResizePartitionFs(r, nullptr, nullptr); });
}

// Two NTFS volumes of one disk, the kept one's root staying the root; the
// merged partition spans from the lower start to the higher one's end.
EngineError Merge(const PartitionRecord* keep, const PartitionRecord* join, const char* folder, bool apply,
                  std::uint8_t thenKind, PartitionCommitFn commit, void* context) {
  if (!keep || !join || !folder || thenKind > kMergeThenFat32) return zerr::kBadParameter;
  auto ntfs = [](std::uint8_t k) { return k == fscore::kFsNtfs || k == fscore::kFsNtfsAlias; };
  if (!ntfs(keep->fsKind) || !ntfs(join->fsKind) || keep->biosDisk != join->biosDisk) return zerr::kInvalidOpcode;
  const PartitionRecord* low = keep->firstSector < join->firstSector ? keep : join;
  const PartitionRecord* high = low == keep ? join : keep;
  const std::uint64_t end = std::uint64_t{high->firstSector} + high->sectorCount;
  if (high->firstSector < std::uint64_t{low->firstSector} + low->sectorCount || end > 0xFFFFFFFFull)
    return zerr::kBadParameter;
  if (!apply) return zerr::kSuccess;
  PartitionRecord over = *low;
  over.sectorCount = static_cast<std::uint32_t>(end - low->firstSector);
  FsJobParams job;
  InitJobParams(&over, &job);
  const bool restartable = !(job.modes & fscore::kModeFast);
  const EngineError e =
      RunRestartable(keep, over.firstSector, over.sectorCount, kRestartJoinNext, thenKind, restartable, commit, context,
                     [&] { return NtfsMergeVolumes(&job, keep->firstSector, join->firstSector, folder); });
  NtfsMergeDone();
  return e;
}

// An ext3 format needs the driver's journal calls, an NTFS format the
// driver's formatter.
bool CanFormat(std::uint8_t kind, const FsEngineOps& row) {
  if (kind == fscore::kFsExt3) return Ext3JournalsAvailable();
  if (kind == fscore::kFsNtfs || kind == fscore::kFsNtfsAlias) return NtfsFormatAvailable();
  return row.format != nullptr;
}

std::uint32_t Capabilities(std::uint8_t kind) {
  const FsEngineOps* row = FindFsEngine(kind);
  if (!row) return 0;
  // The FAT and ext2/ext3 resizes copy onto another place reading the
  // source only (NTFS's shrinks its source first).
  const bool copies = fscore::IsFat(kind) || kind == fscore::kFsExt2 || kind == fscore::kFsExt3;
  return (CanFormat(kind, *row) ? kFsCanFormat : 0) | (row->resize ? kFsCanResize : 0) | (row->check ? kFsCanCheck : 0) |
         (row->writeLabel || kind == fscore::kFsHpfs ? kFsCanLabel : 0) | (row->defragment ? kFsCanDefragment : 0) |
         (row->resize && copies ? kFsCanCopyResize : 0);
}

EngineError CopyResize(const PartitionRecord* source, const PartitionRecord* target) {
  if (!source || !target) return zerr::kBadParameter;
  if (!(Capabilities(source->fsKind) & kFsCanCopyResize)) return zerr::kInvalidOpcode;
  PartitionRecord job = *source;
  return ResizePartitionFs(&job, nullptr, target);
}

// The conversions the resize members carry out, as each file system's row
// lists them; ext2 and ext3 turn into each other through the driver's
// journal calls.
bool CanConvert(std::uint8_t from, std::uint8_t to) {
  const FsEngineOps* row = FindFsEngine(from);
  if (!row || to >= fscore::kFsTypeCount || !(row->convertsTo & FsConvertBit(to))) return false;
  if ((from == fscore::kFsExt3 || to == fscore::kFsExt3) && !Ext3JournalsAvailable()) return false;
  return true;
}

EngineError Defragment(PartitionRecord* r, std::uint32_t flags) {
  const DefragOptions options = DefragOptionsFromRequest(flags);
  return DefragmentPartitionFs(r, &options, false);
}
EngineError DefragmentNtfs(PartitionRecord* r, std::uint32_t flags) { return DefragmentNtfsVolume(r, flags); }

EngineError ProtectNtfsDefrag(const PartitionRecord* r, std::uint8_t ordering, EngineError (*run)(void*),
                              void* context) {
  if (!r || !run) return zerr::kBadParameter;
  FsJobParams job;
  InitJobParams(r, &job);
  if (job.fsType != fscore::kFsNtfs) return run(context);
  return NtfsProtectDriverDefrag(&job, ordering, run, context);
}

EngineError SetVersion(const PartitionRecord* r, std::uint16_t version) {
  return NtfsSetVersion(r->biosDisk, r->firstSector, r->sectorCount, version);
}
EngineError QueryVersion(const PartitionRecord* r, std::uint16_t* version) {
  return NtfsQueryVersion(r->biosDisk, r->firstSector, r->sectorCount, version);
}

EngineError TestSurface(std::uint8_t disk, std::uint64_t first, std::uint64_t count) {
  return CoreCodeToError(SurfaceTest(disk, first, count));
}

EngineError UsedBlocks(const PartitionRecord* r, std::unique_ptr<std::uint8_t[]>* map, std::uint32_t* blocks) {
  if (!r || !map || !blocks) return zerr::kBadParameter;
  std::uint32_t dataStart = 0, count = 0;
  const std::uint8_t* bits = nullptr;
  FsVolumeInfo* info = nullptr;
  const int code = GetUsedBlockMap(nullptr, r, &dataStart, &bits, &count, &info, 0);
  if (code != 0) {
    const auto c = static_cast<std::uint32_t>(code);
    if (c > 0xFFFF) return c;
    return c == fscore::kCodeUnknownFs ? merr::kFsNotSupported : CoreCodeToError(c);
  }
  const std::uint32_t bytes = (count + 7) / 8;
  std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[std::size_t{bytes} + 9]());
  if (out && bits) {
    zbits::PutLE32(out.get() + 4, count);
    std::memcpy(out.get() + 8, bits, bytes);
  }
  CloseFsVolume(info);
  if (!out) return zerr::kNoMemory;
  if (!bits) return zerr::kInternal;
  *map = std::move(out);
  *blocks = count;
  return zerr::kSuccess;
}

const FsJobServices kJobs = {Format,     Resize,       CheckPartitionFs, Label,      QueryFsParams, Capabilities,
                             CanConvert, Defragment,   SetVersion,       QueryVersion, CopyResize, TestSurface,
                             UsedBlocks, CheckFatLayout, DefragmentNtfs, Merge, ProtectNtfsDefrag,
                             CheckPartitionFsResize};

}  // namespace

void RegisterFsCoreJobs() { SetFsJobServices(&kJobs); }
void UnregisterFsCoreJobs() { SetFsJobServices(nullptr); }
