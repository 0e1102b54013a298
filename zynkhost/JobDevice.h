#pragma once
// The driver's block device over a file-system job's partition.
#include "backup/driver/PartitionRWBlock.h"
#include "vavezu/core/CoreRecords.h"

// False for a disk the layer does not have or a range outside it.
inline bool OpenJobDevice(const FsJobParams& job, CPartitionRWBlock* device) {
  const std::uint64_t first = job.firstSector.Get();
  return device->OpenSectors(job.disk, first, first + job.sectorCount.Get()) == 0;
}
