#include "zynkhost/Ext3Journal.h"

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ext2fs/Ext3Journal.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/fsengines/ext2/Ext3DriverServices.h"
#include "zynkhost/JobDevice.h"

namespace {

// A journal is in place only once the disk has it.
std::uint32_t Synced(std::uint32_t rc, CPartitionRWBlock& device) {
  return rc == 0 && device.Flush() != 0 ? std::uint32_t(ZYNK_JRN_IO) : rc;
}

std::uint32_t Add(const FsJobParams& job, void (*progress)(std::uint32_t done, std::uint32_t total)) {
  CPartitionRWBlock device;
  if (!OpenJobDevice(job, &device)) return ZYNK_JRN_IO;
  return Synced(
      ZYNKAddExt3Jrn(ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), ZYNK_GetTimeService(), &device, progress),
      device);
}

std::uint32_t Remove(const FsJobParams& job) {
  CPartitionRWBlock device;
  if (!OpenJobDevice(job, &device)) return ZYNK_JRN_IO;
  return Synced(ZYNKDelExt3Jrn(ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), ZYNK_GetTimeService(), &device),
                device);
}

const Ext3JournalServices kJournals = {Add, Remove};

}  // namespace

void RegisterExt3Journals() { SetExt3JournalServices(&kJournals); }
void UnregisterExt3Journals() { SetExt3JournalServices(nullptr); }
