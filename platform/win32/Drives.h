#pragma once
// Drive letters on POSIX. A drive table maps each letter to a mount point or
// an image file; it comes from the file named in ZWIN32_DRIVES (a fixture's
// table) or, without one, from /proc/self/mountinfo with "/" as C:.
#include <string>
#include <vector>

#include "platform/win32/Win32Types.h"

struct Win32Drive {
  char letter = 0;            // 'A'..'Z'
  UINT type = DRIVE_UNKNOWN;  // DRIVE_*
  std::string target;         // mount point, image file or device
  std::string device;         // what QueryDosDeviceA names ("\Device\Floppy0", "/dev/sr0")
  std::string label;          // the shell's display name part; empty when it has none
};

// Parses a drive table: one drive a line, "X: type target [device [label...]]",
// type one of unknown, norootdir, removable, fixed, remote, cdrom, ramdisk;
// '#' starts a comment and "-" stands for an empty device. False with the
// line's number and what is wrong in *error; nothing is kept then.
bool ParseDriveTable(const std::string& text, std::vector<Win32Drive>* drives, std::string* error);
// The drives of a mountinfo text: "/" is C:, floppies A: and B:, every other
// block-device, network or image-file mount the next free letter in order.
std::vector<Win32Drive> DrivesFromMountInfo(const std::string& text);
// One line of the kernel's mount table.
struct MountEntry {
  std::string mountPoint, fsType, source;
};
std::vector<MountEntry> ParseMountInfo(const std::string& text);
// The mount table in force: the file named in ZWIN32_MOUNTINFO (a test's
// table), else /proc/self/mountinfo.
std::vector<MountEntry> CurrentMounts();
// Where network shares mapped to drive letters are mounted, one folder per
// letter: ZWIN32_NET_MOUNTS, else /media/zynk-net.
std::string NetDriveMountRoot();
// The drive table in force (read again on every call, so a test may switch it).
std::vector<Win32Drive> CurrentDrives();
// The Linux path for a Windows path on a mapped drive ("C:\dir\f" -> "/dir/f");
// false for a path on no drive.
bool MapDrivePath(const std::string& windowsPath, std::string* linuxPath);

UINT SetErrorMode(UINT mode);
UINT GetDriveTypeA(const char* root);
DWORD QueryDosDeviceA(const char* deviceName, char* targetPath, DWORD max);
DWORD GetLogicalDriveStringsA(DWORD length, char* buffer);
// What SHGetFileInfo(SHGFI_DISPLAYNAME) gives for a drive root: "Label (C:)";
// false for a drive without a label or no drive at all.
bool GetDriveShellDisplayName(const char* root, std::string* name);

HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                   HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
// FSCTL_DISMOUNT_VOLUME on a volume "\\.\X:" unmounts every mount point of
// the volume's device (deepest first) with umount, through the recorded
// command runner; a volume mounted nowhere has nothing to give up.
inline constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x00090020;
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     void* overlapped);
