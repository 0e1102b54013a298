// The image writers over a source in memory: which sectors a used-cluster
// image stores, how it reads them back, and what it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/partition/ImageWriters.h"
#include "engine/core/Settings.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using namespace backup;

class CMemorySource final : public IImageSource {
 public:
  CMemorySource(std::uint64_t sectors, std::uint32_t dataStart, std::uint32_t clusterSectors)
      : data(sectors * 512), bitmap((sectors / clusterSectors + 7) / 8 + 1), start(dataStart), c(clusterSectors),
        clusters(std::uint32_t((sectors - dataStart) / clusterSectors)) {
    std::mt19937 rng(5);
    for (auto& b : data) b = std::uint8_t(rng());
  }
  EngineError Read(std::uint64_t first, std::uint32_t count, void* buffer) override {
    if (failReads) return MapDriverResult(0xA000010Cu);
    std::memcpy(buffer, data.data() + first * 512, std::size_t(count) * 512);
    reads += count;
    return 0;
  }
  std::uint64_t SectorCount() const override { return data.size() / 512; }
  EngineError UsedClusters(std::uint32_t* d, std::uint32_t* spc, const std::uint8_t** map, std::uint32_t* n) override {
    *d = start;
    *spc = c;
    *map = bitmap.data();
    *n = clusters;
    return 0;
  }
  bool TailSector(std::uint64_t* sector) override {
    *sector = tail;
    return tail != 0;
  }
  void Use(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t k = from; k < to; ++k) bitmap[k / 8] |= std::uint8_t(1u << (k % 8));
  }

  std::vector<std::uint8_t> data, bitmap;
  std::uint32_t start, c, clusters;
  std::uint64_t tail = 0, reads = 0;
  bool failReads = false;
};

std::vector<std::uint8_t> Ref(const std::string& path) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
  trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", path.c_str());
  return ref;
}

void Create(CArchive* a, const std::string& path, trannic::CHDArchive* base = nullptr) {
  ASSERT_EQ(a->SetReference(Ref(path).data()), 0u);
  std::vector<std::uint8_t> header(3817, 0);
  zbits::PutLE32(&header[trannic::kHdrLength], 3817);
  zbits::PutLE32(&header[trannic::kHdrBlockSize], 256);
  zbits::PutLE32(&header[trannic::kHdrHandleLength], 457);
  ASSERT_EQ(a->Create(nullptr, 0, 1, header.data(), base), 0u);
}

// A record of an image as read back in order.
struct Record {
  ImageDescriptor d{};
  std::uint32_t count = 0;  // units
  std::vector<std::uint8_t> data;
};

std::vector<Record> ReadRecords(const std::string& path) {
  std::vector<Record> out;
  CArchive a(nullptr);
  EXPECT_EQ(a.SetReference(Ref(path).data()), 0u);
  EXPECT_EQ(a.Open(), 0u);
  std::vector<std::uint8_t> buffer(256 * 512);
  for (;;) {
    Record r;
    const EngineError e =
        a.ReadNextBlock(reinterpret_cast<std::uint8_t*>(&r.d), nullptr, buffer.data(), nullptr, &r.count);
    if (e) {
      EXPECT_EQ(e, trannic::kEndOfArchive);
      break;
    }
    const std::size_t unit = std::max<std::uint8_t>(r.d.unitSectors, 1);
    const std::size_t sectors = std::min<std::size_t>(std::size_t(r.count) * unit, 256);
    r.data.assign(buffer.begin(), buffer.begin() + std::ptrdiff_t(sectors * 512));
    out.push_back(std::move(r));
  }
  a.Close();
  return out;
}

