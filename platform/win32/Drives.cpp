// Drive letters over a drive table or the mount table.
#include "platform/win32/Drives.h"
#include "common/Ascii.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/win32/Commands.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Win9x.h"
#include "platform/win32/ShellRecord.h"

namespace {

struct TypeName {
  const char* name;
  UINT type;
};
constexpr TypeName kTypeNames[] = {
    {"unknown", DRIVE_UNKNOWN}, {"norootdir", DRIVE_NO_ROOT_DIR}, {"removable", DRIVE_REMOVABLE},
    {"fixed", DRIVE_FIXED},     {"remote", DRIVE_REMOTE},         {"cdrom", DRIVE_CDROM},
    {"ramdisk", DRIVE_RAMDISK},
};

std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Mount-table fields escape blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool IsNetworkFs(const std::string& fs) {
  static const char* const kNet[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "fuse.sshfs", "afs", "ceph"};
  return std::any_of(std::begin(kNet), std::end(kNet), [&](const char* n) { return fs == n; });
}

// Whether the kernel calls a block device removable (a partition asks its disk).
bool IsRemovableDevice(const std::string& dev) {
  const std::string name = dev.substr(dev.rfind('/') + 1);
  for (const std::string& p : {"/sys/class/block/" + name + "/removable", "/sys/class/block/" + name + "/../removable"}) {
    const std::string v = ReadWhole(p.c_str());
    if (!v.empty()) return v[0] == '1';
  }
  return false;
}

const Win32Drive* FindDrive(const std::vector<Win32Drive>& drives, char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const Win32Drive& d : drives)
    if (d.letter == letter) return &d;
  return nullptr;
}

// The drive letter of a root such as "C:\", "c:" or "C:/"; 0 for anything else.
char RootLetter(const char* root) {
  if (!root || !std::isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':') return 0;
  if (root[2] != 0 && !((root[2] == '\\' || root[2] == '/') && root[3] == 0)) return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
}

UINT g_errorMode = 0;

struct DeviceObject {
  Win32Drive drive;
};

}  // namespace

bool ParseDriveTable(const std::string& text, std::vector<Win32Drive>* drives, std::string* error) {
  std::vector<Win32Drive> out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& what) {
    if (error) *error = "drive table line " + std::to_string(number) + ": " + what;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string letter, type, target, device;
    if (!(fields >> letter)) continue;
    if (!(fields >> type >> target)) return fail("needs a letter, a type and a target");
    if (letter.size() != 2 || letter[1] != ':' || !std::isalpha(static_cast<unsigned char>(letter[0])))
      return fail("bad drive letter '" + letter + "'");
    Win32Drive d;
    d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
    if (FindDrive(out, d.letter)) return fail("drive " + letter + " given twice");
    const auto row = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                  [&](const TypeName& t) { return LowerText(type) == t.name; });
    if (row == std::end(kTypeNames)) return fail("unknown drive type '" + type + "'");
    d.type = row->type;
    d.target = target;
    if (fields >> device && device != "-") d.device = device;
    std::getline(fields >> std::ws, d.label);
    out.push_back(d);
  }
  std::sort(out.begin(), out.end(), [](const Win32Drive& a, const Win32Drive& b) { return a.letter < b.letter; });
  *drives = std::move(out);
  return true;
}

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
  std::vector<MountEntry> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 2 >= fields.end()) continue;
    out.push_back({Unescape(fields[4]), *(dash + 1), Unescape(*(dash + 2))});
  }
  return out;
}

std::vector<MountEntry> CurrentMounts() {
  const char* table = std::getenv("ZWIN32_MOUNTINFO");
  return ParseMountInfo(ReadWhole(table && *table ? table : "/proc/self/mountinfo"));
}

