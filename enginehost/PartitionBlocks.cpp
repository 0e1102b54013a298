// The desktop programs' file-system driver reads a partition of the
// engine's disks through the block device the partition hands out; the
// engine gives it out as a handle, and the handle is looked up here on
// every use, so a device released meanwhile is never reached.
#include "enginehost/PartitionBlocks.h"

#include "common/HandleTable.h"
#include "engine/core/DiskActionRecords.h"

namespace enginehost {
void* PartitionBlockOf(std::uint32_t handle) {
  return handle ? CHandleTable::Instance().Lookup(handle, kRWBlockHandleKind) : nullptr;
}
}  // namespace enginehost
