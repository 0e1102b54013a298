// The Win32 stand-in's files as users and other programs leave them: byte 0
// picks the file, the rest is its text.
//   0: an INI file, read through the profile calls for every section and
//      key it names; a value written is read back as written.
//   1: the network adapter file (adapters, host, mapped drives).
//   2: the registry store, each key it names opened and its values read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/Network.h"
#include "platform/win32/Profile.h"
#include "platform/win32/Registry.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/zwin32-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    const std::string dir = made;
    setenv("ZWIN32_NET_ADAPTERS", (dir + "/adapters.ini").c_str(), 1);
    setenv("ZWIN32_REGISTRY", (dir + "/registry").c_str(), 1);
    return dir;
  }();
  return folder;
}

void Put(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);
}

// The names between brackets at the starts of lines, at most a few.
std::vector<std::string> BracketNames(const std::string& text) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < text.size() && names.size() < 6) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::size_t close = line.find(']');
    if (!line.empty() && line[0] == '[' && close != std::string::npos) names.push_back(line.substr(1, close - 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return names;
}

void Profile(const std::string& path, const std::string& text) {
  for (const std::string& section : BracketNames(text)) {
    for (const std::string& key : profile::SectionKeys(path, section)) {
      (void)profile::ReadString(path, section, key, "");
      char small[8];
      (void)GetPrivateProfileStringA(section.c_str(), key.c_str(), "none", small, sizeof small, path.c_str());
      (void)GetPrivateProfileIntA(section.c_str(), key.c_str(), 7, path.c_str());
    }
  }
  if (WritePrivateProfileStringA("Fuzz Section", "Fuzz Key", "a value", path.c_str()) &&
      profile::ReadString(path, "Fuzz Section", "Fuzz Key", "") != "a value")
    std::abort();
}

void Network() {
  std::vector<NetAdapterInfo> adapters;
  (void)GetNetAdapters(&adapters);
  NetHostInfo host;
  (void)GetNetHostInfo(&host);
  std::vector<NetConnection> connections;
  (void)NetUseEnumConnections(&connections);
  (void)NetAdapterFileError();
}

void Registry(const std::string& text) {
  static const HKEY roots[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};
  static const char* const rootNames[] = {"HKEY_CLASSES_ROOT\\", "HKEY_CURRENT_USER\\", "HKEY_LOCAL_MACHINE\\",
                                          "HKEY_USERS\\"};
  for (const std::string& path : BracketNames(text)) {
    for (int r = 0; r < 4; ++r) {
      const std::string prefix = rootNames[r];
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      HKEY key = nullptr;
      if (RegOpenKeyExA(roots[r], path.c_str() + prefix.size(), 0, 0, &key) != 0) continue;
      for (const char* name : {"", "Version", "Path"}) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != 0 || size > (1u << 20)) continue;
        std::vector<BYTE> data(size + 1);
        (void)RegQueryValueExA(key, name, nullptr, &type, data.data(), &size);
      }
      const BYTE value[] = {1, 2, 3, 4};
      (void)RegSetValueExA(key, "Fuzz", 0, 3, value, sizeof value);
      RegCloseKey(key);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string& dir = Folder();
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const std::string path = dir + "/profile.ini";
      Put(path, text);
      Profile(path, text);
      break;
    }
    case 1:
      Put(dir + "/adapters.ini", text);
      Network();
      break;
    default:
      Put(dir + "/registry", text);
      Registry(text);
      break;
  }
  return 0;
}