std::string NetDriveMountRoot() {
  const char* root = std::getenv("ZWIN32_NET_MOUNTS");
  std::string r = root && *root ? root : "/media/zynk-net";
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::vector<Win32Drive> DrivesFromMountInfo(const std::string& text) {
  std::vector<Win32Drive> found;  // in mount order, letters given below
  const std::string netRoot = NetDriveMountRoot() + "/";
  for (const MountEntry& m : ParseMountInfo(text)) {
    const std::string& mountPoint = m.mountPoint;
    const std::string& fs = m.fsType;
    const std::string& source = m.source;
    Win32Drive d;
    d.target = mountPoint;
    d.device = source;
    struct stat st {};
    if (mountPoint == "/") {
      d.letter = 'C';
      d.type = DRIVE_FIXED;
    } else if (IsNetworkFs(fs)) {
      d.type = DRIVE_REMOTE;
      // A share mapped to a letter keeps it: its mount point is named by it.
      if (mountPoint.size() == netRoot.size() + 1 && mountPoint.compare(0, netRoot.size(), netRoot) == 0 &&
          std::isupper(static_cast<unsigned char>(mountPoint.back())))
        d.letter = mountPoint.back();
    } else if (fs == "iso9660" || fs == "udf" || source.rfind("/dev/sr", 0) == 0) {
      d.type = DRIVE_CDROM;
    } else if (source.rfind("/dev/fd", 0) == 0) {
      d.type = DRIVE_REMOVABLE;
      d.device = "\\Device\\Floppy" + source.substr(7);
    } else if (source.rfind("/dev/", 0) == 0) {
      d.type = IsRemovableDevice(source) ? DRIVE_REMOVABLE : DRIVE_FIXED;
    } else if (fs.rfind("fuse", 0) == 0 && !source.empty() && source.front() == '/' && ::stat(source.c_str(), &st) == 0 &&
               S_ISREG(st.st_mode)) {
      d.type = DRIVE_FIXED;  // an image file mounted through FUSE
    } else {
      continue;  // proc, sysfs, tmpfs, cgroups and the like are no drives
    }
    // A later mount on the same point hides the earlier one.
    found.erase(std::remove_if(found.begin(), found.end(), [&](const Win32Drive& o) { return o.target == mountPoint; }),
                found.end());
    found.push_back(d);
  }
  std::vector<Win32Drive> out;
  auto used = [&](char l) { return FindDrive(out, l) != nullptr; };
  for (const Win32Drive& d : found)
    if (d.letter != 0 && !used(d.letter)) out.push_back(d);
  char floppy = 'A';
  for (Win32Drive d : found)
    if (d.letter == 0 && d.device.rfind("\\Device\\Floppy", 0) == 0 && floppy <= 'B') {
      d.letter = floppy++;
      out.push_back(d);
    }
  char next = 'D';
  for (Win32Drive d : found) {
    // Floppies past the second get no letter, as on the real system.
    if (d.letter != 0 || d.device.rfind("\\Device\\Floppy", 0) == 0) continue;
    while (next <= 'Z' && used(next)) ++next;
    if (next > 'Z') break;
    d.letter = next++;
    out.push_back(d);
  }
  std::sort(out.begin(), out.end(), [](const Win32Drive& a, const Win32Drive& b) { return a.letter < b.letter; });
  return out;
}

std::vector<Win32Drive> CurrentDrives() {
  if (const char* table = std::getenv("ZWIN32_DRIVES"); table && *table) {
    std::vector<Win32Drive> drives;
    std::string error;
    // A damaged table gives no drives rather than half of them.
    if (!ParseDriveTable(ReadWhole(table), &drives, &error)) return {};
    return drives;
  }
  const char* mounts = std::getenv("ZWIN32_MOUNTINFO");
  return DrivesFromMountInfo(ReadWhole(mounts && *mounts ? mounts : "/proc/self/mountinfo"));
}

bool MapDrivePath(const std::string& windowsPath, std::string* linuxPath) {
  if (windowsPath.size() < 2 || windowsPath[1] != ':') return false;
  const auto drives = CurrentDrives();
  const Win32Drive* d = FindDrive(drives, windowsPath[0]);
  if (!d) return false;
  std::string rest = windowsPath.substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string base = d->target;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
  *linuxPath = base + rest;
  return true;
}

UINT SetErrorMode(UINT mode) {
  const UINT old = g_errorMode;
  g_errorMode = mode;
  return old;
}

UINT GetDriveTypeA(const char* root) {
  const char letter = RootLetter(root);
  if (!letter) return DRIVE_NO_ROOT_DIR;
  const auto drives = CurrentDrives();
  const Win32Drive* d = FindDrive(drives, letter);
  return d ? d->type : DRIVE_NO_ROOT_DIR;
}

DWORD QueryDosDeviceA(const char* deviceName, char* targetPath, DWORD max) {
  if (!deviceName || !targetPath || max == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char letter = RootLetter(deviceName);
  const auto drives = CurrentDrives();
  const Win32Drive* d = letter && deviceName[2] == 0 ? FindDrive(drives, letter) : nullptr;
  if (!d) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  const std::string& name = d->device.empty() ? d->target : d->device;
  // The answer is a list of texts ending in an empty one.
  if (name.size() + 2 > max) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(targetPath, name.c_str(), name.size() + 1);
  targetPath[name.size() + 1] = 0;
  return static_cast<DWORD>(name.size() + 2);
}

DWORD GetLogicalDriveStringsA(DWORD length, char* buffer) {
  const auto drives = CurrentDrives();
  const DWORD needed = static_cast<DWORD>(drives.size() * 4);  // "C:\" and its zero, each
  if (length < needed + 1 || !buffer) return needed + 1;
  char* p = buffer;
  for (const Win32Drive& d : drives) {
    *p++ = d.letter;
    *p++ = ':';
    *p++ = '\\';
    *p++ = 0;
  }
  *p = 0;
  return needed;
}

bool GetDriveShellDisplayName(const char* root, std::string* name) {
  const char letter = RootLetter(root);
  const auto drives = CurrentDrives();
  const Win32Drive* d = letter ? FindDrive(drives, letter) : nullptr;
  if (!d || d->label.empty()) return false;
  *name = d->label + " (" + std::string(1, letter) + ":)";
  return true;
}

HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void*, DWORD disposition, DWORD, HANDLE) {
  if (IsWin9xDeviceName(name)) return Win9xOpenDevice(name);
  // Only the volume devices "\\.\X:" are opened here.
  if (!name || std::strncmp(name, "\\\\.\\", 4) != 0 || !RootLetter(name + 4) || name[6] != 0 ||
      disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const auto drives = CurrentDrives();
  const Win32Drive* d = FindDrive(drives, name[4]);
  if (!d) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return win32handles::Add(std::make_shared<DeviceObject>(DeviceObject{*d}));
}

BOOL CloseHandle(HANDLE handle) {
  if (!win32handles::Remove(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

namespace {

// A medium is present: a CD drive's device reports a disc, a mapped image
// file or mount point exists.
bool MediumPresent(const Win32Drive& d, DWORD* error) {
  if (d.type == DRIVE_CDROM && d.device.rfind("/dev/", 0) == 0) {
    const int fd = ::open(d.device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *error = ERROR_NOT_READY;
      return false;
    }
    const int status = ::ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
    ::close(fd);
    *error = ERROR_NOT_READY;
    return status == CDS_DISC_OK;
  }
  struct stat st {};
  *error = ERROR_NOT_READY;
  return ::stat(d.target.c_str(), &st) == 0;
}

BOOL DismountDrive(const Win32Drive& d) {
  std::vector<std::string> points;
  for (const MountEntry& m : CurrentMounts()) {
    const bool sameDevice = !d.device.empty() && m.source == d.device;
    if ((sameDevice || m.mountPoint == d.target) && m.mountPoint != "/" &&
        std::find(points.begin(), points.end(), m.mountPoint) == points.end())
      points.push_back(m.mountPoint);
  }
  // Inner mounts go first, or the outer one stays busy.
  std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& point : points)
    if (const DWORD e = UnmountMountPoint(point)) {
      SetLastError(e);
      return FALSE;
    }
  return TRUE;
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     void*) {
  if (IsWin9xDevice(device)) return Win9xDeviceIoControl(device, code, in, inSize, out, outSize, returned);
  const auto object = win32handles::Get<DeviceObject>(device);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (returned) *returned = 0;
  const Win32Drive& d = object->drive;
  DWORD error = 0;
  switch (code) {
    case IOCTL_STORAGE_CHECK_VERIFY:
      if (!MediumPresent(d, &error)) {
        SetLastError(error);
        return FALSE;
      }
      return TRUE;
    case IOCTL_STORAGE_EJECT_MEDIA:
      if (d.type == DRIVE_CDROM && d.device.rfind("/dev/", 0) == 0) {
        const int fd = ::open(d.device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const bool ok = fd >= 0 && ::ioctl(fd, CDROMEJECT) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok) SetLastError(ERROR_NOT_READY);
        return ok ? TRUE : FALSE;
      }
      // An image file or a mount point has nothing to eject.
      RecordShellCall(std::string("eject ") + d.letter + ":");
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    case FSCTL_DISMOUNT_VOLUME:
      return DismountDrive(d);
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
  }
}
