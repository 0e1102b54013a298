#include "backup/driver/BootCode.h"

#include <cstring>

#include "ZYNK_SDK/src/api/SurfaceVerify.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "common/Packed.h"

namespace {

constexpr std::uint32_t kAreaBytes = kNtfsBootAreaSectors * 512;

bool IsNtfsBoot(const std::uint8_t* sector) {
  return std::memcmp(sector + 3, "NTFS    ", 8) == 0 || std::memcmp(sector + 3, "QUVO    ", 8) == 0;
}

// The device in 512-byte blocks for the scope.
class CSectorScope {
 public:
  explicit CSectorScope(ZYNK::CRWBlock* device) : m_device(device), m_size(device->GetBlockSize()) {
    device->SetBlockSize(512);
  }
  ~CSectorScope() { m_device->SetBlockSize(m_size); }

 private:
  ZYNK::CRWBlock* m_device;
  std::uint32_t m_size;
};

}  // namespace

void BuiltInNtfsBootCode(std::uint32_t variant, std::uint8_t out[kNtfsBootCodeBytes]) {
  // The boot sector's code and the loader code behind it, as a new volume's
  // boot area holds them.
  std::uint8_t area[kAreaBytes];
  const std::uint8_t sector[512] = {};
  (void)ZYNK::NtfsBuildBootArea(area, sector, 12, variant == 1 ? 6 : 5, nullptr);
  ZYNK::NtfsPutBootCode(area, variant == 1 ? 6 : 5);
  std::memcpy(out, area + 84, kNtfsBootCodeBytes);
}

std::uint32_t UpdateNtfsBootCode(ZYNK::CRWBlock* device, ZYNK::CMemoryManager* memory, std::uint32_t variant) {
  if (variant > 1 || !device || !memory) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  auto* area = static_cast<std::uint8_t*>(memory->Malloc(kAreaBytes));
  if (!area) return ZYNK::ZYNK_ERR_NO_MEMORY;
  CSectorScope bySector(device);
  std::uint32_t rc = device->ReadBlocks(0, area, kNtfsBootAreaSectors);
  if (rc == 0 && IsNtfsBoot(area)) {
    std::uint8_t code[kNtfsBootCodeBytes];
    BuiltInNtfsBootCode(variant, code);
    if (std::memcmp(area + 84, code, kNtfsBootCodeBytes) != 0) {
      std::memcpy(area + 84, code, kNtfsBootCodeBytes);
      rc = device->WriteBlocks(0, area, kNtfsBootAreaSectors);
      // The backup boot sector: only a sector that is a copy of this one
      // (same name and volume size) is rewritten; failing, it is left.
      const std::uint64_t total = zbits::GetLE64(area + 40);
      std::uint8_t backup[512];
      if (rc == 0 && total != 0 && total < device->GetNumberOfBlocks() && device->ReadBlocks(total, backup, 1) == 0 &&
          IsNtfsBoot(backup) && zbits::GetLE64(backup + 40) == total)
        (void)device->WriteBlocks(total, area, 1);
    }
  }
  memory->Free(area);
  return rc;
}
