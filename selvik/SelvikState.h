#pragma once
// The library's global state, shared by its two source files.
#include <string>

#include "platform/win32/Win9x.h"

namespace selvik {
struct State {
  HANDLE vwin32 = INVALID_HANDLE_VALUE;
  HANDLE driver = INVALID_HANDLE_VALUE;
  bool thunked = false, eventOpen = false;
  DWORD force16 = 0, force32 = 0;
  bool mode16 = false;
  bool logOn = false, logWritten = false;
  int indent = 0;
  std::string logPath;
  bool unreliable = false;
  bool ideLogged[128] = {};
};
State& G();
void Log(int indentChange, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A DOS call through vwin32 control code 1; false (logged) when the call
// itself fails, the registers then as sent.
bool Vwin32(DIOC_REGISTERS* r);
// The type of a logical drive (1 = A:) as the machine reports it.
UINT LogicalDriveType(DWORD drive);
}  // namespace selvik
