// Wipe actions: disks, partitions and free space wiped by the chosen
// method, the wipe report and the time estimate.
#include "engine/core/WipeActions.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bio/BadBlockMaps.h"
#include "bio/TextLog.h"
#include "bio/TimeUtil.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Step.h"
#include "engine/core/StepServices.h"
#include "engine/core/WipeEnumerators.h"
#include "engine/core/WipeMethods.h"
#include "engine/model/BootConfig.h"
#include "engine/model/DiskRecords.h"
#include "engine/model/FsProbe.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"

namespace wipeact {

CHardDisk* DiskOf(CVObject* o) {
  if (o && o->GetType() == kKindHardDisk) return static_cast<CHardDisk*>(o);
  CPartitionBase* p = AsPartition(o);
  return p ? p->GetDisk() : nullptr;
}

// Builds a method (a negative number: the pattern wipe) over the object's
// blocks, whole or free only, and hands it to `use`; in estimate mode the
// enumerator only measures.
template <typename Use>
EngineError WithWipeMethod(CVObject* object, std::int32_t method, std::uint8_t pattern, std::uint16_t verify,
                           bool wholeObject, bool estimate, Use use) {
  CHardDisk* disk = DiskOf(object);
  if (!disk) return zerr::kBadParameter;
  std::uint64_t first = 0, count = WipeDiskSectors(disk);
  if (CPartitionBase* p = AsPartition(object)) {
    first = p->GetFirstSector();
    count = p->GetSectorCount();
  }
  CDiskRangeBlock device(disk, first, count);
  CBlockEnumerator* enumerator = nullptr;
  EngineError e = CreateBlockEnumerator(object, wholeObject ? 0 : 1, estimate ? 1 : 0, &enumerator);
  std::unique_ptr<CBlockEnumerator> owned(enumerator);
  if (e) return e;
  IWipeMethod* m = nullptr;
  e = method < 0 ? CreatePatternWipe(&device, enumerator, pattern, verify, &m)
                 : CreateWipeMethod(method, &device, enumerator, 0, verify, &m);
  if (e) return e;
  e = use(m);
  DestroyWipeMethod(m);
  return e;
}

EngineError RunWipe(CVObject* object, std::int32_t method, std::uint8_t pattern, std::uint16_t verify,
                    bool wholeObject) {
  return WithWipeMethod(object, method, pattern, verify, wholeObject, false, [](IWipeMethod* m) { return m->Run(); });
}

// Unmounts what the wipe writes under for its duration.
class CUnmountScope {
 public:
  explicit CUnmountScope(CVObject* o) : m_object(o) {
    if (o->GetType() == kKindHardDisk)
      m_result = static_cast<CHardDisk*>(o)->UnmountPartitions(0);
    else if (CPartitionBase* p = AsPartition(o))
      m_result = p->Unmount(0);
  }
  ~CUnmountScope() {
    if (m_result) return;
    if (m_object->GetType() == kKindHardDisk)
      static_cast<CHardDisk*>(m_object)->RemountPartitions();
    else if (CPartitionBase* p = AsPartition(m_object))
      p->Remount();
  }
  EngineError Result() const { return m_result; }

