#pragma once
// What a file copy between two NTFS volumes keeps beyond the data, through
// the driver's control codes on open files: sparseness, compression, the
// named data streams, the security descriptor, and second names (hard
// links) of a file already copied. Each call names the open file of its driver instance.
#include <cstdint>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "common/Packed.h"

namespace ntfsextras {

// How the source file is stored.
struct Storage {
  bool sparse = false;
  bool compressed = false;
};
// 0 when the driver answers for the file; a volume that is not NTFS
// answers "not implemented", which leaves both false and is no failure.
std::uint32_t ReadStorage(ZYNK::CZYNK* zynk, void* file, Storage* out);
// The file's record number and how many names (hard links) it has; a
// volume that is not NTFS answers none and one.
std::uint32_t Names(ZYNK::CZYNK* zynk, void* file, std::uint32_t* record, std::uint32_t* names);
// The target file (empty, just opened) takes the storage before its data
// is written: sparse ranges never written stay unallocated, compressed
// data is written compressed.
std::uint32_t ApplyStorage(ZYNK::CZYNK* zynk, void* file, const Storage& storage);

// The named data streams of the source file copied onto the target file
// (created there), each in pieces of the buffer's size.
std::uint32_t CopyNamedStreams(ZYNK::CZYNK* source, void* from, ZYNK::CZYNK* target, void* to,
                               std::uint8_t* buffer, std::uint32_t bufferSize);

// The source file's security descriptor onto the target file.
std::uint32_t CopySecurity(ZYNK::CZYNK* source, void* from, ZYNK::CZYNK* target, void* to);
// The security descriptor of the source's object at the path (a folder,
// else a file; from each volume's current directory, `bytes` with its NUL)
// onto the target's object at the same path.
std::uint32_t CopySecurityByPath(ZYNK::CZYNK* source, ZYNK::CZYNK* target, ZYNK::STRType type, const void* path,
                                 std::uint32_t bytes);

// A second name of the target file `existing`: the UTF-16 path (from the
// volume's root, '/'-separated) of the new name.
std::uint32_t AddName(ZYNK::CZYNK* target, void* existing, const std::vector<std::uint16_t>& path);

}  // namespace ntfsextras
