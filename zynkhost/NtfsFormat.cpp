#include "zynkhost/NtfsFormat.h"

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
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

std::uint32_t Format(const FsJobParams& job, std::uint32_t clusterBytes, const char* label, bool surfaceTest) {
  CPartitionRWBlock device;
  if (!OpenJobDevice(job, &device)) return fscore::kCodeInvalidDrive;
  if (clusterBytes == 0) {
    ZYNK::t_FormatParams limits{};
    if (!ZYNK::CZYNK::GetFsFormatParameters(ZYNK::ZYNK_FS_NTFS, device.GetNumberOfBlocks(), 512, &limits))
      return fscore::kCodeNoRoom;
    clusterBytes = limits.standard;
  }
  const DriveParams& drive = device.Drive();
  ZYNK::OptFormat options{};
  options.hiddenSectors = job.hiddenSectors.Get();
  options.sectorsPerTrack = static_cast<std::uint16_t>(drive.sectorsPerTrack != 0 ? drive.sectorsPerTrack.Get() : 63);
  options.heads = static_cast<std::uint16_t>(drive.heads != 0 ? drive.heads.Get() : 255);
  options.media = 0xF8;
  CZynkProgress message(1);
  message.SetSinks(nullptr, nullptr);
  std::uint32_t rc = ZYNK::CZYNK::FormatFs(ZYNK::ZYNK_FS_NTFS, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(),
                                           &device, ZYNK_GetTimeService(), &message, !surfaceTest, 512, clusterBytes,
                                           ZYNK::STR_CHAR, label, &options);
  if (rc == 0) rc = device.Flush();
  return CoreCode(rc);
}

const NtfsFormatServices kFormat = {Format};

}  // namespace

void RegisterNtfsFormat() { SetNtfsFormatServices(&kFormat); }
void UnregisterNtfsFormat() { SetNtfsFormatServices(nullptr); }