 private:
  CVObject* m_object;
  EngineError m_result = zerr::kSuccess;
};

// The partitions a wipe of the whole object leaves without a file system:
// the partition itself, or each logical partition of an extended one.
template <typename Use>
EngineError ForEachWipedPartition(CVObject* object, Use use) {
  const std::int32_t kind = object->GetType();
  if (kind == kKindPartition) {
    auto* p = static_cast<CPartition*>(object);
    return p->IsFreeSpace() ? zerr::kSuccess : use(p);
  }
  if (kind != kKindExtended) return zerr::kSuccess;
  auto* ext = static_cast<CPartitionBase*>(object);
  for (CVObject* o = ext->GetFirstChild(); o; o = ext->GetNextChild(o)) {
    CPartitionBase* l = AsPartition(o);
    if (l && !l->IsFreeSpace() && l->GetType() == kKindPartition) ZRETURN_IF_ERROR(use(static_cast<CPartition*>(l)));
  }
  return zerr::kSuccess;
}

// A whole wipe of an object whose entries cannot take the change (a locked
// entry, a damaged chain) is refused before anything is written.
EngineError CheckWholeWipe(CVObject* object) {
  CPartitionBase* p = AsPartition(object);
  if (p && p->IsLocked() && !p->IsFreeSpace()) return merr::kNotAPartition;
  return ForEachWipedPartition(object, [](CPartition* l) { return l->IsLocked() ? merr::kNotAPartition : zerr::kSuccess; });
}

// A wipe of a partition's free space needs a file system whose free space
// is known: a volume no engine takes is refused while the wipe is planned.
EngineError CheckFreeSpaceWipe(CVObject* object) {
  CPartitionBase* p = AsPartition(object);
  if (!p) return zerr::kSuccess;
  const UnsupportedFs* u = p->GetUnsupportedFs();
  return u ? u->refusal : zerr::kSuccess;
}

// After the data: the model (and, applied, the table) no longer shows a
// file system there.
EngineError ForgetWipedFileSystems(CVObject* object) {
  return ForEachWipedPartition(object, [](CPartition* l) { return l->ForgetFileSystem(); });
}

EngineError WipeBody(CVObject* object, std::int32_t method, std::uint8_t pattern, std::uint16_t verify,
                     bool wholeObject, std::uint32_t times) {
  if (!IsVObject(object)) return zerr::kBadParameter;
  if (!engine::IsRealMode()) return zerr::kSuccess;
  const std::int32_t kind = object->GetType();
  if (kind != kKindHardDisk && !IsPartitionObject(object)) return zerr::kInvalidOpcode;
  CUnmountScope unmount(object);
  ZRETURN_IF_ERROR(unmount.Result());
  EngineError e = zerr::kSuccess;
  for (std::uint32_t i = 0; i < times && e == zerr::kSuccess; ++i) {
    if (kind == kKindExtended && wholeObject) {
      // Each logical partition whole: the chain of boot records stays.
      auto* ext = static_cast<CPartitionBase*>(object);
      for (CVObject* o = ext->GetFirstChild(); o && e == zerr::kSuccess; o = ext->GetNextChild(o)) {
        CPartitionBase* l = AsPartition(o);
        if (l && !l->IsFreeSpace()) e = RunWipe(l, method, pattern, verify, true);
      }
    } else {
      e = RunWipe(object, method, pattern, verify, wholeObject);
    }
  }
  if (e == zerr::kSuccess && !wholeObject && kind == kKindPartition) {
    // The file system learns that its free space was wiped, where a driver can be told.
    const EngineError c = static_cast<CPartitionBase*>(object)->FsControl32(0, 1, verify);
    if (c != zerr::kInvalidOpcode) e = c;
  }
  return e;
}

// ---- the report ----------------------------------------------------------------------

// Writes the unattended confirmation into the engine's log: nobody was asked
// before the data of this object went.
void LogUnattendedWipe(CVObject* object, const char* what) {
  if (!engine::IsUnattended()) return;
  CHardDisk* disk = DiskOf(object);
  CPartitionBase* p = AsPartition(object);
  char line[160];
  if (p)
    std::snprintf(line, sizeof line, "%s of disk %u partition %u confirmed without asking (unattended mode)", what,
                  disk ? disk->GetIndex() : 0u, unsigned{p->GetPartitionNumber()});
  else
    std::snprintf(line, sizeof line, "%s of disk %u confirmed without asking (unattended mode)", what,
                  disk ? disk->GetIndex() : 0u);
  DebugLogPrintf("%s\n", line);
  if (CProgressSink* sink = CurrentProgressSink()) sink->LogText(line);
}

void FillObjectFields(CVObject* object, WipeReport* r) {
  if (object->GetType() == kKindHardDisk) {
    auto* disk = static_cast<CHardDisk*>(object);
    r->diskIndex = disk->GetIndex();
    r->firstSector = 0;
    r->sectorCount = static_cast<std::uint32_t>(WipeDiskSectors(disk));
    return;
  }
  CPartitionBase* p = AsPartition(object);
  if (!p) return;
  if (CHardDisk* disk = p->GetDisk()) r->diskIndex = disk->GetIndex();
  r->extended = p->IsExtended() ? 1 : 0;
  r->logical = p->GetOwnerExtended() ? 1 : 0;
  r->partitionNumber = p->GetPartitionNumber();
  r->firstSector = p->GetFirstSector();
  r->sectorCount = p->GetSectorCount();
}

void FillDiskInfo(CVObject* object, WipeReport* r) {
  CHardDisk* disk = DiskOf(object);
  if (!disk) return;
  DiskInfo info{};
  if (disk->GetDiskInfo(&info) != zerr::kSuccess) return;
  const auto* b = reinterpret_cast<const std::uint8_t*>(&info);
  r->diskWord328 = zbits::GetLE32(b + 328);
  r->diskWord348 = zbits::GetLE32(b + 348);
  std::memcpy(r->diskText402, b + 402, sizeof r->diskText402);
  std::memcpy(r->diskText422, b + 422, sizeof r->diskText422);
}

void SendReport(WipeReport* report) {
  ZRecordBuffer buffer{report, sizeof *report};
  const ZHandle h = RegisterBuffer(&buffer);
  CallCritAns(276, static_cast<int>(h));
  UnregisterBuffer(h);
}

// The bad-block recording switched on for the wipe, restored after it.
class CBadBlockScope {
 public:
  CBadBlockScope() : m_maps(GetBadBlockMaps()) {
    if (!m_maps) return;
    m_enabled = m_maps->SetEnabled(1);
    m_retry = m_maps->SetRetry(1);
  }
  ~CBadBlockScope() {
    if (!m_maps) return;
    m_maps->SetEnabled(m_enabled);
    m_maps->SetRetry(m_retry);
  }

