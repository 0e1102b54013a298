// The relocation maps of the defragmenters (the extent map and the table
// maps, with their tables in memory or paged onto a volume) against a plain
// per-cluster model, and the factory's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "vavezu/fat/ClusterMap.h"

namespace {

// A volume's clusters in memory, for the pages of the table maps: small
// clusters, so that a table needs many pages; clusters handed out from
// `first` on, counted as they are read and written.
class CMemoryStorage final : public CClusterMapStorage {
 public:
  CMemoryStorage(std::uint32_t first, std::uint32_t count, std::uint32_t bytes)
      : m_first(first), m_bytes(bytes), m_data(std::size_t{first + count} * bytes, 0xAB), m_taken(first + count, 0) {}
  std::uint32_t ClusterBytes() const override { return m_bytes; }
  EngineError Allocate(std::uint32_t count, ClusterRunList* runs) override {
    for (std::uint32_t c = m_first; c < m_taken.size() && count; ++c)
      if (!m_taken[c]) {
        m_taken[c] = 1;
        AppendRun(runs, c, 1);
        --count;
      }
    return count ? 0x10033u : 0u;
  }
  void Release(const ClusterRunList& runs) override {
    for (const ClusterRun& r : runs)
      for (std::uint32_t c = r.lcn; c < r.lcn + r.length; ++c) {
        m_taken[c] = 0;
        released.push_back(c);
      }
  }
  EngineError ReadCluster(std::uint32_t lcn, void* buffer) override {
    ++reads;
    std::memcpy(buffer, m_data.data() + std::size_t{lcn} * m_bytes, m_bytes);
    return 0;
  }
  EngineError WriteCluster(std::uint32_t lcn, const void* buffer) override {
    ++writes;
    std::memcpy(m_data.data() + std::size_t{lcn} * m_bytes, buffer, m_bytes);
    return 0;
  }
  bool Zero(std::uint32_t lcn) const {
    for (std::uint32_t i = 0; i < m_bytes; ++i)
      if (m_data[std::size_t{lcn} * m_bytes + i]) return false;
    return true;
  }
  std::uint32_t Taken() const { return static_cast<std::uint32_t>(std::count(m_taken.begin(), m_taken.end(), 1)); }
  int reads = 0, writes = 0;
  std::vector<std::uint32_t> released;

 private:
  std::uint32_t m_first, m_bytes;
  std::vector<std::uint8_t> m_data, m_taken;
};

std::unique_ptr<CClusterMap> Make(std::uint32_t clusters, std::uint32_t kind = 0, CClusterMapStorage* storage = nullptr) {
  CClusterMap* m = nullptr;
  EXPECT_EQ(CreateClusterMap(clusters, &m, kind, storage), 0u);
  return std::unique_ptr<CClusterMap>(m);
}

TEST(ExtentMap, MovedTwiceFollowsTheLatestPlace) {
  auto map = Make(1000);
  ClusterRunList released;
  ASSERT_EQ(map->Relocate(10, {{100, 10}}, false, &released), 0u);
  EXPECT_TRUE(released.empty());
  ASSERT_EQ(map->Relocate(100, {{200, 5}}, false, &released), 0u);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].lcn, 100u);
  EXPECT_EQ(released[0].length, 5u);
  const auto& extents = static_cast<CExtentMap*>(map.get())->Extents();
  ASSERT_EQ(extents.size(), 2u);
  EXPECT_EQ(extents.at(10).target, 200u);
  EXPECT_EQ(extents.at(10).length, 5u);
  EXPECT_EQ(extents.at(15).target, 105u);
  EXPECT_EQ(extents.at(15).length, 5u);
  ClusterRunList out;
  ASSERT_EQ(map->Translate(10, 10, false, &out), 0u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].lcn, 200u);
  EXPECT_EQ(out[0].length, 5u);
  EXPECT_EQ(out[1].lcn, 105u);
  EXPECT_EQ(out[1].length, 5u);
  std::uint32_t moved = 0;
  map->CountMoved(&moved);
  EXPECT_EQ(moved, 10u);
  // An untouched range maps to itself in one run.
  out.clear();
  ASSERT_EQ(map->Translate(300, 50, false, &out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].lcn, 300u);
  EXPECT_EQ(out[0].length, 50u);
  // Forgetting a range leaves the rest of the map.
  out.clear();
  ASSERT_EQ(map->Translate(12, 5, true, &out), 0u);
  map->CountMoved(&moved);
  EXPECT_EQ(moved, 5u);
  out.clear();
  ASSERT_EQ(map->Translate(10, 10, false, &out), 0u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].lcn, 200u);
  EXPECT_EQ(out[0].length, 2u);
  EXPECT_EQ(out[1].lcn, 12u);
  EXPECT_EQ(out[1].length, 5u);
  EXPECT_EQ(out[2].lcn, 107u);
  EXPECT_EQ(out[2].length, 3u);
}

