#pragma once
// Surface verification of a sector range before it is taken into use, the
// builders of the NTFS format's boot area and attribute-definition table,
// and a size in GiB for messages. Shared by the FAT, HFS+ and NTFS drivers.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "common/Packed.h"

namespace ZYNK {

// Bad sector ranges: {first, count}, ascending, ended by a count of 0;
// allocated through the memory manager, freed by its owner.
struct t_BadRange {
  std::uint64_t first;
  std::uint64_t count;
};

// Checks every sector of the range with the device's Verify; the unreadable
// ones come back in *out (null when all are good). 0, 0xA0000101,
// 0xA0000107 or 0xA0000128 (cancelled); on an error no list is returned.
std::uint32_t VerifySurface(std::uint64_t first, std::uint64_t count, CRWBlock* block, CMemoryManager* manager,
                            IMessage* message, t_BadRange** out);

// An NTFS attribute-definition entry.
struct NtfsAttrDefEntry {
  LE16 name[64];
  LE32 type;
  LE32 displayRule;
  LE32 collationRule;
  LE32 flags;
  LE64 minimumSize;
  LE64 maximumSize;
};
ZRECORD_SIZE(NtfsAttrDefEntry, 160);
ZRECORD_OFFSET(NtfsAttrDefEntry, type, 128);
ZRECORD_OFFSET(NtfsAttrDefEntry, flags, 140);
ZRECORD_OFFSET(NtfsAttrDefEntry, minimumSize, 144);

// The NTFS boot area ($Boot): the boot sector, the loader code its boot
// code loads (`bootVersion` 6 the newer boot manager's, any other the older
// loader's), zeros and a closing text; its size (8 KiB taken up to whole
// clusters) without a destination.
std::uint32_t NtfsBuildBootArea(std::uint8_t* destination, const std::uint8_t bootSector[512],
                                std::uint32_t clusterShift, std::uint32_t bootVersion, CMemoryManager* manager);
// Copies the 428 bytes of boot code (with the signature) into a boot sector
// at offset 84: the code that starts BOOTMGR for version 6, NTLDR else.
std::uint8_t* NtfsPutBootCode(std::uint8_t bootSector[512], std::uint32_t bootVersion);
// The attribute-definition table (2,560 bytes in the newer layout, 36,000
// in the older); its size without a destination.
std::uint32_t NtfsBuildAttrDef(std::uint8_t* destination, CMemoryManager* manager, bool newLayout);
// Whole GiB of a byte count, and the hundredths, never shown as 100.
std::uint32_t GbSplit(const std::uint64_t* bytes, std::uint32_t* hundredths);
// Called before a broken mapping-pairs array is reported; does nothing.
void DumpHook(const void* a, const void* b, std::uint32_t length);

}  // namespace ZYNK
