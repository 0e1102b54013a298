#include "engine/core/Dispatch.h"

#include <cstring>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/Packed.h"
#include "engine/core/ActCodeTable.h"
#include "engine/core/ActionHandlers.h"
#include "engine/core/ActionTable.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/Commit.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineRecords.h"
#include "engine/core/EngineState.h"
#include "engine/core/Journal.h"
#include "engine/core/Step.h"
#include "engine/core/StepServices.h"
#include "engine/model/ModelEnv.h"

namespace {

bool RowRefusesLength(const ActionRow& row, const void* record, std::uint32_t length, EngineError* error) {
  if (row.minimum == 0) return false;
  const bool bad = !record || (row.exact ? length != row.minimum : length < row.minimum);
  if (bad) *error = !record && row.nullAnswer ? row.nullAnswer : row.shortAnswer;
  return bad;
}

// The partition checks of a PartitionRecord-form action whose row has no
// handler: the record's ids are resolved when marked valid, the handle must
// name a partition and the partition must be the step's.
EngineError CheckPartitionRecord(CStep* step, void* record, std::uint32_t length) {
  if (!record || length < kPartitionRecordSize) return zerr::kInvalidOpcode;
  CVObject* partition = nullptr;
  return ResolveRecordPartition(step, RecordBytes(record), &partition);
}

// Routes a request by its row.
EngineError Route(CStep* step, const ActionRow* row, std::int32_t action, void* record, std::uint32_t length,
                  PendingOp* op) {
  // The entry answers its own rows; a code without a row is not an action.
  if (!row || row->route == ActionRoute::kEntry) return zerr::kInvalidOpcode;
  // From 512 on a null record is refused before the code is looked at, but
  // by the handlers of their own; the other ranges count it as a short one.
  if (action >= 512 && !record && row->route != ActionRoute::kOwn) return zerr::kBadParameter;
  EngineError e;
  if (RowRefusesLength(*row, record, length, &e)) return e;
  if (row->route == ActionRoute::kPartitionRecord && !row->handler)
    ZRETURN_IF_ERROR(CheckPartitionRecord(step, record, length));
  return row->handler ? row->handler(step, action, record, length, op) : row->answer;
}

}  // namespace

// ---- the actions on the engine and the step themselves ------------------------------

namespace engineact {

EngineError VersionAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  std::memset(record, 0, 52);
  zbits::PutLE32(RecordBytes(record) + 16, 1);
  zbits::PutLE32(RecordBytes(record) + 40, 2);
  return zerr::kSuccess;
}

// The step member table (codes 257-320): the member operation for a code.
EngineError StepMemberAction(CStep* step, std::int32_t code, void* record, std::uint32_t, PendingOp*) {
  switch (code) {
    case 258: return step->OpenStep(record);
    case 259: return step->CloseStep(record);
    case 260: return step->GetPreviousStep(record);
    case 261: return step->GetNextStep(record);
    case 262: return ApplyStep(step, record);
    default: return zerr::kInvalidOpcode;
  }
}

EngineError BreakAction(CStep*, std::int32_t, void*, std::uint32_t, PendingOp*) {
  engine::SetBreak(1);
  return zerr::kSuccess;
}

EngineError SoftBreakAction(CStep*, std::int32_t, void*, std::uint32_t, PendingOp*) {
  engine::SetSoftBreak(1);
  return zerr::kSuccess;
}

EngineError CheckApplyAction(CStep* step, std::int32_t, void*, std::uint32_t, PendingOp*) {
  return CheckApplyStep(step);
}

EngineError ApplyWithRebootAction(CStep* step, std::int32_t, void*, std::uint32_t, PendingOp*) {
  return ApplySteps(step, true);
}

EngineError VorlanePresentAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  zbits::PutLE32(RecordBytes(record), step->GetVorlanePartition() ? 1 : 0);
  return zerr::kSuccess;
}

// Two paths of 260 bytes for the archive database, which is not built.
EngineError ArchivePathAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  const std::uint8_t* rec = RecordBytes(record);
  return rec[0] && rec[260] ? kNotSupported : zerr::kBadParameter;
}

