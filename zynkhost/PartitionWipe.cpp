// The partition objects' wipes by method (engine/model/WipeServices.h),
// served by the engine's wipe methods and block enumerators.
#include "zynkhost/PartitionWipe.h"

#include <algorithm>
#include <memory>

#include "bio/BlockDevices.h"
#include "common/Packed.h"
#include "engine/core/Progress.h"
#include "engine/core/WipeEnumerators.h"
#include "engine/core/WipeMethods.h"
#include "engine/model/DiskRangeBlock.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/WipeServices.h"

namespace {

constexpr std::uint32_t kActionAdvancedWipe = 546;

EngineError RunMethod(CPartitionBase* partition, std::int32_t method, std::uint16_t verify, bool unusedOnly) {
  CHardDisk* disk = partition ? partition->GetDisk() : nullptr;
  if (!disk) return zerr::kBadParameter;
  // The display's rates come from the engine's timing record: this wipe's
  // drive, its size, its start and its action.
  DiskIoTiming& timing = EngineIoTiming();
  timing = DiskIoTiming{};
  timing.readDrive = timing.writeDrive = static_cast<std::uint8_t>(0x80 + disk->GetIndex());
  zbits::PutLE32(timing.engine, partition->GetSectorCount() / std::max<std::uint32_t>(partition->GetSectorsPerCluster(), 1));
  zbits::PutLE32(timing.engine + 4, static_cast<std::uint32_t>(GetTimeSeconds()));
  zbits::PutLE32(timing.engine + 8, kActionAdvancedWipe);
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
