// The driver's HFS+ shrink of a hostile volume: a volume on a writable
// sparse disk (DriverFuzz.h) is checked, mounted, asked its least size and
// shrunk, flushed and unmounted, checked again, then mounted read-only and
// walked. The shrink ends, writes nothing past the volume's end, and leaves
// a volume its check found sound sound (or with blocks marked used that no
// file holds, what a write refused midway may leave).
//
// Input: a byte choosing the new size (0: the least size, the request
// without a record; else that many 255ths of the way from the least size
// to the volume's size), a byte of the request's flags (bit 0 only a free
// tail, bit 1 the journal stays, bit 2 with a message interface, bit 3 the
// least size of blocks in use only), then the disk.
#include <cstdint>
#include <cstdlib>

#include "ZYNK_SDK/fuzz/DriverFuzz.h"
#include "ZYNK_SDK/fuzz/FuzzMessage.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"

namespace {

constexpr std::uint32_t kHfs = ZYNK::ZYNK_FS_HFSPLUS;

void Shrink(ZYNK::CZYNK* z, std::uint8_t choice, std::uint8_t flags) {
  if (choice == 0) {
    (void)z->FsIoControl(34, nullptr, 0, nullptr, 0, nullptr);
    return;
  }
  std::uint8_t out[8] = {};
  std::uint8_t kind[4] = {};
  zbits::PutLE32(kind, (flags & 8) ? 1 : 0);
  if (z->FsIoControl(33, kind, sizeof kind, out, sizeof out, nullptr) != 0) return;
  const std::uint64_t least = zbits::GetLE64(out);
  if (z->FsIoControl(12, nullptr, 0, out, sizeof out, nullptr) != 0) return;
  const std::uint64_t total = zbits::GetLE64(out) * 512;
  const std::uint64_t bytes = least + (total > least ? (total - least) / 255 * (choice - 1) : 0);
  fuzzkit::CFormattingMessage message(1);
  const ZHandle h = (flags & 4) ? ZYNK::RegisterMessage(&message) : 0;
  std::uint8_t in[16] = {};
  zbits::PutLE32(in, h);
  zbits::PutLE32(in + 4, flags & 3);
  zbits::PutLE64(in + 8, bytes);
  (void)z->FsIoControl(34, in, sizeof in, nullptr, 0, nullptr);
  if (h != 0) ZYNK::UnregisterMessage(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 + 16 || size > (1u << 20)) return 0;
  fuzzkit::CSparseDevice dev(data + 2, size - 2, true);
  dev.StopAtWritesOutside();
  const std::uint32_t before = fuzzkit::CheckVolume(&dev, kHfs);
  ZYNK::CZYNK* z = fuzzkit::Mount(&dev, kHfs, ZYNK::kHfsOptionReplayJournal);
  if (z == nullptr) return 0;
  Shrink(z, data[0], data[1]);
  (void)z->FlushAll();
  delete z;
  if (before == 0) {
    const std::uint32_t after = fuzzkit::CheckVolume(&dev, kHfs);
    if (after != 0 && after != 4) std::abort();
  }
  dev.SetWritable(false);
  fuzzkit::FuzzMounted(&dev, kHfs, {1u, 12u, 33u});
  return 0;
}
