// The remapping device: moved units are read and written at their new
// places, in the unit size of the inner device's sectors, whatever block
// size the volume above uses.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "ZYNK_SDK/src/api/RemapRWBlock.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace {

// Memory whose 512-byte pieces are numbered by their first byte pair; it
// records each transfer as (first byte, bytes) and can fail at a block.
class CMemoryDevice : public ZYNK::CRWBlock {
 public:
  CMemoryDevice(std::uint32_t sector, std::uint32_t pieces) : m_nSector(sector), m_nBlock(sector), data(pieces * 512) {
    for (std::uint32_t i = 0; i < pieces; ++i) {
      data[512 * i] = std::uint8_t(i);
      data[512 * i + 1] = std::uint8_t(i >> 8);
    }
  }
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    return Io(first, buffer, count, false);
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    return Io(first, const_cast<void*>(buffer), count, true);
  }
  std::uint32_t GetBlockSize() override { return m_nBlock; }
  void SetBlockSize(std::uint32_t size) override { m_nBlock = size; }
  std::uint64_t GetNumberOfBlocks() override { return data.size() / m_nBlock; }
  std::uint32_t GetSectorSize() override { return m_nSector; }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> log;
  std::uint64_t failAt = ~0ULL;  // byte offset whose transfer fails

 private:
  std::uint32_t Io(std::uint64_t first, void* buffer, std::uint32_t count, bool write) {
    const std::uint64_t at = first * m_nBlock, n = std::uint64_t(count) * m_nBlock;
    log.emplace_back(at, n);
    if (at + n > data.size() || (failAt >= at && failAt < at + n)) return ZYNK::ZYNK_ERR_CANT_READ;
    if (write) std::memcpy(data.data() + at, buffer, n);
    else std::memcpy(buffer, data.data() + at, n);
    return 0;
  }
  std::uint32_t m_nSector, m_nBlock;

 public:
  std::vector<std::uint8_t> data;
};

// The numbers of the 512-byte pieces in a buffer.
std::vector<std::uint32_t> Pieces(const std::vector<std::uint8_t>& buffer) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < buffer.size(); i += 512) out.push_back(buffer[i] | (buffer[i + 1] << 8));
  return out;
}

TEST(RemapRWBlock, UnitsOfTheBlockSize) {
  CMemoryDevice inner(512, 1024);
  ZYNK::CRunArray map(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  std::vector<std::uint8_t> buffer(6 * 512);
  {
    // No map, and an empty one: the same blocks.
    ZYNK::CRemapRWBlock none(&inner, nullptr);
    ASSERT_EQ(none.ReadBlocks(98, buffer.data(), 6), 0u);
    EXPECT_EQ(Pieces(buffer), (std::vector<std::uint32_t>{98, 99, 100, 101, 102, 103}));
    ZYNK::CRemapRWBlock empty(&inner, &map);
    ASSERT_EQ(empty.ReadBlocks(98, buffer.data(), 6), 0u);
    EXPECT_EQ(Pieces(buffer), (std::vector<std::uint32_t>{98, 99, 100, 101, 102, 103}));
  }
  ASSERT_TRUE(map.Add(100, 500, 10));
  ASSERT_TRUE(map.Add(200, 200, 5));                  // onto itself
  ASSERT_TRUE(map.Add(205, ZYNK::kSparseLcn, 5));     // a hole stays
  ZYNK::CRemapRWBlock remap(&inner, &map);
  EXPECT_EQ(remap.GetUnitShift(), 9u);
  inner.log.clear();
  ASSERT_EQ(remap.ReadBlocks(98, buffer.data(), 6), 0u);
  EXPECT_EQ(Pieces(buffer), (std::vector<std::uint32_t>{98, 99, 500, 501, 502, 503}));
  EXPECT_EQ(inner.log, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{98 * 512, 1024}, {500 * 512, 2048}}));
  ASSERT_EQ(remap.ReadBlocks(198, buffer.data(), 6), 0u);
  EXPECT_EQ(Pieces(buffer), (std::vector<std::uint32_t>{198, 199, 200, 201, 202, 203}));
  // A write lands where a read finds it.
  std::vector<std::uint8_t> one(512, 0);
  one[0] = 0x77;
  ASSERT_EQ(remap.WriteBlocks(109, one.data(), 1), 0u);
  EXPECT_EQ(inner.data[509 * 512], 0x77);
  EXPECT_EQ(inner.data[109 * 512], 109);
  // Units beyond 32 bits cannot be mapped.
  EXPECT_EQ(remap.ReadBlocks(1ULL << 32, buffer.data(), 1), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
}

TEST(RemapRWBlock, SmallUnitsUnderLargeBlocks) {
  // 512-byte units under 4 KiB blocks: one block is read unit by unit from
  // where the map puts its pieces, then the block size is back.
  CMemoryDevice inner(512, 1024);
  inner.SetBlockSize(4096);
  ZYNK::CRunArray map(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  ASSERT_TRUE(map.Add(10, 700, 3));
  ZYNK::CRemapRWBlock remap(&inner, &map);
  std::vector<std::uint8_t> block(4096);
  ASSERT_EQ(remap.ReadBlocks(1, block.data(), 1), 0u);
  EXPECT_EQ(Pieces(block), (std::vector<std::uint32_t>{8, 9, 700, 701, 702, 13, 14, 15}));
  EXPECT_EQ(inner.GetBlockSize(), 4096u);
  for (const auto& t : inner.log) EXPECT_EQ(t.second % 512, 0u);
  // An inner error ends the transfer; the block size is restored too.
  inner.failAt = 700 * 512;
  EXPECT_EQ(remap.ReadBlocks(1, block.data(), 1), ZYNK::ZYNK_ERR_CANT_READ);
  EXPECT_EQ(inner.GetBlockSize(), 4096u);
}

TEST(RemapRWBlock, LargeUnitsOverSmallBlocks) {
  // 4 KiB sectors are the units; the volume reads 512-byte blocks.
  CMemoryDevice inner(4096, 8 * 64);
  inner.SetBlockSize(512);
  ZYNK::CRunArray map(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  ASSERT_TRUE(map.Add(2, 50, 1));
  ZYNK::CRemapRWBlock remap(&inner, &map);
  EXPECT_EQ(remap.GetUnitShift(), 12u);
  std::vector<std::uint8_t> buffer(12 * 512);
  // Blocks 20-31: the second half of unit 2 (moved to 50), then unit 3.
  ASSERT_EQ(remap.ReadBlocks(20, buffer.data(), 12), 0u);
  EXPECT_EQ(Pieces(buffer), (std::vector<std::uint32_t>{404, 405, 406, 407, 24, 25, 26, 27, 28, 29, 30, 31}));
  EXPECT_EQ(inner.GetBlockSize(), 512u);
}

}  // namespace
