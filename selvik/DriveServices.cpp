// Drive parameters, IDE identification, drive letters, locks, media, CMOS and
// versions of the Windows 9x disk I/O library.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/win32/Drives.h"
#include "platform/win32/Win9x.h"
#include "selvik/Selvik.h"
#include "selvik/SelvikState.h"

namespace selvik {
UINT LogicalDriveType(DWORD drive) {
  const auto& v = Win9xMachineState().volumes;
  const auto it = v.find(static_cast<int>(drive));
  return it == v.end() ? DRIVE_NO_ROOT_DIR : it->second.type;
}
}  // namespace selvik

using namespace selvik;

namespace {

// A DOS IOCTL 440Dh with the drive in BL; true without carry.
bool Ioctl440D(DWORD cx, DWORD bx, DWORD dx, DIOC_REGISTERS* out) {
  DIOC_REGISTERS r{};
  r.reg_EAX = 0x440D;
  r.reg_EBX = bx;
  r.reg_ECX = cx;
  r.reg_EDX = dx;
  const bool ok = Vwin32(&r) && !(r.reg_Flags & CARRY_FLAG);
  if (out) *out = r;
  return ok;
}

bool LockState(DWORD drive, DWORD* level) {
  DIOC_REGISTERS r{};
  if (!Ioctl440D(0x0870, drive, 0, &r)) return false;
  *level = r.reg_EAX & 0xFFFF;
  return true;
}

}  // namespace

