#include "engine/core/Commit.h"

#include <cstring>
#include <memory>
#include <new>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bio/BlockDevices.h"
#include "bio/Mounts.h"
#include "bio/RestartLog.h"
#include "bio/BioErrors.h"
#include "bio/TextLog.h"
#include "common/Packed.h"
#include "engine/core/ActionTable.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineServices.h"
#include "engine/core/EngineStart.h"
#include "engine/core/EngineState.h"
#include "engine/core/Journal.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/core/StepServices.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionInfo.h"

namespace {

std::unique_ptr<CProgressSink> g_applySink;
ReplayObserver g_replayObserver = nullptr;

// Replaces a file by these bytes so that a crash leaves the old or the new
// contents whole, never a mixture.
EngineError ReplaceFileDurably(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const std::string temp = path + ".new";
  // Queued records may hold secrets (archive passwords): owner only.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return zerr::kCantOpenFile;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    return zerr::kCantOpenFile;
  }
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(::fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return zerr::kWriteFile;
  }
  return zerr::kSuccess;
}

std::vector<std::int32_t> PendingCodes(CStep* last) {
  std::vector<CStep*> chain;
  for (CStep* s = last; s; s = s->Previous()) chain.insert(chain.begin(), s);
  std::vector<std::int32_t> codes;
  for (CStep* s : chain)
    for (PendingOp* op = s->GetQueueHead(); op; op = op->next) codes.push_back(op->action);
  return codes;
}

void StartApplySink(const std::vector<std::int32_t>& codes) {
  g_applySink.reset();
  g_applySink = BeginProgressSink(codes.data(), codes.size());
}

void EndApplySink(EngineError result) {
  if (!g_applySink) return;
  if (result == zerr::kSuccess) {
    g_applySink->SetTotalPercent(100);
    g_applySink->SetSubPercent(100);
    LogMessage(0, 96);
  }
  g_applySink->EndOperations();
  g_applySink.reset();
}

// The BOOT.INI files of the disks the operations marked follow the new
// partition numbering (when that service is linked in).
void PostApplyDiskPass() {
  if (auto pass = GetEngineServices().correctBootIniAfterApply) pass();
}

// Question 271 with its record {action, partition in use, its drive letter
// or a blank}, which the host reaches as a registered buffer.
int AskPartitionInUse(CStep* target, std::int32_t action) {
  std::uint8_t record[9] = {};
  zbits::PutLE32(record, static_cast<std::uint32_t>(action));
  record[8] = ' ';
  CVObject* busy = target->GetBlockingPartition();
  if (IsPartitionObject(busy)) {
    zbits::PutLE32(record + 4, busy->GetHandle());
    auto info = std::make_unique<PartitionInfo>();
    std::memset(info.get(), 0, sizeof *info);
    if (static_cast<CPartitionBase*>(busy)->GetPartitionInfo(info.get()) == zerr::kSuccess) {
      const int letter = GetPartitionDriveLetter(info->deviceNumber.Get());
      if (letter > 0 && letter < 27) record[8] = static_cast<std::uint8_t>(letter + 0x40);
    }
  }
  ZRecordBuffer buffer{record, sizeof record};
  const ZHandle h = RegisterBuffer(&buffer);
  const int answer = CallCritAns(271, static_cast<int>(h));
  UnregisterBuffer(h);
  return answer;
}

EngineError ReplayOne(CStep* target, PendingOp* op) {
  engine::SetBreak(0);
  if (!IsInterruptSafe(op)) engine::SetDataAtRisk(1);
  EngineError e = DispatchStep(target, op->action, op->record, op->length);
  engine::SetDataAtRisk(0);
  if (engine::IsBreak()) e = zerr::kAborted;
  return e;
}

