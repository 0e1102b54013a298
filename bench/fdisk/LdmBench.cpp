// Throughput of dynamic volumes over image files: striped and RAID-5 reads,
// RAID-5 writes (each reads the other data columns for the parity).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "fdisk/src/LdmApi.h"
#include "tests/ldm/LdmFixture.h"

namespace {

class CFileBlock final : public CFDiskDevice {
 public:
  explicit CFileBlock(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR)) {
    m_size = static_cast<std::uint64_t>(::lseek(m_fd, 0, SEEK_END));
  }
  ~CFileBlock() { ::close(m_fd); }
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    const std::size_t n = static_cast<std::size_t>(count) * m_block;
    return ::pread(m_fd, buffer, n, static_cast<off_t>(first * m_block)) == static_cast<ssize_t>(n)
               ? 0
               : ZYNK::ZYNK_ERR_CANT_READ;
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    const std::size_t n = static_cast<std::size_t>(count) * m_block;
    return ::pwrite(m_fd, buffer, n, static_cast<off_t>(first * m_block)) == static_cast<ssize_t>(n)
               ? 0
               : ZYNK::ZYNK_ERR_CANT_WRITE;
  }
  std::uint32_t GetBlockSize() override { return m_block; }
  void SetBlockSize(std::uint32_t size) override { m_block = size; }
  std::uint64_t GetNumberOfBlocks() override { return m_size / m_block; }
  void Release() override {}
  void SetReadOnly(std::uint8_t) override {}
  FDiskResult IoControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*) override {
    return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
  }

 private:
  int m_fd;
  std::uint64_t m_size;
  std::uint32_t m_block = 512;
};

constexpr std::uint64_t kMember = 65536;  // sectors (32 MiB) per member

struct Fixture {
  std::string dir;
  std::vector<std::unique_ptr<CFileBlock>> disks;
  std::vector<DriveLayoutEx*> layouts;
  CLdmContext* context = nullptr;
  Fixture() {
    char tmpl[] = "/tmp/zfdisk-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    using ldmfix::Kind;
    ldmfix::Config c;
    c.disks = 3;
    c.diskSectors = 2 * kMember + 4096;
    c.volumes = {
        {"Striped", Kind::kStriped, 2 * kMember, 128, 2, {{0, 0, kMember, 0, 0}, {1, 0, kMember, 0, 1}}},
        {"Raid5", Kind::kRaid5, 2 * kMember, 128, 3,
         {{0, kMember, kMember, 0, 0}, {1, kMember, kMember, 0, 1}, {2, kMember, kMember, 0, 2}}},
    };
    std::vector<std::string> images;
    for (int i = 0; i < 3; ++i) images.push_back(dir + "/d" + std::to_string(i) + ".img");
    std::string error;
    if (!ldmfix::Write(c, images, &error)) std::abort();
    std::vector<CRWBlockEx*> devices;
    for (const auto& path : images) {
      disks.push_back(std::make_unique<CFileBlock>(path));
      auto* l = static_cast<DriveLayoutEx*>(std::calloc(1, DriveLayoutExSize(1)));
      l->PartitionStyle = kStyleMbr;
      l->PartitionCount = 1;
      l->PartitionEntry[0].Mbr.PartitionType = 0x42;
      layouts.push_back(l);
      devices.push_back(disks.back().get());
    }
    if (LdmOpen(devices.data(), layouts.data(), 3, ZYNK_GetMemoryManager(), &context) != 0) std::abort();
  }
  ~Fixture() {
    LdmClose(context);
    for (auto* l : layouts) std::free(l);
    for (int i = 0; i < 3; ++i) ::unlink((dir + "/d" + std::to_string(i) + ".img").c_str());
    ::rmdir(dir.c_str());
  }
  CLdmVolume* Volume(const char* name) {
    CLdmGroupEntry* g = nullptr;
    LdmGetFirstGroup(context, &g);
    CLdmVolume* v = nullptr;
    for (LdmGetFirstVolume(g, &v); v; LdmGetNextVolume(g, &v))
      if (std::strcmp(v->m_szName, name) == 0) return v;
    return nullptr;
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void Transfer(benchmark::State& state, const char* name, bool write) {
  CRWBlockEx* dev = nullptr;
  if (LdmCreateVolumeDevice(Shared().Volume(name), &dev, !write) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<std::uint8_t> buf(1 << 20, 0x5A);
  const std::uint64_t blocks = dev->GetNumberOfBlocks(), step = buf.size() / 512;
  for (auto _ : state) {
    for (std::uint64_t b = 0; b + step <= blocks; b += step) {
      const FDiskResult rc = write ? dev->WriteBlocks(b, buf.data(), static_cast<std::uint32_t>(step))
                                   : dev->ReadBlocks(b, buf.data(), static_cast<std::uint32_t>(step));
      if (rc) state.SkipWithError("transfer failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks * 512));
  dev->Release();
}

void BM_StripedRead(benchmark::State& state) { Transfer(state, "Striped", false); }
void BM_Raid5Read(benchmark::State& state) { Transfer(state, "Raid5", false); }
void BM_Raid5Write(benchmark::State& state) { Transfer(state, "Raid5", true); }
BENCHMARK(BM_StripedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raid5Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raid5Write)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
