#include "zynkhost/Ext3Journal.h"

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ext2fs/Ext3Journal.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/fsengines/ext2/Ext3DriverServices.h"
#include "zynkhost/PartitionDevice.h"

namespace {

std::uint32_t Add(const FsJobParams& job, void (*progress)(std::uint32_t done, std::uint32_t total)) {
  CPartitionDevice device;
  if (!device.Open(job.disk, job.firstSector, job.sectorCount)) return ZYNK_JRN_IO;
  return ZYNKAddExt3Jrn(ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), ZYNK_GetTimeService(), &device, progress);
}

std::uint32_t Remove(const FsJobParams& job) {
  CPartitionDevice device;
  if (!device.Open(job.disk, job.firstSector, job.sectorCount)) return ZYNK_JRN_IO;
  return ZYNKDelExt3Jrn(ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), ZYNK_GetTimeService(), &device);
}

const Ext3JournalServices kJournals = {Add, Remove};

}  // namespace

void RegisterExt3Journals() { SetExt3JournalServices(&kJournals); }
void UnregisterExt3Journals() { SetExt3JournalServices(nullptr); }
