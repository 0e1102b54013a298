#include "engine/core/Commit.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/Packed.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/Journal.h"
#include "engine/core/Progress.h"
#include "engine/core/Step.h"

namespace {

std::unique_ptr<CProgressSink> g_applySink;

// Operations whose interruption can lose data.
bool IsInterruptSafe(const PendingOp* op) {
  switch (op->action) {
    case 85: case 87: case 105: case 107: case 108: case 109: case 111: case 112: case 299: case 303:
    case 513: case 521: case 519:
      return false;
    case 334:
      return !(op->length == 4 && op->record && zbits::GetLE32(op->record) != 0);
    default:
      return true;
  }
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
  EngineError result = zerr::kSuccess;
  while (result == zerr::kSuccess && step->GetQueueHead()) {
    PendingOp* op = step->GetQueueHead();
    if (op->result != zerr::kSuccess) {
      // It failed when it was accepted: there is nothing to carry out.
      step->DropOperation(op);
      continue;
    }
    const PendingOp* following = op->next ? op->next : (step->Next() ? step->Next()->GetQueueHead() : nullptr);
    if (!IsSameMove(target, op, following)) {
      for (;;) {
        result = ReplayOne(target, op);
        if (result != zerr::kRestartNeeded) break;
        // A partition is in use: the user may free it and retry, or cancel.
        const int answer = CallCritAns(271, op->action);
        if (answer == 1) continue;
        if (answer == 2) result = zerr::kAborted;
        break;
      }
      if (result == zerr::kAborted) LogMessage(0, 907);
    }
    if (g_applySink) g_applySink->NextStep();
    if (result == zerr::kSuccess) step->DropOperation(op);
  }
  engine::LeaveRealMode();
  if (result == zerr::kSuccess && step->Previous()) delete step;
  return result;
}

}  // namespace

EngineError ApplyStep(CStep* step, void* record) {
  (void)record;
  if (CTextLog* j = Journal()) j->WriteApplyHeader();
  std::vector<std::int32_t> codes;
  std::vector<CStep*> chain;
  for (CStep* s = step; s; s = s->Previous()) chain.insert(chain.begin(), s);
  for (CStep* s : chain)
    for (PendingOp* op = s->GetQueueHead(); op; op = op->next) codes.push_back(op->action);
  if (!codes.empty()) {
    std::vector<std::uint8_t> list(4 * codes.size() + 12, 0);
    zbits::PutLE32(list.data(), static_cast<std::uint32_t>(list.size()));
    zbits::PutLE32(list.data() + 4, static_cast<std::uint32_t>(codes.size()));
    for (std::size_t i = 0; i < codes.size(); ++i)
      zbits::PutLE32(list.data() + 8 + 4 * i, static_cast<std::uint32_t>(codes[i]));
    g_applySink.reset();
    g_applySink.reset(new (std::nothrow) CProgressSink());
    if (g_applySink) {
      g_applySink->SetFuncs(&CurrentProgressFuncs());
      g_applySink->SetStepList(list.data(), static_cast<std::uint32_t>(list.size()));
      g_applySink->BeginOperations();
    }
  }
  FlushAll();
  const EngineError result = CommitStep(step);
  if (g_applySink) {
    if (result == zerr::kSuccess) {
      g_applySink->SetTotalPercent(100);
      g_applySink->SetSubPercent(100);
      LogMessage(0, 96);
    }
    g_applySink->EndOperations();
    g_applySink.reset();
  }
  return result;
}

EngineError CheckApplyStep(CStep* step) {
  // The in-use test of queued objects belongs to the step model services.
  (void)step;
  return kNotSupported;
}