// Contents moved away and back to their home cluster count as not moved,
// so that a map whose moves all came back reads as empty.
TEST(ExtentMap, ContentsMovedBackHomeAreNotMoved) {
  auto map = Make(100);
  ClusterRunList released, out;
  ASSERT_EQ(map->Relocate(10, {{50, 4}}, false, &released), 0u);
  ASSERT_EQ(map->Relocate(51, {{11, 2}}, false, &released), 0u);
  std::uint32_t moved = 0;
  map->CountMoved(&moved);
  EXPECT_EQ(moved, 2u);  // homes 10 and 13
  ASSERT_EQ(map->Translate(10, 4, false, &out), 0u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].lcn, 50u);
  EXPECT_EQ(out[1].lcn, 11u);
  EXPECT_EQ(out[1].length, 2u);
  EXPECT_EQ(out[2].lcn, 53u);
  ASSERT_EQ(map->Relocate(50, {{10, 1}}, false, &released), 0u);
  ASSERT_EQ(map->Relocate(53, {{13, 1}}, false, &released), 0u);
  map->CountMoved(&moved);
  EXPECT_EQ(moved, 0u);
  EXPECT_TRUE(static_cast<CExtentMap*>(map.get())->Extents().empty());
}

TEST(ExtentMap, FactoryAndArgumentChecks) {
  CClusterMap* m = nullptr;
  EXPECT_EQ(CreateClusterMap(std::uint64_t{1} << 32, &m, 0), 0x10049u);
  EXPECT_EQ(CreateClusterMap(100, nullptr, 0), 0u);
  EXPECT_EQ(CreateClusterMap(100, &m, 8), 0x10022u);
  EXPECT_EQ(m, nullptr);
  // The table maps that keep a table on the volume need a place for it.
  EXPECT_EQ(CreateClusterMap(100, &m, 5), zerr::kInvalidOpcode);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(CreateClusterMap(100, &m, 2), 0u);
  ASSERT_NE(m, nullptr);
  delete m;
  auto map = Make(100);
  ClusterRunList released, out;
  EXPECT_EQ(map->Relocate(0, {{50, 2}}, false, &released), 0x10022u);
  EXPECT_EQ(map->Relocate(95, {{10, 6}}, false, &released), 0x10022u);
  EXPECT_EQ(map->Relocate(5, {{98, 3}}, false, &released), 0x10022u);
  EXPECT_EQ(map->Translate(90, 20, false, &out), 0x10022u);
  // Requests that would leave overlapping extents change nothing: a home
  // whose contents moved away holds nothing to move, a target holding moved
  // contents is not free, and no cluster is both source and target or two
  // targets.
  ASSERT_EQ(map->Relocate(10, {{50, 4}}, false, &released), 0u);
  EXPECT_EQ(map->Relocate(11, {{60, 1}}, false, &released), 0x10022u);
  EXPECT_EQ(map->Relocate(20, {{52, 1}}, false, &released), 0x10022u);
  EXPECT_EQ(map->Relocate(20, {{21, 2}}, false, &released), 0x10022u);
  EXPECT_EQ(map->Relocate(30, {{60, 2}, {61, 1}}, false, &released), 0x10022u);
  EXPECT_EQ(static_cast<CExtentMap*>(map.get())->Extents().size(), 1u);
  out.clear();
  ASSERT_EQ(map->Translate(10, 4, false, &out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].lcn, 50u);
  char a[8] = "x", b[8] = "y";
  map->Describe(a, sizeof a, b, sizeof b);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(b[0], 0);
}

