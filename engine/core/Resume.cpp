#include "engine/core/Resume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "bio/TextLog.h"
#include "engine/core/Commit.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineStart.h"
#include "engine/core/EngineState.h"
#include "engine/core/MergeActions.h"
#include "engine/core/Progress.h"
#include "engine/core/RestartServices.h"
#include "engine/core/Step.h"
#include "engine/model/DataMove.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/FsObject.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "engine/model/TypeIds.h"
#include "vossel/vossel.h"

namespace {

constexpr int kQuestionResume = 4;
constexpr std::uint32_t kMsgRebuilding = 647;
// What a declined resume did, for the log and the user interface's log.
constexpr std::uint32_t kMsgFinishedAllTheSame = 2435;
constexpr std::uint32_t kMsgNotFinished = 2436;
// The action code of the resume's one step.
constexpr std::int32_t kResumeActCode = 6;


// One step: {length 16, count 1, entry kResumeActCode, 0}.
const std::uint8_t kResumeStepList[16] = {16, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};

std::unique_ptr<CProgressSink> g_resumeSink;

// The start goes on whatever fails here, so every failure is left in the
// engine's logs.
void LogFailure(const char* what, EngineError e) {
  char line[256];
  if (e != zerr::kSuccess)
    std::snprintf(line, sizeof line, "Resuming the interrupted operation: %s (error %u)", what,
                  static_cast<unsigned>(e));
  else
    std::snprintf(line, sizeof line, "Resuming the interrupted operation: %s", what);
  DebugLogPrintf("%s\n", line);
  if (CProgressSink* sink = CurrentProgressSink()) sink->LogText(line);
}

// The header comes from the disk: it must name a disk of the computer and
// a range on it before the table is changed after it.
bool HeaderFitsDisk(const RestartJobHeader& h, const CHardDisk* disk) {
  if (h.newSectorCount == 0 || h.newFirstSector == 0) return false;
  if (UnhiddenTypeId(h.typeId) == 0 || IsExtendedTypeId(h.typeId)) return false;
  const std::uint64_t end = std::uint64_t{h.newFirstSector} + h.newSectorCount;
  return end <= disk->GetSectorCount() && h.oldFirstSector < disk->GetSectorCount();
}

void MakeOnlyActive(CHardDisk* disk, CPartitionBase* partition) {
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, false, true); p; p = disk->GetNextPartition(p, false, true))
    if (p != partition && p->IsPrimary() && p->IsActive()) p->SetActive(false);
  partition->SetActive(true);
}

// The partition is still where the job found it: it takes its new place.
// The restart record stands meanwhile (the table lands in sector 0 beside
// the boot program, whose removal keeps it).
EngineError UpdateInPlace(CHardDisk* disk, CPartitionBase* p, const RestartJobHeader& h, bool* rebuild) {
  EngineError e = zerr::kSuccess;
  // A merge's second partition lies inside the span: it goes first (it may
  // be gone already when the table was written before the power loss).
  if (h.state & kRestartJoinNext) {
    // The volumes are joined: the merge that restart.log holds for a power
    // loss in its conversions is done, and is not replayed.
    const EngineError d = DropFirstRestartRecord(mergeact::kMergeActionCode, mergeact::IsResumableMergeRecord, nullptr);
    if (d != 0) LogFailure("the finished merge could not be taken out of restart.log", d);
    const std::uint64_t end = std::uint64_t{h.newFirstSector} + h.newSectorCount;
    for (CPartitionBase* q = disk->GetNextPartition(nullptr, false, true); q && e == 0;) {
      CPartitionBase* next = disk->GetNextPartition(q, false, true);
      if (q != p && !q->IsFreeSpace() && !q->IsExtended() && q->GetFirstSector() > h.newFirstSector &&
          q->GetFirstSector() < end)
        e = disk->DeletePartition(q, 0);
      q = next;
    }
    if (e != 0) {
      LogFailure("the merged partition's second entry could not be removed", e);
      return e;
    }
  }
  e = p->SetBounds(h.newFirstSector, h.newFirstSector + h.newSectorCount - 1, 0);
  if (e != 0) {
    // The data lies at the new place: what the table needs is logged.
    char what[160];
    std::snprintf(what, sizeof what, "the partition at sector %u could not take its new place at %u (%u sectors)",
                  h.oldFirstSector, h.newFirstSector, h.newSectorCount);
    LogFailure(what, e);
    return e;
  }
  // A job that changed the file system (a conversion) was looked at half
  // done when the model was built: the model is built again after it.
  const std::uint8_t typeBefore = p->GetTypeId();
  // A FAT type id follows the kind and size of the volume: the finished one
  // is read first, as the uninterrupted job reads it before its table.
  if (IsFatTypeId(h.typeId)) {
    (void)p->StorePartitionRecord();
    p->GetPartitionRecord(nullptr);
  }
  e = p->SetTypeId(p->ChooseTypeId(h.typeId));
  if (e == 0) e = disk->WriteLayout(0);
  // The job changed the volume the model read before it was finished.
  if (e == 0) e = p->StorePartitionRecord();
  if (e != 0) {
    LogFailure("the partition table could not be written", e);
    return e;
  }
  if (p->GetTypeId() != typeBefore) *rebuild = true;
  // Two FAT volumes were merged as NTFS: the merged volume is made the FAT
  // kind the merge named.
  if ((h.state & kRestartJoinNext) && (h.option == kMergeThenFat16 || h.option == kMergeThenFat32)) {
    e = p->CloseAndRemount(0);
    if (e == 0 && !p->IsNtfs()) e = zerr::kInvalidOpcode;
    if (e == 0) e = h.option == kMergeThenFat32 ? p->ConvertNtfsToFat32() : p->ConvertNtfsToFat();
    if (e != 0) LogFailure("the merged volume could not be made FAT again; it stays NTFS", e);
  }
  return e;
}

