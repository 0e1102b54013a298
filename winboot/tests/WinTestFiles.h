#pragma once
// Windows files for the tests, made byte by byte: executables with a fixed
// version resource, and SYSTEM hives written by hivexregedit from an empty
// hive of ours.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reg/src/RegHiveFile.h"
#include "tests/fixtures/Fixtures.h"

namespace wintest {

inline void Put16(std::string& s, std::size_t at, std::uint32_t v) {
  if (s.size() < at + 2) s.resize(at + 2);
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  Put16(s, at, v & 0xFFFF);
  Put16(s, at + 2, v >> 16);
}

struct PeShape {
  bool languageEntry = true;      // the third resource level has an entry
  std::uint32_t blockLength = 92; // the version block's length word
  bool truncateInResource = false;
};

// A PE file whose .rsrc section holds one version resource, 0x400 bytes.
inline std::string PeWithVersion(std::uint32_t ms, std::uint32_t ls, const PeShape& shape = {}) {
  std::string f(0x400, '\0');
  Put16(f, 0, 0x5A4D);
  Put16(f, 8, 4);
  const std::size_t h = 0x80;
  Put32(f, 60, h);
  Put32(f, h, 0x4550);
  Put16(f, h + 4, 0x14C);
  Put16(f, h + 6, 2);      // a code section first, then the resources
  Put16(f, h + 20, 0xE0);
  const std::size_t table = h + 24 + 0xE0;
  std::memcpy(&f[table], ".text", 5);
  std::memcpy(&f[table + 40], ".RSRC", 5);  // section names match without case
  const std::size_t r = 0x200, v = 0x2000;
  Put32(f, table + 40 + 12, v);
  Put32(f, table + 40 + 16, 0x200);
  Put32(f, table + 40 + 20, r);
  Put16(f, r + 14, 1);
  Put32(f, r + 16, 16);
  Put32(f, r + 20, 0x80000000u | 0x18);
  Put16(f, r + 0x18 + 14, 1);
  Put32(f, r + 0x18 + 16, 1);
  Put32(f, r + 0x18 + 20, 0x80000000u | 0x30);
  Put16(f, r + 0x30 + 14, shape.languageEntry ? 1 : 0);
  Put32(f, r + 0x30 + 16, 0x409);
  Put32(f, r + 0x30 + 20, 0x48);
  Put32(f, r + 0x48, v + 0x58);
  Put32(f, r + 0x48 + 4, 92);
  const std::size_t b = r + 0x58;
  Put16(f, b, shape.blockLength);
  Put16(f, b + 2, 52);
  const char* key = "VS_VERSION_INFO";
  for (int i = 0; key[i]; ++i) Put16(f, b + 6 + 2 * i, static_cast<unsigned char>(key[i]));
  Put32(f, b + 40, 0xFEEF04BD);
  Put32(f, b + 44, 0x10000);
  Put32(f, b + 48, ms);
  Put32(f, b + 52, ls);
  if (shape.truncateInResource) f.resize(b + 50);
  return f;
}

// A 16-bit (NE) executable with a version resource.
inline std::string NeWithVersion(std::uint32_t ms, std::uint32_t ls) {
  std::string f(0x100 + 72, '\0');
  Put16(f, 0, 0x5A4D);
  Put16(f, 8, 4);
  const std::size_t h = 0x40;
  Put32(f, 60, h);
  Put16(f, h, 0x454E);
  Put16(f, h + 36, 0x40);
  const std::size_t t = h + 0x40;
  Put16(f, t, 4);
  // An icon group first, skipped with its one entry.
  Put16(f, t + 2, 0x800E);
  Put16(f, t + 4, 1);
  Put16(f, t + 2 + 8 + 12, 0x8010);
  Put16(f, t + 2 + 8 + 12 + 2, 1);
  Put16(f, t + 2 + 8 + 12 + 8, 0x100 >> 4);
  const std::size_t b = 0x100;
  Put16(f, b, 72);
  Put16(f, b + 2, 52);
  std::memcpy(&f[b + 4], "VS_VERSION_INFO", 15);
  Put32(f, b + 20, 0xFEEF04BD);
  Put32(f, b + 28, ms);
  Put32(f, b + 32, ls);
  return f;
}

// Bytes as hivexregedit writes them: "de,ad,be,ef".
inline std::string Hex(const void* data, std::size_t size) {
  std::string out;
  const auto* b = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    char h[4];
    std::snprintf(h, sizeof h, i ? ",%02x" : "%02x", b[i]);
    out += h;
  }
  return out;
}

