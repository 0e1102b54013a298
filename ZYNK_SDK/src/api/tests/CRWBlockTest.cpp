#include <gtest/gtest.h>

#include "ZYNK_SDK/src/api/CRWBlock.h"

namespace {

class CNullDevice : public ZYNK::CRWBlock {
 public:
  std::uint32_t ReadBlocks(const std::uint64_t&, void*, std::uint32_t) override { return 0xA000010C; }
  std::uint32_t WriteBlocks(const std::uint64_t&, const void*, std::uint32_t) override { return 0; }
  std::uint32_t GetBlockSize() override { return m_size; }
  void SetBlockSize(std::uint32_t size) override { m_size = size; }
  std::uint64_t GetNumberOfBlocks() override { return 0; }
  std::uint32_t m_size = 4096;
};

TEST(CRWBlock, Log2OfBlockSize) {
  EXPECT_EQ(ZYNK::GetLog2OfBlockSize(512), 9u);
  EXPECT_EQ(ZYNK::GetLog2OfBlockSize(0), 9u);
  EXPECT_EQ(ZYNK::GetLog2OfBlockSize(3000), 9u);
  EXPECT_EQ(ZYNK::GetLog2OfBlockSize(1024), 10u);
  EXPECT_EQ(ZYNK::GetLog2OfBlockSize(65536), 16u);
}

TEST(CRWBlock, DefaultsAndScopedBlockSize) {
  CNullDevice dev;
  EXPECT_EQ(dev.GetSectorSize(), 512u);
  EXPECT_FALSE(dev.IsReadOnly());
  EXPECT_EQ(dev.Flush(), 0u);
  EXPECT_EQ(dev.SetCachePrty(5), 0u);
  EXPECT_EQ(dev.Verify(1, 1), 0u);
  {
    ZYNK::CRWBlock::CBlockSize guard(&dev, 512);
    EXPECT_EQ(dev.GetBlockSize(), 512u);
    char buf[512];
    EXPECT_NE(dev.ReadBlocks(0, buf, 1), 0u);  // a failed transfer still restores
  }
  EXPECT_EQ(dev.GetBlockSize(), 4096u);
}

}  // namespace