// The partition has gone from the table: it is created in the free space
// where the job left it.
EngineError CreateAtNewPlace(const RestartServices* rs, CPc* pc, CHardDisk* disk, const RestartJobHeader& h,
                             bool* rebuild) {
  CPartitionBase* space = disk->GetPartitionAtSector(h.newFirstSector);
  if (!space || !space->IsFreeSpace()) {
    LogFailure("the new place of the partition is not free", zerr::kBadParameter);
    return zerr::kBadParameter;
  }
  CPartitionBase* created = nullptr;
  EngineError e;
  if (space->IsPrimary()) {
    e = disk->CreatePrimaryPartition(h.typeId, h.newFirstSector, h.newSectorCount, space, &created);
  } else if (disk->GetExtendedPartition()) {
    e = disk->CreatePartitionAt(h.typeId, h.newFirstSector, h.newSectorCount, &created, 0);
  } else {
    e = zerr::kBadParameter;
  }
  if (e != 0 || !created) {
    char what[160];
    std::snprintf(what, sizeof what, "the partition could not be created at sector %u (%u sectors, type 0x%02X)",
                  h.newFirstSector, h.newSectorCount, h.typeId);
    LogFailure(what, e ? e : zerr::kInternal);
    return e ? e : zerr::kInternal;
  }
  auto record = std::make_unique<PartitionRecord>();
  std::memset(record.get(), 0, sizeof *record);
  if (created->GetPartitionRecord(record.get()) == 0 && created->GetFsObject())
    created->GetFsObject()->SetRecord(record.get(), nullptr);
  if (h.state & kRestartMakeActive) MakeOnlyActive(disk, created);
  if (h.state & kRestartHide) created->Hide();
  e = disk->WriteLayout(0);
  if (e != 0) {
    LogFailure("the partition table could not be written", e);
    return e;
  }
  // A move keeps the partition's size, so the old size is the job's.
  if (IsRealMode() && rs->fixBootConfigForMovedPartition) {
    const EngineError b = rs->fixBootConfigForMovedPartition(pc, h.oldFirstSector, h.newSectorCount, created);
    if (b != 0) LogFailure("the boot configuration could not follow the partition", b);
  }
  *rebuild = true;
  return zerr::kSuccess;
}