extern "C" {

DWORD GetDriveParameters32(DWORD drive, Win9xDriveParams* params, DWORD flags, DWORD* sectors, HDDDescription* desc) {
  DriveParams16 r{};
  const DWORD result = Selvik16DriveParams(static_cast<std::uint16_t>(drive), &r, flags);
  if (params) {
    std::memset(params, 0, sizeof *params);
    params->totalSectors = r.totalSectors;
    params->cylinders = r.cylinders;
    params->heads = r.heads;
    params->sectorsPerTrack = r.sectorsPerTrack;
    params->bytesPerSector = r.bytesPerSector;
    params->biosDrive = static_cast<std::uint8_t>(r.biosDrive);
    params->flags = static_cast<std::uint8_t>((r.extendedBios ? 1 : 0) | (r.lba ? 2 : 0));
  }
  if (result == 0 && params) {
    Log(0, "\n========= Drive (0x%2X )Geometry Information  =========\n"
           "   TotSect   Cylinders    Heads TrkPerSec Sector Ebios LBA\n",
        static_cast<unsigned>(drive));
    Log(0, "%10llX%9X%8X%9X%6u%5u%3u\n\n", static_cast<unsigned long long>(params->totalSectors), params->cylinders,
        params->heads, params->sectorsPerTrack, params->bytesPerSector, params->flags & 1u, (params->flags >> 1) & 1u);
  }
  HDDDescription own{};
  if (!desc) {
    if (!(flags & 0x10)) return result;
    desc = &own;
  }
  if (drive >= 0x80 && GetHDDDescription32(drive - 0x80, desc)) {
    const auto word = [desc](int n) {
      return static_cast<unsigned>(desc->identify[2 * n] | desc->identify[2 * n + 1] << 8);
    };
    const auto dword = [&word](int n) { return word(n) | word(n + 1) << 16; };
    if (sectors) *sectors = dword(60);
    if (result == 0 && drive < 0x80 + 128 && !G().ideLogged[drive - 0x80]) {
      G().ideLogged[drive - 0x80] = true;
      const int i = desc->deviceIndex;
      char controller[96], disk[128] = "";
      std::snprintf(controller, sizeof controller, "\t%s - %s\n",
                    i < 2 ? "Primary Controller    " : "Secondary Controller  ", i & 1 ? "Slave drive" : "Master drive");
      if (desc->text[0])
        std::snprintf(disk, sizeof disk, "\tDisk %d is an %s %s\n", static_cast<int>(drive) - 128,
                      word(0) & 0x80 ? "Removable" : word(0) & 0x40 ? "Fixed" : "Unknown", desc->text);
      Log(0,
          "IDE Information:\n%s%s\tCHS: 0x%X(0x%X), 0x%X(0x%X), 0x%X(0x%X)\n\tTotal Sectors: 0x%08X(0x%08X)\n"
          "\tModel number :  %s\n\tFirmware rev :  %s\n\tSerial number:  %s\n\n",
          controller, disk, word(1), word(54), word(3), word(55), word(6), word(56), dword(57), dword(60),
          reinterpret_cast<const char*>(desc->identify + 54), reinterpret_cast<const char*>(desc->identify + 46),
          reinterpret_cast<const char*>(desc->identify + 20));
    }
  } else if (drive >= 0x80) {
    std::memset(desc, 0, 297);
  }
  return result;
}

DWORD GetHDDDescription32(DWORD index, HDDDescription* desc) {
  if (!desc) return 0;
  HANDLE smart = CreateFileA("\\\\.\\SMARTVSD", 0, 0, nullptr, 1, 0, nullptr);
  if (smart == INVALID_HANDLE_VALUE) return 0;
  GETVERSIONOUTPARAMS version{};
  DWORD got = 0;
  bool found = false;
  if (DeviceIoControl(smart, DFP_GET_VERSION, nullptr, 0, &version, sizeof version, &got, nullptr)) {
    DWORD count = 0;
    for (int i = 0; i < 4 && !found; ++i) {
      const unsigned map = version.ideDeviceMap;
      if (!(map & (1u << i)) || (map & (1u << (i + 4)))) continue;
      if (count++ != index) continue;
      SENDCMDINPARAMS cmd{};
      cmd.regs = {0xD8, 1, 1, 0x4F, 0xC2, static_cast<std::uint8_t>(i & 1 ? 0xB0 : 0xA0), 0xB0, 0};
      cmd.driveNumber = static_cast<std::uint8_t>(i);
      std::uint8_t status[16] = {};
      const bool supportsSmart =
          DeviceIoControl(smart, DFP_SEND_DRIVE_COMMAND, &cmd, 32, status, sizeof status, &got, nullptr);
      cmd.bufferSize = 512;
      cmd.regs = {0, 1, 1, 0, 0, static_cast<std::uint8_t>(i & 1 ? 0xB0 : 0xA0), 0xEC, 0};
      std::uint8_t data[528] = {};
      if (DeviceIoControl(smart, DFP_RECEIVE_DRIVE_DATA, &cmd, 32, data, sizeof data, &got, nullptr)) {
        desc->deviceIndex = static_cast<std::uint8_t>(i);
        std::memcpy(desc->identify, data + 16, 256);
        std::snprintf(desc->text, sizeof desc->text, "IDE Hard drive %s", supportsSmart ? " that supports SMART" : "");
        found = true;
      }
      break;
    }
  }
  CloseHandle(smart);
  if (!found) return 0;
  // The text fields in reading order, ended inside their own bytes.
  for (const auto& [offset, length] : {std::pair{20, 20}, std::pair{46, 8}, std::pair{54, 40}}) {
    std::uint8_t* f = desc->identify + offset;
    for (int j = 0; j + 1 < length; j += 2) std::swap(f[j], f[j + 1]);
    f[length - 1] = 0;
    for (int j = length - 2; j >= 0 && (f[j] == ' ' || f[j] == 0); --j) f[j] = 0;
  }
  return 1;
}

DWORD GetDriveLetter32(DWORD drive, DWORD start) {
  Log(0, "GetDriveLetter 0x%2X ... ", static_cast<unsigned>(drive));
  for (DWORD n = 3; n <= 26; ++n) {
    if (LogicalDriveType(n) != DRIVE_FIXED) continue;
    DriveMapInfo info{};
    info.allocationLength = 16;
    const DWORD token = Win9xBufferToken(&info, sizeof info);
    DIOC_REGISTERS r{};
    const bool ok = Ioctl440D(0x086F, n, token, &r);
    Win9xReleaseToken(token);
    if (ok && info.infoLength == 16 && info.int13Unit == (drive & 0xFF) &&
        static_cast<std::uint32_t>(info.partitionStart) == start) {
      Log(0, "%c:\n", static_cast<int>('@' + n));
      return n;
    }
  }
  Log(0, "*\n");
  return 256;
}

int LockLogicalDisk32(BOOL unlock, DWORD mode, DWORD drive) {
  const char letter = static_cast<char>('@' + drive);
  char what[64];
  std::snprintf(what, sizeof what, " %s logical disk %c:", unlock ? "unlock" : "lock", letter);
  Log(0, "Try to %s ...\n", what);
  if (unlock) {
    DWORD level = 0;
    if (!LockState(drive, &level) || level > 3) {
      Log(0, "Error\n");
      return -1;
    }
    // The unlock's own answer counts: a lock that stays is not reported gone.
    const bool ok = Ioctl440D(0x086A, (level == 0 ? 0u : 1u) << 8 | drive, 0, nullptr);
    if (!ok) {
      Log(0, "Error\n");
      return -1;
    }
    Log(0, "%s is Ok\n", what);
    return 0;
  }
  if (Ioctl440D(0x084A, 0u << 8 | drive, 1, nullptr)) {
    Log(0, "%s is Ok\n", what);
    return 0;
  }
  const DWORD others = mode & 0x7FFFFFFF;
  if (others && !(mode & 0x80000000u)) {
    Log(0, "Error\n");
    return -1;
  }
  if (others && (mode & 0x80000000u)) {
    Log(0, "IsSwapDisk %c: ...", letter);
    char path[261] = {};
    const DWORD token = Win9xBufferToken(path, sizeof path);
    const bool found = Ioctl440D(0x086E, drive, token, nullptr);
    Win9xReleaseToken(token);
    const char swapLetter = path[0] == '"' ? path[1] : path[0];
    if (found && (swapLetter & ~0x20) == letter) {
      Log(0, "Yes\n");
      Log(0, "Error\n");
      return -1;
    }
    Log(0, "No\n");
    const auto& v = Win9xMachineState().volumes;
    const auto it = v.find(static_cast<int>(drive));
    if (it != v.end() && it->second.holdsWindows) {
      Log(0, "Error\n");
      return -1;
    }
  }
  if (!Ioctl440D(0x084A, 1u << 8 | drive, 1, nullptr)) {
    Log(0, "Error\n");
    return -1;
  }
  Ioctl440D(0x086C, drive, 0, nullptr);
  Log(0, "Ok1\n");
  return 1;
}

DWORD IsDiskLocked32(DWORD letter) {
  DWORD level = 0;
  return LockState((letter & ~0x20u) - 0x40, &level) && level == 0 ? 1 : 0;
}

DWORD GetMedia32(DWORD drive) {
  Log(0, "GetMedia %c: ... ", static_cast<int>('@' + drive));
  unsigned char sector[512] = {};
  const DWORD bufferToken = Win9xBufferToken(sector, sizeof sector);
  DiskIoPacket packet{0, 1, bufferToken};
  const DWORD packetToken = Win9xBufferToken(&packet, sizeof packet);
  DIOC_REGISTERS r{};
  r.reg_EAX = drive - 1;
  r.reg_EBX = packetToken;
  r.reg_ECX = 0xFFFFFFFF;
  DWORD got = 0;
  const bool ok = DeviceIoControl(G().vwin32, VWIN32_DIOC_DOS_INT25, &r, sizeof r, &r, sizeof r, &got, nullptr);
  if (!ok) Log(0, "vwin32 0x2 error ");
  Win9xReleaseToken(packetToken);
  Win9xReleaseToken(bufferToken);
  const DWORD media = ok && !(r.reg_Flags & CARRY_FLAG) ? sector[21] : 0;
  Log(0, " 0x%Xu\n", static_cast<unsigned>(media));
  return media;
}

DWORD IsMediaRemovable32(DWORD drive) {
  Log(0, "IsMediaremovable %c: ....", static_cast<int>('@' + drive));
  DIOC_REGISTERS r{};
  r.reg_EAX = 0x4408;
  r.reg_EBX = drive;
  Vwin32(&r);
  const DWORD answer = (r.reg_EAX & 0xFFFF) == 0 ? 1 : 0;
  Log(0, " 0x%Xu\n", static_cast<unsigned>(answer));
  return answer;
}

// The index is kept to the 128 CMOS bytes: bit 7 of port 70h switches the
// non-maskable interrupt, which no caller should flip through this call.
DWORD GetCMOS32(DWORD index) {
  Log(0, "GetCMOS 0x%x ... ", static_cast<unsigned>(index));
  const DWORD value = index < 128 ? Win9xCmosRead(static_cast<std::uint8_t>(index)) : 0;
  Log(0, "0x%x\n", static_cast<unsigned>(value));
  return value;
}

DWORD SetCMOS32(DWORD index, DWORD value) {
  Log(0, "SetCMOS 0x%x 0x%x ...", static_cast<unsigned>(index), static_cast<unsigned>(value));
  if (index >= 128) {
    Log(0, "Error\n");
    return 0;
  }
  Win9xCmosWrite(static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(value));
  Log(0, "Ok\n");
  return 1;
}

BOOL GetDLLVersion(void* info) {
  Log(1, "\nGetDLLVersion ...\n");
  auto* bytes = static_cast<std::uint8_t*>(info);
  if (bytes) std::memcpy(bytes + 20, &kVersion, 4);
  std::uint32_t driverVersion = 0;
  DWORD got = 0;
  if (!bytes || G().driver == INVALID_HANDLE_VALUE ||
      !DeviceIoControl(G().driver, SELVIK_IOCTL_VERSION, nullptr, 0, &driverVersion, 4, &got, nullptr) || got != 4) {
    Log(-1, "FALSE\n");
    return 0;
  }
  std::memcpy(bytes + 36, &driverVersion, 4);
  const std::uint32_t v16 = Selvik16Version();
  std::memcpy(bytes + 24, &v16, 4);
  Log(0, "SelvikDrv version is %d, Selvik16Dll version is %d\n", static_cast<int>(driverVersion),
      static_cast<int>(v16));
  if (driverVersion == kVersion && v16 == kVersion) {
    Log(-1, "OK\n");
    return 1;
  }
  Log(0, "SelvikDrv should be %d, Selvik16Dll should be %d\n", static_cast<int>(kVersion), static_cast<int>(kVersion));
  Log(-1, "FALSE\n");
  return 0;
}

}  // extern "C"
