// Sector access, modes and the log of the Windows 9x disk I/O library.
#include "selvik/Selvik.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/win32/Drives.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Registry.h"
#include "platform/win32/Win9x.h"
#include "selvik/SelvikState.h"

namespace selvik {

// The State is built on the first call and lives until the program ends, so handles, modes and log
// settings carry over from one exported call to the next.
State& G() {
  static State s;
  return s;
}

namespace {

std::string LogPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&InitDLL), &info) && info.dli_fname && std::strchr(info.dli_fname, '/')) {
    std::string p = info.dli_fname;
    return p.substr(0, p.find_last_of('/') + 1) + "SelvikLog.txt";
  }
  return "SelvikLog.txt";
}

const char* kOptionsKey = "Software\\Vandrel Software\\Brantis";

// Opening goes through the create call, so a key that does not exist yet is made on the way. A
// missing value, another type or another size reads as 0, the same as an option that is switched
// off.
DWORD ReadOption(const char* name) {
  HKEY key = nullptr;
  char keyClass[] = "Options";
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kOptionsKey, 0, keyClass, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return 0;
  DWORD type = 0, value = 0, size = sizeof value;
  const LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? value : 0;
}

// Records the mode for readers outside the library: InitDLL works it out again from the two Force
// options and overwrites this value. A registry failure is ignored and does not stop the transfer
// or start that led here.
void WriteCurrentMode(DWORD mode) {
  HKEY key = nullptr;
  char keyClass[] = "Options";
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kOptionsKey, 0, keyClass, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  RegSetValueExA(key, "CurrentMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), sizeof mode);
  RegCloseKey(key);
}

void MessageBoxError(const char* text) { Win9xMachineState().messageBoxes.push_back(std::string("Selvik.dll: ") + text); }

void LogDateTime() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char date[16], tim[16];
  std::strftime(date, sizeof date, "%m/%d/%y", &tm);
  std::strftime(tim, sizeof tim, "%H:%M:%S", &tm);
  Log(0, "Date is %s, Time is %s\n", date, tim);
}

void LogStartBlock() {
  LogDateTime();
  Log(0, "This DLL was compiled on the Sep 26 2008\n");
  // The cast makes the number print as signed: 0x90091FC2 has its top bit set and appears as
  // -1878450238.
  Log(0, "The internal version of SelvikDll is %d\n", static_cast<int>(kVersion));
  utsname u{};
  if (::uname(&u) == 0) {
    unsigned long major = 0, minor = 0, build = 0;
    // Numbers that the release text lacks keep their 0, so "6.1" gives build 0.
    std::sscanf(u.release, "%lu.%lu.%lu", &major, &minor, &build);
    Log(0, "The Windows version is %lu.%lu.%lu, platform %d, SP \"%s\"\n\n", major, minor, build & 0xFFFF, 1,
        "None");
  }
}

// The path must be set before logOn lets Log write. logWritten is left alone, so a log that is
// stopped and started again in one process goes on in the same file.
void StartLog() {
  G().logPath = LogPath();
  G().indent = 0;
  G().logOn = true;
}

void StopLog() {
  G().logPath.clear();
  G().logOn = false;
}

// Takes the error code before anything else can change it and puts it back at the end, so the
// caller's caller can still ask for it.
void LogFailure(const char* what) {
  const DWORD e = GetLastError();
  Log(0, "%s failed: Error (0x%X) %s\n", what, static_cast<unsigned>(e), Win32ErrorText(e).c_str());
  SetLastError(e);
}

// Splits the flag byte into two fields: flags 3 gives extendedBios 1 and lba 1. Clearing the
// record first leaves 0 in whatever is not copied.
void FillParams16(const Win9xDriveParams& p, DriveParams16* r) {
  std::memset(r, 0, sizeof *r);
  r->cylinders = p.cylinders;
  r->heads = p.heads;
  r->sectorsPerTrack = p.sectorsPerTrack;
  r->biosDrive = p.biosDrive;
  r->extendedBios = p.flags & 1;
  r->lba = (p.flags >> 1) & 1;
}

// Cuts the request into runs of at most 127 sectors, 65024 bytes, which stays below 64 KiB. 300
// sectors from 1000 become 127 at 1000, 127 at 1127 and 46 at 1254. The first error ends the loop,
// and runs before it have already been transferred.
DWORD Transfer16(DWORD flags, const Win9xDriveParams& params, DWORD first, DWORD count, void* buffer, DWORD mask) {
  DriveParams16 r;
  FillParams16(params, &r);
  auto* p = static_cast<std::uint8_t*>(buffer);
  // A count of 0 still makes one call, which the loop below would skip.
  if (count == 0) return Selvik16Transfer(static_cast<std::uint16_t>(flags), &r, first, 0, p, mask);
  while (count) {
    const DWORD run = count < 127 ? count : 127;
    if (const DWORD e = Selvik16Transfer(static_cast<std::uint16_t>(flags), &r, first, run, p, mask)) return e;
    first += run;
    count -= run;
    p += static_cast<std::size_t>(run) * 512;
  }
  return 0;
}

