// The engine's pieces without a disk: names, LZNT1, mapping pairs, run lists
// and bitmaps over a volume held in memory, the B-tree and index saving.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/HandleTable.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/RunNodePool.h"
#include "vavezu/ntfs/BTree.h"
#include "vavezu/ntfs/Lznt1.h"
#include "vavezu/ntfs/NtfsIndex.h"
#include "vavezu/ntfs/NtfsNames.h"
#include "vavezu/ntfs/NtfsUpcase.h"
#include "vavezu/ntfs/tests/MemoryVolume.h"

namespace {

std::vector<std::uint16_t> Utf16Units(const std::string& s) { return std::vector<std::uint16_t>(s.begin(), s.end()); }

// (LCN or all ones for sparse, length) of every run.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Runs(const CRunList& l) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const RunNode* r = l.GetFirstRun(); r; r = r->next) out.emplace_back(r->sparse ? ~0ull : r->lcn, r->length);
  return out;
}
using RunVec = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

std::vector<std::uint8_t> Pack(const CRunList& l, std::uint32_t space = 256) {
  std::vector<std::uint8_t> out(space);
  std::uint8_t* p = out.data();
  CUInt64 next(0u);
  l.PackMappingPairs(p, space, next, nullptr, false);
  out.resize(p - out.data());
  return out;
}
}  // namespace

TEST(NtfsNames, UpperCaseTable) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0x0061, 0x0041}, {0x00FF, 0x0178}, {0x00F7, 0x00F7}, {0x0131, 0x0131}, {0xFF41, 0xFF21},
      {0x1F70, 0x1FBA}, {0x10D0, 0x10D0}, {0x0430, 0x0410}, {0x1FB3, 0x1FB3}, {0x0041, 0x0041},
  };
  for (const auto& [c, u] : cases) EXPECT_EQ(NtfsUpcaseChar(c), u) << std::hex << c;
  // Backwards: a capital to its small letter (sigma to the letter of the
  // run, not the final form); what is no capital stays.
  const std::pair<std::uint16_t, std::uint16_t> lower[] = {
      {0x0041, 0x0061}, {0x00C9, 0x00E9}, {0x0178, 0x00FF}, {0x03A3, 0x03C3}, {0x0100, 0x0101},
      {0x1F08, 0x1F00}, {0x0061, 0x0061}, {0x0031, 0x0031}, {0x00D7, 0x00D7}, {0x2592, 0x2592},
  };
  for (const auto& [u, c] : lower) EXPECT_EQ(NtfsDowncaseChar(u), c) << std::hex << u;
  const auto upper = Utf16Units("CAPITAL");
  auto mixed = upper;
  mixed[3] = 'i';
  EXPECT_TRUE(NtfsIsUpcase(upper.data(), upper.size()));
  EXPECT_FALSE(NtfsIsUpcase(mixed.data(), mixed.size()));
  EXPECT_TRUE(NtfsIsUpcase(nullptr, 0));
  std::uint16_t* table = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(NtfsBuildUpcaseTable(&table, &size, false), 0u);
  EXPECT_EQ(size, 131072u);
  EXPECT_EQ(table[0x61], 0x41);
  EXPECT_EQ(table[0x10D0], 0x10D0);
  EXPECT_EQ(table[0xFF], 0x178);
  std::free(table);
  size = 0;
  EXPECT_EQ(NtfsBuildUpcaseTable(nullptr, &size, true), 0u);
  EXPECT_EQ(size, 131072u);
  const auto a = Utf16Units("Mixed.TXT");
  const auto b = Utf16Units("MIXES.txt");
  const auto c = Utf16Units("mIXED.txt");
  EXPECT_EQ(NtfsNameCompare(a.data(), a.size(), c.data(), c.size(), false), 0);
  EXPECT_NE(NtfsNameCompare(a.data(), a.size(), c.data(), c.size(), true), 0);
  EXPECT_LT(NtfsNameCompare(a.data(), 3, b.data(), 4, false), 0);  // a common prefix: the shorter first
  EXPECT_EQ(NtfsNameCompare(nullptr, 0, b.data(), 0, false), 0);
}

TEST(Lznt1, ExpandsAndRefusesMalformedTokens) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> input;
    std::uint32_t room;
    std::string expected;  // empty: result 0
  };
  const Case cases[] = {
      {"a zero header", {0x00, 0x00, 0x41}, 16, ""},
      {"a literal and a token of displacement 1, length 10", {0x03, 0xB0, 0x02, 'A', 0x07, 0x00}, 64, std::string(11, 'A')},
      {"a stored chunk larger than the destination", {0x09, 0x30, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}, 4,
       "abcd"},
      {"a back-reference before any byte", {0x02, 0xB0, 0x01, 0x00, 0x00}, 64, ""},
      {"a displacement past the chunk's start", {0x03, 0xB0, 0x02, 'A', 0x00, 0x10}, 64, ""},
      {"a token cut by the end of the chunk", {0x02, 0xB0, 0x02, 'A', 0x07}, 64, "A"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.room);
    const std::uint32_t n = NtfsDecompress(out.data(), c.room, c.input.data(), static_cast<std::uint32_t>(c.input.size()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.expected) << c.what;
  }
  std::uint8_t out[8];
  EXPECT_EQ(NtfsDecompress(out, 0, out, 8), 0u);
  EXPECT_EQ(NtfsDecompress(nullptr, 8, out, 8), 0u);
}

