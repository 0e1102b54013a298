#pragma once
// A Windows folder for the SID changer's tests: hives that hold a machine
// SID as key names (8-bit), as UTF-16 string data and as binary SIDs.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"
#include "winboot/tests/WinTestFiles.h"

namespace sidtest {

inline std::string Utf16(const std::string& text) {
  std::string out;
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

// Bytes of a binary SID S-1-5-21-a-b-c-500 (count byte 5).
inline std::string BinarySid(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::string s = {1, 5, 0, 0, 0, 0, 0, 5};
  for (std::uint32_t v : {21u, a, b, c, 500u}) {
    char le[4];
    zbits::PutLE32(le, v);
    s.append(le, 4);
  }
  return s;
}

// The folder with system32/config's five hives and a kernel file; sid is
// "S-1-5-21-a-b-c". The hive library's .reg leftovers are removed.
inline bool MakeSidInstallation(const std::string& folder, const std::string& machineSid) {
  std::uint32_t n[3] = {};
  if (std::sscanf(machineSid.c_str(), "S-1-5-21-%u-%u-%u", &n[0], &n[1], &n[2]) != 3) return false;
  const std::string config = folder + "/system32/config/";
  std::filesystem::create_directories(config);
  const std::string sid = machineSid + "-500";
  const std::string hex = wintest::Hex(BinarySid(n[0], n[1], n[2]).data(), 28);
  const std::string utf16 = Utf16(sid + std::string(1, '\0'));
  if (!wintest::MergeHive(config + "SOFTWARE", "SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE",
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ProfileList]\n\n"
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ProfileList\\" + sid + "]\n"
                          "\"Sid\"=hex:" + hex + "\n"
                          "\"Name\"=hex(1):" + wintest::Hex(utf16.data(), utf16.size()) + "\n"))
    return false;
  for (const char* hive : {"DEFAULT", "SAM", "SECURITY", "SYSTEM"})
    if (!wintest::MergeHive(config + hive, hive, std::string("HKEY_LOCAL_MACHINE\\") + hive,
                            std::string("[HKEY_LOCAL_MACHINE\\") + hive + "\\Owner]\n\"Sid\"=hex:" + hex + "\n"))
      return false;
  testrig::WriteFile(folder + "/system32/ntoskrnl.exe", "MZ no SID in here");
  for (const auto& entry : std::filesystem::directory_iterator(config))
    if (entry.path().extension() == ".reg") std::filesystem::remove(entry.path());
  return true;
}

// A self-relative descriptor: owner S-1-5-21-a-b-c-rid, group BUILTIN
// Administrators, and a DACL that allows the owner everything.
inline std::string Descriptor(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t rid) {
  auto sid = [&] {
    std::string s = {1, 5, 0, 0, 0, 0, 0, 5};
    for (std::uint32_t v : {21u, a, b, c, rid}) {
      char le[4];
      zbits::PutLE32(le, v);
      s.append(le, 4);
    }
    return s;
  };
  const std::string owner = sid();
  const std::string group = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
  std::string ace = {0, 0, 0, 0, static_cast<char>(0xFF), 0x01, 0x1F, 0};
  ace += owner;
  ace[2] = static_cast<char>(ace.size());
  std::string acl = {2, 0, 0, 0, 1, 0, 0, 0};
  acl += ace;
  acl[2] = static_cast<char>(acl.size());
  std::string d(20, '\0');
  d[0] = 1;
  d[2] = 0x04, d[3] = static_cast<char>(0x80);  // DACL present, self-relative
  zbits::PutLE32(&d[4], 20);
  zbits::PutLE32(&d[8], static_cast<std::uint32_t>(20 + owner.size()));
  zbits::PutLE32(&d[16], static_cast<std::uint32_t>(20 + owner.size() + group.size()));
  return d + owner + group + acl;
}

inline std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The 20 bytes every binary form of the machine SID holds.
inline std::string Pattern(std::uint32_t a, std::uint32_t b, std::uint32_t c) { return BinarySid(a, b, c).substr(4, 20); }

// A 40 MiB NTFS volume file whose a.txt and b.txt share one descriptor
// owned by S-1-5-21-a-b-c-1000 and whose c.txt has one of its own (-1001),
// set through ntfs-3g; dir/d.txt keeps the default.
inline bool MakeNtfsWithDescriptors(const std::string& volume, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  if (!testrig::FormatFile(volume, 40 * testrig::kMiB, testrig::Fs::kNtfs,
                           {"", {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"dir/d.txt", "d"}}, {}}))
    return false;
  testrig::TempDir mnt;
  if (!testrig::RunTool({"ntfs-3g", volume, mnt.path()}).ok()) return false;
  auto set = [&](const std::string& file, const std::string& d) {
    std::string hex = "0x";
    for (unsigned char ch : d) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", ch);
      hex += two;
    }
    return testrig::RunTool({"setfattr", "-n", "system.ntfs_acl", "-v", hex, mnt.File(file)}).ok();
  };
  const bool ok = set("a.txt", Descriptor(a, b, c, 1000)) && set("b.txt", Descriptor(a, b, c, 1000)) &&
                  set("c.txt", Descriptor(a, b, c, 1001));
  return testrig::RunTool({"umount", mnt.path()}).ok() && ok;
}

}  // namespace sidtest
