// INI files read and written as Windows does.
#include "platform/win32/Profile.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win32/Errors.h"

namespace {

std::string TrimBlanks(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
  }
  // A UTF-8 byte-order mark is not part of the first line.
  if (!lines->empty() && lines->front().rfind("\xEF\xBB\xBF", 0) == 0) lines->front().erase(0, 3);
  return true;
}

// "[name]" -> name; false for other lines.
bool SectionName(const std::string& line, std::string* name) {
  const std::string t = TrimBlanks(line);
  if (t.size() < 2 || t.front() != '[') return false;
  const std::size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *name = TrimBlanks(t.substr(1, close - 1));
  return true;
}

bool KeyValue(const std::string& line, std::string* key, std::string* value) {
  const std::string t = TrimBlanks(line);
  if (t.empty() || t[0] == ';') return false;
  const std::size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  *key = TrimBlanks(t.substr(0, eq));
  *value = TrimBlanks(t.substr(eq + 1));
  // Windows drops one pair of quotes around a whole value.
  if (value->size() >= 2 && ((value->front() == '"' && value->back() == '"') ||
                             (value->front() == '\'' && value->back() == '\'')))
    *value = value->substr(1, value->size() - 2);
  return true;
}

}  // namespace

// Calls visit(key, value) for each key of the section, in file order,
// until it answers false.
template <class Visit>
void WalkSection(const std::string& path, const std::string& section, Visit visit) {
  std::vector<std::string> lines;
  if (!ReadLines(path, &lines)) return;
  bool in = false;
  for (const std::string& line : lines) {
    std::string name, k, v;
    if (SectionName(line, &name)) {
      in = !strcasecmp(name.c_str(), section.c_str());
      continue;
    }
    if (in && KeyValue(line, &k, &v) && !visit(k, v)) return;
  }
}

namespace profile {

std::string ReadString(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& defaultValue) {
  // Keys are trimmed in the file, and so is the key asked for.
  const std::string wanted = TrimBlanks(key);
  std::string found = defaultValue;
  WalkSection(path, section, [&](const std::string& k, const std::string& v) {
    if (strcasecmp(k.c_str(), wanted.c_str())) return true;
    found = v;
    return false;
  });
  return found;
}

std::vector<std::string> SectionKeys(const std::string& path, const std::string& section) {
  std::vector<std::string> keys;
  WalkSection(path, section, [&](const std::string& k, const std::string&) {
    keys.push_back(k);
    return true;
  });
  return keys;
}

}  // namespace profile

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* buffer,
                               DWORD size, const char* path) {
  if (!buffer || size == 0) return 0;
  const std::string v =
      section && key && path ? profile::ReadString(path, section, key, defaultValue ? defaultValue : "")
                             : std::string(defaultValue ? defaultValue : "");
  const std::size_t n = v.size() < size - 1 ? v.size() : size - 1;
  std::memcpy(buffer, v.data(), n);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

UINT GetPrivateProfileIntA(const char* section, const char* key, int defaultValue, const char* path) {
  const std::string v = profile::ReadString(path ? path : "", section ? section : "", key ? key : "", "");
  if (v.empty()) return static_cast<UINT>(defaultValue);
  return static_cast<UINT>(std::strtol(v.c_str(), nullptr, 10));
}

BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value, const char* path) {
  if (!section || !path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> lines;
  ReadLines(path, &lines);
  // Find the section's range.
  std::size_t begin = lines.size(), end = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (!SectionName(lines[i], &name)) continue;
    if (begin != lines.size()) {
      end = i;
      break;
    }
    if (!strcasecmp(name.c_str(), section)) begin = i;
  }
  if (begin == lines.size()) {
    if (key && value) {
      lines.push_back(std::string("[") + section + "]");
      lines.push_back(std::string(key) + "=" + value);
    }
  } else if (!key) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(begin), lines.begin() + static_cast<std::ptrdiff_t>(end));
  } else {
    std::size_t at = end;
    for (std::size_t i = begin + 1; i < end; ++i) {
      std::string k, v;
      if (KeyValue(lines[i], &k, &v) && !strcasecmp(k.c_str(), key)) {
        at = i;
        break;
      }
    }
    if (at != end) {
      if (value)
        lines[at] = std::string(key) + "=" + value;
      else
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (value) {
      // After the section's last key, before blank lines that end it.
      std::size_t put = end;
      while (put > begin + 1 && TrimBlanks(lines[put - 1]).empty()) --put;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(put), std::string(key) + "=" + value);
    }
  }
  const std::string tmp = std::string(path) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      SetLastError(Win32ErrorFromErrno(errno));
      return FALSE;
    }
    for (const std::string& l : lines) out << l << "\r\n";
    out.flush();
    if (!out) {
      SetLastError(Win32ErrorFromErrno(errno));
      std::remove(tmp.c_str());
      return FALSE;
    }
  }
  if (std::rename(tmp.c_str(), path) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    std::remove(tmp.c_str());
    return FALSE;
  }
  return TRUE;
}
