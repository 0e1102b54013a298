// FAT volumes from hostile bytes: mount, walk every folder (bounded), read
// the start and end of every file, and query the volume's figures.
//
// The input describes a sparse disk, so that a whole FAT32 volume fits in a
// few kilobytes: u32 size in sectors, then records of {u32 sector, u16
// length, bytes} written from that sector on; every other sector reads zero.
#include "ZYNK_SDK/fuzz/DriverFuzz.h"

using fuzzkit::CSparseDevice;
using fuzzkit::g_budget;
using fuzzkit::Walk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16 || size > (1u << 20)) return 0;
  CSparseDevice dev(data, size);
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  auto* z = new (m) ZYNK::CZYNK(m);
  const std::uint32_t fat = ZYNK::ZYNK_FS_FAT12 | ZYNK::ZYNK_FS_FAT16 | ZYNK::ZYNK_FS_FAT32;
  if (z->Init(ZYNK_GetStringsService(), &dev, fat, ZYNK_GetTimeService(), nullptr, 0) == 0) {
    g_budget = 2000;
    Walk(z, u"", 0);
    std::uint64_t f = 0, t = 0;
    std::uint32_t c = 0;
    char label[64];
    (void)z->GetVolumeInfo(f, t, c, nullptr, ZYNK::STR_CHAR, label, sizeof label, nullptr, nullptr);
    std::uint8_t out[256];
    std::uint8_t in[8] = {};
    for (std::uint32_t code : {1u, 10u, 12u, 15u, 19u, 20u, 21u}) (void)z->FsIoControl(code, in, sizeof in, out, sizeof out, nullptr);
  }
  delete z;
  return 0;
}
