#pragma once
// The disk of the layout-change scenarios (fixture winboot-bootfix): an XP
// system partition that also holds the boot manager's store, a Vista
// partition after it, and free space behind both.
//   p1 FAT32 at 1 MiB, 40 MiB: BOOT.INI, NTLDR, NTDETECT.COM, BOOTMGR,
//      Boot/BCD (loaders: Vista on p2, and one of a partition that is gone),
//      WINDOWS (XP SP2): C: p1, D: p2, volume keys of p1 and p2 (p1's
//      without "ClassGUID")
//   p2 NTFS at 41 MiB, 40 MiB: Windows (Vista): C: p2, E: p1, p2's volume key
//   free space from 81 MiB to the end (160 MiB)
#include <cstdint>
#include <string>

#include "common/Packed.h"
#include "winboot/BcdStore.h"
#include "winboot/tests/WinTestFiles.h"

namespace bootfix {

inline constexpr std::uint32_t kSignature = 0x1BADCAFE;
inline constexpr std::uint64_t kMiB = 1 << 20;
inline constexpr std::uint64_t kP1 = 1 * kMiB, kP2 = 41 * kMiB, kLength = 40 * kMiB, kGone = 150 * kMiB;
inline constexpr const char* kBootMgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
inline constexpr const char* kVista = "{aaaaaaaa-0000-0000-0000-000000000001}";
inline constexpr const char* kGoneLoader = "{bbbbbbbb-0000-0000-0000-000000000002}";
inline constexpr const char* kVolumeKey = "1&30a96598&0&";
inline constexpr const char* kClassGuid = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
inline constexpr const char* kBootIni =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n";

inline std::string Mbr(std::uint32_t signature, std::uint64_t offset) {
  std::uint8_t d[12];
  zbits::PutLE32(d, signature);
  zbits::PutLE64(d + 4, offset);
  return wintest::Hex(d, 12);
}
inline std::string DeviceHex(std::uint32_t signature, std::uint64_t offset) {
  const BcdDeviceElement e = BcdMbrDevice(signature, offset);
  return wintest::Hex(&e, sizeof e);
}
// A volume key's name for a partition of the disk.
inline std::string VolumeKey(std::uint64_t offset, std::uint64_t length) {
  char name[128];
  std::snprintf(name, sizeof name, "%sSignature%XOffset%llXLength%llX", kVolumeKey, kSignature,
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
  return name;
}

// A SYSTEM hive with drive letters (name -> MBR data hex) and volume keys
// (name -> whether it has "ClassGUID").
inline std::string SystemHive(const std::string& letters, const std::string& keys) {
  testrig::TempDir t;
  const std::string s = "[HKEY_LOCAL_MACHINE\\SYSTEM\\";
  const std::string reg = s + "MountedDevices]\n" + letters + "\n" + s + "Select]\n\"Current\"=dword:00000001\n\n" + s +
                          "ControlSet001]\n\n" + s + "ControlSet001\\Control]\n\n" + s +
                          "ControlSet001\\Control\\ProductOptions]\n\"ProductType\"=\"WinNT\"\n\n" + s +
                          "ControlSet001\\Enum]\n\n" + s + "ControlSet001\\Enum\\STORAGE]\n\n" + s +
                          "ControlSet001\\Enum\\STORAGE\\Volume]\n\n" + keys;
  if (!wintest::MergeHive(t.File("system"), "SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", reg)) return {};
  return testrig::ReadFile(t.File("system"));
}
inline std::string Letter(const char* drive, std::uint64_t offset) {
  return std::string("\"\\\\DosDevices\\\\") + drive + "\"=hex:" + Mbr(kSignature, offset) + "\n";
}
inline std::string Key(std::uint64_t offset, bool classGuid) {
  return "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Enum\\STORAGE\\Volume\\" + VolumeKey(offset, kLength) +
         "]\n\"Class\"=\"Volume\"\n" + (classGuid ? std::string("\"ClassGUID\"=\"") + kClassGuid + "\"\n" : "") +
         "\n";
}

inline std::string Store() {
  testrig::TempDir t;
  wintest::CBcdReg reg;
  reg.Object(kBootMgr, 0x10100002, DeviceHex(kSignature, kP1), false);
  reg.DisplayOrder(kBootMgr, {kVista, kGoneLoader});
  reg.Object(kVista, 0x10200003, DeviceHex(kSignature, kP2), true);
  reg.Object(kGoneLoader, 0x10200003, DeviceHex(kSignature, kGone), true);
  if (!reg.Write(t.File("BCD"))) return {};
  return testrig::ReadFile(t.File("BCD"));
}

}  // namespace bootfix
