// A pending job left on the first disk by hostile bytes. The input is the
// CMOS restart register, then sector 0, the restart record (sector 56), the
// saved master boot record (sector 62) and the sectors from 63 on of a small
// memory disk. The record is queried, its save areas are read back, the job
// is resumed (a sector move runs on the disk), and what is left is discarded;
// every step stays on the disk and ends.
#include <cstdint>
#include <memory>

#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "bio/SectorCopy.h"
#include "bio/TestDisks.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fat/FatDefrag.h"

namespace {
constexpr std::uint32_t kDiskSectors = 16384;
constexpr std::uint32_t kInputSectors[] = {0, 56, 62};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + 3 * 512 || size > 1 + 512 * 64) return 0;
  auto mem = std::make_shared<bio::CMemoryDisk>(kDiskSectors);
  const std::uint8_t* at = data + 1;
  for (std::uint32_t s : kInputSectors) {
    mem->Poke(std::uint64_t{s} * 512, at, 512);
    at += 512;
  }
  mem->Poke(63 * 512, at, size - (at - data));
  bio::CMemoryCmos cmos;
  cmos.bytes[bio::kCmosRestartProgress] = data[0];
  bio::SetCmos(&cmos);
  bio::CTestDiskSource source;
  source.Add("mem:0", mem);
  bio::SetDiskSource(&source);
  InitBlockDevices(127);
  // A pending defragmentation is resumed by the FAT engine, as in a host.
  SetFsDefragResumeDriver(FatDefragResume);
  RestartForgetState();

  if (RestartProcess(0) == 0) {
    RestartOpenBootDisk();
    for (int i = 0; i < kSaveAreaCount; ++i) {
      std::uint32_t length = 0;
      std::uint8_t* bytes = nullptr;
      if (SaveAreaRead(i, &length, &bytes) == 0) delete[] bytes;
    }
    std::uint8_t* entries = nullptr;
    std::uint32_t count = 0;
    if (LoadRootDir(&entries, &count) == 0) delete[] entries;
    std::uint8_t work[4 * 512];
    (void)LoadWorkBuffer(4, work);
    RestartForgetState();
    (void)RestartProcess(1);
  }
  RestartForgetState();
  (void)RestartProcess(2);
  std::uint8_t boot[512];
  mem->Peek(63 * 512, boot, sizeof boot);
  (void)bio::DetectBootFsKind(boot);
  std::uint32_t hidden = 0;
  (void)bio::BootSectorHiddenSectors(boot, &hidden);

  RestartForgetState();
  CloseBlockDevices();
  bio::SetDiskSource(nullptr);
  bio::SetCmos(nullptr);
  return 0;
}
