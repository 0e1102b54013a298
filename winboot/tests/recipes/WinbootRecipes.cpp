// Recipes of the installation tests' shared disks:
//   winboot-recipes installs|bootini|bootfix OUT
//   winboot-recipes bootini-apart OUT fat|ntfs
#include <cstdio>

#include "tests/fixtures/Fixtures.h"
#include "winboot/tests/BootFixLayout.h"
#include "winboot/tests/WinLayout.h"
#include "winboot/tests/WinTestFiles.h"

namespace {

bool Installs(const std::string& path, const std::vector<std::string>&) {
  using testrig::Fs;
  testrig::MakeImage(path, 128 * testrig::kMiB);
  if (!testrig::Sfdisk(path,
                       "label: dos\n"
                       "start=2048, size=40MiB, type=c\n"
                       "size=16MiB, type=7\n"
                       "size=50MiB, type=5\n"
                       "size=20MiB, type=6\n"    // p4, after the extended partition on the disk
                       "size=20MiB, type=6\n"))  // p5, inside it
    return false;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(path);
  if (parts.size() != 5) {
    ADD_FAILURE() << "expected 5 partitions";
    return false;
  }
  const std::string workstation = wintest::SystemHive("WinNT");
  const std::string server = wintest::SystemHive("ServerNT");
  if (workstation.empty() || server.empty()) return false;
  testrig::FormatOptions fat32;
  fat32.files = {
      {"BOOT.INI", "[boot loader]\r\ntimeout=30\r\n"},
      {"WINDOWS/system32/config/system", workstation},
      {"WINDOWS/system32/ntoskrnl.exe", wintest::PeWithVersion(0x50001, wintest::kXpSp2)},
      {"WINDOWS/system32/secpol.msc", "x"},
      {"WIN98/SYSTEM/USER.EXE", wintest::NeWithVersion(0x4000A, 2222)},
      {"MININT/system32/config/system", workstation},
  };
  testrig::FormatOptions ntfs;
  ntfs.files = {
      {"BOOT/BCD", "bcd"},
      {"BOOTMGR", "bootmgr"},
      {"Windows/System32/config/SYSTEM", server},
      {"Windows/System32/ntoskrnl.exe", wintest::PeWithVersion(0x60000, wintest::kVistaLs)},
      {"Windows/System32/dcpromo.exe", "x"},
      {std::string(wintest::kCyrillicFolder) + "/system32/config/system", workstation},
      {std::string(wintest::kCyrillicFolder) + "/system32/ntoskrnl.exe",
       wintest::PeWithVersion(0x50001, wintest::kXpSp2)},
  };
  testrig::FormatOptions bootmgrOnly;
  bootmgrOnly.files = {{"BOOTMGR", "bootmgr"}};
  testrig::FormatOptions minint;
  minint.files = {{"MININT/winpe.txt", "x"}, {"BOOT/BCD", "bcd"}, {"BOOTMGR", "bootmgr"}, {"BOOT.INI", "x"}};
  return testrig::FormatPartition(path, parts[0], Fs::kFat32, fat32) &&
         testrig::FormatPartition(path, parts[1], Fs::kNtfs, ntfs) &&
         testrig::FormatPartition(path, parts[3], Fs::kFat16, bootmgrOnly) &&
         testrig::FormatPartition(path, parts[4], Fs::kFat16, minint);
}

// A new empty partition in front of the XP partition that boots itself:
// its BOOT.INI still names partition 1.
bool BootIni(const std::string& path, const std::vector<std::string>&) {
  using testrig::Fs;
  testrig::MakeImage(path, 80 * testrig::kMiB);
  if (!testrig::Sfdisk(path, "label: dos\nstart=2048, size=20MiB, type=6\nsize=40MiB, type=c, bootable\n"))
    return false;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(path);
  if (parts.size() != 2) return false;
  testrig::FormatOptions xp;
  xp.files = {
      {"NTLDR", std::string(wintest::kXpLoaderBytes, 'L')},
      {"NTDETECT.COM", std::string(wintest::kXpDetectBytes, 'D')},
      {"BOOT.INI", wintest::kOldBootIni},
      {"WINDOWS/system32/ntoskrnl.exe", wintest::PeWithVersion(0x50001, wintest::kXpSp2)},
      {"WINDOWS/system32/secpol.msc", "x"},
  };
  return testrig::FormatPartition(path, parts[0], Fs::kFat16) && testrig::FormatPartition(path, parts[1], Fs::kFat32, xp);
}

// The boot files read-only, hidden and system, as Windows setup leaves them:
// mattrib on FAT, ntfs-3g's attribute view on NTFS.
bool MarkBootFiles(const std::string& image, const testrig::PartSpan& part, testrig::Fs fs) {
  const char* names[] = {"NTLDR", "NTDETECT.COM", "BOOT.INI"};
  if (fs != testrig::Fs::kNtfs) {
    for (const char* name : names)
      if (!testrig::RunTool({"mattrib", "-i", image + "@@" + std::to_string(part.offset()), "+r", "+h", "+s",
                             std::string("::/") + name})
               .ok())
        return false;
    return true;
  }
  const std::string volume = image + ".marks";
  testrig::ExtractPartition(image, part, volume);
  bool ok = false;
  {
    testrig::TempDir mnt;
    if (testrig::RunTool({"ntfs-3g", volume, mnt.path()}).ok()) {
      char value[16];
      std::snprintf(value, sizeof value, "0x%08X", wintest::kBootFileAttributes | 0x20);
      ok = true;
      for (const char* name : names)
        ok = testrig::RunTool({"setfattr", "-n", "system.ntfs_attrib_be", "-v", value, mnt.File(name)}).ok() && ok;
      ok = testrig::RunTool({"umount", mnt.path()}).ok() && ok;
    }
  }
  if (ok) testrig::CopyRange(volume, 0, image, part.offset(), part.bytes());
  std::remove(volume.c_str());
  return ok;
}

// BOOT.INI on p1 still names partition 1 for the installation on p2.
bool BootIniApart(const std::string& path, const std::vector<std::string>& args) {
  using testrig::Fs;
  if (args.size() != 1 || (args[0] != "fat" && args[0] != "ntfs")) return false;
  const bool ntfs = args[0] == "ntfs";
  testrig::MakeImage(path, 80 * testrig::kMiB);
  if (!testrig::Sfdisk(path, ntfs ? "label: dos\nstart=2048, size=20MiB, type=7, bootable\nsize=40MiB, type=7\n"
                                  : "label: dos\nstart=2048, size=20MiB, type=6, bootable\nsize=40MiB, type=c\n"))
    return false;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(path);
  if (parts.size() != 2) return false;
  testrig::FormatOptions boot;
  boot.files = {
      {"NTLDR", std::string(wintest::kXpLoaderBytes, 'L')},
      {"NTDETECT.COM", std::string(wintest::kXpDetectBytes, 'D')},
      {"BOOT.INI", wintest::kApartBootIni},
  };
  testrig::FormatOptions xp;
  xp.files = {
      {"WINDOWS/system32/ntoskrnl.exe", wintest::PeWithVersion(0x50001, wintest::kXpSp2)},
      {"WINDOWS/system32/secpol.msc", "x"},
  };
  return testrig::FormatPartition(path, parts[0], ntfs ? Fs::kNtfs : Fs::kFat16, boot) &&
         MarkBootFiles(path, parts[0], ntfs ? Fs::kNtfs : Fs::kFat16) &&
         testrig::FormatPartition(path, parts[1], ntfs ? Fs::kNtfs : Fs::kFat32, xp);
}

bool BootFix(const std::string& path, const std::vector<std::string>&) {
  using namespace bootfix;
  using testrig::Fs;
  testrig::MakeImage(path, 160 * testrig::kMiB);
  if (!testrig::Sfdisk(path, "label: dos\nlabel-id: 0x1BADCAFE\nstart=2048, size=40MiB, type=c, bootable\n"
                             "size=40MiB, type=7\n"))
    return false;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(path);
  if (parts.size() != 2) return false;
  const std::string xp = SystemHive(Letter("C:", kP1) + Letter("D:", kP2), Key(kP1, false) + Key(kP2, true));
  const std::string vista = SystemHive(Letter("C:", kP2) + Letter("E:", kP1), Key(kP2, true));
  const std::string store = Store();
  if (xp.empty() || vista.empty() || store.empty()) return false;
  testrig::FormatOptions p1;
  p1.files = {
      {"BOOT.INI", kBootIni},
      {"NTLDR", std::string(wintest::kXpLoaderBytes, 'L')},
      {"NTDETECT.COM", std::string(wintest::kXpDetectBytes, 'D')},
      {"BOOTMGR", "bootmgr"},
      {"Boot/BCD", store},
      {"WINDOWS/system32/config/system", xp},
      {"WINDOWS/system32/ntoskrnl.exe", wintest::PeWithVersion(0x50001, wintest::kXpSp2)},
      {"WINDOWS/system32/secpol.msc", "x"},
  };
  testrig::FormatOptions p2;
  p2.files = {
      {"Windows/System32/config/SYSTEM", vista},
      {"Windows/System32/ntoskrnl.exe", wintest::PeWithVersion(0x60000, wintest::kVistaLs)},
  };
  return testrig::FormatPartition(path, parts[0], Fs::kFat32, p1) && testrig::FormatPartition(path, parts[1], Fs::kNtfs, p2);
}

}  // namespace

int main(int argc, char** argv) {
  return testrig::RecipeMain(argc, argv, {{"installs", Installs}, {"bootini", BootIni}, {"bootini-apart", BootIniApart}, {"bootfix", BootFix}});
}
