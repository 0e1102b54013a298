// The driver's partition device: a window of one disk's sectors that no
// transfer leaves, on either side.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "backup/driver/PartitionRWBlock.h"
#include "bio/BlockDevices.h"
#include "tests/fixtures/Fixtures.h"

namespace {

std::string Pattern(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(bytes, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class PartitionRWBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_image = m_dir.File("disk.img");
    testrig::MakeImage(m_image, 64 * testrig::kMiB);
    setenv("ZDISK_IMAGES", m_image.c_str(), 1);
    ASSERT_EQ(InitBlockDevices(0), 0u);
  }
  void TearDown() override {
    CloseBlockDevices();
    unsetenv("ZDISK_IMAGES");
  }
  testrig::TempDir m_dir;
  std::string m_image;
};

TEST_F(PartitionRWBlockTest, RefusesATransferOneBlockPastItsWindow) {
  // Sectors 2048 to 6143 of the disk, its neighbours marked.
  const std::string before = Pattern(4096, 1), after = Pattern(4096, 2);
  testrig::WriteRange(m_image, 2048 * 512 - 4096, before);
  testrig::WriteRange(m_image, 6144 * 512, after);
  CPartitionRWBlock device;
  ASSERT_EQ(device.OpenSectors(0x80, 2048, 6144), 0u);
  for (const std::uint32_t blockSize : {512u, 4096u}) {
    device.SetBlockSize(blockSize);
    const std::uint64_t blocks = 4096 * 512 / blockSize;
    ASSERT_EQ(device.GetNumberOfBlocks(), blocks);
    const std::string data = Pattern(2 * blockSize, blockSize);
    std::vector<char> back(2 * blockSize);
    // The last block is the window's; one further is not, not even as the
    // tail of a longer transfer.
    ASSERT_EQ(device.WriteBlocks(blocks - 1, data.data(), 1), 0u);
    EXPECT_EQ(device.WriteBlocks(blocks, data.data(), 1), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    EXPECT_EQ(device.WriteBlocks(blocks - 1, data.data(), 2), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    EXPECT_EQ(device.ReadBlocks(blocks - 1, back.data(), 2), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    EXPECT_EQ(device.ReadBlocks(blocks, back.data(), 1), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    // A block number whose sector would wrap round to the window's start.
    EXPECT_EQ(device.WriteBlocks(~0ull / 8 + 1, data.data(), 1), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    ASSERT_EQ(device.ReadBlocks(blocks - 1, back.data(), 1), 0u);
    EXPECT_EQ(std::string(back.data(), blockSize), data.substr(0, blockSize));
    EXPECT_EQ(testrig::ReadRange(m_image, 6144 * 512 - blockSize, blockSize), data.substr(0, blockSize));
  }
  ASSERT_EQ(device.Flush(), 0u);
  EXPECT_EQ(testrig::ReadRange(m_image, 2048 * 512 - 4096, 4096), before);
  EXPECT_EQ(testrig::ReadRange(m_image, 6144 * 512, 4096), after);
}

TEST_F(PartitionRWBlockTest, OpensOnlyWindowsInsideTheDisk) {
  CPartitionRWBlock device;
  const std::uint64_t sectors = 64 * 2048;
  EXPECT_EQ(device.OpenSectors(0x80, 100, sectors + 1), 69642u);
  EXPECT_EQ(device.OpenSectors(0x80, 100, 100), 69642u);
  EXPECT_NE(device.OpenSectors(0x81, 0, 8), 0u);
  EXPECT_EQ(device.GetBlockSize(), 0u);
  std::vector<char> buffer(512);
  EXPECT_EQ(device.ReadBlocks(0, buffer.data(), 1), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  ASSERT_EQ(device.OpenSectors(0x80, sectors - 8, sectors), 0u);
  EXPECT_EQ(device.GetNumberOfBlocks(), 8u);
  CPartitionRWBlock readOnly(true);
  ASSERT_EQ(readOnly.OpenSectors(0x80, 0, 8), 0u);
  EXPECT_EQ(readOnly.WriteBlocks(0, buffer.data(), 1), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
}

}  // namespace
