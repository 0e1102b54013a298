// zynk_fat_tool IMAGE put HOSTDIR  - copies a host folder's tree into the
// root of the FAT volume in IMAGE through the driver.
#include <cstdio>
#include <cstring>
#include <string>

#include "ZYNK_SDK/tests/fat/FatTestKit.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[2], "put") != 0) {
    std::fprintf(stderr, "usage: %s IMAGE put HOSTDIR\n", argv[0]);
    return 2;
  }
  fattest::CMounted m(argv[1]);
  if (m.rc() != 0) {
    std::fprintf(stderr, "cannot mount %s: 0x%x\n", argv[1], m.rc());
    return 1;
  }
  std::string where;
  std::uint32_t rc = fattest::CopyTreeIn(m.z(), argv[3], u"", &where);
  std::uint32_t closed = m.Close();
  if (rc == 0) rc = closed;
  if (rc != 0) {
    std::fprintf(stderr, "copy failed at %s: 0x%x\n", where.c_str(), rc);
    return 1;
  }
  return 0;
}
