// Drive parameters, IDE identification, drive letters, locks, media, CMOS and
// versions of the Windows 9x disk I/O library.
#include <cstdio>
#include <cstring>
#include <string>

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
    if (sectors) std::memcpy(sectors, desc->identify + 120, 4);
  } else if (drive >= 0x80) {
    std::memset(desc, 0, 297);
  }
  return result;
}

DWORD GetHDDDescription32(DWORD, HDDDescription* desc) {
  if (!desc) return 0;
  // The SMART driver answers the IDE identification; without it (the
  // stand-in has no IDE controller to ask) no disk is found.
  HANDLE smart = CreateFileA("\\\\.\\SMARTVSD", 0, 0, nullptr, 1, 0, nullptr);
  if (smart == INVALID_HANDLE_VALUE) return 0;
  CloseHandle(smart);
  return 0;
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
