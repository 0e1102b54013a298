// Sparse bitmaps and bad-block maps, against a plain bit vector.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "bio/BadBlockMaps.h"

namespace {

constexpr std::uint64_t kPage = CPagedBitmap::kPageBits;

TEST(PagedBitmap, PagesCapacityAndEdges) {
  EXPECT_EQ(CPagedBitmap(16384).pages(), 1u);
  EXPECT_EQ(CPagedBitmap(16385).pages(), 2u);
  EXPECT_EQ(CPagedBitmap(0).pages(), 1u);
  CPagedBitmap b(16385);
  EXPECT_EQ(b.GetCapacity(), 2 * kPage);
  b.Resize(16385);
  EXPECT_EQ(b.pages(), 1u);

  CPagedBitmap one(16384);
  EXPECT_EQ(one.SetBit(16384, 1), 1u);  // beyond the last page: nothing
  EXPECT_EQ(one.GetBit(16384), 0);
  EXPECT_EQ(one.allocatedPages(), 0u);
  one.SetBit(5, 0);  // clearing creates the page
  EXPECT_EQ(one.allocatedPages(), 1u);
  EXPECT_EQ(one.SetBit(3, 1), 0x08u);
  EXPECT_EQ(one.FreeAll(), 1u);
  EXPECT_EQ(one.allocatedPages(), 0u);

  CPagedBitmap c(100000);
  c.SetRange(0, 16, 1);
  EXPECT_EQ(c.CountSet(3, 12), 10u);
  EXPECT_EQ(c.SetRange(10, 5, 0), 15u);
  EXPECT_EQ(c.CountSet(0, 99999), 11u);
}

TEST(PagedBitmap, FindRunKeepsRunsApartAcrossPagesAndSeesLateBits) {
  CPagedBitmap b(100000);
  std::uint64_t f = 0, l = 0;
  EXPECT_EQ(b.FindRun(0, 100, &f, &l), 0u);
  EXPECT_EQ(f, 101u);
  EXPECT_EQ(l, 100u);

  // Two runs that are not adjacent across the page boundary stay two runs.
  b.SetRange(16380, 4, 1);
  b.SetRange(16390, 2, 1);
  EXPECT_EQ(b.FindRun(0, 20000, &f, &l), 4u);
  EXPECT_EQ(f, 16380u);
  EXPECT_EQ(l, 16383u);
  EXPECT_EQ(b.FindRun(16384, 20000, &f, &l), 2u);
  EXPECT_EQ(f, 16390u);

  // A run that does cross the boundary is joined.
  b.SetRange(16384, 6, 1);
  EXPECT_EQ(b.FindRun(0, 20000, &f, &l), 12u);
  EXPECT_EQ(f, 16380u);
  EXPECT_EQ(l, 16391u);

  // A byte holding set bits before the search start still gives the ones after it.
  CPagedBitmap c(100);
  c.SetBit(1, 1);
  c.SetBit(6, 1);
  EXPECT_EQ(c.FindRun(3, 99, &f, &l), 1u);
  EXPECT_EQ(f, 6u);
  // The run is cut at `last`.
  c.SetRange(40, 20, 1);
  EXPECT_EQ(c.FindRun(45, 50, &f, &l), 6u);
  EXPECT_EQ(l, 50u);
}

// The first run of set bits within [first, last] in a plain vector.
std::uint64_t RefRun(const std::vector<bool>& v, std::uint64_t first, std::uint64_t last, std::uint64_t* f,
                     std::uint64_t* l) {
  for (std::uint64_t i = first; i <= last && i < v.size(); ++i) {
    if (!v[i]) continue;
    std::uint64_t j = i;
    while (j + 1 <= last && j + 1 < v.size() && v[j + 1]) ++j;
    *f = i;
    *l = j;
    return j - i + 1;
  }
  *f = last + 1;
  *l = last;
  return 0;
}

TEST(PagedBitmap, MatchesAPlainBitVector) {
  std::mt19937 rng(42);
  const std::uint64_t bits = 5 * kPage;
  CPagedBitmap b(bits);
  std::vector<bool> ref(bits);
  for (int op = 0; op < 3000; ++op) {
    const std::uint64_t start = rng() % bits;
    // Runs cluster around page boundaries, where the faults were.
    const std::uint64_t at = (rng() % 2) ? start : ((rng() % 5) * kPage + bits - 20 + rng() % 40) % bits;
    const std::uint64_t count = rng() % 64;
    const std::uint8_t value = static_cast<std::uint8_t>(rng() % 3 != 0);
    b.SetRange(at, count, value);
    for (std::uint64_t i = at; i < at + count && i < bits; ++i) ref[i] = value;
    const std::uint64_t first = rng() % bits;
    const std::uint64_t last = std::min<std::uint64_t>(bits - 1, first + rng() % (3 * kPage));
    std::uint64_t f1, l1, f2, l2;
    ASSERT_EQ(b.FindRun(first, last, &f1, &l1), RefRun(ref, first, last, &f2, &l2)) << first << ".." << last;
    ASSERT_EQ(f1, f2);
    ASSERT_EQ(l1, l2);
    std::uint64_t n = 0;
    for (std::uint64_t i = first; i <= last; ++i) n += ref[i];
    ASSERT_EQ(b.CountSet(first, last), n);
  }
}

TEST(BadBlockMaps, SlotsReplaceAndRecord) {
  std::unique_ptr<CBadBlockMaps> maps(CreateBadBlockMaps(2));
  EXPECT_EQ(maps->GetCapacity(), 2);
  CBadBlockMap* a = maps->AddMap(0, 1000);
  EXPECT_EQ(maps->GetCount(), 1);
  a->SetBit(3, 1);
  CBadBlockMap* again = maps->AddMap(0, 2000);  // same key: replaced, count kept
  EXPECT_EQ(maps->GetCount(), 1);
  EXPECT_EQ(again->GetBit(3), 0);
  maps->AddMap(1, 1000);
  maps->AddMap(7, 1000);  // full: the last slot is reused
  EXPECT_EQ(maps->GetCount(), 2);
  EXPECT_EQ(maps->Find(1), nullptr);
  EXPECT_EQ(maps->GetAt(1)->GetKey(), 7);
  EXPECT_EQ(maps->FindIndex(5), -1);

  // The engine's callback: a failed run marks it all, the retry clears good sectors.
  int answer = -1;
  EXPECT_EQ(maps->RecordDiskError(0, 100, 8, 128, &answer), 0);  // not enabled yet
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(maps->SetEnabled(1), 0);
  EXPECT_EQ(maps->SetRetry(1), 0);
  EXPECT_EQ(maps->RecordDiskError(0, 100, 8, 128, &answer), 1);
  EXPECT_EQ(answer, 1);
  for (int i = 0; i < 8; ++i) maps->RecordDiskError(0, 100 + i, 1, i == 2 ? 128 : 0, &answer);
  std::uint64_t f, l;
  EXPECT_EQ(maps->GetMap(0)->FindRun(0, 1999, &f, &l), 1u);
  EXPECT_EQ(f, 102u);
  EXPECT_EQ(maps->GetMap(0)->GetErrorCount(), 0);
  EXPECT_EQ(maps->RecordDiskError(5, 0, 1, 128, &answer), 0);  // beyond count
}

}  // namespace
