/*
 * Presents a range of a disk's sectors as a block device, found either from a partition object or
 * from a drive number and range. Both ways look up the drive's record and end in AttachTo, which
 * keeps its own copy. Syncing is left to Flush.
 */
#include "backup/driver/PartitionRWBlock.h"

#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "bio/BlockDevices.h"
#include "common/EngineError.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"

std::uint32_t CPartitionRWBlock::AttachTo(const DriveParams& drive, std::uint64_t first, std::uint64_t end) {
  m_drive = drive;
  // Set before attaching and on the private copy, whose address the window receives.
  m_drive.ioFlags = static_cast<std::uint8_t>(m_drive.ioFlags | bio::kIoNoFlush);
  return m_window.Attach(&m_drive, first, end);
}

std::uint32_t CPartitionRWBlock::Open(CVObject* object) {
  // The kind must be checked before the cast below, which checks nothing itself.
  if (!IsPartitionObject(object)) return zerr::kBadParameter;
  auto* partition = static_cast<CPartitionBase*>(object);
  CHardDisk* disk = partition->GetDisk();
  if (!disk) return zerr::kBadParameter;
  // The disk object's record names the disk; its total is the CHS part, so
  // the device's whole size bounds the window.
  DriveParams drive{};
  if (GetDriveParameters(disk->GetDriveParams().driveNumber, &drive, bio::kGdpDeviceSize) != 0)
    return zerr::kBadParameter;
  return AttachTo(drive, partition->GetFirstSector(), partition->GetEndSector());
}

std::uint32_t CPartitionRWBlock::OpenSectors(std::uint8_t driveNumber, std::uint64_t first, std::uint64_t end) {
  DriveParams drive{};
  if (const EngineError e = GetDriveParameters(driveNumber, &drive, bio::kGdpDeviceSize)) return e;
  return AttachTo(drive, first, end);
}

std::uint32_t CPartitionRWBlock::Flush() {
  // A device that was never attached has nothing to sync and succeeds.
  if (!m_window.Drive()) return 0;
  return SyncDrive(&m_drive) == 0 ? 0u : std::uint32_t(ZYNK::ZYNK_ERR_CANT_WRITE);
}
