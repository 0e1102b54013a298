#include "zynkhost/NtfsFormat.h"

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

std::uint32_t Format(const FsJobParams& job, std::uint32_t clusterBytes, const char* label, bool surfaceTest) {
  CPartitionRWBlock device;
  if (!OpenJobDevice(job, &device)) return fscore::kCodeInvalidDrive;
  // The driver's rule names the real cause of a refusal, which its format
  // gives only as bad parameters: no cluster size makes a volume of the
  // partition's size, or the one asked for is out of its range.
  ZYNK::t_FormatParams limits{};
  if (!ZYNK::CZYNK::GetFsFormatParameters(ZYNK::ZYNK_FS_NTFS, device.GetNumberOfBlocks(), 512, &limits))
    return fscore::kCodeTooSmallForFs;
  if (clusterBytes == 0) clusterBytes = limits.standard;
  if (clusterBytes < limits.smallest || clusterBytes > limits.largest) return fscore::kCodeBadClusterSize;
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

const NtfsDriverServices kNtfsDriverServices = {.format = Format, .defragment = Defragment};

}  // namespace

void RegisterNtfsFormat() { SetNtfsDriverServices(&kNtfsDriverServices); }
void UnregisterNtfsFormat() { SetNtfsDriverServices(nullptr); }