EngineError SwitcherAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  const std::uint32_t mode = zbits::GetLE32(RecordBytes(record));
  if (mode == 1) engine::SetUnattended(false);
  if (mode == 2) engine::SetUnattended(true);
  return zerr::kSuccess;
}

EngineError FlushLogsAction(CStep*, std::int32_t, void*, std::uint32_t, PendingOp*) {
  EngineError e = zerr::kSuccess;
  if (CTextLog* j = Journal()) e = j->Flush(engine::RootStep());
  if (e == zerr::kSuccess && GetDebugLog()) e = GetDebugLog()->Flush(engine::RootStep());
  return e;
}

EngineError BadBlockMapsAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  zbits::PutLE32(RecordBytes(record), BadBlockMapsHandle());
  return zerr::kSuccess;
}

// No action observer is kept here: the record says so with a null handle.
EngineError MailLogAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  zbits::PutLE32(RecordBytes(record), 0);
  return zerr::kSuccess;
}

EngineError ActFeaturesAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  zbits::PutLE32(RecordBytes(record), ActCodeTableHandle());
  return zerr::kSuccess;
}

}  // namespace engineact

// ---- lookups the handlers share ------------------------------------------------------

bool LengthRefused(std::int32_t code, const void* record, std::uint32_t length, EngineError* error) {
  const ActionRow* row = FindActionRow(code);
  return row && RowRefusesLength(*row, record, length, error);
}

CStep* OwningStep(CVObject* object) {
  for (int depth = 0; object && depth < 16; ++depth) {
    if (object->GetType() == kKindStep) return static_cast<CStep*>(object);
    object = object->GetParent();
  }
  return nullptr;
}

CVObject* ObjectFromId(CStep* step, const std::uint8_t* at) {
  ObjectInfo id;
  std::memcpy(&id, at, sizeof id);
  return step->GetObjectHandle(&id);
}

CVObject* PartitionFromHandle(ZHandle h) {
  CVObject* o = ResolveVObject(h);
  return IsPartitionObject(o) ? o : nullptr;
}

EngineError ResolveRecordPartition(CStep* step, std::uint8_t* rec, CVObject** out) {
  *out = nullptr;
  if (rec[140]) {
    CVObject* a = ObjectFromId(step, rec + 141);
    zbits::PutLE32(rec + 453, a ? a->GetHandle() : 0);
    CVObject* b = ObjectFromId(step, rec + 297);
    zbits::PutLE32(rec + 120, b ? b->GetHandle() : 0);
  }
  const ZHandle handle = zbits::GetLE32(rec + 453);
  CVObject* partition = PartitionFromHandle(handle);
  if (!partition) {
    // The number is the one callers know; the reason says that the handle
    // was good once and an earlier queued change took its object away.
    if (CHandleTable::Instance().IsStale(handle)) NoteRefusalReason(refusal::kObjectGone);
    return zerr::kInvalidPartitionData;
  }
  if (OwningStep(partition) != step) return zerr::kNotThisStep;
  *out = partition;
  return zerr::kSuccess;
}

bool FindActionLengthRule(std::int32_t code, ActionLengthRule* out) {
  const ActionRow* row = FindActionRow(code);
  if (!row || row->minimum == 0) return false;
  *out = {code, row->minimum, row->shortAnswer, row->exact};
  return true;
}

EngineError DispatchStep(CStep* step, std::int32_t action, void* record, std::uint32_t length) {
  const ActionRow* row = FindActionRow(action);
  EngineError result = zerr::kSuccess;
  PendingOp* op = nullptr;
  if (!engine::IsRealMode() && row && row->queued) {
    op = step->QueueOperation(action, record, length);
    if (!op) result = step->GetLastError();
  }
  DiskSetAccessCancelled(0);
  if (result == zerr::kSuccess) result = Route(step, row, action, record, length, op);
  // The step may be gone (closeStep deletes it); the journal then gets none.
  const bool stepGone = (action == 259 || action == 262) && result == zerr::kSuccess;
  JournalAction(stepGone ? nullptr : step, action, op ? op->record : record, op ? op->length : length,
                !engine::IsRealMode(), result);
  if (op) op->result = result;
  return result;
}
