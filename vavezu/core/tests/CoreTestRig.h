#pragma once
// Disks for the core's tests: image files or memory disks served to the
// block layer, each optionally behind a fault-injecting wrapper, and an
// in-memory CMOS, so nothing outside the test's folder is touched.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "bio/TestDisks.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"

class CCoreDisks {
 public:
  CCoreDisks() { bio::SetCmos(&m_cmos); }
  ~CCoreDisks() {
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
    bio::SetCmos(nullptr);
    RestartForgetState();
  }
  CCoreDisks(const CCoreDisks&) = delete;
  CCoreDisks& operator=(const CCoreDisks&) = delete;

  // An image file as the next disk; with faulty, behind a fault injector.
  std::shared_ptr<bio::CFaultyDisk> AddImage(const std::string& path, bool faulty = false) {
    std::shared_ptr<bio::IDiskDevice> dev(bio::CFdDiskDevice::Open(path).release());
    EXPECT_TRUE(dev) << path;
    std::shared_ptr<bio::CFaultyDisk> wrapper;
    if (faulty) {
      wrapper = std::make_shared<bio::CFaultyDisk>(dev);
      dev = wrapper;
    }
    m_source.Add("disk" + std::to_string(m_count++), dev);
    return wrapper;
  }
  // Serves no disk until the next Add.
  void Clear() {
    CloseBlockDevices();
    m_source = bio::CTestDiskSource();
    m_count = 0;
  }
  void AddDevice(std::shared_ptr<bio::IDiskDevice> dev) { m_source.Add("disk" + std::to_string(m_count++), dev); }
  // A memory disk behind a fault injector as the next disk.
  struct FaultyMemory {
    std::shared_ptr<bio::CMemoryDisk> mem;
    std::shared_ptr<bio::CFaultyDisk> faulty;
  };
  FaultyMemory AddFaultyMemory(std::uint64_t sectors) {
    FaultyMemory d{std::make_shared<bio::CMemoryDisk>(sectors), nullptr};
    d.faulty = std::make_shared<bio::CFaultyDisk>(d.mem);
    AddDevice(d.faulty);
    return d;
  }

  // A power loss and the next start on a memory disk: the layer and the
  // core forget all but the disk and the CMOS, and the disk is served
  // behind a fresh fault injector, crashing at write crashAt when non-zero.
  std::shared_ptr<bio::CFaultyDisk> BootMemory(std::shared_ptr<bio::CMemoryDisk> mem, int crashAt) {
    Clear();
    RestartForgetState();
    FsClearDataChanged();
    auto faulty = std::make_shared<bio::CFaultyDisk>(mem);
    if (crashAt) faulty->CrashAtWrite(crashAt);
    AddDevice(faulty);
    Start();
    return faulty;
  }

  void Start() {
    CloseBlockDevices();
    bio::SetDiskSource(&m_source);
    ASSERT_EQ(InitBlockDevices(127), 0u);
  }
  // A power loss: the layer and the core forget everything but the disks
  // and the CMOS; the next start serves the same files without faults.
  void Reboot(const std::vector<std::string>& images) {
    Clear();
    RestartForgetState();
    for (const auto& i : images) AddImage(i);
    Start();
  }

  bio::CMemoryCmos m_cmos;

 private:
  bio::CTestDiskSource m_source;
  int m_count = 0;
};

// An image file as a memory disk (its zero stretches left unwritten), so a
// test that cuts power at many writes pays no disk flushes and starts each
// round from a copy.
inline std::shared_ptr<bio::CMemoryDisk> MemoryDiskOf(const std::string& image) {
  std::ifstream in(image, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(in.good()) << image;
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  auto mem = std::make_shared<bio::CMemoryDisk>(size / 512);
  in.seekg(0);
  std::vector<char> chunk(1 << 20);
  for (std::uint64_t at = 0; at < size; at += chunk.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
    in.read(chunk.data(), static_cast<std::streamsize>(n));
    bool zero = true;
    for (std::size_t i = 0; i < n && zero; ++i) zero = chunk[i] == 0;
    if (!zero) mem->Poke(at, chunk.data(), n);
  }
  return mem;
}

inline std::vector<std::uint8_t> ReadSectors(std::uint8_t bios, std::uint64_t first, std::uint32_t count) {
  std::vector<std::uint8_t> data(std::size_t{count} * 512);
  DriveParams dp{};
  EXPECT_EQ(GetDriveParameters(bios, &dp, 0), 0u);
  EXPECT_EQ(AbsRW(0, &dp, first, count, data.data()), 0u);
  return data;
}

inline void WriteSectors(std::uint8_t bios, std::uint64_t first, const std::vector<std::uint8_t>& data) {
  DriveParams dp{};
  ASSERT_EQ(GetDriveParameters(bios, &dp, 0), 0u);
  ASSERT_EQ(AbsRW(bio::kAbsWrite, &dp, first, static_cast<std::uint32_t>(data.size() / 512),
                  const_cast<std::uint8_t*>(data.data())),
            0u);
}

// The user's yes to the disk layer's question whether to stop, while it lives.
class CCancelConfirmed {
 public:
  CCancelConfirmed() { bio::SetEngineHooks(&m_hooks); }
  ~CCancelConfirmed() { bio::SetEngineHooks(nullptr); }
  CCancelConfirmed(const CCancelConfirmed&) = delete;
  CCancelConfirmed& operator=(const CCancelConfirmed&) = delete;

 private:
  struct CHooks : bio::IEngineHooks {
    std::uint32_t CallCritAns(std::uint32_t question, std::uint32_t) override {
      return question == bio::kQuestionCancel ? 1 : 0;
    }
  } m_hooks;
};

// The write points of a power-loss test: points spread evenly over a job's
// total writes, every shards-th of them from shard on; body gets the write
// the power is lost at. Stops at the first fatal failure.
template <typename Body>
void ForEachPowerCut(int shard, int shards, int points, int total, Body body) {
  for (int point = shard; point < points; point += shards) {
    const int cut = 1 + static_cast<int>(std::int64_t{point} * (total - 1) / (points - 1));
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(total));
    body(cut);
    if (::testing::Test::HasFatalFailure()) return;
  }
}
