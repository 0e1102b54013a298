#pragma once
// System settings the desktop programs ask Windows for, on POSIX: the OEM
// code page, the local time zone, the system language's English name and the
// keyboard's repeat settings.
#include "platform/win32/Win32Types.h"

// ZWIN32_OEMCP when it holds a number from 1 to 65535, else 437.
UINT GetOEMCP();

struct TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes west of UTC: UTC = local time + Bias
};
inline constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
inline constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;
// From the C library's local time (TZ); TIME_ZONE_ID_INVALID for a null record.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info);

inline constexpr DWORD LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr DWORD LOCALE_SENGLANGUAGE = 0x1001;
// The English name of the language of LC_ALL, LC_MESSAGES or LANG ("English"
// for C, POSIX or a language the table lacks). The length written with its
// zero, or 0 when the buffer is too small (ERROR_INSUFFICIENT_BUFFER).
int GetLocaleInfoA(DWORD locale, DWORD type, char* data, int size);

inline constexpr UINT SPI_GETKEYBOARDSPEED = 0x000A;
inline constexpr UINT SPI_GETKEYBOARDDELAY = 0x0016;
// The keyboard values of a default Windows set-up (delay 1, speed 31).
BOOL SystemParametersInfoA(UINT action, UINT param, void* value, UINT winIni);
