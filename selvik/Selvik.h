#pragma once
// The Windows 9x disk I/O library: absolute sector access to BIOS disks and
// logical drives through its driver or its 16-bit companion, drive
// parameters, drive letters, logical-drive locks, media, CMOS and versions.
// The host calls InitDLL first and CloseDLL last, from one thread at a time.
#include <cstddef>
#include <cstdint>

#include "platform/win32/Win32Types.h"

#pragma pack(push, 1)
struct Win9xDriveParams {
  std::uint64_t totalSectors;
  std::uint32_t cylinders;
  std::uint32_t heads;
  std::uint32_t sectorsPerTrack;
  std::uint32_t bytesPerSector;
  std::uint8_t biosDrive;
  std::uint8_t flags;  // bit 0 extended BIOS, bit 1 LBA
  std::uint8_t reserved[14];
};
static_assert(sizeof(Win9xDriveParams) == 40);
static_assert(offsetof(Win9xDriveParams, biosDrive) == 24);

struct HDDDescription {
  std::uint8_t identify[256];  // serial at 20, firmware at 46, model at 54
  char text[40];
  std::uint8_t deviceIndex;
  std::uint8_t reserved[3];
};
static_assert(sizeof(HDDDescription) == 300);
static_assert(offsetof(HDDDescription, deviceIndex) == 296);
#pragma pack(pop)

namespace selvik {
inline constexpr std::uint32_t kVersion = 0x90091FC2;
inline constexpr std::uint32_t kCannotDo = 65553;
inline constexpr std::uint32_t kFailed = 65680;
inline constexpr std::uint32_t kAborted = 65681;
inline constexpr std::uint32_t kWrittenByOther = 65699;
inline constexpr std::uint32_t kInvalidDrive = 0x20041976;  // inside the library only
// The host's answers to the I/O error question.
enum HostAnswer { kAbort = 0, kRetry = 1, kIgnore = 2 };
// True after an "Ignore" answer let a failed transfer return 0: the buffer
// does not hold the disk's data. Cleared by the next transfer.
bool LastTransferUnreliable();
}  // namespace selvik

extern "C" {
BOOL InitDLL(BOOL log, DWORD, DWORD, DWORD);
BOOL CloseDLL();
DWORD AbsRW32(DWORD flags, Win9xDriveParams* params, DWORD first, DWORD count, void* buffer, DWORD driveMask);
DWORD SysRW32(DWORD flags, DWORD drive, DWORD first, DWORD count, void* buffer);
DWORD FlushAll32();
DWORD FlushLogicalDisk32(DWORD drive, BOOL log);
BOOL EnableLog();
BOOL DisableLog();
BOOL IsLogEnabled();
void CloseAll32(DWORD);

DWORD GetDriveParameters32(DWORD drive, Win9xDriveParams* params, DWORD flags, DWORD* sectors, HDDDescription* desc);
DWORD GetHDDDescription32(DWORD index, HDDDescription* desc);
DWORD GetDriveLetter32(DWORD drive, DWORD start);
int LockLogicalDisk32(BOOL unlock, DWORD mode, DWORD drive);
DWORD IsDiskLocked32(DWORD letter);
DWORD GetMedia32(DWORD drive);
DWORD IsMediaRemovable32(DWORD drive);
DWORD GetCMOS32(DWORD index);
DWORD SetCMOS32(DWORD index, DWORD value);
BOOL GetDLLVersion(void* info);
}
