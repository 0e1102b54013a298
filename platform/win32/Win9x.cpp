// The Windows 9x devices over disk image files.
#include "platform/win32/Win9x.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/win32/Errors.h"
#include "platform/win32/Handles.h"

namespace {

std::mutex g_tokenLock;
std::map<DWORD, std::pair<void*, std::size_t>> g_tokens;
DWORD g_nextToken = 0x1000;

struct Win9xDevice {
  bool driver = false;  // else vwin32
  bool smart = false;
};

BOOL SmartIoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  const Win9xMachine& m = Win9xMachineState();
  if (code == DFP_GET_VERSION) {
    if (!out || outSize < sizeof(GETVERSIONOUTPARAMS)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    GETVERSIONOUTPARAMS v{};
    v.version = 1;
    for (int i = 0; i < 4; ++i)
      if (m.ide[i].present) v.ideDeviceMap |= static_cast<std::uint8_t>((1u << i) | (m.ide[i].atapi ? 1u << (i + 4) : 0u));
    v.capabilities = 7;
    std::memcpy(out, &v, sizeof v);
    if (returned) *returned = sizeof v;
    return TRUE;
  }
  if ((code != DFP_SEND_DRIVE_COMMAND && code != DFP_RECEIVE_DRIVE_DATA) || !in || inSize < 32 || !out ||
      outSize < 16) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SENDCMDINPARAMS cmd;
  std::memcpy(&cmd, in, 32);
  if (cmd.driveNumber > 3 || !m.ide[cmd.driveNumber].present || m.ide[cmd.driveNumber].atapi) {
    SetLastError(ERROR_INVALID_DRIVE);
    return FALSE;
  }
  const Win9xIdeDevice& d = m.ide[cmd.driveNumber];
  std::memset(out, 0, 16);
  if (cmd.regs.command == 0xB0 && cmd.regs.features == 0xD8) {
    if (!d.smart) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    if (returned) *returned = 16;
    return TRUE;
  }
  if (cmd.regs.command == 0xEC && outSize >= 16 + 512) {
    const std::uint32_t size = 512;
    std::memcpy(out, &size, 4);
    std::memcpy(static_cast<std::uint8_t*>(out) + 16, d.identify.data(), 512);
    if (returned) *returned = 16 + 512;
    return TRUE;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

std::vector<std::string> Disks() {
  const Win9xMachine& m = Win9xMachineState();
  if (!m.disks.empty()) return m.disks;
  std::vector<std::string> out;
  if (const char* list = std::getenv("ZDISK_IMAGES")) {
    std::string s = list;
    std::size_t start = 0;
    while (start <= s.size()) {
      const std::size_t end = s.find(':', start);
      std::string p = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!p.empty()) out.push_back(p);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return out;
}

// Sectors of a BIOS disk; false with the Win32 error when the disk is unknown
// or the range leaves it.
bool DiskIo(int bios, bool write, std::uint64_t first, std::uint64_t count, void* buffer, DWORD* error) {
  const auto disks = Disks();
  const int index = bios - 0x80;
  if (index < 0 || index >= static_cast<int>(disks.size())) {
    *error = ERROR_INVALID_DRIVE;
    return false;
  }
  const int fd = ::open(disks[index].c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    *error = Win32ErrorFromErrno(errno);
    return false;
  }
  struct stat st {};
  ::fstat(fd, &st);
  const std::uint64_t sectors = static_cast<std::uint64_t>(st.st_size) / 512;
  if (first > sectors || count > sectors - first) {
    ::close(fd);
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  const Win9xMachine& m = Win9xMachineState();
  for (std::uint64_t s = first; s < first + count; ++s)
    if (m.badSectors.count({bios, static_cast<std::uint32_t>(s)})) {
      ::close(fd);
      *error = ERROR_CRC;
      return false;
    }
  const std::size_t bytes = static_cast<std::size_t>(count) * 512;
  std::size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < bytes) {
    const ssize_t n = write ? ::pwrite(fd, p + done, bytes - done, static_cast<off_t>(first * 512 + done))
                            : ::pread(fd, p + done, bytes - done, static_cast<off_t>(first * 512 + done));
    if (n <= 0) {
      ::close(fd);
      *error = n < 0 ? Win32ErrorFromErrno(errno) : ERROR_GEN_FAILURE;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (write && ::fsync(fd) != 0) {
    ::close(fd);
    *error = Win32ErrorFromErrno(errno);
    return false;
  }
  ::close(fd);
  return true;
}

void* TokenBuffer(DWORD token, std::size_t need) {
  std::lock_guard<std::mutex> g(g_tokenLock);
  const auto it = g_tokens.find(token);
  if (it == g_tokens.end() || it->second.second < need) return nullptr;
  return it->second.first;
}

// One DOS IOCTL; false sets the carry flag with AX the DOS error.
bool DosIoctl(DIOC_REGISTERS& r) {
  Win9xMachine& m = Win9xMachineState();
  const unsigned ax = r.reg_EAX & 0xFFFF;
  const int drive = static_cast<int>(r.reg_EBX & 0xFF);
  const auto vol = m.volumes.find(drive);
  auto fail = [&](unsigned code) {
    r.reg_EAX = (r.reg_EAX & 0xFFFF0000u) | code;
    r.reg_Flags |= CARRY_FLAG;
    return false;
  };
  r.reg_Flags &= ~CARRY_FLAG;
  if (ax == 0x4408) {
    if (vol == m.volumes.end()) return fail(0x0F);
    r.reg_EAX = (r.reg_EAX & 0xFFFF0000u) | (vol->second.removable ? 0u : 1u);
    return true;
  }
  if (ax != 0x440D) return fail(0x01);
  const unsigned cx = r.reg_ECX & 0xFFFF;
  if (vol == m.volumes.end()) return fail(0x0F);
  Win9xVolume& v = vol->second;
  switch (cx) {
    case 0x084A: {  // lock: BH level
      const int level = static_cast<int>((r.reg_EBX >> 8) & 0xFF);
      if (level == 0 && v.lockLevel0Refused) return fail(0x05);
      v.lockLevel = level;
      return true;
    }
    case 0x086A:
      v.lockLevel = -1;
      return true;
    case 0x086C:  // lock flag state, then reset
      r.reg_EAX = (r.reg_EAX & 0xFFFF0000u) | (v.writtenSince ? 1u : 0u);
      v.writtenSince = false;
      return true;
    case 0x0870:  // current lock state: AX level (0xFF... when not locked)
      r.reg_EAX = (r.reg_EAX & 0xFFFF0000u) | (v.lockLevel < 0 ? 0xFFFFu : static_cast<unsigned>(v.lockLevel));
      return true;
    case 0x086E: {
      char* out = static_cast<char*>(TokenBuffer(r.reg_EDX, 261));
      if (!out) return fail(0x09);
      std::memset(out, 0, 261);
      for (const auto& [n, other] : m.volumes)
        if (other.holdsSwapFile) {
          std::snprintf(out, 261, "%c:\\WINDOWS\\WIN386.SWP", '@' + n);
          return true;
        }
      return fail(0x02);
    }
    case 0x086F: {
      auto* info = static_cast<DriveMapInfo*>(TokenBuffer(r.reg_EDX, sizeof(DriveMapInfo)));
      if (!info) return fail(0x09);
      info->infoLength = 16;
      info->flags = 0;
      info->int13Unit = static_cast<std::uint8_t>(v.biosDrive);
      info->associatedDriveMap = 1u << (drive - 1);
      info->partitionStart = v.partitionStart;
      return true;
    }
    default:
      return fail(0x01);
  }
}

}  // namespace

DWORD Win9xBufferToken(void* buffer, std::size_t size) {
  if (!buffer) return 0;
  std::lock_guard<std::mutex> g(g_tokenLock);
  const DWORD t = g_nextToken;
  g_nextToken += 4;
  g_tokens[t] = {buffer, size};
  return t;
}

void Win9xReleaseToken(DWORD token) {
  std::lock_guard<std::mutex> g(g_tokenLock);
  g_tokens.erase(token);
}

Win9xMachine& Win9xMachineState() {
  static Win9xMachine m;
  return m;
}

void ResetWin9xMachine() { Win9xMachineState() = Win9xMachine{}; }

bool IsWin9xDeviceName(const char* name) {
  return name && (!strcasecmp(name, "\\\\.\\vwin32") || !strcasecmp(name, "\\\\.\\SELVIKDRV.VXD") ||
                  !strcasecmp(name, "\\\\.\\SMARTVSD"));
}

HANDLE Win9xOpenDevice(const char* name) {
  const Win9xMachine& m = Win9xMachineState();
  const bool driver = !strcasecmp(name, "\\\\.\\SELVIKDRV.VXD");
  const bool smart = !strcasecmp(name, "\\\\.\\SMARTVSD");
  // The SMART driver is there when the machine has an IDE device.
  bool anyIde = false;
  for (const auto& d : m.ide) anyIde |= d.present;
  if ((smart && !anyIde) || (driver && m.noDriver) || (!driver && !smart && m.noVwin32)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return win32handles::Add(std::make_shared<Win9xDevice>(Win9xDevice{driver, smart}));
}

bool IsWin9xDevice(HANDLE h) { return win32handles::Get<Win9xDevice>(h) != nullptr; }

BOOL Win9xDeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                          DWORD* returned) {
  const auto dev = win32handles::Get<Win9xDevice>(device);
  if (returned) *returned = 0;
  if (!dev) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Win9xMachine& m = Win9xMachineState();
  if (dev->smart) return SmartIoControl(code, in, inSize, out, outSize, returned);
  if (!dev->driver) {
    if (inSize < sizeof(DIOC_REGISTERS) || outSize < sizeof(DIOC_REGISTERS) || !in || !out) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    DIOC_REGISTERS r;
    std::memcpy(&r, in, sizeof r);
    if (code == VWIN32_DIOC_DOS_IOCTL) {
      DosIoctl(r);
    } else if (code == VWIN32_DIOC_DOS_INT25) {
      // EAX drive - 1, ECX 0xFFFF: EBX a packet.
      auto* pkt = static_cast<DiskIoPacket*>(TokenBuffer(r.reg_EBX, sizeof(DiskIoPacket)));
      const auto vol = m.volumes.find(static_cast<int>(r.reg_EAX & 0xFF) + 1);
      void* buf = pkt ? TokenBuffer(pkt->buffer, static_cast<std::size_t>(pkt->count) * 512) : nullptr;
      DWORD error = 0;
      r.reg_Flags &= ~CARRY_FLAG;
      if (!pkt || !buf || vol == m.volumes.end() ||
          !DiskIo(vol->second.biosDrive, false, vol->second.partitionStart + std::uint64_t{pkt->startSector},
                  pkt->count, buf, &error))
        r.reg_Flags |= CARRY_FLAG;
    } else {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    std::memcpy(out, &r, sizeof r);
    if (returned) *returned = sizeof r;
    return TRUE;
  }
  if (code == SELVIK_IOCTL_VERSION) {
    if (!out || outSize < 4) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::memcpy(out, &m.driverVersion, 4);
    if (returned) *returned = 4;
    return TRUE;
  }
  if (code != SELVIK_IOCTL_SECTORS && code != SELVIK_IOCTL_LOGICAL) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  VxdSectorRequest req;
  if (!in || inSize < sizeof req) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memcpy(&req, in, sizeof req);
  if (std::uint64_t{outSize} < std::uint64_t{req.count} * 512 || (req.count && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int bios = req.drive;
  std::uint64_t first = req.first;
  if (code == SELVIK_IOCTL_LOGICAL) {
    const auto vol = m.volumes.find(req.drive);
    if (vol == m.volumes.end()) {
      SetLastError(ERROR_INVALID_DRIVE);
      return FALSE;
    }
    bios = vol->second.biosDrive;
    first += vol->second.partitionStart;
  } else if (m.driverInvalidDrives.count(bios)) {
    SetLastError(ERROR_INVALID_DRIVE);
    return FALSE;
  }
  DWORD error = 0;
  if (!DiskIo(bios, req.write != 0, first, req.count, out, &error)) {
    SetLastError(error);
    return FALSE;
  }
  if (returned) *returned = req.count * 512;
  return TRUE;
}

BOOL Win9xThunkConnect(const char*, const char*, bool) {
  if (Win9xMachineState().thunkFails) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

std::uint32_t Selvik16Version() { return Win9xMachineState().selvik16Version; }

std::uint32_t Selvik16FlushAll() {
  ++Win9xMachineState().flushes;
  return 0;
}

std::uint32_t Selvik16Transfer(std::uint16_t flags, DriveParams16* params, std::uint32_t first, std::uint32_t count,
                               void* buffer, std::uint32_t) {
  Win9xMachineState().thunkRuns.push_back({first, count});
  if (!params) return 1;
  DWORD error = 0;
  // Selvik16's error codes are BIOS status bytes; 0x04 sector not found.
  return DiskIo(static_cast<int>(params->biosDrive), flags & 1, first, count, buffer, &error) ? 0 : 0x04;
}

std::uint32_t Selvik16DriveParams(std::uint16_t drive, DriveParams16* params, std::uint32_t) {
  if (!params) return 1;
  const auto disks = Disks();
  const int index = drive - 0x80;
  struct stat st {};
  if (index < 0 || index >= static_cast<int>(disks.size()) || ::stat(disks[index].c_str(), &st) != 0) return 0x01;
  const std::uint64_t sectors = static_cast<std::uint64_t>(st.st_size) / 512;
  params->heads = 255;
  params->sectorsPerTrack = 63;
  params->cylinders = static_cast<std::uint32_t>(sectors / (255 * 63));
  params->bytesPerSector = 512;
  params->biosDrive = drive;
  params->extendedBios = 1;
  params->lba = 1;
  params->totalSectors = sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sectors);
  return 0;
}

std::uint8_t Win9xCmosRead(std::uint8_t index) { return Win9xMachineState().cmos[index & 0x7F]; }
void Win9xCmosWrite(std::uint8_t index, std::uint8_t value) { Win9xMachineState().cmos[index & 0x7F] = value; }
