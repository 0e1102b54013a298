#include "engine/core/Step.h"

#include "engine/core/EntryGuard.h"
#include <cstring>
#include <new>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "common/Packed.h"
#include "engine/core/ActionTable.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineRecords.h"
#include "engine/core/EngineState.h"
#include "engine/core/EntryGuard.h"
#include "engine/core/Journal.h"
#include "engine/core/StepModel.h"
#include "fdisk/src/DiskRWBlock.h"
#include "fdisk/src/FDisk.h"

namespace {

// The pairs a queued copy of the action carries as ids, when the queue
// converts them (not its handler).
const QueuedIds* QueueConverts(std::int32_t action) {
  const ActionRow* row = FindActionRow(action);
  return row && row->ids && !row->ids->byHandler ? row->ids : nullptr;
}

// Turns the handle at `handleAt` into the ObjectId at `idAt`; the handle is
// cleared whatever the outcome.
EngineError ReplaceHandle(std::uint8_t* record, std::uint32_t handleAt, std::uint32_t idAt) {
  const ZHandle h = zbits::GetLE32(record + handleAt);
  ObjectInfo id{};
  EngineError e = zerr::kBadParameter;
  if (h != kNullHandle) {
    CVObject* object = ResolveVObject(h);
    e = object ? GetObjectId(object, &id) : zerr::kBadObjectType;
  }
  if (e == zerr::kSuccess) std::memcpy(record + idAt, &id, sizeof id);
  zbits::PutLE32(record + handleAt, 0);
  return e;
}

EngineError ApplyReplacement(PendingOp* op) {
  const QueuedIds* r = QueueConverts(op->action);
  if (!r) return zerr::kSuccess;
  op->converted = 1;
  if (op->length < r->minimum) return r->shortError;
  std::uint8_t* rec = op->record;
  if (r->marker >= 0) rec[r->marker] = 1;
  EngineError e = zerr::kSuccess;
  if (!r->firstOptional || zbits::GetLE32(rec + r->handle1) != 0) e = ReplaceHandle(rec, r->handle1, r->id1);
  if (e != zerr::kSuccess) return e;
  if (r->handle2 >= 0 && zbits::GetLE32(rec + r->handle2) != 0)
    e = ReplaceHandle(rec, static_cast<std::uint32_t>(r->handle2), static_cast<std::uint32_t>(r->id2));
  return e;
}

bool StepHasPrevious(const CVObject* step) {
  return step && step->GetType() == kKindStep && static_cast<const CStep*>(step)->Previous() != nullptr;
}

}  // namespace

bool QueuedHandleFields(std::int32_t action, std::uint32_t* minimum, std::uint32_t offsets[2]) {
  const ActionRow* row = FindActionRow(action);
  if (!row || !row->ids) return false;
  *minimum = row->ids->minimum;
  offsets[0] = row->ids->handle1;
  offsets[1] = row->ids->handle2 >= 0 ? static_cast<std::uint32_t>(row->ids->handle2) : row->ids->handle1;
  return true;
}

bool IsQueuedCode(std::int32_t action) {
  const ActionRow* row = FindActionRow(action);
  return row && row->queued;
}

const char* OperationName(std::int32_t action) {
  const ActionRow* row = FindActionRow(action);
  return row ? row->operation : nullptr;
}

EngineError GetObjectId(CVObject* object, ObjectInfo* out) {
  if (!object) return zerr::kBadParameter;
  if (!IsVObject(object)) return zerr::kBadObjectType;
  return object->GetInfo(out);
}

CStep* ResolveStep(ZHandle handle) {
  if (handle == kNullHandle) return engine::RootStep();
  return CHandleTable::Instance().Get<CStep>(handle, CVObject::HandleKind(kKindStep));
}

// ---- CStep --------------------------------------------------------------------

CStep::CStep() : CVContainer(kKindStep) {
  SetStepHasPreviousHook(StepHasPrevious);
}

CStep::~CStep() {
  if (m_previous) m_previous->m_next = m_next;
  if (m_next) m_next->m_previous = m_previous;
  m_previous = m_next = nullptr;
  RemoveAllChildren();
  while (m_queue) DropOperation(m_queue);
  if (engine::RootStep() == this) {
    CloseJournal(this);
    engine::SetRootStep(nullptr);
  }
  delete m_pc;
  m_pc = nullptr;
  if (m_fdisk) m_fdisk->Release();
  m_fdisk = nullptr;
  for (CDiskRWBlock* d : m_devices) d->Release();
  m_devices.clear();
}

CVObject* CStep::GetObjectHandle(const ObjectInfo* info) {
  CVObject* found = nullptr;
  if (info && m_pc) {
    const std::int32_t kind = static_cast<std::int32_t>(info->kind.Get());
    // Kind 4 is the computer as the model names it, 5 as identity records of
    // the computer name it; both find this step's computer.
    if (kind == kKindPc || kind == kKindPcRef)
      found = m_pc;
    else if (kind > 0 && kind <= kKindDynamicVolume)
      found = FindModelObject(m_pc, *info);
  }
  if (!IsVObject(found)) found = nullptr;
  m_lastError = found ? zerr::kSuccess : zerr::kBadObjectType;
  return found;
}

EngineError CStep::CreatePc() {
  if (m_pc) return zerr::kSuccess;
  m_pc = new (std::nothrow) CPc();
  if (!m_pc) return zerr::kNoMemory;
  m_pc->SetParent(this);
  return AddChild(m_pc);
}