TEST(MappingPairs, MeasurePackAndDecode) {
  struct Case {
    const char* what;
    RunVec runs;  // (LCN, length); all ones: sparse
    std::vector<std::uint8_t> pairs;
  };
  const Case cases[] = {
      {"a length of 0x80 takes two bytes", {{0x20, 0x80}}, {0x12, 0x80, 0x00, 0x20, 0x00, 0, 0, 0}},
      {"a delta of -1 takes one byte", {{0x20, 1}, {0x1F, 1}}, {0x11, 0x01, 0x20, 0x11, 0x01, 0xFF, 0x00, 0}},
      {"a delta of 0x7F one byte, 0x80 two", {{0x10, 1}, {0x8F, 1}, {0x10F, 1}},
       {0x11, 0x01, 0x10, 0x11, 0x01, 0x7F, 0x21, 0x01, 0x80, 0x00, 0x00, 0, 0, 0, 0, 0}},
      {"after a leading sparse run the delta is absolute", {{~0ull, 4}, {0x30, 2}}, {0x01, 0x04, 0x11, 0x02, 0x30, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    CRunList l(nullptr, false);
    for (const auto& [lcn, n] : c.runs) ASSERT_EQ(l.AddRun(AsCUInt64(lcn == ~0ull ? 0 : lcn), AsCUInt64(n), lcn == ~0ull), 0u);
    EXPECT_EQ(Pack(l), c.pairs) << c.what;
    CRunList back(nullptr, false);
    ASSERT_EQ(back.DecodeMappingPairs(AsCUInt64(0), l.GetLastVcn(), c.pairs.data(), static_cast<std::uint32_t>(c.pairs.size()),
                                      false),
              0u)
        << c.what;
    EXPECT_TRUE(back.IsEqual(l)) << c.what;
  }
  // Space for a pair's header but not its terminator as well: nothing packs,
  // and the space still shrinks by a whole multiple of 8.
  CRunList l(nullptr, false);
  ASSERT_EQ(l.AddRun(AsCUInt64(0x20), AsCUInt64(1), false), 0u);
  std::uint8_t buffer[16];
  std::uint8_t* p = buffer;
  std::uint32_t space = 3;
  CUInt64 next(0u);
  EXPECT_EQ(l.PackMappingPairs(p, space, next, nullptr, true), l.GetFirstRun());
  EXPECT_EQ(next, 0u);
  space = 20;
  EXPECT_EQ(l.PackMappingPairs(p, space, next, nullptr, true), nullptr);
  EXPECT_EQ(space, 12u);
}

TEST(MappingPairs, DecodingRefusesWhatDoesNotDescribeTheExtent) {
  CMemoryVolume v(1000);
  v.Use(0, 900);
  struct Case {
    const char* what;
    std::uint64_t first, last;
    std::vector<std::uint8_t> pairs;
    bool lenient;
    EngineError expected;
  };
  const Case cases[] = {
      {"sound", 0, 9, {0x11, 0x0A, 0x20, 0}, false, 0},
      {"a length of 0", 0, 9, {0x11, 0x00, 0x20, 0}, false, 0x10018},
      {"a first VCN that does not start the list", 3, 12, {0x11, 0x0A, 0x20, 0}, false, 0x10018},
      {"runs that end before the last VCN", 0, 20, {0x11, 0x0A, 0x20, 0}, false, 0x10018},
      {"a truncated last pair: the VCN check decides", 0, 9, {0x11, 0x0A, 0x20, 0x21, 0x05}, false, 0},
      {"a field wider than 8 bytes", 0, 9, {0x19, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0}, false, 0x10018},
      {"a run past the volume", 0, 9, {0x21, 0x0A, 0xE0, 0x03, 0}, false, 0x10018},
      {"a run on clusters free in $Bitmap", 0, 9, {0x21, 0x0A, 0x90, 0x03, 0}, false, 0x10018},
      {"a run at the LCN of the one before", 0, 9, {0x11, 0x05, 0x20, 0x01, 0x05, 0}, false, 0},
      {"the same LCN twice", 0, 9, {0x11, 0x05, 0x20, 0x11, 0x05, 0x00, 0}, false, 0x10018},
      {"a hole in a bad-cluster stream", 0, 9, {0x11, 0x05, 0xFF, 0x11, 0x05, 0x21, 0}, true, 0},
  };
  for (const Case& c : cases) {
    CRunList l(&v, false);
    EXPECT_EQ(l.DecodeMappingPairs(AsCUInt64(c.first), AsCUInt64(c.last), c.pairs.data(), static_cast<std::uint32_t>(c.pairs.size()),
                                   c.lenient),
              c.expected)
        << c.what;
  }
  CRunList bad(&v, false);
  ASSERT_EQ(bad.DecodeMappingPairs(AsCUInt64(0), AsCUInt64(9), std::vector<std::uint8_t>{0x11, 0x05, 0xFF, 0x11, 0x05, 0x21, 0}.data(), 7,
                                   true),
            0u);
  EXPECT_EQ(Runs(bad), (RunVec{{0x20, 5}}));  // the hole is skipped
}

TEST(RunLists, ClusterTransfersByVcn) {
  CMemoryVolume v(64);
  v.Use(0, 64);
  for (std::size_t i = 0; i < v.m_disk.size(); ++i) v.m_disk[i] = static_cast<std::uint8_t>(i / 4096 + 1);
  CRunList l(&v, false);
  ASSERT_EQ(l.AddRun(AsCUInt64(10), AsCUInt64(2), false), 0u);
  ASSERT_EQ(l.AddRun(AsCUInt64(0), AsCUInt64(2), true), 0u);
  ASSERT_EQ(l.AddRun(AsCUInt64(20), AsCUInt64(2), false), 0u);
  std::vector<std::uint8_t> data(6 * 4096);
  ASSERT_EQ(l.Io(AsCUInt64(0), AsCUInt64(6), data.data(), ntfs::kRead, 0), 0u);
  EXPECT_EQ(data[0], 11);
  EXPECT_EQ(data[2 * 4096], 0);  // sparse reads as zeros
  EXPECT_EQ(data[4 * 4096], 21);
  EXPECT_EQ(l.Io(AsCUInt64(5), AsCUInt64(2), data.data(), ntfs::kRead, 0), 0x10018u);  // past the list
  // Writing over the sparse part changes nothing on disk.
  const auto before = v.m_disk;
  std::fill(data.begin(), data.end(), 0xEE);
  ASSERT_EQ(l.Io(AsCUInt64(2), AsCUInt64(2), data.data(), ntfs::kWrite, 0), 0u);
  EXPECT_EQ(v.m_disk, before);
  // Byte ranges: inside one cluster one cluster moves; both ends unaligned
  // take head, middle and tail.
  v.m_transfers = 0;
  std::uint8_t small[100];
  ASSERT_EQ(l.IoBytes(AsCUInt64(4096 + 7), 100, small, ntfs::kRead), 0u);
  EXPECT_EQ(v.m_transfers, 1u);
  EXPECT_EQ(small[0], 12);
  std::vector<std::uint8_t> span(4096 * 3);
  std::fill(span.begin(), span.end(), 0x5A);
  ASSERT_EQ(l.IoBytes(AsCUInt64(4 * 4096 - 100), 4096 + 200, span.data(), ntfs::kWrite), 0u);
  // The head lay in the sparse part (nothing written), the middle is VCN 4,
  // the tail the first 100 bytes of VCN 5.
  EXPECT_EQ(v.m_disk[20 * 4096], 0x5A);
  EXPECT_EQ(v.m_disk[21 * 4096 + 99], 0x5A);
  EXPECT_EQ(v.m_disk[21 * 4096 + 100], 22);
}

TEST(RunLists, EditingAndIntersection) {
  CRunList l(nullptr, false);
  for (std::uint64_t lcn : {5, 3, 1}) ASSERT_EQ(l.AddRun(AsCUInt64(lcn), AsCUInt64(2), false), 0u);
  // In VCN order the runs are not in LCN order: every run is looked at.
  EXPECT_TRUE(l.Intersects(AsCUInt64(1), AsCUInt64(1)));
  EXPECT_FALSE(l.Intersects(AsCUInt64(7), AsCUInt64(3)));
  EXPECT_EQ(l.SkipOverlaps(AsCUInt64(2), AsCUInt64(2)), AsCUInt64(7));
  l.SortByLcn();
  EXPECT_EQ(Runs(l), (RunVec{{1, 6}}));
  struct Case {
    const char* what;
    RunVec runs;
    std::uint64_t oldLcn, newLcn;
    RunVec expected;
  };
  const Case cases[] = {
      {"first cluster, predecessor ends at the new one", {{50, 2}, {10, 3}}, 10, 52, {{50, 3}, {11, 2}}},
      {"last cluster, successor starts right after", {{10, 3}, {31, 2}}, 12, 30, {{10, 2}, {30, 3}}},
      {"a middle cluster", {{10, 5}}, 12, 40, {{10, 2}, {40, 1}, {13, 2}}},
      {"a run of one cluster", {{10, 1}, {30, 1}}, 30, 77, {{10, 1}, {77, 1}}},
      {"a cluster no run holds", {{10, 2}}, 20, 40, {{10, 2}}},
  };
  for (const Case& c : cases) {
    CRunList r(nullptr, false);
    for (const auto& [lcn, n] : c.runs) ASSERT_EQ(r.AddRun(AsCUInt64(lcn), AsCUInt64(n), false), 0u);
    bool found = false;
    ASSERT_EQ(r.ReplaceCluster(AsCUInt64(c.oldLcn), AsCUInt64(c.newLcn), found), 0u) << c.what;
    EXPECT_EQ(found, c.expected != c.runs) << c.what;
    EXPECT_EQ(Runs(r), c.expected) << c.what;
  }
}

TEST(RunLists, AllocationThroughTheVolume) {
  CMemoryVolume v(200);
  v.Use(0, 10);
  CRunList l(&v, false);
  ASSERT_EQ(l.Resize(AsCUInt64(20), false, false), 0u);
  EXPECT_EQ(Runs(l), (RunVec{{10, 20}}));
  EXPECT_TRUE(BitmapIsSet64(v.workBitmap, AsCUInt64(10), AsCUInt64(20)));
  // Cutting with keep leaves the clusters marked; without frees them.
  ASSERT_EQ(l.Resize(AsCUInt64(15), false, true), 0u);
  EXPECT_TRUE(BitmapTest64(AsCUInt64(27), v.workBitmap));
  ASSERT_EQ(l.Resize(AsCUInt64(5), false, false), 0u);
  EXPECT_TRUE(BitmapIsClear64(v.workBitmap, AsCUInt64(15), AsCUInt64(10)));
  EXPECT_EQ(l.GetClusterCount(), AsCUInt64(5));
  // Growing from a longer list takes its runs and frees the rest of them.
  CRunList source(&v, false);
  ASSERT_EQ(source.AddRun(AsCUInt64(100), AsCUInt64(4), false), 0u);
  ASSERT_EQ(source.AddRun(AsCUInt64(150), AsCUInt64(10), false), 0u);
  ASSERT_EQ(source.AddRun(AsCUInt64(180), AsCUInt64(5), false), 0u);
  v.Use(100, 4);
  v.Use(150, 10);
  v.Use(180, 5);
  CRunList grown(&v, false);
  ASSERT_EQ(grown.ResizeFrom(AsCUInt64(8), source, false, false), 0u);
  EXPECT_EQ(Runs(grown), (RunVec{{100, 4}, {150, 4}}));
  EXPECT_TRUE(BitmapIsClear64(v.workBitmap, AsCUInt64(154), AsCUInt64(6)));
  EXPECT_FALSE(BitmapTest64(AsCUInt64(180), v.workBitmap));
  // No run of 30 is free, but three fragments hold them.
  CMemoryVolume w(100);
  for (std::uint64_t at : {12, 37, 62, 87}) w.Use(at, 1);
  CRunList f(&w, false);
  EXPECT_EQ(f.AllocateWithFragmentLimit(AsCUInt64(30), 3), 0u);
  EXPECT_EQ(f.CountFragments(), 2u);
  CRunList g(&w, false);
  EXPECT_EQ(g.AllocateWithFragmentLimit(AsCUInt64(40), 1), 0x10033u);
}

TEST(RunLists, BadClusterStreamAndRestartStorage) {
  CMemoryVolume v(5000);
  CRunList none(&v, false);
  ASSERT_EQ(none.BuildBadClusterStream(), 0u);
  EXPECT_EQ(Runs(none), (RunVec{{~0ull, 5000}}));
  ASSERT_EQ(v.knownBadRuns.AddRun(AsCUInt64(0), AsCUInt64(2), false), 0u);
  ASSERT_EQ(v.knownBadRuns.AddRun(AsCUInt64(700), AsCUInt64(3), false), 0u);
  CRunList bad(&v, false);
  ASSERT_EQ(bad.BuildBadClusterStream(), 0u);
  // No hole of length 0 in front of a bad run at cluster 0.
  EXPECT_EQ(Runs(bad), (RunVec{{0, 2}, {~0ull, 698}, {700, 3}, {~0ull, 4297}}));
  EXPECT_TRUE(BitmapTest64(AsCUInt64(701), v.workBitmap));
  v.Use(0, 5000);
  const auto pairs = Pack(bad);
  CRunList back(&v, false);
  ASSERT_EQ(back.DecodeMappingPairs(AsCUInt64(0), AsCUInt64(4999), pairs.data(), static_cast<std::uint32_t>(pairs.size()), true), 0u);
  EXPECT_EQ(Runs(back), (RunVec{{0, 2}, {700, 3}}));
  // A change of cluster size keeps VCN = LCN for every bad cluster.
  ASSERT_EQ(bad.RescaleForClusterSize(16, AsCUInt64(2500)), 0u);
  EXPECT_EQ(Runs(bad), (RunVec{{0, 1}, {~0ull, 349}, {350, 2}, {~0ull, 2148}}));
  // 205 runs in 4 KiB clusters take two clusters, and come back as they were.
  CRunList many(&v, false);
  for (std::uint64_t i = 0; i < 205; ++i) ASSERT_EQ(many.AddRun(AsCUInt64(10 + 3 * i), AsCUInt64(1), false), 0u);
  v.volumeBitmap[v.volumeBitmapSize - 1] = 0;  // free clusters at the end
  std::memset(v.volumeBitmap + 400, 0, 100);
  std::memset(v.workBitmap + 400, 0, 100);
  v.saveAreaTop = AsCUInt64(4000);
  StoredRunsLocation where{};
  ASSERT_EQ(many.Store(where), 0u);
  EXPECT_EQ(where.clusterCount, 2u);
  EXPECT_EQ(where.runCount, 205u);
  EXPECT_EQ(where.firstLcn, 3998u);
  CRunList loaded(&v, false);
  ASSERT_EQ(loaded.Load(where), 0u);
  EXPECT_TRUE(loaded.IsEqual(many));
  where.clusterCount = 1;  // a location that does not hold its runs
  EXPECT_EQ(loaded.Load(where), 0x1001Du);
}

TEST(VolumeBitmaps, FreeRunSearch) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
    std::uint64_t start, count;
    bool exact, accept16, longest;
    EngineError error;
    std::uint64_t gotStart, gotCount;
  };
  const Case cases[] = {
      {"not exact: the run at the start, shorter", {{3, 97}}, 0, 10, false, false, false, 0, 0, 3},
      {"a used cluster right after the start", {{1, 99}}, 0, 5, false, false, false, 0, 0, 1},
      {"exact and 16: the first run of 20", {{0, 10}, {30, 10}, {60, 40}}, 0, 100, true, true, false, 0, 10, 20},
      {"exact and 16 with no run of 16", {{0, 10}, {20, 80}}, 0, 100, true, true, true, 0x10033, 0, 0},
      {"exact and longest: the first longest", {{0, 10}, {17, 3}, {29, 1}, {39, 61}}, 0, 50, true, false, true, 0, 20, 9},
      {"neither: next fit from the cursor", {{0, 50}}, 10, 5, false, false, true, 0, 50, 5},
      {"the last cluster below the limit", {{0, 99}}, 0, 5, false, false, false, 0, 99, 1},
      {"nothing free below the limit", {{0, 100}}, 0, 5, false, false, false, 0x10019, 0, 0},
  };
  for (const Case& c : cases) {
    CMemoryVolume v(120);
    v.clusterLimit = AsCUInt64(100);
    for (const auto& [first, n] : c.used) v.Use(first, n);
    CUInt64 start = AsCUInt64(c.start);
    CUInt64 count = AsCUInt64(c.count);
    EXPECT_EQ(v.FindFreeRun(start, count, c.exact, c.accept16, c.longest), c.error) << c.what;
    if (c.error) continue;
    EXPECT_EQ(start, AsCUInt64(c.gotStart)) << c.what;
    EXPECT_EQ(count, AsCUInt64(c.gotCount)) << c.what;
    EXPECT_TRUE(BitmapIsSet64(v.workBitmap, start, count)) << c.what;
  }
}

