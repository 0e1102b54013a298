// HFS+ volumes from hostile bytes: mount (journal replay on a disk that
// refuses writes), walk the catalog folder by folder (bounded), read the
// start and end of every file, and ask the volume's control codes.
#include "ZYNK_SDK/fuzz/DriverFuzz.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16 || size > (1u << 20)) return 0;
  fuzzkit::CSparseDevice dev(data, size);
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  auto* z = new (m) ZYNK::CZYNK(m);
  if (z->Init(ZYNK_GetStringsService(), &dev, ZYNK::ZYNK_FS_HFSPLUS, ZYNK_GetTimeService(), nullptr,
              ZYNK::kHfsOptionReplayJournal) == 0) {
    fuzzkit::g_budget = 2000;
    fuzzkit::Walk(z, u"", 0);
    std::uint64_t f = 0, t = 0;
    std::uint32_t c = 0;
    char label[64];
    (void)z->GetVolumeInfo(f, t, c, nullptr, ZYNK::STR_CHAR, label, sizeof label, nullptr, nullptr);
    std::uint8_t out[256];
    std::uint8_t in[8] = {};
    for (std::uint32_t code : {1u, 10u, 11u, 12u, 13u, 14u, 15u, 21u, 33u}) {
      (void)z->FsIoControl(code, in, sizeof in, out, sizeof out, nullptr);
    }
  }
  delete z;
  return 0;
}