// What an operation of several jobs has left to do once the job a power
// loss cut is finished: the rest runs as the operation would have run it
// (each job recorded for a restart before its first write), or the log says
// what was not done. A goal that names no place on its disk did not come
// from this engine: `fits` is false and nothing is touched.
EngineError FinishGoal(const StagedGoal& g, bool* fits) {
  CStep* root = engine::RootStep();
  CPc* pc = root ? root->GetPc() : nullptr;
  CHardDisk* disk = pc ? pc->FindDiskByIndex(g.diskIndex) : nullptr;
  *fits = disk && g.goalCount != 0 && std::uint64_t{g.goalFirst} + g.goalCount <= disk->GetSectorCount() &&
          g.startFirst < disk->GetSectorCount();
  if (!*fits) {
    LogFailure("the goal of the interrupted operation does not fit its disk; the rest of it was not done",
               zerr::kFinishedInPart);
    return zerr::kFinishedInPart;
  }
  char what[256] = "";
  EngineError e = zerr::kSuccess;
  engine::EnterRealMode();
  if (g.kind == kStagedExtended) {
    // The logicals the record counts as begun stand at their new places
    // (the one a power loss cut was finished above); the rest move now,
    // the move keeping its count of them in the record.
    CExtendedPartition* ext = disk->GetExtendedPartition();
    e = ext ? disk->MoveExtendedTo(ext, g) : zerr::kFinishedInPart;
    if (e != zerr::kSuccess)
      std::snprintf(what, sizeof what,
                    "the move of the extended partition from sector %u to sector %u was not finished: each logical "
                    "partition stands whole where the power loss left it",
                    g.startFirst, g.goalFirst);
  } else {
    // A moved boundary's two sides run inside the goal's own scope, so that
    // the record keeps the goal until the last side's table is written, and
    // counts the sides as the operation did.
    CStagedOperation staged;
    const bool sides = g.kind == kStagedBoundary || g.kind == kStagedShrunkBoundary;
    if (sides) e = staged.Begin(disk, g);
    staged.Advance(std::max<std::uint32_t>(g.done, 1));
    CPartitionBase* p = disk->GetPartitionByStart(g.goalFirst);
    if (!p || p->IsFreeSpace()) p = disk->GetPartitionByStart(g.startFirst);
    if (e == zerr::kSuccess && (!p || p->IsFreeSpace())) e = zerr::kFinishedInPart;
    // The partition before it gives up the room first.
    if (e == zerr::kSuccess && g.kind == kStagedShrunkBoundary) {
      e = disk->MeetBoundary(p, g.goalFirst);
      staged.Advance(std::max<std::uint32_t>(g.done, 2));
    }
    if (e == zerr::kSuccess) e = disk->MoveResizePartition(p, g.goalFirst, g.goalCount);
    if (e == zerr::kSuccess && g.kind == kStagedBoundary) {
      staged.Advance(std::max<std::uint32_t>(g.done, 2));
      p = disk->GetPartitionByStart(g.goalFirst);
      e = p ? disk->MeetBoundary(p, g.goalFirst) : zerr::kFinishedInPart;
    }
    if (e != zerr::kSuccess)
      std::snprintf(what, sizeof what, "the partition that stood at sector %u was not brought to sector %u with %u "
                    "sectors%s", g.startFirst, g.goalFirst, g.goalCount,
                    g.kind == kStagedBoundary ? ", nor the partition before it to meet it"
                    : g.kind == kStagedShrunkBoundary ? ", nor the partition before it to end there" : "");
    e = staged.End(e);
  }
  engine::LeaveRealMode();
  if (e != zerr::kSuccess) LogFailure(what, e);
  return e;
}

// A model built again inside the resume finds the record still standing.
bool g_resuming = false;

}  // namespace