TEST(VolumeBitmaps, RecordAllocationAndTheRangeAtTheEnd) {
  CMemoryVolume v(100);
  v.mftRecordCount = v.mftRecordLimit = AsCUInt64(64);
  v.newMftBitmapSize = 8;
  v.newMftBitmap = static_cast<std::uint8_t*>(std::calloc(1, 8));
  BitmapSetRange64(AsCUInt64(0), AsCUInt64(64), v.newMftBitmap);
  BitmapClearRange64(AsCUInt64(16), AsCUInt64(8), v.newMftBitmap);  // only 16 to 23 are free
  NtfsFileRef ref;
  ASSERT_EQ(v.AllocateRecord(ref, false), 0u);
  EXPECT_EQ(ref.GetRecordNumber(), AsCUInt64(16));
  EXPECT_EQ(ref.Sequence(), 1);
  EXPECT_EQ(v.firstUserRecord, 16u);
  BitmapClearRange64(AsCUInt64(40), AsCUInt64(5), v.newMftBitmap);
  v.recordsToSkip = 2;
  v.recordCursor = AsCUInt64(30);
  v.recordSkipFrom = AsCUInt64(0);
  v.firstUserRecord = 24;
  ASSERT_EQ(v.AllocateRecord(ref, false), 0u);
  EXPECT_EQ(ref.GetRecordNumber(), AsCUInt64(42));
  BitmapSetRange64(AsCUInt64(0), AsCUInt64(64), v.newMftBitmap);
  EXPECT_EQ(v.AllocateRecord(ref, true), 0x10022u);
  // Searching down from the top: T - 2 taken makes the range T - 7 .. T - 4.
  v.saveAreaTop = AsCUInt64(90);
  v.Use(88, 1);
  CUInt64 first;
  ASSERT_EQ(v.FindFreeRangeAtEnd(first, AsCUInt64(4)), 0u);
  EXPECT_EQ(first, AsCUInt64(83));
  ASSERT_EQ(v.FindFreeRangeAtEnd(first, AsCUInt64(4)), 0u);
  EXPECT_EQ(first, AsCUInt64(79));  // the next one stands right below
  EXPECT_EQ(v.FindFreeRangeAtEnd(first, AsCUInt64(200)), 0x10019u);
  // A fresh object answers every record and cluster as used until loaded.
  auto* fresh = new CNtfsVolume;
  EXPECT_FALSE(fresh->IsRecordFree(AsCUInt64(20), 0, false));
  EXPECT_TRUE(fresh->HasUsedClusters(AsCUInt64(5), AsCUInt64(1), 0));
  EXPECT_FALSE(fresh->HasFreeClusters(AsCUInt64(5), AsCUInt64(1), 0));
  EXPECT_FALSE(fresh->IsBadClusterRange(AsCUInt64(5), AsCUInt64(1)));
  delete fresh;
}

