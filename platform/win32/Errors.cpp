// The last-error word and the texts of the error numbers the stand-in uses.
#include "platform/win32/Errors.h"

#include <cstdio>
#include <cstring>

#include "platform/win32/Handles.h"

namespace {
thread_local DWORD t_lastError = 0;

struct ErrorText {
  DWORD code;
  const char* text;
};
constexpr ErrorText kTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_ASSOCIATION, "No application is associated with the specified file for this operation."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_BAD_NET_NAME, "The network name cannot be found."},
    {ERROR_ALREADY_ASSIGNED, "The local device name is already in use."},
    {ERROR_BUSY, "The requested resource is in use."},
    {59, "An unexpected network error occurred."},
    {121, "The semaphore timeout period has expired."},
    {1208, "An extended error has occurred."},
    {1222, "The network is not present or not started."},
    {ERROR_NOT_CONNECTED, "This network connection does not exist."},
};
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

std::string Win32ErrorText(DWORD code) {
  for (const ErrorText& e : kTexts)
    if (e.code == code) return e.text;
  // Numbers above the Win32 table are taken as errno values of a failed call.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "System error %u.", static_cast<unsigned>(code));
  return buffer;
}

DWORD FormatMessageA(DWORD, const void*, DWORD code, DWORD, char* buffer, DWORD size, void*) {
  const std::string text = Win32ErrorText(code) + "\r\n";
  if (!buffer || size <= text.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

DWORD Win32ErrorFromErrno(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOEXEC: return ERROR_BAD_FORMAT;
    default: return ERROR_NOT_SUPPORTED;
  }
}

namespace win32handles {
Table& Objects() {
  static Table t;
  return t;
}
bool Remove(HANDLE handle) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.lock);
  const auto h = reinterpret_cast<std::uintptr_t>(handle);
  t.kindOf.erase(h);
  return t.objects.erase(h) == 1;
}
}  // namespace win32handles
