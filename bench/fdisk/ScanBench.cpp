// Speed of the table code: scanning a GPT disk with 128 partitions and an MBR
// disk with a long extended chain into the item tree, writing a GPT, CRC-32.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "fdisk/src/FDisk.h"
#include "fdisk/src/TableIo.h"

namespace {

class CMemDisk final : public CFDiskDevice {
 public:
  explicit CMemDisk(std::uint64_t sectors) : m_bytes(sectors * 512) {
    std::memset(&m_info, 0, sizeof m_info);
    m_info.TotalSectors = sectors;
    m_info.TracksPerCylinder = 255;
    m_info.SectorsPerTrack = 63;
    m_info.Cylinders = sectors / (255 * 63);
    m_info.BytesPerSector = 512;
    m_info.MediaType = kMediaFixed;
  }
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    std::memcpy(buffer, m_bytes.data() + first * m_block, static_cast<std::size_t>(count) * m_block);
    return 0;
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    std::memcpy(m_bytes.data() + first * m_block, buffer, static_cast<std::size_t>(count) * m_block);
    return 0;
  }
  std::uint32_t GetBlockSize() override { return m_block; }
  void SetBlockSize(std::uint32_t size) override { m_block = size; }
  std::uint64_t GetNumberOfBlocks() override { return m_bytes.size() / m_block; }
  void Release() override {}
  void SetReadOnly(std::uint8_t) override {}
  FDiskResult IoControl(std::uint32_t code, const void*, std::uint32_t, void* output, std::uint32_t outputLength,
                        std::uint32_t*) override {
    if (code == fdctl::kDriveInfo && outputLength >= sizeof m_info) {
      std::memcpy(output, &m_info, sizeof m_info);
      return 0;
    }
    return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
  }
  DriveInfo m_info;

 private:
  std::vector<std::uint8_t> m_bytes;
  std::uint32_t m_block = 512;
};

DriveLayoutEx* GptLayout(std::uint32_t parts, std::uint64_t sectors) {
  auto* l = static_cast<DriveLayoutEx*>(std::calloc(1, DriveLayoutExSize(parts)));
  l->PartitionStyle = kStyleGpt;
  l->PartitionCount = parts;
  l->Gpt.StartingUsableOffset = 34 * 512;
  l->Gpt.UsableLength = (sectors - 67) * 512;
  l->Gpt.MaxPartitionCount = 128;
  for (std::uint32_t i = 0; i < parts; ++i) {
    DriveLayoutExEntry& e = l->PartitionEntry[i];
    e.PartitionStyle = kStyleGpt;
    e.StartingOffset = (2048ull + i * 2048) * 512;
    e.PartitionLength = 2048 * 512;
    e.PartitionNumber = i + 1;
    e.RewritePartition = 1;
    e.Gpt.PartitionType = kGuidBasicData;
  }
  return l;
}

// Each iteration opens the library over the disk, which scans its tables.
void TimeScans(benchmark::State& state, CMemDisk* disk) {
  CFDiskDevice* list[1] = {disk};
  for (auto _ : state) {
    IFDisk* fdisk = nullptr;
    if (CreateFDisk(list, 1, ZYNK_GetMemoryManager(), &fdisk) != 0) state.SkipWithError("scan failed");
    fdisk->Release();
  }
}

void BM_ScanGpt128(benchmark::State& state) {
  CMemDisk disk(1 << 20);
  DriveLayoutEx* l = GptLayout(128, 1 << 20);
  SetDriveLayoutEx(&disk, ZYNK_GetMemoryManager(), l);
  std::free(l);
  TimeScans(state, &disk);
}
BENCHMARK(BM_ScanGpt128);

void BM_WriteGpt128(benchmark::State& state) {
  CMemDisk disk(1 << 20);
  DriveLayoutEx* l = GptLayout(128, 1 << 20);
  for (auto _ : state) SetDriveLayoutEx(&disk, ZYNK_GetMemoryManager(), l);
  std::free(l);
}
BENCHMARK(BM_WriteGpt128);

void BM_ScanMbrChain(benchmark::State& state) {
  const std::uint32_t logicals = static_cast<std::uint32_t>(state.range(0));
  CMemDisk disk(2048 + 1024ull * (logicals + 2));
  const std::uint32_t count = 4 + 4 * logicals;
  auto* l = static_cast<DriveLayout*>(std::calloc(1, DriveLayoutSize(count)));
  l->PartitionCount = count;
  l->Signature = 0x1234;
  auto set = [](DriveLayoutEntry& e, std::uint64_t start, std::uint64_t len, std::uint8_t type) {
    e.StartingOffset = start * 512;
    e.PartitionLength = len * 512;
    e.PartitionType = type;
    e.RewritePartition = 1;
  };
  const std::uint64_t ext = 2048, step = 1024;
  set(l->PartitionEntry[0], ext, step * (logicals + 1), 0x05);
  for (std::uint32_t i = 0; i < logicals; ++i) {
    const std::uint64_t ebr = ext + i * step;
    set(l->PartitionEntry[4 + 4 * i], ebr + 63, step - 63, 0x83);
    if (i + 1 < logicals) set(l->PartitionEntry[4 + 4 * i + 1], ebr + step, step, 0x05);
  }
  SetDriveLayout(&disk, ZYNK_GetMemoryManager(), l);
  std::free(l);
  TimeScans(state, &disk);
}
BENCHMARK(BM_ScanMbrChain)->Arg(16)->Arg(256);

void BM_Crc32(benchmark::State& state) {
  std::vector<std::uint8_t> data(16384, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(Crc32(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_Crc32);

}  // namespace

BENCHMARK_MAIN();
