// The partition objects' wipes by method (engine/model/WipeServices.h),
// served by the engine's wipe methods and block enumerators.
#include "zynkhost/PartitionWipe.h"

#include <memory>

#include "engine/core/WipeEnumerators.h"
#include "engine/core/WipeMethods.h"
#include "engine/model/DiskRangeBlock.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/WipeServices.h"

namespace {

EngineError RunMethod(CPartitionBase* partition, std::int32_t method, std::uint16_t verify, bool unusedOnly) {
  CHardDisk* disk = partition ? partition->GetDisk() : nullptr;
  if (!disk) return zerr::kBadParameter;
  CDiskRangeBlock device(disk, partition->GetFirstSector(), partition->GetSectorCount());
  CBlockEnumerator* enumerator = nullptr;
  EngineError e = CreateBlockEnumerator(partition, unusedOnly ? 1 : 0, 0, &enumerator);
  std::unique_ptr<CBlockEnumerator> owned(enumerator);
  if (e != zerr::kSuccess) return e;
  IWipeMethod* m = nullptr;
  ZRETURN_IF_ERROR(CreateWipeMethod(method, &device, enumerator, 0, verify, &m));
  e = m->Run();
  DestroyWipeMethod(m);
  return e;
}

const PartitionWipeServices kWipe = {RunMethod};

}  // namespace

void RegisterPartitionWipe() { SetPartitionWipeServices(&kWipe); }
void UnregisterPartitionWipe() { SetPartitionWipeServices(nullptr); }