TEST(ImageWriters, AUsedClusterImageHoldsTheSystemAreaAndTheUsedRunsOnly) {
  ResetSettingsForTest();
  testrig::TempDir dir;
  CMemorySource src(4103, 36, 8);  // 508 clusters, three sectors left after them
  src.Use(0, 3);
  src.Use(40, 200);   // runs longer than a block (256 sectors = 32 clusters) are cut
  src.Use(507, 508);  // the last cluster
  src.tail = 4102;
  ImageWriteOptions options;
  options.blockSectors = 256;
  const std::uint64_t expected = 36 + (3 + 160 + 1) * 8 + 1;
  EXPECT_EQ(UsedImageSectors(&src, 256), expected);
  const std::string path = dir.File("img.zqa");
  {
    CArchive a(nullptr);
    Create(&a, path);
    ASSERT_EQ(WriteUsedClusterImage(&src, &a, options), 0u);
    ASSERT_EQ(a.Close(), 0u);
  }
  EXPECT_EQ(src.reads, expected) << "free clusters are never read";
  // Read back: every record is a piece of the source at its place.
  std::vector<bool> stored(src.SectorCount());
  for (const Record& r : ReadRecords(path)) {
    const std::uint32_t unit = r.d.unitSectors;
    EXPECT_EQ(bool(r.d.flags & kImageClusters), unit == 8);
    ASSERT_LE(r.count * unit, 256u);
    EXPECT_EQ(std::memcmp(r.data.data(), src.data.data() + std::size_t(r.d.first) * 512, r.data.size()), 0);
    for (std::uint32_t s = 0; s < r.count * unit; ++s) stored[r.d.first + s] = true;
  }
  for (std::uint64_t s = 0; s < src.SectorCount(); ++s) {
    const bool inUse = s < 36 || s == 4102 ||
                       (s < 36 + 508 * 8 && (src.bitmap[(s - 36) / 8 / 8] >> ((s - 36) / 8 % 8) & 1));
    ASSERT_EQ(stored[s], inUse) << "sector " << s;
  }
}

TEST(ImageWriters, ASectorImageHoldsEverySectorAtItsRelativeOrAbsolutePlace) {
  ResetSettingsForTest();
  testrig::TempDir dir;
  CMemorySource src(1000, 0, 8);  // not a multiple of the block: the last block is shorter
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute);
    const std::string path = dir.File(absolute ? "abs.zqa" : "rel.zqa");
    ImageWriteOptions options;
    options.blockSectors = 256;
    options.absolute = absolute;
    options.absoluteBase = 2048;
    {
      CArchive a(nullptr);
      Create(&a, path);
      ASSERT_EQ(WriteSectorImage(&src, &a, options), 0u);
      ASSERT_EQ(a.Close(), 0u);
    }
    std::vector<std::uint8_t> back(src.data.size());
    std::uint64_t next = absolute ? 2048 : 0;
    for (const Record& r : ReadRecords(path)) {
      ASSERT_EQ(r.d.first, next);
      EXPECT_EQ(r.d.unitSectors, 1);
      EXPECT_EQ(r.d.flags & kImageClusters, 0);
      std::memcpy(back.data() + (r.d.first - (absolute ? 2048 : 0)) * 512, r.data.data(), r.data.size());
      next += r.count;
    }
    EXPECT_EQ(next - (absolute ? 2048 : 0), 1000u);
    EXPECT_TRUE(back == src.data);
  }
}

