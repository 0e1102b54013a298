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