namespace {
// A file-name index entry of a one-character name, 96 bytes.
void AddName(CIndexI30& index, char c, std::uint64_t record, std::uint8_t nameSpace = ntfs::kWin32DosName) {
  std::uint8_t value[68] = {};
  value[ntfs::kFnNameLength] = 1;
  value[ntfs::kFnNamespace] = nameSpace;
  ntfs::Put16(value, ntfs::kFnName, static_cast<std::uint8_t>(c));
  ASSERT_EQ(index.AddFileName(value, NtfsFileRef::FromValue(record)), 0u);
}
}  // namespace

TEST(BTree, BuildsBottomUpAndSplitsAtTheRightEdge) {
  CBTreeSecurityId tree;
  auto add = [&](std::uint32_t key, std::uint32_t length) {
    std::uint8_t* e = tree.AppendEntry(length);
    ASSERT_TRUE(e);
    ntfs::Put16(e, 8, static_cast<std::uint16_t>(length));
    ntfs::Put32(e, 16, key);
  };
  tree.SetCapacity(100);
  ASSERT_EQ(tree.Build(), 0u);
  EXPECT_EQ(tree.GetRoot(), nullptr);
  EXPECT_EQ(tree.CountNodes(nullptr), 0u);
  // The worked example: four entries overflow a node (40 bytes each, 130 of room).
  tree.SetCapacity(130);
  for (std::uint32_t k = 1; k <= 7; ++k) add(k, 40);
  ASSERT_EQ(tree.Build(), 0u);
  // Root [3, 6, end] over [1, 2], [4, 5] and [7].
  CBTree::Element* root = tree.GetRoot();
  ASSERT_TRUE(root);
  EXPECT_EQ(ntfs::U32(root->Entry(), 16), 3u);
  EXPECT_EQ(ntfs::U32(root->nextSibling->Entry(), 16), 6u);
  EXPECT_TRUE(root->nextSibling->nextSibling->itemFlags & CBTree::kEndItem);
  EXPECT_EQ(ntfs::U32(root->child->Entry(), 16), 1u);
  EXPECT_EQ(ntfs::U32(root->nextSibling->child->Entry(), 16), 4u);
  EXPECT_EQ(ntfs::U32(root->nextSibling->nextSibling->child->Entry(), 16), 7u);
  EXPECT_EQ(tree.CountNodes(nullptr), 4u);
  for (std::uint32_t k = 1; k <= 7; ++k) {
    std::uint8_t key[4];
    ntfs::Put32(key, 0, k);
    std::uint8_t* found = nullptr;
    EXPECT_TRUE(tree.Find(key, &found)) << k;
  }
  // One item before the overflowing one cannot split.
  CBTreeSecurityId narrow;
  narrow.SetCapacity(50);
  for (std::uint32_t k = 1; k <= 2; ++k) {
    std::uint8_t* e = narrow.AppendEntry(40);
    ntfs::Put16(e, 8, 40);
  }
  EXPECT_EQ(narrow.Build(), 0x10022u);
  EXPECT_FALSE(narrow.IsBuilt());
}

