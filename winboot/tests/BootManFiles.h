#pragma once
// Stand-ins of the boot manager's code files for tests: an MBR code file
// (its last sector counts) and a main code file with the parameter block's
// marker, written to a folder and listed as trusted in the settings.
#include <cstdint>
#include <string>

#include "tests/fixtures/Fixtures.h"
#include "winboot/BootMan.h"

namespace bootmantest {

struct CodeFiles {
  std::string mbr, main;
};

// Writes mbr.com and boot.com to folder/code and installs settings that
// trust them, keep undo records in folder and take time from clock.
inline CodeFiles InstallCodeFiles(const testrig::TempDir& folder, std::uint32_t (*clock)()) {
  CodeFiles c;
  c.mbr = std::string(88, 'h');
  for (int i = 0; i < 512; ++i) c.mbr += static_cast<char>(i * 7 + 1);
  c.mbr[88 + 510] = 0x55;
  c.mbr[88 + 511] = static_cast<char>(0xAA);
  c.main = std::string(4096, 'c');
  c.main.replace(1000, 8, "AlT_sIgN");
  testrig::WriteFile(folder.File("code/mbr.com"), c.mbr);
  testrig::WriteFile(folder.File("code/boot.com"), c.main);
  BootManSettings settings;
  settings.trustedDigests = {testrig::Sha256Of(c.mbr), testrig::Sha256Of(c.main)};
  settings.undoFolder = folder.path();
  settings.clock = clock;
  SetBootManSettings(settings);
  return c;
}

}  // namespace bootmantest