 private:
  CBadBlockMaps* m_maps;
  std::uint8_t m_enabled = 0;
  std::uint8_t m_retry = 0;
};

// Both wipes around their model operation: timing, bad-block recording,
// disk mark, layout write and the report.
template <typename Wipe>
EngineError WipeWithReport(CVObject* object, bool layoutFlag, bool simple, WipeReport* report, Wipe wipe) {
  const bool real = engine::IsRealMode();
  if (real) FillObjectFields(object, report);
  EngineError result;
  {
    CBadBlockScope recording;
    report->startTime = static_cast<std::uint32_t>(GetUnixTime());
    result = wipe();
    report->endTime = static_cast<std::uint32_t>(GetUnixTime());
  }
  const std::int32_t kind = object->GetType();
  const bool partition = kind == kKindPartition || kind == kKindExtended;
  CHardDisk* disk = DiskOf(object);
  if (layoutFlag && partition && disk && (simple || result == zerr::kSuccess)) SetDiskMark(disk, 1);
  if (!real) return result;
  report->notDisk = kind == kKindHardDisk ? 0 : 1;
  report->layoutFlag = layoutFlag ? 1 : 0;
  FillDiskInfo(object, report);
  report->simpleWipe = simple ? 1 : 0;
  report->badBlockMaps = BadBlockMapsHandle();
  if (result == zerr::kSuccess && kind != kKindHardDisk && layoutFlag && disk) result = disk->WriteLayout(0);
  report->result = result;
  SendReport(report);
  return result;
}

// ---- handlers -------------------------------------------------------------------------

namespace {

// After a partition's contents went (also part-way, when the user stopped
// the wipe), no Windows boot entry keeps pointing at it. A wipe of the free
// space only leaves the contents and the entries.
EngineError ForgetBootEntries(CStep* step, CVObject* object, bool whole, EngineError result) {
  if (!whole || (result != zerr::kSuccess && result != zerr::kAborted) || !engine::IsRealMode() || !step ||
      !IsPartitionObject(object) || !BootConfig().removeBcdEntriesOfPartition)
    return result;
  auto* p = static_cast<CPartitionBase*>(object);
  CHardDisk* disk = p->GetDisk();
  if (disk && !p->IsFreeSpace() && !p->IsExtended())
    BootConfig().removeBcdEntriesOfPartition(step->GetPc(), ReadDiskSignature(disk), p->GetFirstSector());
  return result;
}

}  // namespace

EngineError WipeAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  std::uint8_t* rec = RecordBytes(record);
  if (op) {
    if (!op->record || op->length < sizeof(WipeRequest)) return zerr::kBadParameter;
    if (CVObject* given = ResolveVObject(zbits::GetLE32(op->record))) {
      ObjectInfo id{};
      if (GetObjectId(given, &id) == zerr::kSuccess) std::memcpy(op->record + 4, &id, sizeof id);
      zbits::PutLE32(op->record, 0);
    }
    op->converted = 1;
  } else if (!record || length < sizeof(WipeRequest)) {
    return zerr::kBadParameter;
  }
  WipeRequest request;
  if (!LoadRecord(request, rec, sizeof(WipeRequest))) return zerr::kBadParameter;
  CVObject* object = ResolveVObject(request.object);
  if (!object) object = ObjectFromId(step, rec + offsetof(WipeRequest, objectId));
  const bool whole = request.flags & kWipeWhole;
  if (!engine::IsRealMode() && whole) {
    if (CallCritAns(1, 0x10000) == 0) return zerr::kAborted;
    if (IsVObject(object)) LogUnattendedWipe(object, "Wipe");
  }
  if (!IsVObject(object)) return zerr::kBadParameter;
  if (engine::IsRealMode()) LogUnattendedWipe(object, "Wipe");
  WipeReport report{};
  report.byte160 = request.byte160;
  report.byte161 = request.byte161;
  report.value110 = request.byte162;
  return ForgetBootEntries(step, object, whole, WipeWithReport(object, whole, true, &report, [&] {
    const EngineError own = object->Wipe(rec);
    if (own != zerr::kInvalidOpcode) return own;
    return WipeObject(object, &request);
  }));
}

