// Defragments the NTFS volume of an image file through the driver, saying
// yes to its report: zynk_ntfs_defrag IMAGE. Prints the files it found
// fragmented and how many it moved.
#include <cstdio>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "common/Packed.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 2;
  }
  fattest::CFileDevice device(argv[1]);
  if (!device.ok()) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::uint32_t fragmented = 0, moves = 0;
  fattest::CRecordingMessage message;
  message.onRequest = [&](std::uint32_t code, void* data) -> int {
    if (code == ZYNK::REQUEST_RPRT) fragmented = zbits::GetLE32(static_cast<const std::uint8_t*>(data) + 116);
    if (code == ZYNK::REQUEST_MOVE) ++moves;
    return 1;
  };
  const std::uint32_t options[8] = {32, 0, 0, 50, ZYNK::REQUEST_RPRT, ZYNK::REQUEST_BADB, ZYNK::REQUEST_MOVE, 0};
  const std::uint32_t rc = ZYNK::CZYNK::DefragFs(
      ZYNK::ZYNK_FS_NTFS, ZYNK_GetMemoryManager(), &device, ZYNK_GetStringsService(), ZYNK_GetTimeService(), &message,
      reinterpret_cast<const ZYNK::ZYNK_FS_DEFRAG*>(options), nullptr, 0, nullptr, nullptr);
  // The first move request shows the volume; each later one is a file.
  std::printf("fragmented files %u, moved %u\n", fragmented, moves > 0 ? moves - 1 : 0);
  if (rc != 0) std::fprintf(stderr, "defragmentation failed: 0x%X\n", rc);
  return rc == 0 ? 0 : 1;
}
