#include "engine/model/DriverGlue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(PackedArray, ThreeBitEntriesCrossBytes) {
  std::vector<std::uint8_t> bytes(8, 0);
  CPackedArray a(5, bytes.data(), 20);
  EXPECT_EQ(a.BitsPerEntry(), 3u);
  for (std::uint32_t i = 0; i < 20; ++i) a.Set(i, i % 5);
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(a.Get(i), i % 5) << i;
  EXPECT_EQ(CPackedArray(2, bytes.data(), 1).BitsPerEntry(), 1u);
}

TEST(BlockStatusMap, CellsFollowTheBitmapAndHighlight) {
  // 16 clusters in 4 cells of 4: free, used, mixed, free.
  std::vector<std::uint8_t> bitmap = {0xF0, 0x01};
  std::vector<std::uint8_t> cells(2, 0);
  CBlockStatusMap map;
  EXPECT_EQ(map.Update(0, 16), 1) << "no cells yet";
  map.AttachSource(16, bitmap.data());
  map.AttachCells(4, cells.data());
  ASSERT_EQ(map.Update(0, 15), 0);
  EXPECT_EQ(map.ClustersPerCell(), 4u);
  EXPECT_EQ(map.CellStatus(0), kCellFree);
  EXPECT_EQ(map.CellStatus(1), kCellUsed);
  EXPECT_EQ(map.CellStatus(2), kCellMixed);
  EXPECT_EQ(map.CellStatus(3), kCellFree);

  BlockHighlight h{};
  h.firstStart = 14;
  h.length = 1;
  h.flags = 1;
  ASSERT_EQ(map.SetHighlight(&h), 0);
  EXPECT_EQ(map.CellStatus(3), kCellFirstRange) << "a free cell overlapping the first range";
  h.flags = 0;
  ASSERT_EQ(map.SetHighlight(&h), 0);
  EXPECT_EQ(map.CellStatus(3), kCellFree) << "clearing the flags redraws the old range";
  EXPECT_EQ(map.SetHighlight(nullptr), 1);
}

TEST(NameQueue, FirstInFirstOut) {
  CNameQueue q;
  char dest[16];
  std::memset(dest, 'x', sizeof dest);
  EXPECT_FALSE(q.Pop(dest));
  EXPECT_EQ(dest[0], 'x') << "an empty pop leaves the destination untouched";
  ASSERT_NE(q.Push("alpha", 5), nullptr);
  ASSERT_NE(q.Push("be", 2), nullptr);
  EXPECT_EQ(q.PeekLength(), 5u);
  ASSERT_TRUE(q.Pop(dest));
  EXPECT_STREQ(dest, "alpha");
  EXPECT_EQ(dest[6], 0);
  ASSERT_TRUE(q.Pop(dest));
  EXPECT_STREQ(dest, "be");
  EXPECT_TRUE(q.Empty());
  q.Push("left", 4);  // freed by the destructor
}
}  // namespace