EngineError WipeAdvancedAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  std::uint8_t* rec = RecordBytes(record);
  if (length < sizeof(AdvancedWipeRequest)) return zerr::kParamMemoryTooSmall;
  EngineError result = zerr::kSuccess;
  if (op) {
    if (!op->record || op->length < sizeof(AdvancedWipeRequest)) return zerr::kBadParameter;
    if (CVObject* given = ResolveVObject(zbits::GetLE32(op->record))) {
      ObjectInfo id{};
      result = GetObjectId(given, &id);
      if (result == zerr::kSuccess) std::memcpy(op->record + 4, &id, sizeof id);
      zbits::PutLE32(op->record, 0);
    }
    op->converted = 1;
    if (result) return result;
  }
  AdvancedWipeRequest request;
  if (!LoadRecord(request, rec, sizeof(AdvancedWipeRequest))) return zerr::kParamMemoryTooSmall;
  CVObject* object = nullptr;
  if (request.object != kNullHandle) {
    object = ResolveVObject(request.object);
  } else {
    object = ObjectFromId(step, rec + offsetof(AdvancedWipeRequest, objectId));
    if (!object) {
      const EngineError e = step ? step->GetLastError() : zerr::kSuccess;
      return e ? e : zerr::kBadParameter;
    }
  }
  if (!IsVObject(object)) return zerr::kBadParameter;
  if (engine::IsRealMode()) LogUnattendedWipe(object, "Advanced wipe");
  const bool whole = request.wholeObject != 0;
  WipeReport report{};
  report.methodEntry = WipeMethodEntryHandle(static_cast<std::int32_t>(request.method));
  report.value110 = request.verify;
  return ForgetBootEntries(step, object, whole, WipeWithReport(object, whole, false, &report, [&] {
    const EngineError own = object->ExtendedWipe(rec);
    if (own != zerr::kInvalidOpcode) return own;
    return ExtendedWipeObject(object, &request);
  }));
}

