#include "engine/core/Step.h"

#include <cstring>
#include <new>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "common/Packed.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineRecords.h"
#include "engine/core/EngineState.h"
#include "engine/core/Journal.h"
#include "engine/core/StepModel.h"
#include "fdisk/src/DiskRWBlock.h"
#include "fdisk/src/FDisk.h"

namespace {

constexpr std::int32_t kQueuedCodes[] = {
    33,  43,  44,  51,  52,  80,  81,  82,  84,  85,  87,  88,  103, 105, 107, 108, 109, 111, 112, 113, 114,
    117, 118, 119, 121, 265, 269, 272, 274, 281, 287, 291, 299, 303, 311, 327, 332, 334, 513, 515, 516, 519,
    521, 523, 525, 537, 539, 540, 546, 548, 549, 576, 769, 770, 771, 773, 775, 776, 777, 778, 779, 780, 781};

struct OpName {
  std::int32_t code;
  const char* name;
};
constexpr OpName kOperationNames[] = {
    {33, "Disk copy"}, {43, "Update MBR"}, {44, "Clear disk"}, {51, "Preserve MBR"},
    {80, "Create partition"}, {515, "Create partition"}, {81, "Delete partition"},
    {82, "Set partition flags"}, {84, "Format partition"}, {516, "Format partition"},
    {85, "Modify partition"}, {87, "Resize partition"}, {88, "Copy partition"}, {121, "Copy partition"},
    {103, "Mount/dismount partition"}, {105, "File system conversion"}, {521, "File system conversion"},
    {107, "Set cluster size"}, {108, "Set root size"}, {109, "Set boot size"},
    {111, "Make partition primary"}, {112, "Make partition logical"}, {113, "Set partition serial number"},
    {114, "Undelete partition"}, {117, "Check file system"}, {118, "Surface test"}, {119, "Set partition ID"},
    {265, "Set partition label"}, {269, "Wipe partition or disk"}, {272, "Restore partition or disk"},
    {274, "Backup partition or disk"}, {281, "Merge archives into one archive"}, {287, "Change SID"},
    {291, "Set information about primary slots"}, {299, "Merge two partitions into one"},
    {303, "Convert Dynamic Disk to Basic"}, {311, "Transform archive"}, {327, "Check file system integrity"},
    {332, "Converts basic MBR disk to basic GPT disk"}, {334, "Remove a Backup Vorlane from the computer"},
    {513, "Move partition"}, {519, "Partition defragmentation"}, {523, "Boot record correction"},
    {525, "Change NTFS version"}, {537, "Compact $MFT"}, {539, "Correct boot.ini files"},
    {540, "Correct BCD files"}, {546, "Extended wipe partition or disk"}, {548, "Redistribute partitions"},
    {549, "Adjust OS to boot on new hardware"}, {576, "Register snapshot storage"},
    {769, "Extract file or folder from iso image"}, {770, "Install Boot Manager"},
    {771, "Uninstall Boot Manager"}, {773, "Set Boot Manager options"}, {775, "Set Boot Manager configuration"},
    {776, "Preparing system recovery files"}, {777, "Installing system recovery files"},
    {778, "Restoring system recovery files"}, {779, "Installing and configuring boot manager"},
    {780, "Installing recovery resource"}, {781, "Add files to ISO image"}};

// Handle -> ObjectId replacement at queue time, by action.
struct Replacement {
  std::uint32_t minimum;
  EngineError shortError;
  std::uint32_t handle1, id1;
  std::int32_t handle2, id2;  // -1: none
  std::int32_t marker;        // -1: none
  bool firstOptional;         // the first pair is replaced only when its handle is set
};

bool FindReplacement(std::int32_t action, Replacement* out) {
  switch (action) {
    case 80: case 81: case 82: case 84: case 85: case 87: case 88: case 105: case 107: case 108: case 109:
    case 111: case 112:
      *out = {457, zerr::kBadParameter, 453, 141, 120, 297, 140, false};
      return true;
    case 121: *out = {462, zerr::kBadParameter, 453, 141, 120, 297, 140, false}; return true;
    case 33: *out = {373, zerr::kBadParameter, 369, 53, 365, 209, 52, false}; return true;
    case 52: *out = {672, zerr::kBadParameter, 0, 4, -1, -1, -1, false}; return true;
    case 269: *out = {164, zerr::kBadParameter, 0, 4, -1, -1, -1, false}; return true;
    case 113: case 117: case 119: *out = {1312, zerr::kInvalidOpcode, 4, 12, -1, -1, -1, false}; return true;
    case 537: *out = {164, zerr::kInvalidOpcode, 156, 0, -1, -1, -1, false}; return true;
    case 327: *out = {164, zerr::kInvalidOpcode, 0, 4, -1, -1, -1, false}; return true;
    case 332: *out = {160, zerr::kInvalidOpcode, 0, 4, -1, -1, -1, false}; return true;
    case 548: *out = {180, zerr::kInvalidOpcode, 0, 4, -1, -1, -1, false}; return true;
    case 776: case 777: case 778: case 779: case 780:
      *out = {1237, zerr::kInvalidOpcode, 13, 17, 434, 438, -1, true};
      return true;
    default: return false;
  }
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
  Replacement r;
  if (!FindReplacement(op->action, &r)) return zerr::kSuccess;
  op->converted = 1;
  if (op->length < r.minimum) return r.shortError;
  std::uint8_t* rec = op->record;
  if (r.marker >= 0) rec[r.marker] = 1;
  EngineError e = zerr::kSuccess;
  if (!r.firstOptional || zbits::GetLE32(rec + r.handle1) != 0) e = ReplaceHandle(rec, r.handle1, r.id1);
  if (e != zerr::kSuccess) return e;
  if (r.handle2 >= 0 && zbits::GetLE32(rec + r.handle2) != 0)
    e = ReplaceHandle(rec, static_cast<std::uint32_t>(r.handle2), static_cast<std::uint32_t>(r.id2));
  return e;
}

bool StepHasPrevious(const CVObject* step) {
  return step && step->GetType() == kKindStep && static_cast<const CStep*>(step)->Previous() != nullptr;
}

}  // namespace

bool QueuedHandleFields(std::int32_t action, std::uint32_t* minimum, std::uint32_t offsets[2]) {
  if (action == 513) {
    // The move handler keeps the partition's id beside its handle.
    *minimum = kMovePartitionParamsSize;
    offsets[0] = offsets[1] = 20;
    return true;
  }
  Replacement r;
  if (!FindReplacement(action, &r)) return false;
  *minimum = r.minimum;
  offsets[0] = r.handle1;
  offsets[1] = r.handle2 >= 0 ? static_cast<std::uint32_t>(r.handle2) : r.handle1;
  return true;
}

bool IsQueuedCode(std::int32_t action) {
  for (std::int32_t c : kQueuedCodes)
    if (c == action) return true;
  return false;
}

const char* OperationName(std::int32_t action) {
  for (const OpName& n : kOperationNames)
    if (n.code == action) return n.name;
  return nullptr;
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
  m_modelList = new (std::nothrow) CVContainer(kKindList);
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
  delete m_modelList;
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
  EngineError e = step->CreatePc();
  if (e == zerr::kSuccess && m_pc) e = CopyPcModel(step->m_pc, m_pc);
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