// Random moves of ranges of clusters that hold contents into free clusters,
// checked after each step against where the model says each home's
// contents lie.
class ClusterMaps : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ClusterMaps, RandomMovesMatchAPlainModel) {
  constexpr std::uint32_t kHomes = 400, kClusters = 1000;
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // The map's pages lie past the clusters the moves use.
    CMemoryStorage storage(kClusters, 200, 64);
    auto map = Make(kClusters + 200, GetParam(), &storage);
    ASSERT_TRUE(map);
    std::vector<std::uint32_t> where(kHomes);       // home -> cluster holding its contents
    std::vector<std::int64_t> holder(kClusters, -1);  // cluster -> home whose contents it holds
    for (std::uint32_t h = 1; h < kHomes; ++h) where[h] = h, holder[h] = h;
    std::uint32_t moved = 0;
    for (int step = 0; step < 150; ++step) {
      // A range of clusters that all hold contents.
      const std::uint32_t from = 1 + rng() % (kClusters - 20), len = 1 + rng() % 12;
      bool full = true;
      for (std::uint32_t i = 0; i < len; ++i) full = full && holder[from + i] >= 0;
      if (!full) continue;
      // Free targets, in up to three runs.
      ClusterRunList targets;
      std::vector<std::uint32_t> dest;
      std::uint32_t c = 1 + rng() % (kClusters - 1);
      for (std::uint32_t tries = 0; dest.size() < len && tries < 3 * kClusters; ++tries, c = c % (kClusters - 1) + 1) {
        bool taken = holder[c] >= 0;
        for (std::uint32_t i = 0; i < len; ++i) taken = taken || c == from + i;
        if (taken) continue;
        dest.push_back(c);
        ASSERT_TRUE(AppendRun(&targets, c, 1));
        if (rng() % 5 == 0) c += rng() % 7;
      }
      if (dest.size() < len) continue;
      ClusterRunList released;
      ASSERT_EQ(map->Relocate(from, targets, false, &released), 0u);
      std::uint32_t expectReleased = 0;
      for (std::uint32_t i = 0; i < len; ++i) {
        const std::uint32_t s = from + i, d = dest[i];
        const auto h = static_cast<std::uint32_t>(holder[s]);
        if (h != s) ++expectReleased;
        holder[s] = -1;
        holder[d] = h;
        where[h] = d;
      }
      std::uint32_t got = 0;
      for (const ClusterRun& r : released) got += r.length;
      EXPECT_EQ(got, expectReleased);
      for (std::uint32_t h = 1; h < kHomes; ++h) {
        ClusterRunList out;
        ASSERT_EQ(map->Translate(h, 1, false, &out), 0u);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].lcn, where[h]) << "home " << h << " step " << step;
      }
      moved = 0;
      for (std::uint32_t h = 1; h < kHomes; ++h) moved += where[h] != h;
      std::uint32_t counted = 0;
      map->CountMoved(&counted);
      ASSERT_EQ(counted, moved);
    }
    // The whole home range in one translation gives the same places.
    ClusterRunList out;
    ASSERT_EQ(map->Translate(1, kHomes - 1, true, &out), 0u);
    std::uint32_t h = 1;
    for (const ClusterRun& r : out)
      for (std::uint32_t i = 0; i < r.length; ++i, ++h) ASSERT_EQ(r.lcn + i, where[h]);
    EXPECT_EQ(h, kHomes);
    std::uint32_t left = 1;
    map->CountMoved(&left);
    EXPECT_EQ(left, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClusterMaps, ::testing::Values(0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& i) {
                           return "kind" + std::to_string(i.param);
                         });

