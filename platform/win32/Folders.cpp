// Shell folders over the XDG folders.
#include "platform/win32/Folders.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool FolderFor(int csidl, std::string* out) {
  const std::string home = Env("HOME");
  switch (csidl) {
    case CSIDL_PERSONAL:
      if (home.empty()) return false;
      *out = home + "/Documents";
      return true;
    case CSIDL_APPDATA:
      *out = !Env("XDG_CONFIG_HOME").empty() ? Env("XDG_CONFIG_HOME") : home.empty() ? "" : home + "/.config";
      return !out->empty();
    case CSIDL_LOCAL_APPDATA:
      *out = !Env("XDG_DATA_HOME").empty() ? Env("XDG_DATA_HOME") : home.empty() ? "" : home + "/.local/share";
      return !out->empty();
    case CSIDL_COMMON_APPDATA:
      *out = !Env("ZWIN32_COMMON_APPDATA").empty() ? Env("ZWIN32_COMMON_APPDATA") : "/var/lib";
      return true;
    default:
      return false;
  }
}

}  // namespace

HRESULT SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, char* path) {
  std::string folder;
  if (!path || !FolderFor(csidl, &folder) || folder.size() >= MAX_PATH) return E_INVALIDARG;
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  // The user's own data folders are made when first asked for, as the XDG
  // rules expect of a program; the documents and the common folder are not.
  if (csidl == CSIDL_APPDATA || csidl == CSIDL_LOCAL_APPDATA) {
    for (std::size_t i = 1; i <= folder.size(); ++i)
      if (i == folder.size() || folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), 0700);
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? S_OK : S_FALSE;
}

HRESULT SHGetFolderPathW(HWND window, int csidl, HANDLE token, DWORD flags, char16_t* path) {
  char narrow[MAX_PATH] = {};
  if (!path) return E_INVALIDARG;
  const HRESULT r = SHGetFolderPathA(window, csidl, token, flags, narrow);
  if (r < 0) return r;
  // Folder names from the environment are UTF-8; UTF-16 as the W call gives it.
  std::size_t o = 0;
  for (std::size_t i = 0; narrow[i] && o + 2 < MAX_PATH;) {
    unsigned char c = static_cast<unsigned char>(narrow[i]);
    char32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    ++i;
    for (int k = 0; k < extra && narrow[i]; ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(narrow[i]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      path[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      path[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      path[o++] = static_cast<char16_t>(cp);
    }
  }
  path[o] = 0;
  return r;
}

DWORD GetTempPathA(DWORD length, char* buffer) {
  std::string t = Env("TMPDIR").empty() ? "/tmp" : Env("TMPDIR");
  if (t.back() != '/') t += '/';
  if (!buffer || length <= t.size()) return static_cast<DWORD>(t.size() + 1);
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  return static_cast<DWORD>(t.size());
}

UINT GetWindowsDirectoryA(char* buffer, UINT size) {
  static const char kWindows[] = "C:\\Windows";
  if (!buffer || size < sizeof kWindows) return sizeof kWindows;
  std::memcpy(buffer, kWindows, sizeof kWindows);
  return sizeof kWindows - 1;
}