EngineError WipeEtaAction(CStep*, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record) return zerr::kBadParameter;
  if (length < sizeof(WipeEtaRecord)) return zerr::kParamMemoryTooSmall;
  std::uint8_t* rec = RecordBytes(record);
  ZRecordBuffer* buffer = ResolveBuffer(zbits::GetLE32(rec));
  if (!buffer || !buffer->data || buffer->capacity < sizeof(AdvancedWipeRequest)) return zerr::kBadParameter;
  AdvancedWipeRequest request;
  if (!LoadRecord(request, buffer->data, buffer->capacity)) return zerr::kBadParameter;
  CVObject* object = ResolveVObject(request.object);
  if (!IsVObject(object)) return zerr::kBadParameter;
  std::uint32_t seconds = 0;
  const EngineError e = EstimateWipeTime(object, &request, &seconds);
  if (e == zerr::kInvalidOpcode) return e;  // the area stays as it was
  zbits::PutLE32(rec + offsetof(WipeEtaRecord, seconds), seconds);
  return e;
}

}  // namespace wipeact

using namespace wipeact;

EngineError GetWipeParams(void* record, std::uint32_t length) {
  if (!record) return zerr::kBadParameter;
  if (length < sizeof(WipeParamsRecord)) return zerr::kParamMemoryTooSmall;
  const WipeMethodInfo* list = nullptr;
  std::uint32_t count = 0;
  ZRETURN_IF_ERROR(GetWipeMethods(&list, &count));
  WipeParamsRecord out{};
  out.list = WipeMethodListHandle();
  out.count = count;
  return StoreRecord(out, record, length) ? zerr::kSuccess : zerr::kParamMemoryTooSmall;
}

EngineError ExtendedWipeObject(CVObject* object, const AdvancedWipeRequest* request) {
  if (!request) return zerr::kBadParameter;
  const std::int32_t method = static_cast<std::int32_t>(request->method);
  if (method < 0 || method >= kWipeMethodCount) return zerr::kBadParameter;
  const bool whole = request->wholeObject != 0;
  if (!IsVObject(object)) return zerr::kBadParameter;
  ZRETURN_IF_ERROR(whole ? CheckWholeWipe(object) : CheckFreeSpaceWipe(object));
  ZRETURN_IF_ERROR(WipeBody(object, method, 0, request->verify, whole, 1));
  return whole ? ForgetWipedFileSystems(object) : zerr::kSuccess;
}

EngineError WipeObject(CVObject* object, const WipeRequest* request) {
  if (!request) return zerr::kBadParameter;
  const bool whole = request->flags & kWipeWhole;
  // Byte 162 is the share of sectors read back, as the request's script
  // says it (0: every sector).
  const std::uint8_t share = request->byte162 >= 1 && request->byte162 <= 100 ? request->byte162 : 100;
  const std::uint16_t verify = (request->flags & kWipeVerify) ? share : 0;
  const std::uint32_t times = request->byte161 ? request->byte161 : 1;
  if (!IsVObject(object)) return zerr::kBadParameter;
  ZRETURN_IF_ERROR(whole ? CheckWholeWipe(object) : CheckFreeSpaceWipe(object));
  ZRETURN_IF_ERROR(WipeBody(object, -1, request->byte160, verify, whole, times));
  if (!whole) return zerr::kSuccess;
  if (engine::IsRealMode() && object->GetType() == kKindHardDisk) {
    // A disk wiped whole has no partitions left: an empty MBR table says so.
    auto* disk = static_cast<CHardDisk*>(object);
    ZRETURN_IF_ERROR(disk->ResetLayout());
    disk->SetGpt(false);
    return disk->WriteLayout(0);
  }
  return ForgetWipedFileSystems(object);
}

EngineError EstimateWipeTime(CVObject* object, const AdvancedWipeRequest* request, std::uint32_t* seconds) {
  if (!request || !seconds || !IsVObject(object)) return zerr::kBadParameter;
  const std::int32_t kind = object->GetType();
  if (kind != kKindHardDisk && kind != kKindPartition && kind != kKindDynamicVolume) return zerr::kInvalidOpcode;
  const auto method = static_cast<std::int32_t>(request->method);
  if (method < 0) return zerr::kBadParameter;  // the pattern wipe has no estimate
  return WithWipeMethod(object, method, 0, request->verify, request->wholeObject != 0, true,
                        [&](IWipeMethod* m) { return m->EstimateTime(seconds); });
}

