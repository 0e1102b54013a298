// Formats an image file as NTFS through the driver (quick: no surface
// check): ntfs_format_tool IMAGE [CLUSTER]
#include <cstdio>
#include <cstdlib>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE [CLUSTER]\n", argv[0]);
    return 2;
  }
  fattest::CFileDevice device(argv[1]);
  if (!device.ok()) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const std::uint32_t cluster = argc > 2 ? std::uint32_t(std::strtoul(argv[2], nullptr, 10)) : 4096;
  const std::uint32_t rc =
      ZYNK::CZYNK::FormatFs(0x2, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), &device, ZYNK_GetTimeService(),
                            nullptr, true, 0, cluster, ZYNK::STR_CHAR, "Bench", nullptr);
  if (rc != 0) std::fprintf(stderr, "format failed: 0x%X\n", rc);
  return rc == 0 ? 0 : 1;
}
