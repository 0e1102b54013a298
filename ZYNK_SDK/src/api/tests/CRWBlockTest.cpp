/*
 * Checks the block-device base class through a device that moves no data, then the file-backed
 * device on a real temporary file. The null device overrides only the transfers, the block size
 * and the block count, so the other answers are inherited ones. The file test keeps its own
 * descriptor beside the devices and uses it to grow the file, read bytes back and count allocated
 * blocks, so its steps build on each other in order.
 */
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
  // Zero and 3000, which is no power of two, have no usable shift and fall back to 9, the shift of
  // 512.
  EXPECT_EQ(ZYNK::GetLog2OfBlockSize(0), 9u);
  EXPECT_EQ(ZYNK::GetLog2OfBlockSize(3000), 9u);
  EXPECT_EQ(ZYNK::GetLog2OfBlockSize(1024), 10u);
  EXPECT_EQ(ZYNK::GetLog2OfBlockSize(65536), 16u);
}

TEST(CRWBlock, DefaultsAndScopedBlockSize) {
  CNullDevice dev;
  // The block size is 4096 at this point, so the 512 is the base's own answer and not taken from
  // GetBlockSize.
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

// The file-backed device: a window of a file, refusals before any I/O, a
// file that grows, zero writes that become holes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

TEST(CFileRWBlock, WindowBoundsGrowthAndHoles) {
  char path[] = "/tmp/zynk-filerwblock-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64 * 1024), 0);
  {
    // Bytes 4,096 to 12,287 as a device of sixteen 512-byte blocks.
    ZYNK::CFileRWBlock window(fd, false, false, 4096, 8192);
    EXPECT_EQ(window.GetNumberOfBlocks(), 16u);
    std::string data(1024, 'w');
    // Block 15 is the last of sixteen, so two blocks from there would end at 17; from 14 they end
    // exactly at 16 and pass.
    EXPECT_EQ(window.WriteBlocks(15, data.data(), 2), ZYNK::ZYNK_ERR_CANT_WRITE);  // past the window
    EXPECT_EQ(window.WriteBlocks(14, data.data(), 2), 0u);
    char back[8] = {};
    ASSERT_EQ(::pread(fd, back, 8, 4096 + 14 * 512), 8);
    EXPECT_EQ(std::string(back, 8), "wwwwwwww");
    // Block 2^56 - 1 times 512 wraps in 64 bits to 2^64 - 512, and one block more gives 0, so a
    // bounds check on the wrapped sum would pass.
    EXPECT_EQ(window.ReadBlocks(~std::uint64_t(0) / 256, data.data(), 1), ZYNK::ZYNK_ERR_CANT_READ);
    EXPECT_EQ(window.WriteBlocks(0, nullptr, 0), 0u);
  }
  {
    ZYNK::CFileRWBlock whole(path, false);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole.GetNumberOfBlocks(), 128u);
    ASSERT_EQ(::ftruncate(fd, 128 * 1024), 0);
    EXPECT_EQ(whole.GetNumberOfBlocks(), 256u);  // a file that grew is taken as it is
    whole.SetPunchZeros(true);
    std::string zeros(64 * 1024, '\0');
    std::string ones(64 * 1024, '\1');
    ASSERT_EQ(whole.WriteBlocks(128, ones.data(), 128), 0u);
    // Flushed before st_blocks is read: with delayed allocation the count could still be too low
    // to show a fall.
    ASSERT_EQ(whole.Flush(), 0u);
    struct stat before{};
    ASSERT_EQ(::fstat(fd, &before), 0);
    ASSERT_EQ(whole.WriteBlocks(128, zeros.data(), 128), 0u);
    struct stat after{};
    ASSERT_EQ(::fstat(fd, &after), 0);
    EXPECT_LT(after.st_blocks, before.st_blocks);
    std::string got(64 * 1024, 'x');
    ASSERT_EQ(whole.ReadBlocks(128, got.data(), 128), 0u);
    EXPECT_EQ(got, zeros);
  }
  ZYNK::CFileRWBlock readOnly(path, true);
  char b[512] = {};
  EXPECT_EQ(readOnly.WriteBlocks(0, b, 1), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  ZYNK::CFileRWBlock missing("/nonexistent/zynk-device", true);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.ReadBlocks(0, b, 1), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  ::close(fd);
  ::unlink(path);
}
