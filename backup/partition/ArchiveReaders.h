#pragma once
// Block readers over handed-out archives (openArchiveReader 320,
// closeArchiveReader 321): a read-only block device over the partition
// image an archive holds, reached by a handle, for the file-system driver
// of the desktop programs to mount. A reader never outlives its archive.
#include <cstdint>

namespace ZYNK {
class CRWBlock;
}

namespace backup {

class CArchive;

// Closes every reader over the archive, over an archive that belongs to it
// (a member, its base) or over one that is gone; every reader when null.
void CloseArchiveReaders(const CArchive* archive);

// The block device of a reader handle, or null.
ZYNK::CRWBlock* ArchiveReaderBlock(std::uint32_t handle);

}  // namespace backup