// A string value's data as hivexregedit exports it: UTF-16 with its zero.
inline std::string SzHex(const std::string& text) {
  std::string utf16;
  for (char c : text) utf16 += std::string{c, '\0'};
  utf16 += std::string(2, '\0');
  return "hex(1):" + Hex(utf16.data(), utf16.size());
}

// hivexregedit --export of the whole hive, continuation lines joined, so
// that each value stands on one line under its key.
inline std::string ExportHive(const std::string& hive) {
  const testrig::RunResult r = testrig::RunTool({"hivexregedit", "--export", hive, "\\"});
  EXPECT_TRUE(r.ok()) << r.err;
  std::string out;
  for (std::size_t i = 0; i < r.out.size(); ++i) {
    if (r.out[i] == '\\' && i + 1 < r.out.size() && r.out[i + 1] == '\n') {
      i += 1;
      while (i + 1 < r.out.size() && r.out[i + 1] == ' ') ++i;
      continue;
    }
    out += r.out[i];
  }
  return out;
}

// Merges a .reg text under the prefix into a new hive of ours at path.
inline bool MergeHive(const std::string& path, const char* root, const std::string& prefix, const std::string& reg) {
  const auto empty = RegBuildEmptyHive(5, root);
  testrig::WriteFile(path, std::string(empty.begin(), empty.end()));
  testrig::WriteFile(path + ".reg", "Windows Registry Editor Version 5.00\n\n" + reg);
  const testrig::RunResult r = testrig::RunTool({"hivexregedit", "--merge", "--prefix", prefix, path, path + ".reg"});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.ok();
}

// The display order's data: UTF-16 names, each ended by a zero, and a
// second zero after the last.
inline std::string NamesHex(const std::vector<std::string>& names) {
  std::string utf16;
  for (const std::string& n : names) {
    for (char c : n) utf16 += std::string{c, '\0'};
    utf16 += std::string(2, '\0');
  }
  utf16 += std::string(2, '\0');
  return Hex(utf16.data(), utf16.size());
}

// A BCD store's .reg text: the GUID cache (end 1,000,000, five times left,
// clock sequence 0x1234, node "abcdef"), then objects as they are added.
class CBcdReg {
 public:
  CBcdReg() {
    std::uint8_t cache[24] = {};
    cache[0] = 0x40, cache[1] = 0x42, cache[2] = 0x0F;  // 1,000,000
    cache[8] = 5;
    cache[12] = 0x34, cache[13] = 0x12;
    std::memcpy(cache + 14, "abcdef", 6);
    m_text = "[HKEY_LOCAL_MACHINE\\BCD\\Description]\n\"GuidCache\"=hex:" + Hex(cache, 24) + "\n\n" +
             "[HKEY_LOCAL_MACHINE\\BCD\\Objects]\n\n";
  }
  // An object with its application device (and the same as system device).
  void Object(const std::string& name, std::uint32_t type, const std::string& deviceHex, bool osDevice) {
    char t[16];
    std::snprintf(t, sizeof t, "%08x", type);
    const std::string k = kObjects + name;
    m_text += k + "]\n\n" + k + "\\Description]\n\"Type\"=dword:" + t + "\n\n" + k + "\\Elements]\n\n" + k +
              "\\Elements\\11000001]\n\"Element\"=hex:" + deviceHex + "\n\n";
    if (osDevice) m_text += k + "\\Elements\\21000001]\n\"Element\"=hex:" + deviceHex + "\n\n";
  }
  void DisplayOrder(const std::string& manager, const std::vector<std::string>& names) {
    m_text += kObjects + manager + "\\Elements\\24000001]\n\"Element\"=hex(7):" + NamesHex(names) + "\n\n";
  }
  bool Write(const std::string& path) const;

 private:
  static constexpr const char* kObjects = "[HKEY_LOCAL_MACHINE\\BCD\\Objects\\";
  std::string m_text;
};

// A SYSTEM hive whose first control set has the product type.
inline std::string SystemHive(const std::string& productType) {
  testrig::TempDir t;
  if (!MergeHive(t.File("system"), "SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM",
                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n\n"
                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control]\n\n"
                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\ProductOptions]\n"
                 "\"ProductType\"=\"" + productType + "\"\n\n"
                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n"
                 "\"Current\"=dword:00000001\n"))
    return {};
  return testrig::ReadFile(t.File("system"));
}

inline bool CBcdReg::Write(const std::string& path) const {
  return MergeHive(path, "BCD00000000", "HKEY_LOCAL_MACHINE\\BCD", m_text);
}

}  // namespace wintest
