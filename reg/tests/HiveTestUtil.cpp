#include "reg/tests/HiveTestUtil.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/fixtures/Fixtures.h"

namespace regtest {

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::string s = testrig::ReadFile(path);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& data) {
  testrig::WriteFile(path, std::string(data.begin(), data.end()));
}

// ---- .reg text ------------------------------------------------------------------

namespace {

// Reads a quoted name with \\ and \" escapes; `pos` is at the opening quote.
bool ReadQuoted(const std::string& s, std::size_t* pos, std::string* out) {
  if (*pos >= s.size() || s[*pos] != '"') return false;
  for (std::size_t i = *pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out->push_back(s[++i]);
    } else if (s[i] == '"') {
      *pos = i + 1;
      return true;
    } else {
      out->push_back(s[i]);
    }
  }
  return false;
}

bool ParseHexList(const std::string& s, std::vector<std::uint8_t>* out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ',' || s[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 2 > s.size()) return false;
    out->push_back(static_cast<std::uint8_t>(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  return true;
}

}  // namespace

bool ParseRegExport(const std::string& text, Tree* tree, std::string* error) {
  // Join continuation lines first.
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line, acc;
  while (std::getline(ss, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    acc += line;
    if (!acc.empty() && acc.back() == '\\' && acc[0] != '[') {
      acc.pop_back();
      while (std::getline(ss, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t b = line.find_first_not_of(' ');
        acc += b == std::string::npos ? "" : line.substr(b);
        if (acc.empty() || acc.back() != '\\') break;
        acc.pop_back();
      }
    }
    lines.push_back(acc);
    acc.clear();
  }
  std::string key;
  for (const auto& l : lines) {
    if (l.empty() || l.rfind("Windows Registry Editor", 0) == 0) continue;
    if (l[0] == '[') {
      key = l.substr(1, l.size() - 2);
      (*tree)[key];
      continue;
    }
    std::string name;
    std::size_t pos = 0;
    if (l[0] == '@') {
      pos = 1;
    } else if (!ReadQuoted(l, &pos, &name)) {
      *error = "bad line: " + l;
      return false;
    }
    if (pos >= l.size() || l[pos] != '=') {
      *error = "bad line: " + l;
      return false;
    }
    std::string rhs = l.substr(pos + 1);
    Value v;
    if (rhs.rfind("dword:", 0) == 0) {
      std::uint32_t x = static_cast<std::uint32_t>(std::strtoul(rhs.c_str() + 6, nullptr, 16));
      v.type = 4;
      for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    } else if (rhs.rfind("hex(", 0) == 0) {
      std::size_t close = rhs.find("):");
      v.type = static_cast<std::uint32_t>(std::strtoul(rhs.c_str() + 4, nullptr, 16));
      if (close == std::string::npos || !ParseHexList(rhs.substr(close + 2), &v.data)) {
        *error = "bad hex: " + l;
        return false;
      }
    } else if (rhs.rfind("hex:", 0) == 0) {
      v.type = 3;
      if (!ParseHexList(rhs.substr(4), &v.data)) {
        *error = "bad hex: " + l;
        return false;
      }
    } else {
      *error = "unknown value form: " + l;
      return false;
    }
    (*tree)[key][name] = v;
  }
  return true;
}

Tree ExportWithHivex(const std::string& hive) {
  Tree t;
  testrig::RunResult r = testrig::RunTool({"hivexregedit", "--export", hive, "\\"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string error;
  EXPECT_TRUE(ParseRegExport(r.out, &t, &error)) << error;
  return t;
}

std::string Utf8(const RegName& n) {
  std::string s;
  if (!n.utf16) {
    // hivexregedit prints 8-bit names byte for byte.
    for (std::uint32_t i = 0; i < n.length; ++i) s += static_cast<char>(n.At(i));
    return s;
  }
  for (std::uint32_t i = 0; i < n.length; ++i) {
    std::uint32_t c = n.At(i);
    if (n.utf16 && c >= 0xD800 && c < 0xDC00 && i + 1 < n.length) {
      c = 0x10000 + ((c - 0xD800) << 10) + (n.At(++i) - 0xDC00);
    }
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 63));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 63));
      s += static_cast<char>(0x80 | (c & 63));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 63));
      s += static_cast<char>(0x80 | ((c >> 6) & 63));
      s += static_cast<char>(0x80 | (c & 63));
    }
  }
  return s;
}

namespace {
void WalkKey(CRegHive* hive, std::uint32_t key, const std::string& path, Tree* t) {
  auto& values = (*t)[path];
  std::vector<std::uint8_t> buf;
  for (std::uint32_t i = 0;; ++i) {
    const void* name;
    const void* data;
    bool utf16;
    std::uint32_t len, size, type;
    EngineError e = RegHiveEnumValue(hive, key, i, &name, &utf16, &len, &data, &size, &type);
    if (e == regerr::kNoMore) break;
    Value v;
    v.type = type;
    if (e == regerr::kBigData) {
      buf.resize(size);
      ASSERT_EQ(RegHiveReadValueAt(hive, key, i, buf.data(), size, &size, &type), 0u);
      v.data.assign(buf.begin(), buf.begin() + size);
    } else {
      ASSERT_EQ(e, 0u) << path;
      if (size) v.data.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    }
    values[Utf8(RegName{name, utf16, len})] = v;
  }
  for (std::uint32_t i = 0;; ++i) {
    const void* name;
    bool utf16;
    std::uint32_t len, sub;
    EngineError e = RegHiveEnumKey(hive, key, i, &name, &utf16, &len, &sub);
    if (e == regerr::kNoMore) break;
    ASSERT_EQ(e, 0u) << path;
    std::string child = (path == "\\" ? "" : path) + "\\" + Utf8(RegName{name, utf16, len});
    WalkKey(hive, sub, child, t);
  }
}
}  // namespace

Tree ExportWithLibrary(CRegHive* hive) {
  Tree t;
  WalkKey(hive, 0, "\\", &t);
  return t;
}

std::string DiffTrees(const Tree& want, const Tree& got) {
  std::ostringstream os;
  int shown = 0;
  for (const auto& [k, vals] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      if (shown++ < 10) os << "missing key " << k << "\n";
      continue;
    }
    for (const auto& [n, v] : vals) {
      auto jt = it->second.find(n);
      if (jt == it->second.end()) {
        if (shown++ < 10) os << "missing value " << k << " : " << n << "\n";
      } else if (!(jt->second == v)) {
        if (shown++ < 10)
          os << "value differs " << k << " : " << n << " type " << v.type << "/" << jt->second.type << " size "
             << v.data.size() << "/" << jt->second.data.size() << "\n";
      }
    }
    for (const auto& [n, v] : it->second)
      if (!vals.count(n) && shown++ < 10) os << "extra value " << k << " : " << n << "\n";
  }
  for (const auto& [k, vals] : got)
    if (!want.count(k) && shown++ < 10) os << "extra key " << k << "\n";
  return os.str();
}

EngineError OpenHive::Open(const std::string& path, bool writable) {
  EngineError e = file.Open(path, writable);
  if (e) return e;
  return RegHiveOpen(&file, &hive);
}

EngineError OpenHive::Close() {
  EngineError e = hive ? RegHiveClose(hive) : 0;
  hive = nullptr;
  file.Close();
  return e;
}

OpenHive::~OpenHive() { Close(); }

}  // namespace regtest
