#pragma once
// What the tests that drive archive actions from outside share: the script
// lines of engine_driver for a backup, an archive handle and a restore, and
// one run of the driver over the disk images.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"

#ifndef ENGINE_DRIVER_PATH
#error "the build names the driver program"
#endif

namespace drivertest {

// A new step in $s and the disk of that number in `var`.
inline std::vector<std::string> StepWithDisk(const std::string& var, int disk) {
  return {"act 258 len=4 s:u32@0", "keep s u32@0",
          "act 302 step=$s len=160 u32@0=8 u32@4=" + std::to_string(disk) + " h:u32@156", "expect 0",
          "keep " + var + " u32@156"};
}

// The partition or free space of the disk in $disk that holds the sector,
// into `var`.
inline std::vector<std::string> ObjectAt(const std::string& var, const std::string& disk, std::uint64_t sector) {
  return {"act 135 step=$s len=28 u32@12=" + std::to_string(sector) + " u32@16=$" + disk + " u8@24=2 h:u32@20",
          "expect 0", "keep " + var + " u32@20"};
}

// backup (274) of the object in $var into the archive at path.
inline std::string BackupLine(const std::string& var, const std::string& path, std::uint32_t flags = 0x400) {
  const std::string length = std::to_string(1211 + path.size());
  return "act 274 step=$s len=" + length + " u32@0=" + length + " u32@4=$" + var + " u32@16=" + std::to_string(flags) +
         " u32@24=1 str@1210=" + path;
}

// getArchiveHandle (278) of the archive at path into $a.
inline std::vector<std::string> HandleLines(const std::string& path) {
  const std::string length = std::to_string(185 + path.size());
  return {"act 278 len=" + length + " u32@0=" + length + " u32@4=0 str@184=" + path, "expect 0", "keep a u32@4"};
}

// restore (272) of $a onto $t with the fields given.
inline std::string RestoreLine(const std::string& fields = "") {
  return "act 272 step=$s len=205 u32@0=205 u32@4=$t u32@12=$a " + fields;
}

// engine_driver over the images (joined as ZDISK_IMAGES) with the lines as
// its script and the options given, the engine folder `engine` in `dir`.
inline testrig::RunResult Drive(testrig::TempDir& dir, const std::vector<std::string>& images,
                                const std::vector<std::string>& lines, const std::vector<std::string>& options = {},
                                const std::string& engine = "eng") {
  static int s_scripts = 0;
  std::string text, disks;
  for (const std::string& l : lines) text += l + "\n";
  for (const std::string& i : images) disks += (disks.empty() ? "" : ":") + i;
  const std::string script = dir.File("script" + std::to_string(++s_scripts) + ".txt");
  testrig::WriteFile(script, text);
  std::vector<std::string> argv = {ENGINE_DRIVER_PATH, "-m", dir.File(engine)};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(script);
  return testrig::RunTool(argv, "", {{"ZDISK_IMAGES", disks}});
}

// Bytes that do not compress.
inline std::string Noise(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = char(seed >> 24);
  }
  return out;
}

}  // namespace drivertest