// The same moves give the same answers with the reverse table added part
// way (the defragmenter's second analysis), and without it the home of
// moved contents is found by the search.
TEST(TableMap, ReverseTableAddedOrMissingGivesTheSameAnswers) {
  for (const std::uint32_t kind : {2u, 3u, 5u, 7u}) {
    SCOPED_TRACE(kind);
    CMemoryStorage storage(200, 100, 32);
    auto map = Make(300, kind, &storage);
    ASSERT_TRUE(map);
    ClusterRunList released;
    ASSERT_EQ(map->Relocate(10, {{100, 10}}, false, &released), 0u);
    ASSERT_EQ(map->Init(1, kind), 0u);  // a fresh map, with the reverse table where the kind has one
    ASSERT_EQ(map->Relocate(10, {{100, 10}}, false, &released), 0u);
    ASSERT_EQ(map->Relocate(100, {{150, 5}}, true, &released), 0u);
    ClusterRunList out;
    ASSERT_EQ(map->Translate(10, 10, false, &out), 0u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].lcn, 150u);
    EXPECT_EQ(out[0].length, 5u);
    EXPECT_EQ(out[1].lcn, 105u);
    EXPECT_EQ(out[1].length, 5u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].lcn, 100u);
    EXPECT_EQ(released[0].length, 5u);
    std::uint32_t moved = 0;
    map->CountMoved(&moved);
    EXPECT_EQ(moved, 10u);
    // Moved back home: no longer moved.
    ASSERT_EQ(map->Relocate(150, {{10, 5}}, true, &released), 0u);
    map->CountMoved(&moved);
    EXPECT_EQ(moved, 5u);
    out.clear();
    ASSERT_EQ(map->Translate(10, 10, true, &out), 0u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].lcn, 10u);
    EXPECT_EQ(out[1].lcn, 105u);
    map->CountMoved(&moved);
    EXPECT_EQ(moved, 0u);
    // A home whose contents lie elsewhere has nothing to move; a target
    // that holds moved contents is not free.
    ASSERT_EQ(map->Relocate(20, {{120, 2}}, false, &released), 0u);
    EXPECT_EQ(map->Relocate(20, {{130, 1}}, false, &released), 0x10022u);
    EXPECT_EQ(map->Relocate(30, {{121, 1}}, false, &released), 0x10022u);
    EXPECT_EQ(map->Translate(290, 20, false, &out), 0x10022u);
    EXPECT_EQ(map->Translate(5, 0, false, &out), 0x10022u);
    EXPECT_EQ(map->Relocate(0, {{130, 1}}, false, &released), 0x10022u);
  }
}

// A table on the volume: its pages take free clusters, start as zeros, and
// when the defragmenter moves one of them the map follows its page there
// instead of recording a move.
TEST(TableMap, PagesOnTheVolumeFollowTheirClusters) {
  // 40 clusters of 16-byte pages: four entries a page, ten pages.
  CMemoryStorage storage(1, 39, 16);
  auto map = Make(40, 5, &storage);
  ASSERT_TRUE(map);
  EXPECT_EQ(storage.Taken(), 10u);
  std::vector<std::uint8_t> bitmap(5, 0);
  map->MarkStorage(true, bitmap.data());
  std::vector<std::uint32_t> pages;
  for (std::uint32_t c = 0; c < 40; ++c)
    if ((bitmap[c / 8] >> (c % 8)) & 1) pages.push_back(c);
  ASSERT_EQ(pages.size(), 10u);
  for (std::uint32_t c : pages) EXPECT_TRUE(storage.Zero(c)) << c;
  ASSERT_EQ(pages.front(), 1u);
  // The defragmenter copied page cluster 1 to 30 and tells the map.
  ClusterRunList released;
  map->SetStorageView(false);
  ASSERT_EQ(map->Relocate(1, {{30, 1}}, false, &released), 0u);
  std::uint32_t moved = 1;
  map->CountMoved(&moved);
  EXPECT_EQ(moved, 0u) << "a page's move is no move of contents";
  std::fill(bitmap.begin(), bitmap.end(), 0);
  map->MarkStorage(true, bitmap.data());
  EXPECT_FALSE(bitmap[0] & 0x02);
  EXPECT_TRUE((bitmap[30 / 8] >> (30 % 8)) & 1);
  // Contents moves are kept in the pages, written only when a page changes.
  const int writes = storage.writes;
  ASSERT_EQ(map->Relocate(12, {{35, 2}}, false, &released), 0u);
  ASSERT_EQ(map->FlushRange(0, 40), 0u);
  EXPECT_GT(storage.writes, writes);
  ClusterRunList out;
  ASSERT_EQ(map->Translate(12, 2, false, &out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].lcn, 35u);
  map.reset();
  // The pages' clusters go back with the map: where they lie now.
  std::sort(storage.released.begin(), storage.released.end());
  std::vector<std::uint32_t> expected(pages.begin() + 1, pages.end());
  expected.push_back(30);
  EXPECT_EQ(storage.released, expected);
}

}  // namespace
