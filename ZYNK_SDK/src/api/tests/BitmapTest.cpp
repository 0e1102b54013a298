#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "ZYNK_SDK/src/api/Bitmap.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"

namespace {

TEST(Bitmap, RangesRunsAndCounts) {
  std::vector<std::uint8_t> b(16, 0);
  ZYNK::SetBitRange(b.data(), 3, 30);
  EXPECT_EQ(b[0], 0xF8);
  EXPECT_TRUE(ZYNK::IsBitRangeSet(b.data(), 3, 30));
  EXPECT_FALSE(ZYNK::IsBitRangeSet(b.data(), 2, 30));
  EXPECT_EQ(ZYNK::CountSetBits(b.data(), 0, 128), 30u);
  EXPECT_EQ(ZYNK::SetRunLength(b.data(), 5, 100), 28u);
  EXPECT_EQ(ZYNK::ClearRunLength(b.data(), 33, 1000 - 905), 95u);
  ZYNK::ClearBitRange(b.data(), 10, 4);
  EXPECT_TRUE(ZYNK::IsBitRangeClear(b.data(), 10, 4));
  EXPECT_EQ(ZYNK::FindClearRun(b.data(), 128, 0, 4), 10u);
  EXPECT_EQ(ZYNK::FindClearRun(b.data(), 128, 0, 5), 33u);
  EXPECT_EQ(ZYNK::FindClearRun(b.data(), 128, 40, 4), 40u);
  EXPECT_EQ(ZYNK::FindClearRun(b.data(), 40, 36, 6), 33u);  // found again from the start
  EXPECT_EQ(ZYNK::FindClearRun(b.data(), 36, 30, 6), 0xFFFFFFFFu);  // would pass the map end
  EXPECT_EQ(ZYNK::FindClearRun(b.data(), 128, 120, 12), 33u);       // wraps to the start
  std::uint8_t r[2] = {0x01, 0x80};
  EXPECT_EQ(ZYNK::ReverseBitOrder(r, 9), 2u);
  EXPECT_EQ(r[0], 0x80);
  EXPECT_EQ(r[1], 0x01);
}

TEST(Bitmap, FreeCountHintAndLongestRun) {
  ZYNK::CBitmap bm(ZYNK_GetMemoryManager());
  ASSERT_TRUE(bm.Init(100, true));
  EXPECT_EQ(bm.GetFreeCount(), 100u);
  EXPECT_EQ(bm.GetAllocatedSize(), 16u);
  EXPECT_EQ(bm.SetBits(0, 10), 90u);
  EXPECT_EQ(bm.SetBits(5, 10), 85u);  // only the newly set bits count
  EXPECT_TRUE(bm.IsDirty());
  bm.SetBits(40, 5);
  std::uint32_t at = 0;
  EXPECT_EQ(bm.FindLongestFreeRun(&at, nullptr), 55u);
  EXPECT_EQ(at, 45u);
  EXPECT_TRUE(bm.FindFreeRun(0, 25, &at, nullptr));
  EXPECT_EQ(at, 15u);
  EXPECT_FALSE(bm.FindFreeRun(0, 90, &at, nullptr));
  EXPECT_EQ(bm.ClearBits(0, 100), 100u);
  ASSERT_TRUE(bm.Reallocate(200, false, true));
  EXPECT_EQ(bm.GetFreeCount(), 200u);
  EXPECT_FALSE(bm.AreBitsClear(150, 60));  // past the end
}

TEST(Bitmap, StoredBitmapWritesOnlyChangedChunksAndHidesTheReservation) {
  static std::vector<std::uint8_t> store(2048, 0);
  static std::map<std::uint64_t, std::uint32_t> writes;
  store[0] = 0x0F;
  auto io = [](const std::uint64_t* offset, void* buffer, std::uint32_t length, bool write, void*) -> std::uint32_t {
    if (*offset + length > store.size()) return 0xA000010C;
    if (write) {
      std::memcpy(store.data() + *offset, buffer, length);
      writes[*offset] = length;
    } else {
      std::memcpy(buffer, store.data() + *offset, length);
    }
    return 0;
  };
  ZYNK::CStoredBitmap bm(ZYNK_GetMemoryManager());
  ASSERT_EQ(bm.LoadWithChunks(2048 * 8, io, nullptr, false, 512), 0u);
  EXPECT_EQ(bm.GetFreeCount(), 2048u * 8 - 4);
  ASSERT_EQ(bm.SetReserved(100, 50), 0u);
  bm.SetBitsAndMarkDirty(600 * 8, 3);
  ASSERT_EQ(bm.Flush(io, nullptr), 0u);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes.begin()->first, 512u);
  EXPECT_EQ(store[600], 0x07);
  EXPECT_EQ(store[13], 0x00);  // the reserved range never reaches storage
  std::uint8_t copy[4];
  ASSERT_EQ(bm.ReadBytes(copy, 12, 4), 0u);
  EXPECT_EQ(copy[1], 0);
  EXPECT_FALSE(bm.AreBitsClear(100, 50));
}

}  // namespace