TEST(Indexes, FileNamesAddRemoveAndSaveAsBlocks) {
  CMemoryVolume v(256);
  v.Use(0, 16);
  CIndexI30 index(&v);
  for (char c : std::string("GAEBFDC")) AddName(index, c, 100 + c);
  std::uint8_t value[68] = {};
  value[ntfs::kFnNameLength] = 1;
  ntfs::Put16(value, ntfs::kFnName, 'a');
  EXPECT_EQ(index.AddFileName(value, NtfsFileRef::FromValue(1)), 0x10018u);  // "a" is "A"
  ASSERT_EQ(index.SetTreeCapacity(300), 0u);
  ASSERT_EQ(index.RebuildTree(), 0u);
  EXPECT_EQ(index.Tree()->CountNodes(nullptr), 4u);
  ASSERT_EQ(index.Save(false), 0u);
  ASSERT_TRUE(index.HasAllocation());
  // The root holds only the end entry pointing at block 0; block 0 the top
  // node, whose entries point at blocks 1, 2 and 3.
  const std::uint8_t* root = index.Root();
  EXPECT_EQ(index.RootLength(), 56u);
  EXPECT_EQ(ntfs::EntryFlags(root + 32), ntfs::kEntrySubnode | ntfs::kEntryLast);
  EXPECT_EQ(ntfs::EntrySubnodeVcn(root + 32), 0u);
  EXPECT_EQ(index.AllocAttr().Runs().GetClusterCount(), AsCUInt64(4));
  ASSERT_EQ(index.IoBlock(AsCUInt64(0), false), 0u);
  std::uint8_t* block = index.BlockBuffer();
  EXPECT_EQ(ntfs::U32(block, 0), ntfs::kSignatureIndx);
  EXPECT_EQ(ntfs::U32(block, 36), 1u);  // an internal node
  std::uint8_t* e = block + 24 + ntfs::U32(block, 24);
  std::vector<std::uint64_t> children;
  for (int i = 0; i < 3; ++i, e += ntfs::EntryLength(e)) children.push_back(ntfs::EntrySubnodeVcn(e));
  EXPECT_EQ(children, (std::vector<std::uint64_t>{1, 2, 3}));
  // Read back through the blocks, in key order.
  std::string names;
  ASSERT_EQ(index.WalkEntries(const_cast<std::uint8_t*>(root) + 16, 40,
                              [](CNtfsIndex&, std::uint8_t* entry, void* arg) -> EngineError {
                                *static_cast<std::string*>(arg) += static_cast<char>(ntfs::U16(ntfs::EntryKey(entry), 66));
                                return 0;
                              },
                              &names),
            0u);
  EXPECT_EQ(names, "ABCDEFG");
  // A Win32 name takes its DOS twin of the same record with it.
  CIndexI30 pair(&v);
  AddName(pair, 'L', 7, ntfs::kWin32Name);
  AddName(pair, 'S', 7, ntfs::kDosName);
  AddName(pair, 'X', 8, ntfs::kWin32DosName);
  std::uint8_t name[68] = {};
  name[ntfs::kFnNameLength] = 1;
  ntfs::Put16(name, ntfs::kFnName, 'L');
  EXPECT_EQ(pair.RemoveFileName(name, 7), 2u);
  ntfs::Put16(name, ntfs::kFnName, 'X');
  EXPECT_EQ(pair.RemoveFileName(name, 8), 1u);
  EXPECT_EQ(pair.Tree()->ElementCount(), 0u);
}

