// The boot manager's code files as the build leaves them beside the
// programs: the digest file lists both with the digests sha256sum finds,
// and the files carry what the installation looks for.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bootcode/BootCode.h"

#ifndef ZYNK_BOOTMAN_DIR
#error "the build names the folder of the code files"
#endif

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BootManFiles, DigestsMatchTheFilesAndTheFilesCarryTheirFields) {
  const std::string folder = ZYNK_BOOTMAN_DIR;
  const std::string digests = ReadAll(folder + "/" + bootcode::kBootManDigests);
  EXPECT_NE(digests.find("  mbr.com\n"), std::string::npos) << digests;
  EXPECT_NE(digests.find("  boot.com\n"), std::string::npos) << digests;
  const std::string check = "cd '" + folder + "' && sha256sum --strict --check --quiet " + bootcode::kBootManDigests;
  EXPECT_EQ(std::system(check.c_str()), 0) << "sha256sum (coreutils) disagrees with " << bootcode::kBootManDigests;

  const std::string mbr = ReadAll(folder + "/mbr.com");
  ASSERT_EQ(mbr.size(), 512u);
  EXPECT_EQ(mbr.substr(510), "\x55\xAA");
  // The installation fills 416-509: the code file leaves them empty.
  EXPECT_EQ(mbr.substr(416, 94), std::string(94, '\0'));
  const std::string main = ReadAll(folder + "/boot.com");
  EXPECT_LE(main.size(), 20480u);
  const std::size_t marker = main.find("AlT_sIgN");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(main.find("AlT_sIgN", marker + 1), std::string::npos) << "the first marker counts: one only";
  EXPECT_LE(marker + 8 + 85, main.size());
}

// The FAT12/16 code may sit behind a parameter block whose byte 66 is read
// as a FAT32 leftover (0x29 clears 62-89): it must not look like one.
TEST(BootCodeBlocks, Fat16CodeIsNoFat32Leftover) { EXPECT_NE(bootcode::kFatBootSector[66], 0x29); }

}  // namespace
