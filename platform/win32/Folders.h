#pragma once
// Shell folders, the temporary folder and the Windows folder on POSIX.
#include <string>

#include "platform/win32/Win32Types.h"

// CSIDL_PERSONAL: $HOME/Documents; CSIDL_APPDATA: $XDG_CONFIG_HOME or
// $HOME/.config; CSIDL_LOCAL_APPDATA: $XDG_DATA_HOME or $HOME/.local/share;
// CSIDL_COMMON_APPDATA: $ZWIN32_COMMON_APPDATA or /var/lib. The two per-user
// data folders are made when missing. S_OK when the folder exists, S_FALSE
// (path still given) when it does not, E_INVALIDARG for another id or when
// $HOME is not set.
HRESULT SHGetFolderPathA(HWND window, int csidl, HANDLE token, DWORD flags, char* path);
HRESULT SHGetFolderPathW(HWND window, int csidl, HANDLE token, DWORD flags, char16_t* path);
// $TMPDIR or /tmp, with a trailing "/"; the length written, or the length
// needed (with its zero) when the buffer is too small.
DWORD GetTempPathA(DWORD length, char* buffer);
// The Windows folder of the stand-in: "C:\Windows" ("/" is C:).
UINT GetWindowsDirectoryA(char* buffer, UINT size);
