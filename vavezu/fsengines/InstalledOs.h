#pragma once
// Which DOS or Windows system is installed on a FAT or NTFS partition, told
// from its boot sector and a few boot files of its root folder.
#include <cstddef>
#include <cstdint>

#include "vavezu/core/BootSector.h"
#include "vavezu/core/CoreRecords.h"

namespace fscore {
// Installed-system codes (FsJobParams::osCode).
inline constexpr int kOsNone = 0;
inline constexpr int kOsMsDos = 1;
inline constexpr int kOsWin95 = 2;
inline constexpr int kOsWin98 = 3;          // Windows 95 OSR2 and 98
inline constexpr int kOsWinNt = 4;
inline constexpr int kOsWinNt4 = 5;
inline constexpr int kOsWin2000 = 6;
// Our own boot code: this or-ed with the code byte it keeps at 509.
inline constexpr int kOsOwnBootCode = 0x100;
}  // namespace fscore


// The code of the system installed on the job's partition (disk,
// firstSector, sectorCount, fsType); 0 when none is found or anything on
// the way fails. Nothing is written.
int DetectInstalledOs(const FsJobParams& job);

// Makes raw bytes searchable as text: the last byte becomes NUL and every
// NUL before it a blank.
void NulsToSpaces(std::uint8_t* buffer, std::size_t length);
// What a boot sector's text says for FAT (types 0-2) and NTFS; -1 for
// other types.
int BootSectorOsHint(const FsJobParams& job, const char* text);
