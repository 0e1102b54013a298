#pragma once
// Change notification of a folder over inotify. The handle is signalled
// (WaitForSingleObject answers WAIT_OBJECT_0) once a change of the kinds
// asked for happened, and stays so until FindNextChangeNotification.
#include "platform/win32/Win32Types.h"

// watchSubtree also watches the folders below (those there at the call, and
// those made later, to a depth of 32). INVALID_HANDLE_VALUE when the folder
// cannot be watched.
HANDLE FindFirstChangeNotificationA(const char* path, BOOL watchSubtree, DWORD filter);
BOOL FindNextChangeNotification(HANDLE handle);
BOOL FindCloseChangeNotification(HANDLE handle);
// Waiting on a change-notification handle (WaitForSingleObject uses it).
DWORD WaitForChangeNotification(HANDLE handle, DWORD milliseconds);
