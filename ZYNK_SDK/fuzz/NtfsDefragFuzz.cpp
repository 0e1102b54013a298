// The driver's defragmentation and MFT packing of a hostile NTFS volume: a
// volume on a writable sparse disk (DriverFuzz.h) is checked, defragmented,
// mounted and its MFT packed, unmounted, checked again, then mounted
// read-only and walked. Each job ends, writes nothing past the volume's
// end, and leaves a volume the check found sound sound (or with clusters
// marked used that no file holds, what a write refused midway may leave).
//
// Input: a byte of jobs (bit 0 the defragmentation, bit 1 the packing,
// bits 2-3 the packing's steps: 1 move records down, 2 cut the MFT's end,
// 0 both; bit 4 the defragmentation with a message interface that says go
// on, bit 5 with the default request codes, no options record), a byte of
// the defragmentation's ordering flags, then the disk.
#include <cstdint>
#include <cstdlib>

#include "ZYNK_SDK/fuzz/DriverFuzz.h"
#include "ZYNK_SDK/fuzz/FuzzMessage.h"
#include "ZYNK_SDK/src/api/IMessage.h"

namespace {

constexpr std::uint32_t kNtfs = ZYNK::ZYNK_FS_NTFS;

void Defragment(fuzzkit::CSparseDevice* dev, std::uint8_t jobs, std::uint8_t ordering) {
  std::uint8_t options[32] = {};
  zbits::PutLE32(options, sizeof options);
  zbits::PutLE32(options + 8, ordering);
  zbits::PutLE32(options + 16, ZYNK::REQUEST_RPRT);
  zbits::PutLE32(options + 20, ZYNK::REQUEST_BADB);
  zbits::PutLE32(options + 24, ZYNK::REQUEST_MOVE);
  fuzzkit::CFormattingMessage message(1);
  static std::uint8_t report[13900];
  std::uint32_t used = 0;
  (void)ZYNK::CZYNK::DefragFs(kNtfs, ZYNK_GetMemoryManager(), dev, ZYNK_GetStringsService(), ZYNK_GetTimeService(),
                              (jobs & 0x10) ? &message : nullptr,
                              (jobs & 0x20) ? nullptr : reinterpret_cast<const ZYNK::ZYNK_FS_DEFRAG*>(options),
                              reinterpret_cast<ZYNK::ZYNK_DEFRAG_REPORT*>(report), sizeof report, &used, nullptr);
  if (used > sizeof report) std::abort();
}

void PackMft(fuzzkit::CSparseDevice* dev, std::uint8_t jobs) {
  ZYNK::CZYNK* z = fuzzkit::Mount(dev, kNtfs);
  if (z == nullptr) return;
  std::uint8_t in[8] = {};
  const std::uint32_t steps = (jobs >> 2) & 3;
  zbits::PutLE32(in + 4, steps == 0 ? 3 : steps);
  std::uint8_t out[20];
  (void)z->FsIoControl(155, in, sizeof in, out, sizeof out, nullptr);
  (void)z->FlushAll();
  delete z;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 + 16 || size > (1u << 20)) return 0;
  fuzzkit::CSparseDevice dev(data + 2, size - 2, true);
  dev.StopAtWritesOutside();
  const std::uint32_t before = fuzzkit::CheckVolume(&dev, kNtfs);
  if (data[0] & 1) Defragment(&dev, data[0], data[1]);
  if (data[0] & 2) PackMft(&dev, data[0]);
  if (before == 0) {
    const std::uint32_t after = fuzzkit::CheckVolume(&dev, kNtfs);
    if (after != 0 && after != 4) std::abort();
  }
  dev.SetWritable(false);
  fuzzkit::FuzzMounted(&dev, kNtfs, {1u, 10u, 12u, 21u});
  return 0;
}
