// The INI picture: sections and keys with the place of each value in the
// working copy of the file's bytes.
#include "kadrem/src/IniFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kadrem/src/Trace.h"

namespace {

struct Key {
  std::string name;
  std::size_t pos = 0, len = 0;
};
struct Section {
  std::string name;
  std::vector<Key> keys;
};

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool ReadWhole(int fd, std::string* out) {
  char block[5120];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(block, std::size_t(n));
    if (out->size() >= (std::size_t(1) << 32)) {
      KadremTrace("INI file is too large");
      errno = EFBIG;
      return false;
    }
  }
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

}  // namespace

struct IniFile {
  std::string name;
  std::string workName;  // the "~" file of the write and append modes
  char mode = 'r';
  bool modified = false, created = false, backup = false, caseSensitive = false;
  std::string comment;
  std::string data;  // the working copy: the file's bytes, then appended values
  std::vector<Section> sections;
  int current = -1, currentKey = -1;
  std::string pendingSection, pendingKey;
  bool sectionPending = false, keyPending = false;

  bool Same(const std::string& a, const std::string& b) const {
    return caseSensitive ? a == b : (a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0);
  }
  int FindSection(const std::string& n) const {
    for (std::size_t i = 0; i < sections.size(); ++i)
      if (Same(sections[i].name, n)) return int(i);
    return -1;
  }
  int FindKey(const Section& s, const std::string& n) const {
    for (std::size_t i = 0; i < s.keys.size(); ++i)
      if (Same(s.keys[i].name, n)) return int(i);
    return -1;
  }
  bool CommentAt(std::size_t i) const {
    return !comment.empty() && data.compare(i, comment.size(), comment) == 0;
  }
  bool Parse();
};

bool IniFile::Parse() {
  sections.push_back(Section{});  // the unnamed section
  int sec = 0;
  std::size_t i = 0;
  const std::size_t n = data.size();
  for (std::size_t z = 0; z < n; ++z)
    if (data[z] == 0) {
      errno = EINVAL;
      return false;
    }
  auto endOfLine = [&](std::size_t p) { return p >= n || data[p] == '\n' || data[p] == '\f' || data[p] == '\r' || data[p] == 26; };
  while (i < n && data[i] != 26) {
    while (i < n && !endOfLine(i) && IsSpace(data[i])) ++i;
    if (endOfLine(i)) {
      if (i < n && data[i] == 26) break;
      ++i;
      continue;
    }
    std::size_t e = i;
    while (!endOfLine(e)) ++e;
    if (CommentAt(i)) {
      i = e;
      continue;
    }
    if (data[i] == '[') {
      std::size_t close = data.find(']', i + 1);
      if (close == std::string::npos || close > e) close = e;
      const std::string nm = Trim(data.substr(i + 1, close - i - 1));
      sec = FindSection(nm);
      if (sec < 0) {
        sections.push_back(Section{nm, {}});
        sec = int(sections.size()) - 1;
      }
    } else {
      const std::size_t eq = data.find('=', i);
      if (eq != std::string::npos && eq < e) {
        const std::string key = Trim(data.substr(i, eq - i));
        if (!key.empty()) {
          std::size_t vb = eq + 1, ve = e;
          if (!comment.empty())
            for (std::size_t c = vb; c < e; ++c)
              if (IsSpace(data[c]) && c + 1 < e) {
                std::size_t w = c;
                while (w < e && IsSpace(data[w])) ++w;
                if (w < e && CommentAt(w)) {
                  ve = c;
                  break;
                }
              }
          Section& s = sections[std::size_t(sec)];
          const int k = FindKey(s, key);
          if (k >= 0) {
            s.keys[std::size_t(k)].pos = vb;
            s.keys[std::size_t(k)].len = ve - vb;
          } else {
            s.keys.push_back(Key{key, vb, ve - vb});
          }
        }
      }
    }
    i = e;
  }
  return true;
}

