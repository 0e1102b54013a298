#include "common/HandleTable.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
constexpr std::uint32_t kA = zkind::Make(zkind::kTest, 1);
constexpr std::uint32_t kB = zkind::Make(zkind::kTest, 2);

TEST(HandleTable, LookupChecksKindAndLiveness) {
  auto& t = CHandleTable::Instance();
  int a = 1, b = 2;
  ZHandle ha = t.Add(&a, kA);
  ZHandle hb = t.Add(&b, kB);
  ASSERT_NE(ha, kNullHandle);
  ASSERT_NE(ha, hb);
  EXPECT_EQ(t.Get<int>(ha, kA), &a);
  EXPECT_EQ(t.Get<int>(ha, kB), nullptr) << "wrong kind must be refused";
  EXPECT_EQ(t.GetDomain<int>(hb, zkind::kTest), &b);
  EXPECT_EQ(t.GetDomain<int>(hb, zkind::kModel), nullptr) << "foreign domain must be refused";
  EXPECT_EQ(t.Lookup(kNullHandle, kA), nullptr);
  EXPECT_EQ(t.Lookup(0xDEADBEEF, kA), nullptr) << "a never-issued handle is foreign";
  EXPECT_TRUE(t.Remove(ha));
  EXPECT_FALSE(t.Remove(ha));
  EXPECT_EQ(t.Lookup(ha, kA), nullptr) << "stale handle must be refused";
  t.RemoveObject(&b);
  EXPECT_FALSE(t.IsLive(hb));
}

TEST(HandleTable, FreedValuesAreNotReusedBeforeWrap) {
  auto& t = CHandleTable::Instance();
  int x = 0;
  ZHandle first = t.Add(&x, kA);
  t.Remove(first);
  for (int i = 0; i < 1000; ++i) {
    ZHandle h = t.Add(&x, kA);
    EXPECT_NE(h, first);
    t.Remove(h);
  }
}

TEST(HandleTable, WrapSkipsZeroAndLiveHandles) {
  auto& t = CHandleTable::Instance();
  int x = 0, y = 0;
  t.SetNextForTest(5);
  ZHandle live = t.Add(&x, kA);  // 5 stays live across the wrap
  EXPECT_EQ(live, 5u);
  t.SetNextForTest(0xFFFFFFFFu);
  ZHandle last = t.Add(&y, kA);
  EXPECT_EQ(last, 0xFFFFFFFFu);
  t.SetNextForTest(4);
  ZHandle h4 = t.Add(&y, kA);
  ZHandle h6 = t.Add(&y, kA);
  EXPECT_EQ(h4, 4u);
  EXPECT_EQ(h6, 6u) << "the live value 5 must be skipped";
  EXPECT_EQ(t.Get<int>(live, kA), &x);
  for (ZHandle h : {live, last, h4, h6}) t.Remove(h);
  t.SetNextForTest(0);
  EXPECT_NE(t.Add(&y, kA), kNullHandle);
  t.RemoveObject(&y);
}

TEST(HandleTable, ConcurrentAddAndRemove) {
  auto& t = CHandleTable::Instance();
  std::size_t before = t.LiveCount();
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n) {
    threads.emplace_back([&t] {
      int obj = 0;
      for (int i = 0; i < 2000; ++i) {
        ZHandle h = t.Add(&obj, kA);
        ASSERT_EQ(t.Get<int>(h, kA), &obj);
        ASSERT_TRUE(t.Remove(h));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.LiveCount(), before);
}
}  // namespace

namespace {
TEST(HandleTable, ReverseLookupFollowsRemoval) {
  auto& t = CHandleTable::Instance();
  int x = 0;
  ZHandle h = t.Add(&x, kA);
  EXPECT_EQ(t.Find(&x, kA), h);
  EXPECT_EQ(t.Find(&x, kB), kNullHandle);
  std::uint32_t kind = 0;
  EXPECT_EQ(t.FindInDomain(&x, zkind::kTest, &kind), h);
  EXPECT_EQ(kind, kA);
  EXPECT_EQ(t.FindInDomain(&x, zkind::kModel), kNullHandle);
  t.Remove(h);
  EXPECT_EQ(t.Find(&x, kA), kNullHandle);
  EXPECT_EQ(t.FindInDomain(&x, zkind::kTest), kNullHandle);
}
}  // namespace