DWORD DriverTransfer(DWORD flags, const Win9xDriveParams& params, DWORD first, DWORD count, void* buffer,
                     DWORD mask) {
  State& s = G();
  // Before a read, each drive named in the mask is asked about writes by others; bit 2 stands for
  // drive 3, C:. Bits 0 and 1 are passed over. A failed call, a set carry flag or a nonzero AX
  // refuses the read before the buffer is touched.
  if (!(flags & 1))
    for (int n = 2; n < 32; ++n) {
      if (!(mask & (1u << n))) continue;
      DIOC_REGISTERS r{};
      r.reg_EAX = 0x440D;
      r.reg_EBX = static_cast<DWORD>(n + 1);
      r.reg_ECX = 0x086C;
      if (!Vwin32(&r) || (r.reg_Flags & CARRY_FLAG) || (r.reg_EAX & 0xFFFF) != 0) return kWrittenByOther;
    }
  // Repeats for a Retry answer alone, sending the whole request again from its first sector; the
  // other outcomes return.
  for (;;) {
    VxdSectorRequest req{static_cast<std::uint8_t>(flags & 1), params.biosDrive, first, count};
    DWORD got = 0;
    if (DeviceIoControl(s.driver, SELVIK_IOCTL_SECTORS, &req, sizeof req, buffer, count * 512, &got, nullptr))
      return 0;
    const DWORD e = GetLastError();
    Log(0, "AbsRW error: %s, disk 0x%X, sector 0x%X, count 0x%X\n", (flags & 1) ? "write" : "read",
        static_cast<unsigned>(params.biosDrive), static_cast<unsigned>(first), static_cast<unsigned>(count));
    // This has to come before the question to the host, because AbsRW32 takes the code as its
    // signal to try the 16-bit path.
    if (e == ERROR_INVALID_DRIVE) return kInvalidDrive;
    // Flag bit 1 means the host must not be asked, so the error goes straight back to the caller.
    if (flags & 2) return kCannotDo;
    const auto& host = Win9xMachineState().hostWindow;
    // Disks are passed counting from 0, so 0x80 becomes 0 and 0x81 becomes 1. With no host window
    // the answer is 0, which is kAbort.
    const DWORD answer = host ? host(2, static_cast<LONG>(params.biosDrive) - 0x80) : 0;
    switch (answer) {
      case kAbort:
        Log(0, "Abort\n");
        return kAborted;
      case kRetry:
        Log(0, "Retry\n");
        continue;
      case kIgnore:
        Log(0, "Ignore\n");
        // Success is reported although the data did not arrive; this mark is how a caller can
        // tell.
        s.unreliable = true;
        return 0;
      default:
        Log(0, "Fail\n");
        return kFailed;
    }
  }
}

}  // namespace

void Log(int indentChange, const char* format, ...) {
  State& s = G();
  if (!s.logOn) return;
  // Opening the file can change the last error, so it is saved here and restored at the end;
  // callers may log between a failed call and their own GetLastError.
  const DWORD saved = GetLastError();
  // A decrease takes effect before the line and an increase after it, so the opening and closing
  // lines of a block stand at the same depth. The depth does not go below 0.
  if (indentChange < 0) s.indent = s.indent + indentChange < 0 ? 0 : s.indent + indentChange;
  va_list ap;
  va_start(ap, format);
  char text[2048];
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The first successful open in the process cuts the file, later ones append. Closing after each
  // message means the text has left the process's buffers if it dies later.
  if (std::FILE* f = std::fopen(s.logPath.c_str(), s.logWritten ? "a" : "w")) {
    s.logWritten = true;
    std::fprintf(f, "%*s%s", s.indent, "", text);
    std::fclose(f);
  }
  if (indentChange > 0) s.indent += indentChange;
  SetLastError(saved);
}

bool Vwin32(DIOC_REGISTERS* r) {
  const DWORD code = 1;
  DWORD got = 0;
  // One block serves as input and output, so the reply replaces the registers sent. True says the
  // call went through; a DOS error still shows in the carry flag, which the caller has to check.
  if (DeviceIoControl(G().vwin32, code, r, sizeof *r, r, sizeof *r, &got, nullptr)) return true;
  const DWORD e = GetLastError();
  Log(0, "vwin32 0x%X error Error (0x%X) %s\n", static_cast<unsigned>(code), static_cast<unsigned>(e),
      Win32ErrorText(e).c_str());
  SetLastError(e);
  return false;
}

bool LastTransferUnreliable() { return G().unreliable; }

}  // namespace selvik

using namespace selvik;

