#pragma once
// The driver's block device over a partition or volume of one of the
// machine's disks: a window of the disk's sectors from the partition's first
// sector to its end. Nothing outside the window is reachable; writes become
// durable together at Flush.
#include <cstdint>

#include "bio/BioRecords.h"
#include "fdisk/src/RWBlockEx.h"
#include "fdisk/src/SectorWindow.h"

class CVObject;

class CPartitionRWBlock final : public CWindowBlock<CRWBlockEx> {
 public:
  explicit CPartitionRWBlock(bool readOnly = false) : CWindowBlock(readOnly) {}
  ~CPartitionRWBlock() = default;
  CPartitionRWBlock(const CPartitionRWBlock&) = delete;
  CPartitionRWBlock& operator=(const CPartitionRWBlock&) = delete;

  // A partition object (kinds 13, 17, 21) of a disk: 0, or 69642 for
  // anything else.
  std::uint32_t Open(CVObject* partition);
  // Sectors [first, end) of the disk with BIOS number `drive` (0x80 + n),
  // for work that names a disk and a range rather than an object: 0, the
  // disk layer's 65553, or 69642 for a range outside the disk.
  std::uint32_t OpenSectors(std::uint8_t drive, std::uint64_t first, std::uint64_t end);

  std::uint32_t Flush() override;
  void Release() override { delete this; }

  const DriveParams& Drive() const { return m_drive; }

 private:
  std::uint32_t AttachTo(const DriveParams& drive, std::uint64_t first, std::uint64_t end);

  // The disk's record, with its writes left unsynced until Flush.
  DriveParams m_drive{};
};
