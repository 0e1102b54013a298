#include "zynkhost/NtfsDefragment.h"

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "common/Packed.h"
#include "backup/driver/ZynkProgress.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/ntfs/NtfsDriverServices.h"
#include "zynkhost/JobDevice.h"

namespace {

// The driver's answer as a core code.
std::uint32_t CoreCode(std::uint32_t rc) {
  switch (rc) {
    case 0: return 0;
    case ZYNK::ZYNK_ERR_NO_MEMORY: return fscore::kCodeNoMemory;
    case ZYNK::ZYNK_ERR_BAD_PARAMETERS: return fscore::kCodeBadClusterSize;
    case ZYNK::ZYNK_ERR_NO_SPACE: return fscore::kCodeNoRoom;
    case ZYNK::ZYNK_ERR_CANCELLED: return fscore::kCodeAborted;
    default: return fscore::kCodeIoError;
  }
}

// The defragmentation a power loss cut short, taken up at the next start:
// no one is asked for the report, unreadable files stop it.
std::uint32_t Defragment(const FsJobParams& job, std::uint8_t ordering) {
  CPartitionRWBlock device;
  if (!OpenJobDevice(job, &device)) return fscore::kCodeInvalidDrive;
  std::uint8_t options[32] = {};
  zbits::PutLE32(options, sizeof options);
  zbits::PutLE32(options + 8, ordering);
  zbits::PutLE32(options + 12, 50);
  CZynkProgress message(1);
  message.SetSinks(nullptr, nullptr);
  std::uint32_t rc = ZYNK::CZYNK::DefragFs(ZYNK::ZYNK_FS_NTFS, ZYNK_GetMemoryManager(), &device,
                                           ZYNK_GetStringsService(), ZYNK_GetTimeService(), &message,
                                           reinterpret_cast<const ZYNK::ZYNK_FS_DEFRAG*>(options), nullptr, 0, nullptr,
                                           nullptr);
  if (rc == 0) rc = device.Flush();
  return CoreCode(rc);
}

const NtfsDriverServices kServices = {.defragment = Defragment};

}  // namespace

void RegisterNtfsDefragment() { SetNtfsDriverServices(&kServices); }
void UnregisterNtfsDefragment() { SetNtfsDriverServices(nullptr); }