IniFile* IniOpen(const char* name, const char* mode, const char* comment) {
  if (!name || !*name || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  auto ini = std::make_unique<IniFile>();
  if (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a') {
    errno = EINVAL;
    return nullptr;
  }
  ini->mode = mode[0];
  for (const char* m = mode + 1; *m; ++m) {
    bool* flag = *m == 'b' ? &ini->backup : *m == 'i' ? &ini->caseSensitive : nullptr;
    if (!flag || *flag) {
      errno = EINVAL;
      return nullptr;
    }
    *flag = true;
  }
  ini->name = name;
  if (comment) ini->comment = comment;

  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that is not there is made; any other failure (no right to
    // read it, a folder of that name) leaves the file as it is.
    if (errno != ENOENT || ini->mode != 'w') return nullptr;
    fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    ini->created = true;
  }
  const bool read = ReadWhole(fd, &ini->data);
  const int savedErrno = errno;
  close(fd);
  if (!read) {
    errno = savedErrno;
    if (ini->created) unlink(name);
    return nullptr;
  }
  if (ini->mode != 'r') {
    ini->workName = ini->name;
    ini->workName.back() = '~';
    const int w = open(ini->workName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (w < 0 || !WriteAll(w, ini->data)) {
      const int e = errno;
      if (w >= 0) close(w);
      unlink(ini->workName.c_str());
      if (ini->created) unlink(name);
      errno = e;
      return nullptr;
    }
    close(w);
  }
  if (!ini->Parse()) {
    const int e = errno;
    if (!ini->workName.empty()) unlink(ini->workName.c_str());
    if (ini->created) unlink(name);
    errno = e;
    return nullptr;
  }
  return ini.release();
}

int IniLocateSection(IniFile* ini, const char* section) {
  if (!ini || !section) return -1;
  const std::string nm = Trim(section);
  ini->currentKey = -1;
  ini->keyPending = false;
  const int s = ini->FindSection(nm);
  if (s >= 0) {
    ini->current = s;
    ini->sectionPending = false;
    return 0;
  }
  ini->current = -1;
  ini->pendingSection = nm;
  ini->sectionPending = true;
  return -1;
}

int IniLocateKey(IniFile* ini, const char* key) {
  if (!ini || !key) return -1;
  const std::string nm = Trim(key);
  if (ini->current >= 0) {
    const int k = ini->FindKey(ini->sections[std::size_t(ini->current)], nm);
    if (k >= 0) {
      ini->currentKey = k;
      ini->keyPending = false;
      return 0;
    }
  }
  ini->currentKey = -1;
  ini->pendingKey = nm;
  ini->keyPending = true;
  return -1;
}

int IniReadText(IniFile* ini, char* buffer, std::size_t size) {
  if (!ini || !buffer || size == 0 || ini->current < 0 || ini->currentKey < 0) return -1;
  const Key& k = ini->sections[std::size_t(ini->current)].keys[std::size_t(ini->currentKey)];
  const std::size_t n = std::min(k.len, size - 1);
  const std::string value = Trim(ini->data.substr(k.pos, n));
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return int(n);
}

int IniReadUnsigned(IniFile* ini, unsigned* value) {
  char text[32];
  if (!value || IniReadText(ini, text, sizeof text) < 0) return -1;
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return -1;
  errno = 0;
  const unsigned long v = std::strtoul(text, nullptr, 10);
  if (errno != 0 || v > 0xFFFFFFFFul) return -1;
  *value = unsigned(v);
  return 0;
}

int IniWriteText(IniFile* ini, const char* value) {
  if (!ini || !value || ini->mode == 'r') return -1;
  for (const char* p = value; *p; ++p)
    if (*p == '\n' || *p == '\r' || *p == '\f' || *p == 26) return -1;
  if (ini->currentKey < 0 && !ini->keyPending) return -1;
  if (ini->current < 0) {
    if (!ini->sectionPending) return -1;
    ini->data += "[" + ini->pendingSection + "]\n";
    ini->sections.push_back(Section{ini->pendingSection, {}});
    ini->current = int(ini->sections.size()) - 1;
    ini->sectionPending = false;
  }
  Section& s = ini->sections[std::size_t(ini->current)];
  if (ini->currentKey < 0) {
    ini->data += ini->pendingKey + "=";
    s.keys.push_back(Key{ini->pendingKey, 0, 0});
    ini->currentKey = int(s.keys.size()) - 1;
    ini->keyPending = false;
  }
  Key& k = s.keys[std::size_t(ini->currentKey)];
  k.pos = ini->data.size();
  k.len = std::strlen(value);
  ini->data += value;
  ini->data += "\n";
  ini->modified = true;
  return 0;
}

int IniReadSectionText(IniFile* ini, const char* section, const char* key, char* buffer, std::size_t size) {
  if (IniLocateSection(ini, section) < 0 || IniLocateKey(ini, key) < 0) return -1;
  return IniReadText(ini, buffer, size);
}

int IniReadSectionUnsigned(IniFile* ini, const char* section, const char* key, unsigned* value) {
  if (IniLocateSection(ini, section) < 0 || IniLocateKey(ini, key) < 0) return -1;
  return IniReadUnsigned(ini, value);
}

int IniClose(IniFile* raw) {
  if (!raw) return -1;
  std::unique_ptr<IniFile> ini(raw);
  int result = 0;
  if (ini->modified) {
    std::string out;
    bool any = false;
    for (std::size_t si = 0; si < ini->sections.size(); ++si) {
      const Section& s = ini->sections[si];
      if (si == 0 && s.keys.empty()) continue;
      any = true;
      if (si != 0) out += "[" + s.name + "]\r\n";
      std::size_t total = 0, width = 0;
      for (const Key& k : s.keys) total += k.name.size();
      if (!s.keys.empty()) width = total / s.keys.size();
      const std::size_t mean = width;
      for (const Key& k : s.keys)
        if (k.name.size() < mean + 10 && k.name.size() > width) width = k.name.size();
      for (const Key& k : s.keys) {
        std::string line = k.name;
        if (line.size() < width) line.append(width - line.size(), ' ');
        line += "=" + ini->data.substr(k.pos, k.len) + "\r\n";
        out += line;
      }
      out += "\r\n";
    }
    if (!any) {
      if (unlink(ini->name.c_str()) != 0 && errno != ENOENT) result = -1;
    } else {
      const int fd = open(ini->name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        result = -1;
      } else {
        if (!WriteAll(fd, out) || fsync(fd) != 0) result = -1;
        if (close(fd) != 0) result = -1;
      }
    }
  }
  if (!ini->workName.empty() && !(ini->modified && ini->backup && !ini->created)) unlink(ini->workName.c_str());
  return result;
}
