#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/win32/Drives.h"
#include "platform/win32/ShellRecord.h"
#include "platform/win32/tests/Win32TestUtil.h"

namespace {

// Points the stand-in at a drive table for one test.
struct DriveTable {
  ScratchDir dir;
  explicit DriveTable(const std::string& text) {
    dir.Write("drives", text);
    ::setenv("ZWIN32_DRIVES", dir.File("drives").c_str(), 1);
  }
  ~DriveTable() { ::unsetenv("ZWIN32_DRIVES"); }
};

TEST(Win32Drives, TableGivesTypesDevicesAndDriveStrings) {
  ScratchDir media;
  media.Write("disc.iso", "x");
  DriveTable t("# letter type target device label\n"
               "A: removable /nonexistent/floppy.img \\Device\\Floppy0\n"
               "C: fixed / /dev/sda1 System\n"
               "E: removable /media/stick /dev/sdb1\n"
               "D: cdrom " + media.File("disc.iso") + " -\n"
               "N: remote /net/share //server/share\n"
               "R: ramdisk /dev/shm\n");
  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("c:/"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("D:\\"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveTypeA("N:"), DRIVE_REMOTE);
  EXPECT_EQ(GetDriveTypeA("R:\\"), DRIVE_RAMDISK);
  EXPECT_EQ(GetDriveTypeA("Q:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA("C:\\dir"), DRIVE_NO_ROOT_DIR);  // not a root

  char dev[64];
  ASSERT_GT(QueryDosDeviceA("A:", dev, sizeof dev), 0u);
  EXPECT_STREQ(dev, "\\Device\\Floppy0");
  ASSERT_GT(QueryDosDeviceA("E:", dev, sizeof dev), 0u);
  EXPECT_STREQ(dev, "/dev/sdb1");
  EXPECT_EQ(QueryDosDeviceA("E:", dev, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  const DWORD need = GetLogicalDriveStringsA(0, nullptr);
  EXPECT_EQ(need, 6u * 4 + 1);
  std::string buffer(need, '?');
  EXPECT_EQ(GetLogicalDriveStringsA(need, buffer.data()), 24u);
  EXPECT_EQ(buffer, std::string("A:\\\0C:\\\0D:\\\0E:\\\0N:\\\0R:\\\0\0", 25));

  std::string name;
  EXPECT_TRUE(GetDriveShellDisplayName("C:\\", &name));
  EXPECT_EQ(name, "System (C:)");
  EXPECT_FALSE(GetDriveShellDisplayName("E:\\", &name));

  std::string linux;
  EXPECT_TRUE(MapDrivePath("E:\\docs\\a.txt", &linux));
  EXPECT_EQ(linux, "/media/stick/docs/a.txt");
  EXPECT_FALSE(MapDrivePath("Q:\\x", &linux));
}

TEST(Win32Drives, DamagedTableIsRefusedWhole) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"C: fixed\n", "line 1: needs a letter"},
      {"C: fixed /\nCC: fixed /x\n", "line 2: bad drive letter"},
      {"C: fixed /\nc: cdrom /x\n", "line 2: drive c: given twice"},
      {"C: tape /\n", "line 1: unknown drive type 'tape'"},
  };
  for (const auto& c : cases) {
    std::vector<Win32Drive> drives{Win32Drive{}};
    std::string error;
    EXPECT_FALSE(ParseDriveTable(c.text, &drives, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(drives.size(), 1u);  // untouched
  }
  DriveTable t("C: fixed /\nZ: bogus /x\n");
  EXPECT_EQ(GetLogicalDriveStringsA(0, nullptr), 1u);  // no drives rather than half
}

TEST(Win32Drives, MountInfoMapsRootToCAndSkipsPseudoFileSystems) {
  const std::string info =
      "22 1 0:21 / /proc rw - proc proc rw\n"
      "25 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "30 25 0:5 / /dev rw - devtmpfs udev rw\n"
      "31 25 7:0 / /mnt/fat\\040image rw - vfat /dev/loop0 rw\n"
      "32 25 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
      "33 25 2:0 / /media/floppy rw - vfat /dev/fd0 rw\n"
      "34 25 0:50 / /net/share rw - cifs //server/share rw\n"
      "35 25 0:40 / /run rw - tmpfs tmpfs rw\n"
      "36 25 7:1 / /mnt/fat\\040image rw - ext2 /dev/loop1 rw\n";
  const auto drives = DrivesFromMountInfo(info);
  ASSERT_EQ(drives.size(), 5u);
  EXPECT_EQ(drives[0].letter, 'A');
  EXPECT_EQ(drives[0].type, DRIVE_REMOVABLE);
  EXPECT_EQ(drives[0].device, "\\Device\\Floppy0");
  EXPECT_EQ(drives[1].letter, 'C');
  EXPECT_EQ(drives[1].target, "/");
  EXPECT_EQ(drives[2].letter, 'D');
  EXPECT_EQ(drives[2].type, DRIVE_CDROM);
  EXPECT_EQ(drives[3].letter, 'E');
  EXPECT_EQ(drives[3].type, DRIVE_REMOTE);
  // The later mount on the blank-named point hides the earlier one.
  EXPECT_EQ(drives[4].letter, 'F');
  EXPECT_EQ(drives[4].target, "/mnt/fat image");
  EXPECT_EQ(drives[4].device, "/dev/loop1");
  EXPECT_EQ(drives[4].type, DRIVE_FIXED);
}

TEST(Win32Drives, RealMountTableHasTheRootAsC) {
  ::unsetenv("ZWIN32_DRIVES");
  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);
  std::string linux;
  ASSERT_TRUE(MapDrivePath("C:\\proc\\self", &linux));
  EXPECT_EQ(linux, "/proc/self");
}

TEST(Win32Drives, CheckVerifyAndEjectOfImageDrives) {
  ScratchDir media;
  media.Write("present.iso", "x");
  DriveTable t("D: cdrom " + media.File("present.iso") + "\nE: cdrom " + media.File("absent.iso") + "\n");
  ClearRecordedShellCalls();
  for (const char* name : {"\\\\.\\D:", "\\\\.\\E:"}) {
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    DWORD got = 0;
    if (DeviceIoControl(h, IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0, nullptr, 0, &got, nullptr)) {
      // An image has nothing to eject: the call is recorded, not faked.
      EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &got, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    }
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));  // a closed handle is refused
  }
  EXPECT_EQ(RecordedShellCalls(), std::vector<std::string>{"eject D:"});
  EXPECT_EQ(CreateFileA("\\\\.\\Q:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileA("C:\\file", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x1234), IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0, nullptr, 0,
                               &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
