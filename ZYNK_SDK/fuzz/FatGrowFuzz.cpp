// The FAT check of the grow from hostile bytes: a FAT volume on a writable
// sparse disk larger than the volume is grown to fill it (the check pass
// walks every chain and folder in memory before the disk pass moves
// anything), with and without leave to become FAT32, and is then mounted
// read-only and walked.
#include "ZYNK_SDK/fuzz/DriverFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16 || size > (1u << 20)) return 0;
  constexpr std::uint32_t kFat = ZYNK::ZYNK_FS_FAT12 | ZYNK::ZYNK_FS_FAT16 | ZYNK::ZYNK_FS_FAT32;
  fuzzkit::CSparseDevice dev(data, size, true);
  if (ZYNK::CZYNK* z = fuzzkit::Mount(&dev, kFat)) {
    // The new size in bytes, no message, and leave to convert from the
    // input's last byte.
    std::uint8_t in[16] = {};
    zbits::PutLE64(in, dev.GetNumberOfBlocks() * dev.GetBlockSize());
    zbits::PutLE32(in + 12, data[size - 1] & 1);
    (void)z->FsIoControl(30, in, sizeof in, nullptr, 0, nullptr);
    (void)z->FlushAll();
    delete z;
  }
  dev.SetWritable(false);
  fuzzkit::FuzzMounted(&dev, kFat, {1u, 10u, 12u});
  return 0;
}