std::uint32_t CStep::QueueLength() const {
  std::uint32_t n = 0;
  for (PendingOp* op = m_queue; op; op = op->next) ++n;
  return n;
}

PendingOp* CStep::QueueOperation(std::int32_t action, const void* record, std::uint32_t length) {
  auto* op = new (std::nothrow) PendingOp();
  std::uint8_t* copy = length ? new (std::nothrow) std::uint8_t[length] : nullptr;
  if (!op || (length && !copy)) {
    delete op;
    delete[] copy;
    m_lastError = zerr::kNoMemory;
    return nullptr;
  }
  if (copy && !record) {
    // A null record is queued as an empty one: nothing to copy or convert.
    delete[] copy;
    copy = nullptr;
  }
  if (copy) std::memcpy(copy, record, length);
  op->action = action;
  op->record = copy;
  op->length = copy ? length : 0;
  if (!m_queue) {
    m_queue = op;
  } else {
    m_tail->next = op;
    op->previous = m_tail;
  }
  m_tail = op;
  m_lastError = ApplyReplacement(op);
  return op;
}

void CStep::DropOperation(PendingOp* op) {
  if (!op) return;
  if (op->previous) op->previous->next = op->next;
  if (op->next) op->next->previous = op->previous;
  if (m_queue == op) m_queue = op->next;
  if (m_tail == op) m_tail = op->previous;
  delete[] op->record;
  delete op;
}

EngineError CStep::ScanDisks() {
  for (int n = 0; n < 127; ++n) {
    auto* device = new (std::nothrow) CDiskRWBlock();
    if (!device) return zerr::kNoMemory;
    const EngineError e = device->Open(n);
    if (e == zerr::kSuccess) {
      m_devices.push_back(device);
      continue;
    }
    device->Release();
    // No disk at this number: the machine's disks need not be numbered densely.
    if (e == zerr::kInvalidDrive || e == 71) continue;
    return e;
  }
  if (m_devices.empty()) return CreatePc();
  std::vector<CFDiskDevice*> list(m_devices.begin(), m_devices.end());
  const std::uint32_t r = CreateFDisk(list.data(), static_cast<std::uint32_t>(list.size()), ZYNK_GetMemoryManager(),
                                      &m_fdisk);
  if (r != 0) {
    m_fdisk = nullptr;
    return FdiskResultToError(r);
  }
  ZRETURN_IF_ERROR(CreatePc());
  return LoadPcFromLibrary(m_pc, m_fdisk);
}

EngineError CStep::ConstructRoot(std::uint32_t startFlags) {
  if (engine::RootStep()) return zerr::kStubExists;
  m_startFlags = startFlags;
  engine::SetRootStep(this);
  EngineError e = OpenJournal(startFlags);
  if (e == zerr::kSuccess) {
    engine::ResetRealMode();
    e = ScanDisks();
  }
  if (e != zerr::kSuccess) {
    engine::SetRootStep(nullptr);
    RemoveAllChildren();
    delete m_pc;
    m_pc = nullptr;
    CloseJournal(this);
  }
  return e;
}

EngineError CStep::OpenStep(void* record) {
  // A step holds one newer step: opening a second would cut the chain.
  if (m_next) return zerr::kNextStepExists;
  auto* step = new (std::nothrow) CStep();
  if (!step) return zerr::kNoMemory;
  step->m_previous = this;
  m_next = step;
  step->m_startFlags = m_startFlags;
  if (m_fdisk) {
    m_fdisk->AddRef();
    step->m_fdisk = m_fdisk;
  }
  // A model that cannot be built, for whatever reason, leaves no half-made
  // step linked behind this one.
  EngineError e = GuardEntry(
      [&] {
        EngineError r = step->CreatePc();
        if (r == zerr::kSuccess && m_pc) r = CopyPcModel(step->m_pc, m_pc);
        return r;
      },
      [](EngineError thrown) { return thrown; });
  if (e != zerr::kSuccess) {
    m_next = nullptr;
    step->m_previous = nullptr;
    delete step;
    return e;
  }
  zbits::PutLE32(record, step->GetHandle());
  return zerr::kSuccess;
}

EngineError CStep::CloseStep(void* record) {
  if (m_next) return zerr::kNextStepExists;
  if (!m_previous) return zerr::kNoPreviousStep;
  // The root is addressed by the null handle.
  zbits::PutLE32(record, m_previous->m_previous ? m_previous->GetHandle() : kNullHandle);
  delete this;
  return zerr::kSuccess;
}

EngineError CStep::GetPreviousStep(void* record) {
  if (!m_previous) return zerr::kNoPreviousStep;
  zbits::PutLE32(record, m_previous->GetHandle());
  return zerr::kSuccess;
}

EngineError CStep::GetNextStep(void* record) {
  if (!m_next) return zerr::kNoNextStep;
  zbits::PutLE32(record, m_next->GetHandle());
  return zerr::kSuccess;
}

bool IsSameMove(CStep* step, const PendingOp* a, const PendingOp* b) {
  if (!step || !a || !b || a->action != 513 || b->action != 513) return false;
  if (!a->record || !b->record || a->length < kMovePartitionParamsSize || b->length < kMovePartitionParamsSize)
    return false;
  ObjectInfo ia, ib;
  std::memcpy(&ia, a->record + 24, sizeof ia);
  std::memcpy(&ib, b->record + 24, sizeof ib);
  CVObject* oa = step->GetObjectHandle(&ia);
  CVObject* ob = step->GetObjectHandle(&ib);
  return oa && oa == ob && std::memcmp(a->record, b->record, 4) == 0;
}
