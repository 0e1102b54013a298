#include "engine/core/Dispatch.h"

#include <cstring>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/Packed.h"
#include "engine/core/ActCodeTable.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/Commit.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineRecords.h"
#include "engine/core/EngineState.h"
#include "engine/core/Journal.h"
#include "engine/core/Step.h"
#include "engine/core/StepServices.h"

namespace {

// Record lengths by action: the shortest record each handler accepts and the
// error for a shorter one. One table for every range, so the checks cannot
// drift apart between the dispatcher and its tests.
constexpr ActionLengthRule kLengthRules[] = {
    {5, 52, zerr::kInvalidOpcode, false},
    {33, 373, zerr::kInvalidOpcode, false},
    {43, 462, zerr::kParamMemoryTooSmall, false},
    {49, 462, zerr::kInvalidOpcode, false},
    {50, 180, zerr::kInvalidOpcode, false},
    {51, 462, zerr::kParamMemoryTooSmall, false},
    {52, 672, zerr::kBadParameter, false},
    {103, 176, zerr::kBadParameter, false},
    {114, 168, zerr::kBadParameter, false},
    {116, 1793, zerr::kBadParameter, false},
    {117, 1312, zerr::kBadParameter, false},
    {118, 164, zerr::kBadParameter, false},
    {128, 529, zerr::kInvalidOpcode, false},
    {129, 373, zerr::kInvalidOpcode, false},
    {130, 457, zerr::kParamMemoryTooSmall, false},
    {135, 28, zerr::kParamMemoryTooSmall, false},
    {258, 4, zerr::kInvalidOpcode, false},
    {259, 4, zerr::kInvalidOpcode, false},
    {260, 4, zerr::kInvalidOpcode, false},
    {261, 4, zerr::kInvalidOpcode, false},
    {262, 4, zerr::kInvalidOpcode, false},
    {263, 4, zerr::kInvalidOpcode, false},
    {265, 169, zerr::kBadParameter, false},
    {267, 172, zerr::kInvalidOpcode, false},
    {268, 172, zerr::kInvalidOpcode, false},
    {269, 164, zerr::kBadParameter, false},
    {287, 165, zerr::kBadParameter, false},
    {288, 8, zerr::kBadParameter, false},
    {290, 800, zerr::kBadParameter, false},
    {291, 800, zerr::kBadParameter, false},
    {299, 325, zerr::kParamMemoryTooSmall, false},
    {302, 160, zerr::kParamMemoryTooSmall, false},
    {303, 168, zerr::kBadParameter, false},
    {313, 160, zerr::kParamMemoryTooSmall, false},
    {314, 16, zerr::kInvalidOpcode, false},
    {315, 16, zerr::kInvalidOpcode, false},
    {316, 16, zerr::kInvalidOpcode, false},
    {317, 16, zerr::kInvalidOpcode, false},
    {322, 8, zerr::kParamMemoryTooSmall, false},
    {327, 164, zerr::kBadParameter, false},
    {329, 4, zerr::kInvalidOpcode, false},
    {330, 12, zerr::kParamMemoryTooSmall, true},
    {331, 4, zerr::kParamMemoryTooSmall, true},
    {332, 4, zerr::kBadParameter, false},
    {333, 4, zerr::kInvalidOpcode, true},
    {334, 4, zerr::kInvalidOpcode, true},
    {335, 520, zerr::kInvalidOpcode, true},
    {513, 181, zerr::kParamMemoryTooSmall, false},
    {515, 1421, zerr::kParamMemoryTooSmall, false},
    {516, 1707, zerr::kParamMemoryTooSmall, false},
    {517, 1707, zerr::kParamMemoryTooSmall, false},
    {519, 168, zerr::kParamMemoryTooSmall, false},
    {521, 182, zerr::kParamMemoryTooSmall, false},
    {522, 182, zerr::kParamMemoryTooSmall, false},
    {523, 1312, zerr::kParamMemoryTooSmall, false},
    {524, 4, zerr::kParamMemoryTooSmall, false},
    {525, 1312, zerr::kParamMemoryTooSmall, false},
    {527, 16, zerr::kParamMemoryTooSmall, false},
    {530, 8, zerr::kParamMemoryTooSmall, false},
    {533, 4, zerr::kParamMemoryTooSmall, false},
    {535, 4, zerr::kParamMemoryTooSmall, false},
    {536, 4, zerr::kParamMemoryTooSmall, false},
    {537, 164, zerr::kParamMemoryTooSmall, false},
    {539, 462, zerr::kParamMemoryTooSmall, false},
    {540, 462, zerr::kParamMemoryTooSmall, false},
    {541, 264, zerr::kBadParameter, false},
    {546, 174, zerr::kParamMemoryTooSmall, false},
    {549, 1312, zerr::kParamMemoryTooSmall, false},
    {576, 204, zerr::kBadParameter, false},
};

std::uint8_t* Bytes(void* record) { return static_cast<std::uint8_t*>(record); }

EngineError Unsupported() { return kNotSupported; }

EngineError FlushLogs(CStep* step) {
  EngineError e = zerr::kSuccess;
  if (CTextLog* j = Journal()) e = j->Flush(engine::RootStep());
  if (e == zerr::kSuccess && GetDebugLog()) e = GetDebugLog()->Flush(engine::RootStep());
  (void)step;
  return e;
}

// The step member table (codes 257-320): the member operation for a code.
EngineError StepMember(CStep* step, std::int32_t code, void* record) {
  switch (code) {
    case 258: return step->OpenStep(record);
    case 259: return step->CloseStep(record);
    case 260: return step->GetPreviousStep(record);
    case 261: return step->GetNextStep(record);
    case 262: return ApplyStep(step, record);
    case 263: return zerr::kSuccess;
    default: return zerr::kInvalidOpcode;
  }
}

bool HasStepMember(std::int32_t code) { return code >= 258 && code <= 263; }

bool IsArchiveCode(std::int32_t code) {
  switch (code) {
    case 272: case 273: case 274: case 278: case 279: case 280: case 281: case 282: case 283: case 292:
    case 294: case 297: case 306: case 308: case 311: case 312: case 318: case 319: case 320: case 321:
    case 324: case 328:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool LengthRefused(std::int32_t code, const void* record, std::uint32_t length, EngineError* error) {
  ActionLengthRule rule;
  if (!FindActionLengthRule(code, &rule)) return false;
  const bool bad = !record || (rule.exact ? length != rule.minimum : length < rule.minimum);
  if (bad) *error = rule.shortError;
  return bad;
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
  CVObject* partition = PartitionFromHandle(zbits::GetLE32(rec + 453));
  if (!partition) return zerr::kInvalidPartitionData;
  if (OwningStep(partition) != step) return zerr::kNotThisStep;
  *out = partition;
  return zerr::kSuccess;
}

ActionHandler FindActionHandler(std::int32_t code) {
  for (const ActionHandlerTable t : {DiskActionHandlers(), PartitionActionHandlers(), CreateActionHandlers(),
                                     WipeActionHandlers(), ServiceActionHandlers()})
    for (std::size_t i = 0; i < t.count; ++i)
      if (t.rows[i].code == code) return t.rows[i].handler;
  return nullptr;
}

bool FindActionLengthRule(std::int32_t code, ActionLengthRule* out) {
  for (const ActionLengthRule& r : kLengthRules)
    if (r.code == code) {
      *out = r;
      return true;
    }
  return false;
}

EngineError DispatchSettingsAction(CStep*, std::int32_t code, void* record, std::uint32_t length) {
  if (code == 5) {
    EngineError e;
    if (LengthRefused(code, record, length, &e)) return e;
    std::memset(record, 0, 52);
    zbits::PutLE32(Bytes(record) + 16, 1);
    zbits::PutLE32(Bytes(record) + 40, 2);
    return zerr::kSuccess;
  }
  // Settings load and save (4) are answered by the entry; nothing else here
  // has an effect.
  return zerr::kSuccess;
}

EngineError DispatchDiskAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp*) {
  EngineError e;
  if (LengthRefused(code, record, length, &e)) return e;
  switch (code) {
    case 33: case 43: case 49: case 50: case 51:
      // Disk copy, MBR update and preservation, disk information and address
      // conversion belong to the disk handlers, which this engine lacks.
      (void)step;
      return Unsupported();
    default:
      return zerr::kSuccess;
  }
}

EngineError DispatchPartitionAction(CStep* step, std::int32_t code, void* record, std::uint32_t length) {
  std::uint8_t* rec = Bytes(record);
  if (code == 110 || code == 113 || code == 119 || code == 120) {
    if (!record || length < kPartitionInfoSize) return zerr::kInvalidOpcode;
    CVObject* p = PartitionFromHandle(zbits::GetLE32(rec + 4));
    // The id resolves for the call only; the caller's handle stays.
    if (!p) p = ObjectFromId(step, rec + 12);
    if (!IsPartitionObject(p)) return zerr::kInvalidPartitionData;
    return Unsupported();
  }
  if (code == 121) {
    if (!record || length < kPartitionRecordLongSize) return zerr::kInvalidOpcode;
    if (rec[140]) {
      CVObject* a = ObjectFromId(step, rec + 141);
      zbits::PutLE32(rec + 453, a ? a->GetHandle() : 0);
      CVObject* b = ObjectFromId(step, rec + 297);
      zbits::PutLE32(rec + 120, b ? b->GetHandle() : 0);
    }
    return Unsupported();
  }
  if (code >= 122) return zerr::kInvalidOpcode;  // no caller sends these
  if (!record || length < kPartitionRecordSize) return zerr::kInvalidOpcode;
  CVObject* partition = nullptr;
  ZRETURN_IF_ERROR(ResolveRecordPartition(step, rec, &partition));
  switch (code) {
    case 80: case 81: case 82: case 83: case 84: case 85: case 87: case 88: case 96: case 97: case 105:
    case 107: case 108: case 109: case 111: case 112:
      // The partition handlers of the table are not linked into this engine.
      return Unsupported();
    default:
      return zerr::kSuccess;  // an empty entry succeeds without effect
  }
}

EngineError DispatchHandleAction(CStep*, std::int32_t code, void* record, std::uint32_t length) {
  EngineError e;
  if (LengthRefused(code, record, length, &e)) return e;
  // 128-130 and 135 build and fill the computer, disk and partition records;
  // 131-134 have never had a handler.
  return zerr::kInvalidOpcode;
}

EngineError DispatchStepAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp*) {
  std::uint8_t* rec = Bytes(record);
  EngineError e;
  if (code >= 266 && code <= 335 && code != 285 && !HasStepMember(code)) {
    if (LengthRefused(code, record, length, &e)) return e;
    switch (code) {
      case 266: engine::SetBreak(1); return zerr::kSuccess;
      case 300: engine::SetSoftBreak(1); return zerr::kSuccess;
      case 323: return zerr::kSuccess;
      case 333: zbits::PutLE32(rec, step->GetVorlanePartition() ? 1 : 0); return zerr::kSuccess;
      case 329: zbits::PutLE32(rec, engine::IsDataAtRisk()); return zerr::kSuccess;
      case 335:
        // Two paths of 260 bytes; nothing is stored.
        return rec[0] && rec[260] ? zerr::kSuccess : zerr::kBadParameter;
      case 298: return ApplySteps(step, true);
      case 265: case 267: case 268: case 287: case 288: case 299: case 322: case 327: case 330:
      case 331: case 332: case 334:
        return Unsupported();
      default:
        break;  // no case: the member table below
    }
  }
  if (code == 285) return CheckApplyStep(step);
  if (record && length >= 4 && code <= 320 && HasStepMember(code)) return StepMember(step, code, record);
  return zerr::kInvalidOpcode;
}

EngineError DispatchExtendedAction(CStep* step, std::int32_t code, void* record, std::uint32_t length,
                                   PendingOp*) {
  if (!record) return zerr::kBadParameter;
  std::uint8_t* rec = Bytes(record);
  EngineError e;
  if (LengthRefused(code, record, length, &e)) return e;
  switch (code) {
    case 524: {
      const std::uint32_t mode = zbits::GetLE32(rec);
      if (mode == 1) engine::SetUnattended(false);
      if (mode == 2) engine::SetUnattended(true);
      return zerr::kSuccess;
    }
    case 526: return FlushLogs(step);
    case 536: zbits::PutLE32(rec, ActCodeTableHandle()); return zerr::kSuccess;
    case 533: zbits::PutLE32(rec, BadBlockMapsHandle()); return zerr::kSuccess;
    case 535: zbits::PutLE32(rec, 0); return zerr::kSuccess;  // no action observer here
    case 513: case 514: case 515: case 516: case 517: case 519: case 521: case 522: case 523: case 525:
    case 527: case 530: case 531: case 532: case 537: case 538: case 539: case 540:
    case 541: case 546: case 547: case 548: case 549: case 576:
      return Unsupported();
    default:
      return zerr::kInvalidOpcode;
  }
}

EngineError DispatchBootAction(CStep*, std::int32_t code, void* record, std::uint32_t, PendingOp*) {
  if (!record) return zerr::kBadParameter;
  // The boot-manager and recovery-environment handlers are not linked into
  // this engine; 781 has never had one.
  (void)code;
  return zerr::kInvalidOpcode;
}

EngineError DispatchStep(CStep* step, std::int32_t action, void* record, std::uint32_t length) {
  EngineError result = zerr::kSuccess;
  PendingOp* op = nullptr;
  if (!engine::IsRealMode() && IsQueuedCode(action)) {
    op = step->QueueOperation(action, record, length);
    if (!op) result = step->GetLastError();
  }
  DiskSetAccessCancelled(0);
  if (result == zerr::kSuccess) {
    EngineError e;
    if (action < 0) {
      result = zerr::kInvalidOpcode;
    } else if (ActionHandler handler = FindActionHandler(action)) {
      // The extended and boot ranges refuse a null record before any length
      // check; the other ranges count it as a short one.
      if (action >= 512 && !record)
        result = zerr::kBadParameter;
      else
        result = LengthRefused(action, record, length, &e) ? e : handler(step, action, record, length, op);
    } else if (action == 52 || action == 103 || action == 114 || action == 116 || action == 117 ||
               action == 118 || action == 265 || action == 269 || action == 287 || action == 288 ||
               action == 290 || action == 291 || action == 299 || action == 303 || action == 327 ||
               action == 332 || action == 89 || IsArchiveCode(action)) {
      // Handlers of their own; those not linked into this engine answer
      // "not supported" once the record passed their length check.
      result = LengthRefused(action, record, length, &e) ? e : Unsupported();
    } else if (action == 526) {
      result = FlushLogs(step);
    } else if (action > 767) {
      result = DispatchBootAction(step, action, record, length, op);
    } else if (action >= 512) {
      result = DispatchExtendedAction(step, action, record, length, op);
    } else if (action <= 31) {
      result = DispatchSettingsAction(step, action, record, length);
    } else if (action <= 63) {
      result = DispatchDiskAction(step, action, record, length, op);
    } else if (action <= 127) {
      result = DispatchPartitionAction(step, action, record, length);
    } else if (action <= 255) {
      result = DispatchHandleAction(step, action, record, length);
    } else {
      result = DispatchStepAction(step, action, record, length, op);
    }
  }
  // The step may be gone (closeStep deletes it); the journal then gets none.
  const bool stepGone = (action == 259 || action == 262) && result == zerr::kSuccess;
  JournalAction(stepGone ? nullptr : step, action, op ? op->record : record, op ? op->length : length,
                !engine::IsRealMode(), result);
  if (op) op->result = result;
  return result;
}
