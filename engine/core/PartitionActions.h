#pragma once
// Partition actions: moves, resizes, copies, flags, deletion, labels,
// mounting, checks and the other per-partition operations of the model.
// Handlers of the action table (ActionHandlers.h).
//
// Codes: the partition table's 81-83, 85, 88, 96, 97, 107-109, 111, 112
// and the second copy form 121;
// the PartitionInfo forms 110, 113, 119, 120; and 103, 114, 116-118, 265,
// 287, 327, 334, 513, 519, 523, 525, 537, 549, 576. Work that needs the
// file-system core, the driver or the archive library answers kNotSupported
// (Dispatch.h) after the record and object checks.
#include <cstdint>

#include "common/EngineError.h"

class CPartitionBase;

// The label the ext2/ext3 superblock of the partition carries after the
// change: 16 bytes at most, refused (69642) when longer. Real mode writes
// the superblock; a step being built changes only the model.
EngineError SetExtLabel(CPartitionBase* partition, const char* label, std::uint32_t length);
// The label of a FAT volume: the boot sector's copy and the root folder's
// label entry together (a checker rejects a volume whose two differ). 11
// characters at most, upper-cased; characters a short name may not hold are
// refused (69642). An empty label removes the entry.
EngineError SetFatLabel(CPartitionBase* partition, const char* label, std::uint32_t length);
// The serial number in a FAT or NTFS boot sector (and NTFS's backup boot
// sector): 4 bytes for FAT, 8 for NTFS; 65560 for other file systems.
EngineError SetBootSectorSerial(CPartitionBase* partition, const std::uint8_t serial[8]);