extern "C" {

// Starts the log first so that later failures can be written to it, then connects the thunk, opens
// vwin32 and opens the driver. The first failure returns 0 and leaves earlier steps in place for
// CloseDLL to undo.
BOOL InitDLL(BOOL log, DWORD, DWORD, DWORD) {
  State& s = G();
  if (log) {
    StartLog();
    LogStartBlock();
  }
  if (!Win9xThunkConnect("SELVIK.DLL", "SELVIK16.DLL", true)) {
    MessageBoxError("ThunkConnect32 error");
    LogFailure("ThunkConnect32 error");
    return 0;
  }
  s.thunked = true;
  s.vwin32 = CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, 0x04000000, nullptr);
  if (s.vwin32 == INVALID_HANDLE_VALUE) {
    MessageBoxError("CreateFile vwin32");
    LogFailure("CreateFile vwin32");
    return 0;
  }
  s.driver = CreateFileA("\\\\.\\SELVIKDRV.VXD", 0, 0, nullptr, 0, 0x04000000, nullptr);
  if (s.driver == INVALID_HANDLE_VALUE) {
    LogFailure("CreateFile SelvikDrv");
    MessageBoxError("CreateFile SelvikDrv");
    return 0;
  }
  s.eventOpen = true;
  s.force16 = ReadOption("Force16BitMode");
  s.force32 = ReadOption("Force32BitMode");
  // Force32BitMode wins when both options are set, so 1 and 1 give 32-bit mode.
  s.mode16 = s.force16 != 0 && s.force32 == 0;
  const DWORD mode = s.mode16 ? 16 : 32;
  WriteCurrentMode(mode);
  Log(0, "Use %lu bit mode\n", static_cast<unsigned long>(mode));
  return 1;
}

// Works after a failed InitDLL and when called twice, since each step checks whether there is
// something to release. If the thunk refuses to disconnect, it returns 0 before closing a handle,
// and a later call can try again.
BOOL CloseDLL() {
  State& s = G();
  if (s.thunked && !Win9xThunkConnect("SELVIK.DLL", "SELVIK16.DLL", false)) {
    LogFailure("ThunkConnect32");
    return 0;
  }
  s.thunked = false;
  s.eventOpen = false;
  for (HANDLE* h : {&s.driver, &s.vwin32})
    if (*h != INVALID_HANDLE_VALUE) {
      CloseHandle(*h);
      *h = INVALID_HANDLE_VALUE;
    }
  // The closing lines must come before StopLog, which clears the path and turns Log into a no-op.
  LogDateTime();
  Log(0, "Log is closed. Good luck!\n");
  StopLog();
  s.mode16 = false;
  return 1;
}

// Tries the driver first unless 16-bit mode is on, and falls back to the 16-bit path when the
// driver does not know the drive. A null buffer is accepted if count is 0.
DWORD AbsRW32(DWORD flags, Win9xDriveParams* params, DWORD first, DWORD count, void* buffer, DWORD mask) {
  State& s = G();
  s.unreliable = false;
  if (!params || (count && !buffer)) return kCannotDo;
  if (s.mode16 && s.force32 == 0) return Transfer16(flags, *params, first, count, buffer, mask);
  const DWORD r = DriverTransfer(flags, *params, first, count, buffer, mask);
  if (r != kInvalidDrive) return r;
  // With 32-bit mode forced there is no fallback, and the internal code is replaced by one the
  // host may see.
  if (s.force32) return kCannotDo;
  // The mode changes after the 16-bit path has worked; if it fails, the next call starts with the
  // driver again.
  if (const DWORD e = Transfer16(flags, *params, first, count, buffer, mask)) return e;
  s.mode16 = true;
  WriteCurrentMode(16);
  Log(0, "Switch to 16 bit mode\n");
  return 0;
}

// Sector numbers here count from the start of the logical drive, not of the disk. The range check
// comes first because the drive is narrowed to one byte below. A failed driver call gives a plain
// 1.
DWORD SysRW32(DWORD flags, DWORD drive, DWORD first, DWORD count, void* buffer) {
  if (drive < 1 || drive > 26) return kFailed;
  if (LogicalDriveType(drive) != DRIVE_FIXED) return kFailed;
  VxdSectorRequest req{static_cast<std::uint8_t>(flags & 1), static_cast<std::uint8_t>(drive), first, count};
  DWORD got = 0;
  return DeviceIoControl(G().driver, SELVIK_IOCTL_LOGICAL, &req, sizeof req, buffer, count * 512, &got, nullptr) ? 0
                                                                                                               : 1;
}

DWORD FlushAll32() {
  Log(0, "Flush all drives\n");
  return Selvik16FlushAll();
}

// The drive number just picks the letter for the log, 3 + 0x40 being 'C'; the flush is the same
// call as in FlushAll32.
DWORD FlushLogicalDisk32(DWORD drive, BOOL log) {
  if (log) Log(0, "Flush logical drive %c:\n", static_cast<unsigned>(drive + 0x40));
  return Selvik16FlushAll();
}

BOOL EnableLog() {
  StartLog();
  LogStartBlock();
  return 1;
}

BOOL DisableLog() {
  LogDateTime();
  Log(0, "Log is closed. Good luck!\n");
  StopLog();
  return 1;
}

BOOL IsLogEnabled() { return G().logOn ? 1 : 0; }

void CloseAll32(DWORD) {}

}  // extern "C"
