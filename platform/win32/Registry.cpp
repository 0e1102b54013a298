// The file-backed registry.
#include "platform/win32/Registry.h"
#include "common/Ascii.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/win32/Handles.h"

namespace {

struct Value {
  DWORD type = REG_NONE;
  std::string name;  // as first written
  std::string data;
};
struct Key {
  std::string path;                    // as first written, "HKEY_LOCAL_MACHINE\..."
  std::map<std::string, Value> values;  // by lower-cased name
};
// Keys by lower-cased full path: names compare without case, as on Windows.
using Store = std::map<std::string, Key>;

struct KeyObject {
  std::string path;
};

std::mutex g_threads;

// Threads of this process and other processes alike: each call holds the
// store's lock file from its read to its write, so no change is lost to a
// change made at the same time.
class StoreLock {
 public:
  StoreLock() : m_guard(g_threads) {
    const std::string path = RegistryStorePath() + ".lock";
    MakeParents(path);
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
  }
  ~StoreLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing drops the lock
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  static void MakeParents(const std::string& path) {
    for (std::size_t p = 1; p < path.size(); ++p)
      if (path[p] == '/') ::mkdir(path.substr(0, p).c_str(), 0700);
  }
  std::lock_guard<std::mutex> m_guard;
  int m_fd = -1;
};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool Unhex(const std::string& text, std::string* out) {
  if (text.size() % 2) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto v = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    const int hi = v(text[i]), lo = v(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

const char* RootName(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (key == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (key == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (key == HKEY_USERS) return "HKEY_USERS";
  return nullptr;
}

// The full path of a key handle; false for a handle that names no key.
bool KeyPath(HKEY key, std::string* path) {
  if (const char* root = RootName(key)) {
    *path = root;
    return true;
  }
  const auto object = win32handles::Get<KeyObject>(key);
  if (!object) return false;
  *path = object->path;
  return true;
}

// parent + "\" + sub, with empty components dropped; false for a sub-key
// that is absolute or names "." or "..", which have no meaning here.
bool JoinKey(const std::string& parent, const char* sub, std::string* out) {
  *out = parent;
  if (!sub) return true;
  std::string part;
  std::istringstream in(sub);
  while (std::getline(in, part, '\\')) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return false;
    *out += "\\" + part;
  }
  return true;
}

// File format: "[key path]" lines, then "value-name-hex type data-hex" lines.
LONG Load(Store* store) {
  store->clear();
  std::ifstream in(RegistryStorePath(), std::ios::binary);
  if (!in) return ERROR_SUCCESS;  // no store yet: an empty registry
  std::string line;
  Key* current = nullptr;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) return ERROR_BAD_FORMAT;
      const std::string path = line.substr(1, line.size() - 2);
      current = &(*store)[LowerText(path)];
      current->path = path;
      continue;
    }
    std::istringstream f(line);
    std::string nameHex, dataHex;
    DWORD type = 0;
    if (!current || !(f >> nameHex >> type)) return ERROR_BAD_FORMAT;
    f >> dataHex;
    Value v;
    v.type = type;
    if (nameHex == "-") nameHex.clear();
    if (!Unhex(nameHex, &v.name) || !Unhex(dataHex, &v.data)) return ERROR_BAD_FORMAT;
    current->values[LowerText(v.name)] = v;
  }
  return ERROR_SUCCESS;
}

LONG Save(const Store& store) {
  const std::string path = RegistryStorePath();
  std::ostringstream out;
  for (const auto& [k, key] : store) {
    out << '[' << key.path << "]\n";
    for (const auto& [n, v] : key.values)
      out << (v.name.empty() ? "-" : Hex(v.name)) << ' ' << v.type << ' ' << Hex(v.data) << '\n';
  }
  const std::string text = out.str();
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ERROR_ACCESS_DENIED;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

bool HasSubKeys(const Store& store, const std::string& lowerPath) {
  const std::string prefix = lowerPath + "\\";
  const auto it = store.lower_bound(prefix);
  return it != store.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string RegistryStorePath() {
  if (const char* p = std::getenv("ZWIN32_REGISTRY"); p && *p) return p;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/zynk/registry";
}

LONG RegOpenKeyExA(HKEY parent, const char* subKey, DWORD, DWORD, HKEY* result) {
  StoreLock lock;
  std::string base, path;
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!KeyPath(parent, &base)) return ERROR_INVALID_HANDLE;
  if (!JoinKey(base, subKey, &path)) return ERROR_INVALID_PARAMETER;
  Store store;
  if (const LONG e = Load(&store)) return e;
  // A root key always exists.
  if (path != base || !RootName(parent)) {
    const auto it = store.find(LowerText(path));
    if (it == store.end()) return ERROR_FILE_NOT_FOUND;
    path = it->second.path;
  }
  *result = win32handles::Add(std::make_shared<KeyObject>(KeyObject{path}));
  return ERROR_SUCCESS;
}

LONG RegOpenKeyA(HKEY parent, const char* subKey, HKEY* result) {
  return RegOpenKeyExA(parent, subKey, 0, KEY_ALL_ACCESS, result);
}

LONG RegCreateKeyExA(HKEY parent, const char* subKey, DWORD, char*, DWORD, DWORD, void*, HKEY* result,
                     DWORD* disposition) {
  StoreLock lock;
  std::string base, path;
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!KeyPath(parent, &base)) return ERROR_INVALID_HANDLE;
  if (!JoinKey(base, subKey, &path) || path == base) return ERROR_INVALID_PARAMETER;
  Store store;
  if (const LONG e = Load(&store)) return e;
  const auto it = store.find(LowerText(path));
  if (it != store.end()) {
    if (disposition) *disposition = 2;
    path = it->second.path;
  } else {
    // Every missing level is made, as RegCreateKeyEx does.
    std::string level = base;
    std::istringstream in(path.substr(base.size()));
    std::string part;
    while (std::getline(in, part, '\\')) {
      if (part.empty()) continue;
      level += "\\" + part;
      Key& k = store[LowerText(level)];
      if (k.path.empty()) k.path = level;
    }
    if (const LONG e = Save(store)) return e;
    if (disposition) *disposition = 1;
  }
  *result = win32handles::Add(std::make_shared<KeyObject>(KeyObject{path}));
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  StoreLock lock;
  std::string path;
  if (!KeyPath(key, &path)) return ERROR_INVALID_HANDLE;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  Store store;
  if (const LONG e = Load(&store)) return e;
  const auto k = store.find(LowerText(path));
  if (k == store.end()) return ERROR_FILE_NOT_FOUND;
  const auto v = k->second.values.find(LowerText(name ? name : ""));
  if (v == k->second.values.end()) return ERROR_FILE_NOT_FOUND;
  if (type) *type = v->second.type;
  const DWORD need = static_cast<DWORD>(v->second.data.size());
  if (data && *size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (data) std::memcpy(data, v->second.data.data(), need);
  if (size) *size = need;
  return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  StoreLock lock;
  std::string path;
  if (!KeyPath(key, &path) || RootName(key)) return ERROR_INVALID_HANDLE;
  if (!data && size) return ERROR_INVALID_PARAMETER;
  if (type == REG_DWORD && size != 4) return ERROR_INVALID_PARAMETER;
  Store store;
  if (const LONG e = Load(&store)) return e;
  const auto k = store.find(LowerText(path));
  if (k == store.end()) return ERROR_FILE_NOT_FOUND;  // deleted while open
  Value v;
  v.type = type;
  v.name = name ? name : "";
  v.data.assign(reinterpret_cast<const char*>(data), data ? size : 0);
  k->second.values[LowerText(v.name)] = v;
  return Save(store);
}

LONG RegDeleteValueA(HKEY key, const char* name) {
  StoreLock lock;
  std::string path;
  if (!KeyPath(key, &path)) return ERROR_INVALID_HANDLE;
  Store store;
  if (const LONG e = Load(&store)) return e;
  const auto k = store.find(LowerText(path));
  if (k == store.end() || k->second.values.erase(LowerText(name ? name : "")) == 0) return ERROR_FILE_NOT_FOUND;
  return Save(store);
}

LONG RegDeleteKeyA(HKEY parent, const char* subKey) {
  StoreLock lock;
  std::string base, path;
  if (!KeyPath(parent, &base)) return ERROR_INVALID_HANDLE;
  if (!JoinKey(base, subKey, &path) || path == base) return ERROR_INVALID_PARAMETER;
  Store store;
  if (const LONG e = Load(&store)) return e;
  const auto k = store.find(LowerText(path));
  if (k == store.end()) return ERROR_FILE_NOT_FOUND;
  if (HasSubKeys(store, k->first)) return ERROR_ACCESS_DENIED;
  store.erase(k);
  return Save(store);
}

LONG RegCloseKey(HKEY key) {
  if (RootName(key)) return ERROR_SUCCESS;
  return win32handles::Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