EngineError CommitStep(CStep* step) {
  if (step->Previous()) ZRETURN_IF_ERROR(CommitStep(step->Previous()));
  CStep* target = step->Previous() ? step->Previous() : step;
  engine::EnterRealMode();
  // While the disks are written, a cancel request is confirmed with the user
  // at the next disk access instead of being ignored there.
  DiskSetCancelCheck(1);
  EngineError result = zerr::kSuccess;
  while (result == zerr::kSuccess && step->GetQueueHead()) {
    PendingOp* op = step->GetQueueHead();
    if (op->result != zerr::kSuccess) {
      // It failed when it was accepted: there is nothing to carry out.
      step->DropOperation(op);
      continue;
    }
    if (IsRebuildCode(op->action)) engine::SetRebuildNeeded(true);
    if (op->action == 103) {
      // A mount works on the kernel's devices: they must show the tables
      // written so far. On failure the entry stays queued.
      result = RepartLinuxDrive(target);
      if (result != zerr::kSuccess) break;
    }
    const PendingOp* following = op->next ? op->next : (step->Next() ? step->Next()->GetQueueHead() : nullptr);
    if (!IsSameMove(target, op, following)) {
      for (;;) {
        result = ReplayOne(target, op);
        if (result != zerr::kRestartNeeded) break;
        // A partition is in use: the user may free it and retry, or cancel.
        const int answer = AskPartitionInUse(target, op->action);
        if (answer == 1) continue;
        if (answer == 2) result = zerr::kAborted;
        break;
      }
      if (result == zerr::kAborted) LogMessage(0, 907);
    }
    if (g_applySink) g_applySink->NextStep();
    if (result == zerr::kSuccess) step->DropOperation(op);
  }
  DiskSetCancelCheck(0);
  engine::LeaveRealMode();
  if (result == zerr::kRestartNeeded) {
    const EngineError e = WriteRestartSteps(step);
    if (e != zerr::kSuccess) return e;
  }
  if (result == zerr::kSuccess && step->Previous()) delete step;
  return result;
}

}  // namespace

EngineError ApplyStep(CStep* step, void* record) {
  (void)record;
  return ApplySteps(step, false);
}

EngineError ApplySteps(CStep* step, bool restartOnly) {
  if (CTextLog* j = Journal()) j->WriteApplyHeader();
  const std::vector<std::int32_t> codes = PendingCodes(step);
  if (!codes.empty()) StartApplySink(codes);
  EngineError result;
  if (restartOnly) {
    const EngineError e = WriteRestartSteps(step);
    result = e == zerr::kSuccess ? zerr::kRestartNeeded : e;
  } else {
    FlushAll();
    result = CommitStep(step);
  }
  PostApplyDiskPass();
  bool rebuilt = false;
  if (engine::IsRebuildNeeded() && result != zerr::kRestartNeeded) {
    // Only when nothing newer is planned on the model that is replaced.
    CStep* root = engine::RootStep();
    if (root && (!root->Next() || !root->Next()->GetQueueHead())) {
      LogMessage(0, 647);
      const std::uint32_t kept = root->StartFlags() & (kInitEbios | kStartUseNoChs | kStartCdbEmulator);
      const EngineError e = InitEngine(kInitReinit | kept);
      engine::SetRebuildNeeded(false);
      rebuilt = true;
      if (result == zerr::kSuccess) result = e;
    }
  }
  if (result == zerr::kSuccess) {
    if (!rebuilt) LogMessage(0, 647);
    // The kernel learns the new tables and the volumes come back.
    if (CStep* root = engine::RootStep()) result = RepartLinuxDrive(root);
  }
  EndApplySink(result);
  // The applied operations are followed by a separator in the journal, also
  // after a failed apply.
  CStep* root = engine::RootStep();
  if (CTextLog* j = Journal(); j && root && root->GetPc()) {
    j->WriteLine(nullptr);
    j->WriteLine(std::string(80, '#').c_str());
    root->GetPc()->DumpDisks(j);
  }
  if (result == zerr::kSuccess) {
    // Log mode 3 keeps the logs in memory: an applied plan is written out now.
    auto settings = std::make_unique<LayoutSettings>();
    CopyCurrentSettings(settings.get());
    if (settings->logMode == 3) {
      if (CTextLog* log = GetDebugLog()) log->Flush(engine::RootStep());
      if (CTextLog* j = Journal()) j->Flush(engine::RootStep());
    }
  }
  return result;
}

// The rows say which operations a cut can hurt; a removal of the backup
// partition that gives its space to a neighbour moves that neighbour's data.
bool IsInterruptSafe(const PendingOp* op) {
  if (op->action == 334) return !(op->length == 4 && op->record && zbits::GetLE32(op->record) != 0);
  const ActionRow* row = FindActionRow(op->action);
  return !(row && row->cutLosesData);
}

bool IsRebuildCode(std::int32_t action) {
  const ActionRow* row = FindActionRow(action);
  return row && row->rebuildsModel;
}

bool ScrubRecordHandles(std::int32_t action, std::uint8_t* record, std::uint32_t length) {
  std::uint32_t minimum = 0, offsets[2] = {};
  if (!QueuedHandleFields(action, &minimum, offsets)) return true;
  if (!record || length < minimum) return false;
  for (std::uint32_t at : offsets) zbits::PutLE32(record + at, 0);
  return true;
}

