#pragma once
// The registry as a file-backed store: one text file (ZWIN32_REGISTRY, else
// $HOME/.local/share/zynk/registry) holding every key and value. It is read
// for each call and replaced whole (written beside, synced, renamed) for each
// change, so a crash leaves the old or the new store, never half of one. A
// store that does not parse is refused (ERROR_BAD_FORMAT) and never rewritten.
#include <string>

#include "platform/win32/Win32Types.h"

// The store file in force.
std::string RegistryStorePath();

LONG RegOpenKeyExA(HKEY parent, const char* subKey, DWORD options, DWORD access, HKEY* result);
LONG RegOpenKeyA(HKEY parent, const char* subKey, HKEY* result);
// disposition: 1 created, 2 opened an existing key.
LONG RegCreateKeyExA(HKEY parent, const char* subKey, DWORD reserved, char* keyClass, DWORD options, DWORD access,
                     void* security, HKEY* result, DWORD* disposition);
// With data null only the size is given; a buffer too small gives
// ERROR_MORE_DATA and the size needed.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueA(HKEY key, const char* name);
// Only a key without sub-keys is deleted.
LONG RegDeleteKeyA(HKEY parent, const char* subKey);
LONG RegCloseKey(HKEY key);
