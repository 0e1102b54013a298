#include "engine/core/ServiceActions.h"

#include <vector>

#include "common/Packed.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/Journal.h"
#include "engine/core/Step.h"
#include "engine/core/StubAct.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionRecord.h"

namespace serviceact {

// The child step is addressed through the entry like any other step; the
// root answers to the null handle.
ZHandle StepHandle(CStep* step) { return step == engine::RootStep() ? kNullHandle : step->GetHandle(); }

// Turns a handle field of the working copy into the handle of the same
// object in the child step. Handles of other steps or of nothing stay, so
// the action refuses them as it would in the step itself.
void HandleToChild(CStep* step, CStep* child, std::uint8_t* rec, std::uint32_t handleAt) {
  CVObject* o = ResolveVObject(zbits::GetLE32(rec + handleAt));
  if (!o || OwningStep(o) != step) return;
  ObjectInfo id{};
  if (GetObjectId(o, &id) != zerr::kSuccess) return;
  if (CVObject* counterpart = child->GetObjectHandle(&id)) zbits::PutLE32(rec + handleAt, counterpart->GetHandle());
}

// checkMovePartition (514): the MovePartitionParams with its partition
// handle at 20 and ObjectId at 24.
EngineError CheckMoveAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  constexpr std::uint32_t kMoveParamsSize = 181;
  if (length < kMoveParamsSize) return zerr::kParamMemoryTooSmall;
  return DryRunInStep(step, 513, record, length, {20});
}

// checkCopyPartition (89): a PartitionRecord, source at 453 and target at
// 120, their ids at 141 and 297, the marker at 140.
EngineError CheckCopyAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (length < sizeof(PartitionRecord)) return zerr::kInvalidOpcode;
  if (!record) return zerr::kBadParameter;
  std::uint8_t* rec = RecordBytes(record);
  if (!PartitionFromHandle(zbits::GetLE32(rec + 453)) || !PartitionFromHandle(zbits::GetLE32(rec + 120)))
    return zerr::kInvalidPartitionData;
  // The caller's record keeps its handles, so a second check, or the copy
  // itself, takes the same record again; the child step gets a copy whose
  // handles name its own objects, which also lets a copy with the move bit
  // become the move it stands for.
  return DryRunInStep(step, 88, record, length, {453, 120});
}

// getArchiveDirectory (532): this engine keeps no archive folder.
EngineError ArchiveDirectoryAction(CStep*, std::int32_t, void*, std::uint32_t, PendingOp*) {
  return zerr::kUndefined;
}

// getVolumeClustersMap (538): the partition handle at 0, then the
// partition's own cluster-map request.
EngineError ClustersMapAction(CStep*, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (length < 24) return zerr::kBadParameter;
  CVObject* o = PartitionFromHandle(zbits::GetLE32(RecordBytes(record)));
  if (!o) return zerr::kInvalidPartitionData;
  return static_cast<CPartitionBase*>(o)->GetClusterBitmap(RecordBytes(record) + 4);
}

// The partition of 547 and 548: the handle at 0 when it names a partition,
// else the ObjectId at 4 looked up in the step.
CPartitionBase* RedistributeTarget(CStep* step, const std::uint8_t* rec) {
  if (CVObject* o = PartitionFromHandle(zbits::GetLE32(rec))) return static_cast<CPartitionBase*>(o);
  CVObject* o = ObjectFromId(step, rec + 4);
  return IsPartitionObject(o) ? static_cast<CPartitionBase*>(o) : nullptr;
}

constexpr std::uint32_t kRedistributeSize = 180;
// Byte 5, bit 5 of the allowed operations: redistribution and its query.
bool MayRedistribute(const std::uint8_t bits[8]) { return bits[5] & 0x20; }

// redistributePartition (548).
EngineError RedistributeAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (length < kRedistributeSize) return zerr::kBadParameter;
  std::uint8_t* rec = RecordBytes(record);
  CPartitionBase* p = RedistributeTarget(step, rec);
  if (!p) return zerr::kInvalidPartitionId;
  std::uint8_t bits[8] = {};
  ZRETURN_IF_ERROR(p->GetAvailableOperations(bits));
  if (!MayRedistribute(bits)) return zerr::kInvalidForObject;
  CHardDisk* disk = p->GetDisk();
  if (!disk) return p->GetLastError();
  const EngineError result = disk->RedistributeSpace(p, zbits::GetLE32(rec + 172));
  if (engine::IsRealMode()) return result;
  CPartitionBase* next = p->GetNextPartition();
  if (next && next->IsFreeSpace()) next = next->GetNextPartition();
  // A FAT32 volume past 32 GiB of sectors: the caller warns that other
  // systems may not format or check it.
  constexpr std::uint32_t kLargeFat32 = 0x4000000;
  if (next && !next->IsFreeSpace() && next->IsFat32() && next->GetSectorCount() > kLargeFat32)
    zbits::PutLE32(rec + 176, 1);
  return result;
}

// Action 547: the driver's bounds for an HFS partition on a GPT disk.
EngineError HfsBoundsAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  std::uint8_t* rec = RecordBytes(record);
  if (length < kRedistributeSize || zbits::GetLE32(rec) == 0) return zerr::kBadParameter;
  CPartitionBase* p = RedistributeTarget(step, rec);
  if (!p) return zerr::kInvalidPartitionId;
  std::uint8_t bits[8] = {};
  const EngineError e = p->GetAvailableOperations(bits);
  constexpr std::uint8_t kFsHfs = 23;
  CHardDisk* disk = p->GetDisk();
  if (e != zerr::kSuccess || p->GetFsKind() != kFsHfs || !disk || !disk->IsGpt() || !MayRedistribute(bits))
    return e;
  std::uint32_t a = 0, b = 0, c = 0;
  const EngineError r = p->FsControl33(&a, &b, &c);
  zbits::PutLE32(rec + 164, a);
  zbits::PutLE32(rec + 168, b);
  zbits::PutLE32(rec + 160, c);
  return r;
}

}  // namespace serviceact

using namespace serviceact;

EngineError DryRunInStep(CStep* step, std::int32_t code, const void* record, std::uint32_t length,
                         std::initializer_list<std::uint32_t> handleFields) {
  std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(record),
                                 static_cast<const std::uint8_t*>(record) + length);
  SetJournalEnabled(false);
  std::uint8_t child[4] = {};
  EngineError result = stubAct(StepHandle(step), 258, child, sizeof child);
  if (result == zerr::kSuccess) {
    const ZHandle t = zbits::GetLE32(child);
    CStep* childStep = ResolveStep(t);
    for (const std::uint32_t at : handleFields)
      if (childStep && std::uint64_t{at} + 4 <= length) HandleToChild(step, childStep, copy.data(), at);
    // The operation must only be queued in the child, never carried out.
    int depth = 0;
    while (engine::IsRealMode()) {
      engine::LeaveRealMode();
      ++depth;
    }
    result = stubAct(t, code, copy.data(), length);
    while (depth-- > 0) engine::EnterRealMode();
    std::uint8_t back[4] = {};
    stubAct(t, 259, back, sizeof back);
  }
  SetJournalEnabled(true);
  return result;
}

