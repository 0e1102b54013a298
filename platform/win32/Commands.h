#pragma once
// Outside programs of the Windows PE tools (netsh.exe, drvload.exe) and the
// process list, on POSIX. A system program is never looked up by bare name:
// it is taken from the system folder only (ZWIN32_SYSTEM_DIR, else
// /usr/lib/zynk/system32), started by that full path with an argument vector
// (never through a shell), and every start is recorded with its exact
// arguments, whether or not the program exists here.
#include <string>
#include <vector>

#include "platform/win32/Win32Types.h"

// The folder that system programs are taken from.
std::string SystemProgramFolder();
// The full path of a system program ("netsh.exe" -> <folder>/netsh.exe); ""
// for a name that holds a separator or "..", which could leave the folder.
std::string SystemProgramPath(const std::string& name);

// Every command asked for, argv[0] being the full path. Also appended to the
// file named in ZWIN32_COMMAND_LOG, one command a line, as a JSON array.
void RecordCommand(const std::vector<std::string>& argv);
std::vector<std::vector<std::string>> RecordedCommands();
void ClearRecordedCommands();
// One command as the log writes it: ["a","b c"].
std::string CommandAsJson(const std::vector<std::string>& argv);

// ShellExecuteExW, for executables of the system folder: the parameters are
// split into arguments (CommandLineToArgv) and the program started by full
// path when it exists. A missing program gives hInstApp SE_ERR_FNF and
// GetLastError ERROR_FILE_NOT_FOUND, answer FALSE. With SEE_MASK_NOCLOSEPROCESS
// the process handle comes back for WaitForSingleObject/GetExitCodeProcess.
inline constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x40;
inline constexpr DWORD SEE_MASK_FLAG_NO_UI = 0x400;
inline constexpr DWORD SEE_MASK_UNICODE = 0x4000;
struct SHELLEXECUTEINFO_ {
  DWORD cbSize = 60;  // the 32-bit record size the callers pass
  DWORD fMask = 0;
  HWND hwnd = nullptr;
  const char* lpVerb = nullptr;
  const char* lpFile = nullptr;
  const char* lpParameters = nullptr;
  const char* lpDirectory = nullptr;
  int nShow = 0;
  HINSTANCE hInstApp = 0;
  HANDLE hProcess = nullptr;
};
BOOL ShellExecuteExA(SHELLEXECUTEINFO_* info);

// The process list (Tool Help's snapshot): pid and executable file name.
struct ProcessEntry {
  DWORD pid = 0;
  std::string exeFile;
};
// False when /proc cannot be read.
bool ListProcesses(std::vector<ProcessEntry>* out);
// TerminateProcess by id. Process 1, this process and its parent are refused
// (ERROR_ACCESS_DENIED), so no caller can take the system down with one call.
BOOL TerminateProcessById(DWORD pid, UINT exitCode);

// Linux programs that do the nearest real thing for a Windows facility
// (mount.cifs, umount, hostname, dhclient). Taken by full path from the tool
// folder ZWIN32_TOOL_DIR when set, else from the first of /usr/sbin, /sbin,
// /usr/bin and /bin that has it, never through PATH; "" for a name that holds
// a separator or "..".
std::string ToolProgramPath(const std::string& name);
// What a tool run left: its exit code (-1 when it could not start) and its
// standard output and error together.
struct ToolRun {
  int exitCode = -1;
  std::string output;
};
// Records argv (argv[0] a full path) as every command is recorded, runs it
// with no shell and waits for it. 0, or the Win32 error of a start that
// failed (ERROR_FILE_NOT_FOUND for a missing program).
DWORD RunRecordedTool(const std::vector<std::string>& argv, ToolRun* run);
// The Win32 error closest to what a tool that failed printed (busy,
// permission, not mounted; else ERROR_GEN_FAILURE).
DWORD ToolFailureError(const std::string& output);
// Unmounts one mount point with umount through the recorded runner; 0, or
// the Win32 error for what umount said.
DWORD UnmountMountPoint(const std::string& mountPoint);