TEST(Attributes, BuildersAndTheirRecordForm) {
  CMemoryVolume v(4096);
  CAttribute a(&v);
  EXPECT_EQ(a.Create(ntfs::kData, CUInt64(0u, 1u), nullptr), 0x10018u);  // 4 GiB resident
  ASSERT_EQ(a.Runs().AddRun(AsCUInt64(50), AsCUInt64(1), false), 0u);
  v.Use(50, 1);
  EXPECT_EQ(a.Create(ntfs::kData, CUInt64(0u, 1u), nullptr), 0u);
  EXPECT_TRUE(a.IsNonResident());
  const auto x = Utf16Units("x");
  std::vector<std::uint16_t> name = x;
  name.push_back(0);
  ASSERT_EQ(a.MakeFileName(NtfsFileRef::FromValue(5), CUInt64(1u), CUInt64(1u), 0x20, name.data(), 1), 0u);
  EXPECT_EQ(a.ResidentLength(), 68u);
  EXPECT_EQ(ntfs::U64(a.GetValue(), ntfs::kFnAllocatedSize), 4096u);
  EXPECT_EQ(a.View().IndexedFlag(), 1);
  ASSERT_EQ(a.MakeIndexBitmap(AsCUInt64(512)), 0u);
  EXPECT_FALSE(a.IsNonResident());
  EXPECT_EQ(a.ResidentLength(), 64u);
  ASSERT_EQ(a.MakeIndexBitmap(AsCUInt64(513)), 0u);
  EXPECT_TRUE(a.IsNonResident());
  EXPECT_EQ(a.View().DataSize(), AsCUInt64(72));
  ASSERT_EQ(a.MakeDirectoryRoot(4096, true), 0u);
  EXPECT_EQ(a.ResidentLength(), 56u);
  EXPECT_EQ(ntfs::EntryFlags(a.GetValue() + 32), 3);
  for (std::uint32_t kind = 0; kind < 4; ++kind) {
    ASSERT_EQ(a.MakeSecurityDescriptor(kind), 0u);
    const std::uint32_t lengths[4] = {80, 96, 104, 104};
    const std::uint32_t owners[4] = {0x30, 0x34, 0x48, 0x48};
    EXPECT_EQ(a.ResidentLength(), lengths[kind]);
    EXPECT_EQ(ntfs::U32(a.GetValue(), 4), owners[kind]);
  }
  EXPECT_EQ(a.MakeSecurityDescriptor(4), 0x10022u);
  ASSERT_EQ(a.MakeExtendRoot(4096, CUInt64(1u)), 0u);
  EXPECT_EQ(a.ResidentLength(), 344u);
  // A non-resident attribute in too little space writes nothing; with room
  // for part of its runs it writes one extent.
  CAttribute runs(&v);
  for (std::uint64_t i = 0; i < 40; ++i) {
    ASSERT_EQ(runs.Runs().AddRun(AsCUInt64(100 + 7 * i), AsCUInt64(2), false), 0u);
    v.Use(100 + 7 * i, 2);
  }
  ASSERT_EQ(runs.Create(ntfs::kData, AsCUInt64(80 * 4096), nullptr), 0u);
  runs.View().SetFlags(ntfs::kSparse);
  std::vector<std::uint8_t> record(1024);
  std::uint8_t* cursor = record.data();
  std::uint32_t space = 79;
  RunNode* at = nullptr;
  CUInt64 next(0u);
  EXPECT_FALSE(runs.WriteToRecord(&cursor, space, 3, at, next, false));
  EXPECT_EQ(cursor, record.data());
  space = 72 + 24;
  EXPECT_FALSE(runs.WriteToRecord(&cursor, space, 3, at, next, false));
  NtfsAttrHeader first(record.data());
  EXPECT_EQ(first.NameOffset(), 72);  // the 72-byte header: sparse, from VCN 0
  EXPECT_EQ(first.LowestVcn(), AsCUInt64(0));
  EXPECT_EQ(first.HighestVcn() + 1u, next);
  EXPECT_EQ(first.AllocatedSize(), AsCUInt64(80 * 4096));
  std::uint8_t* second = cursor;
  space = 1024;
  EXPECT_TRUE(runs.WriteToRecord(&cursor, space, 4, at, next, false));
  NtfsAttrHeader later(second);
  EXPECT_EQ(later.PairsOffset(), 64);  // later extents have the 64-byte header
  EXPECT_EQ(later.AllocatedSize(), AsCUInt64(0));
  EXPECT_EQ(later.HighestVcn(), AsCUInt64(79));
}

