#include "fdisk/src/DiskRWBlock.h"

#include <sys/random.h>

#include <cstring>
#include <memory>
#include <new>

#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "vossel/LayoutSettings.h"

namespace {
constexpr std::uint32_t kSector = 512;
// The settings' geometry: 1 from the active entry of sector 0, 2 the two
// stored numbers.
constexpr std::uint8_t kGeometryFromTable = 1;
constexpr std::uint8_t kGeometryStored = 2;
}  // namespace

std::uint32_t CDiskRWBlock::Open(int diskIndex) {
  const EngineError rc = GetDriveParameters(bio::kDriveBase + diskIndex, &m_params, bio::kGdpDeviceSize);
  if (rc) return rc;
  std::memset(&m_info, 0, sizeof m_info);
  m_info.Cylinders = m_params.cylinders.Get();
  m_info.MediaType = (m_params.deviceFlags & bio::kDevRemovable) ? kMediaRemovable : kMediaFixed;
  m_info.TracksPerCylinder = m_params.heads;
  m_info.SectorsPerTrack = m_params.sectorsPerTrack;
  m_info.BytesPerSector = m_params.bytesPerSector ? m_params.bytesPerSector.Get() : kSector;
  m_info.TotalSectors = m_params.totalSectors;
  m_info.DiskNumber = static_cast<std::uint32_t>(diskIndex);
  HddDescription d{};
  if (GetHDDDescription(diskIndex, &d) == 0) {
    std::memcpy(m_info.Model, d.model, sizeof m_info.Model);
    std::memcpy(m_info.SerialNumber, d.serial, sizeof m_info.SerialNumber);
  }
  if (const std::uint32_t e = m_window.Attach(&m_params, 0, m_params.totalSectors.Get())) return e;
  return ApplyGeometrySetting();
}

std::uint32_t CDiskRWBlock::ApplyGeometrySetting() {
  auto settings = std::make_unique<LayoutSettings>();
  std::memset(settings.get(), 0, sizeof *settings);
  if (bio::EngineHooks().LoadLayout(reinterpret_cast<std::uint8_t*>(settings.get())) != 0) return 0;
  std::uint32_t heads = 0, sectorsPerTrack = 0;
  if (settings->chsMode == kGeometryStored) {
    heads = settings->manualHeads.Get();
    sectorsPerTrack = settings->manualSectorsPerTrack.Get();
  } else if (settings->chsMode == kGeometryFromTable) {
    std::uint8_t sector[kSector];
    std::uint32_t e = 0;
    {
      CBlockSize guard(this, kSector);
      e = ReadBlocks(0, sector, 1);
    }
    if (e) return e;
    // The last active entry that is not empty decides; a hidden empty
    // entry (0x10) is empty too.
    for (int i = 3; i >= 0; --i) {
      const std::uint8_t* entry = sector + 446 + 16 * i;
      const std::uint8_t type = entry[4];
      if (entry[0] != 0x80 || (type & 0xEF) == 0) continue;
      heads = std::uint32_t{entry[5]} + 1;
      sectorsPerTrack = entry[6] & 0x3F;
      break;
    }
  }
  if (heads == 0 || sectorsPerTrack == 0) return 0;
  const std::uint64_t cylinders = m_params.totalSectors.Get() / (std::uint64_t{heads} * sectorsPerTrack);
  m_info.TracksPerCylinder = heads;
  m_info.SectorsPerTrack = sectorsPerTrack;
  m_info.Cylinders = cylinders;
  m_params.heads = heads;
  m_params.sectorsPerTrack = sectorsPerTrack;
  m_params.cylinders = static_cast<std::uint32_t>(cylinders > 0xFFFFFFFFu ? 0xFFFFFFFFu : cylinders);
  return 0;
}

FDiskResult CDiskRWBlock::IoControl(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                    std::uint32_t outputLength, std::uint32_t* returned) {
  if (returned) *returned = 0;
  switch (code) {
    case fdctl::kNewGuid: {
      if (!output || outputLength < 16) return 0;
      // A real identifier, not sixteen zero bytes: disk signatures and GPT
      // identifiers are made from it and must differ between disks.
      std::uint8_t g[16];
      std::size_t got = 0;
      while (got < sizeof g) {
        const ssize_t n = getrandom(g + got, sizeof g - got, 0);
        if (n <= 0) return ZYNK::ZYNK_ERR_CANT_READ;
        got += static_cast<std::size_t>(n);
      }
      g[7] = static_cast<std::uint8_t>((g[7] & 0x0F) | 0x40);
      g[8] = static_cast<std::uint8_t>((g[8] & 0x3F) | 0x80);
      std::memcpy(output, g, 16);
      if (returned) *returned = 16;
      return 0;
    }
    case fdctl::kDriveInfo:
      if (output && outputLength >= sizeof m_info) {
        std::memcpy(output, &m_info, sizeof m_info);
        if (returned) *returned = sizeof m_info;
      }
      return 0;
    default: return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
  }
}
