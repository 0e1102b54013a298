#pragma once
// GUIDs over libuuid.
#include <string>

#include "platform/win32/Win32Types.h"

// A new random GUID (version 4); S_OK.
HRESULT CoCreateGuid(GUID* guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToString(const GUID& guid);
// The braces are optional; any letter case. False for any other text.
bool GuidFromString(const std::string& text, GUID* guid);