// An increment stores, sector by sector, what differs from its base or
// what its base does not hold (a restore writes nothing there): a sector
// changed inside a cluster is a record of one sector, changed clusters a
// record of clusters, clusters newly in use a record even when they read
// as the zeros the base gives for them. Nothing else is stored.
TEST(ImageWriters, AnIncrementStoresTheSectorsThatDifferFromItsBaseOrThatItDoesNotHold) {
  ResetSettingsForTest();
  testrig::TempDir dir;
  CMemorySource src(36 + 128 * 8, 36, 8);
  src.Use(0, 100);
  ImageWriteOptions options;
  options.blockSectors = 256;
  {
    CArchive a(nullptr);
    Create(&a, dir.File("base.zqa"));
    ASSERT_EQ(WriteUsedClusterImage(&src, &a, options), 0u);
    ASSERT_EQ(a.Close(), 0u);
  }
  auto sector = [&](std::uint64_t s) { return src.data.data() + s * 512; };
  sector(5)[17] ^= 1;                        // the system area
  sector(36 + 10 * 8 + 3)[0] ^= 1;           // one sector of cluster 10
  for (std::uint64_t s = 36 + 20 * 8; s < 36 + 22 * 8; ++s) sector(s)[100] ^= 1;  // clusters 20 and 21
  std::memset(sector(36 + 100 * 8), 0, 2 * 8 * 512);  // clusters 100 and 101, newly used, zero
  src.Use(100, 102);
  src.bitmap[50 / 8] &= std::uint8_t(~(1u << (50 % 8)));  // cluster 50 freed
  CArchive base(nullptr);
  ASSERT_EQ(base.SetReference(Ref(dir.File("base.zqa")).data()), 0u);
  ASSERT_EQ(base.Open(), 0u);
  ASSERT_EQ(naArchAbsRWInit(base.GetLibraryArchive()), 0u);
  options.changes = ChangesAgainstBase(base.GetLibraryArchive());
  const std::string path = dir.File("increment.zqa");
  {
    CArchive a(nullptr);
    Create(&a, path, base.GetLibraryArchive());
    ASSERT_EQ(WriteUsedClusterImage(&src, &a, options), 0u);
    ASSERT_EQ(a.Close(), 0u);
  }
  struct Stored {
    std::uint32_t first, units, unitSectors;
    bool clusters;
    bool operator==(const Stored&) const = default;
  };
  const std::vector<Stored> expected = {
      {5, 1, 1, false}, {36 + 10 * 8 + 3, 1, 1, false}, {36 + 20 * 8, 2, 8, true}, {36 + 100 * 8, 2, 8, true}};
  std::vector<Stored> stored;
  for (const Record& r : ReadRecords(path)) {
    stored.push_back({r.d.first, r.count, r.d.unitSectors, (r.d.flags & kImageClusters) != 0});
    EXPECT_EQ(std::memcmp(r.data.data(), sector(r.d.first), r.data.size()), 0) << r.d.first;
  }
  ASSERT_EQ(stored.size(), expected.size());
  for (std::size_t i = 0; i < stored.size(); ++i)
    EXPECT_TRUE(stored[i] == expected[i]) << i << ": " << stored[i].first << " x" << stored[i].units;
  // The count of what it would store is what it stored.
  std::uint64_t sectors = 0, records = 0;
  ASSERT_EQ(CountStoredImage(&src, false, options, &sectors, &records), 0u);
  EXPECT_EQ(sectors, 1u + 1 + 16 + 16);
  EXPECT_EQ(records, expected.size());
  base.Close();
}

TEST(ImageWriters, RefusesLayoutsItCannotStoreAndPassesReadErrorsOn) {
  ResetSettingsForTest();
  testrig::TempDir dir;
  struct Case {
    const char* what;
    std::uint32_t clusterSectors;
    std::uint32_t extraClusters;  // clusters the bitmap claims past the partition
    bool failReads;
    EngineError expected;
  } cases[] = {
      {"3 sectors per cluster", 3, 0, false, zerr::kBadParameter},
      {"a bitmap past the end", 8, 1, false, zerr::kBadParameter},
      {"an unreadable partition", 8, 0, true, 69664},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMemorySource src(4096, 0, c.clusterSectors);
    src.clusters += c.extraClusters;
    src.Use(0, 10);
    CArchive a(nullptr);
    Create(&a, dir.File(std::string(c.what) + ".zqa"));
    src.failReads = c.failReads;
    ImageWriteOptions options;
    options.blockSectors = 256;
    EXPECT_EQ(WriteUsedClusterImage(&src, &a, options), c.expected);
    a.Close();
  }
}

}  // namespace
