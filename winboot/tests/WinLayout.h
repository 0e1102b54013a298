#pragma once
// The shared disk of the installation tests: which installation lies where.
#include <cstdint>

namespace wintest {

inline constexpr std::uint32_t kXpSp2 = 0x0A280884;      // 2600.2180
inline constexpr std::uint32_t kXpPreSp1 = 0x0A280451;   // 2600.1105
inline constexpr std::uint32_t kVistaLs = 0x17704000;    // 6000.16384

// p1 FAT32: BOOT.INI, WINDOWS (XP SP2 Professional, workstation hive),
//           WIN98 (USER.EXE 4.10.2222, no SYSTEM hive), MININT (with a hive)
// p2 NTFS:  BOOT/BCD, BOOTMGR, Windows (Vista with DCPROMO.EXE, server hive),
//           a folder named in Cyrillic (XP without SECPOL.MSC)
// p3 extended holding p5; p4 FAT16 after it: BOOTMGR only
// p5 FAT16 (logical): MININT, BOOT/BCD, BOOTMGR, BOOT.INI
inline constexpr const char* kCyrillicFolder = "\xD0\x9E\xD0\xA1";  // "ОС"

}  // namespace wintest
