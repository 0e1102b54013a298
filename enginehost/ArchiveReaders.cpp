// The block devices the engine hands out by handle, for the file-system
// driver of the desktop programs: a reader over a handed-out archive
// (openArchiveReader) or a partition's device (openBlock). The handle is
// looked up on every use, so a device released meanwhile is never reached.
#include <cstdint>

#include "backup/partition/ArchiveReaders.h"
#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "enginehost/PartitionBlocks.h"

// The block device of a reader handle or of a partition's device handle,
// or null.
extern "C" __attribute__((visibility("default"))) void* ResolveEngineBlock(std::uint32_t handle) {
  if (ZYNK::CRWBlock* reader = backup::ArchiveReaderBlock(handle)) return reader;
  return enginehost::PartitionBlockOf(handle);
}
