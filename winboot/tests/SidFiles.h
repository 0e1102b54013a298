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

}  // namespace sidtest
