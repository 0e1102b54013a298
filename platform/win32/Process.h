#pragma once
// Programs are started with fork and exec over an argument vector: no shell
// ever reads a command line, so blanks, quotes and ";" in arguments stay text.
#include <string>
#include <vector>

#include "platform/win32/Win32Types.h"

// Splits a Windows command line into arguments (blanks separate, double
// quotes group, \" is a quote, backslashes before a quote halve).
std::vector<std::string> CommandLineToArgv(const std::string& commandLine);
// Starts argv[0] (a path, or a name looked up in PATH) in the folder (empty:
// the current one). A process handle for WaitForSingleObject and
// GetExitCodeProcess, or null with GetLastError set when it could not start
// (exec's failure included).
HANDLE StartProcess(const std::vector<std::string>& argv, const std::string& folder);
// WAIT_OBJECT_0 when the process or the change notification is signalled,
// WAIT_TIMEOUT, WAIT_FAILED for a handle that is neither.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// The exit code of an ended process (259, STILL_ACTIVE, while it runs;
// 128 + N after signal N).
BOOL GetExitCodeProcess(HANDLE process, DWORD* code);
inline constexpr DWORD STILL_ACTIVE = 259;
// The path of a program name looked up in PATH ("" when none).
std::string FindInPath(const std::string& name);

// ShellExecuteA: an executable file is started with the parameters split
// into arguments; a document or a web address is handed to xdg-open. No
// program for it: the call is recorded and SE_ERR_NOASSOC comes back with
// GetLastError ERROR_NO_ASSOCIATION. A missing file gives SE_ERR_FNF. Above
// 32 is success; the started program is not waited for.
HINSTANCE ShellExecuteA(HWND window, const char* verb, const char* file, const char* parameters, const char* folder,
                        int show);
