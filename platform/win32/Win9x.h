#pragma once
// The Windows 9x devices the disk I/O library talks to, on POSIX: the
// system's "\\.\vwin32" (DOS IOCTLs 440Dh/4408h and the absolute disk read of
// interrupt 25h), the library's own driver "\\.\SELVIKDRV.VXD" (sector
// transfers of BIOS disks and of logical drives, its version), the 16-bit
// companion reached through flat thunks, and the CMOS. BIOS disk 0x80 + i is
// the i-th image of ZDISK_IMAGES (512-byte sectors, pread/pwrite); logical
// drives are placed on those disks by the machine's volume list. Nothing here
// opens a real disk.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/Win32Types.h"

inline constexpr DWORD ERROR_INVALID_DRIVE = 15;
inline constexpr DWORD ERROR_CRC = 23;

// vwin32 control codes.
inline constexpr DWORD VWIN32_DIOC_DOS_IOCTL = 1;
inline constexpr DWORD VWIN32_DIOC_DOS_INT25 = 2;
inline constexpr DWORD CARRY_FLAG = 1;

// The register block of vwin32 (28 bytes). Registers that carry an address
// carry a buffer token (Win9xBufferToken), since an address does not fit in
// 32 bits here.
struct DIOC_REGISTERS {
  DWORD reg_EBX, reg_EDX, reg_ECX, reg_EAX, reg_EDI, reg_ESI, reg_Flags;
};
static_assert(sizeof(DIOC_REGISTERS) == 28);

#pragma pack(push, 1)
// The driver's sector request (control codes 1 and 3).
struct VxdSectorRequest {
  std::uint8_t write;
  std::uint8_t drive;
  std::uint32_t first;
  std::uint32_t count;
};
static_assert(sizeof(VxdSectorRequest) == 10);
// The 16-bit companion's drive record.
struct DriveParams16 {
  std::uint32_t cylinders, heads, sectorsPerTrack, bytesPerSector, biosDrive, extendedBios, lba, totalSectors;
};
static_assert(sizeof(DriveParams16) == 32);
// DOS drive map information (440Dh/086Fh).
struct DriveMapInfo {
  std::uint8_t allocationLength;
  std::uint8_t infoLength;
  std::uint8_t flags;
  std::uint8_t int13Unit;
  std::uint32_t associatedDriveMap;
  std::uint64_t partitionStart;
};
static_assert(sizeof(DriveMapInfo) == 16);
// The interrupt 25h packet.
struct DiskIoPacket {
  std::uint32_t startSector;
  std::uint16_t count;
  std::uint32_t buffer;  // a buffer token
};
static_assert(sizeof(DiskIoPacket) == 10);
#pragma pack(pop)

inline constexpr DWORD SELVIK_IOCTL_SECTORS = 1;
inline constexpr DWORD SELVIK_IOCTL_LOGICAL = 3;
inline constexpr DWORD SELVIK_IOCTL_VERSION = 4;

// A 32-bit stand-in for an address passed in a register or a packet; 0 for
// null. Valid until released.
DWORD Win9xBufferToken(void* buffer, std::size_t size);
void Win9xReleaseToken(DWORD token);

// The SMART driver "\\.\SMARTVSD" (the published IDE pass-through).
inline constexpr DWORD DFP_GET_VERSION = 0x74080;
inline constexpr DWORD DFP_SEND_DRIVE_COMMAND = 0x7C084;
inline constexpr DWORD DFP_RECEIVE_DRIVE_DATA = 0x7C088;
#pragma pack(push, 1)
struct IDEREGS {
  std::uint8_t features, sectorCount, sectorNumber, cylLow, cylHigh, driveHead, command, reserved;
};
struct SENDCMDINPARAMS {
  std::uint32_t bufferSize;
  IDEREGS regs;
  std::uint8_t driveNumber;
  std::uint8_t reserved[3];
  std::uint32_t reserved2[4];
  std::uint8_t buffer[1];
};
static_assert(sizeof(SENDCMDINPARAMS) == 33);
struct GETVERSIONOUTPARAMS {
  std::uint8_t version, revision, reserved, ideDeviceMap;
  std::uint32_t capabilities;
  std::uint32_t reserved2[4];
};
static_assert(sizeof(GETVERSIONOUTPARAMS) == 24);
#pragma pack(pop)
// One IDE device behind the SMART driver.
struct Win9xIdeDevice {
  bool present = false, atapi = false, smart = true;
  std::array<std::uint8_t, 512> identify{};
};

// The machine: what tests set up and look at.
struct Win9xVolume {
  int biosDrive = 0x80;
  std::uint32_t partitionStart = 0;
  UINT type = DRIVE_FIXED;
  int lockLevel = -1;        // -1 not locked (reported as level 0xFF... above 3)
  bool writtenSince = false;  // the lock flag state of 086Ch
  bool holdsSwapFile = false;
  bool holdsWindows = false;
  bool lockLevel0Refused = false;  // a level-0 lock fails (files are open)
  bool removable = false;
};
struct Win9xMachine {
  std::vector<std::string> disks;              // empty: ZDISK_IMAGES
  std::map<int, Win9xVolume> volumes;           // logical drive number (1 = A:)
  std::set<int> driverInvalidDrives;            // BIOS drives the driver does not know
  std::set<std::pair<int, std::uint32_t>> badSectors;  // the driver fails on these
  bool noDriver = false, noVwin32 = false, thunkFails = false;
  std::uint32_t driverVersion = 0x90091FC2, selvik16Version = 0x90091FC2;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> thunkRuns;  // (first, count) of entry 3
  int flushes = 0;
  std::array<std::uint8_t, 128> cmos{};
  std::array<Win9xIdeDevice, 4> ide{};  // primary master, slave, secondary master, slave
  // The host's window "QWEventListenerWindow" answering "QWCallbackMessage"
  // (wParam, lParam); empty: no such window.
  std::function<DWORD(DWORD, LONG)> hostWindow;
  // Message boxes shown (caption ": " text); there is no desktop to show them on.
  std::vector<std::string> messageBoxes;
};
Win9xMachine& Win9xMachineState();
void ResetWin9xMachine();

// The devices; CreateFileA and DeviceIoControl hand these names and handles here.
bool IsWin9xDeviceName(const char* name);
HANDLE Win9xOpenDevice(const char* name);
bool IsWin9xDevice(HANDLE h);
BOOL Win9xDeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                          DWORD* returned);

// The flat thunks to the 16-bit companion.
BOOL Win9xThunkConnect(const char* dll32, const char* dll16, bool attach);
std::uint32_t Selvik16Version();
std::uint32_t Selvik16FlushAll();
std::uint32_t Selvik16Transfer(std::uint16_t flags, DriveParams16* params, std::uint32_t first, std::uint32_t count,
                               void* buffer, std::uint32_t mask);
std::uint32_t Selvik16DriveParams(std::uint16_t drive, DriveParams16* params, std::uint32_t flags);

// CMOS ports 70h/71h.
std::uint8_t Win9xCmosRead(std::uint8_t index);
void Win9xCmosWrite(std::uint8_t index, std::uint8_t value);