EngineError FixLayoutAfterResume(CStep* root) {
  const RestartServices* rs = GetRestartServices();
  RestartJobHeader h;
  if (!rs->getJobHeader(&h)) return zerr::kSuccess;
  CPc* pc = root ? root->GetPc() : nullptr;
  CHardDisk* disk = pc ? pc->FindDiskByIndex(h.diskIndex) : nullptr;
  if (!disk) {
    LogFailure("the disk of the job is missing", zerr::kBadParameter);
    return zerr::kBadParameter;
  }
  if (!HeaderFitsDisk(h, disk)) {
    rs->invalidateJobHeader();
    LogFailure("the job header does not fit its disk", zerr::kBadParameter);
    return zerr::kBadParameter;
  }
  engine::EnterRealMode();
  bool rebuild = false;
  EngineError e;
  CPartitionBase* p = disk->GetPartitionByStart(h.oldFirstSector);
  CPartitionBase* placed = disk->GetPartitionByStart(h.newFirstSector);
  if (h.newFirstSector != h.oldFirstSector && placed && !placed->IsFreeSpace() &&
      placed->GetSectorCount() == h.newSectorCount) {
    // The job ended after the table was written: it already names the new
    // place (written once more: a GPT's copy at the disk's end may not have
    // followed).
    e = disk->WriteLayout(0);
  } else if (p && !p->IsFreeSpace()) {
    e = UpdateInPlace(disk, p, h, &rebuild);
  } else {
    e = CreateAtNewPlace(rs, pc, disk, h, &rebuild);
  }
  // A table that could not follow keeps the header, and the record with it:
  // the data stands at the new place, and the next start tries again.
  if (e == zerr::kSuccess) rs->invalidateJobHeader();
  engine::LeaveRealMode();
  if (rebuild) {
    LogMessage(0, kMsgRebuilding);
    const EngineError r = InitEngine(kInitReinit);
    if (r != 0) LogFailure("the model could not be built again", r);
    if (e == 0) e = r;
  }
  return e;
}

EngineError ResumeInterruptedOperation(CStep* root) {
  const RestartServices* rs = GetRestartServices();
  if (g_resuming || !rs->isPending()) return zerr::kSuccess;
  // A start with no one to ask (no question handler, not unattended) would
  // take the engine's "no" for the user's and discard the record of a job
  // that may have overwritten its own source: the job stays pending for a
  // start that can ask.
  if (!GetCritAnsHandler() && !engine::IsUnattended()) {
    LogFailure("there is no one to ask whether to finish it; it stays for the next start", zerr::kSuccess);
    return zerr::kSuccess;
  }
  if (CallCritAns(kQuestionResume, 0) == 0) {
    // Declined: the record goes only while the job has left its old volume
    // whole. Past that point the disk holds a volume that only the finished
    // job makes readable again, and the job is finished all the same.
    if (!rs->discardKeepsVolume || rs->discardKeepsVolume()) {
      const EngineError e = rs->discard();
      if (e != 0) {
        LogFailure("the pending record could not be removed", e);
      } else if (const char* text = getMessage(kMsgNotFinished)) {
        LogLineToUser(text, kResumeActCode);
      }
      return e;
    }
    if (const char* text = getMessage(kMsgFinishedAllTheSame)) LogLineToUser(text, kResumeActCode);
  }
  g_resumeSink.reset();
  g_resumeSink.reset(new (std::nothrow) CProgressSink());
  if (g_resumeSink) {
    g_resumeSink->SetFuncs(&DefaultProgressFuncs());
    g_resumeSink->SetStepList(kResumeStepList, sizeof kResumeStepList);
    g_resumeSink->BeginOperations();
  }
  g_resuming = true;
  EngineError e = rs->resume();
  if (e != 0) {
    // The job did not finish: the table keeps pointing where the data
    // was, and the record stays for the next start.
    LogFailure("the job could not be finished", e);
  } else {
    // The record stands until the table follows the job and what the
    // operation has left is done: a power loss meanwhile finds it again.
    // A record that cannot be followed (a table that could not follow, a
    // header or goal that names no place on the disk) stays as it is.
    e = FixLayoutAfterResume(root);
    bool trusted = e == zerr::kSuccess;
    StagedGoal goal;
    if (trusted && rs->getGoal && rs->getGoal(&goal)) e = FinishGoal(goal, &trusted);
    // Else only a job of what the operation had left keeps it: one left half
    // done, or one whose table could not follow (its header kept).
    RestartJobHeader kept;
    if (trusted && !(rs->jobHalfDone && rs->jobHalfDone()) && !rs->getJobHeader(&kept)) {
      const EngineError d = rs->discard();
      if (d != 0) LogFailure("the master boot record could not be restored", d);
      if (e == zerr::kSuccess) e = d;
    }
  }
  g_resuming = false;
  if (g_resumeSink) g_resumeSink->EndOperations();
  g_resumeSink.reset();
  return e;
}
