// The driver's write paths from hostile bytes: a volume of one of the
// writable file systems on a writable sparse disk takes a script of
// creates, writes, folder makes, deletes, renames and size changes, is
// flushed and unmounted, and is then mounted again and walked. An HFS+
// volume its own check found sound before must not be found damaged after.
//
// Input: a byte choosing the file system, a byte counting the steps, four
// bytes a step, then the disk as DriverFuzz.h reads it.
#include <cstdlib>
#include <string>

#include "ZYNK_SDK/fuzz/DriverFuzz.h"

namespace {

constexpr std::uint32_t kMasks[] = {
    ZYNK::ZYNK_FS_FAT12 | ZYNK::ZYNK_FS_FAT16 | ZYNK::ZYNK_FS_FAT32,
    ZYNK::ZYNK_FS_EXT2,
    ZYNK::ZYNK_FS_HFSPLUS,
    ZYNK::ZYNK_FS_SYSV | ZYNK::ZYNK_FS_HTFS,
    ZYNK::ZYNK_FS_REISER,
};

// Names of the seed volumes and new ones, in and out of folders.
const char16_t* const kPaths[] = {
    u"/a",         u"/b.txt",          u"/d",       u"/d/x",       u"/d/y.bin",
    u"/d/e",       u"/d/e/z",          u"/readme.txt", u"/docs",   u"/docs/guide.txt",
    u"/many",      u"/many/file0001.txt", u"/A",    u"/a long name of many characters.text", u"/Zeta.dat",
    u"/sub",
};
constexpr std::uint32_t kPathCount = sizeof kPaths / sizeof kPaths[0];

void Step(ZYNK::CZYNK* z, const std::uint8_t* s) {
  static char data[70000];
  const char16_t* path = kPaths[s[1] % kPathCount];
  const char16_t* other = kPaths[s[2] % kPathCount];
  const std::uint32_t amount = std::uint32_t(s[2]) * 256 + s[3];
  void* h = nullptr;
  switch (s[0] % 8) {
    case 0:  // create (or open) and write
    case 6:  // write inside an existing file
      if (z->Open(h, ZYNK::STR_UTF16, path, s[0] % 8 == 0 ? ZYNK::ZYNK_OPEN_CREATE : 0) == 0) {
        std::uint32_t done = 0;
        for (std::uint32_t i = 0; i < sizeof data; ++i) data[i] = char(i * 7 + s[3]);
        (void)z->Seek(h, std::uint64_t(s[3]) * 1000, ZYNK::SEEK_ORIG_START);
        (void)z->Write(done, data, amount % sizeof data, h);
        (void)z->Close(h);
      }
      break;
    case 1: (void)z->MkDir(ZYNK::STR_UTF16, path); break;
    case 2: (void)z->Unlink(ZYNK::STR_UTF16, path); break;
    case 3: (void)z->RmDir(ZYNK::STR_UTF16, path); break;
    case 4: (void)z->Rename(ZYNK::STR_UTF16, path, other); break;
    case 5:  // a new size, larger or smaller
      if (z->Open(h, ZYNK::STR_UTF16, path, 0) == 0) {
        (void)z->Seek(h, std::uint64_t(amount) * 17, ZYNK::SEEK_ORIG_START);
        (void)z->SetEOF(h);
        (void)z->Close(h);
      }
      break;
    default: (void)z->FlushAll(); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t mask = kMasks[data[0] % (sizeof kMasks / sizeof kMasks[0])];
  const std::size_t steps = data[1] % 33;
  if (size < 2 + 4 * steps + 16 || size > (1u << 20)) return 0;
  const std::uint8_t* script = data + 2;
  fuzzkit::CSparseDevice dev(script + 4 * steps, size - 2 - 4 * steps, true);
  const bool hfs = mask == ZYNK::ZYNK_FS_HFSPLUS;
  const std::uint32_t before = hfs ? fuzzkit::CheckVolume(&dev, mask) : ~0u;
  ZYNK::CZYNK* z = fuzzkit::Mount(&dev, mask);
  if (z == nullptr) return 0;
  for (std::size_t i = 0; i < steps; ++i) Step(z, script + 4 * i);
  (void)z->FlushAll();
  delete z;
  // What the driver wrote into a sound volume leaves it sound.
  if (hfs && before == 0) {
    const std::uint32_t after = fuzzkit::CheckVolume(&dev, mask);
    if (after != 0 && after != 4) std::abort();
  }
  dev.SetWritable(false);
  fuzzkit::FuzzMounted(&dev, mask, {1u});
  return 0;
}
