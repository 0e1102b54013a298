// The engine's ISO extraction (769), boot-manager actions 770-775 and the
// recovery environment's 776-783: each request's objects are found by handle, else by id, and
// handed to the boot-manager code.
#include <cstring>

#include "common/Packed.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/ActionTable.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "winboot/BootMan.h"
#include "winboot/IsoExtract.h"
#include "winboot/KvtFiles.h"

namespace {

constexpr EngineError kBadComputer = 0x1100F;  // "Bad computer specified"

CHardDisk* DiskByHandleOrId(CStep* step, std::uint8_t* handleAt, const std::uint8_t* id) {
  if (CHardDisk* d = ResolveDisk(zbits::GetLE32(handleAt))) return d;
  if (zbits::GetLE32(handleAt) != 0) return nullptr;
  CVObject* o = ObjectFromId(step, id);
  if (!IsDiskObject(o)) return nullptr;
  zbits::PutLE32(handleAt, o->GetHandle());
  return static_cast<CHardDisk*>(o);
}

CPartitionBase* PartitionByHandleOrId(CStep* step, std::uint8_t* handleAt, const std::uint8_t* id) {
  if (CPartitionBase* p = ResolvePartition(zbits::GetLE32(handleAt))) return p;
  if (zbits::GetLE32(handleAt) != 0) return nullptr;
  CVObject* o = ObjectFromId(step, id);
  if (!IsPartitionObject(o)) return nullptr;
  zbits::PutLE32(handleAt, o->GetHandle());
  return static_cast<CPartitionBase*>(o);
}

// The configurations work on the computer of the root step, whichever
// step was addressed.
CPc* RootComputer(EngineError* why) {
  CStep* root = ResolveStep(0);
  *why = root ? kBadComputer : zerr::kBadParameter;
  return root ? root->GetPc() : nullptr;
}

EngineError Configs(CStep* step, bool write, std::uint8_t* rec, std::uint32_t length) {
  EngineError why = zerr::kSuccess;
  CPc* pc = RootComputer(&why);
  if (!pc) return why;
  if (!write) return BootManReadConfigs(pc, rec, length);
  const std::uint32_t blocks = zbits::GetLE32(rec);
  if (blocks > bootman::kConfigDisks) return zerr::kBadParameter;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    auto* block = reinterpret_cast<BootManConfigDisk*>(rec + 4 + std::size_t{b} * sizeof(BootManConfigDisk));
    if (!DiskByHandleOrId(step, reinterpret_cast<std::uint8_t*>(&block->disk), block->diskId))
      return zerr::kBadParameter;
  }
  if (!IsRealMode()) return zerr::kSuccess;
  // Every partition the request names must be one before anything is written.
  for (std::uint32_t b = 0; b < blocks; ++b) {
    auto* block = reinterpret_cast<BootManConfigDisk*>(rec + 4 + std::size_t{b} * sizeof(BootManConfigDisk));
    if (block->entryCount.Get() > bootman::kConfigEntries) return zerr::kBadParameter;
    for (std::uint32_t i = 0; i < block->entryCount.Get(); ++i) {
      BootManConfigEntry& e = block->entries[i];
      if (!PartitionByHandleOrId(step, reinterpret_cast<std::uint8_t*>(&e.partition), e.partitionId))
        return zerr::kBadParameter;
      if (e.itemCount.Get() > bootman::kConfigItems) return zerr::kBadParameter;
      for (std::uint32_t t = 0; t < e.itemCount.Get(); ++t)
        if (!PartitionByHandleOrId(step, reinterpret_cast<std::uint8_t*>(&e.items[t].partition),
                                   e.items[t].partitionId))
          return zerr::kBadParameter;
    }
  }
  return BootManWriteConfigs(pc, rec, length);
}

EngineError BootManAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp*) {
  if (!record) return zerr::kBadParameter;
  auto* rec = static_cast<std::uint8_t*>(record);
  switch (code) {
    case 770:
    case 771: {
      BootManInstallParams r;
      std::memcpy(&r, rec, sizeof r);
      CPartitionBase* own = ResolvePartition(r.ownPartition.Get());
      CHardDisk* disk = r.disk.Get() ? ResolveDisk(r.disk.Get()) : own ? own->GetDisk() : nullptr;
      if (!disk) return zerr::kBadParameter;
      if (code == 771) return UninstallBootMan(disk);
      // A file partition field that names no partition means the host's files.
      return InstallBootMan(disk, r, ResolvePartition(r.filePartition.Get()), own);
    }
    case 772:
    case 773: {
      CHardDisk* disk = DiskByHandleOrId(step, rec, rec + offsetof(BootManOptionsData, diskId));
      if (!disk) return zerr::kBadParameter;
      BootManOptionsData d;
      std::memcpy(&d, rec, sizeof d);
      if (code == 773) return BootManWriteOptions(disk, &d);
      // A failed read leaves the caller's record as it was.
      ZRETURN_IF_ERROR(BootManReadOptions(disk, &d));
      std::memcpy(rec, &d, sizeof d);
      return zerr::kSuccess;
    }
    case 774:
    case 775:
      return Configs(step, code == 775, rec, length);
    case 769: {
      if (length < sizeof(ExtractIsoParams)) return zerr::kParamMemoryTooSmall;
      auto* x = reinterpret_cast<ExtractIsoParams*>(rec);
      // A handle that names nothing, with no id either, means the host's files.
      CPartitionBase* source = PartitionByHandleOrId(step, rec, reinterpret_cast<std::uint8_t*>(x->sourceId));
      CPartitionBase* destination = PartitionByHandleOrId(step, rec + offsetof(ExtractIsoParams, destinationHandle),
                                                          reinterpret_cast<std::uint8_t*>(x->destinationId));
      if ((x->sourceHandle.Get() && !source) || (x->destinationHandle.Get() && !destination))
        return zerr::kBadParameter;
      return ExtractIsoStep(rec, length, source, destination, IsRealMode());
    }
    case 776:
    case 777:
    case 778:
    case 779:
    case 780:
    case 782:
    case 783:
      return KvtAction(step, code, rec, length);
    default:
      return zerr::kInvalidOpcode;
  }
}

}  // namespace

void RegisterBootManActions() { SetBootManActionHandler(BootManAction); }
void UnregisterBootManActions() { SetBootManActionHandler(nullptr); }