TEST(Fixups, TornStructuresAreLeftAsReadAndWritesTakeTheNextNumber) {
  std::vector<std::uint8_t> record(1024, 0x11);
  ntfs::Put16(record.data(), 4, 48);
  ntfs::Put16(record.data(), 6, 3);
  ntfs::Put16(record.data(), 48, 0xFFFE);
  ASSERT_TRUE(ApplyStructureFixups(record.data(), 1024));
  EXPECT_EQ(ntfs::U16(record.data(), 48), 1);  // 0xFFFF is passed over
  EXPECT_EQ(ntfs::U16(record.data(), 510), 1);
  EXPECT_EQ(ntfs::U16(record.data(), 50), 0x1111);
  auto torn = record;
  ntfs::Put16(torn.data(), 1022, 7);
  const auto asRead = torn;
  EXPECT_FALSE(RemoveStructureFixups(torn.data(), 1024));
  EXPECT_EQ(torn, asRead);
  ASSERT_TRUE(RemoveStructureFixups(record.data(), 1024));
  EXPECT_EQ(ntfs::U16(record.data(), 510), 0x1111);
  ntfs::Put16(record.data(), 6, 2);  // an array that does not cover the record
  EXPECT_FALSE(ApplyStructureFixups(record.data(), 1024));
}

namespace {
// A host that answers question 37: a bias of -90 minutes, its user value and
// the handles of two name converters.
NtfsNameConverter g_toUtf16 = {[](std::uint32_t user, const void* source, std::uint32_t size, void* out) {
  auto* units = static_cast<std::uint16_t*>(out);
  const char* text = static_cast<const char*>(source);
  std::uint32_t n = 0;
  for (; text[n] && n + 1 < size; ++n) units[n] = static_cast<std::uint8_t>(text[n]) + static_cast<std::uint16_t>(user);
  units[n] = 0;
  return static_cast<int>(n);
}};
NtfsNameConverter g_toUtf8 = {[](std::uint32_t, const void*, std::uint32_t, void*) { return 0; }};
bool g_answer = true;
int AnswerHost(int question, int additional) {
  if (question != ntfs::kQuestionHostCallbacks || !g_answer) return 0;
  auto* request = static_cast<std::uint8_t*>(
      CHandleTable::Instance().Lookup(static_cast<ZHandle>(additional), zkind::Make(zkind::kBuffer, question)));
  if (!request) return 0;
  ntfs::Put16(request, 2, static_cast<std::uint16_t>(-90));
  ntfs::Put32(request, 6, 1);
  ntfs::Put32(request, 10, CHandleTable::Instance().Add(&g_toUtf8, ntfs::kNameConverterKind));
  ntfs::Put32(request, 14, CHandleTable::Instance().Add(&g_toUtf16, ntfs::kNameConverterKind));
  return 1;
}
}  // namespace

TEST(HostCallbacks, BiasAndNameConvertersComeFromTheHost) {
  SetFsQuestionFunc(AnswerHost);
  CMemoryVolume v(16);
  ASSERT_EQ(v.InitHostCallbacks(false, false), 0u);
  EXPECT_EQ(v.localTimeOffset, -90LL * 600000000LL);
  std::uint16_t out[8];
  EXPECT_EQ(v.NameToUnicode("ab", 8, out), 2);
  EXPECT_EQ(out[0], 'a' + 1);  // through the host's converter with its user value
  g_answer = false;
  EXPECT_EQ(v.InitHostCallbacks(false, false), NtfsQuietStop);
  g_answer = true;
  SetFsQuestionFunc(nullptr);
}