namespace {

// One restart record: header, the data, three filler bytes.
void AppendRestartRecord(std::vector<std::uint8_t>* image, std::int32_t kind, const std::uint8_t* data,
                         std::uint32_t length) {
  const std::uint32_t total = length + CRestartLog::kOverhead;
  const std::size_t at = image->size();
  image->resize(at + total, 0);
  std::uint8_t* r = image->data() + at;
  std::memcpy(r, "INF1", 4);
  zbits::PutLE32(r + 4, CRestartLog::kVersion);
  zbits::PutLE32(r + 8, total);
  zbits::PutLE32(r + 12, static_cast<std::uint32_t>(kind));
  zbits::PutLE32(r + 16, 2);
  zbits::PutLE32(r + 20, length);
  if (length) std::memcpy(r + 24, data, length);
}

}  // namespace

EngineError WriteRestartSteps(CStep* step) {
  // Every pending operation of the chain, oldest step first: the older
  // steps' operations must run before the newer ones that build on them.
  CStep* root = step;
  while (root->Previous()) root = root->Previous();
  std::vector<std::uint8_t> image;
  for (CStep* s = root; s; s = s->Next())
    for (PendingOp* op = s->GetQueueHead(); op; op = op->next) {
      if (op->result != zerr::kSuccess || !IsQueuedCode(op->action)) continue;
      const PendingOp* following = op->next ? op->next : (s->Next() ? s->Next()->GetQueueHead() : nullptr);
      if (IsSameMove(s, op, following)) continue;
      std::vector<std::uint8_t> data(op->record, op->record + op->length);
      if (!ScrubRecordHandles(op->action, data.data(), op->length)) continue;
      AppendRestartRecord(&image, op->action, data.data(), op->length);
    }
  CRestartLog log;
  return ReplaceFileDurably(log.path(), image.data(), image.size());
}

EngineError WriteRestartSteps(CStep* step, const std::uint8_t* bootRecord) {
  if (!bootRecord) return WriteRestartSteps(step);
  CRestartLog log;
  ZRETURN_IF_ERROR(log.Load());
  std::vector<std::uint8_t> boot(bootRecord, bootRecord + kRestartBootRecordSize);
  ScrubRecordHandles(kRestartBootKind, boot.data(), kRestartBootRecordSize);
  std::vector<std::uint8_t> image;
  AppendRestartRecord(&image, kRestartBootKind, boot.data(), kRestartBootRecordSize);
  // The operations already waiting follow it, as far as they are sound.
  EngineError result = zerr::kSuccess;
  const std::uint8_t* rec = nullptr;
  std::uint32_t length = 0;
  while ((result = log.NextRecord(&rec, &length)) == zerr::kSuccess && rec) image.insert(image.end(), rec, rec + length);
  // Replaced whole, so a crash leaves the old file or the new one.
  const EngineError w = ReplaceFileDurably(log.path(), image.data(), image.size());
  return result != zerr::kSuccess ? result : w;
}

namespace {

// The sound records of restart.log, each whole with its header; none when
// the file is missing. A damaged record's code.
EngineError ReadRestartRecords(std::vector<std::vector<std::uint8_t>>* out) {
  out->clear();
  CRestartLog log;
  struct stat st;
  if (::stat(log.path().c_str(), &st) != 0) return zerr::kSuccess;
  ZRETURN_IF_ERROR(log.Load());
  const std::uint8_t* rec = nullptr;
  std::uint32_t length = 0;
  EngineError e;
  while ((e = log.NextRecord(&rec, &length)) == zerr::kSuccess && rec) out->emplace_back(rec, rec + length);
  return e;
}

}  // namespace

EngineError PutRestartRecordFirst(std::int32_t kind, const std::uint8_t* data, std::uint32_t length,
                                  const std::uint8_t* replacing, std::uint32_t replacingLength) {
  std::vector<std::vector<std::uint8_t>> records;
  ZRETURN_IF_ERROR(ReadRestartRecords(&records));
  std::vector<std::uint8_t> image;
  AppendRestartRecord(&image, kind, data, length);
  if (!records.empty() && records.front() == image) return zerr::kSuccess;
  if (replacing && !records.empty()) {
    std::vector<std::uint8_t> replaced;
    AppendRestartRecord(&replaced, kind, replacing, replacingLength);
    if (records.front() == replaced) records.erase(records.begin());
  }
  for (const auto& r : records) image.insert(image.end(), r.begin(), r.end());
  CRestartLog log;
  return ReplaceFileDurably(log.path(), image.data(), image.size());
}

