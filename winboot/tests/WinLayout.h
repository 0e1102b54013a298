#pragma once
// The shared disk of the installation tests: which installation lies where.
#include <cstddef>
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

// The BOOT.INI disk: p1 FAT16 empty, p2 FAT32 with NTLDR and NTDETECT.COM
// of an XP loader, BOOT.INI naming partition 1, and XP SP2 Professional.
inline constexpr std::size_t kXpLoaderBytes = 245'000, kXpDetectBytes = 47'000;
inline constexpr const char* kOldBootIni =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect /noexecute=optin\r\n"
    "C:\\=\"Earlier\"\r\n";

// The disks whose BOOT.INI lies apart from the installation (one FAT, one
// NTFS): p1 with NTLDR, NTDETECT.COM and a BOOT.INI, all three read-only,
// hidden and system, whose only line names partition 1; p2 holds XP SP2
// Professional in WINDOWS.
inline constexpr const char* kApartBootIni =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect /noexecute=optin\r\n";
inline constexpr std::uint32_t kBootFileAttributes = 0x07;  // read-only, hidden, system

}  // namespace wintest
