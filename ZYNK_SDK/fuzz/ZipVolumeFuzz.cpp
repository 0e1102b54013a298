// ZIP archives from hostile bytes: the input is the archive itself, read
// through a device of one-byte blocks; the walk lists and reads every file.
#include "ZYNK_SDK/fuzz/DriverFuzz.h"
#include "ZYNK_SDK/fuzz/MemoryDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  CMemoryDevice dev(data, size);
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  auto* z = new (m) ZYNK::CZYNK(m);
  if (z->Init(ZYNK_GetStringsService(), &dev, ZYNK::ZYNK_FS_ZIP, ZYNK_GetTimeService(), nullptr, 0) == 0) {
    fuzzkit::g_budget = 2000;
    fuzzkit::Walk(z, u"", 0);
  }
  delete z;
  return 0;
}
