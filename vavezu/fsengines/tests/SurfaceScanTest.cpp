// The bad-sector scan over a fault-injecting memory disk.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bio/TestDisks.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/core/SurfaceScan.h"

namespace {

class ScanOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = m_disks.AddFaultyMemory(8192);
    m_mem = d.mem;
    m_faulty = d.faulty;
    m_disks.Start();
    ASSERT_EQ(GetDriveParameters(0x80, &m_drive, 0), 0u);
  }
  void TearDown() override { FsSettings().surfaceWriteCheck = 0; }
  std::shared_ptr<bio::CMemoryDisk> m_mem;
  std::shared_ptr<bio::CFaultyDisk> m_faulty;
  CCoreDisks m_disks;
  DriveParams m_drive{};
};

TEST_F(ScanOnDisk, BadSectorsReachTheCallbackByIndex) {
  EXPECT_EQ(ScanBadSectors(&m_drive, 100, 0, nullptr), 0u);
  // 300 sectors from 1000: three pieces, the bad ones in the first and last.
  m_faulty->AddBadSector(1010);
  m_faulty->AddBadSector(1290);
  std::vector<std::uint64_t> bad;
  EXPECT_EQ(ScanBadSectors(&m_drive, 1000, 300, [&](std::uint64_t i) { bad.push_back(i); return 0u; }), 0u);
  EXPECT_EQ(bad, (std::vector<std::uint64_t>{10, 290}));
  // Without a callback the scan stops at the first bad piece; a callback's
  // answer stops it too.
  EXPECT_EQ(ScanBadSectors(&m_drive, 1000, 300, nullptr), 128u);
  EXPECT_EQ(ScanBadSectors(&m_drive, 1000, 300, [](std::uint64_t) { return 16u; }), 16u);
  EXPECT_EQ(SurfaceTest(0x80, 1000, 300), 128u);
  EXPECT_EQ(SurfaceTest(0x85, 0, 10), 1u);
}

TEST_F(ScanOnDisk, TheWriteCheckKeepsTheContents) {
  std::vector<std::uint8_t> before(200 * 512);
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<std::uint8_t>(i % 251);
  m_mem->Poke(2000 * 512, before.data(), before.size());
  FsSettings().surfaceWriteCheck = 1;
  const int writes = m_faulty->writes();
  EXPECT_EQ(ScanBadSectors(&m_drive, 2000, 200, nullptr), 0u);
  EXPECT_GT(m_faulty->writes(), writes);
  // A sector that reads back differently from what was written is bad, and
  // still holds what it held.
  m_faulty->FlipBitAtRead(m_faulty->reads() + 2, 7, 0);
  EXPECT_EQ(ScanBadSectors(&m_drive, 2000, 200, nullptr), 128u);
  std::vector<std::uint8_t> after(before.size());
  m_mem->Peek(2000 * 512, after.data(), after.size());
  EXPECT_EQ(after, before);
}

}  // namespace
