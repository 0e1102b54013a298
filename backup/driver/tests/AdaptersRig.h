#pragma once
// The driver adapters' tests: the shared disk (make_adapters_disk.sh) served
// by the block layer, driver instances over its partitions, and the real
// tools' view of its volumes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "backup/driver/PartitionRWBlock.h"
#include "bio/BlockDevices.h"
#include "engine/core/Progress.h"
#include "tests/fixtures/Fixtures.h"

namespace adapters {

using testrig::Fs;
using testrig::PartSpan;

inline constexpr const char* kDiskFixture = "adapters-disk";
// Its partitions, in table order.
enum : int { kFat16Source = 0, kNtfsSource = 1, kFat32Empty = 2, kNtfsEmpty = 3 };
inline constexpr Fs kPartFs[4] = {Fs::kFat16, Fs::kNtfs, Fs::kFat32, Fs::kNtfs};

// What reached the display: percentages, log lines with their progress
// flag, pass-through events, and the confirmations of a stop.
class CRecordingSink final : public CProgressSink {
 public:
  std::vector<float> operation, sub;
  std::vector<std::pair<std::string, std::uint32_t>> lines;
  std::vector<std::uint32_t> notified;  // event, handle
  int confirm = 0;                      // the user's answer to "stop?"
  int confirmations = 0;
  int Confirm(std::int32_t, std::int32_t, std::int32_t) override {
    ++confirmations;
    return confirm;
  }
  void SetOperationPercent(float percent, std::uint32_t*) override { operation.push_back(percent); }
  void SetSubPercent(float percent) override { sub.push_back(percent); }
  EngineError Log(std::int32_t, std::int32_t, const char* text, std::uint32_t flag) override {
    lines.emplace_back(text ? text : "", flag);
    return 0;
  }
  EngineError Notify(std::uint32_t event, std::uint32_t, std::uint32_t handle, const char*) override {
    notified.push_back(event);
    notified.push_back(handle);
    return 0;
  }
  bool Shows(const std::string& text) const {
    for (const auto& l : lines)
      if (l.first == text) return true;
    return false;
  }
};

// A mounted driver instance over one partition of a served disk.
struct Mounted {
  std::unique_ptr<CPartitionRWBlock> device;
  ZYNK::CZYNK* zynk = nullptr;
  std::uint32_t type = 0;
  ~Mounted() { delete zynk; }
};

class AdaptersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CloseBlockDevices();
    unsetenv("ZDISK_IMAGES");
  }

  // A private copy of the shared disk, served as disk 0.
  void UseDiskCopy() {
    m_image = testrig::PrivateCopy(kDiskFixture, m_dir, "disk.img");
    ASSERT_FALSE(m_image.empty());
    Serve({m_image});
  }
  // The shared disk itself, for tests that only read it.
  void UseSharedDisk() {
    m_image = testrig::SharedImage(kDiskFixture);
    ASSERT_FALSE(m_image.empty());
    Serve({m_image});
  }
  void Serve(const std::vector<std::string>& images) {
    std::string list;
    for (const std::string& i : images) list += (list.empty() ? "" : ":") + i;
    setenv("ZDISK_IMAGES", list.c_str(), 1);
    ASSERT_EQ(InitBlockDevices(0), 0u);
    m_parts = testrig::ListPartitions(images[0]);
  }

  // The partition's device on disk 0 (0x80).
  std::unique_ptr<CPartitionRWBlock> Device(int part, bool readOnly) {
    auto d = std::make_unique<CPartitionRWBlock>(readOnly);
    const PartSpan& p = m_parts.at(static_cast<std::size_t>(part));
    EXPECT_EQ(d->OpenSectors(0x80, p.start, p.start + p.sectors), 0u);
    return d;
  }

  // A driver instance over the partition (the driver's own services).
  std::unique_ptr<Mounted> Mount(int part, bool readOnly) {
    auto m = std::make_unique<Mounted>();
    m->device = Device(part, readOnly);
    ZYNK::CMemoryManager* memory = ZYNK_GetMemoryManager();
    m->zynk = new (memory) ZYNK::CZYNK(memory);
    const std::uint32_t rc = m->zynk->Init(ZYNK_GetStringsService(), m->device.get(), 0xFFFFEFFFu,
                                           ZYNK_GetTimeService(), &m->type, 0);
    EXPECT_EQ(rc, 0u) << std::hex << rc;
    return m;
  }

  // The checker's verdict on a partition of the image.
  void ExpectClean(int part) {
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(m_image, m_parts.at(static_cast<std::size_t>(part)),
                                        kPartFs[part] == Fs::kNtfs ? Fs::kNtfs : Fs::kFat32, &report))
        << report;
  }

  std::uint64_t Offset(int part) const { return m_parts.at(static_cast<std::size_t>(part)).offset(); }

  testrig::TempDir m_dir;
  std::string m_image;
  std::vector<PartSpan> m_parts;
};

}  // namespace adapters