namespace {

std::vector<std::uint8_t> g_store;
int g_writes = 0;
std::uint32_t StoreIo(const std::uint64_t* offset, void* buffer, std::uint32_t length, bool write, void*) {
  if (*offset + length > g_store.size()) return 0xA000010C;
  if (write) {
    std::memcpy(g_store.data() + *offset, buffer, length);
    ++g_writes;
  } else {
    std::memcpy(buffer, g_store.data() + *offset, length);
  }
  return 0;
}

TEST(Bitmap, WindowedBitmapKeepsOneWindowAndCountsPerWindow) {
  const std::uint32_t bits = 20000 * 8;
  g_store.assign(20000, 0xFF);
  // A free run that crosses the boundary of the first two 4,096-byte windows.
  ZYNK::ClearBitRange(g_store.data(), 32768 - 10, 30);
  ZYNK::ClearBitRange(g_store.data(), 100000, 5);
  ZYNK::CWindowBitmap bm(ZYNK_GetMemoryManager());
  ASSERT_EQ(bm.Open(bits, StoreIo, nullptr, false, 512, 4096), 0u);
  EXPECT_TRUE(bm.IsWindowed());
  EXPECT_EQ(bm.GetFreeCount(), 35u);
  std::uint32_t at = 0;
  ASSERT_TRUE(bm.FindFreeRun(0, 20, &at, nullptr));
  EXPECT_EQ(at, 32768u - 10);
  EXPECT_EQ(bm.FindLongestFreeRun(&at, nullptr), 30u);
  EXPECT_EQ(at, 32768u - 10);
  ASSERT_TRUE(bm.FindFreeRun(110000, 5, &at, nullptr));  // found again from the start
  EXPECT_EQ(at, 32768u - 10);
  EXPECT_EQ(bm.GetFreeRunLength(32768 - 10, 100), 30u);
  EXPECT_EQ(bm.SetBits(32768 - 10, 30), 5u);
  ASSERT_TRUE(bm.FindFreeRun(0, 5, &at, nullptr));
  EXPECT_EQ(at, 100000u);
  EXPECT_EQ(bm.ClearBits(150000, 8), 13u);
  EXPECT_TRUE(bm.AreBitsClear(150000, 8));
  g_writes = 0;
  ASSERT_EQ(bm.Flush(StoreIo, nullptr), 0u);
  EXPECT_EQ(g_writes, 1);  // only the window in memory was dirty
  EXPECT_EQ(g_store[150000 / 8], 0x00);
  // A reservation is never free, yet storage never sees it.
  ASSERT_EQ(bm.SetReserved(100000, 5), 0u);
  EXPECT_FALSE(bm.FindFreeRun(0, 5, &at, nullptr) && at == 100000u);
  EXPECT_EQ(bm.ReleaseReservedTail(2), 0u);
  EXPECT_EQ(bm.GetReservedLength(), 3u);
}

TEST(Bitmap, SmallBitmapStaysWhole) {
  g_store.assign(64, 0);
  ZYNK::CWindowBitmap bm(ZYNK_GetMemoryManager());
  ASSERT_EQ(bm.Open(13, StoreIo, nullptr, true, 512, 4096), 0u);
  EXPECT_FALSE(bm.IsWindowed());
  EXPECT_EQ(bm.GetFreeCount(), 13u);
  ZYNK::CBitmap small(ZYNK_GetMemoryManager());
  ASSERT_TRUE(small.Init(13, true));
  EXPECT_EQ(small.GetAllocatedSize(), 8u);
  EXPECT_EQ(small.GetFreeCount(), 13u);
  EXPECT_TRUE(ZYNK::IsBitRangeSet(small.GetBuffer(), 13, 51));
}

TEST(Bitmap, StoredBitmapGrowsWithItsChunkMap) {
  g_store.assign(2048, 0);
  g_store[0] = 0xFF;
  ZYNK::CStoredBitmap bm(ZYNK_GetMemoryManager());
  ASSERT_EQ(bm.LoadWithChunks(512 * 8, StoreIo, nullptr, false, 512), 0u);
  const std::uint32_t small = bm.GetFootprint(true);
  bm.SetBitAndMarkDirty(9);
  ASSERT_EQ(bm.Resize(1536 * 8, false, true), 0u);
  EXPECT_EQ(bm.GetBitCount(), 1536u * 8);
  EXPECT_EQ(bm.GetFreeCount(), 1536u * 8 - 9);  // grown bits start free
  EXPECT_GT(bm.GetFootprint(true), small);
  bm.SetBitAndMarkDirty(1200 * 8);
  g_writes = 0;
  ASSERT_EQ(bm.Flush(StoreIo, nullptr), 0u);
  EXPECT_EQ(g_writes, 3);  // the changed chunk and the two grown ones
  EXPECT_EQ(g_store[1], 0x02);
  EXPECT_EQ(g_store[1200], 0x01);
  bm.ClearBitAndMarkDirty(1200 * 8);
  ASSERT_EQ(bm.Resize(100, false, true), 0u);  // shrinking keeps the head
  EXPECT_EQ(bm.GetFreeCount(), 100u - 9);
  EXPECT_FALSE(bm.IsBitSet(1200 * 8));
}

TEST(Bitmap, WindowedBitmapReopensOverGrownStorage) {
  g_store.assign(10000, 0xFF);
  ZYNK::CWindowBitmap bm(ZYNK_GetMemoryManager());
  ASSERT_EQ(bm.Open(10000 * 8, StoreIo, nullptr, false, 512, 4096), 0u);
  ASSERT_TRUE(bm.IsWindowed());
  EXPECT_EQ(bm.GetFreeCount(), 0u);
  EXPECT_EQ(bm.ClearBits(100, 20), 20u);
  ASSERT_EQ(bm.SetReserved(100, 4), 0u);
  // The caller grows the stored map (zeros: free), then the bitmap.
  g_store.resize(16000, 0x00);
  ASSERT_EQ(bm.Resize(16000 * 8, false, true), 0u);
  EXPECT_EQ(bm.GetBitCount(), 16000u * 8);
  EXPECT_EQ(g_store[12], 0x0F);  // the dirty window reached storage first
  EXPECT_EQ(g_store[13], 0x00);
  EXPECT_EQ(bm.GetFreeCount(), 16u + 6000 * 8);
  EXPECT_EQ(bm.GetReservedLength(), 4u);
  std::uint32_t at = 0;
  ASSERT_TRUE(bm.FindFreeRun(0, 1000, &at, nullptr));
  EXPECT_EQ(at, 10000u * 8);
  EXPECT_TRUE(bm.AreBitsSet(100, 4));
  EXPECT_GE(bm.GetCounters().writes, 1u);
  EXPECT_GT(bm.GetFootprint(true), 4096u);
  ZYNK::CWindowBitmap whole(ZYNK_GetMemoryManager());
  g_store.assign(64, 0);
  ASSERT_EQ(whole.Open(100, StoreIo, nullptr, false, 512, 4096), 0u);
  ASSERT_FALSE(whole.IsWindowed());
  ASSERT_EQ(whole.Resize(300, false, true), 0u);
  EXPECT_EQ(whole.GetFreeCount(), 300u);
}

}  // namespace
