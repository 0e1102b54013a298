// The disk map's proportional widths: shares of the row, the remainder to
// the last block, minimum widths that the other blocks make room for.
#include <gtest/gtest.h>

#include "gui/diskmap/DiskMap.h"

namespace {

std::vector<int> Truncated(const std::vector<double>& w) {
  std::vector<int> out;
  for (double d : w) out.push_back(static_cast<int>(d));
  return out;
}

TEST(DiskMapWidths, SharesAndRemainder) {
  EXPECT_EQ(Truncated(DistributeWidths({50, 30, 20}, 400, 100, false)), (std::vector<int>{200, 120, 80}));
  // 200.5, 120.3 and 80.2 truncate to 400: the last block takes the pixel left.
  const auto w = DistributeWidths({50, 30, 20}, 401, 100, false);
  EXPECT_EQ(Truncated(w), (std::vector<int>{200, 120, 81}));
  // Compact rows: a remainder of 3 gives 2 to the last block, 1 to the one before.
  const auto c = DistributeWidths({1, 1, 1}, 12, 4, true);
  EXPECT_EQ(Truncated(c), (std::vector<int>{3, 4, 5}));
  // A total of 0 counts as 1; nothing to spread over no blocks.
  EXPECT_EQ(Truncated(DistributeWidths({0}, 10, 0, false)), (std::vector<int>{10}));
  EXPECT_TRUE(DistributeWidths({}, 10, 5, false).empty());
}

TEST(DiskMapWidths, MinimumWidthsAndTheOthersShrink) {
  // 1 sector of 1000 in 400 pixels is far below 6 + 5: it is held at 11 and
  // the others share the remaining 389 in proportion.
  const auto w = RowWidths({1, 599, 400}, {6, 6, 6}, 400, 1000, 5, false);
  EXPECT_EQ(w[0], 11.0);
  EXPECT_NEAR(w[1] + w[2], 389.0, 1.0);
  EXPECT_NEAR(w[1] / w[2], 599.0 / 400.0, 0.02);
  // An entry of size 0 has no minimum: it takes the gap and draws nothing.
  const auto z = RowWidths({0, 100}, {0, 6}, 200, 100, 5, false);
  EXPECT_EQ(z[0], 5.0);
  EXPECT_EQ(static_cast<int>(z[0]) + static_cast<int>(z[1]), 200);
  // Minimums beyond the room: every block at its minimum, past the edge.
  const auto m = RowWidths({1, 1, 1}, {6, 6, 6}, 20, 3, 5, false);
  EXPECT_EQ(Truncated(m), (std::vector<int>{11, 11, 11}));
  // Compact rows keep the plain shares.
  EXPECT_EQ(Truncated(RowWidths({1, 999}, {6, 6}, 100, 1000, 1, true)), (std::vector<int>{0, 100}));
}

}  // namespace
