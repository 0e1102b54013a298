// HFS+ journal replay and check from hostile bytes: a journaled volume on a
// writable sparse disk is mounted with leave to replay its journal (which
// writes the transactions home), checked without repair (which must not
// write), checked with repair, and then mounted read-only and walked.
#include "ZYNK_SDK/fuzz/DriverFuzz.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16 || size > (1u << 20)) return 0;
  fuzzkit::CSparseDevice dev(data, size, true);
  if (ZYNK::CZYNK* z = fuzzkit::Mount(&dev, ZYNK::ZYNK_FS_HFSPLUS, ZYNK::kHfsOptionReplayJournal)) {
    (void)z->MkDir(ZYNK::STR_CHAR, "/after-replay");
    (void)z->FlushAll();
    delete z;
  }
  (void)fuzzkit::CheckVolume(&dev, ZYNK::ZYNK_FS_HFSPLUS);
  ZYNK::CHKDSK_INFO report{};
  (void)ZYNK::CZYNK::CheckFs(ZYNK::ZYNK_FS_HFSPLUS, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), &dev,
                             ZYNK_GetTimeService(), nullptr, true, false, report);
  dev.SetWritable(false);
  fuzzkit::FuzzMounted(&dev, ZYNK::ZYNK_FS_HFSPLUS, {1u}, ZYNK::kHfsOptionReplayJournal);
  return 0;
}
