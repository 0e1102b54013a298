#include "backup/driver/NtfsGrow.h"

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "common/Packed.h"

namespace {
constexpr std::uint32_t kExtendVolume = 30;
}  // namespace

std::uint32_t GrowNtfsToDevice(ZYNK::CRWBlock* device) {
  if (!device) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  ZYNK::CMemoryManager* memory = ZYNK_GetMemoryManager();
  auto* zynk = new (memory) ZYNK::CZYNK(memory);
  if (!zynk) return ZYNK::ZYNK_ERR_NO_MEMORY;
  const std::uint32_t blockSize = device->GetBlockSize();
  std::uint32_t type = 0;
  // Only NTFS is mounted: any other file system is never opened for
  // writing here, so it stays as it was to the byte.
  std::uint32_t rc = zynk->Init(ZYNK_GetStringsService(), device, ZYNK::ZYNK_FS_NTFS, ZYNK_GetTimeService(), &type, 0);
  bool mounted = rc == 0;
  if (rc == ZYNK::ZYNK_ERR_UNKNOWN_FS) rc = 0;
  if (mounted && type == ZYNK::ZYNK_FS_NTFS) {
    std::uint64_t freeClusters = 0, clusters = 0;
    std::uint32_t clusterSize = 0;
    rc = zynk->GetVolumeInfo(freeClusters, clusters, clusterSize, nullptr, ZYNK::STR_CHAR, nullptr, 0, nullptr,
                             nullptr);
    // The device as the driver sees it, in bytes.
    const std::uint64_t deviceBytes = [&] {
      ZYNK::CRWBlock::CBlockSize bySector(device, 512);
      return device->GetNumberOfBlocks() * 512;
    }();
    if (rc == 0 && deviceBytes > clusters * clusterSize) {
      std::uint8_t in[16] = {};
      zbits::PutLE64(in, deviceBytes);
      rc = zynk->FsIoControl(kExtendVolume, in, sizeof in, nullptr, 0, nullptr);
    }
  }
  // Everything the grow changed is on the device before the answer.
  if (mounted) {
    const std::uint32_t flushed = zynk->FlushAll();
    if (rc == 0) rc = flushed;
  }
  delete zynk;
  device->SetBlockSize(blockSize);
  return rc;
}