EngineError DropFirstRestartRecord(std::int32_t kind, RestartRecordMatch match, const void* context) {
  std::vector<std::vector<std::uint8_t>> records;
  ZRETURN_IF_ERROR(ReadRestartRecords(&records));
  if (records.empty()) return zerr::kSuccess;
  const std::vector<std::uint8_t>& first = records.front();
  const std::uint32_t length = zbits::GetLE32(first.data() + 20);
  if (static_cast<std::int32_t>(zbits::GetLE32(first.data() + 12)) != kind || length + 24 > first.size() ||
      (match && !match(first.data() + 24, length, context)))
    return zerr::kSuccess;
  CRestartLog log;
  if (records.size() == 1) return std::remove(log.path().c_str()) == 0 ? zerr::kSuccess : zerr::kWriteFile;
  std::vector<std::uint8_t> rest;
  for (std::size_t i = 1; i < records.size(); ++i) rest.insert(rest.end(), records[i].begin(), records[i].end());
  return ReplaceFileDurably(log.path(), rest.data(), rest.size());
}

void SetReplayObserver(ReplayObserver observer) { g_replayObserver = observer; }

EngineError ResumeRestart(CStep* root) {
  CRestartLog log;
  EngineError result = log.Load();
  if (result != zerr::kSuccess) return result;
  const std::uint32_t count = log.GetRecordKinds(nullptr, 0);
  std::vector<std::uint32_t> kinds(count);
  if (count) log.GetRecordKinds(kinds.data(), count);
  std::vector<std::int32_t> codes{6};
  for (std::uint32_t k : kinds) codes.push_back(static_cast<std::int32_t>(k));
  // A damaged file is refused whole: nothing of it is carried out.
  const std::uint8_t* rec = nullptr;
  std::uint32_t recLength = 0;
  result = log.NextRecord(&rec, &recLength);
  if (result != zerr::kSuccess) {
    log.RemoveNow();
    return result;
  }
  engine::EnterRealMode();
  StartApplySink(codes);
  FlushAll();
  // The records as they stand in the file, so what is left can be written back.
  std::vector<std::vector<std::uint8_t>> records;
  while (rec) {
    records.emplace_back(rec, rec + recLength);
    if ((result = log.NextRecord(&rec, &recLength)) != zerr::kSuccess) break;
  }
  if (result == zerr::kSuccess && records.size() != count) result = bioerr::kRestartLogFormat;
  if (result != zerr::kSuccess) {
    // A file that cannot be read whole is not replayed, and not kept.
    EndApplySink(result);
    engine::LeaveRealMode();
    log.RemoveNow();
    return result;
  }
  std::size_t done = 0;
  for (; result == zerr::kSuccess && done < records.size(); ++done) {
    if (g_replayObserver) g_replayObserver(static_cast<std::uint32_t>(done));
    std::vector<std::uint8_t>& r = records[done];
    const std::int32_t action = static_cast<std::int32_t>(zbits::GetLE32(r.data() + 12));
    const std::uint32_t length = zbits::GetLE32(r.data() + 20);
    std::uint8_t* data = r.data() + 24;
    // Only operations the engine queues are replayed, with their handles
    // cleared: a handle from the process that wrote the file names nothing
    // (or, worse, another object) in this one.
    if (!IsQueuedCode(action) || !ScrubRecordHandles(action, data, length)) {
      result = bioerr::kRestartLogFormat;
      break;
    }
    PendingOp op;
    op.action = action;
    op.record = data;
    op.length = length;
    if (g_applySink) g_applySink->NextStep();
    result = ReplayOne(root, &op);
    op.record = nullptr;
    if (result != zerr::kSuccess) break;
    // The finished operation leaves the file before the next one starts.
    std::vector<std::uint8_t> rest;
    for (std::size_t i = done + 1; i < records.size(); ++i) rest.insert(rest.end(), records[i].begin(), records[i].end());
    const EngineError w = ReplaceFileDurably(log.path(), rest.data(), rest.size());
    if (w != zerr::kSuccess) {
      result = w;
      ++done;
      break;
    }
  }
  PostApplyDiskPass();
  EndApplySink(result);
  engine::LeaveRealMode();
  // Removed only when every operation was carried out; after a failure the
  // operations not carried out stay for the next attempt.
  if (result == zerr::kSuccess) log.RemoveNow();
  return result;
}