TEST(RunLists, RunsBeyondTheEndMoveBelowIt) {
  CMemoryVolume v(200);
  v.clusterLimit = AsCUInt64(100);
  v.Use(10, 5);
  v.Use(95, 10);
  v.Use(150, 20);
  CRunList l(&v, false);
  ASSERT_EQ(l.AddRun(AsCUInt64(10), AsCUInt64(5), false), 0u);
  ASSERT_EQ(l.AddRun(AsCUInt64(95), AsCUInt64(10), false), 0u);
  bool changed = false;
  ASSERT_EQ(l.RelocateBeyondEnd(changed, false, false, false), 0u);
  EXPECT_TRUE(changed);
  // The run is cut at the end; its part beyond goes to free space below.
  EXPECT_EQ(Runs(l), (RunVec{{10, 5}, {95, 5}, {0, 5}}));
  EXPECT_EQ(l.GetClusterCount(), AsCUInt64(15));
  ASSERT_TRUE(l.GetFirstSavedRun());  // the old runs, for moving the data
  EXPECT_EQ(l.GetFirstSavedRun()->next->lcn, 95u);
  // One piece wanted: a run wholly beyond the end finds one run below it.
  CRunList whole(&v, false);
  ASSERT_EQ(whole.AddRun(AsCUInt64(150), AsCUInt64(20), false), 0u);
  changed = false;
  ASSERT_EQ(whole.RelocateBeyondEnd(changed, true, true, false), 0u);
  ASSERT_EQ(whole.CountRuns(), 1u);
  EXPECT_LT(whole.GetFirstRun()->lcn + 20, 101u);
  EXPECT_EQ(whole.GetFirstSavedRun(), nullptr);  // no copy was asked for
  // Nothing free that large below the end: one piece cannot be had.
  v.Use(0, 100);
  CRunList stuck(&v, false);
  ASSERT_EQ(stuck.AddRun(AsCUInt64(180), AsCUInt64(5), false), 0u);
  EXPECT_EQ(stuck.RelocateBeyondEnd(changed, true, true, false), 0x10019u);
}

TEST(Indexes, VcnsFollowAChangeOfClusterSizeAndReferencesAShift) {
  CMemoryVolume v(512, 512);
  v.Use(0, 16);
  CIndexI30 index(&v);
  for (char c : std::string("ABCDEFG")) AddName(index, c, 100 + c);
  ASSERT_EQ(index.SetTreeCapacity(300), 0u);
  ASSERT_EQ(index.RebuildTree(), 0u);
  // One name is marked compressed, which a new cluster size drops.
  std::uint8_t* a = nullptr;
  const auto name = Utf16Units("a");
  ASSERT_EQ(index.FindFileName(name.data(), 1, false, &a), 0u);
  ASSERT_TRUE(a);
  ntfs::Put32(ntfs::EntryKey(a), ntfs::kFnAttributes, 0x0800);
  ASSERT_EQ(index.Save(false), 0u);
  // 4 KiB blocks over 512-byte clusters: children at VCNs 8, 16 and 24.
  ASSERT_EQ(index.IoBlock(AsCUInt64(0), false), 0u);
  std::uint8_t* e = index.BlockBuffer() + 24 + ntfs::U32(index.BlockBuffer(), 24);
  EXPECT_EQ(ntfs::EntrySubnodeVcn(e), 8u);
  std::uint32_t count = 0;
  ASSERT_EQ(index.ConvertVcns(nullptr, 8, false, &count), 0u);
  EXPECT_EQ(count, 4u);  // three subnode VCNs and one compressed flag
  ASSERT_EQ(index.IoBlock(AsCUInt64(0), false), 0u);
  e = index.BlockBuffer() + 24 + ntfs::U32(index.BlockBuffer(), 24);
  std::vector<std::uint64_t> children;
  for (int i = 0; i < 3; ++i, e += ntfs::EntryLength(e)) children.push_back(ntfs::EntrySubnodeVcn(e));
  EXPECT_EQ(children, (std::vector<std::uint64_t>{1, 2, 3}));
  // Block 1, still where VCN 8 of the old size lies, says VCN 1 and holds A
  // unmarked (bytes 16 and on of a block lie before any sector end).
  const std::uint8_t* raw = v.m_disk.data() + index.AllocAttr().Runs().GetLcn(AsCUInt64(8)).Value() * 512;
  EXPECT_EQ(ntfs::U64(raw, 16), 1u);
  const std::uint8_t* first = raw + 24 + ntfs::U32(raw, 24);
  EXPECT_EQ(ntfs::U16(ntfs::EntryKey(first), ntfs::kFnName), 'A');
  EXPECT_EQ(ntfs::U32(ntfs::EntryKey(first), ntfs::kFnAttributes), 0u);
  // A merge shifts the record numbers of every entry and its parent.
  CIndexI30 shifted(&v);
  AddName(shifted, 'Q', 40);
  ASSERT_EQ(shifted.SetTreeCapacity(3000), 0u);
  ASSERT_EQ(shifted.RebuildTree(), 0u);
  ASSERT_EQ(shifted.Save(false), 0u);
  std::uint32_t moved = 0;
  ASSERT_EQ(shifted.ShiftReferences(AsCUInt64(1000), false, &moved), 0u);
  EXPECT_EQ(moved, 1u);
  ASSERT_EQ(shifted.IoBlock(AsCUInt64(0), false), 0u);
  e = shifted.BlockBuffer() + 24 + ntfs::U32(shifted.BlockBuffer(), 24);
  EXPECT_EQ(NtfsFileRef::Load(e).GetRecordNumber(), AsCUInt64(1040));
  EXPECT_EQ(NtfsFileRef::Load(ntfs::EntryKey(e)).GetRecordNumber(), AsCUInt64(1000));
}
