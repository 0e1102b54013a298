#pragma once
// Texts of the Win32 error numbers (FormatMessageA's system table).
#include <cerrno>
#include <string>

#include "platform/win32/Win32Types.h"

inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;

// The system's text for an error number, without a line end.
std::string Win32ErrorText(DWORD code);
// FORMAT_MESSAGE_FROM_SYSTEM into the caller's buffer: the text and "\r\n";
// the length written, 0 when the buffer is too small.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD code, DWORD language, char* buffer, DWORD size,
                     void* arguments);
// The Win32 error number closest to an errno value.
DWORD Win32ErrorFromErrno(int e);
