#pragma once
// INI files as Windows reads and writes them (GetPrivateProfileString and
// WritePrivateProfileString): sections and keys matched in any case, the
// first of duplicate keys wins, values trimmed, a missing file reads as
// empty. A write replaces the whole file (written beside, then renamed) and
// keeps every other line as it stood.
#include <string>
#include <vector>

#include "platform/win32/Win32Types.h"

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* buffer,
                               DWORD size, const char* path);
UINT GetPrivateProfileIntA(const char* section, const char* key, int defaultValue, const char* path);
BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value, const char* path);

namespace profile {
// The whole value, whatever its length.
std::string ReadString(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& defaultValue);
// The keys of a section in file order (none for a missing section or file).
std::vector<std::string> SectionKeys(const std::string& path, const std::string& section);
}  // namespace profile
